#pragma once
// The overlay draws over the game's presented frame: this include points down.
#include "gfx/nvn/present/game_frame.h"
