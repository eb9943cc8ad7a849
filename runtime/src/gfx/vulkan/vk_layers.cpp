// The layer scan: reads every installed layer manifest (at most 1 MiB, JSON nesting at most 32
// levels) and switches off the overlay layers that interfere with the runtime.
#include "gfx/vulkan/vk_layers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"

namespace zelk::gfx {

namespace {
// Turns installed layer manifests into environment variables that keep Overwolf's Vulkan layers
// out of this process. scan_vulkan_layers walks the folders from layer_manifest_dirs,
// read_manifest and JsonReader turn each file into a JsonValue tree, and collect_layer gathers
// layer names and disable switches from it. The environment is written only after the last file. A
// file that can't be read or parsed is skipped and the scan goes on. The Vulkan loader must see
// these variables, so the scan has to run before the instance is created.
constexpr size_t kManifestLimit = 1u << 20;
// The outermost value has depth 0, so a value at depth 32 still parses and one at 33 fails. The
// parser recurses once per level, so this bounds the stack a deeply nested file can use.
constexpr int kMaxDepth = 32;

std::mutex dirs_mutex;
// Kept apart from the list so that an empty override still counts and means no folders at all.
bool dirs_overridden = false;
std::vector<std::string> dirs_override;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold
    // for a UTF-8 byte, hence the cast.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Four hex digits give at most 16 bits, so three bytes are enough. For example 0xE9 lies between
// 0x80 and 0x800 and becomes the two bytes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// On false the output may hold part of the file, so the caller must go by the result.
bool read_manifest(const std::filesystem::path& path, std::string& out) {
    FILE* f = platform::open_file(path, "rb");
    if (!f) return false;
    char chunk[4096];
    out.clear();
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.append(chunk, n);
        // Checked after each chunk, so the text never outgrows the limit by more than one
        // 4096-byte chunk. A file of exactly 1 MiB passes.
        if (out.size() > kManifestLimit) {
            std::fclose(f);
            return false;
        }
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // and it must be asked before the file is closed.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return !failed;
}

// A layer's own disable switch: upper-case letters, digits and underscores with "DISABLE" in
// it. Anything else (PATH, LD_PRELOAD, the loader's own variables) could change what the
// process loads or runs, so a manifest may not set it.
bool looks_like_disable_switch(const std::string& key) {
    if (key.empty() || key.size() > 128) return false;
    for (char c : key)
        if (!(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
              c == '_'))
            return false;
    if (key.find("DISABLE") == std::string::npos) return false;
    // These prefixes are refused even when the name contains DISABLE. VK_LOADER_LAYERS_DISABLE
    // passes the tests above and is caught here, which leaves that variable to scan_vulkan_layers
    // alone.
    if (key.rfind("LD_", 0) == 0 || key.rfind("VK_LOADER_", 0) == 0 || key.rfind("VK_ICD", 0) == 0 ||
        key.rfind("VK_LAYER_PATH", 0) == 0 || key.rfind("VK_DRIVER", 0) == 0 ||
        key.rfind("VK_ADD_", 0) == 0 || key.rfind("VK_INSTANCE_LAYERS", 0) == 0)
        return false;
    return true;
}

void set_environment(const std::string& name, const std::string& value) {
    platform::set_env(name.c_str(), value.c_str());
}
} // namespace

void JsonReader::skip_space() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
        ++pos;
}

// Expects pos on the opening quote and leaves it just past the closing one. Text that ends before
// the closing quote falls out of the loop and clears ok.
void JsonReader::parse_string(std::string& out) {
    ++pos; // opening quote
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == '"') return;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (pos >= text.size()) break;
        char e = text[pos++];
        switch (e) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            uint32_t cp = 0;
            int digits = 0;
            while (digits < 4 && pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) {
                char h = text[pos++];
                // Each digit shifts the sum by four bits: 0041 gives 0, 0, 4 and then 4 * 16 + 1 =
                // 65, the letter A.
                cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : (std::tolower(h) - 'a' + 10));
                ++digits;
            }
            append_utf8(out, cp);
            break;
        }
        // Covers the quote, the backslash and the slash, which stand for themselves after a
        // backslash.
        default:
            out += e;
            break;
        }
    }
    ok = false;
}

