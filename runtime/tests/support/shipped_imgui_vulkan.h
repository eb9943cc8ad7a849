/*
 * Wraps the stock back end so that its drawing can be recorded into a caller's command buffer and
 * target. Construction loads the Vulkan functions, makes the render pass and descriptor pool,
 * starts the back end and uploads the font; after that, `record` or `record_into` can be called
 * for each target. An ImGui context must be current from construction through destruction, because
 * the back end keeps its state there. Failed steps do not stop the sequence but clear `ok`, which
 * callers should test.
 */
#pragma once
// ImGui 1.86's own Vulkan back end as Debian ships its source (built into the programs that
// compare against it), set up the way its examples do: a render pass, a framebuffer per
// target and its own font upload.
#include <cstring>

#include <imgui_impl_vulkan.h>

#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"

namespace qorn_test {

using namespace zelk::gfx;
#define VK (vk_entry_points)

struct ShippedBackEnd {
    // Held by reference, so the device must outlive this object.
    Device& d;
    float clear_colour[4];
    VkRenderPass pass = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    bool up = false;
    bool ok = true; // every step succeeded
    // Once false, `ok` stays false; the step itself has already run as the argument, whatever came
    // before.
    void check(bool step) { ok = ok && step; }

    ShippedBackEnd(Device& device, const float* clear) : d(device) {
        // Copies 16 bytes, so `clear` must point to four floats.
        std::memcpy(clear_colour, clear, sizeof clear_colour);
        // Has to come before ImGui_ImplVulkan_Init, which uses the loaded pointers. The loader is
        // a plain function pointer and cannot capture, so the device travels through `user`.
        const bool loaded = ImGui_ImplVulkan_LoadFunctions(
            [](const char* name, void* user) {
                const Device* d = static_cast<Device*>(user);
                PFN_vkVoidFunction fn = VK.vkGetDeviceProcAddr(d->device, name);
                // Device lookup yields null for instance-level functions such as
                // vkGetPhysicalDeviceMemoryProperties, so those are asked of the instance. A name
                // that is still null would make the whole load fail.
                if (!fn) fn = VK.vkGetInstanceProcAddr(d->instance, name);
                // The headless device has no surface: the back end's window helpers stay unused.
                if (!fn && std::strstr(name, "KHR")) fn = reinterpret_cast<PFN_vkVoidFunction>(+[] {});
                return fn;
            },
            &d);
        check(loaded);
        VkAttachmentDescription att{};
        att.format = VK_FORMAT_R8G8B8A8_UNORM;
        att.samples = VK_SAMPLE_COUNT_1_BIT;
        att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        // The pass does no layout change of its own: targets must arrive in this layout, as
        // draw_readback hands them over, and they leave in it for its second barrier.
        att.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        VkSubpassDependency deps[2] = {};
        // Earlier colour writes finish before the pass clears and blends over the target.
        deps[0] = {VK_SUBPASS_EXTERNAL,
                   0,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT,
                   0};
        // Ends at the colour output stage, where a barrier recorded after the pass, like the one
        // in draw_readback, can pick up the dependency.
        deps[1] = {0,
                   VK_SUBPASS_EXTERNAL,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   0};
        auto rp = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
        rp.attachmentCount = 1;
        rp.pAttachments = &att;
        rp.subpassCount = 1;
        rp.pSubpasses = &sub;
        rp.dependencyCount = 2;
        rp.pDependencies = deps;
        check(VK.vkCreateRenderPass(d.device, &rp, nullptr, &pass) == VK_SUCCESS);
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
        auto pc = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pc.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pc.maxSets = 4;
        pc.poolSizeCount = 1;
        pc.pPoolSizes = &size;
        check(VK.vkCreateDescriptorPool(d.device, &pc, nullptr, &pool) == VK_SUCCESS);
        ImGui_ImplVulkan_InitInfo info{};
        info.Instance = d.instance;
        info.PhysicalDevice = d.physical_device;
        info.Device = d.device;
        info.QueueFamily = d.queue_family;
        info.Queue = d.queue;
        info.DescriptorPool = pool;
        // Two is the least that Init accepts, even with no swapchain. ImageCount is also how many
        // vertex and index buffer sets the back end cycles through: a third recording reuses the
        // first one's, so that one must have finished executing.
        info.MinImageCount = 2;
        info.ImageCount = 2;
        info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
        // The pipeline is built against `pass`, so recording has to use this pass or a compatible
        // one.
        up = ImGui_ImplVulkan_Init(&info, pass);
        check(up);
        check(submit_once(d, [](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); }));
        // Frees the staging buffer of the font copy, so it must follow the submission that reads
        // it.
        ImGui_ImplVulkan_DestroyFontUploadObjects();
    }
    ~ShippedBackEnd() {
        // Nothing may still be executing when the objects go. Shutdown runs only after a
        // successful Init, and before the pool its descriptor set came from is destroyed; null
        // handles are fine for the destroy calls.
        wait_idle(d);
        if (up) ImGui_ImplVulkan_Shutdown();
        VK.vkDestroyDescriptorPool(d.device, pool, nullptr);
        VK.vkDestroyRenderPass(d.device, pass, nullptr);
    }
    // The view must be single-sampled R8G8B8A8_UNORM to match the pass. On failure the result is
    // null and `ok` turns false.
    VkFramebuffer make_framebuffer(VkImageView view, uint32_t w, uint32_t h) {
        auto fc = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
        fc.renderPass = pass;
        fc.attachmentCount = 1;
        fc.pAttachments = &view;
        fc.width = w;
        fc.height = h;
        fc.layers = 1;
        VkFramebuffer fb = VK_NULL_HANDLE;
        check(VK.vkCreateFramebuffer(d.device, &fc, nullptr, &fb) == VK_SUCCESS);
        return fb;
    }
    // Takes an existing framebuffer, so one can serve many recordings. The clear covers only `w` x
    // `h`, which must fit inside `fb`; viewport and scissors come from `data`.
    void record_into(VkCommandBuffer cmd, ImDrawData* data, VkFramebuffer fb, uint32_t w, uint32_t h) {
        VkClearValue clear{};
        std::memcpy(clear.color.float32, clear_colour, 16);
        auto rb = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
        rb.renderPass = pass;
        rb.framebuffer = fb;
        rb.renderArea = {{0, 0}, {w, h}};
        rb.clearValueCount = 1;
        rb.pClearValues = &clear;
        VK.vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
        ImGui_ImplVulkan_RenderDrawData(data, cmd);
        VK.vkCmdEndRenderPass(cmd);
    }
    // Records into a framebuffer made for the target (the caller destroys `fb` afterwards).
    void record(VkCommandBuffer cmd, ImDrawData* data, const Image& target, uint32_t w, uint32_t h,
                VkFramebuffer& fb) {
        // The framebuffer must stay alive until `cmd` has finished executing, not just until
        // recording ends.
        fb = make_framebuffer(target.view, w, h);
        record_into(cmd, data, fb, w, h);
    }
};

#undef VK

} // namespace qorn_test
