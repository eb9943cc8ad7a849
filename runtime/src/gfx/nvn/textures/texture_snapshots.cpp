// Snapshots, raw copies, PNG dumps with statistics and the read-back into guest memory.
#include "gfx/nvn/textures/texture_snapshots.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/output/picture/png_file.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::nvn {
namespace {

// A snapshot's index is its position in records, so single entries are emptied in place and not
// erased, which would shift the others.
struct SnapshotList {
    std::mutex mutex;
    std::vector<SnapshotRecord> records;
};
SnapshotList& snapshot_list() {
    static SnapshotList l;
    return l;
}

GaugeCounter& snapshot_counter() {
    static GaugeCounter c("nvn.texture_snapshots");
    return c;
}

// The index is taken under the same lock as the push, so two threads appending at once cannot get
// the same one.
int append_snapshot(SnapshotRecord&& r) {
    SnapshotList& l = snapshot_list();
    std::lock_guard lock(l.mutex);
    l.records.push_back(std::move(r));
    return int(l.records.size() - 1);
}

// An image a copy may read: made, not failed, its layout known, single-sampled.
bool copyable(const Texture* t) {
    const gpu::TexGpu* g = t ? t->gpu : nullptr;
    return g && g->image.image && !g->no_image && g->device &&
           g->current_layout != VK_IMAGE_LAYOUT_UNDEFINED && g->samples <= 1;
}

// The copy's writes reach the host once the submission completed.
void host_read_barrier(VkCommandBuffer cmd) {
    // Waiting for the submission alone does not make the copied bytes visible to the CPU; Vulkan
    // also needs this dependency on the host stage.
    memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                   VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Records the copies with the image in TRANSFER_SRC_OPTIMAL and puts its layout back.
void copy_out(Texture* t, Frame& frame, VkBuffer buffer, const std::vector<VkBufferImageCopy>& regions) {
    gpu::TexGpu& g = *t->gpu;
    // Saved before the first transition, which changes the record's current layout; the closing
    // transition needs the earlier value.
    const uint32_t layout = g.current_layout;
    transition_texture(t, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    gfx::vk_entry_points.vkCmdCopyImageToBuffer(frame.cmd, g.image.image,
                                                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer,
                                                uint32_t(regions.size()), regions.data());
    host_read_barrier(frame.cmd);
    transition_texture(t, frame, layout);
}

// VkFormat numbers from BC1 (131) to BC7 (146).
bool is_bc(uint32_t f) {
    return f >= 131 && f <= 146;
}
// BC1 (131 to 134) and BC4 (139 and 140) use 8 bytes per 4x4 block, the other BC formats 16.
// Meaningful only for a format that passed is_bc().
uint32_t bc_block_bytes(uint32_t f) {
    return (f <= 134 || f == 139 || f == 140) ? 8 : 16;
}

// ---- texel decoding ----

float half_float(uint16_t h) {
    // Exponent 0 holds zero and the subnormals, without the implied leading bit. Otherwise 1024 is
    // added to the mantissa: 0x3E00 has e 15 and m 512, so 1536 * 2^-10 gives 1.5.
    const uint32_t sign = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
    float v;
    if (e == 0)
        v = std::ldexp(float(m), -24);
    else if (e == 31)
        v = m ? NAN : INFINITY;
    else
        v = std::ldexp(float(m | 1024), int(e) - 25);
    return sign ? -v : v;
}

// The packed unsigned small floats of B10G11R11: 5 exponent bits over `bits` mantissa bits.
float small_float(uint32_t v, uint32_t bits) {
    // There is no sign bit, so everything above the mantissa is exponent. With 6 mantissa bits
    // 0x3C0 has e 15 and m 0, and 64 * 2^-6 gives 1.
    const uint32_t m = v & ((1u << bits) - 1), e = v >> bits;
    if (e == 0) return std::ldexp(float(m), -14 - int(bits));
    if (e == 31) return m ? NAN : INFINITY;
    return std::ldexp(float(m | (1u << bits)), int(e) - 15 - int(bits));
}

// memcpy lets p have any alignment, where reading through a cast pointer would be undefined
// behaviour.
template <typename T> T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The defaults stand for channels a format lacks: black colour and opaque alpha. Decoders write
// only the channels they have.
struct Decoded {
    float c[4] = {0, 0, 0, 1};
    uint32_t channels = 0; // the format's own channels (1 for single-channel and depth)
};

using Decoder = void (*)(const uint8_t*, Decoded&);
// is_float selects the compressing curve in to_byte(). The D32 rows leave it false although they
// load floats, so depth is clamped to 0..1 like the other depth formats.
struct DecodeRow {
    uint32_t format;
    Decoder decode;
    bool is_float;
};

void unorm8(const uint8_t* p, Decoded& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d.c[i] = p[i] / 255.0f;
    d.channels = n;
}
void unorm16(const uint8_t* p, Decoded& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d.c[i] = load<uint16_t>(p + 2 * i) / 65535.0f;
    d.channels = n;
}
void half(const uint8_t* p, Decoded& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d.c[i] = half_float(load<uint16_t>(p + 2 * i));
    d.channels = n;
}
void f32(const uint8_t* p, Decoded& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d.c[i] = load<float>(p + 4 * i);
    d.channels = n;
}
// Integers are not normalised: the statistics show their plain values, while any value of 1 or
// more becomes 255 in the picture. Above 2^24 the conversion to float rounds.
void u32(const uint8_t* p, Decoded& d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d.c[i] = float(load<uint32_t>(p + 4 * i));
    d.channels = n;
}

// The SRGB rows decode exactly like their UNORM partners, so values stay as stored and are not
// turned linear. The BGRA rows swap the first and third channel to give RGBA order.
constexpr DecodeRow kDecoders[] = {
    {VK_FORMAT_R8_UNORM, [](const uint8_t* p, Decoded& d) { unorm8(p, d, 1); }, false},
    {VK_FORMAT_R8G8_UNORM, [](const uint8_t* p, Decoded& d) { unorm8(p, d, 2); }, false},
    {VK_FORMAT_R8G8B8A8_UNORM, [](const uint8_t* p, Decoded& d) { unorm8(p, d, 4); }, false},
    {VK_FORMAT_R8G8B8A8_SRGB, [](const uint8_t* p, Decoded& d) { unorm8(p, d, 4); }, false},
    {VK_FORMAT_B8G8R8A8_UNORM,
     [](const uint8_t* p, Decoded& d) { unorm8(p, d, 4), std::swap(d.c[0], d.c[2]); }, false},
    {VK_FORMAT_B8G8R8A8_SRGB,
     [](const uint8_t* p, Decoded& d) { unorm8(p, d, 4), std::swap(d.c[0], d.c[2]); }, false},
    {VK_FORMAT_R16_UNORM, [](const uint8_t* p, Decoded& d) { unorm16(p, d, 1); }, false},
    {VK_FORMAT_R16G16B16A16_UNORM, [](const uint8_t* p, Decoded& d) { unorm16(p, d, 4); }, false},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32,
     [](const uint8_t* p, Decoded& d) {
         // Red sits in the lowest 10 bits, then green and blue; the top 2 bits are alpha, so it
         // can only be 0, 1/3, 2/3 or 1.
         const uint32_t v = load<uint32_t>(p);
         for (int i = 0; i < 3; ++i)
             d.c[i] = ((v >> (10 * i)) & 1023) / 1023.0f;
         d.c[3] = (v >> 30) / 3.0f;
         d.channels = 4;
     },
     false},
    {VK_FORMAT_R16_SFLOAT, [](const uint8_t* p, Decoded& d) { half(p, d, 1); }, true},
    {VK_FORMAT_R16G16_SFLOAT, [](const uint8_t* p, Decoded& d) { half(p, d, 2); }, true},
    {VK_FORMAT_R16G16B16A16_SFLOAT, [](const uint8_t* p, Decoded& d) { half(p, d, 4); }, true},
    {VK_FORMAT_B10G11R11_UFLOAT_PACK32,
     [](const uint8_t* p, Decoded& d) {
         const uint32_t v = load<uint32_t>(p);
         // Red and green have 11 bits each with 6 of mantissa, blue the top 10 bits with 5.
         d.c[0] = small_float(v & 0x7FF, 6);
         d.c[1] = small_float((v >> 11) & 0x7FF, 6);
         d.c[2] = small_float(v >> 22, 5);
         d.channels = 3;
     },
     true},
    {VK_FORMAT_R32_SFLOAT, [](const uint8_t* p, Decoded& d) { f32(p, d, 1); }, true},
    {VK_FORMAT_R32G32_SFLOAT, [](const uint8_t* p, Decoded& d) { f32(p, d, 2); }, true},
    {VK_FORMAT_R32G32B32A32_SFLOAT, [](const uint8_t* p, Decoded& d) { f32(p, d, 4); }, true},
    {VK_FORMAT_R32_UINT, [](const uint8_t* p, Decoded& d) { u32(p, d, 1); }, false},
    {VK_FORMAT_R32G32_UINT, [](const uint8_t* p, Decoded& d) { u32(p, d, 2); }, false},
    {VK_FORMAT_R32G32B32A32_UINT, [](const uint8_t* p, Decoded& d) { u32(p, d, 4); }, false},
    {VK_FORMAT_D16_UNORM, [](const uint8_t* p, Decoded& d) { unorm16(p, d, 1); }, false},
    {VK_FORMAT_D24_UNORM_S8_UINT,
     [](const uint8_t* p, Decoded& d) {
         // A depth copy of this format leaves the top 8 bits of each word undefined, so they are
         // masked off; 16777215 is 2^24 - 1.
         d.c[0] = (load<uint32_t>(p) & 0xFFFFFF) / 16777215.0f;
         d.channels = 1;
     },
     false},
    {VK_FORMAT_D32_SFLOAT, [](const uint8_t* p, Decoded& d) { f32(p, d, 1); }, false},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, [](const uint8_t* p, Decoded& d) { f32(p, d, 1); }, false},
};

// Null for a format without a row; image_stats() then treats its texels as zero.
const DecodeRow* decoder_for(uint32_t f) {
    for (const DecodeRow& r : kDecoders)
        if (r.format == f) return &r;
    return nullptr;
}

// NaN becomes full white so that it stands out. Float formats go through v / (v + 1), which fits
// values above 1 into the range: 1 gives 128 and 3 gives 191. Infinity is handled apart because
// inf / inf would be NaN, and negative values give 0.
uint8_t to_byte(float v, bool is_float) {
    if (std::isnan(v)) return 255;
    if (is_float) v = v >= 0 ? (std::isinf(v) ? 1.0f : v / (v + 1.0f)) : 0.0f;
    return uint8_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f);
}

