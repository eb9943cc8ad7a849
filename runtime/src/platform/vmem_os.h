#pragma once
// What the virtual memory calls (vmem.cpp) ask of each system: the calls that map, unmap,
// commit and protect, and each system's record of what is ours. Inside the platform layer only.
// Ranges are whole pages [begin, end) that vmem.cpp has checked; failures give the system's
// error number in *sys.
#include "platform/vmem.h"

#include <cstdint>

namespace zelk::platform::vmem_os {

// The system's numbers for the failures the shared calls find themselves.
struct SysErrors {
    unsigned long bad_range;  // an address, size or section out of bounds
    unsigned long not_ours;   // pages outside our reservations, or in the wrong state
    unsigned long not_a_base; // a release not at the start of a reservation
    unsigned long misplaced;  // the system put the mapping elsewhere
    unsigned long no_memory;  // the record had no room
};
extern const SysErrors kSysErrors;
// Where reservations and section views may start (and section offsets): the system's
// allocation granularity.
extern const uint64_t kPlacementAlign;

inline uint64_t page_down(uint64_t a) {
    return a & ~(kPageSize - 1);
}
inline uint64_t page_up(uint64_t a) {
    return (a + kPageSize - 1) & ~(kPageSize - 1);
}
inline bool range_ok(uint64_t address, uint64_t size) {
    return size != 0 && address < kUserAddressEnd && size <= kUserAddressEnd - address;
}

// The calling thread's last error, for failures outside the calls below.
void set_last_error(unsigned long sys);

// Fresh mappings with no access: a reservation, or a view of a section. want 0 lets the system
// choose; otherwise the range must be free (a taken one fails with *in_use set). 0 on failure.
uint64_t map_reserved(uint64_t want, uint64_t size, unsigned long* sys, bool* in_use);
uint64_t map_section_view(int section, uint64_t offset, uint64_t size, uint64_t want, unsigned long* sys,
                          bool* in_use);
bool unmap(uint64_t base, uint64_t size, bool view, unsigned long* sys);

// The record of our reservations (callers hold the allocation lock).
bool record_reservation(uint64_t base, uint64_t size, bool view);
bool find_reservation(uint64_t base, uint64_t* size, bool* view);
void forget_reservation(uint64_t base, uint64_t size);
// Every page lies in one of our reservations (and is committed when asked).
bool all_ours(uint64_t begin, uint64_t end, bool need_committed);

bool commit(uint64_t begin, uint64_t end, PageProt prot, bool populate, unsigned long* sys);
bool decommit(uint64_t begin, uint64_t end, unsigned long* sys);
bool protect(uint64_t begin, uint64_t end, PageProt prot, PageProt* old, unsigned long* sys);
bool set_guard(uint64_t begin, uint64_t end, bool guard);
bool query(uint64_t begin, uint64_t max_bytes, VmemRegion* out);

bool section_valid(int section);
// A view of the section over reserved pages of ours, and its removal; *kind says which
// failure it was.
bool view_over(int section, uint64_t offset, uint64_t begin, uint64_t end, PageProt prot, VmemError* kind,
               unsigned long* sys);
bool view_remove(uint64_t begin, uint64_t end, VmemError* kind, unsigned long* sys);

} // namespace zelk::platform::vmem_os
