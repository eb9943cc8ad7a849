/*
 * Keeps the guest's handles as a map from numbers to shared object references, under one
 * reader/writer lock: lookups and counts share it, changes take it alone. A lookup hands out its
 * own reference, so an object in use outlives a close on another thread. The typed lookups add a
 * type check on top, and the event helpers work on a separate EventState that a service and a
 * handle can share. The svc functions read their arguments from the guest registers and put the
 * result code in x0.
 */
#include "kernel/handle_table.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "kernel/kernel_lock.h"
#include "kernel/kthread.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace zelk::kernel {
namespace {

struct Table {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::shared_ptr<KObject>> entries;
    uint32_t next = kFirstHandle;
};

// Created on first use, since gauges are registered during static initialization, and never
// destroyed, so threads still running at exit can use it.
Table& table() {
    static Table* t = new Table();
    return *t;
}

// Walks the whole table under the shared lock, so each reading costs time in proportion to the
// live handles.
int64_t count_type(uint32_t type) {
    Table& t = table();
    std::shared_lock<std::shared_mutex> lock(t.lock);
    int64_t n = 0;
    for (const auto& [handle, object] : t.entries)
        if (object && object->type() == type) ++n;
    return n;
}

// The initializer runs for its side effect: it registers the gauges at program start, and the bool
// just gives it something to initialize.
const bool g_gauges = [] {
    register_gauge("kernel.handles", [] { return static_cast<int64_t>(live_handles()); });
    static constexpr struct {
        const char* name;
        uint32_t type;
    } kTypeGauges[] = {
        {"kernel.obj_thread", kTypeThread},
        {"kernel.obj_event", kTypeEvent},
        {"kernel.obj_session", kTypeSession},
        {"kernel.obj_shared_mem", kTypeSharedMemory},
        {"kernel.obj_transfer_mem", kTypeTransferMemory},
        {"kernel.obj_process", kTypeProcess},
        {"kernel.obj_port", kTypePort},
    };
    for (const auto& g : kTypeGauges) {
        uint32_t type = g.type;
        register_gauge(g.name, [type] { return count_type(type); });
    }
    return true;
}();

} // namespace

std::shared_ptr<KObject> lookup_kobject(uint32_t handle) {
    // The calling thread's pseudo-handle resolves through the guest thread, never the table.
    if (handle == kCurrentThreadHandle) return current_kthread_ref();
    Table& t = table();
    std::shared_lock<std::shared_mutex> lock(t.lock);
    auto it = t.entries.find(handle);
    return it == t.entries.end() ? nullptr : it->second;
}

// The limit also ends the search for a free number: fewer than 0x3000 numbers can be taken when it
// starts, out of almost 0x40000000.
uint32_t add_handle(std::shared_ptr<KObject> object) {
    Table& t = table();
    std::unique_lock<std::shared_mutex> lock(t.lock);
    if (t.entries.size() >= kMaxLiveHandles) {
        lock.unlock(); // the object's destructor runs outside the lock
        object.reset();
        return 0;
    }
    // After a wrap the counter skips values whose handles are still live.
    uint32_t handle = t.next;
    while (t.entries.count(handle))
        handle = handle + 1 < kHandleLimit ? handle + 1 : kFirstHandle;
    // Moving past the number just issued means a closed handle is not given out again until the
    // counter comes round. After 0x3FFFFFFF it returns to 0x10000.
    t.next = handle + 1 < kHandleLimit ? handle + 1 : kFirstHandle;
    t.entries.emplace(handle, std::move(object));
    return handle;
}

void remove_handle(uint32_t handle) {
    // Declared outside the locked block so that the last reference dies after the unlock; a
    // destructor that used the table would otherwise deadlock.
    std::shared_ptr<KObject> dropped;
    {
        Table& t = table();
        std::unique_lock<std::shared_mutex> lock(t.lock);
        auto it = t.entries.find(handle);
        if (it == t.entries.end()) return;
        dropped = std::move(it->second);
        t.entries.erase(it);
    }
}

