/*
 * Keeps the region map that tells what each guest range is, and changes the page protection of
 * guest ranges. The two are separate records: protect_guest_range alters pages and heap page
 * classes but leaves the map alone, so callers follow it with set_region_state. The map is guarded
 * by g_region_mutex and the heap's page table by heap_mutex, and no function here holds both at
 * once. Image protection builds per-page flags, then drives both halves for each run of equal
 * pages.
 */
#include "guest/memory_regions.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/host_writes.h"
#include "guest/module_loader.h"
#include "platform/vmem.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace zelk::mem {
namespace {

constexpr uint64_t kPage = 0x1000;

std::mutex g_region_mutex;
// Records are keyed by their base and do not overlap; free space is stored as absence. The map is
// created on first use and not destroyed, so it stays usable during static initialization and
// shutdown. Callers hold g_region_mutex.
std::map<uint64_t, RegionRecord>& regions() {
    static std::map<uint64_t, RegionRecord>* map = new std::map<uint64_t, RegionRecord>();
    return *map;
}

// The initializer runs the registration at program start; the stored value carries nothing. The
// gauge counts records, and since neighbours are not merged, one contiguous range may count
// several times.
const bool g_gauges = [] {
    register_gauge("mem.vm_blocks", [] {
        std::lock_guard<std::mutex> lock(g_region_mutex);
        return static_cast<int64_t>(regions().size());
    });
    return true;
}();

// Comparing against kUserSpaceEnd - size avoids forming address + size, which could wrap. The
// first test keeps that subtraction from going below zero.
bool range_in_user_space(uint64_t address, uint64_t size) {
    return size <= kUserSpaceEnd && address <= kUserSpaceEnd - size;
}

// Whether the page at address is one of our committed pages, read from the shadow record in one
// step. The walks below ask it before each vmem_query: a query that starts on a free page walks
// the hole one system call per page, so a huge size over free space would take minutes.
bool page_committed(uint64_t address, bool need_access) {
    platform::PageProt prot = platform::PageProt::none;
    platform::PageState state = platform::PageState::free;
    // A page the shadow record cannot answer for counts as not committed.
    if (!platform::vmem_page_prot(address, &prot, &state)) return false;
    return state == platform::PageState::committed && (!need_access || prot != platform::PageProt::none);
}

// Executable kinds share the read-only class, so the class alone does not show whether a page can
// execute.
uint8_t class_of_kind(int kind) {
    switch (kind) {
    case kProtRead:
    case kProtExecRead:
    case kProtExecReadWrite:
        return kClassReadOnly;
    case kProtReadWrite:
        return kClassReadWrite;
    default:
        return kClassNoAccess;
    }
}

// The heap fast path of protect_guest_range; false falls through to the general path.
bool protect_heap_pages(uint64_t begin, uint64_t end, int kind) {
    // The lock is held from the first check to the last class update, so other holders of
    // heap_mutex see page table and protection change together.
    std::lock_guard<std::mutex> lock(heap_mutex());
    if (!heap_tracks_range(begin, end)) return false;
    // Page indices count from the heap base and last is exclusive: a range from base + 0x3000 to
    // base + 0x5000 covers pages 3 and 4.
    uint64_t first = (begin - kHeapRegionBase) / kPage, last = (end - kHeapRegionBase) / kPage;
    for (uint64_t p = first; p < last; ++p)
        if (heap_page_class(p) == kClassReserved) return false;
    // Pages may still be uncommitted here, so they are committed before a protection is set.
    // Classes are written only after both platform steps succeed; a failure leaves the old classes
    // in place.
    if (!commit_heap_range(first, last)) return false;
    if (!platform::vmem_protect(begin, end - begin, page_prot_for_kind(kind))) return false;
    uint8_t cls = class_of_kind(kind);
    for (uint64_t p = first; p < last; ++p)
        set_heap_page_class(p, cls);
    heap_epoch().fetch_add(1);
    return true;
}

} // namespace

