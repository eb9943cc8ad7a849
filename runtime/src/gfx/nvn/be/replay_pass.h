#pragma once
// The replay's render pass over the bound render targets: dynamic rendering opened when a clear
// or draw needs it, reused while the targets stay the same, ended (and counted under the asking
// site) before transfers, barriers and at the submission's end.
#include <cstdint>

namespace zelk::nvn::be {

// True when a usable pass is open on the bound targets afterwards.
bool ensure_pass(bool read_only_depth, bool writes_memory);
// Ends the open pass; without one and without the narrow flag, pending pass-end work gets a full
// barrier under the same site. The next draw binds everything again.
void end_pass(bool narrow, const char* site, uint32_t line);
// Textures left in attachment layouts by narrow pass ends, waiting for their barrier.
uint64_t pass_end_list_size();
void release_used_objs();

} // namespace zelk::nvn::be
