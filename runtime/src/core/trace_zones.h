#pragma once
// Timed zones and instant marks from every thread into one preallocated event buffer, for the
// frame trace. With tracing off, a zone costs one relaxed load when it opens and one compare
// when it closes; nothing here allocates once the buffer exists.
//
//   { ZONE("pool.import", texture_id); ... }        // a zone over a scope
//   trace_mark("pool.used", bytes_in_use);          // an instant event
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk {

struct TraceEvent {
    uint64_t start = 0;    // now_ns at the zone's start
    uint32_t duration = 0; // ns, 0 when the end came before the start, at most 4294967295
    uint16_t zone = 0;
    uint16_t slot = 0;  // thread slot
    uint32_t value = 0; // the caller's number (a texture id, a byte count...)
};

inline constexpr uint32_t kTraceThreadSlots = 1024;

namespace trace_detail {
extern std::atomic<bool> g_tracing;
}

// On for the rest of the process once the trace buffer exists.
inline bool tracing() {
    return trace_detail::g_tracing.load(std::memory_order_relaxed);
}

// The id of a zone name, interned on first use and never removed.
uint16_t zone_id(const char* name);
void record_zone(uint16_t zone, uint64_t start, uint64_t end, uint32_t value);
void trace_mark(const char* name, uint32_t value = 0);
void trace_mark(uint16_t zone, uint32_t value = 0);

// The record a call site keeps for an open zone; start is 0 when tracing was off at the open.
struct ZoneScope {
    uint16_t zone = 0;
    uint32_t value = 0;
    uint64_t min_ns = 0;
    uint64_t start = 0;
};
ZoneScope open_zone(uint16_t zone, uint32_t value = 0, uint64_t min_ns = 0);
void close_zone(const ZoneScope& scope);

// A zone over a C++ scope.
class Zone {
  public:
    explicit Zone(uint16_t zone, uint32_t value = 0, uint64_t min_ns = 0)
        : scope_(open_zone(zone, value, min_ns)) {}
    ~Zone() { close_zone(scope_); }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;
    void set_value(uint32_t value) { scope_.value = value; }

  private:
    ZoneScope scope_;
};

#define ZELK_ZONE_CAT2(a, b) a##b
#define ZELK_ZONE_CAT(a, b) ZELK_ZONE_CAT2(a, b)
// The name is interned once per call site.
#define ZONE(name, ...)                                                                                      \
    static const uint16_t ZELK_ZONE_CAT(zelk_zone_id_, __LINE__) = ::zelk::zone_id(name);                    \
    ::zelk::Zone ZELK_ZONE_CAT(zelk_zone_, __LINE__)(ZELK_ZONE_CAT(zelk_zone_id_, __LINE__), ##__VA_ARGS__)

// The render thread's mark at each present: an instant "frame" zone, and the stamp the stall
// sampler watches (0 until the first frame).
void frame_mark();
uint64_t last_frame_mark_ns();

// The calling thread's slot 0..1023, given once (threads past the 1024th share slot 1023).
uint16_t thread_slot();

// --- for the trace writer ---
// Makes the event buffer (once) and turns tracing on; false when the memory is refused.
bool start_trace_buffer(uint64_t capacity);
uint64_t trace_capacity();
// Events reserved so far; keeps counting past the capacity.
uint64_t trace_event_count();
const TraceEvent* trace_events();
// The zone-name mutex; the *_locked reads need it held.
void lock_zone_names();
void unlock_zone_names();
size_t zone_name_count_locked();
const std::string& zone_name_locked(size_t id);
// Slots handed out so far (at most 1024), and one slot's OS thread id and name ("-" empty).
uint32_t thread_slots_used();
uint64_t thread_slot_tid(uint32_t slot);
std::string thread_slot_name(uint32_t slot);

} // namespace zelk
