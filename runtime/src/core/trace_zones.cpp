/*
 * Collects timed events from many threads into one preallocated array that a trace writer reads
 * back. start_trace_buffer must succeed first: it maps the array and sets the flag that turns
 * recording on. Callers turn a name into a small id, open_zone takes the start time, and
 * close_zone passes the finished interval to record_zone, which reserves an index with an atomic
 * add and fills that event without a lock. An event carries a thread slot, whose tid and name live
 * in a separate table; the zone names are guarded by a mutex.
 */
#include "core/trace_zones.h"

#include "core/metrics.h"
#include "platform/scratch_memory.h"
#include "platform/thread_info.h"

#include <cstring>
#include <mutex>

namespace zelk {

namespace trace_detail {
std::atomic<bool> g_tracing{false};
}

namespace {

struct ZoneNames {
    std::mutex mutex;
    std::vector<std::string> names;
};

// Never destroyed: threads still record while the process ends.
ZoneNames& zone_names() {
    static ZoneNames* z = new ZoneNames;
    return *z;
}

struct SlotRecord {
    std::atomic<uint64_t> tid{0};
    std::atomic<bool> named{false};
    char name[platform::kThreadNameMax + 1] = {};
};

struct TraceBuffer {
    TraceEvent* events = nullptr;
    uint64_t capacity = 0;
    std::atomic<uint64_t> counter{0};
    std::atomic<uint32_t> slots_given{0};
    std::atomic<uint64_t> last_frame{0};
    SlotRecord slots[kTraceThreadSlots];
};

TraceBuffer& buffer() {
    static TraceBuffer* b = new TraceBuffer;
    return *b;
}

thread_local int32_t t_slot = -1;

} // namespace

// A linear search under the mutex, so call sites in hot code keep the id, which is the name's
// position in the list. Must not be called between lock_zone_names and unlock_zone_names on the
// same thread, since the mutex is not recursive.
uint16_t zone_id(const char* name) {
    ZoneNames& z = zone_names();
    std::lock_guard<std::mutex> hold(z.mutex);
    const size_t len = std::strlen(name);
    for (size_t i = 0; i < z.names.size(); ++i)
        if (z.names[i].size() == len && std::memcmp(z.names[i].data(), name, len) == 0)
            return static_cast<uint16_t>(i);
    z.names.emplace_back(name, len);
    return static_cast<uint16_t>(z.names.size() - 1);
}

uint16_t thread_slot() {
    if (t_slot >= 0) return static_cast<uint16_t>(t_slot);
    TraceBuffer& b = buffer();
    // The counter runs on past the table: the 1025th thread draws 1024 and is given slot 1023,
    // whose tid stays that of the 1024th thread. Slots are not returned when a thread ends.
    const uint32_t given = b.slots_given.fetch_add(1, std::memory_order_relaxed);
    t_slot = static_cast<int32_t>(given < kTraceThreadSlots ? given : kTraceThreadSlots - 1);
    if (given < kTraceThreadSlots)
        b.slots[given].tid.store(platform::current_thread_id(), std::memory_order_release);
    return static_cast<uint16_t>(t_slot);
}

void record_zone(uint16_t zone, uint64_t start, uint64_t end, uint32_t value) {
    if (!tracing()) return;
    TraceBuffer& b = buffer();
    // The slot and its name come before the index, so a writer that sees the index sees them.
    const uint16_t slot = thread_slot();
    SlotRecord& rec = b.slots[slot];
    if (!rec.named.load(std::memory_order_relaxed)) {
        const char* name = platform::current_thread_name();
        std::strncpy(rec.name, name ? name : "", platform::kThreadNameMax);
        rec.named.store(true, std::memory_order_release);
    }
    const uint64_t index = b.counter.fetch_add(1, std::memory_order_acq_rel);
    // A full buffer drops later events instead of wrapping, so the earliest ones stay; with
    // capacity 1000, index 1000 is the first one dropped.
    if (index >= b.capacity) return;
    TraceEvent& e = b.events[index];
    e.start = start;
    const uint64_t d = end > start ? end - start : 0;
    // The field holds about 4.29 s: a zone of 5000000000 ns is stored as 4294967295.
    e.duration = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(d);
    e.zone = zone;
    e.slot = slot;
    e.value = value;
}

void trace_mark(uint16_t zone, uint32_t value) {
    if (!tracing()) return;
    const uint64_t now = now_ns();
    record_zone(zone, now, now, value);
}

void trace_mark(const char* name, uint32_t value) {
    if (!tracing()) return;
    trace_mark(zone_id(name), value);
}

ZoneScope open_zone(uint16_t zone, uint32_t value, uint64_t min_ns) {
    return ZoneScope{zone, value, min_ns, tracing() ? now_ns() : 0};
}

void close_zone(const ZoneScope& scope) {
    // A zone opened while tracing was off is dropped even if tracing has started since, because it
    // has no start time.
    if (scope.start == 0) return;
    const uint64_t now = now_ns();
    if (now - scope.start >= scope.min_ns) record_zone(scope.zone, scope.start, now, scope.value);
}

void frame_mark() {
    if (!tracing()) return;
    static const uint16_t frame = zone_id("frame");
    const uint64_t now = now_ns();
    record_zone(frame, now, now, 0);
    buffer().last_frame.store(now, std::memory_order_release);
}

uint64_t last_frame_mark_ns() {
    return buffer().last_frame.load(std::memory_order_acquire);
}

bool start_trace_buffer(uint64_t capacity) {
    TraceBuffer& b = buffer();
    // A second call keeps the first buffer and ignores its own capacity.
    if (b.events) return true;
    // Limits the array to 1 TiB, which also keeps the byte count below from overflowing.
    if (capacity == 0 || capacity > (1ull << 40) / sizeof(TraceEvent)) return false;
    const uint64_t mem = platform::map_scratch_memory(capacity * sizeof(TraceEvent));
    if (!mem) return false;
    b.events = reinterpret_cast<TraceEvent*>(mem);
    b.capacity = capacity;
    trace_detail::g_tracing.store(true, std::memory_order_release);
    return true;
}

uint64_t trace_capacity() {
    return buffer().capacity;
}
uint64_t trace_event_count() {
    return buffer().counter.load(std::memory_order_acquire);
}
const TraceEvent* trace_events() {
    return buffer().events;
}

void lock_zone_names() {
    zone_names().mutex.lock();
}
void unlock_zone_names() {
    zone_names().mutex.unlock();
}
size_t zone_name_count_locked() {
    return zone_names().names.size();
}
// The reference is valid only while the mutex is held, since adding a name can move the strings.
const std::string& zone_name_locked(size_t id) {
    return zone_names().names[id];
}

uint32_t thread_slots_used() {
    const uint32_t n = buffer().slots_given.load(std::memory_order_acquire);
    return n < kTraceThreadSlots ? n : kTraceThreadSlots;
}

uint64_t thread_slot_tid(uint32_t slot) {
    return slot < kTraceThreadSlots ? buffer().slots[slot].tid.load(std::memory_order_acquire) : 0;
}

std::string thread_slot_name(uint32_t slot) {
    if (slot >= kTraceThreadSlots) return "-";
    SlotRecord& rec = buffer().slots[slot];
    if (!rec.named.load(std::memory_order_acquire) || rec.name[0] == 0) return "-";
    return rec.name;
}

} // namespace zelk
