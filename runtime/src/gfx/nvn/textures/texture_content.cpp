#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/sparse_upload.h"
#include "gfx/nvn/textures/texture_events.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_dump.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"
#include "gfx/nvn/textures/astc_gpu_textures.h"
#include "gfx/nvn/textures/astc_output.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/host_edits.h"
#include "gfx/nvn/textures/prompt_textures.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_bc5_remake.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/texture_edit_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_notices.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_upgrade.h"
#include "gfx/nvn/textures/texture_virtual.h"
#include "gfx/nvn/textures/texture_write_arm.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPage = 0x1000;

struct Revisit {
    std::mutex mutex;
    std::vector<Texture*> list;
    bool overflow = false;
    std::atomic<bool> pending{false};
    std::atomic<uint64_t> appends{0};
};
Revisit& revisit() {
    static Revisit r;
    return r;
}

bool tex_stream() {
    static const bool on = get_bool("nvn", "tex_stream", true);
    return on;
}

void mark_valid(gpu::TexGpu& g) {
    g.content_valid = 1;
    g.gpu_written = 0;
}

// The texture's storage as linear rows, level after level and layer after layer ("as stored").
bool prepare_as_stored(const Texture& t, std::vector<uint8_t>& out, TextureLayout& layout,
                       const char** error) {
    layout = compute_texture_layout(t.desc);
    if (!layout.valid) return *error = "no layout", false;
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!storage) return *error = "no storage (mem is null)", false;
    if (layout.block_linear) {
        out.assign(layout.linear_size, 0);
        if (!untile_levels(layout, layout.levels, storage, out.data()))
            return *error = "untile failed", false;
        return true;
    }
    // Linear rows: drop the pitch padding.
    const uint64_t row_bytes =
        ((layout.width + layout.block_width - 1) / layout.block_width) * layout.bytes_per_block;
    const uint64_t rows = uint64_t((layout.height + layout.block_height - 1) / layout.block_height) *
                          layout.depth * layout.layer_count;
    const uint64_t pitch = layout.row_pitch ? layout.row_pitch : row_bytes;
    out.resize(row_bytes * rows);
    for (uint64_t r = 0; r < rows; ++r)
        std::memcpy(out.data() + r * row_bytes, storage + r * pitch, row_bytes);
    return true;
}

void rearm(Texture& t, const gpu::TexGpu& g) {
    arm_now(&t, g.gpu_written);
}

std::string cache_folder() {
    return get_string("nvn", "bc7_cache", "bc7_cache");
}

// Small BC7 sRGB textures may be button-prompt glyphs the input layer draws itself.
void apply_prompt_glyph(const Texture& t, const TextureLayout& layout, std::vector<uint8_t>& data) {
    if (!prompt_glyph_texture(layout, t.desc.samples)) return;
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!render_prompt_glyph(t, storage, layout.width, layout.height, data)) return;
    log_message(LOG_INFO, "nvn.texdata", "texture %u: content replaced by the host (%ux%u BC7)", t.id,
                layout.width, layout.height);
}

void note_first_transcode(int preset) {
    static std::atomic<bool> logged{false};
    if (logged.exchange(true)) return;
    const char* label = nullptr;
    bc7_encoder_info(&label);
    static const char* const kQuality[] = {"fast", "high", "uncompressed"};
    log_message(LOG_INFO, "nvn.texdata", "ASTC transcoder: %s; [nvn] bc7_quality %d, [gfx] astc_quality %s",
                label ? label : "?", preset, kQuality[read_astc_quality()]);
}

// A BC5 image's content: only a BC5 entry (under a BC7 preset's key) serves it. Without one
// the image is remade in another format (needs_bc5) and the content prepared again.
template <class KeyFor>
bool bc5_from_cache(const Texture& t, const std::string& folder, int candidates, const int* presets,
                    KeyFor key_for, CacheContent& cached, std::vector<uint8_t>& data, std::string& error,
                    bool* needs_bc5) {
    if (needs_bc5) *needs_bc5 = true;
    for (int i = 0; i < candidates && !folder.empty(); ++i) {
        const uint64_t key = key_for(presets[i]);
        const std::string path = bc7_cache_path(folder, key);
        if (peek_cache_format(path, key) != cached.format) continue;
        if (!read_cache_file(path, key, cached))
            return error = "the BC5 cache entry could not be read", false;
        log_message(LOG_INFO, "nvn.texdata", "texture %u: BC5 data from cache %s", t.id, path.c_str());
        data.swap(cached.data);
        if (needs_bc5) *needs_bc5 = false;
        return true;
    }
    return error = "the image is BC5 but there is no BC5 cache entry for this content", false;
}

// [nvn] dump_astc: level 0 of the untiled ASTC data, named by the key of the content's
// CPU-encoded cache entry (0 without [nvn] bc7_cache), on the CPU and the GPU route alike.
void dump_untiled_astc(const Texture& t, const TextureLayout& layout, AstcOutput kind,
                       const std::vector<uint8_t>& data) {
    if (!astc_dump_enabled()) return;
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!storage) return;
    const size_t storage_bytes = size_t(
        std::min<uint64_t>(t.storage_size ? t.storage_size : layout.storage_size, layout.storage_size));
    const bool keyed = kind != AstcOutput::kRgba8 && !cache_folder().empty();
    const int variant = kind == AstcOutput::kBc1 ? kCacheVariantBc1 : read_bc7_quality();
    dump_astc_level0(t, layout, data.data(), data.size(),
                     keyed ? texture_cache_key(storage, storage_bytes, layout, t.desc.format, variant) : 0);
}

