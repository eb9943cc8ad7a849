// Configuration store: the INI file in memory, the environment overlay and the typed getters.
// The getters never log: the logger reads its own settings through them.
#include "core/config.h"

#include "core/bounded_file.h"

#include "platform/process.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace zelk {
namespace {

struct ConfigState {
    std::mutex mutex; // plain: held only around one map access at a time
    IniStore ini;
    std::map<std::string, SettingUse> uses;
    std::string path;
    std::string refusal; // why the INI at path was not read, when it is there
};

// Settings files are a few KiB; anything past this is not one.
constexpr uint64_t kIniFileLimit = 16ull << 20;

// Built on first use and never destroyed, so static initialisers and exit handlers of other
// units may read settings in any order. Made through call_once rather than a function-local
// static: a static's guard is checked inline, which ThreadSanitizer cannot see in this
// uninstrumented file, so every instrumented test whose threads made the first reads saw the
// readers lock a mutex that another thread had just made, unordered. The once-call is a
// pthread_once the sanitizer sees. It is met on every access (a few ns: the typed getters keep
// their own caches); no thread-local copy, since the library's initial-exec thread-local block
// must stay small enough to be loaded late.
constinit std::once_flag g_state_once;
ConfigState* g_state = nullptr;

ConfigState& state() {
    std::call_once(g_state_once, [] { g_state = new ConfigState; });
    return *g_state;
}

const char* text_or_empty(const char* s) {
    return s ? s : "";
}

char lower_byte(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
char upper_byte(char c) {
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

std::string lower_trimmed(std::string_view text) {
    std::string out(trim_ini(text));
    for (char& c : out)
        c = lower_byte(c);
    return out;
}

// "-"? then decimal digits or 0x/0X hexadecimal digits; the magnitude must fit.
bool parse_int_text(std::string_view t, int64_t* out) {
    t = trim_ini(t);
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
        negative = true;
        t.remove_prefix(1);
    }
    unsigned base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    }
    if (t.empty()) return false;
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t magnitude = 0;
    for (char c : t) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    *out = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    return true;
}

std::string format_g(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

} // namespace

bool is_ini_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim_ini(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && is_ini_space(text[b]))
        ++b;
    while (e > b && is_ini_space(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

IniLine parse_ini_line(std::string_view raw) {
    IniLine out;
    std::string_view line = trim_ini(raw);
    if (line.empty()) return out;
    if (line[0] == '#' || line[0] == ';') {
        out.kind = IniLine::Comment;
        return out;
    }
    if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string_view::npos) {
            out.kind = IniLine::Ignored;
            out.unclosed = true;
            return out;
        }
        out.kind = IniLine::Section;
        out.section = lower_trimmed(line.substr(1, close - 1));
        return out;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        out.kind = IniLine::Ignored;
        return out;
    }
    out.key = lower_trimmed(line.substr(0, eq));
    if (out.key.empty()) {
        out.kind = IniLine::Ignored;
        return out;
    }
    out.kind = IniLine::Pair;
    std::string_view rest = line.substr(eq + 1);
    size_t first = rest.find_first_not_of(" \t");
    if (first != std::string_view::npos && rest[first] == '"') {
        out.quoted = true;
        std::string_view after = rest.substr(first + 1);
        size_t close = after.find('"');
        if (close != std::string_view::npos) {
            out.value = std::string(after.substr(0, close));
        } else {
            out.unclosed = true;
            out.value = std::string(trim_ini(after));
        }
        return out;
    }
    size_t end = rest.size();
    for (size_t i = 1; i < rest.size(); ++i) {
        if ((rest[i] == ';' || rest[i] == '#') && is_ini_space(rest[i - 1])) {
            end = i;
            break;
        }
    }
    out.value = std::string(trim_ini(rest.substr(0, end)));
    return out;
}

IniStore parse_ini_text(std::string_view text) {
    IniStore store;
    std::string section;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        IniLine parsed = parse_ini_line(line);
        if (parsed.kind == IniLine::Section) {
            section = parsed.section;
        } else if (parsed.kind == IniLine::Pair) {
            store[section + '\x1f' + parsed.key] = std::move(parsed.value);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return store;
}

std::string setting_key(const char* section, const char* key) {
    std::string_view sec = trim_ini(text_or_empty(section)), k = trim_ini(text_or_empty(key));
    std::string out;
    out.reserve(sec.size() + 1 + k.size());
    for (char c : sec)
        out += lower_byte(c);
    out += '\x1f';
    for (char c : k)
        out += lower_byte(c);
    return out;
}

namespace {

// Writes "ZELK_" + section + ("_") + key into out, with the override-name byte mapping.
void build_env_name(const char* section, const char* key, char* out) {
    char* p = out;
    for (const char* t = "ZELK_"; *t;)
        *p++ = *t++;
    for (const char* t = section; *t;)
        *p++ = *t++;
    if (*section) *p++ = '_';
    for (const char* t = key; *t;)
        *p++ = *t++;
    *p = 0;
    for (char* c = out + 5; c < p; ++c) {
        char u = upper_byte(*c);
        *c = ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) ? u : '_';
    }
}

size_t env_name_size(const char* section, const char* key) {
    size_t ls = std::strlen(section);
    return 5 + ls + (ls ? 1 : 0) + std::strlen(key);
}

// The environment is read on every call (through the platform layer, which a variable set
// meanwhile cannot race); the name is built on the stack when it fits.
std::optional<std::string> env_value(const char* section, const char* key) {
    section = text_or_empty(section);
    key = text_or_empty(key);
    char small[128];
    size_t n = env_name_size(section, key);
    if (n < sizeof small) {
        build_env_name(section, key, small);
        return platform::get_env(small);
    }
    std::string big(n, '\0');
    build_env_name(section, key, big.data());
    return platform::get_env(big.c_str());
}

// One getter call builds the setting key once, for both the lookup and the record.
SettingLookup lookup_keyed(const char* section, const char* key, const std::string& skey) {
    SettingLookup out;
    if (std::optional<std::string> v = env_value(section, key)) {
        out.found = true;
        out.value = std::move(*v);
        out.source = "env";
        return out;
    }
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.ini.find(skey);
    if (it != st.ini.end()) {
        out.found = true;
        out.value = it->second;
        out.source = "ini";
    }
    return out;
}

void note_keyed(const std::string& skey, const char* section, const char* key, std::string_view value,
                const char* source) {
    section = text_or_empty(section);
    key = text_or_empty(key);
    source = text_or_empty(source);
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.uses.find(skey);
    if (it == st.uses.end()) {
        st.uses.emplace(skey, SettingUse{section, key, std::string(value), source});
        return;
    }
    // Assigning into the existing record reuses its buffers: repeated reads allocate nothing.
    it->second.section.assign(section);
    it->second.key.assign(key);
    it->second.value.assign(value);
    it->second.source.assign(source);
}

// --- The getters' cache ---
// Each thread keeps the settings it read, so a hot read costs a few compares and no lock. An
// entry holds what the lookup found (environment first, then the INI file) for the generation
// it was read in; reloading the INI file, set_setting, saves and changes of the environment
// made through the platform layer bump the generation, which sends every thread back to the
// store (and to the environment) once.
std::atomic<uint64_t> g_generation{1};

struct CachedSetting {
    const char* section_at = nullptr; // the caller's pointers, checked against the copies below
    const char* key_at = nullptr;
    uint64_t generation = 0;
    std::string section, key;
    SettingLookup lookup;
    // Parsed forms, made on first use.
    bool int_parsed = false, int_ok = false;
    int64_t int_value = 0;
    bool bool_parsed = false;
    int bool_value = -1; // -1: not a boolean text
    bool double_parsed = false, double_ok = false;
    double double_value = 0;
};

constexpr size_t kCacheSlots = 256; // direct-mapped by the caller's pointers

struct SettingCache {
    CachedSetting slots[kCacheSlots];
};

thread_local SettingCache* t_cache = nullptr;
thread_local bool t_cache_gone = false;

// Frees the thread's cache at its exit; reads after that go to the store uncached.
struct SettingCacheOwner {
    ~SettingCacheOwner() {
        SettingCache* c = t_cache;
        t_cache = nullptr;
        t_cache_gone = true;
        delete c;
    }
};
thread_local SettingCacheOwner t_cache_owner;

SettingCache* thread_cache() {
    if (t_cache) return t_cache;
    if (t_cache_gone) return nullptr;
    (void)&t_cache_owner; // constructs the owner, whose destructor frees the cache
    t_cache = new SettingCache;
    return t_cache;
}

size_t cache_slot(const char* section, const char* key) {
    uint64_t h =
        (reinterpret_cast<uintptr_t>(section) ^ (reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull));
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 56) % kCacheSlots;
}

// The thread's entry for (section, key), looked up when it is missing or stale (*fresh then
// says so: the read is recorded once, by the caller). Null when the thread keeps no cache.
CachedSetting* cached_setting(const char* section, const char* key, bool* fresh) {
    SettingCache* cache = thread_cache();
    if (!cache) return nullptr;
    const char* s = text_or_empty(section);
    const char* k = text_or_empty(key);
    CachedSetting& e = cache->slots[cache_slot(section, key)];
    // The store's changes and the environment's (through the platform layer) both count.
    uint64_t generation =
        g_generation.load(std::memory_order_acquire) + (platform::environment_generation() << 40);
    *fresh = false;
    if (e.generation == generation && e.section_at == section && e.key_at == key &&
        std::strcmp(e.section.c_str(), s) == 0 && std::strcmp(e.key.c_str(), k) == 0)
        return &e;
    // Read the generation before the store, so a change during this lookup leaves it stale.
    e = CachedSetting{};
    e.section_at = section;
    e.key_at = key;
    e.section = s;
    e.key = k;
    e.lookup = lookup_keyed(s, k, setting_key(s, k));
    e.generation = generation;
    *fresh = true;
    return &e;
}

int bool_of(const std::string& text) {
    std::string t = lower_trimmed(text);
    if (t == "1" || t == "true" || t == "yes" || t == "on") return 1;
    if (t == "0" || t == "false" || t == "no" || t == "off") return 0;
    return -1;
}

bool double_of(const std::string& text, double* out) {
    std::string t(trim_ini(text));
    if (t.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return false;
    *out = v;
    return true;
}

std::string int_text(int64_t v) {
    char text[24];
    int n = std::snprintf(text, sizeof text, "%" PRId64, v);
    return std::string(text, size_t(n));
}

} // namespace

void invalidate_setting_cache() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::string env_name_for(const char* section, const char* key) {
    section = text_or_empty(section);
    key = text_or_empty(key);
    std::string name(env_name_size(section, key), '\0');
    build_env_name(section, key, name.data());
    return name;
}

SettingLookup lookup_setting(const char* section, const char* key) {
    return lookup_keyed(section, key, setting_key(section, key));
}

void note_setting(const char* section, const char* key, const std::string& value, const char* source) {
    note_keyed(setting_key(section, key), section, key, value, source);
}

bool get_bool(const char* section, const char* key, bool def) {
    bool fresh = false;
    if (CachedSetting* c = cached_setting(section, key, &fresh)) {
        if (!c->bool_parsed) {
            c->bool_value = c->lookup.found ? bool_of(c->lookup.value) : -1;
            c->bool_parsed = true;
        }
        bool result = c->bool_value < 0 ? def : c->bool_value == 1;
        if (fresh)
            note_keyed(setting_key(section, key), section, key, result ? "true" : "false", c->lookup.source);
        return result;
    }
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    int v = l.found ? bool_of(l.value) : -1;
    bool result = v < 0 ? def : v == 1;
    note_keyed(skey, section, key, result ? "true" : "false", l.source);
    return result;
}

int64_t get_int(const char* section, const char* key, int64_t def) {
    bool fresh = false;
    if (CachedSetting* c = cached_setting(section, key, &fresh)) {
        if (!c->int_parsed) {
            c->int_ok = c->lookup.found && parse_int_text(c->lookup.value, &c->int_value);
            c->int_parsed = true;
        }
        int64_t result = c->int_ok ? c->int_value : def;
        if (fresh) note_keyed(setting_key(section, key), section, key, int_text(result), c->lookup.source);
        return result;
    }
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    int64_t result = def;
    if (l.found) {
        int64_t v;
        if (parse_int_text(l.value, &v)) result = v;
    }
    note_keyed(skey, section, key, int_text(result), l.source);
    return result;
}

double get_double(const char* section, const char* key, double def) {
    bool fresh = false;
    if (CachedSetting* c = cached_setting(section, key, &fresh)) {
        if (!c->double_parsed) {
            c->double_ok = c->lookup.found && double_of(c->lookup.value, &c->double_value);
            c->double_parsed = true;
        }
        double result = c->double_ok ? c->double_value : def;
        if (fresh) note_keyed(setting_key(section, key), section, key, format_g(result), c->lookup.source);
        return result;
    }
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    double result = def;
    double v = 0;
    if (l.found && double_of(l.value, &v)) result = v;
    note_keyed(skey, section, key, format_g(result), l.source);
    return result;
}

std::string get_string(const char* section, const char* key, const char* def) {
    bool fresh = false;
    if (CachedSetting* c = cached_setting(section, key, &fresh)) {
        std::string result = c->lookup.found ? c->lookup.value : std::string(text_or_empty(def));
        if (fresh) note_keyed(setting_key(section, key), section, key, result, c->lookup.source);
        return result;
    }
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    std::string result = l.found ? l.value : std::string(text_or_empty(def));
    note_keyed(skey, section, key, result, l.source);
    return result;
}

bool has_setting(const char* section, const char* key) {
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    note_keyed(skey, section, key, l.value, l.source);
    return l.found;
}

const char* setting_source(const char* section, const char* key) {
    const std::string skey = setting_key(section, key);
    SettingLookup l = lookup_keyed(section, key, skey);
    note_keyed(skey, section, key, l.value, l.source);
    return l.source;
}

void set_setting(const char* section, const char* key, const std::string& value) {
    std::string k = setting_key(section, key);
    ConfigState& st = state();
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.ini[std::move(k)] = value;
    }
    invalidate_setting_cache();
}

