#pragma once
// The per-submission record the texture code records into: the GPU back end's `Frame`.
#include "gfx/nvn/be/gpu_context.h"
