/*
 * Lowers graphics detail by finding values inside MessagePack files and overwriting their bytes.
 * graphics_detail_settings reads the options into g_detail and registers an editor for each kind
 * of file that needs one. An editor copies the file, scans the copy into leaves with their paths
 * and offsets, patches the leaves that match and passes the copy back through finish. The editors
 * read g_detail without a lock, so it must be set before they can run.
 */
#include "port/graphics_detail.h"

#include "core/config.h"
#include "core/log.h"
#include "services/fs/file_edits.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zelk::port {
namespace {

GraphicsDetail g_detail;

// The editors run at once on the RomFS load threads: the counters are atomics.
enum Counter {
    kFilesChanged,
    kReflectionsOff,
    kEightRays,
    kAoOff,
    kCrowd,
    kScenery,
    kParseFailures,
    kCounterCount
};
std::atomic<uint64_t> g_counters[kCounterCount];
// Relaxed order is enough because these are plain tallies and no other data is published through
// them.
void add(Counter c) {
    g_counters[c].fetch_add(1, std::memory_order_relaxed);
}
int counter(Counter c) {
    return int(g_counters[c].load(std::memory_order_relaxed));
}

constexpr const char* kReflectionNames[3] = {"full", "reduced (8 rays)", "off"};
// value calls itself for each nested level, so this bounds the stack a deeply nested file can use.
// Depth 40 is still read and depth 41 fails the scan.
constexpr int kMaxDepth = 40;

// The first byte is the highest: the bytes 01 2C give 1 * 256 + 44 = 300. n may be at most 8.
uint64_t big_endian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}
void store_big_endian(uint8_t* p, int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8)
        p[i] = uint8_t(v);
}

// Walks the values depth first. path holds one entry for each open container level, a map key or
// an index such as "[0]", and every leaf takes a copy of it. at moves forward only past bytes that
// need has checked.
struct Scanner {
    const uint8_t* data;
    size_t size, at = 0;
    std::vector<std::string> path;
    std::vector<MsgpackLeaf>* leaves;

    // Compared by subtraction so that a large n cannot overflow a sum. at never passes size, so
    // the difference cannot wrap.
    bool need(size_t n) const { return n <= size - at; }
    // The length follows the type byte, so header is 1 + width. Only the header is checked here;
    // value checks the payload through total.
    bool length_of(int width, size_t header, size_t* total) {
        if (!need(header)) return false;
        *total = header + size_t(big_endian(data + at + 1, width));
        return true;
    }
    // Map keys must be strings with a 5-bit, 8-bit or 16-bit length. Another kind of key fails the
    // scan of the whole file.
    bool key(std::string* out) {
        if (!need(1)) return false;
        const uint8_t b = data[at];
        size_t header, n;
        if (b >= 0xA0 && b <= 0xBF)
            header = 1, n = b & 0x1F;
        else if (b == 0xD9 && need(2))
            header = 2, n = data[at + 1];
        else if (b == 0xDA && need(3))
            header = 3, n = size_t(big_endian(data + at + 1, 2));
        else
            return false;
        if (!need(header + n)) return false;
        out->assign(reinterpret_cast<const char*>(data + at + header), n);
        at += header + n;
        return true;
    }
    // Reads one value and, for a container, everything inside it. Extension types and the byte C1
    // match no branch and fail the scan, because a value of unknown length would leave the
    // position of all later ones in doubt.
    bool value(int depth) {
        if (depth > kMaxDepth || !need(1)) return false;
        const uint8_t b = data[at];
        size_t total = 0;
        uint64_t count = 0;
        bool map = false, container = false;
        // Small integers, nil, false and true are a single byte that is both type and value, which
        // is why the editors can change them by writing that one byte.
        if (b <= 0x7F || b == 0xC0 || b == 0xC2 || b == 0xC3 || b >= 0xE0)
            total = 1;
        else if (b >= 0xA0 && b <= 0xBF)
            total = 1 + (b & 0x1F);
        else if (b == 0xC4 || b == 0xD9) {
            if (!length_of(1, 2, &total)) return false;
        } else if (b == 0xC5 || b == 0xDA) {
            if (!length_of(2, 3, &total)) return false;
        } else if (b == 0xC6 || b == 0xDB) {
            if (!length_of(4, 5, &total)) return false;
        } else if (b == 0xCC || b == 0xD0)
            total = 2;
        else if (b == 0xCD || b == 0xD1)
            total = 3;
        else if (b == 0xCA || b == 0xCE || b == 0xD2)
            total = 5;
        else if (b == 0xCB || b == 0xCF || b == 0xD3)
            total = 9;
        else if (b >= 0x80 && b <= 0x9F)
            container = true, map = b < 0x90, count = b & 0x0F, total = 1;
        else if (b == 0xDE || b == 0xDC) {
            if (!need(3)) return false;
            container = true, map = b == 0xDE, count = big_endian(data + at + 1, 2), total = 3;
        } else if (b == 0xDF || b == 0xDD) {
            if (!need(5)) return false;
            container = true, map = b == 0xDF, count = big_endian(data + at + 1, 4), total = 5;
        } else
            return false;
        if (!need(total)) return false;
        if (!container) {
            // The offset is that of the type byte, so a longer number has its payload at offset +
            // 1.
            leaves->push_back({path, at, b});
            at += total;
            return true;
        }
        at += total;
        // The count comes from the file and may be as high as 2^32 - 1. Nothing is allocated from
        // it, and each element uses at least one byte, so a false count ends in a failed read when
        // the data runs out.
        for (uint64_t i = 0; i < count; ++i) {
            std::string k;
            if (map ? !key(&k) : false) return false;
            path.push_back(map ? k : "[" + std::to_string(i) + "]");
            const bool ok = value(depth + 1);
            path.pop_back();
            if (!ok) return false;
        }
        return true;
    }
};

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool is_settings_file(const char* path) {
    return starts_with(path, "/graphics/settings/") && ends_with(path, ".set");
}
bool is_lod_presets(const char* path) {
    return starts_with(path, "/graphics/settings/") && ends_with(path, "/lodpresets.lod");
}