void set_next_handle(uint32_t value) {
    Table& t = table();
    std::unique_lock<std::shared_mutex> lock(t.lock);
    t.next = value >= kFirstHandle && value < kHandleLimit ? value : kFirstHandle;
}

size_t live_handles() {
    Table& t = table();
    std::shared_lock<std::shared_mutex> lock(t.lock);
    return t.entries.size();
}

std::shared_ptr<KTransferMemory> lookup_transfer_memory(uint32_t handle) {
    std::shared_ptr<KObject> object = lookup_kobject(handle);
    // The cast below checks nothing at run time, so the type tag has to match first. An unknown
    // handle and an object of another type both give null.
    if (!object || object->type() != kTypeTransferMemory) return nullptr;
    return std::static_pointer_cast<KTransferMemory>(object);
}

std::shared_ptr<KEvent> lookup_event(uint32_t handle) {
    std::shared_ptr<KObject> object = lookup_kobject(handle);
    if (!object || object->type() != kTypeEvent) return nullptr;
    return std::static_pointer_cast<KEvent>(object);
}

std::shared_ptr<EventState> make_event_state(bool signalled) {
    auto state = std::make_shared<EventState>();
    state->signalled.store(signalled ? 1 : 0, std::memory_order_relaxed);
    return state;
}

std::shared_ptr<KEvent> make_event() {
    return std::make_shared<KEvent>(make_event_state(false), false);
}

// The new object shares the caller's state, so signalling that state is visible through the
// handle. A full table gives 0.
uint32_t new_event_handle(std::shared_ptr<EventState> state) {
    return add_handle(std::make_shared<KEvent>(std::move(state), false));
}

void signal_event_state(const std::shared_ptr<EventState>& state) {
    if (!state) return;
    // The flag is set before the wake, so a woken thread that checks it again finds it set.
    // Waiters are looked up by the state's address, not by handle.
    state->signalled.store(1, std::memory_order_release);
    wake_sync_waiters(state.get());
}

void clear_event_state(const std::shared_ptr<EventState>& state) {
    if (state) state->signalled.store(0, std::memory_order_release);
}

std::shared_ptr<KSharedMemory> create_shared_memory(uint64_t size, const char* name) {
    if (!name) name = "";
    // Rounds up to whole 4 KiB pages: 0x1001 becomes 0x2000, and 0x1000 stays.
    uint64_t rounded = (size + 0xFFF) & ~0xFFFull;
    uint64_t address = mem::alloc_kernel(rounded, 0x1000);
    if (!address) {
        log_message(LOG_ERROR, "services", "shared memory '%s' (%llu bytes): kernel region exhausted", name,
                    static_cast<unsigned long long>(size));
        return nullptr;
    }
    return std::make_shared<KSharedMemory>(rounded, address, name);
}

void svc_create_transfer_memory(GuestContext* ctx) {
    // Both arguments are read first because x1 later carries the handle back. On failure x1 keeps
    // the address.
    uint64_t address = ctx->x[1], size = ctx->x[2];
    uint32_t handle = add_handle(std::make_shared<KTransferMemory>(address, size));
    if (!handle) {
        log_message(LOG_WARN, "svc", "%s returned 0x%X (args %llx, %llx, %llx)",
                    "CreateTransferMemory (handle table full)", 0xCE01u,
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), 0ull);
        ctx->x[0] = 0xCE01;
        return;
    }
    ctx->x[1] = handle;
    ctx->x[0] = 0;
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "CreateTransferMemory(addr %llx, size %llx) -> handle %x",
                    static_cast<unsigned long long>(address), static_cast<unsigned long long>(size), handle);
}

void svc_close_handle(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    // The two pseudo-handles differ just in bit 0, so clearing it matches both. They are refused
    // here although lookup_kobject can resolve the current thread's.
    if ((handle & ~1u) != kCurrentThreadHandle && lookup_kobject(handle)) {
        remove_handle(handle);
        ctx->x[0] = 0;
        return;
    }
    log_message(LOG_WARN, "svc", "CloseHandle(0x%x): not a handle (lr=0x%llx)", handle,
                static_cast<unsigned long long>(ctx->x[30]));
    ctx->x[0] = 0xE401;
}

} // namespace zelk::kernel
