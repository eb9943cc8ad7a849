/*
 * Finds or builds the compute pipeline for a dispatch, and builds pipelines ahead on the compile
 * threads. compute_prebuild records a job per shader and queues it; compute_pipeline_for later
 * looks in the render thread's map, then takes over, waits for or skips that job, and otherwise
 * builds on the spot. Job states and statistics are guarded by one mutex, the retyped shader
 * modules by another, and the pipeline and retry maps by none, as only the render thread may touch
 * them. Release must come after the compile threads have stopped.
 */
#include "gfx/nvn/pipelines/compute_pipelines.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/compile_pacing.h"
#include "gfx/nvn/pipelines/compile_threads.h"
#include "gfx/nvn/pipelines/graphics_pipelines.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipe_stats.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/pipelines/pipeline_hooks.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/spirv/int_fetch_retype.h"
#include "gfx/vulkan/vk_device.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using gfx::vk_struct;

namespace {

// The shader is compared by address, and the words by value and order, so the same samplers listed
// in another order form a different key.
struct ComputeKey {
    const ShaderInfo* shader;
    VkPipelineLayout layout;
    std::vector<uint32_t> words;
    bool operator<(const ComputeKey& o) const {
        return std::tie(shader, layout, words) < std::tie(o.shader, o.layout, o.words);
    }
};

// Shared by the table and the queued closure, so it outlives its table entry. The state changes
// only under the tables' mutex: 0 goes to 1 and then 2 on a compile thread, or to 3 when a
// dispatch builds the pipeline itself.
struct CompJob {
    uint32_t state = 0; // 0 queued, 1 building, 2 done, 3 cancelled
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
};

struct ComputeTables {
    std::map<ComputeKey, VkPipeline> pipelines; // render thread
    std::map<ComputeKey, uint64_t> retry;       // render thread
    std::mutex mutex;                           // the prebuild table and the statistics
    std::condition_variable cv;
    std::unordered_map<const ShaderInfo*, std::shared_ptr<CompJob>> prebuilt;
    ComputeAhead ahead;
    std::mutex variant_mutex;
    // Holds a null module for a variant that could not be made, so the attempt is not repeated.
    std::map<std::pair<const ShaderInfo*, std::vector<uint32_t>>, VkShaderModule> variants;
};

ComputeTables& tables() {
    // Never destroyed: the back end's tear-down may run from a static destructor after
    // this state's own would have run.
    static ComputeTables* t = new ComputeTables;
    return *t;
}

const char* name_of(const ShaderInfo* s) {
    return s ? s->key.c_str() : "-";
}

void compute_ahead_job(const ShaderInfo* shader, const std::shared_ptr<CompJob>& job) {
    ComputeTables& t = tables();
    {
        std::lock_guard<std::mutex> g(t.mutex);
        // A dispatch has taken the build over (state 3), so there is nothing left to do.
        if (job->state != 0) return;
        job->state = 1;
    }
    const uint64_t start = now_ns();
    ProgramKey key;
    key.stages[5] = shader;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    // The build runs without the mutex, so that dispatches and other jobs are not held up by a
    // slow driver compile.
    if (const ProgLayout* l = make_prog_layout(key))
        if (VkShaderModule m = module_for(shader)) {
            layout = l->pipeline_layout;
            pipeline = build_compute_pipeline(shader, layout, m);
        }
    {
        std::lock_guard<std::mutex> g(t.mutex);
        job->pipeline = pipeline;
        // A failed build leaves a null layout. It does not match the layout of the dispatch, which
        // then tries the build itself.
        job->layout = pipeline ? layout : VK_NULL_HANDLE;
        // Set after failures as well, because a waiting dispatch wakes only on state 2.
        job->state = 2;
        ++t.ahead.built;
        t.ahead.build_ms += double(now_ns() - start) / 1e6;
    }
    t.cv.notify_all();
}

} // namespace

uint32_t int_sampler_word(const IntSampler& s) {
    // Bit 0 is the signedness, the binding starts at bit 1 and the set at bit 17, so a binding
    // must stay below 65536 to keep clear of the set. Set 1, binding 3, signed gives 131072 + 6 +
    // 1 = 131079.
    return s.set << 17 | s.binding << 1 | uint32_t(s.is_signed);
}

ComputeMode compute_mode_for(const std::string& text) {
    if (text == "off" || text == "false" || text == "0") return ComputeMode::off;
    // Only "skip" avoids waiting; other text, including the default "prebuild", waits for a build
    // in progress.
    return text == "skip" ? ComputeMode::skip : ComputeMode::wait;
}

ComputeMode compute_mode() {
    static const ComputeMode mode = compute_mode_for(get_string("nvn", "compute_async", "prebuild"));
    return mode;
}