// The dump's own table of texel sizes (R16G16_SFLOAT has none: such a texture is not dumped).
uint32_t dump_texel_size(uint32_t f) {
    if (f == VK_FORMAT_R16G16_SFLOAT) return 0;
    uint32_t aspect = 0;
    return snapshot_texel_size(f, aspect);
}

// Counts over the whole process, so the read-back warning appears at most ten times in all.
std::atomic<int> g_scaled_warnings{0};

} // namespace

// Only records the copy of level 0 into the frame; the buffer holds the pixels once that frame's
// work has completed. Returns the index for take_snapshot(), or -1 when nothing was recorded.
int snapshot_texture(Texture* t, Frame& frame) {
    if (!copyable(t)) return -1;
    gpu::TexGpu& g = *t->gpu;
    uint32_t aspect = 0;
    const uint32_t texel = snapshot_texel_size(g.format, aspect);
    if (!texel) return -1;
    const uint32_t w = std::max(1u, g.width), h = std::max(1u, g.height);
    const bool three_d = g.image_type == VK_IMAGE_TYPE_3D;
    const uint32_t layers = three_d ? 1 : std::max(1u, g.layer_count),
                   depth = three_d ? std::max(1u, g.depth) : 1;
    SnapshotRecord r;
    // The cast makes the whole product 64-bit: 16384x16384 at 16 bytes per texel is 2^32 and would
    // wrap to 0 in 32 bits.
    if (gfx::alloc_buffer(*g.device, uint64_t(texel) * w * h * layers * depth,
                          VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, r.buffer,
                          "nvn snapshot") != 0)
        return -1;
    // Row length and image height stay 0, which Vulkan reads as tightly packed. An aspect of 2 is
    // the depth bit, so stencil is not copied.
    VkBufferImageCopy region{};
    region.imageSubresource = {aspect == 2 ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                           : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                               0, 0, layers};
    region.imageExtent = {w, h, depth};
    copy_out(t, frame, r.buffer.buffer, {region});
    r.format = int32_t(g.format);
    r.width = w;
    // Layers or depth slices follow each other in the buffer, so the record describes one tall
    // picture: six layers of 256x256 become 256x1536.
    r.height = h * layers * depth;
    r.aspect = aspect;
    r.texel_size = texel;
    r.serial = frame.serial;
    snapshot_counter().add(1);
    return append_snapshot(std::move(r));
}