// ASTC converted to the image's format through the texture cache: a file under [nvn]
// bc7_cache keyed by the storage bytes, the layout and the encoding (the BC7 preset, or 261 for
// BC1) is used when it matches; else the content is made on the CPU (or the GPU) and written
// there. With [gfx] astc_quality = high the high preset's entry is looked for first; content
// made at the lower preset asks the upgrade workers for it. RGBA8 is decoded and never cached.
//
// skip_entries: the GPU route has already read the entries (or reads none) and its transcoder
// declined the texture; the content is made here, on the CPU.
bool astc_converted_cached(const Texture& t, const TextureLayout& layout, AstcOutput kind, bool srgb,
                           std::vector<uint8_t>& data, std::vector<uint64_t>& offsets, std::string& error,
                           bool cache_only = false, bool* needs_bc5 = nullptr, bool skip_entries = false) {
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!storage) return error = "no storage (mem is null)", false;
    const size_t storage_bytes = size_t(
        std::min<uint64_t>(t.storage_size ? t.storage_size : layout.storage_size, layout.storage_size));
    const std::string folder = kind == AstcOutput::kRgba8 ? std::string() : cache_folder();
    CacheContent cached;
    cached.format = astc_output_format(kind, srgb);
    cached.layers = layout.layer_count;
    cached.levels = astc_output_table(layout, kind);
    offsets.clear();
    for (const CacheLevel& l : cached.levels)
        offsets.push_back(l.offset);
    // A host edit comes before every cache: edits are never cached, and the same edit made
    // for other content is reused from the edit registry.
    std::vector<uint8_t> edited;
    switch (edited_content(t, layout, kind, srgb, storage, data.data(), data.size(), edited, error)) {
    case EditOutcome::kDone:
        data.swap(edited);
        return true;
    case EditOutcome::kFailed:
        return false;
    case EditOutcome::kNone:
        break;
    }
    int presets[2] = {read_bc7_quality(), 0};
    const int candidates = kind == AstcOutput::kBc7 || kind == AstcOutput::kBc5
                               ? bc7_quality_levels(read_astc_quality(), presets)
                               : 1;
    const int preset = presets[candidates - 1];
    auto key_for = [&](int variant) {
        return texture_cache_key(storage, storage_bytes, layout, t.desc.format, variant);
    };
    if (kind == AstcOutput::kBc5)
        return bc5_from_cache(t, folder, candidates, presets, key_for, cached, data, error, needs_bc5);
    uint64_t key = 0, upgrade_key = 0;
    std::string path;
    dump_untiled_astc(t, layout, kind, data);
    for (int i = 0; i < candidates && !folder.empty(); ++i) {
        key = key_for(kind == AstcOutput::kBc1 ? kCacheVariantBc1 : presets[i]);
        path = bc7_cache_path(folder, key);
        if (!skip_entries && read_cache_file(path, key, cached)) {
            log_message(LOG_INFO, "nvn.texdata", "texture %u: %s data from cache %s", t.id,
                        astc_output_name(kind), path.c_str());
            data.swap(cached.data);
            if (upgrade_key)
                queue_texture_upgrade(t, storage, storage_bytes, upgrade_key, presets[0], folder);
            return true;
        }
        if (candidates == 2 && i == 0) upgrade_key = key;
    }
    if (cache_only && kind != AstcOutput::kRgba8) return error = kNoCacheEntry, false;
    note_first_transcode(preset);
    const uint64_t start = steady_now_ns();
    std::vector<uint8_t> out;
    // BC7 and BC1 go to the GPU when its transcoder is on (a failed run falls back to the CPU);
    // its results are stored as GPU-encoded entries when [gfx] astc_gpu_cache asks for it. Only
    // the back end's bring-up starts the set-up; until it has decided, the CPU transcodes. On
    // the GPU route the transcoder has declined the texture already: the CPU makes it.
    AstcGpuTranscoder& transcoder = astc_gpu_state();
    const bool bc1 = kind == AstcOutput::kBc1;
    AstcGpuBackend* gpu = (kind == AstcOutput::kBc7 || bc1) && transcoder.ready() && !skip_entries
                              ? transcoder.backend()
                              : nullptr;
    std::vector<uint64_t> gpu_offsets;
    const bool on_gpu = gpu && astc_levels_to_bc_gpu(*gpu, layout, data, srgb, bc1 ? 2 : 1, out, gpu_offsets);
    if (gpu && !on_gpu) {
        static std::atomic<uint32_t> failures{0};
        if (failures.fetch_add(1) < 8)
            log_message(LOG_WARN, "nvn.texdata",
                        "texture %u: the GPU transcode of %ux%u failed: transcoded on the CPU", t.id,
                        layout.width, layout.height);
    }
    AstcOutputResult made;
    if (on_gpu) {
        if (gpu_offsets != offsets || out.size() != cached.levels.back().offset + cached.levels.back().size)
            return error = std::string("internal: ") + astc_output_name(kind) + " slice size mismatch", false;
    } else {
        AstcOutputJob job;
        job.kind = kind;
        job.srgb = srgb;
        job.preset = kind == AstcOutput::kBc1 ? 5 : preset;
        if (!astc_to_output(layout, data.data(), data.size(), job, out, made))
            return error = made.error, false;
    }
    log_message(LOG_INFO, "nvn.texdata", "texture %u: ASTC -> %s %ux%u, %u levels, %u layers%s: %.1f ms",
                t.id, astc_output_name(kind), layout.width, layout.height, layout.level_count,
                layout.layer_count, on_gpu ? " on the GPU" : "", ms_since(start));
    if (made.alpha_found) {
        // BC1 draws every texel opaque; such content is not cached as BC1.
        static std::atomic<uint32_t> warnings{0};
        if (warnings.fetch_add(1) < 16)
            log_message(LOG_WARN, "nvn.texdata",
                        "texture %u: stored as BC1 but its ASTC decodes with alpha under 255 (alpha scan "
                        "wrong?): drawn opaque",
                        t.id);
    }
    if (on_gpu && !folder.empty() && transcoder.stores_gpu_results()) {
        const uint64_t gpu_key = key_for(bc1 ? kCacheVariantGpuBc1 : kCacheVariantGpuBc7);
        ReadbackItem item;
        item.desc = {bc7_cache_path(folder, gpu_key),
                     gpu_key,
                     cached.format,
                     cached.layers,
                     bc1 ? 8u : 16u,
                     cached.levels};
        item.bytes = out;
        queue_cache_write(std::move(item)); // written on the cache writer's thread
    }
    data.swap(out);
    if (!folder.empty() && !on_gpu && !made.alpha_found) {
        cached.data.swap(data);
        if (!write_cache_file(path, key, cached))
            log_message(LOG_WARN, "nvn.texdata", "texture %u: could not write cache file %s", t.id,
                        path.c_str());
        data.swap(cached.data);
    }
    // GPU-made content is re-encoded only with [gfx] astc_gpu_upgrade (the GPU route has asked already).
    if (upgrade_key && (!on_gpu || (!skip_entries && transcoder.upgrades())))
        queue_texture_upgrade(t, storage, storage_bytes, upgrade_key, presets[0], folder);
    return true;
}

