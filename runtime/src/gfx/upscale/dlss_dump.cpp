// DLSS evaluation dumps: the colour input, the motion texels and the result copied into
// host-visible buffers with the evaluation, written out by a job once the frame completed.
#include "core/log.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/output/picture/hdr_tools.h"
#include "gfx/output/picture/png_file.h"
#include "gfx/upscale/dlss_evaluate.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {

using namespace zelk::nvn;
using P = DlssParameterOffsets;

namespace {
// Shorthand for the Vulkan entry-point table, so that calls through it read like plain Vulkan.
#define VK (gfx::vk_entry_points)

// The limit holds for the whole process, across networks, until reset_dump_count. Dumps normally
// come in pairs of consecutive evaluations, so 8 makes four pairs.
constexpr uint32_t kMaxDumps = 8;
std::atomic<uint32_t> g_dumps_made{0};

// Half floats as the dumps read them: infinities and NaNs count as 0.
float dump_half(uint16_t h) {
    return ((h >> 10) & 0x1F) == 31 ? 0.0f : gfx::half_to_float(h);
}

// Carries a dump from recording to the deferred job. maybe_dump allocates the buffers and run_dump
// frees them. Sizes are in host pixels; mv_w and mv_h stay 0 when no motion is dumped.
struct DumpJob {
    gfx::Device* device = nullptr;
    gfx::Buffer colour, result, motion;
    uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0, mv_w = 0, mv_h = 0;
    std::string base, text;
};

void write_raw(const std::string& path, const void* data, size_t n) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, n, f);
        std::fclose(f);
    }
}

// Takes four half floats per pixel. Exposure is applied first, then v / (v + 1) squeezes the open
// range into 0 to 1: an exposed value of 1 becomes 0.5 and 3 becomes 0.75 before the sRGB
// encoding. Negative values are cut to 0 first, which also keeps the divisor at 1 or more.
bool write_tone_mapped(const std::string& path, const uint16_t* px, uint32_t w, uint32_t h, float exposure) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            float v = std::max(0.0f, dump_half(px[4 * i + c]) * exposure);
            v = v / (v + 1.0f);
            v = std::clamp(gfx::srgb_encode(v), 0.0f, 1.0f);
            rgba[4 * i + c] = uint8_t(std::lround(v * 255.0f));
        }
        // Alpha is forced opaque because run_dump reads the result's fourth channel as a history
        // weight, which would otherwise show up as transparency.
        rgba[4 * i + 3] = 255;
    }
    return gfx::save_png(path, rgba.data(), w, h);
}

// Has to run after the GPU finished the copies, and once only, since it frees the buffers at the
// end.
void run_dump(DumpJob& j) {
    gfx::Device& d = *j.device;
    // Mapped readback memory may be cached on the CPU side, so it is invalidated before the first
    // read. The motion buffer is absent in dumps without motion.
    for (gfx::Buffer* b : {&j.colour, &j.result, &j.motion})
        if (b->buffer) gfx::invalidate_buffer(d, *b);
    const auto* in = static_cast<const uint16_t*>(j.colour.mapped);
    const auto* out = static_cast<const uint16_t*>(j.result.mapped);
    // Raw texels without header or row padding: 8 bytes each for colour, 4 for motion. The sizes
    // needed to read them back are in the text file.
    write_raw(j.base + "_in.bin", in, size_t(j.in_w) * j.in_h * 8);
    if (j.motion.buffer) write_raw(j.base + "_mv.bin", j.motion.mapped, size_t(j.mv_w) * j.mv_h * 4);
    write_raw(j.base + "_frame.txt", j.text.data(), j.text.size());
    const size_t n_in = size_t(j.in_w) * j.in_h, n_out = size_t(j.out_w) * j.out_h;
    double luma = 0;
    for (size_t i = 0; i < n_in; ++i) {
        const double y =
            0.25 * dump_half(in[4 * i]) + 0.5 * dump_half(in[4 * i + 1]) + 0.25 * dump_half(in[4 * i + 2]);
        if (std::isfinite(y) && y > 0) luma += y;
    }
    luma = n_in ? luma / double(n_in) : 0;
    // Scales the mean input luma to 0.18: a mean of 0.36 gives an exposure of 0.5. A black or
    // empty input keeps 1, which avoids dividing by zero. Both pictures use this one exposure, so
    // their brightness can be compared.
    const float exposure = luma > 1e-12 ? float(0.18 / luma) : 1.0f;
    const bool in_png = write_tone_mapped(j.base + "_in.png", in, j.in_w, j.in_h, exposure);
    const bool out_png = write_tone_mapped(j.base + "_out.png", out, j.out_w, j.out_h, exposure);
    double weight = 0;
    for (size_t i = 0; i < n_out; ++i)
        weight += dump_half(out[4 * i + 3]);
    weight = n_out ? weight / double(n_out) : 0;
    log_message(LOG_INFO, "nvn.dlss",
                "dumped %s: input %ux%u %s, result %ux%u %s, motion %ux%u, exposure x%.4g (input mean luma "
                "%.4g), mean "
                "history weight %.2f",
                j.base.c_str(), j.in_w, j.in_h, in_png ? "written" : "not written", j.out_w, j.out_h,
                out_png ? "written" : "not written", j.mv_w, j.mv_h, double(exposure), luma, weight);
    for (gfx::Buffer* b : {&j.colour, &j.result, &j.motion})
        if (b->buffer) gfx::free_buffer(d, *b);
}

