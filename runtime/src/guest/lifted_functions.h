#pragma once
// The process-wide map from guest addresses to lifted host functions: a lock-free hash that
// grows at half load (old tables stay alive for readers), and the flat table nx_fn_flat that
// gives one load per indirect call for the first 64 MiB of guest code.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk {

struct LiftedSlot {
    std::atomic<uint64_t> guest;
    std::atomic<uint64_t> host;
};

struct LiftedTable {
    uint64_t mask = 0; // slot count - 1
    LiftedSlot* slots = nullptr;
    uint64_t count = 0;
};

inline constexpr uint64_t kFlatBase = 0x7100000000ull;
inline constexpr uint64_t kFlatEntries = 0x1000000ull;

inline uint64_t lifted_hash(uint64_t guest) {
    return ((guest >> 2) * 0x9E3779B97F4A7C15ull) >> 24;
}
inline uint64_t flat_index(uint64_t guest) {
    uint64_t d = guest - kFlatBase;
    return (d >> 2) | (d << 62);
}

// Inserts or replaces one pair; a zero address or a null function is ignored.
void register_lifted_function(uint64_t guest, GuestFn host);
GuestFn find_lifted_function(uint64_t guest);
const LiftedTable* lifted_function_table();
// Guest address of the lifted function containing the host address, or 0.
uint64_t guest_function_at(uintptr_t host_address);

// +1 whenever an address already present is registered again (per-thread caches clear).
std::atomic<uint32_t>& lifted_generation();
uint64_t lifted_functions_registered();

// Testing aid: the base the flat table's entries are relative to (the main executable's).
uint64_t flat_table_host_base();

} // namespace zelk