// At an upload on the GPU route (BC7 or BC1 made by the GPU transcoder), the texture cache's
// entries of this content when they are read ([gfx] astc_gpu_cache_read): the CPU-encoded one
// first (the high preset's, an upgrade's result, before the lower one), then the one the GPU
// encoded. True when one was read into data (with its offsets). key and path name the
// GPU-encoded entry (path empty without [nvn] bc7_cache). Unless a CPU-encoded entry served,
// the content comes from the GPU: with [gfx] astc_gpu_upgrade and [gfx] astc_quality = high a
// missing high-preset entry is asked of the upgrade workers.
bool gpu_route_cached(const Texture& t, const TextureLayout& layout, AstcOutput kind, bool srgb,
                      std::vector<uint8_t>& data, std::vector<uint64_t>& offsets, uint64_t& key,
                      std::string& path) {
    const std::string folder = cache_folder();
    const AstcGpuTranscoder& transcoder = astc_gpu_state();
    const bool reads = transcoder.reads_gpu_cache(), bc1 = kind == AstcOutput::kBc1;
    if (folder.empty() || layout.levels.empty() || layout.levels[0].depth != 1) return false;
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!storage) return false;
    const size_t storage_bytes = size_t(
        std::min<uint64_t>(t.storage_size ? t.storage_size : layout.storage_size, layout.storage_size));
    auto key_for = [&](int variant) {
        return texture_cache_key(storage, storage_bytes, layout, t.desc.format, variant);
    };
    CacheContent cached;
    cached.format = astc_output_format(kind, srgb);
    cached.layers = layout.layer_count;
    cached.levels = astc_output_table(layout, kind);
    auto take = [&](const char* how, const std::string& from) {
        log_message(LOG_INFO, "nvn.texdata", "texture %u: %s data%s from cache %s", t.id,
                    astc_output_name(kind), how, from.c_str());
        offsets.clear();
        for (const CacheLevel& l : cached.levels)
            offsets.push_back(l.offset);
        data.swap(cached.data);
        return true;
    };
    int presets[2] = {read_bc7_quality(), 0};
    const int candidates = bc1 ? 1 : bc7_quality_levels(read_astc_quality(), presets);
    uint64_t upgrade_key = 0;
    for (int i = 0; i < candidates && (reads || transcoder.upgrades()); ++i) {
        const uint64_t cpu_key = key_for(bc1 ? kCacheVariantBc1 : presets[i]);
        const std::string cpu_path = bc7_cache_path(folder, cpu_key);
        const uint32_t format = peek_cache_format(cpu_path, cpu_key);
        if (reads && format == cached.format && read_cache_file(cpu_path, cpu_key, cached))
            return take("", cpu_path);
        if (candidates == 2 && i == 0 && !format) upgrade_key = cpu_key;
    }
    if (upgrade_key && transcoder.upgrades())
        queue_texture_upgrade(t, storage, storage_bytes, upgrade_key, presets[0], folder);
    if (!reads && !transcoder.stores_gpu_results()) return false;
    key = key_for(bc1 ? kCacheVariantGpuBc1 : kCacheVariantGpuBc7);
    path = bc7_cache_path(folder, key);
    return reads && peek_cache_format(path, key) == cached.format && read_cache_file(path, key, cached) &&
           take(" (GPU encoded)", path);
}