// The levels between the key and the final "value" are not checked, so both SSR, Enabled, value
// and a deeper path under Enabled match.
bool leaf_is(const MsgpackLeaf& l, const char* section, const char* key) {
    return l.path.size() >= 3 && l.path[0] == section && l.path[1] == key && l.path.back() == "value";
}

// The bytes and leaves of a file, or false (counted and logged) when it does not parse.
bool scan_file(services::fs::FileEditContext* ctx, std::vector<uint8_t>* bytes,
               std::vector<MsgpackLeaf>* leaves) {
    bytes->assign(ctx->data, ctx->data + ctx->size);
    if (scan_msgpack(bytes->data(), bytes->size(), leaves)) return true;
    add(kParseFailures);
    log_message(LOG_WARN, "qorn", "graphics detail: %s does not parse as MessagePack: left as it is",
                ctx->path);
    return false;
}

// Without a change the context is not touched and the file loads with its own bytes.
void finish(services::fs::FileEditContext* ctx, const std::vector<uint8_t>& bytes, bool changed) {
    if (!changed) return;
    add(kFilesChanged);
    ctx->replace(ctx, bytes.data(), bytes.size());
}

} // namespace

GraphicsDetail read_graphics_detail() {
    GraphicsDetail d;
    const std::string r = to_lower_ascii(get_string("qorn", "reflections", "full"));
    // A word that is not listed here means full, so a misspelt option changes nothing.
    d.reflections = r == "off" || r == "0" ? 2 : r == "reduced" || r == "low" ? 1 : 0;
    d.ambient_occlusion = get_bool("qorn", "ambient_occlusion", true);
    d.crowd_reduced = to_lower_ascii(get_string("qorn", "crowd_detail", "full")) == "reduced";
    d.scenery_reduced = to_lower_ascii(get_string("qorn", "scenery_detail", "full")) == "reduced";
    return d;
}

void set_graphics_detail_for_test(const GraphicsDetail& d) {
    g_detail = d;
}

bool scan_msgpack(const uint8_t* bytes, size_t size, std::vector<MsgpackLeaf>* leaves) {
    leaves->clear();
    Scanner s{bytes, size, 0, {}, leaves};
    // Several top-level values in a row are accepted, and an empty file succeeds with no leaves.
    // After a failure the leaves found so far remain in the vector, so the result must be tested
    // first.
    while (s.at < size)
        if (!s.value(0)) return false;
    return true;
}

// offset and type must come from a leaf of these same bytes. On false nothing has been written:
// the result did not fit the encoded width, or the type is not one handled here, such as a signed
// integer. The factor must not be negative, as the integer cases convert to unsigned.
bool scale_msgpack_number(uint8_t* bytes, size_t offset, uint8_t type, double factor) {
    uint8_t* p = bytes + offset + 1;
    if (type == 0xCA) {
        const float v = float(double(std::bit_cast<float>(uint32_t(big_endian(p, 4)))) * factor);
        store_big_endian(p, 4, std::bit_cast<uint32_t>(v));
        return true;
    }
    if (type == 0xCB) {
        store_big_endian(p, 8, std::bit_cast<uint64_t>(std::bit_cast<double>(big_endian(p, 8)) * factor));
        return true;
    }
    const int width = type == 0xCC ? 1 : type == 0xCD ? 2 : type == 0xCE ? 4 : 0;
    if (width) {
        // Adding 0.5 rounds to the nearest whole number. A one-byte 100 doubled gives 200 and is
        // stored, while 200 doubled gives 400, is over 255 and is refused.
        const uint64_t r = uint64_t(double(big_endian(p, width)) * factor + 0.5);
        if (r > (width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1)) return false;
        store_big_endian(p, width, r);
        return true;
    }
    // Here the type byte is the number itself and must stay at 127 or below, since a higher byte
    // would be read as another type. 7 * 0.6 = 4.2 gives 4; 100 * 2.0 = 200 is refused.
    if (type <= 0x7F) {
        const uint64_t r = uint64_t(double(type) * factor + 0.5);
        if (r > 127) return false;
        bytes[offset] = uint8_t(r);
        return true;
    }
    return false;
}

