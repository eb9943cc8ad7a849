#pragma once
// The registration batch of the initialisers built with the command lists (command buffer,
// sampler, window).

namespace zelk::nvn {

void register_initialiser_procs();

} // namespace zelk::nvn