// Cuts the range out of whatever records overlap it, then stores the new one. With a region at
// 0x1000 of size 0x4000, setting 0x2000 (+0x1000) leaves 0x1000 (+0x1000) and 0x3000 (+0x2000)
// around the new record. An empty or wrapping range changes nothing.
void set_region_state(uint64_t address, uint64_t size, uint32_t state, uint32_t permission) {
    if (size == 0 || address + size < address) return;
    uint64_t end = address + size;
    std::lock_guard<std::mutex> lock(g_region_mutex);
    auto& map = regions();
    // lower_bound skips a region that starts before address but reaches into the range. Stepping
    // back once is enough because records do not overlap.
    auto it = map.lower_bound(address);
    if (it != map.begin()) {
        auto prev = std::prev(it);
        if (prev->second.base + prev->second.size > address) it = prev;
    }
    while (it != map.end() && it->second.base < end) {
        // The record is copied because erase destroys it while its remaining ends are still
        // needed. Inserting those ends leaves the iterator valid, as std::map insertion does.
        RegionRecord r = it->second;
        it = map.erase(it);
        if (r.base < address) map[r.base] = RegionRecord{r.base, address - r.base, r.state, r.permission};
        if (r.base + r.size > end) map[end] = RegionRecord{end, r.base + r.size - end, r.state, r.permission};
    }
    // A free range is not stored; removing the old records is all it takes.
    if (state != kStateFree) map[address] = RegionRecord{address, size, state, permission};
}

// Unmapped addresses get a record too: the whole gap between neighbours, in the free state. With
// regions at 0x1000 (+0x1000) and 0x5000, a query of 0x3000 returns base 0x2000, size 0x3000.
RegionRecord query_region(uint64_t address) {
    std::lock_guard<std::mutex> lock(g_region_mutex);
    auto& map = regions();
    auto next = map.upper_bound(address);
    uint64_t gap_start = 0;
    if (next != map.begin()) {
        const RegionRecord& before = std::prev(next)->second;
        // upper_bound guarantees before.base <= address, so the subtraction cannot wrap.
        if (address - before.base < before.size) return before;
        gap_start = before.base + before.size;
    }
    uint64_t gap_end = next == map.end() ? kGuestSpaceEnd : next->second.base;
    return RegionRecord{gap_start, gap_end - gap_start, kStateFree, 0};
}

std::vector<RegionRecord> snapshot_regions() {
    std::lock_guard<std::mutex> lock(g_region_mutex);
    std::vector<RegionRecord> out;
    for (const auto& [base, r] : regions())
        out.push_back(r);
    return out;
}

// Rounds the range out to whole pages and tries the heap path first. The general path makes two
// passes: the first only checks that everything is committed, so a hole is refused before any
// protection changes.
bool protect_guest_range(uint64_t address, uint64_t size, int kind) {
    if (!range_in_user_space(address, size)) return false;
    uint64_t begin = address & ~(kPage - 1);
    uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
    if (end <= begin) return true;
    HostWriteScope scope(begin, end - begin);
    if (protect_heap_pages(begin, end, kind)) return true;
    platform::VmemRegion r;
    for (uint64_t a = begin; a < end; a = r.base + r.size) {
        if (!page_committed(a, false)) {
            log_message(LOG_ERROR, "mem", "protect %llx: page is not committed",
                        static_cast<unsigned long long>(a));
            return false;
        }
        // A region of size zero would keep the walk at the same address forever, so it counts as a
        // failure.
        if (!platform::vmem_query(a, &r, end - a) || r.size == 0) {
            log_message(LOG_ERROR, "mem", "protect %llx: VirtualQuery failed, error %lu",
                        static_cast<unsigned long long>(a), platform::vmem_last_error());
            return false;
        }
        if (r.state != platform::PageState::committed) {
            log_message(LOG_ERROR, "mem", "protect %llx: page is not committed",
                        static_cast<unsigned long long>(a));
            return false;
        }
    }
    // The epoch moves before the first change, so it has advanced even if a later part fails and
    // earlier parts keep their new protection.
    heap_epoch().fetch_add(1);
    platform::PageProt prot = page_prot_for_kind(kind);
    for (uint64_t a = begin; a < end; a = r.base + r.size) {
        if (!platform::vmem_query(a, &r, end - a)) return false;
        // The queried region may reach past the requested end, so the part is clipped to it.
        uint64_t part_end = r.base + r.size < end ? r.base + r.size : end;
        if (!platform::vmem_protect(a, part_end - a, prot)) {
            log_message(LOG_ERROR, "mem", "protect %llx (+%llx): VirtualProtect failed, error %lu",
                        static_cast<unsigned long long>(a), static_cast<unsigned long long>(part_end - a),
                        platform::vmem_last_error());
            return false;
        }
    }
    return true;
}

