/*
 * Picks the Vulkan format that an ASTC texture's image gets on a GPU that cannot sample ASTC.
 * astc_storage_format gathers a texture's facts into an AstcSource, asks astc_bc1_for_opaque
 * whether this device wants BC1, and hands both to astc_cached_storage_format. That one tries the
 * quality setting, then cache entries under several keys, then an alpha scan, and what it leaves
 * open becomes BC7. The device-wide BC1 decision is shared state, kept until
 * forget_astc_bc_decision clears it, while the quality settings are read again on each call.
 */
#include "gfx/nvn/textures/astc_policy.h"

#include "gfx/nvn/textures/host_edits.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_alpha.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/host_edits.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_memory.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace zelk::nvn {
namespace {

constexpr uint64_t kGiB = 1ull << 30;
// VkFormat values as plain numbers, the same form in which cache headers store them and the
// lookups return them.
constexpr uint32_t kRgba8Unorm = 37, kRgba8Srgb = 43, kBc1Unorm = 131, kBc1Srgb = 132, kBc5Unorm = 141,
                   kBc7Unorm = 145, kBc7Srgb = 146;

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, and a plain
    // char may be negative for bytes above 127.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The fast kind is the only one our encoder reports.
bool fast_encoder() {
    return bc7_encoder_info(nullptr) == 2;
}

} // namespace

bool have_bc1_encoder() {
    return true;
} // ours (bc1_encoder.h)

namespace {
std::atomic<uint64_t> g_bc1_scans{0}, g_bc1_opaque{0}, g_bc1_scanned_bytes{0}, g_bc1_scan_ns{0};
}

// The cheap refusals come first, so only a texture that passes them all pays for the scan and
// enters the counters.
bool astc_opaque_for_bc1(const TextureDesc& desc, const uint8_t* data, size_t size, bool virtual_pool,
                         bool host_edited) {
    const NvnFormatInfo* row = nvn_format_info(desc.format);
    if (!data || virtual_pool || !row || !row->astc || desc.samples > 1 || desc.target == kTarget3D)
        return false;
    const TextureLayout layout = compute_texture_layout(desc);
    // The scan reads storage_size bytes, so a shorter buffer has to be refused before it.
    if (!layout.valid || size < layout.storage_size) return false;
    if (host_edited) return false; // edited textures stay BC7
    const uint64_t start = steady_now_ns();
    const bool opaque =
        !astc_has_alpha(data, size_t(layout.storage_size), row->block_width, row->block_height);
    g_bc1_scan_ns.fetch_add(steady_now_ns() - start);
    g_bc1_scanned_bytes.fetch_add(layout.storage_size);
    if (opaque) g_bc1_opaque.fetch_add(1);
    // fetch_add gives each call its own number, so exactly one thread logs scan 1, scan 256, scan
    // 512 and so on. The other totals in the line may already include scans still finishing on
    // other threads.
    const uint64_t scans = g_bc1_scans.fetch_add(1) + 1;
    if (scans == 1 || scans % 256 == 0)
        log_message(
            LOG_INFO, "nvn.texdata",
            "[gfx] astc_bc = bc1: %llu alpha scans, %llu textures opaque (BC1), %.0f MB scanned in %.0f ms",
            (unsigned long long)scans, (unsigned long long)g_bc1_opaque.load(),
            double(g_bc1_scanned_bytes.load()) / (1 << 20), double(g_bc1_scan_ns.load()) / 1e6);
    return opaque;
}

Bc1ScanStats bc1_scan_stats() {
    // Four separate loads, not one snapshot: a scan running at the same time may show in some
    // fields and not yet in others.
    return {g_bc1_scans.load(), g_bc1_opaque.load(), g_bc1_scanned_bytes.load(), g_bc1_scan_ns.load()};
}

