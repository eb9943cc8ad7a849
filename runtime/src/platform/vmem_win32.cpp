// Virtual memory on Windows: VirtualAlloc for reservations and commits, VirtualProtect, and
// VirtualQuery as the query (the system keeps the record; no shadow here). A small lock-free
// table of our own reservations tells ours from foreign ones inside fault handlers.
// Sections are page-file backed file mappings (SEC_RESERVE), views by MapViewOfFileEx.
#include "platform/vmem.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {
namespace {

constexpr int kMaxAllocations = 4096;
struct Allocation {
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> size{0};
    std::atomic<bool> view{false};
};
Allocation g_allocs[kMaxAllocations];
std::mutex g_alloc_mutex;

constexpr int kMaxSections = 256;
std::atomic<HANDLE> g_sections[kMaxSections];
std::atomic<uint64_t> g_section_sizes[kMaxSections];

thread_local unsigned long t_last_error = 0;

void set_error(VmemError* out, VmemError value, unsigned long sys) {
    t_last_error = sys;
    if (out) *out = value;
}

struct ProtRow {
    PageProt prot;
    DWORD native;
};
constexpr ProtRow kProtTable[] = {
    {PageProt::none, PAGE_NOACCESS},
    {PageProt::read, PAGE_READONLY},
    {PageProt::read_write, PAGE_READWRITE},
    {PageProt::exec_read, PAGE_EXECUTE_READ},
    {PageProt::exec_read_write, PAGE_EXECUTE_READWRITE},
};

DWORD native_prot(PageProt prot) {
    for (const ProtRow& row : kProtTable)
        if (row.prot == prot) return row.native;
    return PAGE_NOACCESS;
}

PageProt from_native(DWORD native) {
    DWORD plain = native & 0xFF;
    for (const ProtRow& row : kProtTable)
        if (row.native == plain) return row.prot;
    if (plain == PAGE_WRITECOPY) return PageProt::read_write;
    if (plain == PAGE_EXECUTE_WRITECOPY) return PageProt::exec_read_write;
    if (plain == PAGE_EXECUTE) return PageProt::exec_read;
    return PageProt::none;
}

uint64_t page_down(uint64_t a) {
    return a & ~(kPageSize - 1);
}
uint64_t page_up(uint64_t a) {
    return (a + kPageSize - 1) & ~(kPageSize - 1);
}

bool range_ok(uint64_t address, uint64_t size) {
    return size != 0 && address < kUserAddressEnd && size <= kUserAddressEnd - address;
}

// The reservation of ours that holds address: its slot, or -1. Lock-free.
int find_allocation(uint64_t address) {
    for (int i = 0; i < kMaxAllocations; ++i) {
        uint64_t b = g_allocs[i].base.load(std::memory_order_acquire);
        if (b && address >= b && address - b < g_allocs[i].size.load(std::memory_order_acquire)) return i;
    }
    return -1;
}

bool add_allocation(uint64_t base, uint64_t size, bool view) {
    for (Allocation& a : g_allocs) {
        if (a.base.load(std::memory_order_relaxed)) continue;
        a.size.store(size, std::memory_order_relaxed);
        a.view.store(view, std::memory_order_relaxed);
        a.base.store(base, std::memory_order_release);
        return true;
    }
    return false;
}

// Every page of [begin, end) lies in one of our reservations (and is committed when asked).
bool all_ours(uint64_t begin, uint64_t end, bool need_committed) {
    for (uint64_t a = begin; a < end;) {
        if (find_allocation(a) < 0) return false;
        MEMORY_BASIC_INFORMATION mbi{};
        if (!VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi)) return false;
        if (mbi.State == MEM_FREE) return false;
        if (need_committed && mbi.State != MEM_COMMIT) return false;
        a = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

bool our_pages(uint64_t address, uint64_t size, bool need_committed, uint64_t& begin, uint64_t& end,
               VmemError* error) {
    if (!range_ok(address, size)) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return false;
    }
    begin = page_down(address);
    end = page_up(address + size);
    if (!all_ours(begin, end, need_committed)) {
        set_error(error, VmemError::invalid, ERROR_INVALID_ADDRESS);
        return false;
    }
    return true;
}

HANDLE section_handle(int section) {
    if (section < 0 || section >= kMaxSections) return nullptr;
    return g_sections[section].load(std::memory_order_acquire);
}

} // namespace

