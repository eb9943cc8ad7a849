/*
 * Converts a texture's block-linear storage to linear rows with a compute shader and copies them
 * into its image, all within the current frame's commands. gpu_untile_impl first lets decide check
 * the texture and fill a Plan, then dispatch records the work; a reason from either means false,
 * and the upload is left to the CPU. Sixteen slots are used in turn, each pairing a scratch buffer
 * with the descriptor set of the same index, and a slot is reused only after its last frame's
 * serial has completed. The per-present tick gives idle buffers back, and release_untile_scratch
 * drops everything with the device.
 */
#include "gfx/nvn/textures/gpu_untile.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/untile.comp.spv.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <iterator>
#include <mutex>

namespace zelk::nvn {
namespace {

// Without a running back end no recorded work is outstanding: whoever recorded it without one
// submitted it and waited.
uint64_t completed_or_all() {
    return gpu_context_running() ? completed_serial() : UINT64_MAX;
}

// Both are null until set_pool_part_lookups, and decide then finds no buffer and refuses.
std::atomic<PoolPartLookup> g_import_on_use{nullptr}, g_imported_only{nullptr};

// At this size the dispatch comes to 67107840 / 16 / 64 = 65535 groups, the most that Vulkan
// guarantees in one dimension.
constexpr uint64_t kMaxLinear = 0x3FFFC00;

// A serial of 0 means that no recorded work uses the buffer; present is the last use, from which
// the tick measures idleness.
struct Slot {
    gfx::Buffer scratch;
    uint64_t serial = 0;
    uint32_t present = 0;
};
// The built-in pipeline on the render device, made at the first untile (render thread).
struct BuiltIn {
    gfx::Device* device = nullptr;
    bool tried = false;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    UntilePipeline p;
};

// slots[i] belongs with sets[i] of whichever pipeline is current. The counters are atomic so that
// the gauge callbacks can read them without a lock.
struct Scratch {
    Slot slots[16];
    uint32_t next = 0;
    std::atomic<const UntilePipeline*> pipeline{nullptr}; // an installed one, else the built-in one
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> untiles{0}, untiled_bytes{0};
    BuiltIn built_in;
};
Scratch& scratch() {
    static Scratch s;
    return s;
}

// Each handle is checked, so this also clears up a pipeline that was only partly made. Destroying
// the pool frees its descriptor sets. The reset clears tried as well, which allows a new attempt.
void destroy_built_in(BuiltIn& b) {
    auto& vk = gfx::vk_entry_points;
    if (b.device && b.device->device) {
        if (b.p.pipeline) vk.vkDestroyPipeline(b.device->device, b.p.pipeline, nullptr);
        if (b.p.layout) vk.vkDestroyPipelineLayout(b.device->device, b.p.layout, nullptr);
        if (b.pool) vk.vkDestroyDescriptorPool(b.device->device, b.pool, nullptr);
        if (b.set_layout) vk.vkDestroyDescriptorSetLayout(b.device->device, b.set_layout, nullptr);
    }
    b = BuiltIn{};
}

// Makes the built-in pipeline on the device once; false (for good) when any step fails.
bool make_built_in(BuiltIn& b, gfx::Device& d) {
    // After an attempt on one device, another device gets false until release_untile_scratch has
    // reset this.
    if (b.tried) return b.p.pipeline && b.device == &d;
    b.tried = true;
    b.device = &d;
    auto& vk = gfx::vk_entry_points;
    VkDescriptorSetLayoutBinding bindings[2] = {};
    for (uint32_t i = 0; i < 2; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    auto sl =
        gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    sl.bindingCount = 2;
    sl.pBindings = bindings;
    // 24 bytes are the six 32-bit values that dispatch pushes.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 24};
    auto pl = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pl.setLayoutCount = 1;
    pl.pSetLayouts = &b.set_layout;
    pl.pushConstantRangeCount = 1;
    pl.pPushConstantRanges = &range;
    auto mi = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mi.codeSize = sizeof k_untile_comp;
    mi.pCode = k_untile_comp;
    VkShaderModule module = VK_NULL_HANDLE;
    // The order matters: the pipeline layout reads b.set_layout through a pointer, and the first
    // call fills it in.
    bool ok = vk.vkCreateDescriptorSetLayout(d.device, &sl, nullptr, &b.set_layout) == VK_SUCCESS &&
              vk.vkCreatePipelineLayout(d.device, &pl, nullptr, &b.p.layout) == VK_SUCCESS &&
              vk.vkCreateShaderModule(d.device, &mi, nullptr, &module) == VK_SUCCESS;
    if (ok) {
        auto ci = gfx::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        ci.stage = gfx::vk_struct<VkPipelineShaderStageCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = module;
        ci.stage.pName = "main";
        ci.layout = b.p.layout;
        ok = vk.vkCreateComputePipelines(d.device, VK_NULL_HANDLE, 1, &ci, nullptr, &b.p.pipeline) ==
             VK_SUCCESS;
        // A shader module is no longer needed once pipeline creation has returned, whether it
        // succeeded or not.
        vk.vkDestroyShaderModule(d.device, module, nullptr);
    }
    if (ok) {
        // 16 sets with two storage buffers each.
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 32};
        auto dp = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        dp.maxSets = 16;
        dp.poolSizeCount = 1;
        dp.pPoolSizes = &size;
        VkDescriptorSetLayout layouts[16];
        std::fill(std::begin(layouts), std::end(layouts), b.set_layout);
        auto ai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorSetCount = 16;
        ai.pSetLayouts = layouts;
        // The comma expression hands the new pool to the allocate info between the two calls,
        // since the handle does not exist earlier.
        ok = vk.vkCreateDescriptorPool(d.device, &dp, nullptr, &b.pool) == VK_SUCCESS &&
             ((ai.descriptorPool = b.pool),
              vk.vkAllocateDescriptorSets(d.device, &ai, b.p.sets) == VK_SUCCESS);
    }
    if (!ok) {
        destroy_built_in(b);
        // destroy_built_in has just cleared the flag. Setting it again keeps a failure from being
        // retried at every untile.
        b.tried = true;
        return false;
    }
    // At least 16, because the shader is given its start offset in 16-byte units.
    b.p.offset_alignment = std::max<uint64_t>(16, d.properties.limits.minStorageBufferOffsetAlignment);
    log_message(LOG_INFO, "nvn.tex", "GPU untile on ([nvn] gpu_untile)");
    return true;
}

// The pipeline an untile uses: the installed one, else the built-in one (made on first use).
const UntilePipeline* current_pipeline(gfx::Device* dev) {
    Scratch& s = scratch();
    // The acquire pairs with the release in set_untile_pipeline, so the structure's contents are
    // visible along with the pointer.
    if (const UntilePipeline* p = s.pipeline.load(std::memory_order_acquire)) return p;
    return dev && make_built_in(s.built_in, *dev) ? &s.built_in.p : nullptr;
}

// What the dispatch needs once the route applies.
struct Plan {
    PoolPart part;
    uint64_t row = 0, linear = 0, bl_size = 0;
    uint32_t block_height = 1, width_blocks = 0, height_blocks = 0, block_width = 1, block_h = 1;
    uint8_t newer = 0;
};

// Makes all earlier writes visible to all later commands. Before the dispatch this covers whatever
// wrote the storage, and after it the shader's output that the image copy reads.
void full_barrier(VkCommandBuffer cmd) {
    auto b = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    auto dep = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &dep);
}

// Returns null once the work is recorded, else a reason, which may be empty. Every check that can
// fail comes before the first command, so a refusal leaves the command buffer as it was.
const char* dispatch(Texture&, gpu::TexGpu& g, Frame& frame, const Plan& p) {
    Scratch& s = scratch();
    gfx::Device* dev = render_device();
    const UntilePipeline* pipe = current_pipeline(dev);
    if (!pipe || !dev) return "";
    const uint64_t align = std::max<uint64_t>(pipe->offset_alignment, 16);
    // A descriptor offset must be a multiple of the device's alignment, so the binding starts
    // lower and the shader skips the rest. With alignment 256 and offset 16016 the binding starts
    // at 15872, and the remaining 144 bytes are pushed as 9 units.
    const uint64_t aligned = p.part.offset / align * align;
    const uint64_t remainder = p.part.offset - aligned;
    if (remainder % 16) return "";
    const uint64_t completed = completed_or_all();
    Slot& slot = s.slots[s.next];
    // The slot next in turn is the one used longest ago. If it is still busy the texture goes to
    // the CPU instead of waiting for the GPU.
    if (slot.serial && slot.serial > completed) return "";
    const uint32_t index = s.next;
    s.next = (s.next + 1) % 16;
    // Buffers only grow here, so a slot that served a large texture also serves smaller ones.
    if (slot.scratch.size < p.linear) {
        if (slot.scratch.buffer) {
            s.bytes.fetch_sub(slot.scratch.size);
            gfx::Buffer old = slot.scratch;
            defer_destroy([dev, old]() mutable { gfx::free_buffer(*dev, old); });
            slot.scratch = gfx::Buffer{};
        }
        if (gfx::alloc_buffer(*dev, p.linear, 0x21, gfx::BUFFER_DEVICE_LOCAL, slot.scratch, "nvn untile") !=
            VK_SUCCESS) {
            // The empty buffer has size 0, so the slot's next turn tries the allocation again.
            slot.scratch = gfx::Buffer{};
            return "";
        }
        s.bytes.fetch_add(p.linear);
    }
    // The range grows by the remainder because the binding starts that much before the data.
    const VkDescriptorBufferInfo infos[2] = {{p.part.buffer, aligned, p.bl_size + remainder},
                                             {slot.scratch.buffer, 0, p.linear}};
    VkWriteDescriptorSet writes[2];
    for (uint32_t i = 0; i < 2; ++i) {
        writes[i] = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = pipe->sets[index];
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    // Allowed only because the slot's last submission has completed: a set must not be updated
    // while pending commands use it.
    gfx::vk_entry_points.vkUpdateDescriptorSets(dev->device, 2, writes, 0, nullptr);
    // The row is a multiple of 16, so adding 48 is enough to round up to whole 64-byte GOBs: 272
    // bytes give 320 / 64 = 5. The block height goes as a shift: 16 gives bit_width(15) = 4, and 1
    // gives 0.
    const uint32_t push[6] = {uint32_t(remainder / 16),
                              uint32_t(p.row / 16),
                              uint32_t(p.linear / 16),
                              uint32_t((p.row + 48) / 64),
                              uint32_t(std::bit_width(p.block_height - 1)),
                              p.newer};
    full_barrier(frame.cmd);
    gfx::vk_entry_points.vkCmdBindPipeline(frame.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->pipeline);
    gfx::vk_entry_points.vkCmdBindDescriptorSets(frame.cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe->layout, 0,
                                                 1, &pipe->sets[index], 0, nullptr);
    gfx::vk_entry_points.vkCmdPushConstants(frame.cmd, pipe->layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                                            sizeof push, push);
    // One group covers 64 units of 16 bytes, rounded up: 1040 bytes are 65 units and take 2
    // groups.
    gfx::vk_entry_points.vkCmdDispatch(frame.cmd, uint32_t((p.linear / 16 + 63) / 64), 1, 1);
    full_barrier(frame.cmd);
    VkBufferImageCopy r{};
    // Vulkan counts these in texels, not blocks. 64 blocks of 4 texels give 256 even when the
    // image is only 254 wide, which keeps the padded rows in step.
    r.bufferRowLength = p.block_width * p.width_blocks;
    r.bufferImageHeight = p.block_h * p.height_blocks;
    r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    r.imageExtent = {g.width, g.height, 1};
    copy_to_image(frame, g, slot.scratch.buffer, {r});
    // From here the slot counts as busy until this frame completes.
    slot.serial = frame.serial;
    slot.present = present_count();
    s.untiles.fetch_add(1, std::memory_order_relaxed);
    s.untiled_bytes.fetch_add(p.linear, std::memory_order_relaxed);
    return nullptr;
}

// Returns null and fills the plan when the GPU route applies, else the reason for the log. The two
// settings are read once per process.
const char* decide(Texture& t, gpu::TexGpu& g, bool every_frame, Plan& plan) {
    static const bool import_mode_setting = get_bool("nvn", "untile_import", false);
    static const bool on = get_bool("nvn", "gpu_untile", true);
    const bool import_mode = every_frame || import_mode_setting;
    if (!on) return "off";
    if (!t.host_address || t.virtual_pool || t.level_count != 1 || t.layer_count != 1 ||
        t.storage_size <= 0xFFFF)
        return "storage, levels or layers";
    // The shader's output is copied into the image as it is, so the image must hold the texture's
    // own format, not a transcoded one.
    if (g.level_count != 1 || g.layer_count != 1 || g.transcoded || !g.format_row ||
        g.format_row->vk_format != g.format || !(g.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
        return "image format or usage";
    const TextureLayout l = compute_texture_layout(t.desc);
    if (!l.valid || (l.format_row && l.format_row->astc) || l.level_count > 1 || l.layer_count > 1)
        return "layout";
    // Linear layouts take the pitch-linear GPU copy, which the submission side has not yet.
    if (!l.block_linear) return "pitch";
    if (!t.block_linear || l.levels.size() != 1) return "layout levels";
    const LevelLayout& v = l.levels[0];
    const uint64_t row = uint64_t(v.columns) * l.bytes_per_block;
    // The shader works in 16-byte units, so a row that is not a whole number of them cannot be
    // expressed.
    if (v.depth != 1 || v.gob_block_depth != 1 || row % 16 || v.block_linear_offset) return "3D or row size";
    const uint64_t linear = row * v.rows;
    if (linear == 0 || linear > kMaxLinear) return "";
    const uint64_t bh = v.gob_block_height;
    // A GOB is 64 bytes by 8 rows, 512 bytes, and rows fill whole blocks. For 256-byte rows, 130
    // rows and a block height of 16 that is 512 * 4 * 16 * 2 = 65536 bytes.
    const uint64_t bl_size = 512 * ((row + 63) / 64) * bh * ((v.rows + 8 * bh - 1) / (8 * bh));
    if (bl_size > t.storage_size) return "storage size";
    // The two lookups differ in whether a pool part may be imported for this use or must have been
    // imported already.
    const PoolPartLookup lookup =
        (import_mode ? g_import_on_use : g_imported_only).load(std::memory_order_acquire);
    const PoolPart part = lookup ? lookup(t.host_address, bl_size) : PoolPart{};
    if (!part.buffer || !part.covers) return import_mode ? "not in a pool" : "pool part not imported";
    // Asked last because it may create the built-in pipeline, which is then made only for a
    // texture that passed every other check.
    if (!current_pipeline(render_device())) return "";
    plan.part = part;
    plan.row = row;
    plan.linear = linear;
    plan.bl_size = bl_size;
    plan.block_height = uint32_t(bh);
    plan.width_blocks = v.columns;
    plan.height_blocks = v.rows;
    plan.block_width = l.block_width;
    plan.block_h = l.block_height;
    plan.newer = l.newer_model;
    return nullptr;
}

} // namespace

void set_pool_part_lookups(PoolPartLookup import_on_use, PoolPartLookup imported_only) {
    g_import_on_use.store(import_on_use, std::memory_order_release);
    g_imported_only.store(imported_only, std::memory_order_release);
}

// Only the pointer is kept, so the structure must outlive its use here. Null goes back to the
// built-in pipeline.
void set_untile_pipeline(const UntilePipeline* pipeline) {
    scratch().pipeline.store(pipeline, std::memory_order_release);
}
bool untile_pipeline_ready() {
    const Scratch& s = scratch();
    return s.pipeline.load(std::memory_order_acquire) != nullptr || s.built_in.p.pipeline;
}

// Frees the buffers at once without looking at serials, so the GPU must have finished with them.
void release_untile_scratch() {
    Scratch& s = scratch();
    gfx::Device* dev = render_device();
    for (Slot& slot : s.slots) {
        if (slot.scratch.buffer && dev) gfx::free_buffer(*dev, slot.scratch);
        slot = Slot{};
    }
    s.next = 0;
    s.bytes.store(0);
    // Exchanging with zero makes the next device's totals start afresh.
    const uint64_t untiles = s.untiles.exchange(0), bytes = s.untiled_bytes.exchange(0);
    if (untiles)
        log_message(LOG_INFO, "nvn.tex", "GPU untile: %llu texture refreshes (%llu MiB) untiled on the GPU",
                    static_cast<unsigned long long>(untiles), static_cast<unsigned long long>(bytes >> 20));
    destroy_built_in(s.built_in); // the next device makes its own
}

uint64_t untile_scratch_bytes() {
    return scratch().bytes.load(std::memory_order_relaxed);
}

bool gpu_untile_impl(Texture& t, gpu::TexGpu& g, Frame& frame, bool every_frame, const char** reason) {
    Plan plan;
    *reason = decide(t, g, every_frame, plan);
    if (!*reason) *reason = dispatch(t, g, frame, plan);
    if (!*reason) return true;
    static std::atomic<uint32_t> lines{0};
    // Small textures fail the first test and do not use up the 12 lines.
    if (t.storage_size > 0xFFFFF && lines.fetch_add(1) < 12)
        log_message(LOG_INFO, "nvn.tex", "texture %u: GPU untile not used (%s): CPU upload", t.id, *reason);
    return false;
}

// Gives back scratch buffers that are no longer in use and recounts the bytes still held.
void untile_scratch_tick(uint32_t present) {
    static const bool idle = get_bool("nvn", "untile_scratch_idle", true);
    static std::once_flag gauge;
    std::call_once(gauge, [] {
        register_gauge("nvn.untile.scratch_mb", [] { return int64_t(untile_scratch_bytes() >> 20); });
        diag::add_hitch_counter("gpu_untiles", [] { return int64_t(scratch().untiles.load()); });
    });
    if (!untile_pipeline_ready()) return;
    Scratch& s = scratch();
    gfx::Device* dev = render_device();
    const uint64_t completed = completed_or_all();
    uint64_t held = 0;
    for (Slot& slot : s.slots) {
        if (!slot.scratch.buffer) continue;
        const bool free = !slot.serial || slot.serial <= completed;
        // A slot last used at present 1000 is given up at 1601. One whose serial has not completed
        // is kept however long it has been idle.
        if (idle && free && dev && (slot.scratch.size > 0x4000000 || present - slot.present >= 601)) {
            gfx::Buffer old = slot.scratch;
            defer_destroy([dev, old]() mutable { gfx::free_buffer(*dev, old); });
            slot = Slot{};
            continue;
        }
        held += slot.scratch.size;
    }
    // The sum over the slots replaces the running count that dispatch keeps.
    s.bytes.store(held);
}

} // namespace zelk::nvn
