/*
 * Finds or makes the whole pipeline for a draw's GraphicsKey. graphics_pipeline looks in a table
 * first, then asks the prewarm, then gpl_link, and last compiles a whole pipeline at the draw. The
 * outcome is stored, failures included, while a skipped draw stores nothing and so tries again.
 * Upgrades published by the background thread are swapped in on later lookups.
 */
#include "gfx/nvn/pipelines/graphics_pipelines.h"

#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/gpl_link.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/pipelines/prewarm/prewarm.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

using gfx::vk_entry_points;

namespace {

// A null pipeline is a remembered failure, so its draws are skipped without another compile.
// retry_frame 0 means no retry.
struct PipelineEntry {
    GraphicsKey key;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipeline optimised = VK_NULL_HANDLE; // only while the A/B comparison is on
    std::shared_ptr<PipeUpgrade> upgrade;
    uint64_t retry_frame = 0;
};

// Each list holds the keys that share one hash, so a lookup must still compare the full key.
struct PipelineMap {
    std::unordered_map<uint64_t, std::vector<PipelineEntry>> lists;
    std::atomic<uint64_t (*)()> frames{nullptr};
};

PipelineMap& pipeline_map() {
    // Never destroyed: the back end's tear-down may run from a static destructor after
    // this state's own would have run.
    static PipelineMap* m = new PipelineMap;
    return *m;
}

bool out_of_memory(VkResult r) {
    return r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

} // namespace

void set_frame_counter(uint64_t (*counter)()) {
    pipeline_map().frames.store(counter);
}
// Without a counter the frame stays 0, so a pending retry never comes due.
uint64_t frame_count() {
    auto counter = pipeline_map().frames.load();
    return counter ? counter() : 0;
}

VkPipeline graphics_pipeline(const GraphicsKey& key, const ProgLayout& layout) {
    load_pipeline_cache();
    PipelineMap& m = pipeline_map();
    std::vector<PipelineEntry>& list = m.lists[hash_key_words(key)];
    // An entry that ran out of memory leaves the map once its retry frame has come.
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Removing the failed entry lets the code below treat the key as new and build it again.
        // The loop must stop after the erase, which invalidates the iterator.
        if (!it->pipeline && it->retry_frame && frame_count() >= it->retry_frame && it->key == key) {
            list.erase(it);
            pipeline_keys_gauge().sub(1);
            break;
        }
    }
    for (PipelineEntry& e : list) {
        if (!(e.key == key)) continue;
        count_pipeline(PipelineCount::cache_hit);
        // State 0 is still queued or building; anything else lets the swap happen before the
        // handle is returned.
        if (e.upgrade && e.upgrade->state.load(std::memory_order_acquire) != 0)
            gpl_take_upgrade(e.pipeline, e.optimised, e.upgrade);
        return e.optimised && gpl_ab_window() ? e.optimised : e.pipeline;
    }
    // A recorded key may be built (or being built) by the prewarm already.
    start_prewarm();
    std::shared_ptr<PipeUpgrade> upgrade;
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool skip = false;
    // The draw may be skipped for a running prewarm build only if the user turned waiting off and
    // a frame has started recently.
    const bool may_defer = !get_bool("nvn", "prewarm_wait", true) && frame_started_recently();
    if (prewarm_take(
            key, pipeline, [&] { return parts_ready(key, layout); }, &upgrade, may_defer ? &skip : nullptr)) {
        pipeline_keys_gauge().add(1);
        pipelines_gauge().add(1);
        // A pipeline from the prewarm is stored without an upgrade slot.
        list.push_back({key, pipeline, VK_NULL_HANDLE, {}, 0});
        return pipeline;
    }
    if (skip) return VK_NULL_HANDLE; // its build is running: a later draw takes it
    // With the prewarm's upgrade slot the whole pipeline comes from its job, not from an
    // optimised link.
    const bool from_prewarm = upgrade != nullptr;
    bool deferred = false;
    pipeline = gpl_link(key, layout, from_prewarm ? nullptr : &upgrade, &deferred);
    if (deferred) return VK_NULL_HANDLE; // the next draw of this key tries again
    // Placed after the deferral check, so a draw that keeps being deferred does not record its key
    // each time.
    record_key(key);
    pipeline_keys_gauge().add(1);
    if (pipeline) {
        pipelines_gauge().add(1);
        list.push_back({key, pipeline, VK_NULL_HANDLE, std::move(upgrade), 0});
        return pipeline;
    }
    pipeline = build_whole_pipeline(key, layout);
    if (pipeline) {
        pipelines_gauge().add(1);
        built_at_draw().fetch_add(1);
        // The slot is empty unless the prewarm supplied one, since gpl_link fills it only when it
        // links.
        list.push_back({key, pipeline, VK_NULL_HANDLE, std::move(upgrade), 0});
        return pipeline;
    }
    // Read straight after the failed build, before another creation can replace the result.
    const VkResult r = last_pipeline_result();
    uint64_t retry = 0;
    if (out_of_memory(r)) {
        // A failure at frame 1000 is tried again at the first draw from frame 1000 plus the
        // constant on.
        retry = frame_count() + kOutOfMemoryRetryFrames;
        log_message(LOG_WARN, "nvn.pipe",
                    "graphics pipeline: out of memory (%d); its draws are skipped and it is built again in "
                    "%llu frames",
                    int(r), (unsigned long long)kOutOfMemoryRetryFrames);
    }
    // Other failures keep retry 0 and stay in the table: the same input would fail again, and at
    // every draw.
    list.push_back({key, VK_NULL_HANDLE, VK_NULL_HANDLE, {}, retry});
    return VK_NULL_HANDLE;
}

// Null means either an unknown key or a stored failure. No upgrade is taken here.
VkPipeline find_graphics_pipeline(const GraphicsKey& key) {
    auto it = pipeline_map().lists.find(hash_key_words(key));
    if (it == pipeline_map().lists.end()) return VK_NULL_HANDLE;
    for (const PipelineEntry& e : it->second)
        if (e.key == key) return e.pipeline;
    return VK_NULL_HANDLE;
}

// Appends without looking for an existing entry; lookups return the first match, so the key should
// not be in the table yet.
void store_graphics_pipeline(const GraphicsKey& key, VkPipeline pipeline) {
    pipeline_map().lists[hash_key_words(key)].push_back({key, pipeline, VK_NULL_HANDLE, {}, 0});
    pipeline_keys_gauge().add(1);
}

size_t graphics_pipeline_entries() {
    size_t n = 0;
    for (const auto& [h, list] : pipeline_map().lists)
        n += list.size();
    return n;
}

void release_graphics_pipelines() {
    PipelineMap& m = pipeline_map();
    gfx::Device* d = pipe_device();
    for (auto& [h, list] : m.lists)
        for (PipelineEntry& e : list)
            if (d) {
                // Vulkan ignores a null handle here, so failed entries and unused optimised slots
                // need no check.
                vk_entry_points.vkDestroyPipeline(d->device, e.pipeline, nullptr);
                vk_entry_points.vkDestroyPipeline(d->device, e.optimised, nullptr);
                // A finished upgrade nobody took.
                if (e.upgrade && e.upgrade->state.load(std::memory_order_acquire) == 1)
                    vk_entry_points.vkDestroyPipeline(d->device, e.upgrade->pipeline, nullptr);
            }
    // The handles are destroyed first, since clearing the lists drops the last record of them.
    m.lists.clear();
    pipeline_keys_gauge().store(0);
    pipelines_gauge().store(0);
}

} // namespace zelk::nvn
