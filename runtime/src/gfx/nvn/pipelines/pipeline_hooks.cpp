/*
 * Forwards pipeline events and requests to the installed hook functions, with a fallback for each
 * while its pointer is null. set_pipeline_hooks stores the pointers with release order and the
 * callers load them with acquire, so what was written before the install is visible to the hook
 * that runs.
 */
#include "gfx/nvn/pipelines/pipeline_hooks.h"

#include <atomic>

namespace zelk::nvn {

namespace {

// Read on the compile threads and the render thread: each hook on its own.
std::atomic<void (*)(PipelineCount)> g_count{nullptr};
std::atomic<uint64_t (*)()> g_presents{nullptr};
std::atomic<void (*)(std::function<void()>)> g_retire{nullptr};
std::atomic<VkDescriptorSetLayout (*)()> g_pool_set_layout{nullptr};

} // namespace

void set_pipeline_hooks(const PipelineHooks& hooks) {
    g_count.store(hooks.count, std::memory_order_release);
    g_presents.store(hooks.presents, std::memory_order_release);
    g_retire.store(hooks.retire, std::memory_order_release);
    g_pool_set_layout.store(hooks.pool_set_layout, std::memory_order_release);
}

void count_pipeline(PipelineCount what) {
    if (auto count = g_count.load(std::memory_order_acquire)) count(what);
}

uint64_t presents_so_far() {
    // Loaded once into a local, so a hook cleared by another thread cannot become null between the
    // test and the call.
    auto presents = g_presents.load(std::memory_order_acquire);
    return presents ? presents() : 0;
}

void retire_pipeline_object(std::function<void()> job) {
    if (auto retire = g_retire.load(std::memory_order_acquire)) return retire(std::move(job));
    job();
}

VkDescriptorSetLayout pool_set_layout() {
    auto layout = g_pool_set_layout.load(std::memory_order_acquire);
    return layout ? layout() : VK_NULL_HANDLE;
}

} // namespace zelk::nvn