// Stages the data and copies it into the image's levels: block-linear levels at their linear
// offsets or the given ones (transcoded data), linear storage as one region.
// The copies of the image's levels from data at base in a buffer: block-linear levels at their
// linear offsets or the given ones (transcoded data), linear storage as one region.
std::vector<VkBufferImageCopy> level_copies(const gpu::TexGpu& g, const TextureLayout& layout, uint64_t base,
                                            const std::vector<uint64_t>* offsets) {
    std::vector<VkBufferImageCopy> regions;
    if (layout.block_linear) {
        for (uint32_t i = g.dropped_levels; i < layout.levels.size() && i - g.dropped_levels < g.level_count;
             ++i) {
            const LevelLayout& l = layout.levels[i];
            VkBufferImageCopy r{};
            r.bufferOffset = base + (offsets ? (*offsets)[i] : l.linear_offset);
            r.imageSubresource = {g.aspect, i - g.dropped_levels, 0, g.layer_count};
            r.imageExtent = {l.width, l.height, l.depth};
            regions.push_back(r);
        }
    } else {
        VkBufferImageCopy r{};
        r.bufferOffset = base;
        r.imageSubresource = {g.aspect, 0, 0, g.layer_count};
        r.imageExtent = {g.width, g.height, g.depth};
        regions.push_back(r);
    }
    return regions;
}

// Stages the data and copies it into the image's levels.
bool stage_and_copy(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout,
                    const std::vector<uint8_t>& data, const std::vector<uint64_t>* offsets) {
    const StagingSlice s = staging_for(frame, data.size());
    if (!s.buffer) {
        t.dirty.store(1, std::memory_order_release);
        return false;
    }
    std::memcpy(s.mapped, data.data(), data.size());
    copy_to_image(frame, g, s.buffer, level_copies(g, layout, s.offset, offsets));
    return true;
}

// Stages a rows-variant stand-in: one copy region per (layer, block row) of a filled level,
// several reading the same stored row; encoded levels as whole levels.
bool stage_standin_rows(gpu::TexGpu& g, Frame& frame, const TextureLayout& layout,
                        const std::vector<uint8_t>& data, const StandinRows& rows) {
    const StagingSlice s = staging_for(frame, data.size());
    if (!s.buffer) return false;
    std::memcpy(s.mapped, data.data(), data.size());
    std::vector<VkBufferImageCopy> regions;
    for (uint32_t i = g.dropped_levels; i < layout.levels.size() && i - g.dropped_levels < g.level_count;
         ++i) {
        const LevelLayout& l = layout.levels[i];
        const uint32_t level = i - g.dropped_levels, down = (l.height + 3) / 4;
        const std::vector<uint64_t>& stored = rows.row_offsets[i];
        if (stored.empty()) {
            VkBufferImageCopy r{};
            r.bufferOffset = s.offset + rows.level_offsets[i];
            r.imageSubresource = {g.aspect, level, 0, g.layer_count};
            r.imageExtent = {l.width, l.height, l.depth};
            regions.push_back(r);
            continue;
        }
        for (uint32_t layer = 0; layer < g.layer_count; ++layer)
            for (uint32_t by = 0; by < down; ++by) {
                VkBufferImageCopy r{};
                r.bufferOffset = s.offset + stored[size_t(layer) * down + by];
                r.imageSubresource = {g.aspect, level, layer, 1};
                r.imageOffset = {0, int32_t(4 * by), 0};
                r.imageExtent = {l.width, std::min(4u, l.height - 4 * by), 1};
                regions.push_back(r);
            }
    }
    copy_to_image(frame, g, s.buffer, regions);
    return true;
}

// The quick stand-in of BC7 or BC1: the small levels encoded at the fastest preset, the large
// ones solid blocks sampled from a small level's decode (all levels encoded for one level).
// With `rows` (BC7, [nvn] standin_rows, not sparse) a split stand-in keeps one block row per
// distinct source row, and rows->row_offsets says where each image row comes from.
bool quick_standin(Texture& t, const TextureLayout& layout, AstcOutput kind, std::vector<uint8_t>& data,
                   StandinRows* rows) {
    const NvnFormatInfo* row = layout.format_row;
    std::vector<uint8_t> gathered;
    Ref<MemoryPool> pool;
    const uint8_t* storage = texture_storage_bytes(t, gathered, &pool);
    if (!row || !storage || t.storage_size < layout.storage_size) return false;
    const StandinSplit split = read_standin_split(layout);
    static const bool copy_rows = get_bool("nvn", "standin_copy", true);
    std::vector<uint8_t> linear(layout.linear_size, 0);
    const std::vector<LevelLayout> read(layout.levels.begin() + (split.split ? split.full_level : 0),
                                        layout.levels.end());
    if (!untile_levels(layout, read, storage, linear.data())) return false;
    const uint64_t start = steady_now_ns();
    AstcOutputResult result;
    const bool by_rows =
        rows && kind == AstcOutput::kBc7 &&
        astc_quick_standin_rows(layout, linear.data(), linear.size(), row->srgb, split, data, *rows, result);
    if (!by_rows && rows) rows->row_offsets.clear();
    if (!by_rows &&
        (!result.error.empty() || !astc_quick_standin(layout, linear.data(), linear.size(), kind, row->srgb,
                                                      split, copy_rows, data, result))) {
        log_message(LOG_WARN, "nvn.texdata", "texture %u: %s", t.id, result.error.c_str());
        return false;
    }
    log_message(LOG_INFO, "nvn.texdata",
                "texture %u: ASTC -> %s %ux%u, %u levels, %u layers (quick stand-in, preset 0%s): %.1f ms",
                t.id, astc_output_name(kind), layout.width, layout.height, layout.level_count,
                layout.layer_count, by_rows ? ", rows" : "", ms_since(start));
    return true;
}

