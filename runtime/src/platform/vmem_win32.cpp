// Virtual memory on Windows: VirtualAlloc for reservations and commits, VirtualProtect, and
// VirtualQuery as the query (the system keeps the record; no shadow here). A small lock-free
// table of our own reservations tells ours from foreign ones inside fault handlers.
// Sections are page-file backed file mappings (SEC_RESERVE), views by MapViewOfFileEx.
#include "platform/vmem.h"

#include "platform/vmem_os.h"

#include <atomic>
#include <cstring>

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

using namespace vmem_os;

namespace {

constexpr int kMaxAllocations = 4096;
struct Allocation {
    std::atomic<uint64_t> base{0};
    std::atomic<uint64_t> size{0};
    std::atomic<bool> view{false};
};
Allocation g_allocs[kMaxAllocations]; // written under the allocation lock

constexpr int kMaxSections = 256;
std::atomic<HANDLE> g_sections[kMaxSections];
std::atomic<uint64_t> g_section_sizes[kMaxSections];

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

// The reservation of ours that holds address: its slot, or -1. Lock-free.
int find_allocation(uint64_t address) {
    for (int i = 0; i < kMaxAllocations; ++i) {
        uint64_t b = g_allocs[i].base.load(std::memory_order_acquire);
        if (b && address >= b && address - b < g_allocs[i].size.load(std::memory_order_acquire)) return i;
    }
    return -1;
}

HANDLE section_handle(int section) {
    if (section < 0 || section >= kMaxSections) return nullptr;
    return g_sections[section].load(std::memory_order_acquire);
}

} // namespace

namespace vmem_os {

const SysErrors kSysErrors{ERROR_INVALID_PARAMETER, ERROR_INVALID_ADDRESS, ERROR_INVALID_ADDRESS,
                           ERROR_INVALID_ADDRESS, ERROR_NOT_ENOUGH_MEMORY};
// Windows places reservations and views on 64 KiB granules.
const uint64_t kPlacementAlign = kAllocationGranule;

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

uint64_t map_reserved(uint64_t want, uint64_t size, unsigned long* sys, bool* in_use) {
    void* got = VirtualAlloc(reinterpret_cast<void*>(want), size, MEM_RESERVE, PAGE_NOACCESS);
    if (!got) {
        *sys = GetLastError();
        *in_use = *sys == ERROR_INVALID_ADDRESS;
    }
    return reinterpret_cast<uint64_t>(got);
}

uint64_t map_section_view(int section, uint64_t offset, uint64_t size, uint64_t want, unsigned long* sys,
                          bool* in_use) {
    void* got =
        MapViewOfFileEx(section_handle(section), FILE_MAP_ALL_ACCESS, static_cast<DWORD>(offset >> 32),
                        static_cast<DWORD>(offset), size, reinterpret_cast<void*>(want));
    if (!got) {
        *sys = GetLastError();
        *in_use = *sys == ERROR_INVALID_ADDRESS;
    }
    return reinterpret_cast<uint64_t>(got);
}

bool unmap(uint64_t base, uint64_t, bool view, unsigned long* sys) {
    void* p = reinterpret_cast<void*>(base);
    if (view ? UnmapViewOfFile(p) != 0 : VirtualFree(p, 0, MEM_RELEASE) != 0) return true;
    *sys = GetLastError();
    return false;
}

bool record_reservation(uint64_t base, uint64_t size, bool view) {
    for (Allocation& a : g_allocs) {
        if (a.base.load(std::memory_order_relaxed)) continue;
        a.size.store(size, std::memory_order_relaxed);
        a.view.store(view, std::memory_order_relaxed);
        a.base.store(base, std::memory_order_release);
        return true;
    }
    return false;
}

bool find_reservation(uint64_t base, uint64_t* size, bool* view) {
    int slot = find_allocation(base);
    if (slot < 0 || g_allocs[slot].base.load() != base) return false;
    *size = g_allocs[slot].size.load();
    *view = g_allocs[slot].view.load();
    return true;
}

void forget_reservation(uint64_t base, uint64_t) {
    int slot = find_allocation(base);
    if (slot >= 0) g_allocs[slot].base.store(0, std::memory_order_release);
}

bool commit(uint64_t begin, uint64_t end, PageProt prot, bool populate, unsigned long* sys) {
    void* p = reinterpret_cast<void*>(begin);
    if (!VirtualAlloc(p, end - begin, MEM_COMMIT, native_prot(prot))) {
        *sys = GetLastError();
        return false;
    }
    // MEM_COMMIT on committed pages keeps their protection: set it for the whole range.
    DWORD old = 0;
    if (!VirtualProtect(p, end - begin, native_prot(prot), &old)) {
        *sys = GetLastError();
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
    return true;
}

bool decommit(uint64_t begin, uint64_t end, unsigned long* sys) {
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
        return true;
    }
    if (!VirtualFree(p, end - begin, MEM_DECOMMIT)) {
        *sys = GetLastError();
        return false;
    }
    return true;
}

bool protect(uint64_t begin, uint64_t end, PageProt prot, PageProt* old, unsigned long* sys) {
    DWORD previous = 0;
    if (!VirtualProtect(reinterpret_cast<void*>(begin), end - begin, native_prot(prot), &previous)) {
        *sys = GetLastError();
        return false;
    }
    if (old) *old = from_native(previous);
    return true;
}

bool set_guard(uint64_t begin, uint64_t end, bool guard) {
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

bool query(uint64_t begin, uint64_t max_bytes, VmemRegion* out) {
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

bool section_valid(int section) {
    return section_handle(section) != nullptr;
}

// A second view over pages of an existing reservation needs the reservation to be a placeholder
// (VirtualAlloc2 with MEM_RESERVE_PLACEHOLDER, then MapViewOfFile3 with MEM_REPLACE_PLACEHOLDER).
// Reservations here are plain ones, so the answer is "not supported" and callers copy.
bool view_over(int, uint64_t, uint64_t, uint64_t, PageProt, VmemError* kind, unsigned long* sys) {
    *kind = VmemError::system;
    *sys = ERROR_NOT_SUPPORTED;
    return false;
}

// No view is ever put over a reservation here, so none can be taken away.
bool view_remove(uint64_t, uint64_t, VmemError* kind, unsigned long* sys) {
    *kind = VmemError::invalid;
    *sys = ERROR_INVALID_ADDRESS;
    return false;
}

} // namespace vmem_os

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

// Large pages need a privilege players do not hold; the heap works without them.
bool vmem_prefer_huge_pages(uint64_t, uint64_t) {
    return false;
}

int vmem_section_create(uint64_t size, const char* /*name*/) {
    // Unnamed: a name would make the section visible to other processes.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE,
                                  static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
    if (!h) {
        set_last_error(GetLastError());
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
    set_last_error(ERROR_TOO_MANY_OPEN_FILES);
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
