/*
 * Swaps the game's button-prompt textures for icons from a pack. The first replace_prompt_texture
 * call that passes the size checks with a slot name set scans the game's files for icon textures
 * and loads the pack. From then on it finds a texture's slot by length and hash, then the slot's
 * icon name, then the icon's pixels. Names are worked out by prompt_icon_name and stored by
 * set_prompt_slot_name, which are separate calls. The state is one process-wide PromptState, and
 * the functions ending in _locked expect its mutex to be held.
 */
#include "hid/prompt_icons.h"

#include "core/config.h"
#include "core/log.h"
#include "core/title_profile.h"
#include "hid/input_names.h"
#include "platform/process.h"
#include "services/fs/romfs_image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace zelk::hid {

namespace {

// A directory entry is a 40-byte name, then the pixel offset at byte 40 and the pixel size at byte
// 44. The directory follows the header directly.
constexpr size_t kHeader = 24, kEntry = 48, kNameBytes = 40;

struct IndexEntry {
    std::string name;
    // Counted from the start of the whole pack, not from the end of the directory.
    uint32_t offset;
};

struct PromptState {
    // Guards the fields down to scan_folder; the hook fields have their own mutex.
    std::mutex mutex;
    uint8_t style = 4;
    bool any_name = false;
    std::string names[kPromptSlots];
    std::vector<uint8_t> pack;
    uint32_t width = 0, height = 0;
    std::vector<IndexEntry> index;
    std::string error;
    // Maps a texture's length and hash to its slot.
    std::map<std::pair<uint64_t, uint64_t>, int> textures;
    // The distinct lengths among the keys above, so that a lookup computes one hash per length and
    // not one per known texture.
    std::vector<uint64_t> lengths;
    bool pack_tried = false, scanned = false;
    int replacements_logged = 0;
    const PromptIconTable* table = nullptr;
    GlyphNameFn glyph_name = nullptr;
    GlyphSlotsFn glyph_slots = nullptr;
    void (*refresh)() = nullptr;
    std::string (*scan_folder)() = nullptr;

    std::mutex hook_mutex;
    PromptTextureHook hook = nullptr;
    void* hook_user = nullptr;
    // Atomic, so prompt_texture_hook_installed can ask without taking a lock.
    std::atomic<bool> hook_installed{false};
};

PromptState& ps() {
    // Allocated once and not destroyed, so the mutexes stay usable by code that still runs during
    // process exit.
    static auto* state = new PromptState();
    return *state;
}

// Copies the bytes because the position may be unaligned. The value is in host byte order, and the
// caller must have checked that four bytes are there.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Prompt mutex held.
bool parse_locked(PromptState& s, std::vector<uint8_t> bytes) {
    // Cleared first, so after a failed parse find_icon finds nothing, even though the earlier
    // pack's bytes and size may still be held.
    s.index.clear();
    s.error.clear();
    auto fail = [&](std::string text) {
        s.error = std::move(text);
        s.index.clear();
        return false;
    };
    if (bytes.size() < kHeader || std::memcmp(bytes.data(), "QPIP", 4) != 0)
        return fail("not an icon pack (bad magic)");
    if (u32_at(bytes, 4) != 1) return fail("unsupported icon pack version");
    uint32_t count = u32_at(bytes, 8), width = u32_at(bytes, 12), height = u32_at(bytes, 16);
    if (width < 1 || width > 256 || height < 1 || height > 256) return fail("bad icon size");
    // In 64 bits: a crafted count must not wrap around the size check.
    if (uint64_t(bytes.size()) < kHeader + kEntry * uint64_t(count)) return fail("directory is cut off");
    // Four bytes per pixel; a pack of 64 x 64 icons needs 16384 bytes for each entry.
    const uint64_t want = uint64_t(width) * height * 4;
    std::vector<IndexEntry> index;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes.data() + kHeader + kEntry * size_t(i);
        const char* raw = reinterpret_cast<const char*>(e);
        // A name may fill all 40 bytes without a terminator, so the length is bounded.
        std::string name(raw, strnlen(raw, kNameBytes));
        uint32_t offset, size;
        std::memcpy(&offset, e + 40, 4);
        std::memcpy(&size, e + 44, 4);
        // The sum is taken in 64 bits, so a large offset cannot wrap to a small one. One bad entry
        // rejects the whole pack.
        if (size != want || uint64_t(offset) + size > bytes.size())
            return fail("entry '" + name + "' is out of range");
        index.push_back({std::move(name), offset});
    }
    // find_icon does a binary search and needs this order.
    std::sort(index.begin(), index.end(),
              [](const IndexEntry& a, const IndexEntry& b) { return a.name < b.name; });
    s.index = std::move(index);
    s.pack = std::move(bytes);
    s.width = width;
    s.height = height;
    return true;
}

// The pointer leads into s.index, so use it only while the mutex is held and the index is
// unchanged.
const IndexEntry* find_icon(const PromptState& s, const std::string& name) {
    auto it = std::lower_bound(s.index.begin(), s.index.end(), name,
                               [](const IndexEntry& e, const std::string& n) { return e.name < n; });
    return it != s.index.end() && it->name == name ? &*it : nullptr;
}