// Works only from its arguments and logs nothing itself; the caller logs the line and the warning.
// "bc1" asks for BC1 on any GPU, "auto" only on an integrated GPU or one with a small heap, and
// "off", "bc7" and "0" all leave BC7.
AstcBcDecision decide_astc_bc(const std::string& raw, const AstcBcFacts& f) {
    AstcBcDecision d;
    std::string value = lower(raw);
    if (value != "auto" && value != "off" && value != "bc7" && value != "0" && value != "bc1") {
        d.warned = true;
        value = "auto";
    }
    // A heap of 0 means none was found and does not count as small. The limit is exclusive: 6 GiB
    // is small, exactly 7 GiB is not.
    const bool small = f.largest_local_heap > 0 && f.largest_local_heap < 7 * kGiB;
    const char* note = "";
    bool bc1_check = false;
    if (value == "bc1" || (value == "auto" && (f.integrated || small))) {
        if (f.native_astc)
            note = " (the GPU samples ASTC: nothing is transcoded)";
        else
            bc1_check = true;
    }
    if (bc1_check) {
        // The encoder is tested first, so when both requirements are missing the note names the
        // encoder.
        if (!f.bc1_encoder)
            note = " (this build has no BC1 encoder: rgbcx was not found)";
        else if (!f.bc1_sampleable)
            note = " (the GPU does not sample BC1)";
        else
            d.bc1 = true;
    }
    // The line prints the value after normalising, so an unknown setting shows up here as auto.
    char line[400];
    std::snprintf(
        line, sizeof line, "ASTC storage: %s ([gfx] astc_bc = %s; %s GPU, video memory heap %.1f GiB)%s%s",
        d.bc1 ? "BC1 for opaque textures, BC7 for the rest" : "BC7", value.c_str(),
        f.integrated ? "integrated" : "discrete", double(f.largest_local_heap) / double(kGiB), note,
        d.bc1 ? ": opaque ASTC textures take half the video memory, at some loss in smooth gradients" : "");
    d.line = line;
    return d;
}

