// Virtual memory on POSIX: mmap with MAP_FIXED_NOREPLACE for reservations, mprotect for commits
// and protections, MADV_DONTNEED / MADV_REMOVE for decommits, memfd for sections. The shadow
// record answers queries, because the system does not report protections back.
#include "platform/vmem.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

constexpr uint64_t kChunkShift = 30; // one record chunk per GiB
constexpr uint64_t kChunkBytes = 1ull << kChunkShift;
constexpr uint64_t kPagesPerChunk = kChunkBytes / kPageSize;
constexpr uint64_t kGranulesPerChunk = kChunkBytes / kAllocationGranule;
constexpr uint64_t kChunkCount = kUserAddressEnd >> kChunkShift;

// One byte per page: protection in bits 0-2, state in bits 3-4, guard bit 5, shared bit 6.
constexpr uint8_t kProtMask = 0x07;
constexpr uint8_t kStateShift = 3;
constexpr uint8_t kStateMask = 0x18;
constexpr uint8_t kGuardBit = 0x20;
constexpr uint8_t kSharedBit = 0x40;

struct Chunk {
    std::atomic<uint8_t> page[kPagesPerChunk];
    std::atomic<uint64_t> allocation[kGranulesPerChunk];
};

std::atomic<Chunk*> g_chunks[kChunkCount];
std::mutex g_chunk_mutex;

// Reservations this layer made: start -> size. Writers only; readers use the shadow.
std::mutex g_alloc_mutex;
std::map<uint64_t, uint64_t>& allocations() {
    static std::map<uint64_t, uint64_t> table;
    return table;
}

thread_local unsigned long t_last_error = 0;

void set_error(VmemError* out, VmemError value, int sys) {
    t_last_error = static_cast<unsigned long>(sys);
    if (out) *out = value;
}

int native_prot(PageProt prot) {
    switch (prot) {
    case PageProt::read:
        return PROT_READ;
    case PageProt::read_write:
        return PROT_READ | PROT_WRITE;
    case PageProt::exec_read:
        return PROT_READ | PROT_EXEC;
    case PageProt::exec_read_write:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return PROT_NONE;
    }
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

Chunk* chunk_for(uint64_t address, bool create) {
    uint64_t index = address >> kChunkShift;
    if (index >= kChunkCount) return nullptr;
    Chunk* chunk = g_chunks[index].load(std::memory_order_acquire);
    if (chunk || !create) return chunk;
    std::lock_guard<std::mutex> lock(g_chunk_mutex);
    chunk = g_chunks[index].load(std::memory_order_acquire);
    if (chunk) return chunk;
    void* mem = mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    chunk = static_cast<Chunk*>(mem); // zero pages: every page free
    g_chunks[index].store(chunk, std::memory_order_release);
    return chunk;
}

uint8_t load_page(uint64_t address) {
    Chunk* chunk = chunk_for(address, false);
    if (!chunk) return 0;
    return chunk->page[(address & (kChunkBytes - 1)) / kPageSize].load(std::memory_order_acquire);
}

uint64_t load_allocation(uint64_t address) {
    Chunk* chunk = chunk_for(address, false);
    if (!chunk) return 0;
    return chunk->allocation[(address & (kChunkBytes - 1)) / kAllocationGranule].load(
        std::memory_order_acquire);
}

// Applies fn(byte&) to every page of [begin, end); chunks exist for recorded ranges.
template <typename Fn> bool for_pages(uint64_t begin, uint64_t end, bool create, Fn fn) {
    for (uint64_t a = begin; a < end;) {
        Chunk* chunk = chunk_for(a, create);
        uint64_t chunk_end = (a & ~(kChunkBytes - 1)) + kChunkBytes;
        uint64_t stop = end < chunk_end ? end : chunk_end;
        if (!chunk) {
            if (create) return false;
            a = stop;
            continue;
        }
        for (; a < stop; a += kPageSize)
            fn(chunk->page[(a & (kChunkBytes - 1)) / kPageSize]);
    }
    return true;
}

void record_allocation(uint64_t begin, uint64_t end, uint64_t base) {
    for (uint64_t g = begin & ~(kAllocationGranule - 1); g < end; g += kAllocationGranule) {
        Chunk* chunk = chunk_for(g, true);
        if (chunk)
            chunk->allocation[(g & (kChunkBytes - 1)) / kAllocationGranule].store(base,
                                                                                  std::memory_order_release);
    }
}

uint8_t make_byte(PageState state, PageProt prot, bool shared) {
    return static_cast<uint8_t>((static_cast<uint8_t>(state) << kStateShift) | static_cast<uint8_t>(prot) |
                                (shared ? kSharedBit : 0));
}

PageState byte_state(uint8_t b) {
    return static_cast<PageState>((b & kStateMask) >> kStateShift);
}

// Every page of the range belongs to one of our reservations.
bool all_ours(uint64_t begin, uint64_t end, bool need_committed) {
    for (uint64_t a = begin; a < end; a += kPageSize) {
        PageState s = byte_state(load_page(a));
        if (s == PageState::free) return false;
        if (need_committed && s != PageState::committed) return false;
    }
    return true;
}

// The whole pages [begin, end) of a request on memory we reserved (committed ones when asked);
// otherwise the request's error (EINVAL for a bad range, EFAULT for pages not ours).
bool our_pages(uint64_t address, uint64_t size, bool need_committed, uint64_t& begin, uint64_t& end,
               VmemError* error) {
    if (!range_ok(address, size)) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    begin = page_down(address);
    end = page_up(address + size);
    if (!all_ours(begin, end, need_committed)) {
        set_error(error, VmemError::invalid, EFAULT);
        return false;
    }
    return true;
}

bool record_range(uint64_t address, uint64_t size, bool shared) {
    uint64_t end = address + size;
    uint8_t b = make_byte(PageState::reserved, PageProt::none, shared);
    if (!for_pages(address, end, true,
                   [b](std::atomic<uint8_t>& p) { p.store(b, std::memory_order_release); }))
        return false;
    record_allocation(address, end, address);
    return true;
}

void forget_range(uint64_t address, uint64_t size) {
    uint64_t end = address + size;
    for_pages(address, end, false, [](std::atomic<uint8_t>& p) { p.store(0, std::memory_order_release); });
    for (uint64_t g = address; g < end; g += kAllocationGranule) {
        Chunk* chunk = chunk_for(g, false);
        if (chunk)
            chunk->allocation[(g & (kChunkBytes - 1)) / kAllocationGranule].store(0,
                                                                                  std::memory_order_release);
    }
}

// Whether the system has anything mapped at the page (mincore answers ENOMEM for holes).
bool page_mapped_by_system(uint64_t address) {
    unsigned char v = 0;
    return mincore(reinterpret_cast<void*>(address), kPageSize, &v) == 0 || errno != ENOMEM;
}

} // namespace

