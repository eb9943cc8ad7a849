#pragma once
// The replay of one Dispatch or DispatchIndirect on the render thread: the skip list, the
// program layout, the compute pipeline, the c[0] block, descriptors with compute shadows, the
// barriers before and after by [nvn] dispatch_barriers, the dispatch ring record, and the
// copy-back bookkeeping of the dispatch's written buffers.
#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

struct Cmd;
struct ReplayState;

void do_dispatch(ReplayState& rs, uint32_t x, uint32_t y, uint32_t z, uint64_t indirect_address);
// A dispatch with no compute program bound: only its ring record.
void note_dispatch_without_program(const ReplayState& rs, uint32_t x, uint32_t y, uint32_t z,
                                   uint64_t indirect_address);
// The opcode handlers (Dispatch, DispatchIndirect).
void do_dispatch_command(ReplayState& rs, const Cmd& c);
void do_dispatch_indirect_command(ReplayState& rs, const Cmd& c);

// Whether SPIR-V words hold an atomic instruction (the words after the 5-word header).
bool spirv_has_atomics(const uint32_t* words, size_t count);

// Counters of the dispatch path (render thread).
struct DispatchStats {
    uint64_t dispatched = 0, skipped_listed = 0, no_layout = 0, no_pipeline = 0, no_program = 0;
    uint64_t barriers_before = 0, barriers_after = 0, window_kept = 0, window_overflows = 0;
    // Dispatches in a tracked mode (the draws after them are the draw path's counts).
    uint64_t tracked = 0;
    // Dropped by the compute memo or alternate; recorded into an overlap group without a barrier.
    uint64_t remembered = 0, overlapped = 0;
};
DispatchStats& dispatch_stats();
// Forgets the dispatch path's caches (with reset_replay_statics).
void reset_dispatch_state();

} // namespace zelk::nvn
