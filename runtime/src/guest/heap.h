#pragma once
// The guest heap: one reservation at 0x7800000000 backed by a shared memory section (so that
// the graphics side can map alias views of the same pages), with a page-state table beside it
// so that range questions need no system query. Pages are committed lazily by default: the
// guest's heap growth only marks them, and the first touch commits the 2 MiB block around it
// through a fault handler that runs first in the chain.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace zelk::mem {

enum PageClass : uint8_t {
    kClassReserved = 0,  // not committed and not promised
    kClassNoAccess = 1,  // given back, or protected with no access
    kClassReadOnly = 2,  // protected read-only (also the execute kinds)
    kClassReadWrite = 3, // committed read-write
    kClassLazy = 4,      // promised; committed read-write at its first use
};

inline constexpr uint64_t kLazyBlockPages = 512; // 2 MiB

bool heap_create(uint64_t size);
bool heap_commit(uint64_t offset, uint64_t size);
bool heap_decommit(uint64_t offset, uint64_t size);
uint64_t heap_size();
uint64_t committed_heap_bytes();
bool has_heap();
bool heap_lazy_commit();
// The section behind the heap, for alias views; -1 with private memory or no heap.
int heap_section_handle();

// The caller holds heap_mutex().
bool commit_heap_range(uint64_t first_page, uint64_t end_page);
bool ensure_heap_committed(uint64_t address, uint64_t size);
// 1 usable read-write (lazy pages committed now), 0 not, 255 not covered by the table.
uint8_t try_commit_heap_range(uint64_t address, uint64_t size);
bool heap_tracks_range(uint64_t begin, uint64_t end);
bool commit_lazy_fault(uint64_t address);

void set_likely_cause(const char* text);
std::string likely_cause();
// For the crash report: copies the slot without waiting for its lock (also when it is held).
void copy_likely_cause(char* out, size_t size);

uint64_t read_host_ram();
std::string read_scale_limits();
bool fast_query_enabled();

// The heap table, for the region and protection code of this subsystem.
std::mutex& heap_mutex();
std::atomic<uint64_t>& heap_epoch();
// Page class and committed bit of a heap page; the caller holds heap_mutex() (a read without
// it is only a hint). Pages outside the table read class 0, not committed.
uint8_t heap_page_class(uint64_t page);
bool heap_page_committed(uint64_t page);
void set_heap_page_class(uint64_t page, uint8_t page_class);
uint64_t heap_page_count();

struct HeapCounters {
    uint64_t lazy_faults = 0;
    uint64_t raced_faults = 0;
    uint64_t lazy_committed_bytes = 0;
};
HeapCounters heap_counters();

} // namespace zelk::mem