// Sizes are rounded up to whole 4x4 blocks per level. For BC1 at 10x10 with two levels and one
// layer, level 0 takes 3 * 3 * 8 = 72 bytes and level 1 (5x5) takes 2 * 2 * 8 = 32, together 104.
// Formats outside BC give 0.
uint64_t raw_snapshot_bytes(uint32_t f, uint32_t width, uint32_t height, uint32_t levels, uint32_t layers) {
    if (!is_bc(f)) return 0;
    uint64_t total = 0;
    for (uint32_t l = 0; l < levels; ++l) {
        const uint64_t w = std::max(1u, width >> l), h = std::max(1u, height >> l);
        total += ((w + 3) / 4) * ((h + 3) / 4) * bc_block_bytes(f) * layers;
    }
    return total;
}

// Keeps the compressed blocks undecoded, with all layers of level 0 first, then all layers of
// level 1 and so on.
int snapshot_raw_texture(Texture* t, Frame& frame) {
    if (!copyable(t) || !is_bc(t->gpu->format)) return -1;
    gpu::TexGpu& g = *t->gpu;
    const uint32_t levels = std::max(1u, g.level_count), layers = std::max(1u, g.layer_count);
    std::vector<VkBufferImageCopy> regions;
    uint64_t offset = 0;
    for (uint32_t l = 0; l < levels; ++l) {
        const uint32_t w = std::max(1u, g.width >> l), h = std::max(1u, g.height >> l);
        VkBufferImageCopy region{};
        region.bufferOffset = offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, layers};
        // The extent is the level's real size in texels even below 4x4; Vulkan accepts a partial
        // block where the region reaches the level's edge.
        region.imageExtent = {w, h, 1};
        regions.push_back(region);
        // Each level takes a whole number of blocks, so the next offset stays a multiple of the
        // block size, as Vulkan requires.
        offset += raw_snapshot_bytes(g.format, w, h, 1, layers);
    }
    SnapshotRecord r;
    if (gfx::alloc_buffer(*g.device, offset, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, r.buffer,
                          "nvn raw snapshot") != 0)
        return -1;
    copy_out(t, frame, r.buffer.buffer, regions);
    r.format = int32_t(g.format);
    // A raw record is described as a single row of one-byte texels, so its width is the byte count
    // and not the image's width.
    r.width = uint32_t(offset);
    r.height = 1;
    r.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    r.texel_size = 1;
    r.raw = true;
    r.serial = frame.serial;
    return append_snapshot(std::move(r));
}

