// GPU timing of submissions (timestamp queries read one slot cycle later, so they never wait),
// labelled pass timestamps, and the GPU checkpoints handed the back end's device and present count.
#include "gfx/nvn/submit/gpu_context_hooks.h"
#include "gfx/nvn/submit/gpu_state.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

// Queries 0 and 1 of a slot's range hold the submission's start and end. Pair k takes queries 2 +
// 2k and 3 + 2k, so 15 pairs fill the range exactly: 2 + 2 * 15 = 32.
constexpr uint32_t kSlotQueries = 32;
constexpr uint32_t kPassQueries = 1024;
constexpr uint32_t kMaxPairs = 15;

const gfx::VkEntryPoints& vk() {
    return gfx::vk_entry_points;
}

// A failed creation gives a null handle, which the code below takes as that kind of timing being
// off. The gauge rises only on success, so destroy_gpu_timing can lower it once per live pool.
VkQueryPool make_timestamp_pool(gfx::Device& d, uint32_t count) {
    VkQueryPoolCreateInfo ci =
        gfx::vk_struct<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    ci.queryType = VK_QUERY_TYPE_TIMESTAMP;
    ci.queryCount = count;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vk().vkCreateQueryPool(d.device, &ci, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    gfx::vk_query_pools_gauge().add(1);
    return pool;
}

// Nanoseconds per timestamp tick; tick differences are multiplied by it.
double period(const GpuContext& g) {
    return g.device->properties.limits.timestampPeriod;
}

} // namespace

void setup_gpu_timing(GpuContext& g) {
    const int64_t stats = get_int("prof", "gpu_stats", 0);
    g.gpu_stats = stats > 0 ? stats : 0;
    if (auto stats_frames = gpu_context_hooks().stats_frames) stats_frames(g.gpu_stats);
    const bool profiler = false; // the profiler belongs to the diagnostics; off until it exists
    // A soak CSV path is enough for the slot pool, which feeds busy_ns even while gpu_stats is 0.
    // The pass pool below needs gpu_stats above 0 as well as its own switch.
    if (profiler || g.gpu_stats > 0 || !get_string("diag", "soak_csv", "").empty())
        g.timestamps = make_timestamp_pool(*g.device, kSubmitSlots * kSlotQueries);
    if ((profiler || g.gpu_stats > 0) && get_bool("prof", "gpu_passes", false))
        g.pass_timestamps = make_timestamp_pool(*g.device, kSubmitSlots * kPassQueries);
}

// Nulling each handle makes a second call harmless and turns the timestamp writers into no-ops.
// The GPU must have finished with the pools by then.
void destroy_gpu_timing(GpuContext& g) {
    for (VkQueryPool* p : {&g.timestamps, &g.pass_timestamps}) {
        if (!*p) continue;
        vk().vkDestroyQueryPool(g.device->device, *p, nullptr);
        gfx::vk_query_pools_gauge().sub(1);
        *p = VK_NULL_HANDLE;
    }
}

// Label i always belongs to query i of the slot's range, so both advance together. Slot 2 with 5
// stamps taken writes query 2 * 1024 + 5 = 2053. Once 1024 stamps are taken, further ones are
// dropped, which keeps a slot out of its neighbour's range.
void Frame::write_timestamp(const char* label, uint32_t value) {
    GpuContext* g = gpu_ctx();
    if (!g || !g->pass_timestamps || !slot || slot->pass_count >= kPassQueries) return;
    vk().vkCmdWriteTimestamp2(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, g->pass_timestamps,
                              slot->index * kPassQueries + slot->pass_count);
    slot->pass_labels.push_back({label ? label : "", value});
    ++slot->pass_count;
}

// Queries must be reset before they are written again, and outside a render pass. Only this slot's
// range is reset, so other slots' results stay readable. The slot's old counts and labels are lost
// here, so read_slot_timings has to run first on a reused slot.
void write_start_timestamps(GpuContext& g, Frame& f) {
    SubmitSlot& s = *f.slot;
    if (g.pass_timestamps) {
        vk().vkCmdResetQueryPool(f.cmd, g.pass_timestamps, s.index * kPassQueries, kPassQueries);
        s.pass_count = 0;
        s.pass_labels.clear();
        // Takes query 0, which gives the first real label an earlier stamp to be measured from.
        f.write_timestamp("(start)", 0);
    }
    if (g.timestamps) {
        vk().vkCmdResetQueryPool(f.cmd, g.timestamps, s.index * kSlotQueries, kSlotQueries);
        s.timestamp_pairs = 0;
        vk().vkCmdWriteTimestamp2(f.cmd, VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, g.timestamps,
                                  s.index * kSlotQueries);
        s.timestamps_written = true;
        s.cpu_start_ns = now_ns();
        // Kept so that the times, read much later, are reported against the frame in which the
        // submission began.
        s.frame_at_start = gpu_counters()[kCntPresents];
    }
}

