#pragma once
// The guest's view of its memory: the region map (a console memory state and permission per
// range, what QueryMemory reports), page protection of guest ranges kept in step with the heap's
// page table, the question whether a guest range is usable, module image protections and the
// memory lines of crash reports.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {
struct GuestImage;
}

namespace zelk::mem {

// Console memory states as the runtime records them.
enum MemoryState : uint32_t {
    kStateFree = 0,
    kStateCode = 3,     // image pages without write permission
    kStateCodeData = 4, // image pages with write permission
    kStateHeap = 5,
    kStateShared = 6,
    kStateAliasCodeData = 9,
    kStateStack = 11, // MapMemory destinations, the main thread's stack
    kStateTransfer = 13,
    kStatePhysical = 14,
};

// Console permission bits.
enum MemoryPermission : uint32_t { kPermRead = 1, kPermWrite = 2, kPermExecute = 4 };

struct RegionRecord {
    uint64_t base = 0;
    uint64_t size = 0;
    uint32_t state = 0;
    uint32_t permission = 0;
};

void set_region_state(uint64_t address, uint64_t size, uint32_t state, uint32_t permission);
RegionRecord query_region(uint64_t address);
std::vector<RegionRecord> snapshot_regions();

bool protect_guest_range(uint64_t address, uint64_t size, int kind);
bool guest_range_mapped(uint64_t address, uint64_t size);
// Whether every page is committed, accessible or not (a range the guest protected with no
// access is still its memory).
bool guest_range_committed(uint64_t address, uint64_t size);

// What apply_image_protection reads of a module image.
struct ImageSegmentFlags {
    uint64_t vaddr = 0;
    uint64_t memsz = 0;
    uint32_t flags = 0; // ELF: X 1, W 2, R 4
};
struct ImageLayout {
    uint64_t base = 0;       // guest address of the first byte
    uint64_t span = 0;       // bytes
    uint64_t base_vaddr = 0; // the virtual address the base corresponds to
    std::vector<ImageSegmentFlags> segments;
    uint64_t relro_vaddr = 0, relro_size = 0;
};
void apply_image_protection(const ImageLayout& image);
void apply_image_protection(const GuestImage& image);

// Never blocks: a held lock prints a "busy" line.
std::string describe_guest_address(uint64_t address);

} // namespace zelk::mem
