#pragma once
// The guest main thread: the executable's calling thread becomes a guest thread.
#include <cstdint>

namespace zelk::kernel {

// The main thread's handle, 0 on failure.
uint32_t become_main_thread(uint64_t stack_size, const char* name);
// Detaches the calling host thread from its guest thread when it has one.
void detach_main_thread();

} // namespace zelk::kernel
