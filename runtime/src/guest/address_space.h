#pragma once
// The guest address space: guest memory lives at the guest's own virtual addresses, so a guest
// address is a host pointer. This file fixes the layout, reserves the runtime's fixed regions
// (stack and kernel), records named reservations, hands out kernel-region memory with a bump
// allocator and offers page-granular commit and decommit.
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/vmem.h"

namespace zelk::mem {

// Layout of the guest address space (all below 512 GiB).
inline constexpr uint64_t kGuestSpaceEnd = 0x8000000000ull;
inline constexpr uint64_t kAppRegionBase = 0x8000000ull;
inline constexpr uint64_t kAppRegionSize = 0x7FF8000000ull;
inline constexpr uint64_t kImagesBase = 0x7100000000ull;
inline constexpr uint64_t kAliasRegionBase = 0x6000000000ull;
inline constexpr uint64_t kAliasRegionSize = 0x200000000ull;
inline constexpr uint64_t kHeapRegionBase = 0x7800000000ull;
inline constexpr uint64_t kHeapRegionSize = 0x300000000ull;
inline constexpr uint64_t kStackRegionBase = 0x7C00000000ull;
inline constexpr uint64_t kStackRegionSize = 0x100000000ull;
inline constexpr uint64_t kKernelRegionBase = 0x7E00000000ull;
inline constexpr uint64_t kKernelRegionSize = 0x100000000ull;
// Host reservations may lie anywhere in the host's user address space.
inline constexpr uint64_t kUserSpaceEnd = 0x800000000000ull;

// Protection kinds shared by commit_range and protect_guest_range.
enum ProtectionKind : int {
    kProtNone = 0,
    kProtRead = 1,
    kProtReadWrite = 2,
    kProtExecRead = 3,
    kProtExecReadWrite = 4,
};

// What the title says about the console it targets; the start-up sets it from the title
// profile before memory is used (both fields default to the older model without a size).
struct MemoryTitleFacts {
    bool newer_model = false;
    uint64_t app_memory_size = 0; // bytes; 0 when the title gives none
};
void set_memory_title_facts(const MemoryTitleFacts& facts);
MemoryTitleFacts memory_title_facts();

// Sets guest memory up once; later calls return true at once. default_heap_bytes 0 takes
// [memory] heap_gb; reserve_regions reserves the stack and kernel regions.
bool init_memory(uint64_t default_heap_bytes, bool reserve_regions);
bool memory_initialised();
uint64_t default_heap_size();

bool reserve_fixed(uint64_t address, uint64_t size, const char* name);
bool release_reservation(uint64_t address);

struct ReservationInfo {
    uint64_t address = 0;
    uint64_t size = 0;
    const char* name = ""; // valid while the reservation lives
};
std::vector<ReservationInfo> snapshot_reservations();

uint64_t alloc_kernel(uint64_t size, uint64_t alignment);
uint64_t kernel_bump_pointer();

// populate: every page backed now (one call in place of a fault per page).
bool commit_range(uint64_t address, uint64_t size, int kind, bool populate = false);
platform::PageProt page_prot_for_kind(int kind);
bool decommit_range(uint64_t address, uint64_t size);

uint64_t app_memory_size();
uint64_t user_exception_page();

// Granules the unmapped-access handler holds below 4 GiB; give_back_zero_granules releases
// those a new reservation covers. The handler fills these tables; this file only empties them.
inline constexpr uint64_t kGranuleSize = 0x10000;
inline constexpr size_t kGranuleCount = 65536; // 4 GiB / 64 KiB
inline constexpr size_t kGranuleLogSize = 4096;
struct GranuleLogEntry {
    std::atomic<uint64_t> granule{0};
    std::atomic<uint64_t> address{0};
    std::atomic<uint64_t> instruction{0};
    std::atomic<uint8_t> is_write{0};
    std::atomic<uint8_t> ready{0};
};
struct UnmappedGranules {
    std::atomic<uint64_t> held[kGranuleCount / 64];
    std::atomic<uint64_t> claimed[kGranuleCount / 64];
    std::atomic<uint32_t> writes[kGranuleCount];
    GranuleLogEntry log[kGranuleLogSize];
    std::atomic<uint64_t> mapped{0};
};
UnmappedGranules& unmapped_granules();
void give_back_zero_granules(uint64_t address, uint64_t size);

// Host code addresses of every lifted function, ascending; swapped whole with one atomic
// exchange so fault handlers read it without a lock. The report thread frees a replaced
// snapshot only at its next rebuild.
using LiftedStarts = std::vector<uint64_t>;
// The source of the sorted (host function) list; the lifted-function registry installs it.
using LiftedStartsSource = LiftedStarts (*)();
void set_lifted_starts_source(LiftedStartsSource source);
LiftedStarts* build_lifted_starts();
LiftedStarts* publish_lifted_starts(LiftedStarts* snapshot);
const LiftedStarts* current_lifted_starts();
// The lifted-function start at or below a host code address, or 0.
uint64_t lifted_start_before(uint64_t host_address);

} // namespace zelk::mem
