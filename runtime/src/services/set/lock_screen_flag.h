#pragma once
// The lock-screen flag of "set:sys" (commands 7 GetLockScreenFlag and 8 SetLockScreenFlag):
// one process-wide byte, false at start.
#include <cstddef>
#include <cstdint>

namespace zelk::services {

// Stores the flag; returns the value given (not the old one).
uint32_t set_lock_screen_flag(bool on);
bool lock_screen_flag();
// What command 8 passes: true when the input holds at least one byte and the first is not 0.
bool lock_screen_flag_from_input(const uint8_t* data, size_t size);

} // namespace zelk::services
