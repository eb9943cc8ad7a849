/*
 * Captures a real frame, the generated frame after it and the next real frame as they are
 * presented, and saves them as PNG files. One atomic index steers it: -1 is idle, 0 to 2 name the
 * slot the present copy fills next, and 3 is a full dump. The dump step arms and writes under the
 * mutex, while the present copy takes no lock and touches a slot only while the index names it.
 * The index therefore has to be stored after the data it announces, on both sides.
 */
#include "gfx/upscale/frame_gen_dumps.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/png_file.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::gfx::upscale {
namespace {
#define VK (gfx::vk_entry_points)

struct Slot {
    gfx::Buffer buffer;
    uint32_t capacity_width = 0, capacity_height = 0; // what the buffer holds
    uint32_t width = 0, height = 0;
    uint64_t frame = 0;
    bool generated = false;
};

// The mutex covers the settings and the schedule. The slots pass between the two threads through
// `index` alone, so a new field that the present copy reads must be set before the index goes to
// 0.
struct Dumps {
    std::mutex mutex;
    bool read = false;
    int64_t every = 0;
    std::vector<double> at;
    size_t next_at = 0;
    gfx::Device* device = nullptr;
    Slot slots[3];
    std::atomic<int32_t> index{-1};
    uint64_t armed_frame = 0;
    int32_t written = 0;
};
Dumps& dumps() {
    // Allocated once and not deleted, so a present callback that still runs during process exit
    // finds the record alive.
    static Dumps* d = new Dumps;
    return *d;
}

void read_settings(Dumps& d) {
    if (d.read) return;
    d.read = true;
    d.every = get_int("dlss", "frame_gen_dump_every", 0);
    std::stringstream in(get_string("dlss", "frame_gen_dump_at", ""));
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        // An item counts when strtod reads at least one character of it: "5,x,2.5" gives 5 and
        // 2.5, and the x is dropped.
        const double v = std::strtod(item.c_str(), &end);
        if (end != item.c_str()) d.at.push_back(v);
    }
    // `next_at` walks the list once from the front, so the times have to ascend; an early time
    // behind a later one would be held up by it.
    std::sort(d.at.begin(), d.at.end());
}

// Moves the first mip and layer of a colour image between layouts with a barrier over all stages
// and all memory access. The copy does not know what work came before or follows, so nothing
// narrower would cover it.
void full(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier b = gfx::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VK.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                            nullptr, 0, nullptr, 1, &b);
}

// Runs after the GPU copy: the mapped memory is invalidated first so the CPU sees what the GPU
// wrote. It reads four bytes per pixel with no row padding. A dump armed at frame 1200 gives
// fg_001200_0_real.png, fg_001200_1_generated.png and fg_001200_2_real.png.
bool write_slot(gfx::Device& device, const Slot& s, int slot, uint64_t armed, uint32_t format) {
    gfx::invalidate_buffer(device, s.buffer);
    std::vector<uint8_t> px(static_cast<const uint8_t*>(s.buffer.mapped),
                            static_cast<const uint8_t*>(s.buffer.mapped) + size_t(s.width) * s.height * 4);
    const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
    for (size_t i = 0; i < px.size(); i += 4) {
        // The PNG data is taken as RGBA, so blue and red change places for the BGRA formats. Alpha
        // is forced to opaque because a presented image may hold anything there.
        if (bgra) std::swap(px[i], px[i + 2]);
        px[i + 3] = 255;
    }
    char name[96];
    std::snprintf(name, sizeof name, "fg_%06llu_%d_%s.png", static_cast<unsigned long long>(armed), slot,
                  s.generated ? "generated" : "real");
    const bool ok = gfx::save_png(name, px.data(), s.width, s.height);
    if (ok)
        log_message(LOG_INFO, "framegen", "FSR 3 frame generation: wrote %s (frame %llu)", name,
                    static_cast<unsigned long long>(s.frame));
    return ok;
}

} // namespace

bool frame_gen_dumps_enabled() {
    Dumps& d = dumps();
    std::lock_guard<std::mutex> lock(d.mutex);
    read_settings(d);
    return d.every > 0 || !d.at.empty();
}

// A state without a case of its own, combinations included, gives GENERAL. The present copy uses
// the result as the layout to leave and to return to, so it has to be the one the image is really
// in.
VkImageLayout ffx_state_layout(uint32_t state) {
    switch (state) {
    case 4:
    case 8:
    case 12:
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case 16:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case 32:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case 128:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    case 256:
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    default:
        return VK_IMAGE_LAYOUT_GENERAL;
    }
}

