// Virtual memory on POSIX: mmap with MAP_FIXED_NOREPLACE for reservations, mprotect for commits
// and protections, MADV_DONTNEED / MADV_REMOVE for decommits, memfd for sections. The shadow
// record answers queries, because the system does not report protections back.
#include "platform/vmem.h"

#include "platform/vmem_os.h"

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

using namespace vmem_os;

namespace {

constexpr uint64_t kChunkShift = 30; // one record chunk per GiB
constexpr uint64_t kChunkBytes = 1ull << kChunkShift;
// With 4 KiB pages and 64 KiB granules a 1 GiB chunk covers 262144 pages and 16384 granules, and
// the 47-bit user range needs 131072 chunks. The pointer table is therefore 1 MiB of static
// storage, while the chunks themselves are mapped on demand.
constexpr uint64_t kPagesPerChunk = kChunkBytes / kPageSize;
constexpr uint64_t kGranulesPerChunk = kChunkBytes / kAllocationGranule;
constexpr uint64_t kChunkCount = kUserAddressEnd >> kChunkShift;

// One byte per page: protection in bits 0-2, state in bits 3-4, guard bit 5, shared bit 6.
constexpr uint8_t kProtMask = 0x07;
constexpr uint8_t kStateShift = 3;
constexpr uint8_t kStateMask = 0x18;
constexpr uint8_t kGuardBit = 0x20;
constexpr uint8_t kSharedBit = 0x40;

// One chunk takes 384 KiB: 256 KiB of page bytes and 128 KiB of allocation bases. The entries are
// atomic because queries read them while a writer may be storing.
struct Chunk {
    std::atomic<uint8_t> page[kPagesPerChunk];
    std::atomic<uint64_t> allocation[kGranulesPerChunk];
};

// Once published, a chunk is never unmapped or replaced, so a reader may keep using the pointer
// without a lock. The mutex only serialises creation.
std::atomic<Chunk*> g_chunks[kChunkCount];
std::mutex g_chunk_mutex;

// Reservations this layer made: start -> size. Writers only (under the allocation lock);
// readers use the shadow.
std::map<uint64_t, uint64_t>& allocations() {
    static std::map<uint64_t, uint64_t> table;
    return table;
}

// PageProt::none and values outside the enum both end as PROT_NONE, so an unexpected value gives
// no access rather than too much.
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

// Lookup is lock-free. Creation checks the slot again under the mutex, because another thread may
// have filled it between the first load and the lock. Returns null for an address past the user
// range, for an absent chunk when create is false, or when the system gives no memory for a new
// one.
Chunk* chunk_for(uint64_t address, bool create) {
    uint64_t index = address >> kChunkShift;
    if (index >= kChunkCount) return nullptr;
    Chunk* chunk = g_chunks[index].load(std::memory_order_acquire);
    if (chunk || !create) return chunk;
    std::lock_guard<std::mutex> lock(g_chunk_mutex);
    chunk = g_chunks[index].load(std::memory_order_acquire);
    if (chunk) return chunk;
    // Taken straight from mmap, not from the heap, and only touched pages get backing, so a
    // sparsely used chunk costs little.
    void* mem = mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    chunk = static_cast<Chunk*>(mem); // zero pages: every page free
    // The release store pairs with the acquire loads above: a thread that sees the pointer also
    // sees the zeroed chunk behind it.
    g_chunks[index].store(chunk, std::memory_order_release);
    return chunk;
}

// An absent chunk reads as 0, the same byte as a free page, so callers need no separate case for
// addresses that were never recorded.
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

// Each granule entry holds the start of the reservation, not its own address, so the base can be
// read from any granule inside. A reservation at [0x10000, 0x40000) stores 0x10000 in three
// entries.
void record_allocation(uint64_t begin, uint64_t end, uint64_t base) {
    for (uint64_t g = begin & ~(kAllocationGranule - 1); g < end; g += kAllocationGranule) {
        Chunk* chunk = chunk_for(g, true);
        if (chunk)
            chunk->allocation[(g & (kChunkBytes - 1)) / kAllocationGranule].store(base,
                                                                                  std::memory_order_release);
    }
}

// The guard bit is not a parameter: a byte built here has it clear, so commit, decommit and
// protect all end a guard on the pages they touch.
uint8_t make_byte(PageState state, PageProt prot, bool shared) {
    return static_cast<uint8_t>((static_cast<uint8_t>(state) << kStateShift) | static_cast<uint8_t>(prot) |
                                (shared ? kSharedBit : 0));
}

PageState byte_state(uint8_t b) {
    return static_cast<PageState>((b & kStateMask) >> kStateShift);
}

// Page bytes go first because that step creates the chunks and can fail; the allocation entries
// then find them in place. False makes the caller in vmem.cpp unmap the fresh mapping.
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

namespace vmem_os {

// Positional, so the order must follow the fields of SysErrors: bad_range, not_ours, not_a_base,
// misplaced, no_memory.
const SysErrors kSysErrors{EINVAL, EFAULT, EINVAL, EEXIST, ENOMEM};
// mmap places on page boundaries, so reservations and section offsets need only page alignment
// here, not the 64 KiB granule.
const uint64_t kPlacementAlign = kPageSize;

// Every page of the range belongs to one of our reservations.
bool all_ours(uint64_t begin, uint64_t end, bool need_committed) {
    // The check reads only the shadow, so foreign mappings count as free and are refused. This is
    // what keeps commit, decommit and protect from touching memory that belongs to a library or
    // the host heap.
    for (uint64_t a = begin; a < end; a += kPageSize) {
        PageState s = byte_state(load_page(a));
        if (s == PageState::free) return false;
        if (need_committed && s != PageState::committed) return false;
    }
    return true;
}

uint64_t map_reserved(uint64_t want, uint64_t size, unsigned long* sys, bool* in_use) {
    // PROT_NONE with MAP_NORESERVE takes address space without charging memory for it, which lets
    // large ranges be reserved cheaply.
    void* got = mmap(reinterpret_cast<void*>(want), size, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) {
        *sys = static_cast<unsigned long>(errno);
        *in_use = errno == EEXIST;
        return 0;
    }
    // Kernels without MAP_FIXED_NOREPLACE treat it as a hint: the caller sees where it went.
    return reinterpret_cast<uint64_t>(got);
}

uint64_t map_section_view(int section, uint64_t offset, uint64_t size, uint64_t want, unsigned long* sys,
                          bool* in_use) {
    // The fixed flag is left out for want 0, since with it the system would take 0 as the demanded
    // address instead of choosing one.
    int flags = MAP_SHARED | MAP_NORESERVE | (want ? MAP_FIXED_NOREPLACE : 0);
    void* got =
        mmap(reinterpret_cast<void*>(want), size, PROT_NONE, flags, section, static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        *sys = static_cast<unsigned long>(errno);
        *in_use = errno == EEXIST;
        return 0;
    }
    return reinterpret_cast<uint64_t>(got);
}

// The view flag is unused: munmap removes private and shared mappings alike, including a section
// view placed inside a reservation.
bool unmap(uint64_t base, uint64_t size, bool, unsigned long* sys) {
    if (munmap(reinterpret_cast<void*>(base), size) == 0) return true;
    *sys = static_cast<unsigned long>(errno);
    return false;
}

bool record_reservation(uint64_t base, uint64_t size, bool view) {
    if (!record_range(base, size, view)) return false;
    allocations()[base] = size;
    return true;
}

bool find_reservation(uint64_t base, uint64_t* size, bool* view) {
    // Only the exact start matches. An address in the middle of a reservation is not found, and
    // vmem_release then answers with the not_a_base error.
    auto it = allocations().find(base);
    if (it == allocations().end()) return false;
    *size = it->second;
    *view = false; // views and reservations are unmapped alike here
    return true;
}

void forget_reservation(uint64_t base, uint64_t size) {
    forget_range(base, size);
    allocations().erase(base);
}

bool commit(uint64_t begin, uint64_t end, PageProt prot, bool populate, unsigned long* sys) {
    void* p = reinterpret_cast<void*>(begin);
    // The protection has to be in place before populating, because prefaulting needs pages that
    // allow the access. The shadow is updated last, after the system calls have succeeded.
    if (mprotect(p, end - begin, native_prot(prot)) != 0) {
        *sys = static_cast<unsigned long>(errno);
        return false;
    }
    if (populate) {
        // Writable pages are prefaulted as if written, so they get their own backing at once; a
        // write prefault would be refused on pages without write permission, hence the read
        // variant.
        int advice = prot == PageProt::read_write || prot == PageProt::exec_read_write ? MADV_POPULATE_WRITE
                                                                                       : MADV_POPULATE_READ;
        if (madvise(p, end - begin, advice) != 0) {
            *sys = static_cast<unsigned long>(errno);
            mprotect(p, end - begin, PROT_NONE);
            return false;
        }
    }
    for_pages(begin, end, false, [prot](std::atomic<uint8_t>& b) {
        uint8_t old = b.load(std::memory_order_relaxed);
        // The shared bit is carried over because the page still maps a section, and a later
        // decommit picks its advice from that bit.
        b.store(make_byte(PageState::committed, prot, old & kSharedBit), std::memory_order_release);
    });
    return true;
}

bool decommit(uint64_t begin, uint64_t end, unsigned long* sys) {
    void* p = reinterpret_cast<void*>(begin);
    // Shared views punch the pages out of the memory file, so every view and a later commit
    // read zeros; private pages are simply dropped.
    int advice = (load_page(begin) & kSharedBit) ? MADV_REMOVE : MADV_DONTNEED;
    // Access is removed before the backing is dropped, so another thread faults instead of quietly
    // refilling a page that is being given back.
    if (mprotect(p, end - begin, PROT_NONE) != 0 || madvise(p, end - begin, advice) != 0) {
        *sys = static_cast<unsigned long>(errno);
        return false;
    }
    for_pages(begin, end, false, [](std::atomic<uint8_t>& b) {
        uint8_t old = b.load(std::memory_order_relaxed);
        b.store(make_byte(PageState::reserved, PageProt::none, old & kSharedBit), std::memory_order_release);
    });
    return true;
}

bool protect(uint64_t begin, uint64_t end, PageProt prot, PageProt* old, unsigned long* sys) {
    // Read before the update below overwrites it. The caller's old value is written only once the
    // system has accepted the change.
    uint8_t first = load_page(begin);
    if (mprotect(reinterpret_cast<void*>(begin), end - begin, native_prot(prot)) != 0) {
        *sys = static_cast<unsigned long>(errno);
        return false;
    }
    if (old) *old = static_cast<PageProt>(first & kProtMask);
    for_pages(begin, end, false, [prot](std::atomic<uint8_t>& b) {
        uint8_t o = b.load(std::memory_order_relaxed);
        b.store(make_byte(PageState::committed, prot, o & kSharedBit), std::memory_order_release);
    });
    return true;
}

// Goes page by page because neighbouring pages may have different protections to restore. The
// record keeps the real protection under the guard: 0x12 becomes 0x32 while the system has
// PROT_NONE, and clearing the guard restores read and write from the low bits.
bool set_guard(uint64_t begin, uint64_t end, bool guard) {
    for (uint64_t a = begin; a < end; a += kPageSize) {
        uint8_t b = load_page(a);
        int native = guard ? PROT_NONE : native_prot(static_cast<PageProt>(b & kProtMask));
        if (mprotect(reinterpret_cast<void*>(a), kPageSize, native) != 0) return false;
        // Not null here: vmem_set_guard has already confirmed that every page is committed, and a
        // committed page has a chunk.
        Chunk* chunk = chunk_for(a, false);
        chunk->page[(a & (kChunkBytes - 1)) / kPageSize].store(
            static_cast<uint8_t>(guard ? (b | kGuardBit) : (b & ~kGuardBit)), std::memory_order_release);
    }
    return true;
}

// Extends a run forward from begin while the whole page byte stays equal, so a change of state,
// protection, guard or shared flag ends it. It takes no lock, and each page is loaded separately,
// so a run read during a concurrent change may mix old and new pages.
bool query(uint64_t begin, uint64_t max_bytes, VmemRegion* out) {
    uint8_t first = load_page(begin);
    PageState state = byte_state(first);
    uint64_t alloc = state == PageState::free ? 0 : load_allocation(begin);
    uint64_t limit = kUserAddressEnd;
    // The comparison avoids an overflow in begin + max_bytes. A limit inside a page still counts
    // that page: from 0x10000 with 0x1800 bytes the limit is 0x11800, the page at 0x11000 is
    // examined, and the size can reach 0x2000.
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
    // Foreign is never stored in the record; it is derived here from a free byte plus a mapping
    // the system knows of. Such a region is reported with protection none, whatever its real
    // access is.
    out->state = state == PageState::free && system_mapped ? PageState::foreign : state;
    out->prot = static_cast<PageProt>(first & kProtMask);
    out->guard = (first & kGuardBit) != 0;
    out->shared = (first & kSharedBit) != 0;
    return true;
}

bool section_valid(int section) {
    return section >= 0;
}

bool view_over(int section, uint64_t offset, uint64_t begin, uint64_t end, PageProt prot, VmemError* kind,
               unsigned long* sys) {
    // MAP_FIXED below silently replaces what is mapped, so every page must be checked first: a
    // committed page would lose its contents.
    for (uint64_t a = begin; a < end; a += kPageSize)
        if (byte_state(load_page(a)) != PageState::reserved) {
            *kind = VmemError::invalid;
            *sys = EFAULT;
            return false;
        }
    void* got = mmap(reinterpret_cast<void*>(begin), end - begin, native_prot(prot), MAP_SHARED | MAP_FIXED,
                     section, static_cast<off_t>(offset));
    if (got == MAP_FAILED) {
        *kind = VmemError::system;
        *sys = static_cast<unsigned long>(errno);
        return false;
    }
    // Only page bytes change. The allocation entries keep the surrounding reservation's base, so
    // the view counts as part of it and goes away when that reservation is released.
    uint8_t b = make_byte(PageState::committed, prot, true);
    for_pages(begin, end, false, [b](std::atomic<uint8_t>& p) { p.store(b, std::memory_order_release); });
    return true;
}

bool view_remove(uint64_t begin, uint64_t end, VmemError* kind, unsigned long* sys) {
    if (!all_ours(begin, end, false)) {
        *kind = VmemError::invalid;
        *sys = EFAULT;
        return false;
    }
    // The same kind of mapping a reservation is made of, in place of the view.
    void* got = mmap(reinterpret_cast<void*>(begin), end - begin, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (got == MAP_FAILED) {
        *kind = VmemError::system;
        *sys = static_cast<unsigned long>(errno);
        return false;
    }
    // Clearing the shared bit matters: the pages are private again, so a later decommit must drop
    // them with MADV_DONTNEED and not try to punch a file.
    uint8_t b = make_byte(PageState::reserved, PageProt::none, false);
    for_pages(begin, end, false, [b](std::atomic<uint8_t>& p) { p.store(b, std::memory_order_release); });
    return true;
}

} // namespace vmem_os

// The state is written even when the answer is false, but prot is left alone then. A guarded page
// reports the protection it will have once the guard is cleared.
bool vmem_page_prot(uint64_t address, PageProt* prot, PageState* state) {
    uint8_t b = load_page(page_down(address));
    PageState s = byte_state(b);
    if (state) *state = s;
    if (s == PageState::free) return false;
    if (prot) *prot = static_cast<PageProt>(b & kProtMask);
    return true;
}

// Only advice to the system: the record stays as it is, and a refusal returns false without
// setting the last error.
bool vmem_prefer_huge_pages(uint64_t address, uint64_t size) {
    if (!range_ok(address, size)) return false;
    return madvise(reinterpret_cast<void*>(page_down(address)), page_up(size), MADV_HUGEPAGE) == 0;
}

int vmem_section_create(uint64_t size, const char* name) {
    int fd = memfd_create(name && *name ? name : "section", MFD_CLOEXEC);
    if (fd < 0) {
        // The error is saved before close, which could overwrite errno.
        set_last_error(static_cast<unsigned long>(errno));
        return -1;
    }
    // A new memory file has length 0, and touching a mapping past its end raises SIGBUS, so the
    // size is set before the descriptor is handed out. The added length reads as zeros and takes
    // no memory until used.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        set_last_error(static_cast<unsigned long>(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void vmem_section_close(int section) {
    if (section >= 0) close(section);
}

// Zero stands for both an empty section and a descriptor that cannot be examined.
uint64_t vmem_section_size(int section) {
    struct stat st;
    if (section < 0 || fstat(section, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// The output needs one byte for each page touched, not for size divided by the page size: address
// 0x1800 with size 0x1000 covers [0x1000, 0x3000) and writes two bytes. A hole in the range makes
// mincore fail, and the answer is false.
bool vmem_resident(uint64_t address, uint64_t size, uint8_t* out_per_page) {
    uint64_t begin = page_down(address), end = page_up(address + size);
    if (end <= begin) return true;
    static_assert(sizeof(unsigned char) == sizeof(uint8_t));
    if (mincore(reinterpret_cast<void*>(begin), end - begin,
                reinterpret_cast<unsigned char*>(out_per_page)) != 0)
        return false;
    // mincore defines only the lowest bit of each byte, so the others are cleared to leave a plain
    // 0 or 1.
    for (uint64_t i = 0; i < (end - begin) / kPageSize; ++i)
        out_per_page[i] &= 1;
    return true;
}

} // namespace zelk::platform
