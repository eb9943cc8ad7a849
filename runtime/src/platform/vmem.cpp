// Virtual memory calls the same on every system: argument checks, the error each failure
// gives, the allocation lock and the steps that place, keep and release a reservation. The
// system calls and each system's record of what is ours are in vmem_<system>.cpp.
#include "platform/vmem.h"

#include "platform/vmem_os.h"

#include <mutex>

namespace zelk::platform {

using namespace vmem_os;

namespace {

// Reservations and views are placed, recorded and released under it; queries take no lock.
std::mutex g_alloc_mutex;

thread_local unsigned long t_last_error = 0;

bool fail(VmemError* out, VmemError value, unsigned long sys) {
    t_last_error = sys;
    if (out) *out = value;
    return false;
}

// The same for calls that answer an address (0 on failure).
uint64_t fail_address(VmemError* out, VmemError value, unsigned long sys) {
    fail(out, value, sys);
    return 0;
}

bool succeed(VmemError* out) {
    t_last_error = 0;
    if (out) *out = VmemError::none;
    return true;
}

// Keeps a fresh mapping that the system made for want (got 0: it refused with sys): a mapping
// elsewhere than an exact want, or one the record has no room for, is given back.
uint64_t keep_mapping(uint64_t want, bool exact, uint64_t got, uint64_t size, bool view, unsigned long sys,
                      bool in_use, VmemError* error) {
    if (!got) return fail_address(error, in_use ? VmemError::in_use : VmemError::system, sys);
    unsigned long ignored = 0;
    if (exact && got != want) {
        unmap(got, size, view, &ignored);
        return fail_address(error, VmemError::misplaced, kSysErrors.misplaced);
    }
    if (!record_reservation(got, size, view)) {
        unmap(got, size, view, &ignored);
        return fail_address(error, VmemError::system, kSysErrors.no_memory);
    }
    succeed(error);
    return got;
}

// The whole pages [begin, end) of a request on memory we reserved (committed ones when asked);
// otherwise the request's error.
bool our_pages(uint64_t address, uint64_t size, bool need_committed, uint64_t& begin, uint64_t& end,
               VmemError* error) {
    if (!range_ok(address, size)) return fail(error, VmemError::invalid, kSysErrors.bad_range);
    begin = page_down(address);
    end = page_up(address + size);
    if (!all_ours(begin, end, need_committed)) return fail(error, VmemError::invalid, kSysErrors.not_ours);
    return true;
}

} // namespace

void vmem_os::set_last_error(unsigned long sys) {
    t_last_error = sys;
}

unsigned long vmem_last_error() {
    return t_last_error;
}

bool vmem_reserve(uint64_t address, uint64_t size, VmemError* error) {
    // A finer address than the system places reservations on would be rounded down.
    if (!range_ok(address, size) || (address & (kPlacementAlign - 1)))
        return fail(error, VmemError::invalid, kSysErrors.bad_range);
    size = page_up(size);
    if (size > kUserAddressEnd - address) return fail(error, VmemError::invalid, kSysErrors.bad_range);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    unsigned long sys = 0;
    bool in_use = false;
    uint64_t got = map_reserved(address, size, &sys, &in_use);
    return keep_mapping(address, true, got, size, false, sys, in_use, error) != 0;
}

bool vmem_release(uint64_t address, VmemError* error) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    uint64_t size = 0;
    bool view = false;
    if (!find_reservation(address, &size, &view))
        return fail(error, VmemError::invalid, kSysErrors.not_a_base);
    unsigned long sys = 0;
    if (!unmap(address, size, view, &sys)) return fail(error, VmemError::system, sys);
    forget_reservation(address, size);
    return succeed(error);
}

bool vmem_commit(uint64_t address, uint64_t size, PageProt prot, VmemError* error, bool populate) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    unsigned long sys = 0;
    if (!commit(begin, end, prot, populate, &sys)) return fail(error, VmemError::system, sys);
    return succeed(error);
}

bool vmem_decommit(uint64_t address, uint64_t size, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    unsigned long sys = 0;
    if (!decommit(begin, end, &sys)) return fail(error, VmemError::system, sys);
    return succeed(error);
}

bool vmem_protect(uint64_t address, uint64_t size, PageProt prot, PageProt* old, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, true, begin, end, error)) return false;
    unsigned long sys = 0;
    if (!protect(begin, end, prot, old, &sys)) return fail(error, VmemError::system, sys);
    return succeed(error);
}

bool vmem_set_guard(uint64_t address, uint64_t size, bool guard) {
    if (!range_ok(address, size)) return false;
    uint64_t begin = page_down(address), end = page_up(address + size);
    if (!all_ours(begin, end, true)) return false;
    return set_guard(begin, end, guard);
}

bool vmem_query(uint64_t address, VmemRegion* out, uint64_t max_bytes) {
    if (!out || address >= kUserAddressEnd) return false;
    return query(page_down(address), max_bytes, out);
}

uint64_t vmem_section_map(int section, uint64_t offset, uint64_t size, uint64_t address, VmemError* error) {
    if (!section_valid(section) || size == 0 || (offset & (kPlacementAlign - 1)) ||
        (address & (kPlacementAlign - 1)) || (address && !range_ok(address, size)))
        return fail_address(error, VmemError::invalid, kSysErrors.bad_range);
    size = page_up(size);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    unsigned long sys = 0;
    bool in_use = false;
    uint64_t got = map_section_view(section, offset, size, address, &sys, &in_use);
    return keep_mapping(address, address != 0, got, size, true, sys, in_use, error);
}

bool vmem_view_over(int section, uint64_t offset, uint64_t address, uint64_t size, PageProt prot,
                    VmemError* error) {
    if (!section_valid(section) || size == 0 || (offset & (kPageSize - 1)) || (address & (kPageSize - 1)) ||
        !range_ok(address, size))
        return fail(error, VmemError::invalid, kSysErrors.bad_range);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    VmemError kind = VmemError::system;
    unsigned long sys = 0;
    if (!view_over(section, offset, address, address + page_up(size), prot, &kind, &sys))
        return fail(error, kind, sys);
    return succeed(error);
}

bool vmem_view_remove(uint64_t address, uint64_t size, VmemError* error) {
    if (size == 0 || (address & (kPageSize - 1)) || !range_ok(address, size))
        return fail(error, VmemError::invalid, kSysErrors.bad_range);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    VmemError kind = VmemError::system;
    unsigned long sys = 0;
    if (!view_remove(address, address + page_up(size), &kind, &sys)) return fail(error, kind, sys);
    return succeed(error);
}

} // namespace zelk::platform
