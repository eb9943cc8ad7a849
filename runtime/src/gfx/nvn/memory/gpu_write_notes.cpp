// GPU-write notes and the replay's counter reads.
#include "gfx/nvn/memory/gpu_write_notes.h"

#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_registry.h"

#include <algorithm>
#include <cstring>
#include <x86intrin.h>

namespace zelk::nvn {
namespace {
// While this is 0, writes are not put in the ring, though the mirror is still told.
uint64_t g_serial = 0;
}

// head is the next slot to write, so the newest entry is just behind it; the mask wraps head 0
// back to slot 1023.
void GpuWriteRing::note(uint64_t start, uint64_t end, uint64_t serial) {
    // A range rewritten every draw refreshes its one entry.
    if (count > 0) {
        Entry& newest = entries[(head - 1) & 1023];
        if (newest.start == start && newest.end == end) {
            newest.serial = serial;
            return;
        }
    }
    // When the ring is full, head is on the oldest entry. Its range is lost, so its serial is kept
    // as the newest one about which nothing more is known.
    if (count == 1024)
        evicted_serial = std::max(evicted_serial, entries[head].serial);
    else
        ++count;
    entries[head] = {start, end, serial};
    head = (head + 1) & 1023;
}

bool GpuWriteRing::free_since(uint64_t start, uint64_t end, uint64_t completed) const {
    // A lost write newer than completed could have touched any range, so the answer has to be no
    // for all of them.
    if (evicted_serial > completed) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const Entry& e = entries[(head - 1 - i) & 1023];
        // Both ranges are half-open: a write ending at 0x2000 does not overlap a query starting
        // there.
        if (e.serial > completed && e.start < end && start < e.end) return false;
    }
    return true;
}

GpuWriteRing& gpu_write_ring() {
    static GpuWriteRing ring;
    return ring;
}

void set_write_note_serial(uint64_t serial) {
    g_serial = serial;
}

bool note_gpu_write(uint64_t address, uint64_t size, uint32_t kind) {
    if (size && g_serial) gpu_write_ring().note(address, address + size, g_serial);
    return mark_gpu_written(address, size, kind);
}

bool gpu_write_free_since(uint64_t address, uint64_t size, uint64_t completed_serial) {
    return gpu_write_ring().free_since(address, address + size, completed_serial);
}

std::unordered_map<uint64_t, uint64_t>& submission_counters() {
    static std::unordered_map<uint64_t, uint64_t> counters;
    return counters;
}

// A value produced in this submission wins over pool memory, which may not hold it yet. Otherwise
// all 8 bytes must lie inside a pool with real storage. On false, out is left unchanged.
bool read_counter_value(uint64_t address, uint64_t* out) {
    auto& produced = submission_counters();
    if (auto it = produced.find(address); it != produced.end()) {
        if (it->second == ~0ull) return false;
        *out = it->second;
        return true;
    }
    const PoolHit hit = pool_lookup(address);
    if (!hit.pool || hit.pool->is_virtual || !hit.pool->storage || hit.pool->size < hit.offset + 8)
        return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), 8); // guest addresses are host pointers
    return true;
}

// Compares the counters at address and address + 16: mode 0 passes when they are equal, mode 1
// when they differ. An unreadable counter or another mode passes, so the work is drawn rather than
// lost.
bool render_condition_passes(uint32_t mode, uint64_t address) {
    uint64_t a = 0, b = 0;
    if (!read_counter_value(address, &a) || !read_counter_value(address + 16, &b)) return true;
    if (mode == 0) return a == b;
    if (mode == 1) return a != b;
    return true;
}

// Averages 1024 reads per trial and keeps the smallest of 8 trials, so an interrupted trial does
// not raise the result. Measured once, on the first call.
double tsc_read_cost() {
    static const double cost = [] {
        double best = 1e9;
        for (int trial = 0; trial < 8; ++trial) {
            const uint64_t first = __rdtsc();
            for (int i = 0; i < 1024; ++i)
                (void)__rdtsc();
            const uint64_t last = __rdtsc();
            best = std::min(best, double(last - first) / 1024.0);
        }
        return best;
    }();
    return cost;
}

PrimitiveAccounting& primitive_accounting() {
    static PrimitiveAccounting a;
    return a;
}

// The table covers the regular topologies: a triangle strip (5) of 5 vertices gives 5 - 2 = 3, a
// strip with adjacency (13) of 8 gives (8 - 4) / 2 = 2.
uint64_t primitives_of(uint32_t topology, uint64_t n, uint32_t patch_control_points) {
    auto less = [n](uint64_t k) { return n > k ? n - k : 0; };
    struct Rule {
        uint64_t divisor, minus; // (n - minus) / divisor; 0 when n <= minus
    };
    // points, lines, line loop, line strip, triangles, triangle strip, triangle fan, quads,
    // quad strip, polygon (handled below), lines/line strip/triangles/triangle strip with adjacency.
    static constexpr Rule rules[14] = {{1, 0}, {2, 0}, {1, 0}, {1, 1}, {3, 0}, {1, 2}, {1, 2},
                                       {4, 0}, {2, 2}, {1, 0}, {4, 0}, {1, 3}, {6, 0}, {2, 4}};
    // The lower limit of 1 prevents a division by zero while no control-point count is set.
    if (topology == 14) return n / std::max<uint32_t>(1, patch_control_points);
    if (topology == 9) return n >= 3 ? 1 : 0;
    // The closing line makes a loop of n vertices n lines, but a single vertex makes none.
    if (topology == 2) return n >= 2 ? n : 0;
    if (topology > 13) return 0;
    const Rule r = rules[topology];
    return less(r.minus) / r.divisor;
}

// The product is taken in 64 bits, since instances times primitives can exceed 32.
void count_primitives(uint32_t topology, uint32_t vertex_count, uint32_t instance_count) {
    PrimitiveAccounting& a = primitive_accounting();
    if (!a.on) return;
    const uint64_t p =
        uint64_t(instance_count) * primitives_of(topology, vertex_count, a.patch_control_points);
    a.generated += p;
    if (a.transform_feedback) a.stream_out += p;
}

} // namespace zelk::nvn
