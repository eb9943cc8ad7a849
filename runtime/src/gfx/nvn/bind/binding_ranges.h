#pragma once
// What a program's bindings read and write, for skipping the barrier between dispatches (and
// before the draws after them): buffer ranges and image subresources collected from the layout
// and the bound state, tested against what the work since the last barrier touched.
// Render thread only.
#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

struct ProgLayout;

struct BufRange {
    uint64_t start = 0, end = 0; // end exclusive
};
struct ImageRange {
    const void* image = nullptr; // the image record (shared images compare equal)
    uint32_t level_start = 0, level_end = 0xFFFFFFFF;
    uint32_t layer_start = 0, layer_end = 0xFFFFFFFF;
};
struct BoundRanges {
    std::vector<BufRange> reads, writes;
    std::vector<ImageRange> sampled, storage;
    bool untracked_reads = false;
    void clear() {
        reads.clear();
        writes.clear();
        sampled.clear();
        storage.clear();
        untracked_reads = false;
    }
};

// The current lists (of the program about to run) and the accumulated ones (since the barrier).
BoundRanges& current_ranges();
BoundRanges& earlier_ranges();

// False when some binding cannot be analysed (the verdict is then "conflict").
bool collect_bound_ranges(ReplayState& rs, const ProgLayout* layout, uint64_t indirect_address);
bool binds_overlap();
// After a dispatch without a barrier: the current lists join the earlier ones.
void accumulate_bound_ranges();

} // namespace zelk::nvn