// Without device extras the heap stays 0, so "auto" then depends on the integrated flag alone.
AstcBcFacts astc_bc_facts(gfx::Device& device) {
    AstcBcFacts f;
    if (device.extras) {
        const VkPhysicalDeviceMemoryProperties& mp = device.extras->memory_properties;
        // Takes the largest device-local heap, not the sum, because a device may report several.
        for (uint32_t i = 0; i < mp.memoryHeapCount; ++i)
            if (mp.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
                f.largest_local_heap = std::max<uint64_t>(f.largest_local_heap, mp.memoryHeaps[i].size);
    }
    f.integrated = device.properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    f.native_astc = device.texture_compression_astc_ldr;
    f.bc1_encoder = have_bc1_encoder();
    gfx::ImageDesc desc;
    desc.type = VK_IMAGE_TYPE_2D;
    desc.format = VK_FORMAT_BC1_RGB_SRGB_BLOCK;
    desc.width = desc.height = desc.depth = 1;
    desc.levels = desc.layers = 1;
    desc.samples = VK_SAMPLE_COUNT_1_BIT;
    desc.tiling = VK_IMAGE_TILING_OPTIMAL;
    desc.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    f.bc1_sampleable = gfx::image_format_ok(device, desc);
    return f;
}

namespace {
// -1 means undecided, 0 BC7 only, 1 BC1 for opaque textures. The mutex is held for deciding and
// forgetting; a read of a decided value goes without it.
std::atomic<int> g_bc1_decision{-1};
std::mutex g_bc1_decision_mutex;
} // namespace

void forget_astc_bc_decision() {
    // With the lock held, a decision under way finishes first and is then dropped, instead of
    // being written after the reset.
    std::lock_guard lock(g_bc1_decision_mutex);
    g_bc1_decision = -1;
}

// Checks twice: a lock-free read serves the usual case, and the lock lets one thread query the
// device and log.
bool astc_bc1_for_opaque() {
    std::atomic<int>& decision = g_bc1_decision;
    std::mutex& mutex = g_bc1_decision_mutex;
    const int known = decision.load();
    if (known >= 0) return known == 1;
    gfx::Device* device = render_device();
    // Returns without storing anything, so a call made before the device exists does not fix the
    // answer for later ones.
    if (!device) return false;
    std::lock_guard lock(mutex);
    // Another thread may have decided while this one waited for the lock.
    if (decision.load() < 0) {
        const std::string value = get_string("gfx", "astc_bc", "auto");
        const AstcBcDecision d = decide_astc_bc(value, astc_bc_facts(*device));
        if (d.warned)
            log_message(LOG_WARN, "nvn.tex", "[gfx] astc_bc '%s' is not auto, off or bc1: using auto",
                        value.c_str());
        log_text(LOG_INFO, "nvn.tex", "ASTC storage decision", d.line.c_str());
        decision = d.bc1 ? 1 : 0;
    }
    // Still under the lock, so a concurrent forget cannot put -1 back between the decision and
    // this read.
    return decision.load() == 1;
}

// An empty value gives the default quietly; any other unknown word gives the default and sets
// warn. The default is fast with the fast encoder and high otherwise. warn may be null.
AstcQuality parse_astc_quality(const std::string& raw, bool* warn) {
    const std::string v = lower(raw);
    const AstcQuality def = fast_encoder() ? kAstcFast : kAstcHigh;
    if (warn) *warn = false;
    if (v == "fast") return kAstcFast;
    if (v == "high") return kAstcHigh;
    if (v == "uncompressed" || v == "rgba8") return kAstcUncompressed;
    if (!v.empty() && warn) *warn = true;
    return def;
}

AstcQuality read_astc_quality() {
    static std::atomic<bool> warned{false};
    const std::string v = get_string("gfx", "astc_quality", "");
    bool warn = false;
    const AstcQuality q = parse_astc_quality(v, &warn);
    // exchange returns the previous flag, so the warning appears once per process even when
    // threads race. A bad value always falls back to fast or high, so two words are enough for the
    // message.
    if (warn && !warned.exchange(true))
        log_message(LOG_WARN, "nvn.texdata",
                    "[gfx] astc_quality '%s' is not fast, high or uncompressed: using %s", v.c_str(),
                    q == kAstcFast ? "fast" : "high");
    return q;
}

// Accepts 0 to 6 inclusive. With the fast encoder, 7 or -1 gives level 1 and sets warn.
int parse_bc7_quality(int64_t value, bool* warn) {
    const int def = fast_encoder() ? 1 : 3;
    if (warn) *warn = value < 0 || value > 6;
    return value < 0 || value > 6 ? def : int(value);
}

int read_bc7_quality() {
    const int def = fast_encoder() ? 1 : 3;
    const int64_t v = get_int("nvn", "bc7_quality", def);
    bool warn = false;
    const int q = parse_bc7_quality(v, &warn);
    if (warn)
        log_message(LOG_WARN, "nvn.texdata", "[nvn] bc7_quality %lld is outside 0..6: using %d", (long long)v,
                    q);
    return q;
}

// Fills levels with the encoder levels to look up, preferred one first, and returns how many are
// set. High quality puts a minimum level ahead of a lower configured one: with the fast encoder
// and level 1 the result is {3, 1} and 2, with level 4 it is {4} and 1. When 1 is returned,
// levels[1] is left untouched.
int bc7_quality_levels(AstcQuality quality, int levels[2]) {
    const int q = read_bc7_quality();
    const int floor = fast_encoder() ? 3 : 5;
    if (quality == kAstcHigh && q < floor) {
        levels[0] = floor;
        levels[1] = q;
        return 2;
    }
    levels[0] = q;
    return 1;
}

std::string bc7_cache_path(const std::string& folder, uint64_t key) {
    // An empty folder gives an empty path, which peek_cache_format answers with 0.
    if (folder.empty()) return {};
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.bc7", (unsigned long long)key);
    // The first two of the sixteen digits name the subfolder: key 0x0a1b becomes
    // 00/0000000000000a1b.bc7.
    return (std::filesystem::path(folder) / std::string(name, 2) / name).string();
}

std::string bc7_cache_file(uint64_t key) {
    return bc7_cache_path(get_string("nvn", "bc7_cache", "bc7_cache"), key);
}

// Reads only the 28-byte header, never the pixel data: magic at byte 0, version at 4, key at 8,
// VkFormat at 16. A missing, short or foreign file gives 0, as does one whose stored key differs
// from the one asked for, for instance after a rename.
uint32_t peek_cache_format(const std::string& path, uint64_t key) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return 0;
    std::ifstream in(path, std::ios::binary);
    uint8_t h[28];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    uint32_t version, format;
    uint64_t file_key;
    std::memcpy(&version, h + 4, 4);
    std::memcpy(&file_key, h + 8, 8);
    std::memcpy(&format, h + 16, 4);
    if (std::memcmp(h, "NXB7", 4) != 0 || version != 1 || file_key != key) return 0;
    note_cache_format(key, format);
    return format;
}

