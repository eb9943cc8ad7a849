/*
 * Adds up the bytes of live GPU images by kind and by how long they have gone unsampled, and
 * publishes the totals as metrics gauges. A gauge read goes through texture_census(), which walks
 * the live images and keeps the result for a second under a mutex, so that one round of gauge
 * reads shares a walk. Beside this stand stateless helpers: a hash and a key that tell texture
 * bindings apart, transcode sizes and a depth test. Both registration functions can be called
 * again without effect, as each guards its body with a once flag.
 */
#include "gfx/nvn/textures/texture_stats.h"

#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/view_record.h"

#include <mutex>

namespace zelk::nvn {
namespace {

struct CensusCache {
    std::mutex mutex;
    TextureCensus value;
    uint64_t at_ns = 0;
    bool valid = false;
};
CensusCache& cache() {
    static CensusCache c;
    return c;
}

// An image's bytes go to one kind total and, independently, to the age totals, so the two groups
// overlap and must not be added together. Entries without a Vulkan image hold no memory to count
// and are left out.
void count(TextureCensus& c, const gpu::TexGpu& g) {
    // The table is indexed by ImageKind, so its order has to follow the enumerators: astc, depth,
    // compressed, plain.
    if (!g.image.image) return;
    constexpr uint64_t TextureCensus::*kKindBytes[] = {&TextureCensus::astc, &TextureCensus::depth,
                                                       &TextureCensus::compressed, &TextureCensus::plain};
    const ImageKind kind = image_kind(g);
    c.*kKindBytes[size_t(kind)] += g.byte_size;
    if (kind == ImageKind::astc) {
        c.astc_native += g.source_size;
        // A subset: these bytes are already in the astc total.
        if (g.format == 131 || g.format == 132) c.astc_bc1 += g.byte_size;
    }
    const uint32_t age = frames_since_sampled(g);
    if (!age) {
        c.never_sampled += g.byte_size;
        ++c.never_sampled_count;
        return;
    }
    // The idle totals are cumulative: an image idle for 4000 frames is counted in idle_600 and in
    // idle_3600.
    if (age > 600) c.idle_600 += g.byte_size;
    if (age > 3600) {
        c.idle_3600 += g.byte_size;
        ++c.idle_3600_count;
    }
}

} // namespace

ImageKind image_kind(const gpu::TexGpu& g) {
    // Tested first, because an ASTC texture transcoded to a BC format would otherwise count as
    // compressed.
    if (g.transcoded) return ImageKind::astc;
    if (g.depth_or_stencil) return ImageKind::depth;
    return g.format_row && g.format_row->compressed ? ImageKind::compressed : ImageKind::plain;
}

uint32_t frames_since_sampled(const gpu::TexGpu& g) {
    // view_for stores the present count plus one, which keeps 0 free for an image with no use yet.
    // Sampled at present 99 it holds 100; at present 700 the result is 700 - 100 + 1 = 601, just
    // past the 600 limit in count().
    const uint32_t last = g.last_use_present.load(std::memory_order_relaxed);
    return last ? present_count() - last + 1 : 0;
}

TextureCensus texture_census_at(uint64_t now) {
    if (!render_device()) return {};
    CensusCache& c = cache();
    std::lock_guard lock(c.mutex);
    // The lock stays held during the walk, so simultaneous readers wait for one result instead of
    // walking twice. The difference is unsigned: a time before at_ns wraps to a huge value and
    // forces a fresh census.
    if (c.valid && now - c.at_ns < 1000000000ull) return c.value;
    TextureCensus fresh;
    gpu::for_each_live_tex_gpu([&](const gpu::TexGpu& g) { count(fresh, g); });
    c.value = fresh;
    c.at_ns = now;
    c.valid = true;
    return fresh;
}

TextureCensus texture_census() {
    return texture_census_at(now_ns());
}

void register_texture_census_gauges() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The live set registers a gauge of its own when first used: that must not happen inside
        // a gauge read (the metrics registry is locked then).
        gpu::live_tex_gpu_count();
        struct Row {
            const char* name;
            uint64_t TextureCensus::*field;
            bool megabytes;
        };
        static constexpr Row kRows[] = {
            {"nvn.tex.astc_mb", &TextureCensus::astc, true},
            {"nvn.tex.astc_native_mb", &TextureCensus::astc_native, true},
            {"nvn.tex.astc_bc1_mb", &TextureCensus::astc_bc1, true},
            {"nvn.tex.compressed_mb", &TextureCensus::compressed, true},
            {"nvn.tex.plain_mb", &TextureCensus::plain, true},
            {"nvn.tex.depth_mb", &TextureCensus::depth, true},
            {"nvn.tex.never_sampled_mb", &TextureCensus::never_sampled, true},
            {"nvn.tex.idle_600_mb", &TextureCensus::idle_600, true},
            {"nvn.tex.idle_3600_mb", &TextureCensus::idle_3600, true},
            {"nvn.tex.never_sampled", &TextureCensus::never_sampled_count, false},
            {"nvn.tex.idle_3600", &TextureCensus::idle_3600_count, false},
        };
        for (const Row& r : kRows)
            register_gauge(r.name, [r] {
                const uint64_t v = texture_census().*r.field;
                // Bytes become whole MiB, rounded down: 1572864 bytes (1.5 MiB) read as 1.
                return int64_t(r.megabytes ? v >> 20 : v);
            });
    });
}

