// The cost of recording: a draw and a texture bind recorded through their guest thunks
// (argument reads, handle check, lock, the record, end-of-call check) against the Vulkan command
// of the same kind recorded into a command buffer of the driver (the reference: vkCmdDrawIndexed,
// vkCmdBindDescriptorSets of one sampled-image set), on 1 and 8 threads, each thread with its own
// command pool. The command-list writer alone under the same lock shows the thunk's own share.
#include "bench_device.h"

#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/nvn/start/nvn_back_end.h"

#include <benchmark/benchmark.h>

#include <velorecomp/ctx>

#include <mutex>

using namespace zelk::nvn;

namespace {

// Zeroed storage that stands for the guest's command buffer struct. Its address, not that of the
// CommandBuffer object, is what the thunks receive in x[0].
struct alignas(16) Struct {
    uint8_t bytes[256] = {};
};
constexpr int kPerList = 4096;

// One command buffer per thread with plenty of memory; the list starts again every 4096 records.
struct Recording {
    Struct s;
    CommandBuffer* cb;
    // The shell and the procs are installed here, so a benchmark must construct its Recording
    // before it asks nvn_proc_address for an entry point. Within the constructor the struct is
    // initialized first, since handle_obj then finds the object through it.
    explicit Recording(int thread) {
        zelk::nvn::install_nvn_shell();
        zelk::nvn::register_nvn_procs();
        initialize_command_buffer(reinterpret_cast<uint64_t>(&s), 0);
        cb = handle_obj<CommandBuffer>(reinterpret_cast<uint64_t>(&s));
        // Threads get ranges 4 GiB apart and use 2 GiB of each, so they never overlap: thread 0
        // starts at 0x7000000000, thread 1 at 0x7100000000.
        add_command_memory(*cb, 0x7000000000ull + (uint64_t(thread) << 32), 0, 1ull << 31);
        begin_recording(*cb);
    }
    // The struct is a member and outlives this body, so its address is still valid for the
    // finalize call. Recording is closed first, mirroring the constructor.
    ~Recording() {
        end_recording(*cb);
        finalize_command_buffer(reinterpret_cast<uint64_t>(&s));
    }
    // Called once after each record, with a counter the caller owns and starts at 0. Calls 1 to
    // 4095 only count; call 4096 sets the counter back to 0 and empties the list, so memory stays
    // bounded however many iterations run.
    void next(int& n) {
        if (++n < kPerList) return;
        n = 0;
        // The append benchmarks hold this same lock while they write and close that scope before
        // calling next(), so one thread never asks for it twice.
        SpinGuard g(cb->lock);
        cb->list->bytes.clear();
        // The used count goes back together with the bytes; otherwise it would keep growing over
        // the run while the list stayed short.
        cb->command_used = 0;
    }
};

// A command buffer of the driver per thread, begun again every 4096 commands like the lists.
struct VulkanRecording {
    VkDevice dev = bench::device().device;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    explicit VulkanRecording() {
        const auto& vk = zelk::gfx::vk_entry_points;
        VkCommandPoolCreateInfo pi{};
        pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // This flag is what permits next() to reset the buffer on its own; without it only the
        // whole pool could be reset.
        pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pi.queueFamilyIndex = bench::device().queue_family;
        vk.vkCreateCommandPool(dev, &pi, nullptr, &pool);
        VkCommandBufferAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        ai.commandPool = pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        vk.vkAllocateCommandBuffers(dev, &ai, &cb);
        begin();
    }
    // Destroying the pool also frees the command buffer allocated from it, so there is no separate
    // free.
    ~VulkanRecording() {
        const auto& vk = zelk::gfx::vk_entry_points;
        vk.vkEndCommandBuffer(cb);
        vk.vkDestroyCommandPool(dev, pool, nullptr);
    }
    // Expects a buffer that is not recording: fresh from allocation in the constructor, or just
    // reset in next().
    void begin() {
        VkCommandBufferBeginInfo bi{};
        bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        zelk::gfx::vk_entry_points.vkBeginCommandBuffer(cb, &bi);
    }
    // Keeps the same count as Recording::next(), so both sides spread their restart cost over 4096
    // commands. The buffer is never submitted, so it can be reset at once without waiting for a
    // fence.
    void next(int& n) {
        if (++n < kPerList) return;
        n = 0;
        const auto& vk = zelk::gfx::vk_entry_points;
        vk.vkEndCommandBuffer(cb);
        vk.vkResetCommandBuffer(cb, 0);
        begin();
    }
};

// One descriptor set of one sampled image and its pipeline layout, one per thread (as each
// game thread binds its own).
struct TextureSet {
    VkDevice dev = bench::device().device;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // Each object needs the one before it: the pipeline layout and the set are both made from
    // set_layout, and the set also needs the pool.
    TextureSet() {
        const auto& vk = zelk::gfx::vk_entry_points;
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
        VkDescriptorSetLayoutCreateInfo li{};
        li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        li.bindingCount = 1;
        li.pBindings = &b;
        vk.vkCreateDescriptorSetLayout(dev, &li, nullptr, &set_layout);
        VkPipelineLayoutCreateInfo pli{};
        pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        pli.setLayoutCount = 1;
        pli.pSetLayouts = &set_layout;
        vk.vkCreatePipelineLayout(dev, &pli, nullptr, &layout);
        // The pool holds exactly one set with one sampled image, so a second allocation from it
        // would exceed its limits.
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1};
        VkDescriptorPoolCreateInfo dpi{};
        dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        dpi.maxSets = 1;
        dpi.poolSizeCount = 1;
        dpi.pPoolSizes = &size;
        vk.vkCreateDescriptorPool(dev, &dpi, nullptr, &pool);
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = pool;
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &set_layout;
        vk.vkAllocateDescriptorSets(dev, &ai, &set);
    }
    // The set goes with its pool and needs no call of its own.
    ~TextureSet() {
        const auto& vk = zelk::gfx::vk_entry_points;
        vk.vkDestroyDescriptorPool(dev, pool, nullptr);
        vk.vkDestroyPipelineLayout(dev, layout, nullptr);
        vk.vkDestroyDescriptorSetLayout(dev, set_layout, nullptr);
    }
};