// Hands the record and its buffer over to the caller, since free_snapshots() no longer sees them.
// An empty record stays at the index, so taking it again while others are pending returns true
// with no buffer.
bool take_snapshot(int index, SnapshotRecord& out) {
    SnapshotList& l = snapshot_list();
    std::lock_guard lock(l.mutex);
    if (index < 0 || size_t(index) >= l.records.size()) return false;
    out = std::exchange(l.records[size_t(index)], SnapshotRecord{});
    // The list's indices stay valid while entries are pending; once every entry was taken
    // it starts again from 0.
    if (std::all_of(l.records.begin(), l.records.end(),
                    [](const SnapshotRecord& r) { return !r.buffer.buffer; }))
        l.records.clear();
    return true;
}

void free_snapshots() {
    SnapshotList& l = snapshot_list();
    std::vector<SnapshotRecord> records;
    {
        std::lock_guard lock(l.mutex);
        // Swapping the list out keeps the lock short and frees the buffers outside it. Indices
        // handed out earlier are void afterwards, and new snapshots start from 0.
        records.swap(l.records);
    }
    gfx::Device* device = gpu_device();
    for (SnapshotRecord& r : records)
        if (r.buffer.buffer && device) gfx::free_buffer(*device, r.buffer);
}

std::string describe_texture(const Texture* t) {
    if (!t) return "-";
    char text[96];
    // Gives text such as "t7:NAME 1280x720x1 L1/1", with levels before layers. snprintf cuts a
    // long name off at the array's size.
    std::snprintf(text, sizeof text, "t%u:%s %dx%dx%d L%u/%u%s%s", t->id,
                  t->format_row ? t->format_row->name : "?", int(t->desc.width), int(t->desc.height),
                  int(t->desc.depth), t->level_count, t->layer_count, t->desc.samples > 1 ? " ms" : "",
                  t->desc.target == kTarget3D ? " 3D" : "");
    return text;
}