// The stand-in of an ASTC texture stored converted: the quick stand-in, or (RGBA8, or when that
// fails) every block or texel of every level in the average colour of the first ASTC block.
void upload_standin(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout, AstcOutput kind) {
    std::vector<uint8_t> quick;
    StandinRows rows;
    const bool rows_wanted =
        get_bool("nvn", "standin_rows", true) && !(g.create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT);
    if (kind != AstcOutput::kRgba8 && quick_standin(t, layout, kind, quick, rows_wanted ? &rows : nullptr)) {
        if (!rows.row_offsets.empty()) {
            if (stage_standin_rows(g, frame, layout, quick, rows)) mark_valid(g);
            return;
        }
        std::vector<uint64_t> offsets;
        for (const CacheLevel& l : astc_output_table(layout, kind))
            offsets.push_back(l.offset);
        if (stage_and_copy(t, g, frame, layout, quick, &offsets)) mark_valid(g);
        return;
    }
    uint8_t colour[4] = {128, 128, 128, 255};
    const NvnFormatInfo* row = layout.format_row;
    if (row && !layout.levels.empty() && t.storage_size >= layout.levels[0].block_linear_offset + 16) {
        const uint32_t bw = row->block_width, bh = row->block_height;
        std::vector<uint8_t> rgba(size_t(bw) * bh * 4);
        const AstcImageDesc d{row->srgb ? kTfAstcSrgb : kTfAstc, bw, bh, bw, bh};
        const auto* block =
            reinterpret_cast<const uint8_t*>(t.host_address) + layout.levels[0].block_linear_offset;
        if (astc_decode_cpu(&d, block, 16, 1, rgba.data(), nullptr) == kTranscodeOk) {
            uint64_t sum[4] = {};
            for (size_t i = 0; i < rgba.size(); ++i)
                sum[i % 4] += rgba[i];
            for (int c = 0; c < 4; ++c)
                colour[c] = uint8_t(sum[c] / (bw * bh));
        }
    }
    uint8_t solid[16];
    size_t solid_bytes = 16;
    if (kind == AstcOutput::kBc7)
        solid_bc7_block(colour, solid);
    else if (kind == AstcOutput::kBc1)
        solid_bc1_block(colour, solid), solid_bytes = 8;
    else
        std::memcpy(solid, colour, 4), solid_bytes = 4;
    const std::vector<CacheLevel> table = astc_output_table(layout, kind);
    std::vector<uint64_t> offsets;
    for (const CacheLevel& l : table)
        offsets.push_back(l.offset);
    const uint64_t total = table.empty() ? 0 : table.back().offset + table.back().size;
    std::vector<uint8_t> data(total);
    for (uint64_t at = 0; at + solid_bytes <= total; at += solid_bytes)
        std::memcpy(data.data() + at, solid, solid_bytes);
    if (!stage_and_copy(t, g, frame, layout, data, &offsets)) return;
    mark_valid(g);
}

enum class Background { kHere, kTaken, kStandin };

// [nvn] tex_prep_log: one line for each upload the CPU prepared, before it is staged.
void log_prepared_upload(const Texture& t, bool background, uint64_t started_ns) {
    static const bool on = get_bool("nvn", "tex_prep_log", false);
    if (!on) return;
    log_message(
        LOG_INFO, "nvn.tex", "upload t%u %s %ux%ux%u L%u storage %llu KB%s sched 0x%x gen %u: %s %.2f ms",
        t.id, t.format_row && t.format_row->name ? t.format_row->name : "?", uint32_t(t.desc.width),
        uint32_t(t.desc.height), uint32_t(std::max(t.desc.depth, 1)), t.level_count,
        static_cast<unsigned long long>(t.storage_size >> 10), t.virtual_pool ? " sparse" : "",
        t.schedule_word.load(std::memory_order_acquire), t.write_generation.load(std::memory_order_acquire),
        background ? "background" : "render thread", ms_since(started_ns));
}

// The background preparation's side of an upload of ASTC stored as BC7: its finished result, or
// a stand-in while its job is queued or running, or nothing (the render thread prepares).
// A result a worker put into a staging buffer comes as that buffer (staged), data then empty.
Background background_content(Texture& t, gpu::TexGpu& g, Frame& frame, AstcOutput kind,
                              std::vector<uint8_t>& data, TextureLayout& layout,
                              std::vector<uint64_t>& offsets, gfx::Buffer& staged) {
    if (!texprep_init()) return Background::kHere;
    if (texprep::state_of(&t) == texprep::kNone) {
        t.dirty.store(1, std::memory_order_release); // the request looks for content behind the storage
        texprep::request(&t, false);
        t.dirty.store(0, std::memory_order_release);
    }
    PreparedTexture p;
    uint64_t token = 0;
    gfx::Buffer buffer;
    if (texprep::take(&t, p, &buffer, &token)) {
        layout = compute_texture_layout(t.desc);
        offsets.clear();
        for (const PreparedTexture::Level& l : p.levels)
            offsets.push_back(l.offset);
        if (!p.error.empty() || p.format != g.format || offsets.size() != layout.levels.size()) {
            if (buffer.buffer && render_device()) gfx::free_buffer(*render_device(), buffer);
            return Background::kHere;
        }
        data.swap(p.data);
        staged = buffer;
        t.standin_mark.store(0, std::memory_order_release);
        return Background::kTaken;
    }
    const texprep::State state = texprep::state_of(&t);
    if (!texprep::async_standin() || (state != texprep::kQueued && state != texprep::kRunning))
        return Background::kHere;
    const uint32_t mark = t.write_generation.load(std::memory_order_acquire) | 0x80000000u;
    static const bool keep = get_bool("nvn", "standin_keep", true);
    if (keep && t.standin_mark.load(std::memory_order_acquire) == mark && g.content_valid) {
        // The image already shows a stand-in of this content: keep it and make sure the job runs.
        texprep_rerequest(&t);
        return Background::kStandin;
    }
    layout = compute_texture_layout(t.desc);
    if (!layout.valid || !layout.block_linear) return Background::kHere;
    upload_standin(t, g, frame, layout, kind);
    // Marks the stand-in; a job that finished before the mark was set goes to the render thread.
    note_cpu_rewrite(&t);
    return Background::kStandin;
}

