#pragma once
// What the named locks of every system (named_lock.cpp) ask of each system's part. Inside the
// platform layer only.
#include "platform/named_lock.h"

namespace zelk::platform::named_lock_os {

// The system's error number for a name that names no lock.
extern const int kBadName;

} // namespace zelk::platform::named_lock_os
