#pragma once
// The write watch: owners of device-side copies of guest heap memory register watched regions
// and arm pages (read-only), so the next CPU write faults; the handler, first in the fault
// chain, opens the page again, marks it written and lets the write run. Guard pages are
// inaccessible altogether: a fault on one calls the owner's callback (which fetches the data
// back) and turns the page into an armed read-only page. Host writes open their pages first
// through begin_host_write.
#include "guest/host_writes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zelk::platform {
struct FaultInfo;
}

namespace zelk::mem::ww {

struct RegionSlot;

struct WatchRegion {
    const char* owner = "unspecified";
    uint64_t base = 0; // 4 KiB aligned
    uint64_t pages = 0;
    uint64_t words = 0; // (pages + 63) / 64
    std::unique_ptr<std::atomic<uint64_t>[]> armed, valid, written, ban, guard;
    std::atomic<WatchRegion*>* slot = nullptr;
    std::shared_mutex lock;
    std::unique_ptr<std::atomic<uint16_t>[]> openers;
    std::atomic<uint8_t> written_flag{0};

    uint64_t end() const { return base + pages * 0x1000; }
    bool covers(uint64_t address) const { return address >= base && address < end(); }
    WatchedPages view();
};

// A new region over [base, base + size) of the guest heap, or null (size 0, outside the heap,
// no heap, or no fault handler).
WatchRegion* watch_writes(uint64_t base, uint64_t size, const char* owner);
// Makes the pages read-only, marks them armed and valid and clears their written bits; false
// (nothing changed) whenever that would be unsafe.
bool ww_arm_pages(WatchRegion* region, uint64_t first, uint64_t count);
// Turns the guard pages of the range into armed read-only pages; the caller holds the
// region's lock.
void rearm_written_pages(WatchRegion* region, uint64_t first, uint64_t count);
// The same for a range (clamped to the region) when any of its pages was written; takes the
// region-table lock shared and the region's lock itself.
void rearm_if_written(WatchRegion* region, uint64_t first, uint64_t count);
void release_guard_page(uint64_t page_address);
void open_for_host_write(uint64_t address, uint64_t size);
bool page_is_guarded(uint64_t address);
// Makes armed pages of the range guard pages (inaccessible); false when a page is not armed
// or the protection cannot be changed. For the compute-output owner.
bool guard_pages(WatchRegion* region, uint64_t first, uint64_t count);
// Ends a region: its armed and guard pages become read-write again and are remembered as
// retired; the region is freed once no scan holds it.
void release_watch_region(WatchRegion* region);

// The callback that fetches a guard page's data back (the pool mirror publishes it once).
using WriteFaultCallback = void (*)(uint64_t page_address);
void set_write_fault_callback(WriteFaultCallback callback);
WriteFaultCallback write_fault_callback();
// Told of every write fault the watch claims, on the faulting thread (the diagnostics' rates).
using WriteFaultObserver = void (*)(uint64_t region_base, uint64_t address);
void set_write_fault_observer(WriteFaultObserver observer);

std::string describe_write_watch(uint64_t address);

bool any_bit_in_range(const std::atomic<uint64_t>* bitmap, uint64_t first, uint64_t count);
bool all_bits_in_range(const std::atomic<uint64_t>* bitmap, uint64_t first, uint64_t count);
void set_bit_range(std::atomic<uint64_t>* bitmap, uint64_t first, uint64_t count, bool value);

bool write_watch_handler(platform::FaultInfo& info);

// The page-protection lock: every protection change of the watch and of the import freeze is
// made under it (exclusively by the freeze and thaw).
std::shared_mutex& page_protection_lock();
// Installs the watch's fault handler once (the freeze needs it before it protects pages);
// false when it cannot be installed.
bool ensure_write_watch_handler();
// Sets marks[i] for every page i of [begin, begin + pages * 4 KiB) that a region has armed
// (read-only for the watch); counted as a scan while it reads.
void mark_armed_pages(uint64_t begin, uint64_t pages, std::vector<uint8_t>& marks);
// Whether a region over [begin, end) has a page of the range written since it was armed.
bool range_has_watched_pages(uint64_t begin, uint64_t end);

struct WatchStats {
    uint64_t opened_faults = 0;
    uint64_t guard_faults = 0;
    uint64_t opened_ahead = 0;
    uint64_t opener_waits = 0;
    uint32_t live_regions = 0;
};
WatchStats watch_stats();

} // namespace zelk::mem::ww
