#pragma once
// What the process calls of every system (process.cpp) ask of each system's part. Inside
// the platform layer only.
#include "platform/process.h"

namespace zelk::platform::process_os {

// Sets the variable (value null: removes it) where every reader of the process sees it.
bool put_env(const char* name, const char* value);

} // namespace zelk::platform::process_os
