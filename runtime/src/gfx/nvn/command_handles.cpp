// The empty handle registry: without recording no list has a handle.
#include "gfx/nvn/command_handles.h"

#include "core/metrics.h"

namespace zelk::nvn::be {

Ref<Obj> lookup_handle(uint64_t) { return {}; }

std::mutex& handle_registry_mutex() {
    static std::mutex m;
    return m;
}

void forget_command_handle(uint64_t) {}

std::vector<uint64_t> handles_starting_in(uint64_t, uint64_t) { return {}; }

void count_handle_finalized() {
    static GaugeCounter g("nvn.handles_finalized");
    g.add(1);
}

} // namespace zelk::nvn::be
