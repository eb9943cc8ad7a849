#pragma once
// The game's present hands its frame to the output: this include points down too.
#include "gfx/output/output_pass.h"
