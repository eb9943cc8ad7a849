// The talk portraits' step accumulator. The step field is the float at offset 104 of the record
// that the object's pointer at offset 72 leads to; both are read only when mapped.
#include "port/spine_step.h"

#include "guest/memory_regions.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace zelk::port {
namespace {

constexpr uint64_t kRecordPointer = 72;
constexpr uint64_t kStepField = 104;
constexpr size_t kMaxObjects = 256;

SpineStepSources g_sources;
std::mutex g_mutex;
std::unordered_map<uint64_t, float> g_totals;

// The step field's address, or 0 when the object or its record is not readable guest memory.
uint64_t step_field(uint64_t object) {
    if (!mem::guest_range_mapped(object + kRecordPointer, 8)) return 0;
    uint64_t record = 0;
    std::memcpy(&record, reinterpret_cast<const void*>(object + kRecordPointer), 8);
    const uint64_t field = record + kStepField;
    return mem::guest_range_mapped(field, 4) ? field : 0;
}
float load(uint64_t at) {
    float v;
    std::memcpy(&v, reinterpret_cast<const void*>(at), 4);
    return v;
}
void store(uint64_t at, float v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, 4);
}

} // namespace

void set_spine_step_sources(const SpineStepSources& sources) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sources = sources;
}

size_t spine_step_objects() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_totals.size();
}

void spine_step_hook(GuestContext* ctx) {
    SpineStepSources src;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        src = g_sources;
    }
    if (!src.previous) return;
    const double scale = src.frame_fix_scale ? src.frame_fix_scale(kAnimFixGroup) : 1.0;
    const uint64_t object = ctx->x[0];
    const uint64_t field = scale < 0.999 ? step_field(object) : 0;
    const float d = field ? load(field) : 0.0f;
    if (!field || !(d >= 0.0f && d < 64.0f)) return src.previous(ctx); // NaN fails both tests
    float e = 0;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_totals.size() > kMaxObjects) g_totals.clear();
        float& total = g_totals[object];
        total += d;
        if (src.step_due && src.step_due()) {
            e = total;
            total = 0;
        }
    }
    if (src.counters) src.counters[kAnimFixGroup].fetch_add(1, std::memory_order_relaxed);
    if (e == 0) return; // this portrait does not advance in this frame
    store(field, e);
    src.previous(ctx);
    // The game's own value stays when its function changed the field.
    const uint64_t after = step_field(object);
    if (after == field && load(field) == e) store(field, d);
}

} // namespace zelk::port
