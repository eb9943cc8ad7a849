/*
 * Uploads ImGui's font atlas once and then records ImGui draw data into colour targets with Vulkan
 * dynamic rendering. init_ui_renderer creates the objects every target shares, while pipelines are
 * made the first time a format is seen and geometry buffers grow when a frame needs more room.
 * record_ui copies the geometry into the slot's buffers before it opens the rendering scope, then
 * replays the commands with one scissor each. A non-null r.device marks the renderer as
 * initialised, and release_ui_renderer resets it. Texture ids in the draw data are Vulkan
 * descriptor sets.
 */
#include "gfx/overlay/ui_renderer.h"

#include <algorithm>
#include <cstring>

#include <imgui.h>

#include "core/log.h"
#include "gfx/output/ui_draw.frag.spv.h"
#include "gfx/output/ui_draw.vert.spv.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

namespace zelk::gfx {

using namespace zelk::gfx::output;

namespace {
#define VK (vk_entry_points)

// The callback is optional; without one the result is simply not reported.
void report(const UiRenderer& r, VkResult result) {
    if (r.check) r.check(result);
}

VkPipeline make_ui_pipeline(UiRenderer& r, VkFormat format) {
    const VkVertexInputBindingDescription binding{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    // The locations 0 to 2 have to match the vertex shader's inputs. UNORM turns ImGui's packed
    // 8-bit colour into floats, so 255 arrives as 1.0.
    const VkVertexInputAttributeDescription attributes[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, pos))},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, uint32_t(offsetof(ImDrawVert, uv))},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, uint32_t(offsetof(ImDrawVert, col))},
    };
    auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = 3;
    vi.pVertexAttributeDescriptions = attributes;
    // Straight alpha over the picture; the target's alpha keeps what is under it in proportion.
    const VkPipelineColorBlendAttachmentState blend = output::straight_alpha_blend();
    GraphicsPipelineDesc desc;
    desc.layout = r.layout;
    desc.vertex = r.vertex_module;
    desc.fragment = r.fragment_module;
    desc.format = format;
    desc.vertex_input = &vi;
    desc.blend = &blend;
    return make_graphics_pipeline(*r.device, desc);
}

// Looks the pipeline up by format and builds it on the first request, so the first frame on a new
// format pays for the creation.
VkPipeline pipeline_for(UiRenderer& r, VkFormat format) {
    auto it = r.pipelines.find(int32_t(format));
    if (it != r.pipelines.end()) return it->second;
    VkPipeline pipeline = make_ui_pipeline(r, format);
    if (!pipeline) {
        report(r, VK_ERROR_INITIALIZATION_FAILED);
        log_message(LOG_ERROR, "overlay", "UI pipeline for format %d failed", int(format));
    }
    // A failed pipeline is stored as null too, so later frames find it at once and neither retry
    // nor log again; record_ui returns false for that format.
    r.pipelines[int32_t(format)] = pipeline;
    return pipeline;
}

