/*
 * Produces random bytes in one of two ways: a SplitMix64 stream computed from a seed and a draw
 * number, or the standard library's random device. host_random_bytes chooses between them on each
 * call. The stream's changing state is the caller's atomic draw count, so the same seed and count
 * give the same bytes again.
 */
#include "services/misc/host_random.h"

#include "core/run_mode.h"
#include "services/time/host_filetime.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

namespace zelk::services {

uint64_t splitmix_draw(uint64_t seed, uint64_t n) {
    // Draw 0 already stands two increments past the seed, which makes it the second output of a
    // standard SplitMix64 started at that seed.
    uint64_t z = seed + (n + 2) * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void splitmix_bytes(uint64_t seed, std::atomic<uint64_t>& draws, void* buffer, size_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    // A 20-byte request takes three draws and drops the last four bytes of the third; the next
    // request begins on a new draw.
    for (size_t at = 0; at < length; at += 8) {
        const uint64_t z = splitmix_draw(seed, draws.fetch_add(1));
        uint8_t piece[8];
        for (int i = 0; i < 8; ++i)
            piece[i] = uint8_t(z >> (8 * i));
        std::memcpy(out + at, piece, std::min<size_t>(8, length - at));
    }
}

void system_random_bytes(void* buffer, size_t length) {
    // The library's device reads the operating system's random source.
    static std::mutex mutex;
    static std::random_device device;
    // All callers share one device, so its reads are serialised.
    std::lock_guard<std::mutex> lock(mutex);
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t at = 0; at < length; at += 4) {
        const uint32_t v = device();
        std::memcpy(out + at, &v, std::min<size_t>(4, length - at));
    }
}

void host_random_bytes(void* buffer, size_t length) {
    const DeterministicSource& source = deterministic_source();
    if (source.random_draws && deterministic_run()) {
        splitmix_bytes(source.seed, *source.random_draws, buffer, length);
        return;
    }
    system_random_bytes(buffer, length);
}

} // namespace zelk::services
