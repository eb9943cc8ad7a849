#pragma once
// The pool-array set layout (set 4) lives with the pool arrays.
#include "gfx/nvn/bind/pool_arrays.h"
