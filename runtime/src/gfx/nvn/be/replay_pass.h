#pragma once
// The replay's passes live with the other pass code.
#include "gfx/nvn/passes/passes.h"