// Asks whether the range can be accessed, not just whether it exists: no-access pages fail on both
// paths. The heap's page table answers when fast queries are enabled; otherwise the platform is
// walked after heap_mutex is released.
bool guest_range_mapped(uint64_t address, uint64_t size) {
    if (!range_in_user_space(address, size)) return false;
    uint64_t begin = address & ~(kPage - 1);
    uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
    {
        std::lock_guard<std::mutex> lock(heap_mutex());
        if (fast_query_enabled() && has_heap() && begin >= kHeapRegionBase && begin < end &&
            end <= kHeapRegionBase + heap_size()) {
            for (uint64_t p = (begin - kHeapRegionBase) / kPage; p < (end - kHeapRegionBase) / kPage; ++p) {
                uint8_t c = heap_page_class(p);
                if (c == kClassReserved || c == kClassNoAccess) return false;
            }
            return true;
        }
    }
    if (end <= begin) return true;
    platform::VmemRegion r;
    for (uint64_t a = begin; a < end; a = r.base + r.size) {
        if (!page_committed(a, true)) return false;
        if (!platform::vmem_query(a, &r, end - a) || r.size == 0) return false;
        if (r.state != platform::PageState::committed || r.prot == platform::PageProt::none || r.guard)
            return false;
    }
    return true;
}

bool guest_range_committed(uint64_t address, uint64_t size) {
    if (!range_in_user_space(address, size)) return false;
    uint64_t begin = address & ~(kPage - 1);
    uint64_t end = (address + size + kPage - 1) & ~(kPage - 1);
    if (end <= begin) return true;
    {
        std::lock_guard<std::mutex> lock(heap_mutex());
        if (has_heap() && begin >= kHeapRegionBase && end <= kHeapRegionBase + heap_size()) {
            for (uint64_t p = (begin - kHeapRegionBase) / kPage; p < (end - kHeapRegionBase) / kPage; ++p) {
                uint8_t c = heap_page_class(p);
                // The no-access class alone does not tell whether the page is backed, so
                // heap_page_committed decides that case.
                if (c == kClassReserved || (c == kClassNoAccess && !heap_page_committed(p))) return false;
            }
            return true;
        }
    }
    platform::VmemRegion r;
    for (uint64_t a = begin; a < end; a = r.base + r.size) {
        if (!page_committed(a, false)) return false;
        if (!platform::vmem_query(a, &r, end - a) || r.size == 0) return false;
        if (r.state != platform::PageState::committed) return false;
    }
    return true;
}