void upload(Texture& t, gpu::TexGpu& g, Frame& frame, uint64_t started_ns) {
    std::vector<uint8_t> data;
    TextureLayout layout;
    std::string error;
    // ASTC on a GPU without ASTC is stored as BC7, BC1 or RGBA8 and made on the CPU, in the
    // background when the preparation workers run.
    AstcOutput kind = AstcOutput::kBc7;
    const bool converted =
        g.transcoded && g.format_row && g.format_row->astc && astc_output_for(g.format, &kind);
    const bool format_ok = g.format_row && (g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) &&
                           ((g.format == g.format_row->vk_format && !g.transcoded) || converted);
    std::vector<uint64_t> converted_offsets;
    // With the GPU transcoder on (it makes BC7 and BC1), the render thread untiles and the GPU
    // transcodes; a big texture is queued and shows its stand-in until it has landed.
    // Edited content is made on the CPU: the host edits decoded pixels.
    const bool gpu_route =
        format_ok && converted && (kind == AstcOutput::kBc7 || kind == AstcOutput::kBc1) &&
        astc_gpu_state().ready() &&
        !(t.host_address && host_edit_id(t, reinterpret_cast<const uint8_t*>(t.host_address)).id);
    // BC5 content is a cache read: quick, and without a stand-in of its own.
    gfx::Buffer staged;
    const Background bg = format_ok && converted && !gpu_route && kind != AstcOutput::kBc5
                              ? background_content(t, g, frame, kind, data, layout, converted_offsets, staged)
                              : Background::kHere;
    if (bg == Background::kStandin) return;
    auto landed = [&] {
        rearm(t, g);
        mark_valid(g);
        t.state_flags.fetch_or(1, std::memory_order_acq_rel);
        ++g.refreshes;
    };
    if (staged.buffer) {
        // Copied straight from the worker's buffer, which goes when the frame's work is done.
        log_prepared_upload(t, true, started_ns);
        frame.transient.push_back(staged);
        copy_to_image(frame, g, staged.buffer, level_copies(g, layout, 0, &converted_offsets));
        return landed();
    }
    bool prepared = bg == Background::kTaken;
    if (!prepared) {
        const char* stored_error = nullptr;
        prepared = prepare_as_stored(t, data, layout, &stored_error);
        if (stored_error) error = stored_error;
        // The GPU route untiles here: its dump is written here too.
        if (prepared && gpu_route && layout.block_linear) dump_untiled_astc(t, layout, kind, data);
        // The GPU's results are read from the texture cache when it has them.
        uint64_t gpu_key = 0;
        std::string gpu_path;
        const bool gpu_hit =
            prepared && gpu_route && layout.block_linear &&
            gpu_route_cached(t, layout, kind, g.format_row->srgb, data, converted_offsets, gpu_key, gpu_path);
        if (!gpu_hit && prepared && gpu_route && layout.block_linear) {
            const uint64_t start = steady_now_ns();
            switch (astc_gpu_upload(
                t, g, frame, layout, data, g.format_row->srgb,
                [&] { upload_standin(t, g, frame, layout, kind); }, gpu_path, gpu_key)) {
            case AstcGpuUpload::kQueued:
                rearm(t, g);
                return;
            case AstcGpuUpload::kLanded:
                log_message(LOG_INFO, "nvn.texdata",
                            "texture %u: ASTC -> %s %ux%u, %u levels, %u layers on the GPU: %.1f ms", t.id,
                            astc_output_name(kind), layout.width, layout.height, layout.level_count,
                            layout.layer_count, ms_since(start));
                return landed();
            case AstcGpuUpload::kNotHandled:
                break; // transcoded on the CPU below
            }
        }
        if (gpu_hit) {
            // The entry holds every level as the image stores it: nothing to make.
        } else if (prepared && format_ok && converted) {
            bool needs_bc5 = false;
            if (layout.block_linear)
                prepared = astc_converted_cached(t, layout, kind, g.format_row->srgb, data, converted_offsets,
                                                 error, false, &needs_bc5, gpu_route);
            // A BC5 image whose content lost its BC5 entry: remade in another format, then filled.
            if (!prepared && needs_bc5 && tex_remake_from_bc5(&t, &g)) {
                t.dirty.store(0, std::memory_order_release); // filled right away
                return upload(t, g, frame, started_ns);
            }
            if (!layout.block_linear) error = transcode_result_text(kTranscodeUnsupported), prepared = false;
        } else if (prepared) {
            apply_prompt_glyph(t, layout, data);
        }
    }
    log_prepared_upload(t, bg == Background::kTaken, started_ns);
    if (!prepared || !format_ok) {
        log_message(LOG_ERROR, "nvn.tex", "texture %u: not uploaded (%s): the image is cleared", t.id,
                    !error.empty()
                        ? error.c_str()
                        : "the image format differs from the storage format or the image cannot be written");
        clear_texture_image(frame, g);
        mark_valid(g);
        return;
    }
    if (!stage_and_copy(t, g, frame, layout, data, converted ? &converted_offsets : nullptr)) return;
    landed();
}