void write_end_timestamps(GpuContext& g, Frame& f) {
    // Closes the last interval: the work after the final labelled pass is counted under "tail".
    if (g.pass_timestamps) f.write_timestamp("tail", 0);
    if (g.timestamps && f.slot->timestamps_written)
        vk().vkCmdWriteTimestamp2(f.cmd, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, g.timestamps,
                                  f.slot->index * kSlotQueries + 1);
}

// Reads without the wait flag: results that are not ready fail the call and the sample is dropped.
// The slot's flags and counts are cleared whatever the result, so no submission is counted twice.
void read_slot_timings(GpuContext& g, SubmitSlot& s) {
    if (s.timestamps_written) {
        s.timestamps_written = false;
        // Asks only for queries that were written, since an unwritten one would make the whole
        // read fail. With 3 pairs that is 2 + 2 * 3 = 8.
        const uint32_t n = 2 + 2 * s.timestamp_pairs;
        uint64_t q[kSlotQueries] = {};
        VkResult r = vk().vkGetQueryPoolResults(g.device->device, g.timestamps, s.index * kSlotQueries, n,
                                                sizeof q, q, sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
        const uint64_t start = q[0], end = q[1];
        if (r == VK_SUCCESS && end >= start) {
            const double p = period(g);
            const uint64_t gpu_ns = static_cast<uint64_t>((end - start) * p);
            if (g.gpu_stats > 0 && gpu_context_hooks().frame_times) {
                // Intervals: [start, end of part 0], [start of part 1, end of part 1], ..., [start of last,
                // end].
                uint64_t busy_ticks = 0, from = start;
                // Counts only ticks past the newest one already counted, so overlapping
                // submissions are not added twice. With newest_gpu_ts at 150, the interval 100 to
                // 180 adds 30 and 100 to 140 adds nothing.
                auto add = [&](uint64_t a, uint64_t b) {
                    if (b > g.newest_gpu_ts) {
                        busy_ticks += b - std::max(a, g.newest_gpu_ts);
                        g.newest_gpu_ts = b;
                    }
                };
                // Each pair marks a gap between two parts. Start 0, pair (40, 60) and end 100 give
                // 40 + 40 = 80 busy ticks out of a span of 100.
                for (uint32_t k = 0; k < s.timestamp_pairs; ++k) {
                    add(from, q[2 + 2 * k]);
                    from = q[3 + 2 * k];
                }
                add(from, end);
                gpu_context_hooks().frame_times(int64_t(s.frame_at_start), double(gpu_ns),
                                                double(busy_ticks) * p);
            }
            // Unlike busy_ticks, this keeps the gaps between parts and removes only the overlap
            // with earlier submissions. If the latest end is 500, a submission from 400 to 700
            // adds 200 ticks, and one from 400 to 450 adds none.
            uint64_t add_ns = 0;
            if (g.latest_end_ts == 0)
                add_ns = gpu_ns;
            else if (end > std::max(start, g.latest_end_ts))
                add_ns = static_cast<uint64_t>((end - std::max(start, g.latest_end_ts)) * p);
            g.busy_ns.fetch_add(add_ns, std::memory_order_relaxed);
            g.latest_end_ts = std::max(g.latest_end_ts, end);
        }
    }
    s.timestamp_pairs = 0;
    if (s.pass_count >= 2 && g.pass_timestamps && g.gpu_stats > 0) {
        const uint32_t n = std::min(s.pass_count, kPassQueries);
        std::vector<uint64_t> q(n);
        if (vk().vkGetQueryPoolResults(g.device->device, g.pass_timestamps, s.index * kPassQueries, n,
                                       n * sizeof(uint64_t), q.data(), sizeof(uint64_t),
                                       VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
            // The time between two stamps goes to the later one's label, so a label names the work
            // that ends at it. The sum and the count are kept side by side, from which an average
            // can be formed.
            for (uint32_t i = 1; i < n && i < s.pass_labels.size(); ++i) {
                const double d = q[i] >= q[i - 1] ? (q[i] - q[i - 1]) * period(g) : 0.0;
                auto& e = g.pass_stats[s.pass_labels[i].label];
                e.first += d;
                e.second += 1;
            }
        }
    }
    s.pass_count = 0;
    s.pass_labels.clear();
}

uint64_t checkpoint_present() {
    return gpu_counters()[kCntPresents];
}

void setup_gpu_checkpoints(GpuContext& g) {
    gfx::publish_device(g.device); // already the current one when it came from create_device
    gfx::set_checkpoint_present_source(checkpoint_present);
    if (gfx::gpu_checkpoints_enabled(g.device)) gfx::wrap_vulkan_commands();
}

} // namespace zelk::nvn
