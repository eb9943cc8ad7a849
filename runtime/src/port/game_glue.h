#pragma once
// The built-in game's glue table: the game's frame-update offset, the port options at play
// start, the per-frame UI patches and the port shut-down. A title built in this tree whose
// main module is not laid out like the game's (the demo) names its frame-update function by
// exporting "game_frame_update", and the table carries that function's offset instead.
#include "core/game_glue.h"

#include <cstddef>

struct LiftedModule;

namespace zelk {

inline constexpr uint64_t kGameFrameUpdate = 0x5D170;

GameGlueOps* builtin_game_glue();
// Sets the frame-update offset from the first module that defines "game_frame_update"
// (nothing when none does, or when the function lies below the game base).
void find_frame_update(const LiftedModule* const* modules, size_t count, uint64_t game_base);

} // namespace zelk
