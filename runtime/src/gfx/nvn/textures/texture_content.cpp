#include "gfx/nvn/textures/texture_content.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/frame.h"
#include "gfx/nvn/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_gpu_textures.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/nvn/textures/texture_write_arm.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/vk_entry_points.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/write_watch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zelk::nvn::be {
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
bool prepare_as_stored(const Texture& t, std::vector<uint8_t>& out, TextureLayout& layout, const char** error) {
    layout = compute_texture_layout(t.desc);
    if (!layout.valid) return *error = "no layout", false;
    if (!t.host_address) return *error = "no storage address", false;
    const auto* storage = reinterpret_cast<const uint8_t*>(t.host_address);
    if (layout.block_linear) {
        out.assign(layout.linear_size, 0);
        if (!untile_levels(layout, layout.levels, storage, out.data())) return *error = "untile failed", false;
        return true;
    }
    // Linear rows: drop the pitch padding.
    const uint64_t row_bytes = ((layout.width + layout.block_width - 1) / layout.block_width) * layout.bytes_per_block;
    const uint64_t rows = uint64_t((layout.height + layout.block_height - 1) / layout.block_height) * layout.depth *
                          layout.layer_count;
    const uint64_t pitch = layout.row_pitch ? layout.row_pitch : row_bytes;
    out.resize(row_bytes * rows);
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(out.data() + r * row_bytes, storage + r * pitch, row_bytes);
    return true;
}

void rearm(Texture& t, const gpu::TexGpu& g) { arm_now(&t, g.gpu_written); }

// ASTC to BC7 through the texture cache: a file under [nvn] bc7_cache keyed by the storage
// bytes, the layout and the preset is used when it matches; else the transcode is written there.
bool astc_to_bc7_cached(const Texture& t, const TextureLayout& layout, bool srgb, std::vector<uint8_t>& data,
                        std::vector<uint64_t>& offsets, const char** error) {
    const int preset = read_bc7_quality();
    const auto* storage = reinterpret_cast<const uint8_t*>(t.host_address);
    const size_t storage_bytes = size_t(std::min<uint64_t>(t.storage_size ? t.storage_size : layout.storage_size,
                                                           layout.storage_size));
    const uint64_t key = texture_cache_key(storage, storage_bytes, layout, t.desc.format, preset);
    const bool cache_on = !get_string("nvn", "bc7_cache", "bc7_cache").empty();
    const std::string path = cache_on ? bc7_cache_file(key) : std::string();
    CacheContent cached;
    cached.format = srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK;
    cached.layers = layout.layer_count;
    cached.levels = block_level_table(layout, 16);
    offsets.clear();
    for (const CacheLevel& l : cached.levels) offsets.push_back(l.offset);
    if (cache_on && read_cache_file(path, key, cached)) {
        log_message(LOG_INFO, "nvn.texdata", "texture %u: BC7 data from cache %s", t.id, path.c_str());
        data.swap(cached.data);
        return true;
    }
    const uint64_t start = steady_now_ns();
    std::vector<uint8_t> bc7;
    std::vector<uint64_t> bc7_offsets;
    // On the GPU when its transcoder is on (a failed run falls back to the CPU); its results are
    // not cache files: they are as quick to make again as to read. Only the back end's bring-up
    // starts the set-up; until it has decided, the CPU transcodes.
    AstcGpuTranscoder& transcoder = astc_gpu_state();
    AstcGpuBackend* gpu = transcoder.ready() ? transcoder.backend() : nullptr;
    const bool on_gpu = gpu && astc_levels_to_bc7_gpu(*gpu, layout, data, srgb, bc7, bc7_offsets);
    if (!on_gpu) {
        const int r = astc_levels_to_bc7(layout, data, srgb, Bc7Options{preset, 0, 0, 0}, bc7, bc7_offsets);
        if (r != kTranscodeOk) return *error = transcode_result_text(r), false;
    }
    if (bc7_offsets != offsets || bc7.size() != (cached.levels.empty() ? 0 : cached.levels.back().offset +
                                                                               cached.levels.back().size))
        return *error = "internal: BC7 slice size mismatch", false;
    log_message(LOG_INFO, "nvn.texdata", "texture %u: %s %ux%u, %u levels, %u layers%s: %.1f ms", t.id, "ASTC -> BC7",
                layout.width, layout.height, layout.level_count, layout.layer_count, on_gpu ? " on the GPU" : "", ms_since(start));
    data.swap(bc7);
    if (cache_on && !on_gpu) {
        cached.data.swap(data);
        if (!write_cache_file(path, key, cached))
            log_message(LOG_WARN, "nvn.texdata", "texture %u: could not write cache file %s", t.id, path.c_str());
        data.swap(cached.data);
    }
    return true;
}