bool read_file(const std::filesystem::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // Covers an empty file and the -1 that tellg gives on failure.
    if (size <= 0) return false;
    in.seekg(0);
    out.resize(size_t(size));
    return bool(in.read(reinterpret_cast<char*>(out.data()), size));
}

// Prompt mutex held.
void load_locked(PromptState& s) {
    if (s.pack_tried) return;
    // Set before the search, so a missing pack is not looked for again on each texture.
    s.pack_tried = true;
    std::vector<std::filesystem::path> candidates;
    std::string dir = get_string("prompts", "dir", "");
    if (!dir.empty()) candidates.push_back(std::filesystem::path(dir) / "prompt_icons.pak");
    std::filesystem::path exe = platform::executable_path();
    std::filesystem::path exe_dir = exe.empty() ? std::filesystem::path() : exe.parent_path();
    if (!exe_dir.empty()) candidates.push_back(exe_dir / "prompts" / "prompt_icons.pak");
    std::error_code ec;
    candidates.push_back(std::filesystem::current_path(ec) / "assets" / "prompts" / "prompt_icons.pak");
    if (!exe_dir.empty()) candidates.push_back(exe_dir / "prompt_icons.pak");
    // The first candidate that parses wins; an unreadable file is passed over silently, a
    // malformed one with a warning.
    for (const auto& path : candidates) {
        std::vector<uint8_t> bytes;
        if (!read_file(path, bytes)) continue;
        if (parse_locked(s, std::move(bytes))) {
            log_message(LOG_INFO, "prompts", "icon pack %s: %zu icons of %ux%u", path.string().c_str(),
                        s.index.size(), s.width, s.height);
            return;
        }
        log_message(LOG_WARN, "prompts", "icon pack %s: %s", path.string().c_str(), s.error.c_str());
    }
    log_message(LOG_WARN, "prompts",
                "no icon pack (prompt_icons.pak) found: the game's own button icons stay");
}

// The table set here, else the title profile's.
const PromptIconTable* table_locked(const PromptState& s) {
    return s.table ? s.table : title_profile().prompt_icons;
}

void register_locked(PromptState& s, int slot, const uint8_t* data, size_t length) {
    // Registering the same bytes again replaces the slot, so the last call counts.
    s.textures[{length, fnv1a64(data, length)}] = slot;
    if (std::find(s.lengths.begin(), s.lengths.end(), length) == s.lengths.end()) s.lengths.push_back(length);
}

// Runs inside table->scan while replace_prompt_texture holds the mutex. It must not go through
// register_icon_texture, which would lock the same mutex again and deadlock.
void found_texture(int slot, const uint8_t* data, size_t length, void* user) {
    register_locked(*static_cast<PromptState*>(user), slot, data, length);
}

} // namespace

// FNV-1a, where the XOR comes before the multiplication. A length of zero returns the starting
// value.
uint64_t fnv1a64(const uint8_t* data, size_t length) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

bool parse_icon_pack(std::vector<uint8_t> bytes) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    return parse_locked(s, std::move(bytes));
}

std::string prompt_pack_error() {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.error;
}

void load_icon_pack() {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    load_locked(s);
}

void register_icon_texture(int slot, const uint8_t* data, size_t length) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    register_locked(s, slot, data, length);
}

// On success out receives height rows of width * 4 bytes without padding, so the caller must
// provide that much room. On false nothing has been written to it.
bool replace_prompt_texture(const PromptTexture& t, uint8_t* out) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    const PromptIconTable* table = table_locked(s);
    if (!table || t.width != table->edge || t.height != table->edge || !t.data || t.size == 0 || !out)
        return false;
    // Without a name no slot can be replaced, so the folder scan and the pack load are put off
    // until one is set.
    if (!s.any_name) return false;
    if (!s.scanned) {
        // Set before scanning, so a scan that finds nothing is not repeated.
        s.scanned = true;
        std::string folder = s.scan_folder ? s.scan_folder() : services::fs::romfs_folder();
        int count = table->scan ? table->scan(folder.c_str(), found_texture, &s) : 0;
        log_message(LOG_INFO, "prompts",
                    "recognised %d icon textures (%d icons, in-game and front end copies) in %s", count,
                    kPromptSlots, folder.c_str());
    }
    load_locked(s);
    int slot = -1;
    // The texture data may be longer than the registered image, so only its first length bytes are
    // hashed: with a registered length of 1000, a texture of 1024 bytes is hashed over its first
    // 1000.
    for (uint64_t length : s.lengths) {
        if (length > t.size) continue;
        auto it = s.textures.find({length, fnv1a64(t.data, length)});
        if (it != s.textures.end()) {
            slot = it->second;
            break;
        }
    }
    // An empty name means that the game's own icon stays.
    if (slot < 0 || slot >= kPromptSlots || s.names[slot].empty()) return false;
    const std::string& name = s.names[slot];
    const IndexEntry* icon = find_icon(s, name);
    // A key or mouse input without an icon of its own gets the general one, if the pack has it.
    if (!icon && name.rfind("kbm/", 0) == 0) icon = find_icon(s, "kbm/any");
    // Icons are copied without scaling, so the pack's size must equal the texture's.
    if (!icon || t.width != s.width || t.height != s.height) return false;
    const size_t row = size_t(t.width) * 4;
    for (uint32_t y = 0; y < t.height; ++y) {
        // For bottom-up textures the rows are flipped: at height 64, output row 0 takes icon row
        // 63.
        uint32_t from = table->rows_bottom_up ? t.height - 1 - y : y;
        std::memcpy(out + row * y, s.pack.data() + icon->offset + row * from, row);
    }
    // Caps the log at 40 lines, as this can run for many textures.
    if (s.replacements_logged < 40) {
        ++s.replacements_logged;
        log_message(LOG_INFO, "prompts", "%s -> %s", table->slots[slot].name, icon->name.c_str());
    }
    return true;
}

