// The NVN back end's start-up step: the GPU context comes up (submit/gpu_context.h) and the
// implementations of the families built so far replace their rows' logging stubs.
#include "gfx/nvn/start/nvn_back_end.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/astc_gpu.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/gpu_untile.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_upgrade.h"
#include "gfx/vulkan/gpu_vendor.h"

#include "core/log.h"
#include "diag/run_summary.h"
#include "gfx/nvn/api/nvn_proc_table.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/resource_procs.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_procs.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/record/recorder.h"
#include "gfx/nvn/record/recording_procs.h"
#include "gfx/nvn/shaders/program_procs.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/nvn/start/back_end_hooks.h"
#include "gfx/nvn/start/initialisers.h"
#include "gfx/nvn/submit/device_procs.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_procs.h"
#include "gfx/vulkan/vk_device.h"

#include <mutex>

namespace zelk::nvn {
namespace {

// With the queue idle: the pipelines (threads, cache save, objects), then the shader modules
// they were made from, while the device still exists. Once: the pipelines' device is unset
// after, and a process whose back end never came up (a test's) has none to release on.
void release_pipelines_and_modules() {
    if (!pipe_device()) return;
    release_pipeline_objects();
    release_shader_modules();
    set_pipe_device(nullptr);
}

constexpr NvnProcImpl kShellProcs[] = {
    {"nvnLoadCProcs", nvn_noop_proc, 'v', "pp"},
    {"nvnSetExternalDebuggerEnabledNVX", nvn_noop_proc, 'v', "p"},
};

// One batch per family; the families of later stages add theirs here.
using Batch = void (*)();
constexpr Batch kBatches[] = {
    register_device_procs,
    register_pool_procs,
    register_initialiser_procs,
    register_recording_core_procs,
    register_recording_state_procs,
    register_recording_work_procs,
    register_program_procs,
    register_texture_procs,
    register_texture_object_procs,
    register_sampler_procs,
    register_state_procs,
    register_dlss_procs,
    [] { register_nvn_batch(kShellProcs); },
};

} // namespace

void register_nvn_procs() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (Batch b : kBatches)
            b();
    });
}

bool install_nvn_back_end(const BackEndOptions& options) {
    install_back_end_hooks();
    if (!options.device || !bring_up(options.device, options.renderer, options.limiter, options.keep_aspect))
        return false;
    set_module_device(
        {options.device->device, options.device->shader_float64, options.device->shader_atomic_float_add});
    gfx::set_gpu_vendor(options.device->properties.vendorID);
    set_pipe_device(options.device);
    set_render_device(options.device); // texture images are made on it
    // The GPU untile reads texture storage from the pools' imported memory: importing on first
    // use, or only where an import exists.
    set_pool_part_lookups(
        [](uint64_t address, uint64_t size) {
            const nvn::BufRef r = nvn::buffer_at(address, size);
            return r.buffer && r.buffer != nvn::dummy_buffer()
                       ? PoolPart{r.buffer, r.offset, r.reachable, r.covers}
                       : PoolPart{};
        },
        [](uint64_t address, uint64_t size) {
            const nvn::BufRef r = nvn::imported_buffer_at(address, size);
            return PoolPart{r.buffer, r.offset, r.reachable, r.covers};
        });
    // A texture's residency copies end the open pass as the replay's transfers do.
    set_transfer_pass_end(end_pass_for_transfer);
    rearm_astc_gpu();
    // After the back end's own end step (registered by its bring-up): the upload ring goes while
    // the device and the allocator still exist.
    static std::once_flag ring_step;
    std::call_once(ring_step, [] {
        add_run_end_step(shut_down_staging_ring);
        add_run_end_step(release_untile_scratch);
    });
    // The GPU transcoder's pipelines and scratch go with the device too (a set-up still running
    // in the background is waited for).
    static std::once_flag astc_step;
    std::call_once(astc_step, [] { add_run_end_step(reset_astc_gpu); });
    // Also after that step (the queue is idle then): the pipelines' threads stop and the cache is
    // saved while the driver is still loaded; at static destruction it no longer is.
    static std::once_flag pipe_step;
    std::call_once(pipe_step, [] { add_run_end_step(release_pipelines_and_modules); });
    if (!options.install_entry_points) return true;
    install_nvn_shell();
    register_nvn_procs();
    log_message(LOG_INFO, "nvn", "NVN back end installed: %zu of %zu entry points implemented",
                count_implemented_procs(), nvn_proc_count());
    return true;
}

bool nvn_back_end_running() {
    return gpu_context_running();
}

// Counters 0-19, the pool layer's count (none until memory pools are imported), then 20-21.
BackendCounters nvn_backend_stats() {
    BackendCounters out{};
    if (!gpu_context_running()) return out;
    const GpuCounterValues v = gpu_counters();
    for (size_t i = 0; i < 20; ++i)
        out[i] = v[i];
    out[20] = 0;
    out[21] = v[kCntUnsupportedNotes];
    out[22] = v[kCntSubmitNs];
    return out;
}

std::string unsupported_operations_list() {
    return describe_unsupported();
}

void tear_down() {
    // Upgrades stop and finished preparation results go before the transcoder and the textures.
    stop_upgrades();
    drain_texprep_results();
    const bool was_running = gpu_context_running();
    tear_down_gpu_context();
    // The queue is idle now: no submission can still use a pipeline or an upload slice. The
    // upload ring goes with the device it was made on (a later device makes its own); without a
    // running context its device may already be gone, and the run's end step frees it.
    if (was_running) shut_down_staging_ring();
    release_untile_scratch();
    release_pipelines_and_modules();
    reset_astc_gpu();
    set_render_device(nullptr);
    forget_astc_bc_decision(); // the next device decides again
}

} // namespace zelk::nvn