// Runs on the compile threads and on the render thread. Returns null on failure and leaves the
// reason in last_pipeline_result; the new pipeline belongs to the caller.
VkPipeline build_compute_pipeline(const ShaderInfo* shader, VkPipelineLayout layout, VkShaderModule module) {
    load_pipeline_cache();
    gfx::Device* d = pipe_device();
    // Replaced before the device test, so an early return does not leave the result of an earlier
    // build behind.
    last_pipeline_result() = VK_ERROR_UNKNOWN;
    if (!d) return VK_NULL_HANDLE;
    void* robust = const_cast<void*>(robust_ubo_info());
    auto info =
        vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO, robust);
    info.stage = vk_struct<VkPipelineShaderStageCreateInfo>(
        VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, robust);
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = layout;
    // Declared at function level so that it is still alive at the create call if the stage
    // structure points to it.
    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required{};
    apply_guest_subgroup(info.stage, required);
    compiles_in_flight().fetch_add(1);
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkResult r;
    {
        const VkPipelineCache cache = pipeline_cache_handle();
        // A shared hold lets several builds use the cache together while keeping out a holder of
        // the exclusive lock. It is deferred because it is needed only with a cache and with
        // locking switched on.
        std::shared_lock<std::shared_mutex> held(cache_lock(), std::defer_lock);
        if (cache && cache_lock_on()) held.lock();
        r = vk_entry_points.vkCreateComputePipelines(d->device, cache, 1, &info, nullptr, &pipeline);
    }
    compiles_in_flight().fetch_sub(1);
    last_pipeline_result() = r;
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.pipe", "compute pipeline failed for %s", name_of(shader));
        return VK_NULL_HANDLE;
    }
    count_pipeline(PipelineCount::created);
    pipelines_created_gauge().add(1);
    mark_cache_changed(true);
    return pipeline;
}

// Returns true only if a new job was queued. A shader whose job is still in the table is refused,
// so it is not built twice ahead.
bool compute_prebuild(const ShaderInfo* shader) {
    if (!shader || compute_mode() == ComputeMode::off) return false;
    ComputeTables& t = tables();
    auto job = std::make_shared<CompJob>();
    {
        std::lock_guard<std::mutex> g(t.mutex);
        if (!t.prebuilt.emplace(shader, job).second) return false;
    }
    // Called without the tables' mutex, so that this mutex and the one of the compile queues are
    // never nested here.
    if (!queue_compute_job([shader, job] { compute_ahead_job(shader, job); })) {
        std::lock_guard<std::mutex> g(t.mutex);
        // Libraries are off or shut down: the entry goes, as no thread will run its job.
        t.prebuilt.erase(shader);
        return false;
    }
    std::lock_guard<std::mutex> g(t.mutex);
    ++t.ahead.queued;
    return true;
}

// Returns the shader module whose listed samplers read integer textures, made once per shader and
// word list. The words must come from the same samplers, as they are the key while the samplers
// drive the rewrite.
VkShaderModule int_sampler_variant(const ShaderInfo* shader, const std::vector<IntSampler>& samplers,
                                   const std::vector<uint32_t>& words) {
    ComputeTables& t = tables();
    // Held through the rewrite, so two threads cannot make the same module twice.
    std::lock_guard<std::mutex> g(t.variant_mutex);
    auto key = std::make_pair(shader, words);
    auto it = t.variants.find(key);
    if (it != t.variants.end()) return it->second;
    std::string text;
    std::vector<gfx::spirv::RetypeRequest> requests;
    for (const IntSampler& s : samplers) {
        text += " set " + std::to_string(s.set) + " binding " + std::to_string(s.binding) +
                (s.is_signed ? " (int)" : " (uint)");
        requests.push_back({s.set, s.binding, uint8_t(s.is_signed)});
    }
    gfx::spirv::Words out;
    VkShaderModule module = VK_NULL_HANDLE;
    if (gfx::spirv::retype_sampled_images(shader->words, requests, out)) {
        module = make_shader_module(out, shader->key.c_str());
        log_message(LOG_INFO, "nvn.pipe", "%s: integer sampler variant:%s", shader->key.c_str(),
                    text.c_str());
    } else {
        log_message(
            LOG_WARN, "nvn.pipe",
            "%s: the samplers%s read integer textures but could not be retyped; they get the dummy view",
            shader->key.c_str(), text.c_str());
    }
    // A null result is stored too, so a shader that cannot be retyped is tried and warned about
    // only once.
    t.variants.emplace(std::move(key), module);
    return module;
}

