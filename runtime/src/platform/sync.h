#pragma once
// Futex-like waiting on a 32-bit word, and a counting event descriptor: the host's own
// primitives, for code that needs them bare (and as the reference the benchmarks measure).
#include <atomic>
#include <cstdint>

namespace zelk::platform {

// Sleeps while *word equals expected, at most timeout_ns (negative: no limit). Returns false
// on a timeout; spurious returns are possible, so callers re-check the word.
bool futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ns);
// Wakes up to count sleepers on the word; returns how many were woken.
int futex_wake(std::atomic<uint32_t>* word, int count);

// A kernel event counter: signal adds one, wait blocks until it is non-zero and takes it.
int event_fd_create();
void event_fd_signal(int fd);
void event_fd_wait(int fd);
void event_fd_close(int fd);

} // namespace zelk::platform