// The every-frame read: untile on the GPU once a present; a failure leaves the mode.
bool every_frame_read(Texture& t, gpu::TexGpu& g, Frame& frame, uint32_t present) {
    const char* reason = nullptr;
    t.dirty.store(0, std::memory_order_release);
    if (gpu_untile(t, g, frame, true, &reason)) {
        mark_valid(g);
        g.every_frame_present = present;
        return true;
    }
    g.every_frame = 0;
    t.dirty.store(1, std::memory_order_release);
    return false;
}

} // namespace

bool prepare_texture_content(const Texture& t, uint32_t image_format, PreparedTexture& out) {
    return prepare_texture_content(t, image_format, out, PrepPass{});
}

bool prepare_texture_content(const Texture& t, uint32_t image_format, PreparedTexture& out,
                             const PrepPass& pass) {
    std::vector<uint8_t> data;
    TextureLayout layout;
    const char* stored_error = nullptr;
    if (!prepare_as_stored(t, data, layout, &stored_error)) return out.error = stored_error, false;
    const NvnFormatInfo* row = layout.format_row;
    AstcOutput kind = AstcOutput::kBc7;
    const bool converted = row && row->astc && astc_output_for(image_format, &kind);
    std::vector<uint64_t> offsets;
    if (row && row->astc && !converted)
        return out.error = "the image does not store ASTC as BC7, BC1 or RGBA8", false;
    if (converted) {
        if (!layout.block_linear) return out.error = transcode_result_text(kTranscodeUnsupported), false;
        if (!astc_converted_cached(t, layout, kind, row->srgb, data, offsets, out.error, pass.cache_only,
                                   &out.needs_bc5_remake))
            return false;
        out.format = image_format;
        out.transcoded = true;
    } else {
        out.format = row ? row->vk_format : 0;
        for (const LevelLayout& l : layout.levels)
            offsets.push_back(layout.block_linear ? l.linear_offset : 0);
        apply_prompt_glyph(t, layout, data);
    }
    out.levels.clear();
    for (size_t i = 0; i < layout.levels.size() && i < offsets.size(); ++i)
        out.levels.push_back(
            {layout.levels[i].width, layout.levels[i].height, layout.levels[i].depth, offsets[i]});
    out.data.swap(data);
    return true;
}

void queue_prepared_texture(Texture* t) {
    Revisit& r = revisit();
    {
        std::lock_guard lock(r.mutex);
        if (r.list.size() >= kRevisitLimit) {
            r.list.clear();
            r.overflow = true;
        } else {
            r.list.push_back(t);
        }
    }
    r.pending.store(true, std::memory_order_release);
    r.appends.fetch_add(1, std::memory_order_relaxed);
}

RevisitList take_revisit_list() {
    Revisit& r = revisit();
    RevisitList out;
    std::lock_guard lock(r.mutex);
    out.textures.swap(r.list);
    out.overflow = std::exchange(r.overflow, false);
    r.pending.store(false, std::memory_order_relaxed);
    return out;
}

uint64_t revisit_appends() {
    return revisit().appends.load(std::memory_order_relaxed);
}

void note_cpu_write(Texture* t) {
    t->write_generation.fetch_add(1, std::memory_order_release);
    bump_texture_epoch();
    queue_prepared_texture(t);
}

void texture_written(Texture* t) {
    note_cpu_write(t);
    t->dirty.store(1, std::memory_order_release);
    // A virtual-pool texture whose preparation was asked for before is prepared again shortly.
    if (t->virtual_pool && (t->state_flags.load(std::memory_order_acquire) & 4)) texprep::request_again(t);
}

void cpu_wrote(uint64_t address, uint64_t size) {
    // The walk reaches back by the largest registered storage, so a large texture that holds
    // smaller ones over its storage is found however far below the write it starts.
    std::vector<Ref<Texture>> hits;
    for_each_texture_overlapping(address, address + std::max<uint64_t>(size, 1),
                                 [&](Texture& t) { hits.push_back(Ref<Texture>::share(&t)); });
    for (Ref<Texture>& t : hits) {
        trace_tex_event(t.get(), "cpu_wrote", address, size);
        t->dirty.store(1, std::memory_order_release);
        note_cpu_write(t.get());
        t->dirty.store(1, std::memory_order_release);
    }
}

mem::ww::WatchRegion* texture_heap_watch() {
    static std::once_flag once;
    static mem::ww::WatchRegion* region = nullptr;
    std::call_once(once, [] {
        if (!get_bool("nvn", "tex_write_watch", true) || !mem::has_heap()) return;
        region = mem::ww::watch_writes(mem::kHeapRegionBase, mem::heap_size(), "texture heap");
    });
    return region;
}