bool vmem_reserve(uint64_t address, uint64_t size, VmemError* error) {
    // Windows places reservations on 64 KiB granules; a finer address would be rounded down.
    if (!range_ok(address, size) || (address & (kAllocationGranule - 1))) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return false;
    }
    size = page_up(size);
    if (size > kUserAddressEnd - address) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    void* want = reinterpret_cast<void*>(address);
    void* got = VirtualAlloc(want, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!got) {
        DWORD e = GetLastError();
        set_error(error, e == ERROR_INVALID_ADDRESS ? VmemError::in_use : VmemError::system, e);
        return false;
    }
    if (got != want) {
        VirtualFree(got, 0, MEM_RELEASE);
        set_error(error, VmemError::misplaced, ERROR_INVALID_ADDRESS);
        return false;
    }
    if (!add_allocation(address, size, false)) {
        VirtualFree(got, 0, MEM_RELEASE);
        set_error(error, VmemError::system, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_release(uint64_t address, VmemError* error) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    int slot = find_allocation(address);
    if (slot < 0 || g_allocs[slot].base.load() != address) {
        set_error(error, VmemError::invalid, ERROR_INVALID_ADDRESS);
        return false;
    }
    void* p = reinterpret_cast<void*>(address);
    bool ok = g_allocs[slot].view.load() ? UnmapViewOfFile(p) != 0 : VirtualFree(p, 0, MEM_RELEASE) != 0;
    if (!ok) {
        set_error(error, VmemError::system, GetLastError());
        return false;
    }
    g_allocs[slot].base.store(0, std::memory_order_release);
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_commit(uint64_t address, uint64_t size, PageProt prot, VmemError* error, bool populate) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    void* p = reinterpret_cast<void*>(begin);
    if (!VirtualAlloc(p, end - begin, MEM_COMMIT, native_prot(prot))) {
        set_error(error, VmemError::system, GetLastError());
        return false;
    }
    // MEM_COMMIT on committed pages keeps their protection: set it for the whole range.
    DWORD old = 0;
    if (!VirtualProtect(p, end - begin, native_prot(prot), &old)) {
        set_error(error, VmemError::system, GetLastError());
        return false;
    }
    if (populate) {
        WIN32_MEMORY_RANGE_ENTRY range{p, static_cast<SIZE_T>(end - begin)};
        PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
        // Prefetching is a hint (Wine ignores it): reading each page backs it for certain.
        if (prot != PageProt::none)
            for (uint64_t a = begin; a < end; a += kPageSize)
                (void)*reinterpret_cast<volatile const uint8_t*>(a);
    }
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_decommit(uint64_t address, uint64_t size, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    int slot = find_allocation(begin);
    void* p = reinterpret_cast<void*>(begin);
    if (slot >= 0 && g_allocs[slot].view.load()) {
        // The pages of a view stay committed while it is mapped: they read zeros from now on
        // and lose their access, as a decommit would leave them. They are not discarded:
        // DiscardVirtualMemory leaves their contents undefined (and Wine lacks it).
        DWORD old = 0;
        MEMORY_BASIC_INFORMATION mbi{};
        if (VirtualQuery(p, &mbi, sizeof mbi) && mbi.State == MEM_COMMIT &&
            VirtualProtect(p, end - begin, PAGE_READWRITE, &old)) {
            std::memset(p, 0, end - begin);
            VirtualProtect(p, end - begin, PAGE_NOACCESS, &old);
        }
        set_error(error, VmemError::none, 0);
        return true;
    }
    if (!VirtualFree(p, end - begin, MEM_DECOMMIT)) {
        set_error(error, VmemError::system, GetLastError());
        return false;
    }
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_protect(uint64_t address, uint64_t size, PageProt prot, PageProt* old, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, true, begin, end, error)) return false;
    DWORD previous = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(begin), end - begin, native_prot(prot), &previous)) {
        set_error(error, VmemError::system, GetLastError());
        return false;
    }
    if (old) *old = from_native(previous);
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_set_guard(uint64_t address, uint64_t size, bool guard) {
    if (!range_ok(address, size)) return false;
    uint64_t begin = page_down(address), end = page_up(address + size);
    if (!all_ours(begin, end, true)) return false;
    for (uint64_t a = begin; a < end;) {
        MEMORY_BASIC_INFORMATION mbi{};
        if (!VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi)) return false;
        uint64_t stop = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
        if (stop > end) stop = end;
        DWORD plain = mbi.Protect & ~static_cast<DWORD>(PAGE_GUARD);
        DWORD old = 0;
        if (!VirtualProtect(reinterpret_cast<void*>(a), stop - a, guard ? (plain | PAGE_GUARD) : plain, &old))
            return false;
        a = stop;
    }
    return true;
}

bool vmem_query(uint64_t address, VmemRegion* out, uint64_t max_bytes) {
    if (!out || address >= kUserAddressEnd) return false;
    uint64_t begin = page_down(address);
    MEMORY_BASIC_INFORMATION mbi{};
    if (!VirtualQuery(reinterpret_cast<void*>(begin), &mbi, sizeof mbi)) return false;
    uint64_t region_end = reinterpret_cast<uint64_t>(mbi.BaseAddress) + mbi.RegionSize;
    if (region_end > kUserAddressEnd) region_end = kUserAddressEnd;
    if (max_bytes && max_bytes < region_end - begin) region_end = begin + max_bytes;
    uint64_t alloc = reinterpret_cast<uint64_t>(mbi.AllocationBase);
    bool ours = mbi.State != MEM_FREE && find_allocation(begin) >= 0;
    out->base = begin;
    out->size = region_end - begin;
    if (mbi.State == MEM_FREE) {
        out->state = PageState::free;
    } else if (!ours) {
        out->state = PageState::foreign;
    } else {
        out->state = mbi.State == MEM_COMMIT ? PageState::committed : PageState::reserved;
    }
    out->allocation_base = ours ? alloc : 0;
    out->prot = mbi.State == MEM_COMMIT ? from_native(mbi.Protect) : PageProt::none;
    out->guard = mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD) != 0;
    out->shared = ours && mbi.Type == MEM_MAPPED;
    return true;
}