void frame_gen_present_copy(VkCommandBuffer cmd, VkImage presented, uint32_t presented_state, VkImage output,
                            uint32_t output_state, VkExtent2D psize, VkExtent2D osize, bool generated,
                            uint64_t frame) {
    const VkImageLayout pl = ffx_state_layout(presented_state), ol = ffx_state_layout(output_state);
    full(cmd, presented, pl, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    full(cmd, output, ol, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // The smaller size wins on each axis, since a copy cannot scale or reach outside either image:
    // 1920x1080 into 1280x720 copies the top left 1280x720.
    c.extent = {std::min(psize.width, osize.width), std::min(psize.height, osize.height), 1};
    VK.vkCmdCopyImage(cmd, presented, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, output,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    Dumps& d = dumps();
    const int32_t i = d.index.load(std::memory_order_acquire);
    // Slots 0 and 2 take real frames and slot 1 a generated one. With slot 0 filled, a second real
    // frame in a row is passed over until a generated one arrives.
    if (i >= 0 && i <= 2 && generated == (i == 1)) {
        Slot& s = d.slots[i];
        // A smaller picture still fits: the buffer is packed by the picture's own width, and the
        // slot records that size for the writer.
        if (psize.width > s.capacity_width || psize.height > s.capacity_height) {
            // The swapchain grew after arming: this dump is dropped, the next step arms again.
            d.index.store(-1, std::memory_order_release);
            log_message(LOG_INFO, "framegen",
                        "FSR 3 frame generation: dump of frame %llu dropped: the picture grew to %ux%u after "
                        "it was armed "
                        "(%ux%u); armed again",
                        static_cast<unsigned long long>(d.armed_frame), psize.width, psize.height,
                        s.capacity_width, s.capacity_height);
        } else {
            VkBufferImageCopy b{};
            b.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            b.imageExtent = {psize.width, psize.height, 1};
            VK.vkCmdCopyImageToBuffer(cmd, presented, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, s.buffer.buffer,
                                      1, &b);
            s.width = psize.width;
            s.height = psize.height;
            s.frame = frame;
            s.generated = generated;
            // The release store comes last so that a step which reads 3 also sees the sizes and
            // frame numbers of the slots.
            d.index.store(i + 1, std::memory_order_release);
        }
    }
    // Both images go back to the layouts they came in, which the swapchain still expects after the
    // callback.
    full(cmd, presented, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pl);
    full(cmd, output, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, ol);
}

void frame_gen_dump_step(gfx::Device& device, uint64_t frame_id, double seconds, VkExtent2D extent,
                         uint32_t format) {
    Dumps& d = dumps();
    std::lock_guard<std::mutex> lock(d.mutex);
    read_settings(d);
    // Index 3 says the three copies are recorded, not that the GPU has run them, so frames must
    // pass as well: armed at 100, the dump is written at 113 at the earliest.
    if (d.index.load(std::memory_order_acquire) == 3 && frame_id > d.armed_frame + 12) {
        log_message(LOG_INFO, "framegen",
                    "FSR 3 frame generation: dump %d at %.1f s after the swapchain install", d.written + 1,
                    seconds);
        for (int s = 0; s < 3; ++s)
            write_slot(device, d.slots[s], s, d.armed_frame, format);
        d.index.store(-1, std::memory_order_release);
        ++d.written;
        if (d.every <= 0) ++d.next_at;
    }
    if (d.index.load(std::memory_order_acquire) != -1) return;
    // With an interval of 100, dumps are armed at frames divisible by 100 until four are written.
    // Otherwise the next listed time is due once reached, and it stays due after a dropped dump
    // because `next_at` moves only after a write.
    const bool due = d.every > 0 ? d.written <= 3 && frame_id % uint64_t(d.every) == 0
                                 : d.next_at < d.at.size() && seconds >= d.at[d.next_at];
    if (!due) return;
    for (Slot& s : d.slots) {
        if (s.buffer.buffer && s.capacity_width == extent.width && s.capacity_height == extent.height)
            continue;
        if (s.buffer.buffer) {
            // Copies recorded earlier may still be running on the GPU, so the device has to be
            // idle before their buffer is freed.
            gfx::wait_idle(device);
            gfx::free_buffer(device, s.buffer);
        }
        s = Slot{};
        if (gfx::alloc_buffer(device, uint64_t(extent.width) * extent.height * 4,
                              VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, s.buffer,
                              "framegen dump") != 0)
            return;
        s.capacity_width = extent.width;
        s.capacity_height = extent.height;
    }
    d.device = &device;
    d.armed_frame = frame_id;
    // From here the present copy may write the slots, so buffers, capacities and the armed frame
    // must all be set by now. A failed allocation returns before this and leaves the dump unarmed.
    d.index.store(0, std::memory_order_release);
}

void release_frame_gen_dumps() {
    Dumps& d = dumps();
    std::lock_guard<std::mutex> lock(d.mutex);
    for (Slot& s : d.slots) {
        if (s.buffer.buffer && d.device) gfx::free_buffer(*d.device, s.buffer);
        s = Slot{};
    }
    d.index.store(-1);
    // The next call reads the settings again, and the list is emptied with it because reading
    // appends to it.
    d.read = false;
    d.at.clear();
    d.next_at = 0;
    d.written = 0;
    d.device = nullptr;
}

} // namespace zelk::gfx::upscale