// The layout goes into the seed, so equal bytes with another size, format or variant get another
// key. The variant is an encoder level or one of the kCacheVariant constants. Changing the
// record's order, width or contents changes the keys, and existing cache files are no longer
// found.
uint64_t texture_cache_key(const uint8_t* data, size_t size, const TextureLayout& layout, int32_t nvn_format,
                           int32_t variant) {
    const LevelLayout* l0 = layout.levels.empty() ? nullptr : &layout.levels[0];
    // Block-linear layouts record the block height and linear ones the row pitch, with 0 in the
    // other slot. The double cast sign-extends negative values, so -1 fills all 64 bits.
    const uint64_t record[10] = {
        1,
        uint64_t(int64_t(nvn_format)),
        l0 ? l0->width : layout.width,
        l0 ? l0->height : layout.height,
        l0 ? l0->depth : layout.depth,
        layout.level_count,
        layout.layer_count,
        layout.block_linear ? (l0 ? l0->gob_block_height : layout.gob_block_height) : 0,
        layout.block_linear ? 0 : layout.row_pitch,
        uint64_t(int64_t(variant)),
    };
    uint8_t bytes[80];
    // Writes each value lowest byte first by shifting, so the key does not depend on the host's
    // byte order: 0x0102 becomes 02 01 and six zeros.
    for (int w = 0; w < 10; ++w)
        for (int b = 0; b < 8; ++b)
            bytes[w * 8 + b] = uint8_t(record[w] >> (8 * b));
    return XXH64(data, size, XXH64(bytes, sizeof bytes, 0));
}

// A block-linear layout with valid levels gives one region per level. Anything else gives a single
// region for the base level, at offset 0 with tightly packed rows.
std::vector<LevelRegion> source_level_regions(const TextureDesc& desc, const TextureLayout& layout) {
    std::vector<LevelRegion> out;
    if (layout.levels_valid && layout.block_linear && !layout.levels.empty()) {
        for (const LevelLayout& l : layout.levels)
            out.push_back(
                {l.width, l.height, l.depth, l.columns, l.rows, l.block_linear_offset, l.block_linear_size});
        return out;
    }
    // At least 1, so the divisions below cannot divide by zero.
    const uint32_t bw = std::max(1u, layout.block_width), bh = std::max(1u, layout.block_height);
    const uint32_t w = uint32_t(std::max(desc.width, 1));
    const bool one_d = desc.target == kTarget1D || desc.target == kTarget1DArray;
    const uint32_t h = one_d ? 1 : uint32_t(std::max(desc.height, 1));
    const uint32_t d = desc.target == kTarget3D ? uint32_t(std::max(desc.depth, 1)) : 1;
    // Rounds up to whole blocks: 126x62 texels in 8x8 blocks need 16 across and 8 down.
    const uint32_t across = (w + bw - 1) / bw, down = (h + bh - 1) / bh;
    out.push_back({w, h, d, across, down, 0, uint64_t(d) * across * layout.bytes_per_block * down});
    return out;
}

// A host copy wins over the piece hash. When there is neither, it returns false and leaves the
// output as it was.
bool source_content_hash(const AstcSource& source, uint64_t* hash) {
    if (!hash) return false;
    if (source.data) {
        *hash = XXH64(source.data, source.size, 0);
        return true;
    }
    if (!source.has_pieces) return false;
    *hash = source.piece_hash;
    return true;
}

