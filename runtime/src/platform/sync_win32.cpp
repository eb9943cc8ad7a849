// Address waits on Windows: WaitOnAddress / WakeByAddress (the futex's counterpart), and
// auto-reset events for the event descriptors (kept in a small table: callers hold ints).
#include "platform/sync.h"

#include <windows.h>

namespace zelk::platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns) {
    DWORD ms = INFINITE;
    if (timeout_ns >= 0) {
        // Rounded up: a short wait must not become a poll.
        int64_t v = (timeout_ns + 999999) / 1000000;
        ms = v >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(v);
    }
    if (WaitOnAddress(reinterpret_cast<volatile VOID*>(word), &expected, sizeof expected, ms)) return true;
    return GetLastError() != ERROR_TIMEOUT;
}

int futex_wake(std::atomic<uint32_t>* word, int count) {
    // Windows does not say how many it woke: the count asked is the best answer.
    if (count == 1) {
        WakeByAddressSingle(reinterpret_cast<PVOID>(word));
        return 1;
    }
    WakeByAddressAll(reinterpret_cast<PVOID>(word));
    return count;
}

namespace {
constexpr int kMaxEvents = 1024;
std::atomic<HANDLE> g_events[kMaxEvents];
HANDLE event_of(int fd) {
    return fd >= 0 && fd < kMaxEvents ? g_events[fd].load(std::memory_order_acquire) : nullptr;
}
} // namespace

int event_fd_create() {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) return -1;
    for (int i = 0; i < kMaxEvents; ++i) {
        HANDLE expected = nullptr;
        if (g_events[i].compare_exchange_strong(expected, h)) return i;
    }
    CloseHandle(h);
    return -1;
}

void event_fd_signal(int fd) {
    if (HANDLE h = event_of(fd)) SetEvent(h);
}

void event_fd_wait(int fd) {
    if (HANDLE h = event_of(fd)) WaitForSingleObject(h, INFINITE);
}

void event_fd_close(int fd) {
    if (fd < 0 || fd >= kMaxEvents) return;
    if (HANDLE h = g_events[fd].exchange(nullptr)) CloseHandle(h);
}

} // namespace zelk::platform
