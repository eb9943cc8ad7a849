/*
 * Makes and keeps placeholder images, one per kind and view type for sampling and one per view
 * type and format for storage. make_dummy and make_dummy_storage create an entry on request and
 * record its clear and layout change in the frame's command buffer; dummy_view and
 * dummy_storage_view only look it up and give null until that succeeded. A failed entry waits a
 * number of presents before another try. The calls that look up entries run device_now first,
 * while release_dummies frees on the device the entries came from.
 */
#include "gfx/nvn/bind/texture_dummies.h"

#include "core/log.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"
#include "gfx/vulkan/vk_memory.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

namespace zelk::nvn {
namespace {

auto& vk() {
    return gfx::vk_entry_points;
}

// An entry counts as made once view is set; make leaves no image behind without a view.
struct Dummy {
    gfx::Image image;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t retry_present = 0; // 0: never tried
};
struct Dummies {
    gfx::Device* device = nullptr;
    Dummy sampled[kDummyKinds][kDummyTypes];
    std::map<std::pair<uint32_t, uint32_t>, Dummy> storage;
};
Dummies& dummies() {
    static Dummies* d = new Dummies;
    return *d;
}

struct TypeShape {
    VkImageType image;
    VkImageViewType view;
    uint32_t layers;
    bool cube;
};
// Indexed by DummyType, so the rows must follow that enum's order. Cube views need six layers and
// a cube-compatible image; the cube array here holds a single cube.
constexpr TypeShape kShapes[kDummyTypes] = {{VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D, 1, false},
                                            {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D, 1, false},
                                            {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY, 1, false},
                                            {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE, 6, true},
                                            {VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, 6, true},
                                            {VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D, 1, false},
                                            {VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY, 1, false}};
constexpr VkFormat kFormats[kDummyKinds] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SINT,
                                            VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_D32_SFLOAT};

gfx::Device* device_now() {
    Dummies& d = dummies();
    gfx::Device* dev = gpu_device();
    // Entries of a former device are forgotten without being destroyed, as their handles mean
    // nothing to the new one.
    if (dev != d.device) {
        d.sampled[0][0] = Dummy{};
        for (auto& row : d.sampled)
            for (Dummy& e : row)
                e = Dummy{};
        d.storage.clear();
        d.device = dev;
    }
    return dev;
}

// Storage dummies of arrayed view types have 6 layers (cube views keep their cube: a shader
// that declares a cube storage image needs a cube view).
TypeShape storage_shape(DummyType type) {
    TypeShape s = kShapes[type];
    if (type == kDummy2DArray || type == kDummy1DArray) s.layers = 6;
    return s;
}

// Returns true when the entry has a view, whether made now or before. Otherwise it allocates the
// image, creates the view and records the clear and barriers into frame.cmd, so the contents are
// there only for commands recorded later. With no device it returns false without setting a retry
// time.
bool make(Frame& frame, Dummy& e, DummyType type, VkFormat format, bool depth, bool storage) {
    if (e.view) return true;
    if (!dummy_retry_due(false, e.retry_present, present_count())) return false;
    gfx::Device* dev = device_now();
    if (!dev) return false;
    const TypeShape s = storage ? storage_shape(type) : kShapes[type];
    gfx::ImageDesc desc;
    desc.type = s.image;
    desc.format = format;
    desc.layers = s.layers;
    desc.flags = s.cube ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    desc.usage =
        VK_IMAGE_USAGE_TRANSFER_DST_BIT | (storage ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT);
    desc.name = storage ? "nvn dummy storage" : depth ? "nvn dummy depth" : "nvn dummy";
    std::string why;
    if (gfx::alloc_image(*dev, desc, e.image, &why) != 0) {
        // The first 8 failures of each kind are logged; a failed dummy is tried again later.
        static std::atomic<uint32_t> failures[2];
        if (failures[storage].fetch_add(1, std::memory_order_relaxed) < 8)
            log_message(LOG_WARN, "nvn.tex",
                        storage ? "dummy storage image failed: %s" : "dummy view image failed: %s",
                        why.c_str());
        // 0 means never tried, so a sum that wraps round to 0 is raised to 1; otherwise the wait
        // would be skipped.
        e.retry_present = std::max(1u, present_count() + kDummyRetryPresents);
        return false;
    }
    const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageViewCreateInfo vi =
        gfx::vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = e.image.image;
    vi.viewType = s.view;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, s.layers};
    if (vk().vkCreateImageView(dev->device, &vi, nullptr, &e.view) != VK_SUCCESS) {
        // The image goes too, or the next try would allocate over it.
        gfx::free_image(*dev, e.image);
        e.view = VK_NULL_HANDLE;
        e.retry_present = std::max(1u, present_count() + kDummyRetryPresents);
        return false;
    }
    gfx::vk_image_views_gauge().add(1);
    // The clear to zero and the move to the sampled (or storage) layout, outside any pass.
    end_pass(*frame.replay, false, "make_dummy", 1);
    // dummy_layout must name the same layouts for the sampled kinds, since a descriptor has to
    // state the layout the image is in.
    const VkImageLayout final_layout = storage ? VK_IMAGE_LAYOUT_GENERAL
                                       : depth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    auto barrier = [&](VkImageLayout from, VkImageLayout to, VkPipelineStageFlags2 src,
                       VkAccessFlags2 src_access, VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
        auto b = gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        b.srcStageMask = src;
        b.srcAccessMask = src_access;
        b.dstStageMask = dst;
        b.dstAccessMask = dst_access;
        b.oldLayout = from;
        b.newLayout = to;
        b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = e.image.image;
        b.subresourceRange = {aspect, 0, 1, 0, s.layers};
        auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.imageMemoryBarrierCount = 1;
        dep.pImageMemoryBarriers = &b;
        vk().vkCmdPipelineBarrier2(frame.cmd, &dep);
    };
    // Coming from UNDEFINED discards the contents, which suits an image about to be cleared whole.
    barrier(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_NONE, 0,
            VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    const VkImageSubresourceRange range{aspect, 0, 1, 0, s.layers};
    if (depth) {
        // Depth is cleared to 1.0 rather than 0, so a less-or-equal comparison with a reference
        // such as 0.7 passes.
        const VkClearDepthStencilValue far{1.0f, 0};
        vk().vkCmdClearDepthStencilImage(frame.cmd, e.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &far,
                                         1, &range);
    } else {
        const VkClearColorValue zero{};
        vk().vkCmdClearColorImage(frame.cmd, e.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                  &range);
    }
    // The wide destination scope makes the cleared texels visible to shaders of every stage, as
    // the dummy's first user is not known here.
    barrier(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, final_layout, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
    return true;
}

void free_entry(gfx::Device* dev, Dummy& e) {
    if (dev && e.view) {
        vk().vkDestroyImageView(dev->device, e.view, nullptr);
        gfx::vk_image_views_gauge().sub(1);
    }
    if (dev && e.image.image) gfx::free_image(*dev, e.image);
    // Resetting the entry also clears retry_present, so a later request tries at once.
    e = Dummy{};
}

} // namespace

bool dummy_retry_due(bool made, uint32_t retry_present, uint32_t present_counter) {
    if (made) return false;
    // The signed difference keeps the order right when the 32-bit counter wraps: retry 0xFFFFFFF0
    // at present 5 gives 21, which is due; retry 130 at present 100 gives -30, not yet.
    return retry_present == 0 || int32_t(present_counter - retry_present) >= 0;
}

DummyType dummy_type_for(VkImageViewType type) {
    switch (type) {
    case VK_IMAGE_VIEW_TYPE_1D:
        return kDummy1D;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        return kDummy1DArray;
    case VK_IMAGE_VIEW_TYPE_2D_ARRAY:
        return kDummy2DArray;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        return kDummyCube;
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        return kDummyCubeArray;
    case VK_IMAGE_VIEW_TYPE_3D:
        return kDummy3D;
    default:
        return kDummy2D;
    }
}

bool make_dummy(Frame& frame, DummyKind kind, DummyType type) {
    device_now();
    return make(frame, dummies().sampled[kind][type], type, kFormats[kind], kind == kDummyDepth, false);
}

VkImageView dummy_view(DummyKind kind, DummyType type) {
    device_now();
    return dummies().sampled[kind][type].view;
}

VkImageLayout dummy_layout(DummyKind kind) {
    return kind == kDummyDepth ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL
                               : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

bool make_dummy_storage(Frame& frame, DummyType type, uint32_t format) {
    // Must precede the lookup: a device change empties the storage map, and make calls device_now
    // itself while holding a reference to the entry.
    device_now();
    // Format 0 shares the R8G8B8A8_UNORM entry. The map entry is added even if make fails, as it
    // carries the retry time.
    const uint32_t f = format ? format : uint32_t(VK_FORMAT_R8G8B8A8_UNORM);
    return make(frame, dummies().storage[{uint32_t(type), f}], type, VkFormat(f), false, true);
}

VkImageView dummy_storage_view(DummyType type, uint32_t format) {
    device_now();
    auto it = dummies().storage.find({uint32_t(type), format ? format : uint32_t(VK_FORMAT_R8G8B8A8_UNORM)});
    return it == dummies().storage.end() ? VK_NULL_HANDLE : it->second.view;
}

// Sampled entries are reset in place and the storage map is emptied, so later calls can make them
// again. Vulkan requires that no pending work still uses the images.
void release_dummies() {
    Dummies& d = dummies();
    for (auto& row : d.sampled)
        for (Dummy& e : row)
            free_entry(d.device, e);
    for (auto& [k, e] : d.storage)
        free_entry(d.device, e);
    d.storage.clear();
}

} // namespace zelk::nvn