// Decodes tightly packed texels into RGBA8 for the picture and gathers the statistics from the
// decoded values, before any curve or clamp. An empty path skips the PNG and returns true, and a
// null stats skips the text.
bool image_stats(const uint8_t* data, uint32_t f, uint32_t width, uint32_t height, uint32_t texel, bool depth,
                 const std::string& path, std::string* stats) {
    const size_t count = size_t(width) * height;
    std::vector<uint8_t> rgba(count * 4, 255);
    const DecodeRow* row = decoder_for(f);
    // The bounds start far outside so that the first number replaces them; a channel with only NaN
    // values keeps 1e30 and -1e30.
    double lo[4] = {1e30, 1e30, 1e30, 1e30}, hi[4] = {-1e30, -1e30, -1e30, -1e30}, sum[4] = {};
    uint64_t nonzero = 0;
    for (size_t i = 0; i < count && data; ++i) {
        Decoded d;
        if (row)
            row->decode(data + i * texel, d);
        else
            d.c[3] = 0; // not decoded: zero channels
        // Spreads a single channel over red, green and blue, so the picture is grey and not red.
        if (d.channels == 1) d.c[1] = d.c[2] = d.c[0];
        bool any = false;
        for (uint32_t k = 0; k < 4; ++k) {
            const float v = d.c[k];
            // Only the format's own channels count, otherwise the default alpha of 1 would make
            // every texel nonzero. NaN counts as nonzero here but is left out of the bounds and
            // the sum.
            if (k < std::max(d.channels, 1u) && (v != 0 || std::isnan(v))) any = true;
            if (std::isnan(v)) continue;
            lo[k] = std::min(lo[k], double(v));
            hi[k] = std::max(hi[k], double(v));
            sum[k] += v;
        }
        nonzero += any;
        for (uint32_t k = 0; k < 4; ++k) {
            // Alpha a format does not have stays opaque in the picture.
            const bool own = k < d.channels || (d.channels == 1 && k < 3);
            // A missing alpha skips the float curve, which would turn its default 1 into 128 and
            // make the picture half transparent.
            const uint8_t b = own ? to_byte(d.c[k], row && row->is_float) : to_byte(d.c[k], false);
            // Leaves the 255 the buffer was filled with, so a depth picture is opaque even when
            // its format has no decoder.
            if (k == 3 && depth) continue;
            rgba[i * 4 + k] = b;
        }
    }
    if (stats) {
        const double n = count ? double(count) : 1.0;
        char text[512];
        std::snprintf(text, sizeof text, "min %g %g %g %g max %g %g %g %g mean %g %g %g %g nonzero %.1f%%",
                      lo[0], lo[1], lo[2], lo[3], hi[0], hi[1], hi[2], hi[3], count ? sum[0] / n : 0.0,
                      count ? sum[1] / n : 0.0, count ? sum[2] / n : 0.0, count ? sum[3] / n : 0.0,
                      count ? 100.0 * double(nonzero) / n : 0.0);
        *stats = text;
    }
    if (path.empty()) return true;
    return gfx::save_png(path, rgba.data(), width, height);
}

