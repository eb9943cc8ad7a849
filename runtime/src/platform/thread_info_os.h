#pragma once
// What the thread naming of every system (thread_info.cpp) asks of each system's part.
// Inside the platform layer only.
#include "platform/thread_info.h"

namespace zelk::platform::thread_info_os {

// Gives the OS the calling thread's name, already cut to kOsThreadNameMax bytes.
void set_os_name(const char* cut);

} // namespace zelk::platform::thread_info_os