// Copies the atlas through a staging buffer into r.font and points r.font_set at it. On an early
// return the image may already exist in r.font; init_ui_renderer then releases it with everything
// else.
bool upload_font(UiRenderer& r) {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The pixels stay owned by ImGui's atlas, so nothing here frees them.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    if (!pixels || w <= 0 || h <= 0) return false;
    ImageDesc d;
    d.format = VK_FORMAT_R8G8B8A8_UNORM;
    d.width = uint32_t(w);
    d.height = uint32_t(h);
    d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    d.make_view = 1;
    d.name = "overlay font atlas";
    if (alloc_image(*r.device, d, r.font) != 0) return false;
    // Four bytes per RGBA texel, widened to 64 bits before multiplying so that a large atlas
    // cannot overflow int.
    const uint64_t size = uint64_t(w) * uint64_t(h) * 4;
    Buffer staging;
    if (alloc_buffer(*r.device, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, BUFFER_UPLOAD, staging) != 0)
        return false;
    std::memcpy(staging.mapped, pixels, size);
    flush_buffer(*r.device, staging);
    VkImage image = r.font.image;
    const bool ok = submit_once(*r.device, [&](VkCommandBuffer cmd) {
        // An undefined old layout discards the image's content, which is fine because the copy
        // overwrites every texel.
        image_barrier(cmd, image, {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, 0},
                      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT});
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {uint32_t(w), uint32_t(h), 1};
        VK.vkCmdCopyBufferToImage(cmd, staging.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                  &region);
        // Makes the copied texels visible to the fragment shader and moves the image to the layout
        // named in the descriptor below.
        image_barrier(cmd, image,
                      {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                       VK_ACCESS_2_TRANSFER_WRITE_BIT},
                      {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                       VK_ACCESS_2_SHADER_SAMPLED_READ_BIT});
    });
    // The staging memory goes away here whether or not the submit worked, which relies on
    // submit_once returning only after the copy has ended.
    free_buffer(*r.device, staging);
    if (!ok) return false;
    VkDescriptorImageInfo info{r.sampler, r.font.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = r.font_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &info;
    VK.vkUpdateDescriptorSets(r.device->device, 1, &write, 0, nullptr);
    // From here on, ImGui's text commands carry this descriptor set as their texture. It is set
    // last, so a failed upload leaves the atlas's id as it was.
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(r.font_set));
    return true;
}

// Makes sure a slot buffer holds `bytes`, growing it by half again.
bool reserve(UiRenderer& r, Buffer& b, uint64_t bytes, VkBufferUsageFlags usage) {
    // A buffer that is large enough is reused as it is; buffers never shrink.
    if (b.buffer && b.size >= bytes) return true;
    // The old buffer is freed at once and its content is lost. That is allowed only because the
    // slot's previous frame has finished and record_ui writes all the geometry again.
    free_buffer(*r.device, b);
    // A request of 100,000 bytes allocates 150,000; a small one gets at least 64 KiB, so a slowly
    // growing UI does not reallocate each frame.
    const uint64_t size = std::max<uint64_t>(bytes + bytes / 2, 64 * 1024);
    const int32_t rc = alloc_buffer(*r.device, size, usage, BUFFER_UPLOAD, b);
    if (rc != 0) report(r, VkResult(rc));
    return rc == 0;
}

} // namespace

UiRenderer::~UiRenderer() {
    release_ui_renderer(*this);
}

bool init_ui_renderer(UiRenderer& r, Device& d, uint32_t slots, void (*check)(VkResult)) {
    // A second call on an initialised renderer changes nothing, even with another device, slot
    // count or callback.
    if (r.device) return true;
    // Set before the first step, because release_ui_renderer does nothing without a device and the
    // failure path below depends on it.
    r.device = &d;
    r.check = check;
    r.slots.resize(std::max<uint32_t>(slots, 1));
    const char* step = nullptr;
    // The chain stops at the first failure and `step` names it. The order matters: both layouts
    // and the pool build on what precedes them, and the font upload writes the descriptor set
    // allocated before it. The 16 bytes of push constants are the four floats that record_ui
    // pushes.
    if (!(r.sampler = make_sampler(d, VK_FILTER_LINEAR)))
        step = "sampler";
    else if (!(r.set_layout = make_set_layout(d, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
                                              VK_SHADER_STAGE_FRAGMENT_BIT)))
        step = "set layout";
    else if (!(r.layout = make_pipeline_layout(d, r.set_layout, 16, VK_SHADER_STAGE_VERTEX_BIT)))
        step = "pipeline layout";
    else if (!(r.pool = make_pool(d, 1, {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1}})))
        step = "descriptor pool";
    else if (!allocate_sets(d, r.pool, r.set_layout, 1, &r.font_set))
        step = "descriptor set";
    else if (!(r.vertex_module = make_module(d, k_ui_draw_vert, sizeof k_ui_draw_vert)) ||
             !(r.fragment_module = make_module(d, k_ui_draw_frag, sizeof k_ui_draw_frag)))
        step = "shader modules";
    else if (!upload_font(r))
        step = "font atlas";
    if (step) {
        report(r, VK_ERROR_INITIALIZATION_FAILED);
        log_message(LOG_ERROR, "overlay", "UI renderer: %s failed", step);
        release_ui_renderer(r);
        return false;
    }
    return true;
}

