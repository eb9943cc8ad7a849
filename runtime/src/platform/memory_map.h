#pragma once
// The process's address space as the system lists it, which pages of it are in RAM, and the
// C library heap's totals, for the load census of memory outside the guest heap.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::platform {

enum class RegionKind : uint8_t { private_memory, image, mapped };

struct MemoryRegion {
    uint64_t begin = 0, end = 0;
    uint64_t allocation_base = 0; // the reservation it belongs to (its own begin here)
    RegionKind kind = RegionKind::private_memory;
    bool committed = true; // false for reserved address space without access
    std::string path;      // the file behind it, or the system's name ("[stack]")
};
// Every region below the end of user addresses, in address order; empty when unreadable.
std::vector<MemoryRegion> list_memory_regions();

// For each page of [address, address + pages * 4096): 1 when it is in this process's RAM.
// False when the system does not say.
bool pages_in_ram(uint64_t address, uint64_t pages, std::vector<uint8_t>& out);

struct HeapTotals {
    uint64_t heaps = 0, committed = 0, allocated = 0;
};
bool process_heap_totals(HeapTotals& out);

} // namespace zelk::platform