// The order decides the result: the uncompressed setting wins outright, then an RGBA8 or permitted
// BC5 entry, then BC1 by cache entry or scan. With use_index the entries come from cached_format,
// otherwise from file headers.
uint32_t astc_cached_storage_format(const AstcSource& source, bool bc1_allowed, bool use_index,
                                    bool bc5_allowed) {
    if (!source.data) return 0;
    const AstcQuality quality = read_astc_quality();
    // A shortcut ahead of the hashing: without BC1 and without a non-BC7 entry in the index, the
    // answer could only be BC7.
    if (!bc1_allowed && use_index && quality != kAstcUncompressed && non_bc7_cache_entries() == 0) return 0;
    const TextureLayout layout = compute_texture_layout(source.desc);
    const NvnFormatInfo* row = layout.format_row ? layout.format_row : nvn_format_info(source.desc.format);
    if (!row || !row->astc || !layout.valid || source.desc.samples > 1 || source.size < layout.storage_size)
        return 0;
    const bool srgb = row->srgb;
    const uint32_t rgba8 = srgb ? kRgba8Srgb : kRgba8Unorm;
    if (quality == kAstcUncompressed) return rgba8;
    const std::vector<LevelRegion> regions = source_level_regions(source.desc, layout);
    // A texture with several levels but only the single fallback region stops here and stays BC7.
    if (regions.size() != layout.level_count) return 0;
    const std::string folder = get_string("nvn", "bc7_cache", "bc7_cache");
    auto stored = [&](int32_t variant) -> uint32_t {
        // Hashes the whole texture again for each variant, so every lookup costs a pass over the
        // data.
        const uint64_t key = texture_cache_key(source.data, source.size, layout, source.desc.format, variant);
        return use_index ? cached_format(key) : peek_cache_format(bc7_cache_path(folder, key), key);
    };
    if (!folder.empty()) {
        int levels[2];
        const int n = bc7_quality_levels(quality, levels);
        for (int i = 0; i < n; ++i) {
            const uint32_t f = stored(levels[i]);
            if (!f) continue;
            // Returns the RGBA8 format that matches the texture's own sRGB flag, not the one
            // stored in the entry.
            if (f == kRgba8Unorm || f == kRgba8Srgb) return rgba8;
            if (f == kBc5Unorm) {
                // A BC5 entry the caller cannot use is passed over, and the next level may still
                // answer.
                if (!bc5_allowed) continue;
                if (!srgb) return kBc5Unorm;
            }
            // A BC7 entry, or a BC5 one for an sRGB texture, ends the level search but not the
            // function: BC1 can still be chosen below.
            break;
        }
    }
    if (bc1_allowed && !source.has_pieces) {
        if (source.host_edited) return 0;
        const uint32_t bc1 = srgb ? kBc1Srgb : kBc1Unorm;
        // Only the file lookup tries the BC1 entry; a hit there saves the alpha scan.
        if (!use_index && !folder.empty()) {
            const uint32_t f = stored(kCacheVariantBc1);
            if (f == kBc1Unorm || f == kBc1Srgb) return bc1;
        }
        // Both flags can be false because sources with pieces and edited ones have been turned
        // away above.
        return astc_opaque_for_bc1(source.desc, source.data, source.size, false, false) ? bc1 : 0;
    }
    return 0;
}

// A texture without a host address skips the lookup and takes BC7. has_pieces is set only when
// there is no host copy, so it never holds back BC1 for a texture that has data.
uint32_t astc_storage_format(const Texture& t, bool bc5_allowed) {
    const bool srgb = t.format_row && t.format_row->srgb;
    AstcSource source;
    source.data = reinterpret_cast<const uint8_t*>(t.host_address);
    source.size = size_t(t.storage_size);
    source.desc = t.desc;
    source.has_pieces = t.virtual_pool && !t.host_address;
    // Edited textures stay BC7: the host's pixels may not be opaque.
    source.host_edited = source.data && host_edit_id(t, source.data).id != 0;
    const uint32_t f =
        source.data ? astc_cached_storage_format(source, astc_bc1_for_opaque(), false, bc5_allowed) : 0;
    // Passes on only the formats this policy knows; 0 or anything else becomes BC7 with the
    // texture's own sRGB flag.
    if (f == kBc1Unorm || f == kBc1Srgb || f == kRgba8Unorm || f == kRgba8Srgb || f == kBc5Unorm) return f;
    return srgb ? kBc7Srgb : kBc7Unorm;
}

} // namespace zelk::nvn