// Stages the data and copies it into the image's levels: block-linear levels at their linear
// offsets or the given ones (transcoded data), linear storage as one region.
bool stage_and_copy(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout,
                    const std::vector<uint8_t>& data, const std::vector<uint64_t>* offsets) {
    const StagingSlice s = staging_for(frame, data.size());
    if (!s.buffer) {
        t.dirty.store(1, std::memory_order_release);
        return false;
    }
    std::memcpy(s.mapped, data.data(), data.size());
    std::vector<VkBufferImageCopy> regions;
    if (layout.block_linear) {
        for (uint32_t i = g.dropped_levels; i < layout.levels.size() && i - g.dropped_levels < g.level_count; ++i) {
            const LevelLayout& l = layout.levels[i];
            VkBufferImageCopy r{};
            r.bufferOffset = s.offset + (offsets ? (*offsets)[i] : l.linear_offset);
            r.imageSubresource = {g.aspect, i - g.dropped_levels, 0, g.layer_count};
            r.imageExtent = {l.width, l.height, l.depth};
            regions.push_back(r);
        }
    } else {
        VkBufferImageCopy r{};
        r.bufferOffset = s.offset;
        r.imageSubresource = {g.aspect, 0, 0, g.layer_count};
        r.imageExtent = {g.width, g.height, g.depth};
        regions.push_back(r);
    }
    copy_to_image(frame, g, s.buffer, regions);
    return true;
}

// The quick stand-in of an ASTC texture stored as BC7: every block of every level is one solid
// block in the average colour of the texture's first ASTC block.
void upload_standin(Texture& t, gpu::TexGpu& g, Frame& frame, const TextureLayout& layout) {
    uint8_t colour[4] = {128, 128, 128, 255};
    const NvnFormatInfo* row = layout.format_row;
    if (row && !layout.levels.empty() && t.storage_size >= layout.levels[0].block_linear_offset + 16) {
        const uint32_t bw = row->block_width, bh = row->block_height;
        std::vector<uint8_t> rgba(size_t(bw) * bh * 4);
        const AstcImageDesc d{row->srgb ? kTfAstcSrgb : kTfAstc, bw, bh, bw, bh};
        const auto* block = reinterpret_cast<const uint8_t*>(t.host_address) + layout.levels[0].block_linear_offset;
        if (astc_decode_cpu(&d, block, 16, 1, rgba.data(), nullptr) == kTranscodeOk) {
            uint64_t sum[4] = {};
            for (size_t i = 0; i < rgba.size(); ++i) sum[i % 4] += rgba[i];
            for (int c = 0; c < 4; ++c) colour[c] = uint8_t(sum[c] / (bw * bh));
        }
    }
    uint8_t solid[16];
    solid_bc7_block(colour, solid);
    const std::vector<CacheLevel> table = block_level_table(layout, 16);
    std::vector<uint64_t> offsets;
    for (const CacheLevel& l : table) offsets.push_back(l.offset);
    const uint64_t total = table.empty() ? 0 : table.back().offset + table.back().size;
    std::vector<uint8_t> data(total);
    for (uint64_t at = 0; at + 16 <= total; at += 16) std::memcpy(data.data() + at, solid, 16);
    if (!stage_and_copy(t, g, frame, layout, data, &offsets)) return;
    mark_valid(g);
}

enum class Background { kHere, kTaken, kStandin };

