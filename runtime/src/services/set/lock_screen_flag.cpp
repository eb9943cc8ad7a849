/*
 * Holds the lock-screen byte in an atomic, so sessions on different threads can store and read it
 * without a lock.
 */
#include "services/set/lock_screen_flag.h"

#include <atomic>

namespace zelk::services {
namespace {
std::atomic<uint8_t> g_flag{0};
}

uint32_t set_lock_screen_flag(bool on) {
    g_flag.exchange(on ? 1 : 0);
    return on ? 1 : 0;
}

bool lock_screen_flag() {
    return g_flag.load() != 0;
}

bool lock_screen_flag_from_input(const uint8_t* data, size_t size) {
    return size > 0 && data && data[0] != 0;
}

} // namespace zelk::services