// Render thread only, as the pipeline and retry maps are read without a lock. A null return means
// that the dispatch has no pipeline for now.
VkPipeline compute_pipeline_for(const ShaderInfo* shader, const ProgLayout& layout,
                                const std::vector<IntSampler>& samplers) {
    load_pipeline_cache();
    ComputeTables& t = tables();
    ComputeKey key{shader, layout.pipeline_layout, {}};
    for (const IntSampler& s : samplers)
        key.words.push_back(int_sampler_word(s));
    auto found = t.pipelines.find(key);
    if (found != t.pipelines.end()) {
        if (found->second) return found->second;
        auto retry = t.retry.find(key);
        // A stored null is a failed build. Without a retry entry it stays failed; with one, null
        // is returned until its frame is reached, and then both entries are removed and the build
        // runs again.
        if (retry == t.retry.end() || frame_count() < retry->second) return VK_NULL_HANDLE;
        t.retry.erase(retry);
        t.pipelines.erase(found);
        // Balances the add in store, which counts this key a second time.
        compute_keys_gauge().sub(1);
    }
    // Failures are stored as null and count as keys, but not as held pipelines.
    auto store = [&](VkPipeline p) {
        if (p) pipelines_gauge().add(1);
        t.pipelines[key] = p;
        compute_keys_gauge().add(1);
        return p;
    };
    // Jobs are built from the unchanged shader module, so they cannot serve a key with integer
    // samplers.
    if (key.words.empty() && compute_mode() != ComputeMode::off) {
        std::unique_lock<std::mutex> lock(t.mutex);
        auto it = t.prebuilt.find(shader);
        if (it != t.prebuilt.end()) {
            std::shared_ptr<CompJob> job = it->second;
            if (job->state == 0) {
                // Not started yet: building here avoids waiting behind the queue, and the compile
                // thread drops the job when it sees state 3.
                job->state = 3;
                t.prebuilt.erase(it);
                ++t.ahead.built_by_dispatch;
            } else {
                if (job->state == 1) {
                    // Nothing is stored on a skip, so the next dispatch looks at the same job
                    // again. When no frame has started within 100 ms, even skip mode waits.
                    if (compute_mode() == ComputeMode::skip && frame_started_recently()) {
                        ++t.ahead.skipped;
                        return VK_NULL_HANDLE;
                    }
                    const uint64_t start = now_ns();
                    // The wait releases the mutex, which the compile thread needs to publish its
                    // result.
                    t.cv.wait(lock, [&] { return job->state == 2; });
                    ++t.ahead.waited;
                    t.ahead.wait_ms += double(now_ns() - start) / 1e6;
                }
                // Erased by key, because an insertion during the wait may have rehashed the table
                // and made the iterator invalid.
                t.prebuilt.erase(shader);
                // The job made its own layout from the shader alone. If it differs from the one of
                // this dispatch, the pipeline is destroyed below and built again with the right
                // one.
                if (job->layout == layout.pipeline_layout) {
                    ++t.ahead.taken;
                    lock.unlock();
                    return store(job->pipeline);
                }
                lock.unlock();
                if (job->pipeline)
                    if (gfx::Device* d = pipe_device())
                        vk_entry_points.vkDestroyPipeline(d->device, job->pipeline, nullptr);
            }
        }
    }
    VkShaderModule module =
        key.words.empty() ? module_for(shader) : int_sampler_variant(shader, samplers, key.words);
    // Without a module no build runs, so an old out-of-memory result must not be left to trigger a
    // retry.
    last_pipeline_result() = VK_ERROR_UNKNOWN;
    VkPipeline pipeline =
        module ? build_compute_pipeline(shader, layout.pipeline_layout, module) : VK_NULL_HANDLE;
    const VkResult r = last_pipeline_result();
    // Only memory shortage gets a retry entry; other failures stay stored as null until release.
    if (!pipeline && (r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY)) {
        t.retry[key] = frame_count() + kOutOfMemoryRetryFrames;
        log_message(LOG_WARN, "nvn.pipe",
                    "compute pipeline for %s: out of memory (%d); its dispatches are skipped and it is built "
                    "again in %llu frames",
                    name_of(shader), int(r), (unsigned long long)kOutOfMemoryRetryFrames);
    }
    return store(pipeline);
}

ComputeAhead compute_ahead() {
    std::lock_guard<std::mutex> g(tables().mutex);
    return tables().ahead;
}

size_t compute_pipeline_keys() {
    // Counts failed keys as well. It takes no lock, so it belongs on the render thread.
    return tables().pipelines.size();
}

// Needs the compile threads stopped, since a job still running would finish into an entry already
// dropped here. Pending GPU work must be done with the pipelines too, as Vulkan requires.
void release_compute_pipelines() {
    ComputeTables& t = tables();
    gfx::Device* d = pipe_device();
    {
        std::lock_guard<std::mutex> g(t.mutex);
        // These are results that no dispatch has taken; taken ones were moved to the pipeline map,
        // so no handle is destroyed twice.
        for (auto& [shader, job] : t.prebuilt)
            if (job->pipeline && d) vk_entry_points.vkDestroyPipeline(d->device, job->pipeline, nullptr);
        t.prebuilt.clear();
        t.ahead = {};
    }
    for (auto& [key, p] : t.pipelines)
        if (p && d) vk_entry_points.vkDestroyPipeline(d->device, p, nullptr);
    t.pipelines.clear();
    t.retry.clear();
    std::lock_guard<std::mutex> g(t.variant_mutex);
    for (auto& [key, m] : t.variants)
        if (m && d) vk_entry_points.vkDestroyShaderModule(d->device, m, nullptr);
    t.variants.clear();
    compute_keys_gauge().store(0);
}

} // namespace zelk::nvn
