#pragma once
// What the host thread calls of every system (threads.cpp) ask of each system's part
// (threads_<system>.cpp). Inside the platform layer only.
#include "platform/threads.h"

#include <memory>

namespace zelk::platform::threads_os {

// The handles callers hold: the creator's reference, kept until release_host_thread.
void keep_handle(const std::shared_ptr<HostThread>& ref);
// Gives up what the system lent the handle (its own handle on the thread) as the caller
// releases it; the thread runs on.
void close_handle(HostThread& thread);

// The runtime's levels cut to the range the systems map: -2 .. 3.
inline int clamp_priority_level(int level) {
    return level < -2 ? -2 : level > 3 ? 3 : level;
}

} // namespace zelk::platform::threads_os