// The background preparation's side of an upload of ASTC stored as BC7: its finished result, or
// a stand-in while its job is queued or running, or nothing (the render thread prepares).
Background background_content(Texture& t, gpu::TexGpu& g, Frame& frame, std::vector<uint8_t>& data,
                              TextureLayout& layout, std::vector<uint64_t>& offsets) {
    if (!texprep_init()) return Background::kHere;
    if (texprep::state_of(&t) == texprep::kNone) {
        t.dirty.store(1, std::memory_order_release); // the request looks for content behind the storage
        texprep::request(&t, false);
        t.dirty.store(0, std::memory_order_release);
    }
    PreparedTexture p;
    uint64_t token = 0;
    if (texprep::take(&t, p, nullptr, &token)) {
        if (!p.error.empty() || p.format != g.format) return Background::kHere;
        layout = compute_texture_layout(t.desc);
        data.swap(p.data);
        offsets.clear();
        for (const PreparedTexture::Level& l : p.levels) offsets.push_back(l.offset);
        t.standin_mark.store(0, std::memory_order_release);
        return offsets.size() == layout.levels.size() ? Background::kTaken : Background::kHere;
    }
    const texprep::State state = texprep::state_of(&t);
    if (!texprep::async_standin() || (state != texprep::kQueued && state != texprep::kRunning)) return Background::kHere;
    const uint32_t mark = t.write_generation.load(std::memory_order_acquire) | 0x80000000u;
    if (t.standin_mark.load(std::memory_order_acquire) != mark) {
        layout = compute_texture_layout(t.desc);
        if (!layout.valid || !layout.block_linear) return Background::kHere;
        upload_standin(t, g, frame, layout);
        t.standin_mark.store(mark, std::memory_order_release);
    }
    // The worker marks the texture dirty when it finishes for a stand-in; it may have finished
    // before the mark was set.
    if (texprep::ready(&t)) t.dirty.store(1, std::memory_order_release);
    return Background::kStandin;
}

