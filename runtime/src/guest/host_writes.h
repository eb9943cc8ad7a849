#pragma once
// Host writes into guest memory: the runtime announces each of its own writes (file reads into
// guest buffers, commits, protection changes) in one of 32 slots, so that the write watch and
// the fault handlers treat them as the runtime's, and the memory-pool import can hold them off
// with the freeze table while it protects a range. Slots and the freeze table are atomics read
// without locks by fault handlers.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace zelk::mem {

inline constexpr int kHostWriteSlotCount = 32;
inline constexpr int kHostWriteOverflow = 32; // the slot number of the overflow counter
inline constexpr int kFreezeSlotCount = 16;
// How long a host write waits for a frozen range before it goes ahead anyway.
inline constexpr unsigned kFreezeWaitLimitMs = 2000;

struct RangeSlot {
    std::atomic<uint64_t> begin{0};
    std::atomic<uint64_t> end{0}; // 0: free
};

// Announces a host write of [address, address + size) and opens its watched pages; slot gets
// -1 (nothing to end), 0..31, or 32 (overflow). Waits while a freeze slot covers the range,
// at most kFreezeWaitLimitMs, then warns and goes on.
void begin_host_write(int* slot, uint64_t address, uint64_t size);
void end_host_write(int slot);
int take_host_write_slot(uint64_t address, uint64_t size);
bool host_write_in_progress(uint64_t begin, uint64_t end);
bool protected_range_at(uint64_t begin, uint64_t end);

// Waits until no freeze slot covers [begin, end) or the limit passes; true when clear. Takes
// no lock and never logs, so the write watch's fault handler can use it too.
bool wait_until_unfrozen(uint64_t begin, uint64_t end, unsigned limit_ms);

// Brackets a host write. Every write of guest data by the runtime passes commit = true: the
// range's lazy heap pages are committed first, because system calls that write guest memory
// (read(2)) fail on inaccessible pages instead of faulting. Commit and protection changes of
// this subsystem pass false.
class HostWriteScope {
  public:
    HostWriteScope(uint64_t address, uint64_t size, bool commit = false);
    ~HostWriteScope();
    HostWriteScope(const HostWriteScope&) = delete;
    HostWriteScope& operator=(const HostWriteScope&) = delete;
    bool committed() const { return committed_; }

  private:
    int slot_ = -1;
    bool committed_ = true;
};
// The freeze table's one writer is the memory-pool import: it takes host_write_mutex, checks
// host_write_in_progress, claims a slot (compare-and-exchange of begin from 0), stores the
// range and increases freeze_active; releasing empties the slot and decreases the count.
std::mutex& host_write_mutex();
RangeSlot* freeze_slots(); // kFreezeSlotCount entries
std::atomic<uint32_t>& freeze_active();
// Counts every freeze that ended (a write fault racing a thaw is told apart by it).
std::atomic<uint64_t>& freeze_ends();
RangeSlot* host_write_slots(); // kHostWriteSlotCount entries, for reports
std::atomic<int32_t>& host_write_overflow();

// The write watch opens its watched pages of every host write (installed by the watch).
using HostWriteOpener = void (*)(uint64_t address, uint64_t size);
void set_host_write_opener(HostWriteOpener opener);
// The write watch answers whether any watched region has a guard page in a range.
using GuardPageQuery = bool (*)(uint64_t begin, uint64_t end);
void set_guard_page_query(GuardPageQuery query);
// The pool import's slab size in bytes (installed by the graphics side).
using SlabSizeSource = uint64_t (*)();
void set_slab_size_source(SlabSizeSource source);

// Whether the pool slab at address may be imported (every page usable read-write).
bool slab_importable(uint64_t address);
bool slab_importable(uint64_t address, uint64_t slab_size);

// The page bits of a watched region that open_watched_page works on (the region record lives
// with the write watch; it passes views of its bitmaps).
struct WatchedPages {
    uint64_t base = 0;
    std::atomic<uint64_t>* armed = nullptr;
    std::atomic<uint64_t>* valid = nullptr;
    std::atomic<uint64_t>* written = nullptr;
    std::atomic<uint16_t>* openers = nullptr;
    std::atomic<uint8_t>* written_flag = nullptr;
    std::atomic<uint64_t>* waits = nullptr; // statistics; may be null
};
// Opens one armed page for writing; true when the page is writable now.
bool open_watched_page(const WatchedPages& region, uint64_t page);

} // namespace zelk::mem
