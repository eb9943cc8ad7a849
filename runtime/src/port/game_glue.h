#pragma once
// The built-in game's glue table. Every operation is still empty; the frame-update offset is
// the game's own. A title built in this tree (the demo) has no fixed offsets: it names its
// frame-update function by exporting "game_frame_update", and the table carries that
// function's offset from the game base.
#include "core/game_glue.h"

#include <cstddef>

struct LiftedModule;

namespace zelk {

GameGlueOps* builtin_game_glue();
// Sets the frame-update offset from the first module that defines "game_frame_update"
// (nothing when none does, or when the function lies below the game base).
void find_frame_update(const LiftedModule* const* modules, size_t count, uint64_t game_base);

} // namespace zelk
