#pragma once
// The window initialiser with its gauges, and the registration batch of the initialisers built
// with the command lists (command buffer, sampler, window).
#include <cstdint>

namespace zelk::nvn {

class Window;

// nvnWindowInitialize's body: false for a null window struct.
bool init_window(uint64_t window_struct, uint64_t builder);
// The window leaves "nvn.windows" and "nvn.window_textures" (Finalize, or initialising over it).
void uncount_window(const Window& w);

void register_initialiser_procs();

} // namespace zelk::nvn