bool load_ini(const char* path) {
    ConfigState& st = state();
    std::string text, why;
    const BoundedRead r =
        (path && *path) ? read_bounded_file(path, kIniFileLimit, &text, &why) : BoundedRead::missing;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.path = text_or_empty(path);
        st.refusal = r == BoundedRead::refused ? why : std::string();
    }
    if (r != BoundedRead::ok) {
        {
            std::lock_guard<std::mutex> lock(st.mutex);
            st.ini.clear();
        }
        invalidate_setting_cache();
        return false;
    }
    IniStore fresh = parse_ini_text(text);
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.ini.swap(fresh);
    }
    invalidate_setting_cache();
    return true;
}

std::string ini_refusal() {
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.refusal;
}

std::string ini_path_in_use() {
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.path;
}

std::vector<std::pair<std::string, SettingUse>> snapshot_setting_uses() {
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return {st.uses.begin(), st.uses.end()};
}

IniStore snapshot_ini_store() {
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.ini;
}

ConfigSnapshot snapshot_config() {
    ConfigState& st = state();
    std::lock_guard<std::mutex> lock(st.mutex);
    return {st.path, st.ini, {st.uses.begin(), st.uses.end()}};
}

std::string normalize_setting_value(int kind, const std::string& text) {
    if (kind == 1) {
        std::string t = lowercase_copy(text);
        return (t == "1" || t == "true" || t == "yes" || t == "on") ? "1" : "0";
    }
    if (kind == 2) return format_g(std::atof(text.c_str()));
    return lowercase_copy(text);
}

bool setting_is_on(const char* section, const char* key, const char* def, int kind) {
    return normalize_setting_value(kind, get_string(section, key, def)) == "1";
}

std::string lowercase_copy(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = lower_byte(c);
    return out;
}

std::string to_lower_ascii(const std::string& text) {
    return lowercase_copy(text);
}

std::string to_upper_ascii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        c = upper_byte(c);
    return out;
}

bool less_ignoring_case(const char* a, const char* b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(text_or_empty(a));
    const unsigned char* y = reinterpret_cast<const unsigned char*>(text_or_empty(b));
    for (;; ++x, ++y) {
        unsigned char cx = (unsigned char)lower_byte(char(*x));
        unsigned char cy = (unsigned char)lower_byte(char(*y));
        if (cx != cy) return cx < cy;
        if (cx == 0) return false;
    }
}

} // namespace zelk
