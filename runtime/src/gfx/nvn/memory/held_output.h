#pragma once
// Compute output held in GPU buffers, brought back to the pool: the copy-back recorded into a
// submission (a full barrier, one copy per entry, a barrier to host reads) and the fetch that a
// CPU access runs before it reads held pages. The replay may take both over with its own
// (hooks); until then these are the ones used.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zelk::nvn {

struct Frame;

// Records the copy-back of every entry touching the pages of [address, + size) (size 0: all)
// whose copy-back is not recorded yet or that was written again; the entries get the frame's
// serial as their copy-back serial. The bytes recorded.
uint64_t copy_back_compute_out(Frame& frame, uint64_t address, uint64_t size, const char* reason);
// Brings held output overlapping the range back into guest memory and waits for it (any
// thread that holds no runtime lock, e.g. the write-fault path). cpu: a CPU access asked.
void fetch_held_output(uint64_t address, uint64_t size, bool cpu);
// Drops the entries whose copy-back has completed and that are not retained; their pages
// lose the compute-result bit. Returns the dropped ranges' count.
size_t drop_finished_output(uint64_t completed, std::vector<std::pair<uint64_t, uint64_t>>* ranges);

using FetchHeldOutput = void (*)(uint64_t address, uint64_t size, bool cpu);
void set_fetch_held_output(FetchHeldOutput fn);

// One global memory barrier covering all commands and all memory reads and writes, without
// the replay's reason counting (submit/cmd_barriers.h has memory_barrier for narrower ones).
void record_full_barrier(VkCommandBuffer cmd);

struct HeldOutputStats {
    uint64_t fetches = 0, fetched_entries = 0, copied_back_bytes = 0;
};
HeldOutputStats held_output_stats();

} // namespace zelk::nvn
