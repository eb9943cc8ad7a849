#pragma once
// Copies held compute output back before a replayed command reads it (render thread). Draws
// check their 180 bound slots through the output memo: a slot found clean at a compute-output
// generation stays clean while no newer output overlaps it, so an unchanged draw after no new
// compute output checks only its changed and held slots.
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

struct Cmd;
void guard_command_reads(ReplayState& rs, const Cmd& c);

// Before a draw: each bound slot that overlaps held output is copied back (or read from a
// current mirror copy).
void guard_draw_bindings(ReplayState& rs);
// Whether no compute output that became live after `generation` overlaps the range's pages
// (false when more than the log's 256 ranges became live since).
bool memo_still_clean(uint64_t address, uint64_t size, uint64_t generation);
void reset_output_memo();

struct GuardStats {
    uint64_t short_checks = 0, full_checks = 0, memo_hits = 0, overlap_tests = 0;
    // Why the full checks ran: a program bind or reset, new output since, held slots.
    uint64_t full_program = 0, full_generation = 0, full_unmemoised = 0;
};
GuardStats guard_stats();

} // namespace zelk::nvn
