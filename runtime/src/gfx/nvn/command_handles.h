#pragma once
// Handles of recorded command lists as the queue and pool entry points use them. Recording is
// not built yet, so no handle is ever registered: lookups find nothing and there is nothing
// to forget.
#include "gfx/nvn/nvn_object.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::nvn::be {

// A new counted reference to the list registered under the handle, or null.
Ref<Obj> lookup_handle(uint64_t handle);
std::mutex& handle_registry_mutex();
// Caller holds the registry mutex.
void forget_command_handle(uint64_t handle);
// Caller holds the registry mutex: handles whose command memory starts in [begin, end).
std::vector<uint64_t> handles_starting_in(uint64_t begin, uint64_t end);
// "nvn.handles_finalized".
void count_handle_finalized();

} // namespace zelk::nvn::be