int32_t near_int(float v) {
    return int32_t(std::lround(v));
}

} // namespace

// Records the copies into the frame that holds the evaluation; the files are written later by
// run_dump. It expects the result in the general layout and leaves it there, and evaluations must
// already count the current one.
void maybe_dump(Frame& frame, NetGpu& g, const DlssEval& e, const Region& cr, const Region& mr, Img& result) {
    const bool forced = g.dump_next;
    // The flag is cleared before the checks, so a forced dump that fails is not tried again on the
    // next evaluation.
    g.dump_next = false;
    const int32_t every = dlss_settings().dump_every;
    if (every <= 0 || g_dumps_made.load() >= kMaxDumps || (!forced && g.evaluations % uint64_t(every) != 0))
        return;
    gfx::Device& d = *g.device;
    const uint32_t in_w = uint32_t(std::max(1, near_int(float(cr.width) * cr.scale)));
    const uint32_t in_h = uint32_t(std::max(1, near_int(float(cr.height) * cr.scale)));
    // The game's colour texture may have another format, so it is first blitted into this
    // half-float image, which run_dump can read without knowing the source format.
    if (!ensure_upscale_image(d, g.dump, in_w, in_h, VK_FORMAT_R16G16B16A16_SFLOAT, "dlss dump")) return;
    Texture* colour = e.textures[kDlssColour].get();
    Texture* motion = e.textures[kDlssMotion].get();
    const gpu::TexGpu* mg = motion ? motion->gpu : nullptr;
    // A buffer copy does not convert formats, and the buffer is sized at 4 bytes per texel, so
    // motion is dumped only from two-channel half-float images.
    const bool with_motion =
        mg && mg->image.image && mg->format == VK_FORMAT_R16G16_SFLOAT && mr.width >= 1 && mr.height >= 1;
    DumpJob job;
    job.device = &d;
    job.in_w = in_w;
    job.in_h = in_h;
    job.out_w = result.width;
    job.out_h = result.height;
    if (with_motion) {
        job.mv_w = uint32_t(std::max(1, near_int(float(mr.width) * mr.scale)));
        job.mv_h = uint32_t(std::max(1, near_int(float(mr.height) * mr.scale)));
    }
    constexpr VkBufferUsageFlags dst = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bool ok = gfx::alloc_buffer(d, uint64_t(in_w) * in_h * 8, dst, gfx::BUFFER_READBACK, job.colour,
                                "dlss dump") == 0 &&
              gfx::alloc_buffer(d, uint64_t(job.out_w) * job.out_h * 8, dst, gfx::BUFFER_READBACK, job.result,
                                "dlss dump") == 0;
    if (ok && with_motion)
        ok = gfx::alloc_buffer(d, uint64_t(job.mv_w) * job.mv_h * 4, dst, gfx::BUFFER_READBACK, job.motion,
                               "dlss dump") == 0;
    if (!ok) {
        // An allocation after a failed one is not attempted, so only the buffers that exist are
        // freed.
        for (gfx::Buffer* b : {&job.colour, &job.result, &job.motion})
            if (b->buffer) gfx::free_buffer(d, *b);
        return;
    }
    // Counted only once the buffers exist, so failed attempts do not use up the limit.
    g_dumps_made.fetch_add(1);
    // An interval dump forces one for the next evaluation, and a forced dump ends the chain. With
    // dump_every at 100, evaluations 100 and 101 are dumped, then 200 and 201.
    g.dump_next = !forced;

    make_general_once(frame.cmd, g.dump);
    transition_texture(colour, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(cr.level), uint32_t(cr.layer), 1};
    const int32_t cx = near_int(float(cr.x) * cr.scale), cy = near_int(float(cr.y) * cr.scale);
    // Source and destination rectangles have the same size, so the nearest filter copies texel by
    // texel and the blit changes only the format.
    blit.srcOffsets[0] = {cx, cy, 0};
    blit.srcOffsets[1] = {cx + int32_t(in_w), cy + int32_t(in_h), 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[1] = {int32_t(in_w), int32_t(in_h), 1};
    general_to_transfer(frame.cmd, g.dump, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VK.vkCmdBlitImage(frame.cmd, colour->gpu->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      g.dump.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    transfer_to_general(frame.cmd, g.dump, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    if (with_motion) {
        transition_texture(motion, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, uint32_t(mr.level), uint32_t(mr.layer), 1};
        c.imageOffset = {near_int(float(mr.x) * mr.scale), near_int(float(mr.y) * mr.scale), 0};
        c.imageExtent = {job.mv_w, job.mv_h, 1};
        VK.vkCmdCopyImageToBuffer(frame.cmd, mg->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                  job.motion.buffer, 1, &c);
    }
    // The blit into the dump image and the writes of the evaluation must be finished before both
    // images are read below.
    full_barrier(frame.cmd, "maybe_dump", __LINE__);
    auto whole = [](const Img& i) {
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {i.width, i.height, 1};
        return c;
    };
    const VkBufferImageCopy in_copy = whole(g.dump), out_copy = whole(result);
    for (const Img* i : {&g.dump, &result})
        general_to_transfer(frame.cmd, *i);
    VK.vkCmdCopyImageToBuffer(frame.cmd, g.dump.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              job.colour.buffer, 1, &in_copy);
    VK.vkCmdCopyImageToBuffer(frame.cmd, result.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                              job.result.buffer, 1, &out_copy);
    for (const Img* i : {&g.dump, &result})
        transfer_to_general(frame.cmd, *i);
    full_barrier(frame.cmd, "maybe_dump", __LINE__);

    char base[64];
    // The network id with its evaluation count keeps the names of different dumps apart.
    std::snprintf(base, sizeof base, "dlss_%u_%llu", e.net->id,
                  static_cast<unsigned long long>(g.evaluations));
    job.base = base;
    char text[512];
    // Jitter and motion scale are the game's own values, before the sign settings are applied.
    std::snprintf(text, sizeof text,
                  "in %u %u\njitter %.9g %.9g\nmv_scale %.9g %.9g\nmv %u %u\nmv_low_res %d\nreset %d\n", in_w,
                  in_h, double(e.param<float>(P::jitter)), double(e.param<float>(P::jitter + 4)),
                  double(e.param<float>(P::mv_scale)), double(e.param<float>(P::mv_scale + 4)), job.mv_w,
                  job.mv_h, (e.net->flags & 2) ? 1 : 0, int(e.param<uint8_t>(P::history_reset)));
    job.text = text;
    // The closure holds the job through a shared pointer, so copying it does not duplicate the
    // buffer handles. It keeps no reference to the frame or the NetGpu, so the network may go away
    // before the files are written.
    auto shared_job = std::make_shared<DumpJob>(std::move(job));
    defer_retire([shared_job] { run_dump(*shared_job); });
}

void reset_dump_count() {
    g_dumps_made.store(0);
}

} // namespace zelk::gfx::upscale