void poll_texture_writes() {
    mem::ww::WatchRegion* w = texture_heap_watch();
    if (!w) return;
    static const bool scan_all = get_bool("nvn", "tex_poll_scan_all", false);
    if (!scan_all && !w->written_flag.exchange(0)) return;
    std::vector<uint64_t> pages;
    for (uint64_t word = 0; word < w->words; ++word) {
        uint64_t bits = w->written[word].load(std::memory_order_acquire);
        while (bits) {
            pages.push_back(word * 64 + uint64_t(std::countr_zero(bits)));
            bits &= bits - 1;
        }
    }
    std::sort(pages.begin(), pages.end());
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] <= pages[j] + 1)
            ++j;
        cpu_wrote(w->base + pages[i] * kPage, (pages[j] - pages[i] + 1) * kPage);
        i = j + 1;
    }
}

bool gpu_untile(Texture& t, gpu::TexGpu& g, Frame& frame, bool every_frame, const char** reason) {
    return gpu_untile_impl(t, g, frame, every_frame, reason);
}

void clear_texture_image(Frame& frame, gpu::TexGpu& g) {
    if (!(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) || !g.image.image) return;
    const bool compressed =
        g.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && g.format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
    if (compressed) {
        uint32_t bw = 4, bh = 4, bytes = 16;
        if (!g.transcoded) {
            if (!g.format_row || g.format_row->vk_format != g.format) return;
            bw = g.format_row->block_width, bh = g.format_row->block_height,
            bytes = g.format_row->bytes_per_block;
        }
        std::vector<VkBufferImageCopy> regions;
        uint64_t total = 0;
        for (uint32_t i = 0; i < g.level_count; ++i) {
            const uint32_t w = std::max(g.width >> i, 1u), h = std::max(g.height >> i, 1u),
                           d = std::max(g.depth >> i, 1u);
            VkBufferImageCopy r{};
            r.bufferOffset = total;
            r.imageSubresource = {g.aspect, i, 0, g.layer_count};
            r.imageExtent = {w, h, d};
            regions.push_back(r);
            total += uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * d * bytes * g.layer_count;
        }
        const StagingSlice s = staging_for(frame, total);
        if (!s.buffer) return;
        std::memset(s.mapped, 0, total);
        for (VkBufferImageCopy& r : regions)
            r.bufferOffset += s.offset;
        copy_to_image(frame, g, s.buffer, regions);
        return;
    }
    begin_transfer_write(frame, g);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{g.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    gfx::vk_entry_points.vkCmdClearColorImage(frame.cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                              &zero, 1, &range);
    end_transfer_write(frame, g);
}

void ensure_texture_content(Texture* t, Frame& frame) {
    gpu::TexGpu* g = ensure_texture_gpu(t);
    if (!g || g->depth_or_stencil) return;
    if (t->image_format.load(std::memory_order_relaxed) != g->format)
        t->image_format.store(g->format, std::memory_order_release);
    if (t->desc.samples > 1 || t->desc.target == kTarget2DMultisample ||
        t->desc.target == kTarget2DMultisampleArray)
        return;
    const bool never_filled = !g->content_valid && !g->gpu_written;
    if (t->host_backed || (t->no_access && !t->dirty.load(std::memory_order_acquire))) {
        if (t->host_backed) t->dirty.store(0, std::memory_order_release);
        if (never_filled) {
            clear_texture_image(frame, *g);
            mark_valid(*g);
        }
        return;
    }
    if (g->sparse) { // only the dirty tiles, a bounded number a frame
        if (t->dirty.exchange(0, std::memory_order_acq_rel) || !g->content_valid)
            sparse_upload(*t, *g, frame);
        return;
    }
    notify_texture_read(*frame.replay, t); // compute output over its storage comes home first
    const uint32_t present = present_count();
    const char* reason = nullptr;
    if (g->every_frame) {
        if (g->every_frame_present == present && g->content_valid) return;
        if (every_frame_read(*t, *g, frame, present)) return;
    }
    const bool dirty = t->dirty.load(std::memory_order_acquire);
    if (!dirty && g->content_valid) return;
    const uint64_t started_ns = steady_now_ns();
    if (dirty && g->content_valid && tex_stream() && t->write_watched) {
        g->write_streak = present - g->last_write_present >= 5 ? 1 : g->write_streak + 1;
        g->last_write_present = present;
        if (g->write_streak >= 8 && g->untiled_last) {
            g->every_frame = 1;
            log_message(
                LOG_INFO, "nvn.tex",
                "texture %u (%ux%u, %llu KiB): rewritten by the CPU every frame: read once per present, no "
                "longer write-watched",
                t->id, g->width, g->height, static_cast<unsigned long long>(t->storage_size >> 10));
            if (every_frame_read(*t, *g, frame, present)) return;
        }
    }
    if (g->gpu_written && !dirty) return;
    if (g->render_scale != 1.0f || g->float16_override) {
        t->dirty.store(0, std::memory_order_release);
        if (never_filled) clear_texture_image(frame, *g);
        mark_valid(*g);
        return;
    }
    t->dirty.store(0, std::memory_order_release);
    if (g->gpu_written) {
        static std::atomic<uint32_t> count{0};
        if (count.fetch_add(1) < 20)
            log_message(
                LOG_WARN, "nvn.tex",
                "texture %u: the GPU wrote it, the game flushed memory it overlaps: its storage replaces the "
                "image content",
                t->id);
    }
    g->untiled_last = 0;
    if (gpu_untile(*t, *g, frame, false, &reason)) {
        rearm(*t, *g);
        g->untiled_last = 1;
        mark_valid(*g);
        t->state_flags.fetch_or(1, std::memory_order_acq_rel);
        ++g->refreshes;
        return;
    }
    trace_tex_event(t, "upload", g->width, g->height);
    upload(*t, *g, frame, started_ns);
}

} // namespace zelk::nvn