void upload(Texture& t, gpu::TexGpu& g, Frame& frame) {
    std::vector<uint8_t> data;
    TextureLayout layout;
    const char* error = nullptr;
    // ASTC stored as BC7 on a GPU without ASTC is transcoded on the CPU, in the background when
    // the preparation workers run.
    const bool to_bc7 = g.transcoded && g.format_row && g.format_row->astc &&
                        (g.format == VK_FORMAT_BC7_UNORM_BLOCK || g.format == VK_FORMAT_BC7_SRGB_BLOCK);
    const bool format_ok = g.format_row && (g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) &&
                           ((g.format == g.format_row->vk_format && !g.transcoded) || to_bc7);
    std::vector<uint64_t> bc7_offsets;
    // With the GPU transcoder on the render thread untiles and the GPU transcodes; a big texture
    // is queued and shows its stand-in until it has landed.
    const bool gpu_route = format_ok && to_bc7 && astc_gpu_state().ready();
    const Background bg =
        format_ok && to_bc7 && !gpu_route ? background_content(t, g, frame, data, layout, bc7_offsets) : Background::kHere;
    if (bg == Background::kStandin) return;
    bool prepared = bg == Background::kTaken;
    if (!prepared) {
        prepared = prepare_as_stored(t, data, layout, &error);
        if (prepared && gpu_route && layout.block_linear &&
            astc_gpu_queue_upload(t, g, layout, data, g.format_row->srgb, [&] { upload_standin(t, g, frame, layout); })) {
            rearm(t, g);
            return;
        }
        if (prepared && format_ok && to_bc7) {
            if (layout.block_linear) prepared = astc_to_bc7_cached(t, layout, g.format_row->srgb, data, bc7_offsets, &error);
            else error = transcode_result_text(kTranscodeUnsupported), prepared = false;
        }
    }
    if (!prepared || !format_ok) {
        log_message(LOG_ERROR, "nvn.tex", "texture %u: not uploaded (%s): the image is cleared", t.id,
                    error ? error : "the image format differs from the storage format or the image cannot be written");
        clear_texture_image(frame, g);
        mark_valid(g);
        return;
    }
    if (!stage_and_copy(t, g, frame, layout, data, to_bc7 ? &bc7_offsets : nullptr)) return;
    rearm(t, g);
    mark_valid(g);
    t.state_flags.fetch_or(1, std::memory_order_acq_rel);
    ++g.refreshes;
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
    std::vector<uint8_t> data;
    TextureLayout layout;
    const char* error = nullptr;
    if (!prepare_as_stored(t, data, layout, &error)) return out.error = error, false;
    const NvnFormatInfo* row = layout.format_row;
    const bool to_bc7 = row && row->astc &&
                        (image_format == VK_FORMAT_BC7_UNORM_BLOCK || image_format == VK_FORMAT_BC7_SRGB_BLOCK);
    std::vector<uint64_t> offsets;
    if (row && row->astc && !to_bc7) return out.error = "the image does not store ASTC as BC7", false;
    if (to_bc7) {
        if (!layout.block_linear) return out.error = transcode_result_text(kTranscodeUnsupported), false;
        if (!astc_to_bc7_cached(t, layout, row->srgb, data, offsets, &error)) return out.error = error, false;
        out.format = image_format;
        out.transcoded = true;
    } else {
        out.format = row ? row->vk_format : 0;
        for (const LevelLayout& l : layout.levels) offsets.push_back(layout.block_linear ? l.linear_offset : 0);
    }
    out.levels.clear();
    for (size_t i = 0; i < layout.levels.size() && i < offsets.size(); ++i)
        out.levels.push_back({layout.levels[i].width, layout.levels[i].height, layout.levels[i].depth, offsets[i]});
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

uint64_t revisit_appends() { return revisit().appends.load(std::memory_order_relaxed); }

void note_cpu_write(Texture* t) {
    t->write_generation.fetch_add(1, std::memory_order_release);
    bump_texture_epoch();
    queue_prepared_texture(t);
}

void texture_written(Texture* t) {
    note_cpu_write(t);
    t->dirty.store(1, std::memory_order_release);
}

// GPU-written content is not read back yet: the guest storage is what the CPU sees.
void download_texture(Texture*) {}

void cpu_wrote(uint64_t address, uint64_t size) {
    // The walk reaches back by the largest registered storage, so a large texture that holds
    // smaller ones over its storage is found however far below the write it starts.
    std::vector<Ref<Texture>> hits;
    for_each_texture_overlapping(address, address + std::max<uint64_t>(size, 1),
                                 [&](Texture& t) { hits.push_back(Ref<Texture>::share(&t)); });
    for (Ref<Texture>& t : hits) {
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
        while (j + 1 < pages.size() && pages[j + 1] <= pages[j] + 1) ++j;
        cpu_wrote(w->base + pages[i] * kPage, (pages[j] - pages[i] + 1) * kPage);
        i = j + 1;
    }
}

bool gpu_untile(Texture& t, gpu::TexGpu& g, Frame& frame, bool every_frame, const char** reason) {
    return gpu_untile_impl(t, g, frame, every_frame, reason);
}

void clear_texture_image(Frame& frame, gpu::TexGpu& g) {
    if (!(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT) || !g.image.image) return;
    const bool compressed = g.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && g.format <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
    if (compressed) {
        uint32_t bw = 4, bh = 4, bytes = 16;
        if (!g.transcoded) {
            if (!g.format_row || g.format_row->vk_format != g.format) return;
            bw = g.format_row->block_width, bh = g.format_row->block_height, bytes = g.format_row->bytes_per_block;
        }
        std::vector<VkBufferImageCopy> regions;
        uint64_t total = 0;
        for (uint32_t i = 0; i < g.level_count; ++i) {
            const uint32_t w = std::max(g.width >> i, 1u), h = std::max(g.height >> i, 1u), d = std::max(g.depth >> i, 1u);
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
        for (VkBufferImageCopy& r : regions) r.bufferOffset += s.offset;
        copy_to_image(frame, g, s.buffer, regions);
        return;
    }
    begin_transfer_write(frame, g);
    const VkClearColorValue zero{};
    const VkImageSubresourceRange range{g.aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    gfx::vk_entry_points.vkCmdClearColorImage(frame.cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                              &range);
    end_transfer_write(frame, g);
}

void ensure_texture_content(Texture* t, Frame& frame) {
    gpu::TexGpu* g = ensure_texture_gpu(t);
    if (!g || g->depth_or_stencil) return;
    if (t->image_format.load(std::memory_order_relaxed) != g->format)
        t->image_format.store(g->format, std::memory_order_release);
    if (t->desc.samples > 1 || t->desc.target == kTarget2DMultisample || t->desc.target == kTarget2DMultisampleArray)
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
    const uint32_t present = present_count();
    const char* reason = nullptr;
    if (g->every_frame) {
        if (g->every_frame_present == present && g->content_valid) return;
        if (every_frame_read(*t, *g, frame, present)) return;
    }
    const bool dirty = t->dirty.load(std::memory_order_acquire);
    if (!dirty && g->content_valid) return;
    if (dirty && g->content_valid && tex_stream() && t->write_watched) {
        g->write_streak = present - g->last_write_present >= 5 ? 1 : g->write_streak + 1;
        g->last_write_present = present;
        if (g->write_streak >= 8 && g->untiled_last) {
            g->every_frame = 1;
            log_message(LOG_INFO, "nvn.tex",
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
            log_message(LOG_WARN, "nvn.tex",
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
    upload(*t, *g, frame);
}

} // namespace zelk::nvn::be
