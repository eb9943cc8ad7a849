/*
 * Counts each offer, then passes the stages on to remember_program; the counter is relaxed because
 * no other data depends on it.
 */
#include "gfx/nvn/pipelines/bound_programs.h"

#include "gfx/nvn/pipelines/raster_variants.h"

#include <atomic>

namespace zelk::nvn {
namespace {
std::atomic<uint64_t> g_noted{0};
} // namespace

void note_program_bound(const ShaderInfo* const stages[6]) {
    g_noted.fetch_add(1, std::memory_order_relaxed);
    remember_program(stages);
}
uint64_t programs_noted() {
    return g_noted.load(std::memory_order_relaxed);
}

} // namespace zelk::nvn
