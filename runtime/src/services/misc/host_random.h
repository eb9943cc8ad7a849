#pragma once
// Random bytes for the console services (csrng, account and session ids): the system's source,
// or in a deterministic harness run a SplitMix64 stream from the run's seed and draw count.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::services {

// One SplitMix64 output for draw n of a seed.
uint64_t splitmix_draw(uint64_t seed, uint64_t n);
// Fills the buffer 8 bytes at a time (the last piece shorter), each piece the little-endian
// bytes of splitmix_draw(seed, n) with n taken from the draw count and incremented atomically.
void splitmix_bytes(uint64_t seed, std::atomic<uint64_t>& draws, void* buffer, size_t length);
// The system's random source.
void system_random_bytes(void* buffer, size_t length);
// The deterministic stream in a deterministic harness run, else the system source.
void host_random_bytes(void* buffer, size_t length);

} // namespace zelk::services