// Each benchmark thread runs this whole function, so the Recording, the context and the counter
// are private to it. Construction lies outside the timed loop.
void BM_DrawThroughThunk(benchmark::State& state) {
    Recording r(state.thread_index());
    const uint64_t fn = zelk::nvn::nvn_proc_address("nvnCommandBufferDrawElements");
    GuestContext c{};
    int n = 0;
    for (auto _ : state) {
        c.x[0] = reinterpret_cast<uint64_t>(&r.s);
        // The same draw as in BM_DrawAppend: 4, 2, 6 and 0x20000 go to the writer there too. Keep
        // the two in step, or their difference no longer shows the thunk's share.
        c.x[1] = 4, c.x[2] = 2, c.x[3] = 6, c.x[4] = 0x20000;
        call_indirect(&c, fn);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time is used so that the item rate at 8 threads reflects elapsed time rather than CPU time
// added up over the threads.
BENCHMARK(BM_DrawThroughThunk)->Threads(1)->Threads(8)->UseRealTime();

void BM_DrawAppend(benchmark::State& state) {
    Recording r(state.thread_index());
    int n = 0;
    for (auto _ : state) {
        {
            // The guard covers only the write and is released before next(), which takes the lock
            // itself.
            SpinGuard g(r.cb->lock);
            write_draw_elements(*r.cb->list, 4, 2, 6, 1, 0, 0, 0x20000);
        }
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_DrawVulkan(benchmark::State& state) {
    VulkanRecording r;
    // The entry point is copied to a local, so the loop does not go through the table for each
    // call.
    const auto draw = zelk::gfx::vk_entry_points.vkCmdDrawIndexed;
    int n = 0;
    for (auto _ : state) {
        // Six indices and one instance, matching the 6 and the 1 given to write_draw_elements.
        draw(r.cb, 6, 1, 0, 0, 0);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawVulkan)->Threads(1)->Threads(8)->UseRealTime();

void BM_BindThroughThunk(benchmark::State& state) {
    Recording r(state.thread_index());
    const uint64_t fn = zelk::nvn::nvn_proc_address("nvnCommandBufferBindTexture");
    GuestContext c{};
    int n = 0;
    for (auto _ : state) {
        c.x[0] = reinterpret_cast<uint64_t>(&r.s);
        // The same values as in BM_BindAppend: 4, 1 and the handle 0x100001.
        c.x[1] = 4, c.x[2] = 1, c.x[3] = 0x100001;
        call_indirect(&c, fn);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindThroughThunk)->Threads(1)->Threads(8)->UseRealTime();

void BM_BindAppend(benchmark::State& state) {
    Recording r(state.thread_index());
    // The writer takes the handle by address, so it needs a variable rather than a literal.
    const uint64_t handle = 0x100001;
    int n = 0;
    for (auto _ : state) {
        {
            SpinGuard g(r.cb->lock);
            write_bind_textures(*r.cb->list, kOpBindTextures, 4, 1, 1, &handle);
        }
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_BindVulkan(benchmark::State& state) {
    // Declared before the recording so that it is destroyed after it: the command buffer that
    // refers to this set and layout is gone before they are.
    const TextureSet t;
    VulkanRecording r;
    const auto bind = zelk::gfx::vk_entry_points.vkCmdBindDescriptorSets;
    int n = 0;
    for (auto _ : state) {
        bind(r.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, t.layout, 0, 1, &t.set, 0, nullptr);
        r.next(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BindVulkan)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