void register_texture_gauges() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Nested inside this call_once, which works because that function has a once flag of its
        // own.
        register_texture_census_gauges();
        register_gauge("nvn.texture_registry", [] { return int64_t(texture_registry_sizes().addressed); });
        register_gauge("nvn.texture_registry.virtual",
                       [] { return int64_t(texture_registry_sizes().virtual_pool); });
        register_gauge("nvn.texture_registry.overflow",
                       [] { return int64_t(texture_registry_sizes().host_backed); });
        register_gauge("nvn.split_submits", [] { return int64_t(split_submits()); });
        // The GPU context's counters, 0 without one.
        diag::add_hitch_counter("pipelines_created",
                                [] { return int64_t(gpu_counters()[kCntPipelinesCreated]); });
        diag::add_hitch_counter("texture_uploads",
                                [] { return int64_t(gpu_counters()[kCntTextureUploads]); });
        diag::add_hitch_counter("texture_upload_kb",
                                [] { return int64_t(gpu_counters()[kCntTextureUploadBytes] >> 10); });
        diag::add_hitch_counter("bc7_transcodes", [] { return int64_t(gpu_counters()[kCntBc7Transcodes]); });
        diag::add_hitch_level("pipeline_compiles_in_flight",
                              [] { return int64_t(compiles_in_flight().load()); });
    });
}

// Flags and values are mixed in a fixed order, so an unset level range differs from one explicitly
// set to zeros. The record is hashed even when has_view is false, so callers need to pass the same
// contents each time there is no view.
uint64_t view_parameters_hash(bool has_view, const TextureViewDesc& v) {
    uint64_t h = 0x14650fb0739d0383ull;
    auto one = [&](uint64_t x) { h = (h ^ x) * 0x9ffaac085635bc91ull; };
    auto word = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i)
            h = (h ^ ((x >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    };
    one(has_view);
    one(v.has_levels);
    word(uint32_t(v.base_level));
    word(uint32_t(v.num_levels));
    one(v.has_layers);
    word(uint32_t(v.min_layer));
    word(uint32_t(v.num_layers));
    one(v.has_format);
    word(v.format);
    one(v.has_target);
    word(v.target);
    return h;
}

// Appends five values without clearing the vector, so a caller can chain several bindings into one
// key. The image is ensured first so that the handle and the serial describe the image that will
// be bound. The serial is needed beside the handle because Vulkan may reuse a handle value after
// its image is destroyed.
void texture_binding_key(std::vector<uint64_t>& key, Texture* t, bool has_view, const TextureViewDesc& view) {
    gpu::TexGpu* g = t ? ensure_texture_gpu(t) : nullptr;
    key.push_back(uint64_t(reinterpret_cast<uintptr_t>(t)));
    key.push_back(g ? uint64_t(reinterpret_cast<uintptr_t>(g->image.image)) : 0);
    key.push_back(uint64_t(image_serial_of(t)));
    key.push_back(t && cpu_written(*t) ? 1 : 0);
    key.push_back(view_parameters_hash(has_view, view));
}

uint64_t transcode_output_size(uint32_t kind, uint32_t w, uint32_t h) {
    if (!w || !h) return 0;
    const uint64_t block_rows = (uint64_t(h) + 3) / 4;
    // Rounds the width up to whole 16-byte blocks: for 10x10, (40 + 12) / 16 * 16 = 48 bytes a
    // row, times 3 block rows, is 144.
    if (kind == 1 || kind == 2) return ((4ull * w + 12) / 16 * 16) * block_rows;
    static constexpr uint8_t kBlockBytes[] = {8, 8, 16, 16, 16, 16, 8, 8, 16, 16, 16, 16, 16, 16};
    if (kind < 3 || kind > 16) return 0;
    // Kind 3 at 10x10 gives 3 blocks x 3 rows x 8 bytes = 72. The width is widened before 3 is
    // added, so the rounding cannot wrap.
    return (uint64_t(w) + 3) / 4 * block_rows * kBlockBytes[kind - 3];
}

bool texture_is_depth(const Texture* t) {
    // A stencil-only format counts as depth here too, since the test is for anything but the
    // colour aspect.
    return t && t->format_row && t->format_row->aspect != kAspectColour;
}

} // namespace zelk::nvn