// Dumps level 0 of the first layer only, and blocks until the GPU has finished the copy.
bool dump_texture(Texture* t, const std::string& path, std::string* stats) {
    if (!copyable(t)) return false;
    const gpu::TexGpu& g0 = *t->gpu;
    const uint32_t texel = dump_texel_size(g0.format);
    if (!texel) return false;
    // Work completed here may change or replace the texture's image, which is why the lambda
    // checks it again and reads size and format afresh.
    finish();
    gfx::Buffer buffer;
    uint32_t w = 0, h = 0, format = 0;
    bool depth = false;
    submit_and_wait([&](Frame& frame) {
        if (!copyable(t)) return;
        gpu::TexGpu& g = *t->gpu;
        uint32_t aspect = 0;
        // texel was taken before the wait and is used again to decode, so an image whose texel
        // size has since changed is left alone.
        if (snapshot_texel_size(g.format, aspect) != texel) return;
        w = std::max(1u, g.width);
        h = std::max(1u, g.height);
        format = g.format;
        depth = aspect == 2;
        if (gfx::alloc_buffer(*g.device, uint64_t(texel) * w * h, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              gfx::BUFFER_READBACK, buffer, "nvn texture dump") != 0)
            return;
        VkBufferImageCopy region{};
        region.imageSubresource = {depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                         : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                                   0, 0, 1};
        region.imageExtent = {w, h, 1};
        copy_out(t, frame, buffer.buffer, {region});
    });
    gfx::Device* device = t->gpu ? t->gpu->device : nullptr;
    if (!buffer.buffer || !device) return false;
    // Without this the CPU could read stale bytes when the mapped memory is not host-coherent.
    gfx::invalidate_buffer(*device, buffer);
    const bool ok =
        image_stats(static_cast<const uint8_t*>(buffer.mapped), format, w, h, texel, depth, path, stats);
    gfx::free_buffer(*device, buffer);
    return ok;
}

