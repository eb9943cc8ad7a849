#pragma once
// The back end's counters as each thread counts them: a thread adds to a block of its own (a
// plain load and store on its own cache line: no read-modify-write on a line other threads
// share, which a draw would otherwise pay for every count), and a reader sums the blocks. The
// blocks count for one GPU context: a new context starts every block from zero.
#include "gfx/nvn/submit/gpu_context.h"

#include <cstdint>

namespace zelk::nvn {

// A new generation: blocks of an older one count as zero and start again at their next count.
void restart_thread_counters();
// Adds n to the calling thread's block.
void thread_count(GpuCounter which, uint64_t n);
// The sums over every live block of this generation and the blocks of threads that ended in it.
GpuCounterValues thread_counter_sums();

} // namespace zelk::nvn