// Sets type 1 for a string, 2 for an array and 3 for an object, and recurses for nested values.
// Once ok is false it stays false and every level returns, so the caller must check ok before
// using a tree that may be half filled.
void JsonReader::parse_value(JsonValue& out, int depth) {
    out = JsonValue{};
    skip_space();
    if (pos >= text.size() || depth > kMaxDepth) {
        ok = false;
        return;
    }
    const char c = text[pos];
    if (c == '"') {
        out.type = 1;
        parse_string(out.string);
    } else if (c == '{') {
        out.type = 3;
        ++pos;
        skip_space();
        if (pos < text.size() && text[pos] == '}') {
            ++pos;
            return;
        }
        // After a comma the loop comes back to demand a quoted key, so an object with a trailing
        // comma fails.
        while (ok) {
            skip_space();
            if (pos >= text.size() || text[pos] != '"') {
                ok = false;
                return;
            }
            std::string key;
            parse_string(key);
            if (!ok) return;
            skip_space();
            if (pos >= text.size() || text[pos] != ':') {
                ok = false;
                return;
            }
            ++pos;
            JsonValue v;
            parse_value(v, depth + 1);
            if (!ok) return;
            out.object.push_back({std::move(key), std::move(v)});
            skip_space();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
            } else if (pos < text.size() && text[pos] == '}') {
                ++pos;
                return;
            } else {
                ok = false;
            }
        }
    } else if (c == '[') {
        out.type = 2;
        ++pos;
        skip_space();
        if (pos < text.size() && text[pos] == ']') {
            ++pos;
            return;
        }
        while (ok) {
            JsonValue v;
            parse_value(v, depth + 1);
            if (!ok) return;
            out.array.push_back(std::move(v));
            skip_space();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
            } else if (pos < text.size() && text[pos] == ']') {
                ++pos;
                return;
            } else {
                ok = false;
            }
        }
    } else {
        // Numbers, true, false and null are stepped over without being checked or stored, since
        // collect_layer uses only strings, objects and arrays of layers.
        const size_t start = pos;
        while (pos < text.size()) {
            char t = text[pos];
            if (t == ' ' || t == '\t' || t == '\n' || t == '\r' || t == ',' || t == '}' || t == ']') break;
            ++pos;
        }
        // Nothing was consumed, so a value is missing, as after the comma in [1,].
        if (pos == start) ok = false;
    }
}

// The first match wins when a key is repeated. The pointer leads into the tree and is valid only
// while that tree lives unchanged; a value that is not an object has no members and gives null.
const JsonValue* json_member(const JsonValue& object, const std::string& key) {
    for (auto& [k, v] : object.object)
        if (k == key) return &v;
    return nullptr;
}

bool names_overwolf(const std::string& text) {
    const std::string l = lower(text);
    return l.find("overwolf") != std::string::npos || l.find("ow-graphics") != std::string::npos;
}

void collect_layer(const JsonValue& layer, bool path_names_overwolf, std::set<std::string>& names,
                   std::map<std::string, std::string>& variables) {
    if (layer.type != 3) return;
    const JsonValue* name = json_member(layer, "name");
    const JsonValue* library = json_member(layer, "library_path");
    const bool overwolf = path_names_overwolf || (name && name->type == 1 && names_overwolf(name->string)) ||
                          (library && library->type == 1 && names_overwolf(library->string));
    if (!overwolf) return;
    // A layer recognised by its path or library may lack a usable name; its disable switches are
    // still collected below.
    if (name && name->type == 1 && !name->string.empty()) names.insert(name->string);
    const JsonValue* env = json_member(layer, "disable_environment");
    if (!env || env->type != 3) return;
    for (auto& [key, value] : env->object) {
        if (key.empty() || key.find('=') != std::string::npos || value.type != 1) continue;
        if (!looks_like_disable_switch(key)) {
            log_message(LOG_WARN, "gfx",
                        "layer %s: refused disable_environment key '%s' (not a layer's disable switch)",
                        name && name->type == 1 ? name->string.c_str() : "?", key.c_str());
            continue;
        }
        // An empty value becomes "1" so that the switch is set to something. A key met again in a
        // later manifest replaces the earlier value.
        variables[key] = value.string.empty() ? "1" : value.string;
    }
}

void set_layer_manifest_dirs(const std::vector<std::string>& dirs) {
    std::lock_guard<std::mutex> lock(dirs_mutex);
    dirs_overridden = true;
    dirs_override = dirs;
}