void release_ui_renderer(UiRenderer& r) {
    if (!r.device) return;
    Device& d = *r.device;
    // Earlier frames may still be using these objects on the GPU, so nothing may be freed before
    // the device is idle.
    wait_idle(d);
    // The ImGui context may already be gone, and the id is cleared only while it is still this
    // renderer's set, so an id set by someone else survives.
    if (ImGui::GetCurrentContext() &&
        ImGui::GetIO().Fonts->TexID == reinterpret_cast<ImTextureID>(r.font_set))
        ImGui::GetIO().Fonts->SetTexID(nullptr);
    for (auto& slot : r.slots) {
        free_buffer(d, slot.vertices);
        free_buffer(d, slot.indices);
    }
    r.slots.clear();
    for (auto& [format, pipeline] : r.pipelines)
        destroy(d, pipeline);
    r.pipelines.clear();
    free_image(d, r.font);
    destroy(d, r.pool, &r.font_set, 1);
    destroy(d, r.layout);
    destroy(d, r.set_layout);
    destroy(d, r.vertex_module);
    destroy(d, r.fragment_module);
    destroy(d, r.sampler);
    // Makes a repeated release, such as the one in the destructor, a no-op and lets
    // init_ui_renderer run again.
    r.device = nullptr;
}

bool record_ui(UiRenderer& r, VkCommandBuffer cmd, const ImDrawData* data, const UiTarget& target,
               uint32_t slot, const float* clear) {
    if (!r.device || !target.view || !target.width || !target.height || r.slots.empty()) return false;
    VkPipeline pipeline = pipeline_for(r, target.format);
    if (!pipeline) return false;
    // Without anything to draw the rendering scope is still opened and closed, so a requested
    // clear takes effect and the function returns true.
    const bool draws =
        data && data->Valid && data->TotalVtxCount > 0 && data->DisplaySize.x > 0 && data->DisplaySize.y > 0;
    // The modulo lets the caller pass a running frame number: with 3 slots, frame 7 uses slot 1.
    UiRenderer::Slot& s = r.slots[slot % r.slots.size()];
    if (draws) {
        const uint64_t vbytes = uint64_t(data->TotalVtxCount) * sizeof(ImDrawVert);
        const uint64_t ibytes = uint64_t(data->TotalIdxCount) * sizeof(ImDrawIdx);
        if (!reserve(r, s.vertices, vbytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
            !reserve(r, s.indices, ibytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT))
            return false;
        // The lists are packed back to back in one vertex and one index buffer. Indices are copied
        // unchanged and remain relative to their own list; the draw call adds the offset.
        auto* v = static_cast<ImDrawVert*>(s.vertices.mapped);
        auto* i = static_cast<ImDrawIdx*>(s.indices.mapped);
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            std::memcpy(v, list->VtxBuffer.Data, size_t(list->VtxBuffer.Size) * sizeof(ImDrawVert));
            std::memcpy(i, list->IdxBuffer.Data, size_t(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
            v += list->VtxBuffer.Size;
            i += list->IdxBuffer.Size;
        }
        flush_buffer(*r.device, s.vertices);
        flush_buffer(*r.device, s.indices);
    }
    auto colour = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    colour.imageView = target.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // `clear` has to point at four floats, 16 bytes in RGBA order.
    if (clear) std::memcpy(colour.clearValue.color.float32, clear, 16);
    auto ri = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, {target.width, target.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &colour;
    VK.vkCmdBeginRendering(cmd, &ri);
    if (draws) {
        VK.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkDeviceSize zero = 0;
        VK.vkCmdBindVertexBuffers(cmd, 0, 1, &s.vertices.buffer, &zero);
        // The index width is a build option of ImGui, so the type follows the size of ImDrawIdx.
        VK.vkCmdBindIndexBuffer(cmd, s.indices.buffer, 0,
                                sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
        // The draw data's display rectangle covers the target: its pixels map onto the view.
        const float fw = data->DisplaySize.x * data->FramebufferScale.x,
                    fh = data->DisplaySize.y * data->FramebufferScale.y;
        const VkViewport viewport{0.0f, 0.0f, fw, fh, 0.0f, 1.0f};
        VK.vkCmdSetViewport(cmd, 0, 1, &viewport);
        // A scale and an offset per axis, taking ImGui coordinates to clip space. With a display
        // 1280 wide at position 100, the scale is 0.0015625 and the offset -1.15625, so x = 100
        // lands on -1 and x = 740 on 0.
        const float push[4] = {2.0f / data->DisplaySize.x, 2.0f / data->DisplaySize.y,
                               -1.0f - data->DisplayPos.x * (2.0f / data->DisplaySize.x),
                               -1.0f - data->DisplayPos.y * (2.0f / data->DisplaySize.y)};
        VK.vkCmdPushConstants(cmd, r.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof push, push);
        const ImVec2 origin = data->DisplayPos, scale = data->FramebufferScale;
        // Scissors are held inside both the framebuffer size ImGui reports and the real target,
        // which can differ for a frame, for instance around a resize.
        const float max_x = std::min(fw, float(target.width)), max_y = std::min(fh, float(target.height));
        VkDescriptorSet bound = VK_NULL_HANDLE;
        uint32_t vertex_base = 0, index_base = 0;
        for (int n = 0; n < data->CmdListsCount; ++n) {
            const ImDrawList* list = data->CmdLists[n];
            for (const ImDrawCmd& c : list->CmdBuffer) {
                // Callback entries carry no geometry. They run in list order, inside the open
                // rendering scope, and receive the list and the command.
                if (c.UserCallback) {
                    // The reset marker asks for the default state, which nothing here changes.
                    if (c.UserCallback != ImDrawCallback_ResetRenderState) c.UserCallback(list, &c);
                    continue;
                }
                // Clip rectangles come in ImGui's display space, so the origin is subtracted
                // before scaling to pixels. Clamping to 0 is needed because Vulkan forbids
                // negative scissor offsets.
                const float x0 = std::max((c.ClipRect.x - origin.x) * scale.x, 0.0f);
                const float y0 = std::max((c.ClipRect.y - origin.y) * scale.y, 0.0f);
                const float x1 = std::min((c.ClipRect.z - origin.x) * scale.x, max_x);
                const float y1 = std::min((c.ClipRect.w - origin.y) * scale.y, max_y);
                // Skips empty rectangles; a negative width or height would otherwise turn into a
                // huge unsigned extent.
                if (x1 <= x0 || y1 <= y0 || c.ElemCount == 0) continue;
                const VkRect2D scissor{{int32_t(x0), int32_t(y0)}, {uint32_t(x1 - x0), uint32_t(y1 - y0)}};
                VK.vkCmdSetScissor(cmd, 0, 1, &scissor);
                // A command without a texture falls back to the font atlas. Any other id must be a
                // descriptor set compatible with r.set_layout.
                auto set = reinterpret_cast<VkDescriptorSet>(
                    c.TextureId ? c.TextureId : reinterpret_cast<ImTextureID>(r.font_set));
                // Neighbouring commands mostly share a texture, so the set is bound only when it
                // changes.
                if (set != bound) {
                    VK.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.layout, 0, 1, &set, 0,
                                               nullptr);
                    bound = set;
                }
                // If the first list has 100 vertices and 150 indices, a command of the second list
                // with IdxOffset 6 and VtxOffset 0 starts at index 156 and adds 100 to each index.
                VK.vkCmdDrawIndexed(cmd, c.ElemCount, 1, index_base + c.IdxOffset,
                                    int32_t(vertex_base + c.VtxOffset), 0);
            }
            // The bases advance by the whole list, including skipped commands, to stay in step
            // with the copy above.
            vertex_base += uint32_t(list->VtxBuffer.Size);
            index_base += uint32_t(list->IdxBuffer.Size);
        }
    }
    VK.vkCmdEndRendering(cmd);
    return true;
}

} // namespace zelk::gfx
