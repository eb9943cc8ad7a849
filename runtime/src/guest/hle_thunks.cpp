// The HLE thunk table. The record array is reserved for every possible thunk before the first
// insertion, so dispatch can index it without a lock while registration appends.
#include "guest/hle_thunks.h"

#include "core/config.h"
#include "core/log.h"
#include "platform/thread_slot.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace zelk {
namespace {

// Readers without the mutex first load count with acquire and then index records below it, while
// inserts and the name index stay under the mutex. owners holds the records themselves and records
// holds plain pointers to them, so growth of the owners vector moves no record.
struct HleTable {
    std::mutex mutex;
    std::vector<std::unique_ptr<HleRecord>> owners;
    HleRecord** records = nullptr; // capacity kMaxHleThunks, never moves
    std::atomic<uint64_t> count{0};
    std::unordered_map<std::string, size_t> index;
};

HleTable& table() {
    static HleTable t;
    return t;
}

void reserve_locked(HleTable& t) {
    if (t.records) return;
    // The trailing parentheses zero the whole array, and the null test above makes a second call
    // do nothing. Call it with the mutex held.
    t.records = new HleRecord*[kMaxHleThunks]();
    t.owners.reserve(1024);
}

// Expects the mutex held. Returns the index or kMaxHleThunks when the table is full.
size_t find_or_add_locked(HleTable& t, const char* name) {
    reserve_locked(t);
    auto it = t.index.find(name);
    if (it != t.index.end()) return it->second;
    // Relaxed is enough here, since inserts happen under the mutex that the caller holds.
    uint64_t n = t.count.load(std::memory_order_relaxed);
    if (n >= kMaxHleThunks) {
        log_message(LOG_ERROR, "dispatch", "out of HLE thunks (%zu)", kMaxHleThunks);
        return kMaxHleThunks;
    }
    auto rec = std::make_unique<HleRecord>();
    rec->name = name;
    // The pointer must be in place before the release store of the new count below. A reader that
    // sees count 4 may use index 3 at once.
    t.records[n] = rec.get();
    t.owners.push_back(std::move(rec));
    t.index.emplace(name, n);
    t.count.store(n + 1, std::memory_order_release);
    return n;
}

} // namespace

void reserve_hle_table() {
    HleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    reserve_locked(t);
}

uint64_t register_hle_function(const char* name, GuestFn callback) {
    if (!name) return 0;
    HleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    size_t i = find_or_add_locked(t, name);
    if (i == kMaxHleThunks) return 0;
    t.records[i]->callback.store(callback, std::memory_order_release);
    // The address comes from the index: the fourth name has index 3 and gets 0x7400000030.
    // Registering the same name again replaces the callback and keeps the address.
    return kHleBase + 16ull * i;
}

// An unknown name is added here with a null callback. A later register_hle_function finds the same
// record, so an address handed out early stays valid.
uint64_t hle_address(const char* name) {
    if (!name) return 0;
    HleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    size_t i = find_or_add_locked(t, name);
    return i == kMaxHleThunks ? 0 : kHleBase + 16ull * i;
}

// Unlike hle_address this lookup adds nothing. Null means an unknown name or one that has no
// callback yet.
GuestFn find_host_symbol(const char* name) {
    if (!name) return nullptr;
    HleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.index.find(name);
    return it == t.index.end() ? nullptr : t.records[it->second]->callback.load(std::memory_order_acquire);
}

bool is_hle_stub(uint64_t a) {
    // 0x100000 thunks of 16 bytes fill exactly 16 MiB, so comparing the bits above 24 tests the
    // window. It also keeps the subtraction below from wrapping.
    if ((a >> 24) != (kHleBase >> 24)) return false;
    return ((a - kHleBase) >> 4) < table().count.load(std::memory_order_acquire);
}

HleRecord* hle_record_at(uint64_t a) {
    if ((a >> 24) != (kHleBase >> 24)) return nullptr;
    HleTable& t = table();
    // The shift drops the low four bits, so 0x7400000038 also yields index 3.
    uint64_t i = (a - kHleBase) >> 4;
    if (i >= t.count.load(std::memory_order_acquire)) return nullptr;
    return t.records[i];
}

size_t hle_thunk_count() {
    return table().count.load(std::memory_order_acquire);
}

// Read and written twice per HLE call: a thread slot, not a thread_local.
const char* current_hle_name() {
    return static_cast<const char*>(platform::thread_slot(platform::ThreadSlot::hle_name));
}
void set_current_hle_name(const char* name) {
    // The slot receives the bare pointer, so the string must outlive its use as the current name.
    platform::set_thread_slot(platform::ThreadSlot::hle_name, const_cast<char*>(name));
}

std::vector<HleSummaryRow> hle_summary() {
    HleTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::vector<HleSummaryRow> rows;
    uint64_t n = t.count.load(std::memory_order_relaxed);
    rows.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        HleRecord* r = t.records[i];
        // Calls may still be counted while the rows are built, so each number is a snapshot.
        rows.push_back({r->name, r->calls.load(std::memory_order_relaxed),
                        r->callback.load(std::memory_order_relaxed) != nullptr});
    }
    return rows;
}

int64_t nvn_log_first_calls() {
    static const int64_t value = get_int("nvn", "log_first_calls", 3);
    return value;
}

} // namespace zelk