void edit_graphics_settings_file(services::fs::FileEditContext* ctx, void*) {
    std::vector<uint8_t> bytes;
    std::vector<MsgpackLeaf> leaves;
    if (!scan_file(ctx, &bytes, &leaves)) return;
    bool changed = false;
    for (const MsgpackLeaf& l : leaves) {
        // Only a stored true (C3) is turned to false (C2), so a setting that is already off is
        // neither changed nor counted.
        if (g_detail.reflections == 2 && leaf_is(l, "SSR", "Enabled") && l.type == 0xC3) {
            bytes[l.offset] = 0xC2, changed = true;
            // For a one-byte integer the type is the count itself. A count of 16 becomes 8, a
            // count of 8 or less stays, and one stored in a longer form is left alone.
            add(kReflectionsOff);
        } else if (g_detail.reflections == 1 && leaf_is(l, "SSR", "RaySamplingCount") && l.type >= 9 &&
                   l.type <= 127) {
            bytes[l.offset] = 8, changed = true;
            add(kEightRays);
        } else if (!g_detail.ambient_occlusion && leaf_is(l, "AO", "SSAO_Enabled") && l.type == 0xC3) {
            bytes[l.offset] = 0xC2, changed = true;
            add(kAoOff);
        }
    }
    finish(ctx, bytes, changed);
}

void edit_lod_presets(services::fs::FileEditContext* ctx, void*) {
    std::vector<uint8_t> bytes;
    std::vector<MsgpackLeaf> leaves;
    if (!scan_file(ctx, &bytes, &leaves)) return;
    bool changed = false;
    for (const MsgpackLeaf& l : leaves) {
        // A threshold sits exactly four levels deep, for example presets, CharacterMob,
        // Thresholds, [0]. Deeper or shallower leaves are passed over.
        if (l.path.size() != 4 || l.path[0] != "presets" || l.path[2] != "Thresholds") continue;
        const std::string& preset = l.path[1];
        if (g_detail.crowd_reduced && (preset == "CharacterMob" || preset == "CharacterLegion")) {
            if (scale_msgpack_number(bytes.data(), l.offset, l.type, 2.0)) changed = true, add(kCrowd);
        } else if (g_detail.scenery_reduced && starts_with(preset, "Map") && l.type != 0) {
            // The test above leaves out a one-byte zero, which scaling would not alter but would
            // still count as a change.
            if (scale_msgpack_number(bytes.data(), l.offset, l.type, 0.6)) changed = true, add(kScenery);
        }
    }
    finish(ctx, bytes, changed);
}

void graphics_detail_settings() {
    g_detail = read_graphics_detail();
    const GraphicsDetail& d = g_detail;
    // With everything at full no editor is registered, so the files load without being copied or
    // scanned.
    if (d.reflections == 0 && d.ambient_occlusion && !d.crowd_reduced && !d.scenery_reduced) return;
    bool registered = true;
    // The two kinds of file are registered separately, so a file is scanned only when an option
    // for its kind is lowered. One refused registration is enough to make the log say that the
    // edit comes too late.
    if (d.reflections != 0 || !d.ambient_occlusion)
        registered &= services::fs::register_file_edit("graphics detail", is_settings_file,
                                                       edit_graphics_settings_file, nullptr);
    if (d.crowd_reduced || d.scenery_reduced)
        registered &=
            services::fs::register_file_edit("graphics detail", is_lod_presets, edit_lod_presets, nullptr);
    log_message(LOG_INFO, "qorn",
                "graphics detail: reflections %s, ambient occlusion %s, crowd detail %s, scenery detail %s%s",
                kReflectionNames[d.reflections], d.ambient_occlusion ? "on" : "off",
                d.crowd_reduced ? "reduced" : "full", d.scenery_reduced ? "reduced" : "full",
                registered ? " (the game's graphics settings files are edited as they load)"
                           : ": too late to edit the files, applies at the next start");
}

std::string graphics_detail_summary() {
    const GraphicsDetail& d = g_detail;
    // An empty string tells the caller that no option is lowered. Otherwise the text is returned
    // even when the counts are still zero.
    if (d.reflections == 0 && d.ambient_occlusion && !d.crowd_reduced && !d.scenery_reduced) return {};
    char text[256];
    std::snprintf(text, sizeof text,
                  "graphics detail: %d files changed (reflections off in %d, 8 rays in %d, ambient occlusion "
                  "off in %d, %d crowd and %d scenery thresholds)%s",
                  counter(kFilesChanged), counter(kReflectionsOff), counter(kEightRays), counter(kAoOff),
                  counter(kCrowd), counter(kScenery),
                  counter(kParseFailures) ? ", some files did not parse" : "");
    return text;
}

} // namespace zelk::port
