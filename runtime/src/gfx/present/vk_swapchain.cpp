// The renderer's targets for a size: a swapchain on the window's surface, or offscreen images.
#include <algorithm>

#include "core/log.h"
#include "gfx/present/latency.h"
#include "gfx/present/output_kind.h"
#include "gfx/present/present_hooks.h"
#include "gfx/present/present_wait_log.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx {

namespace {

#define VK (vk_entry_points)

// Offscreen images take all three uses as a block, and the HDR probe asks about the same set. The
// transfer source bit is what lets screenshot_copy read a headless image; for a window,
// make_swapchain adds the transfer bits only where the surface offers them.
constexpr VkImageUsageFlags kTargetUsage =
    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

struct FormatPick {
    VkFormat format;
    VkColorSpaceKHR space;
};

// Any kind but scRGB gets the 10-bit format, so callers rule out kOutputSdr8 before they ask. The
// result belongs with hdr_space of the same kind.
VkFormat hdr_format(uint8_t kind) {
    return kind == kOutputScrgb ? VK_FORMAT_R16G16B16A16_SFLOAT : VK_FORMAT_A2B10G10R10_UNORM_PACK32;
}
VkColorSpaceKHR hdr_space(uint8_t kind) {
    return kind == kOutputScrgb ? VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT : VK_COLOR_SPACE_HDR10_ST2084_EXT;
}

// The old images go first, so a failure part way leaves just the new images made so far in
// r.images, where the next release_swapchain_images finds and frees them. The new extent is
// already stored by then.
bool make_offscreen(Renderer& r, uint32_t width, uint32_t height) {
    release_swapchain_images(r);
    r.extent_w = width;
    r.extent_h = height;
    uint8_t kind = kOutputSdr8;
    VkFormat format = VK_FORMAT_B8G8R8A8_UNORM;
    VkColorSpaceKHR space = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // The wanted HDR kind is used only if the device accepts its format with the full target
    // usage. Otherwise the SDR values set above stand, and the other HDR kind is not tried, unlike
    // in pick_format.
    if (r.wanted_output != kOutputSdr8) {
        ImageDesc probe;
        probe.format = hdr_format(r.wanted_output);
        probe.usage = kTargetUsage;
        if (image_format_ok(*r.device, probe)) {
            kind = r.wanted_output;
            format = probe.format;
            space = hdr_space(kind);
        }
    }
    set_output_kind(r, kind, space, format);
    // One image more than the frames in flight: 2 frames give 3 images.
    const uint32_t count = r.config.frames_in_flight + 1;
    for (uint32_t i = 0; i < count; ++i) {
        ImageDesc desc;
        desc.format = format;
        desc.width = width;
        desc.height = height;
        desc.usage = kTargetUsage;
        desc.make_view = 1;
        desc.name = "headless color";
        SwapchainImage img;
        std::string error;
        if (alloc_image(*r.device, desc, img.offscreen, &error) != 0 || !img.offscreen.image) {
            log_message(LOG_ERROR, "gfx", "offscreen image: %s", error.c_str());
            return false;
        }
        // These are second copies of handles held in img.offscreen. The release code therefore
        // tests offscreen.image first and does not destroy the view on its own.
        img.image = img.offscreen.image;
        img.view = img.offscreen.view;
        r.images.push_back(img);
    }
    r.mode_in_use = r.requested_mode;
    r.needs_remake = false;
    r.stats.swapchains_made += 1;
    log_message(LOG_INFO, "gfx", "offscreen targets: %u x %ux%u", count, width, height);
    return true;
}

// Searches the surface's list in order of preference and, before each return, records the chosen
// kind, colour space and format in the renderer, so the picture is produced for the format that is
// really presented.
FormatPick pick_format(Renderer& r, const std::vector<VkSurfaceFormatKHR>& formats) {
    auto listed = [&](VkFormat f, VkColorSpaceKHR s) {
        return std::any_of(formats.begin(), formats.end(),
                           [&](const VkSurfaceFormatKHR& x) { return x.format == f && x.colorSpace == s; });
    };
    // The last resort, kept only if neither 8-bit format below is listed: the surface's first
    // entry, or plain BGRA8 for an empty list.
    FormatPick pick = formats.empty()
                          ? FormatPick{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}
                          : FormatPick{formats[0].format, formats[0].colorSpace};
    if (r.wanted_output != kOutputSdr8) {
        // The wanted kind comes first, then the other HDR kind: a wish for HDR10 on a surface that
        // lists only scRGB still ends in HDR.
        const uint8_t order[2] = {r.wanted_output,
                                  r.wanted_output == kOutputHdr10 ? kOutputScrgb : kOutputHdr10};
        for (uint8_t kind : order) {
            // HDR10 may be listed with either channel order, so both are tried. scRGB has one
            // format, and VK_FORMAT_UNDEFINED merely fills its second place and is skipped.
            const VkFormat candidates[2] = {hdr_format(kind), kind == kOutputHdr10
                                                                  ? VK_FORMAT_A2R10G10B10_UNORM_PACK32
                                                                  : VK_FORMAT_UNDEFINED};
            for (VkFormat f : candidates)
                if (f != VK_FORMAT_UNDEFINED && listed(f, hdr_space(kind))) {
                    set_output_kind(r, kind, hdr_space(kind), f);
                    return {f, hdr_space(kind)};
                }
        }
        log_message(LOG_WARN, "gfx",
                    "HDR output was chosen but the surface does not offer it any more (Windows HDR off?): "
                    "the picture is shown as SDR");
    }
    for (VkFormat f : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
        if (listed(f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)) {
            pick = {f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
            break;
        }
    set_output_kind(r, kOutputSdr8, pick.space, pick.format);
    return pick;
}

// The early returns come before the create call and leave the old swapchain and its images in
// place. Once vkCreateSwapchainKHR has been called the old ones are torn down, whether or not the
// new one was made.
bool make_swapchain(Renderer& r, uint32_t width, uint32_t height) {
    Device& d = *r.device;
    VkSurfaceCapabilitiesKHR caps{};
    if (VK.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(d.physical_device, d.surface, &caps) != VK_SUCCESS)
        return false;
    uint32_t n = 0;
    VK.vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical_device, d.surface, &n, nullptr);
    // The usual pair of Vulkan calls, first the count and then the data. The second call may write
    // fewer entries than the first announced, so the list is cut to n afterwards; the FIFO fill is
    // just a placeholder.
    r.surface_modes.assign(n, VK_PRESENT_MODE_FIFO_KHR);
    VK.vkGetPhysicalDeviceSurfacePresentModesKHR(d.physical_device, d.surface, &n, r.surface_modes.data());
    r.surface_modes.resize(n);
    r.mode_in_use = choose_present_mode(r, r.requested_mode);
    n = 0;
    VK.vkGetPhysicalDeviceSurfaceFormatsKHR(d.physical_device, d.surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(n);
    VK.vkGetPhysicalDeviceSurfaceFormatsKHR(d.physical_device, d.surface, &n, formats.data());
    formats.resize(n);
    FormatPick pick = pick_format(r, formats);
    // Surfaces need not allow copies out of their images. Without this bit screenshot_copy records
    // nothing and its request stays pending.
    r.screenshots_possible = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (r.screenshots_possible) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ImageDesc probe;
    probe.format = pick.format;
    probe.usage = usage;
    std::string reason;
    if (!image_format_ok(d, probe, &reason)) {
        log_message(LOG_ERROR, "gfx", "swapchain format refused: %s", reason.c_str());
        return false;
    }
    VkExtent2D extent = caps.currentExtent;
    // This width is Vulkan's mark for a surface that takes its size from the swapchain, and only
    // then does the caller's size count. It is clamped to the limits: 5000 asked with a maximum of
    // 4096 gives 4096.
    if (extent.width == 0xFFFFFFFFu) {
        extent.width = std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // A minimised window can report a zero size, for which no swapchain can be made. The zero
    // extent is stored and the old swapchain stays until a later call.
    if (extent.width == 0 || extent.height == 0) {
        r.extent_w = r.extent_h = 0;
        return false;
    }
    // With 2 frames in flight and a surface minimum of 3, mode 2 gives max(3, 4) = 4 images and
    // the other modes give 3. A maxImageCount of 0 means no upper limit, so the cap is applied
    // only when it is set.
    uint32_t count =
        std::max(r.config.frames_in_flight + 1, caps.minImageCount + (r.mode_in_use == 2 ? 1u : 0u));
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    VkSwapchainCreateInfoKHR ci =
        vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    ci.surface = d.surface;
    ci.minImageCount = count;
    ci.imageFormat = pick.format;
    ci.imageColorSpace = pick.space;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = usage;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = vk_present_mode(r.mode_in_use);
    ci.clipped = VK_TRUE;
    // Null on the first call. Passing the old swapchain retires it even if the creation fails,
    // which is why it is destroyed below before the result is looked at.
    ci.oldSwapchain = r.swapchain;
    VkSwapchainKHR fresh = VK_NULL_HANDLE;
    latency_before_swapchain(&ci);
    VkResult res = VK.vkCreateSwapchainKHR(d.device, &ci, nullptr, &fresh);
    // Views and semaphores go before the swapchain that owns the images they were made for.
    release_swapchain_images(r);
    if (r.swapchain) {
        present_log_forget_swapchain(r.swapchain);
        latency_swapchain_destroyed(r.swapchain);
        // Held to the end of this block, so the destruction cannot overlap work that other threads
        // do under the queue mutex.
        std::lock_guard<std::mutex> lock(d.queue_mutex);
        VK.vkDestroySwapchainKHR(d.device, r.swapchain, nullptr);
        vk_swapchains_gauge().sub(1);
        r.swapchain = VK_NULL_HANDLE;
    }
    // On this path r.swapchain is null and r.images is empty, so the next attempt starts without
    // an old swapchain.
    if (res != VK_SUCCESS) {
        note_vk_failure(res, "vkCreateSwapchainKHR", "runtime\\src\\gfx\\vk_renderer", __LINE__);
        return false;
    }
    vk_swapchains_gauge().add(1);
    r.swapchain = fresh;
    latency_swapchain_created(fresh);
    r.extent_w = extent.width;
    r.extent_h = extent.height;
    n = 0;
    VK.vkGetSwapchainImagesKHR(d.device, fresh, &n, nullptr);
    std::vector<VkImage> images(n);
    VK.vkGetSwapchainImagesKHR(d.device, fresh, &n, images.data());
    // The swapchain owns these images, so img.offscreen stays empty and just a view and a
    // semaphore are made for each.
    for (VkImage image : images) {
        SwapchainImage img;
        img.image = image;
        VkImageViewCreateInfo vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = pick.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (VK.vkCreateImageView(d.device, &vi, nullptr, &img.view) == VK_SUCCESS)
            vk_image_views_gauge().add(1);
        // One semaphore per image, not per frame slot: a present may still be waiting on it when
        // the slot comes round again.
        create_binary_semaphore(r, &img.render_finished);
        r.images.push_back(img);
    }
    r.needs_remake = false;
    r.stats.swapchains_made += 1;
    log_message(LOG_INFO, "gfx", "swapchain %ux%u, %zu images, format %d, present mode %s", extent.width,
                extent.height, r.images.size(), pick.format, present_mode_name(r.mode_in_use));
    return true;
}

} // namespace

// The GPU has to be idle because the images, views and semaphores it may still be using are
// destroyed further down. On false the renderer may have no images to draw to.
bool create_swapchain(Renderer& r, uint32_t width, uint32_t height) {
    wait_idle(*r.device);
    // Frame generation must not hold the old images.
    if (auto before = present_hooks().before_new_images; before && !r.images.empty()) before();
    return r.headless ? make_offscreen(r, width, height) : make_swapchain(r, width, height);
}

// Serves both kinds of target and leaves the swapchain itself alone. The caller makes sure the GPU
// has finished with the images.
void release_swapchain_images(Renderer& r) {
    for (SwapchainImage& img : r.images) {
        if (img.offscreen.image) {
            free_image(*r.device, img.offscreen);
        } else if (img.view) {
            VK.vkDestroyImageView(r.device->device, img.view, nullptr);
            vk_image_views_gauge().sub(1);
        }
        if (img.render_finished) {
            VK.vkDestroySemaphore(r.device->device, img.render_finished, nullptr);
            vk_semaphores_gauge().sub(1);
        }
    }
    // Emptying the list keeps a second call from destroying the same handles again.
    r.images.clear();
}

} // namespace zelk::gfx