bool vmem_page_prot(uint64_t address, PageProt* prot, PageState* state) {
    VmemRegion r;
    if (!vmem_query(page_down(address), &r, kPageSize)) {
        if (state) *state = PageState::free;
        return false;
    }
    if (r.state == PageState::foreign) r.state = PageState::free;
    if (state) *state = r.state;
    if (r.state == PageState::free) return false;
    if (prot) *prot = r.prot;
    return true;
}

unsigned long vmem_last_error() {
    return t_last_error;
}

// Large pages need a privilege players do not hold; the heap works without them.
bool vmem_prefer_huge_pages(uint64_t, uint64_t) {
    return false;
}

int vmem_section_create(uint64_t size, const char* /*name*/) {
    // Unnamed: a name would make the section visible to other processes.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (!h) {
        t_last_error = GetLastError();
        return -1;
    }
    for (int i = 0; i < kMaxSections; ++i) {
        HANDLE expected = nullptr;
        if (g_sections[i].compare_exchange_strong(expected, h)) {
            g_section_sizes[i].store(size, std::memory_order_release);
            return i;
        }
    }
    CloseHandle(h);
    t_last_error = ERROR_TOO_MANY_OPEN_FILES;
    return -1;
}

void vmem_section_close(int section) {
    if (section < 0 || section >= kMaxSections) return;
    HANDLE h = g_sections[section].exchange(nullptr);
    if (h) CloseHandle(h);
}

uint64_t vmem_section_size(int section) {
    return section_handle(section) ? g_section_sizes[section].load(std::memory_order_acquire) : 0;
}

uint64_t vmem_section_map(int section, uint64_t offset, uint64_t size, uint64_t address, VmemError* error) {
    HANDLE h = section_handle(section);
    if (!h || size == 0 || (offset & (kAllocationGranule - 1)) || (address & (kAllocationGranule - 1)) ||
        (address && !range_ok(address, size))) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return 0;
    }
    size = page_up(size);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    void* want = reinterpret_cast<void*>(address);
    void* got = MapViewOfFileEx(h, FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                                static_cast<DWORD>(offset), size, want);
    if (!got) {
        DWORD e = GetLastError();
        set_error(error, e == ERROR_INVALID_ADDRESS ? VmemError::in_use : VmemError::system, e);
        return 0;
    }
    if (address && got != want) {
        UnmapViewOfFile(got);
        set_error(error, VmemError::misplaced, ERROR_INVALID_ADDRESS);
        return 0;
    }
    uint64_t base = reinterpret_cast<uint64_t>(got);
    if (!add_allocation(base, size, true)) {
        UnmapViewOfFile(got);
        set_error(error, VmemError::system, ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    set_error(error, VmemError::none, 0);
    return base;
}

// A second view over pages of an existing reservation needs the reservation to be a placeholder
// (VirtualAlloc2 with MEM_RESERVE_PLACEHOLDER, then MapViewOfFile3 with MEM_REPLACE_PLACEHOLDER).
// Reservations here are plain ones, so the answer is "not supported" and callers copy.
bool vmem_view_over(int section, uint64_t offset, uint64_t address, uint64_t size, PageProt,
                    VmemError* error) {
    if (!section_handle(section) || size == 0 || (offset & (kPageSize - 1)) || (address & (kPageSize - 1)) ||
        !range_ok(address, size)) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return false;
    }
    set_error(error, VmemError::system, ERROR_NOT_SUPPORTED);
    return false;
}

bool vmem_view_remove(uint64_t address, uint64_t size, VmemError* error) {
    if (size == 0 || (address & (kPageSize - 1)) || !range_ok(address, size)) {
        set_error(error, VmemError::invalid, ERROR_INVALID_PARAMETER);
        return false;
    }
    set_error(error, VmemError::invalid, ERROR_INVALID_ADDRESS);
    return false;
}

bool vmem_resident(uint64_t address, uint64_t size, uint8_t* out_per_page) {
    uint64_t begin = page_down(address), end = page_up(address + size);
    for (uint64_t a = begin; a < end; a += kPageSize) {
        PSAPI_WORKING_SET_EX_INFORMATION info{};
        info.VirtualAddress = reinterpret_cast<void*>(a);
        if (!QueryWorkingSetEx(GetCurrentProcess(), &info, sizeof info)) return false;
        out_per_page[(a - begin) / kPageSize] = info.VirtualAttributes.Valid ? 1 : 0;
    }
    return true;
}

} // namespace zelk::platform