std::vector<std::string> layer_manifest_dirs() {
    {
        std::lock_guard<std::mutex> lock(dirs_mutex);
        if (dirs_overridden) return dirs_override;
    }
    // The loader's search folders: configuration folders, then data folders.
    std::vector<std::string> roots;
    auto split = [&](const char* list, const char* fallback) {
        std::string s = list && *list ? list : fallback;
        size_t start = 0;
        // Empty entries are dropped: "a::b" yields a and b. The last piece sets start to size + 1,
        // which ends the loop.
        while (start <= s.size()) {
            size_t end = s.find(':', start);
            if (end == std::string::npos) end = s.size();
            if (end > start) roots.push_back(s.substr(start, end - start));
            start = end + 1;
        }
    };
    const std::string home = platform::get_env("HOME").value_or("");
    const std::string config_home = platform::get_env("XDG_CONFIG_HOME").value_or("");
    if (!config_home.empty())
        roots.push_back(config_home);
    else if (!home.empty())
        roots.push_back(home + "/.config");
    split(platform::get_env("XDG_CONFIG_DIRS").value_or("").c_str(), "/etc/xdg");
    roots.push_back("/etc");
    const std::string data_home = platform::get_env("XDG_DATA_HOME").value_or("");
    if (!data_home.empty())
        roots.push_back(data_home);
    else if (!home.empty())
        roots.push_back(home + "/.local/share");
    split(platform::get_env("XDG_DATA_DIRS").value_or("").c_str(), "/usr/local/share:/usr/share");
    std::vector<std::string> dirs;
    // Implicit folders of all roots come before any explicit one; the root /etc gives
    // /etc/vulkan/implicit_layer.d first.
    for (const char* kind : {"implicit_layer.d", "explicit_layer.d"})
        for (auto& r : roots)
            dirs.push_back(r + "/vulkan/" + kind);
    return dirs;
}

void scan_vulkan_layers() {
    if (!get_bool("gfx", "disable_overwolf_layers", true)) return;
    std::set<std::string> names;
    std::map<std::string, std::string> variables;
    std::set<std::string> seen_paths;
    for (const std::string& dir : layer_manifest_dirs()) {
        // With an error code, a missing or unreadable folder ends the listing instead of throwing.
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        for (auto it = std::filesystem::directory_iterator(dir, ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (it->path().extension() == ".json") files.push_back(it->path());
        }
        // Directory order is unspecified, so sorting fixes which manifest wins when two set the
        // same switch.
        std::sort(files.begin(), files.end());
        for (auto& path : files) {
            // A folder can be listed twice, for example when XDG_CONFIG_DIRS also names /etc.
            if (!seen_paths.insert(path.string()).second) continue;
            std::string content;
            if (!read_manifest(path, content)) continue;
            const std::string lower_path = lower(path.string());
            const bool path_overwolf =
                lower_path.find("overwolf") != std::string::npos ||
                (lower_path.size() > 10 && lower_path.find("ow-graphics") != std::string::npos);
            JsonReader reader;
            reader.text = std::move(content);
            JsonValue root;
            reader.parse_value(root, 0);
            if (!reader.ok || root.type != 3) continue;
            // A manifest may describe one layer under "layer" or several under "layers"; both are
            // looked at.
            if (const JsonValue* layer = json_member(root, "layer"))
                collect_layer(*layer, path_overwolf, names, variables);
            if (const JsonValue* list = json_member(root, "layers"))
                if (list->type == 2)
                    for (auto& l : list->array)
                        collect_layer(l, path_overwolf, names, variables);
        }
    }
    if (names.empty() && variables.empty()) return;
    // The player's own list is kept whole, however long, and extended.
    std::string list = platform::get_env("VK_LOADER_LAYERS_DISABLE").value_or("");
    // A player's list "a" with the found names x and y becomes "a,x,y".
    for (const std::string& n : names) {
        if (!list.empty()) list += ",";
        list += n;
    }
    if (!names.empty()) variables["VK_LOADER_LAYERS_DISABLE"] = list;
    for (auto& [k, v] : variables)
        set_environment(k, v);
    // The entry exists only when a name was found; with switches alone the player's list is left
    // untouched and the log shows an empty one.
    auto it = variables.find("VK_LOADER_LAYERS_DISABLE");
    log_message(
        LOG_INFO, "gfx",
        "disabled %zu installed Overwolf Vulkan layer(s) for this process (VK_LOADER_LAYERS_DISABLE=%s)",
        names.size(), it != variables.end() ? it->second.c_str() : "");
}

// Concurrent callers wait until the first scan is done, so the variables are set when any call
// returns. Later calls do not scan again, even if the setting or the folders have changed.
void scan_vulkan_layers_once() {
    static std::once_flag once;
    std::call_once(once, scan_vulkan_layers);
}

} // namespace zelk::gfx