void apply_image_protection(const ImageLayout& image) {
    uint64_t pages = image.span / kPage;
    // covered separates pages inside a segment from padding between segments. Both can end with no
    // access, but only covered pages get a region record.
    std::vector<uint8_t> flags(pages, 0), covered(pages, 0);
    auto page_of = [&](uint64_t vaddr) { return (vaddr - image.base_vaddr) / kPage; };
    for (const ImageSegmentFlags& s : image.segments) {
        if (!s.memsz || s.vaddr < image.base_vaddr) continue;
        uint64_t first = page_of(s.vaddr & ~(kPage - 1));
        uint64_t last = page_of((s.vaddr + s.memsz + kPage - 1) & ~(kPage - 1));
        if (last > pages) last = pages;
        for (uint64_t p = first; p < last; ++p) {
            // Segments sharing a page combine their rights: flags 4 and 6 on one page give 6,
            // which becomes read-write.
            flags[p] |= static_cast<uint8_t>(s.flags & 7);
            covered[p] = 1;
        }
    }
    if (image.relro_size && image.relro_vaddr >= image.base_vaddr) {
        // The start rounds up and the end rounds down, so only pages wholly inside the range lose
        // write access. For 0x1800 to 0x4800 with a base of 0, those are pages 2 and 3.
        uint64_t first = page_of((image.relro_vaddr + kPage - 1) & ~(kPage - 1));
        uint64_t last = page_of((image.relro_vaddr + image.relro_size) & ~(kPage - 1));
        if (last > pages) last = pages;
        for (uint64_t p = first; p < last; ++p)
            flags[p] &= static_cast<uint8_t>(~2u);
    }
    for (uint64_t p = 0; p < pages;) {
        uint64_t run = p;
        // The first comparison is of run with itself, so p moves at least one page each round.
        while (p < pages && flags[p] == flags[run] && covered[p] == covered[run])
            ++p;
        uint8_t f = flags[run];
        bool x = f & 1, w = f & 2, r = f & 4;
        int kind = (!covered[run] || !f) ? kProtNone
                   : x && w              ? kProtExecReadWrite
                   : x                   ? kProtExecRead
                   : w                   ? kProtReadWrite
                                         : kProtRead;
        uint64_t address = image.base + run * kPage, length = (p - run) * kPage;
        protect_guest_range(address, length, kind);
        if (covered[run]) {
            // The ELF order is reversed for the console bits: flags 6 (read, write) become 3,
            // while 5 (read, execute) stays 5.
            uint32_t perm = (r ? 1u : 0u) | (w ? 2u : 0u) | (x ? 4u : 0u); // read, write, execute
            set_region_state(address, length, w ? kStateCodeData : kStateCode, perm);
        }
    }
}

void apply_image_protection(const GuestImage& image) {
    ImageLayout layout;
    layout.base = image.base;
    layout.span = image.span;
    layout.base_vaddr = image.lo;
    for (const ImageSegment& s : image.segments)
        layout.segments.push_back(ImageSegmentFlags{s.vaddr, s.memsz, s.flags});
    layout.relro_vaddr = image.relro_address;
    layout.relro_size = image.relro_size;
    apply_image_protection(layout);
}

std::string describe_guest_address(uint64_t address) {
    std::string out;
    char line[256];
    // Each lock is tried on its own, so a busy heap still lets the region line be printed.
    std::unique_lock<std::mutex> heap(heap_mutex(), std::try_to_lock);
    if (!heap.owns_lock()) {
        out += "  heap metadata: busy\n";
    } else if (has_heap() && address >= kHeapRegionBase && address - kHeapRegionBase < heap_size()) {
        uint64_t page = (address - kHeapRegionBase) / kPage;
        snprintf(line, sizeof line,
                 "  heap metadata: page=%llu committed=%d class=%u epoch=%llu (class: 0=reserved "
                 "1=noaccess 2=readonly 3=readwrite)\n",
                 static_cast<unsigned long long>(page), heap_page_committed(page) ? 1 : 0,
                 static_cast<unsigned>(heap_page_class(page)),
                 static_cast<unsigned long long>(heap_epoch().load()));
        out += line;
    } else {
        out += "  heap metadata: outside primary heap\n";
    }
    if (heap.owns_lock()) heap.unlock();
    std::unique_lock<std::mutex> lock(g_region_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        out += "  guest VM metadata: busy\n";
        return out;
    }
    auto& map = regions();
    // Repeats the lookup of query_region inline, because that function would wait for the mutex.
    auto next = map.upper_bound(address);
    if (next != map.begin()) {
        const RegionRecord& r = std::prev(next)->second;
        if (address - r.base < r.size) {
            snprintf(line, sizeof line, "  guest VM: base=0x%llx size=0x%llx state=0x%x perm=0x%x\n",
                     static_cast<unsigned long long>(r.base), static_cast<unsigned long long>(r.size),
                     r.state, r.permission);
            out += line;
            return out;
        }
    }
    out += "  guest VM: free\n";
    return out;
}

} // namespace zelk::mem