// Writes the image's content back to guest memory in block-linear form. The image is first copied
// to a linear buffer laid out by compute_texture_layout(), then each level and layer is placed in
// the storage. False means guest memory was left untouched.
bool download_texture(Texture* t) {
    if (!t || !gpu_ctx() || !t->host_address || !t->format_row || !t->block_linear) return false;
    if (t->dirty.load(std::memory_order_acquire)) return false; // the CPU's bytes are newer
    const TextureLayout layout = compute_texture_layout(t->desc);
    if (!layout.valid || !layout.block_linear) return false;
    if (!layout.levels_valid || layout.levels.empty()) return false;
    const uint64_t storage_bytes = layout.layer_size * layout.layer_count;
    // The whole range is checked up front because the memset below writes all of it.
    if (!storage_bytes || !mem::guest_range_mapped(t->host_address, storage_bytes)) return false;
    finish();
    gfx::Buffer buffer;
    gfx::Device* device = nullptr;
    uint32_t levels = 0, layers = 0; // what the copy holds
    submit_and_wait([&](Frame& frame) {
        gpu::TexGpu* g = t->gpu;
        // The copy must yield the very bytes the guest format uses, so an image that was
        // transcoded or made in another format is turned away.
        if (!g || !g->image.image || g->no_image || g->depth_or_stencil || g->transcoded || !g->device ||
            (g->create_flags & VK_IMAGE_CREATE_SPARSE_BINDING_BIT) || g->format != t->format_row->vk_format)
            return;
        if (g->render_scale != 1.0f) {
            if (g_scaled_warnings.fetch_add(1) < 10)
                log_message(LOG_WARN, "nvn.tex",
                            "texture %u: a scaled render target is not read back into game memory", t->id);
            return;
        }
        if (!(g->usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) || g->current_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
            g->samples > 1)
            return;
        // The regions take their extents from the layout, so an image of another size would be
        // copied out of bounds or only in part.
        if (g->width != layout.width || g->height != layout.height) return;
        // The smaller count keeps the regions inside both the image and the layout.
        levels = std::min<uint32_t>(g->level_count, uint32_t(layout.levels.size()));
        const bool three_d = g->image_type == VK_IMAGE_TYPE_3D;
        layers = three_d ? 1 : std::min(g->layer_count, layout.layer_count);
        std::vector<VkBufferImageCopy> regions;
        for (uint32_t l = 0; l < levels; ++l) {
            const LevelLayout& lv = layout.levels[l];
            for (uint32_t a = 0; a < layers; ++a) {
                VkBufferImageCopy r{};
                r.bufferOffset = lv.linear_offset + a * lv.linear_size;
                // Vulkan wants the row length in texels, not bytes: a pitch of 512 bytes with
                // 8-byte blocks 4 texels wide is 64 blocks, so 256 texels. The image height is
                // likewise turned from block rows into texel rows.
                r.bufferRowLength = uint32_t(lv.row_pitch / layout.bytes_per_block * layout.block_width);
                r.bufferImageHeight = lv.rows * layout.block_height;
                r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, a, 1};
                r.imageExtent = {lv.width, lv.height, three_d ? lv.depth : 1};
                regions.push_back(r);
            }
        }
        if (regions.empty() ||
            gfx::alloc_buffer(*g->device, layout.linear_size, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                              gfx::BUFFER_READBACK, buffer, "nvn texture readback") != 0)
            return;
        // Set only once the buffer exists, so a null device after the wait tells that nothing was
        // copied.
        device = g->device;
        copy_out(t, frame, buffer.buffer, regions);
    });
    if (!buffer.buffer || !device) return false;
    gfx::invalidate_buffer(*device, buffer);
    // The pixels are copied out so that the buffer can be freed before guest memory is written.
    std::vector<uint8_t> linear(static_cast<const uint8_t*>(buffer.mapped),
                                static_cast<const uint8_t*>(buffer.mapped) + layout.linear_size);
    gfx::free_buffer(*device, buffer);
    {
        // The scope has to cover the memset and every placed level, so its braces close only after
        // the last write.
        mem::HostWriteScope scope(t->host_address, storage_bytes, true);
        uint8_t* storage = reinterpret_cast<uint8_t*>(t->host_address);
        // Bytes that no copied level covers, such as padding between levels or levels the image
        // lacks, end up as zero.
        std::memset(storage, 0, storage_bytes);
        // The two sides are ordered differently: the linear copy keeps a level's layers next to
        // each other, while the storage keeps a layer's levels together. Layer 2 of a level thus
        // starts at 2 * linear_size past the level's offset in one, and at 2 * layer_size plus the
        // level's offset in the other.
        for (uint32_t l = 0; l < levels; ++l)
            for (uint32_t a = 0; a < layers; ++a)
                untile_region(layout, layout.levels[l],
                              linear.data() + layout.levels[l].linear_offset +
                                  a * layout.levels[l].linear_size,
                              storage + a * layout.layer_size + layout.levels[l].block_linear_offset);
    }
    return true;
}

} // namespace zelk::nvn