bool vmem_reserve(uint64_t address, uint64_t size, VmemError* error) {
    if (!range_ok(address, size) || (address & (kPageSize - 1))) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    size = page_up(size);
    if (size > kUserAddressEnd - address) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    void* want = reinterpret_cast<void*>(address);
    void* got =
        mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        int e = errno;
        set_error(error, e == EEXIST ? VmemError::in_use : VmemError::system, e);
        return false;
    }
    if (got != want) { // kernels without MAP_FIXED_NOREPLACE treat it as a hint
        munmap(got, size);
        set_error(error, VmemError::misplaced, EEXIST);
        return false;
    }
    if (!record_range(address, size, false)) {
        munmap(got, size);
        set_error(error, VmemError::system, ENOMEM);
        return false;
    }
    allocations()[address] = size;
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_release(uint64_t address, VmemError* error) {
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    auto it = allocations().find(address);
    if (it == allocations().end()) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    uint64_t size = it->second;
    if (munmap(reinterpret_cast<void*>(address), size) != 0) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    forget_range(address, size);
    allocations().erase(it);
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_commit(uint64_t address, uint64_t size, PageProt prot, VmemError* error, bool populate) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    void* p = reinterpret_cast<void*>(begin);
    if (mprotect(p, end - begin, native_prot(prot)) != 0) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    if (populate) {
        int advice = prot == PageProt::read_write || prot == PageProt::exec_read_write ? MADV_POPULATE_WRITE
                                                                                       : MADV_POPULATE_READ;
        if (madvise(p, end - begin, advice) != 0) {
            int e = errno;
            mprotect(p, end - begin, PROT_NONE);
            set_error(error, VmemError::system, e);
            return false;
        }
    }
    for_pages(begin, end, false, [prot](std::atomic<uint8_t>& b) {
        uint8_t old = b.load(std::memory_order_relaxed);
        b.store(make_byte(PageState::committed, prot, old & kSharedBit), std::memory_order_release);
    });
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_decommit(uint64_t address, uint64_t size, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, false, begin, end, error)) return false;
    void* p = reinterpret_cast<void*>(begin);
    // Shared views punch the pages out of the memory file, so every view and a later commit
    // read zeros; private pages are simply dropped.
    int advice = (load_page(begin) & kSharedBit) ? MADV_REMOVE : MADV_DONTNEED;
    if (mprotect(p, end - begin, PROT_NONE) != 0 || madvise(p, end - begin, advice) != 0) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    for_pages(begin, end, false, [](std::atomic<uint8_t>& b) {
        uint8_t old = b.load(std::memory_order_relaxed);
        b.store(make_byte(PageState::reserved, PageProt::none, old & kSharedBit), std::memory_order_release);
    });
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_protect(uint64_t address, uint64_t size, PageProt prot, PageProt* old, VmemError* error) {
    uint64_t begin = 0, end = 0;
    if (!our_pages(address, size, true, begin, end, error)) return false;
    uint8_t first = load_page(begin);
    if (mprotect(reinterpret_cast<void*>(begin), end - begin, native_prot(prot)) != 0) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    if (old) *old = static_cast<PageProt>(first & kProtMask);
    for_pages(begin, end, false, [prot](std::atomic<uint8_t>& b) {
        uint8_t o = b.load(std::memory_order_relaxed);
        b.store(make_byte(PageState::committed, prot, o & kSharedBit), std::memory_order_release);
    });
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_set_guard(uint64_t address, uint64_t size, bool guard) {
    if (!range_ok(address, size)) return false;
    uint64_t begin = page_down(address), end = page_up(address + size);
    if (!all_ours(begin, end, true)) return false;
    for (uint64_t a = begin; a < end; a += kPageSize) {
        uint8_t b = load_page(a);
        int native = guard ? PROT_NONE : native_prot(static_cast<PageProt>(b & kProtMask));
        if (mprotect(reinterpret_cast<void*>(a), kPageSize, native) != 0) return false;
        Chunk* chunk = chunk_for(a, false);
        chunk->page[(a & (kChunkBytes - 1)) / kPageSize].store(
            static_cast<uint8_t>(guard ? (b | kGuardBit) : (b & ~kGuardBit)), std::memory_order_release);
    }
    return true;
}

bool vmem_query(uint64_t address, VmemRegion* out, uint64_t max_bytes) {
    if (!out || address >= kUserAddressEnd) return false;
    uint64_t begin = page_down(address);
    uint8_t first = load_page(begin);
    PageState state = byte_state(first);
    uint64_t alloc = state == PageState::free ? 0 : load_allocation(begin);
    uint64_t limit = kUserAddressEnd;
    if (max_bytes) limit = max_bytes > kUserAddressEnd - begin ? kUserAddressEnd : begin + max_bytes;
    bool system_mapped = false;
    if (state == PageState::free) {
        system_mapped = page_mapped_by_system(begin);
        // Holes and foreign mappings are walked one system call per page; keep it bounded.
        if (!max_bytes) {
            uint64_t cap = begin + kChunkBytes;
            if (cap < limit) limit = cap;
        }
    }
    uint64_t a = begin + kPageSize;
    for (; a < limit; a += kPageSize) {
        uint8_t b = load_page(a);
        if (b != first) break;
        if (state == PageState::free) {
            if (page_mapped_by_system(a) != system_mapped) break;
        } else if ((a & (kAllocationGranule - 1)) == 0 && load_allocation(a) != alloc) {
            break;
        }
    }
    out->base = begin;
    out->size = a - begin;
    out->allocation_base = alloc;
    out->state = state == PageState::free && system_mapped ? PageState::foreign : state;
    out->prot = static_cast<PageProt>(first & kProtMask);
    out->guard = (first & kGuardBit) != 0;
    out->shared = (first & kSharedBit) != 0;
    return true;
}

bool vmem_page_prot(uint64_t address, PageProt* prot, PageState* state) {
    uint8_t b = load_page(page_down(address));
    PageState s = byte_state(b);
    if (state) *state = s;
    if (s == PageState::free) return false;
    if (prot) *prot = static_cast<PageProt>(b & kProtMask);
    return true;
}

unsigned long vmem_last_error() {
    return t_last_error;
}

bool vmem_prefer_huge_pages(uint64_t address, uint64_t size) {
    if (!range_ok(address, size)) return false;
    return madvise(reinterpret_cast<void*>(page_down(address)), page_up(size), MADV_HUGEPAGE) == 0;
}

int vmem_section_create(uint64_t size, const char* name) {
    int fd = memfd_create(name && *name ? name : "section", MFD_CLOEXEC);
    if (fd < 0) {
        t_last_error = static_cast<unsigned long>(errno);
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        t_last_error = static_cast<unsigned long>(errno);
        close(fd);
        return -1;
    }
    return fd;
}

void vmem_section_close(int section) {
    if (section >= 0) close(section);
}

uint64_t vmem_section_size(int section) {
    struct stat st;
    if (section < 0 || fstat(section, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t vmem_section_map(int section, uint64_t offset, uint64_t size, uint64_t address, VmemError* error) {
    if (section < 0 || size == 0 || (offset & (kPageSize - 1)) || (address & (kPageSize - 1)) ||
        (address && !range_ok(address, size))) {
        set_error(error, VmemError::invalid, EINVAL);
        return 0;
    }
    size = page_up(size);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    int flags = MAP_SHARED | MAP_NORESERVE | (address ? MAP_FIXED_NOREPLACE : 0);
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, size, PROT_NONE, flags, section, static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        int e = errno;
        set_error(error, e == EEXIST ? VmemError::in_use : VmemError::system, e);
        return 0;
    }
    if (address && got != want) {
        munmap(got, size);
        set_error(error, VmemError::misplaced, EEXIST);
        return 0;
    }
    uint64_t base = reinterpret_cast<uint64_t>(got);
    if (!record_range(base, size, true)) {
        munmap(got, size);
        set_error(error, VmemError::system, ENOMEM);
        return 0;
    }
    allocations()[base] = size;
    set_error(error, VmemError::none, 0);
    return base;
}

bool vmem_view_over(int section, uint64_t offset, uint64_t address, uint64_t size, PageProt prot,
                    VmemError* error) {
    if (section < 0 || size == 0 || (offset & (kPageSize - 1)) || (address & (kPageSize - 1)) ||
        !range_ok(address, size)) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    uint64_t end = address + page_up(size);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    for (uint64_t a = address; a < end; a += kPageSize)
        if (byte_state(load_page(a)) != PageState::reserved) {
            set_error(error, VmemError::invalid, EFAULT);
            return false;
        }
    void* want = reinterpret_cast<void*>(address);
    void* got = mmap(want, end - address, native_prot(prot), MAP_SHARED | MAP_FIXED, section,
                     static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    uint8_t b = make_byte(PageState::committed, prot, true);
    for_pages(address, end, false, [b](std::atomic<uint8_t>& p) { p.store(b, std::memory_order_release); });
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_view_remove(uint64_t address, uint64_t size, VmemError* error) {
    if (size == 0 || (address & (kPageSize - 1)) || !range_ok(address, size)) {
        set_error(error, VmemError::invalid, EINVAL);
        return false;
    }
    uint64_t end = address + page_up(size);
    std::lock_guard<std::mutex> lock(g_alloc_mutex);
    if (!all_ours(address, end, false)) {
        set_error(error, VmemError::invalid, EFAULT);
        return false;
    }
    // The same kind of mapping a reservation is made of, in place of the view.
    void* got = mmap(reinterpret_cast<void*>(address), end - address, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (got == MAP_FAILED) {
        set_error(error, VmemError::system, errno);
        return false;
    }
    uint8_t b = make_byte(PageState::reserved, PageProt::none, false);
    for_pages(address, end, false, [b](std::atomic<uint8_t>& p) { p.store(b, std::memory_order_release); });
    set_error(error, VmemError::none, 0);
    return true;
}

bool vmem_resident(uint64_t address, uint64_t size, uint8_t* out_per_page) {
    uint64_t begin = page_down(address), end = page_up(address + size);
    if (end <= begin) return true;
    static_assert(sizeof(unsigned char) == sizeof(uint8_t));
    if (mincore(reinterpret_cast<void*>(begin), end - begin,
                reinterpret_cast<unsigned char*>(out_per_page)) != 0)
        return false;
    for (uint64_t i = 0; i < (end - begin) / kPageSize; ++i)
        out_per_page[i] &= 1;
    return true;
}

} // namespace zelk::platform