void set_prompt_texture_hook(PromptTextureHook hook, void* user) {
    PromptState& s = ps();
    {
        std::lock_guard<std::mutex> lock(s.hook_mutex);
        s.hook = hook;
        s.hook_user = user;
        s.hook_installed = hook != nullptr;
    }
    void (*refresh)();
    {
        // The pointer is copied under the lock and called after both locks are released, so
        // refresh may call back into these functions.
        std::lock_guard<std::mutex> lock(s.mutex);
        refresh = s.refresh;
    }
    if (refresh) refresh();
}

bool prompt_texture_hook_installed() {
    return ps().hook_installed.load();
}

void set_prompt_style(uint8_t style) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.style = style;
}

uint8_t current_prompt_style() {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.style;
}

void set_prompt_slot_name(int slot, const std::string& name) {
    if (slot < 0 || slot >= kPromptSlots) return;
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.names[slot] = name;
    // Recomputed over all slots, because clearing one name may have removed the last.
    s.any_name =
        std::any_of(std::begin(s.names), std::end(s.names), [](const std::string& n) { return !n.empty(); });
}

std::string prompt_icon_name(const PromptRequest& r, int slot) {
    PromptState& s = ps();
    const PromptIconTable* table;
    GlyphNameFn glyph_name;
    GlyphSlotsFn glyph_slots;
    {
        // The table and hooks are copied under the lock and used after it, so a glyph hook may
        // itself call functions that take the mutex.
        std::lock_guard<std::mutex> lock(s.mutex);
        table = table_locked(s);
        glyph_name = s.glyph_name;
        glyph_slots = s.glyph_slots;
    }
    // These two slots bypass the table and have a name only for style 3 with profile 3.
    if (slot == 17 || slot == 18)
        return r.style == 3 && r.profile == 3 ? (slot == 17 ? "kbm/mouse1" : "kbm/mouse2") : "";
    if (slot < 0 || slot >= kPromptSlots) return "";
    uint8_t input = table ? table->slots[slot].pad_input : 11;
    bool pressed = table && table->slots[slot].pressed;
    std::string name;
    // Styles 1 and 2 take pad glyph names and style 3 takes the bound key's name. Other styles
    // leave the name empty, which keeps the game's icon.
    if (r.style == 1 || r.style == 2) {
        uint64_t neutral[kPadMapButtons];
        // Without settings each button counts as unmapped.
        std::fill(std::begin(neutral), std::end(neutral), kPadMapDefault);
        if (glyph_name)
            name = glyph_name(r.style, r.settings ? r.settings->padmap : neutral, r.label_layout, input);
    } else if (r.style == 3 && r.settings) {
        BoundInput bound;
        if (glyph_slots && glyph_slots(*r.settings, r.profile, input, bound)) name = input_key_name(bound);
    }
    // An input that has no name stays empty and does not become a bare suffix.
    if (!name.empty() && pressed) name += "_pressed";
    return name;
}

const PromptIconTable* prompt_icon_table() {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    return table_locked(s);
}

std::string prompt_slot_name(int slot) {
    const PromptIconTable* table = prompt_icon_table();
    return table && slot >= 0 && slot < kPromptSlots && table->slots[slot].name ? table->slots[slot].name
                                                                                : "";
}

void set_prompt_icon_table(const PromptIconTable* table) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Null brings back the title profile's table.
    s.table = table;
}

void set_prompt_glyph_hooks(GlyphNameFn name, GlyphSlotsFn slots) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.glyph_name = name;
    s.glyph_slots = slots;
}

void set_refresh_prompt_textures(void (*refresh)()) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refresh = refresh;
}

void set_prompt_scan_folder_source(std::string (*folder)()) {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scan_folder = folder;
}

// Style, slot names, table and hooks survive; only the pack, the recognised textures and the
// counters and flags tied to them are cleared.
void reset_prompt_state() {
    PromptState& s = ps();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pack.clear();
    s.index.clear();
    s.error.clear();
    s.textures.clear();
    s.lengths.clear();
    s.pack_tried = s.scanned = false;
    s.replacements_logged = 0;
    s.width = s.height = 0;
}

} // namespace zelk::hid
