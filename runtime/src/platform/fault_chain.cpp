// The fault chain's ordered handler list, the same on every system: an immutable snapshot
// behind one atomic pointer, so the system's dispatcher (a signal handler, a vectored
// exception handler) reads it without a lock; replaced snapshots are kept, because a handler
// may still be walking an old one (registrations are rare).
#include "platform/fault_chain.h"

#include "platform/fault_guard.h"

#include <atomic>
#include <mutex>

namespace zelk::platform {
namespace {

constexpr int kMaxHandlers = 64;

struct Entry {
    FaultHandler handler = nullptr;
    void* user = nullptr;
    int id = 0;
};
struct Chain {
    int count = 0;
    Entry entries[kMaxHandlers];
};

std::mutex g_chain_mutex;
std::atomic<const Chain*> g_chain{nullptr};
int g_next_id = 1;
std::atomic<uint64_t> g_dispatched{0};
std::atomic<uint64_t> g_unhandled{0};
std::atomic<UnhandledFaultHook> g_last_hook{nullptr};

} // namespace

namespace fault_chain {

bool run_handlers(FaultInfo& info) {
    g_dispatched.fetch_add(1, std::memory_order_relaxed);
    if (const Chain* chain = g_chain.load(std::memory_order_acquire)) {
        for (int i = 0; i < chain->count; ++i) {
            const Entry& e = chain->entries[i];
            if (e.handler(info, e.user) == FaultAction::resume) return true;
        }
    }
    // The last stop before the fault counts as unhandled: a guarded call ends instead.
    return take_guarded(info);
}

void report_unhandled(FaultInfo& info) {
    if (UnhandledFaultHook hook = g_last_hook.load(std::memory_order_acquire)) hook(info);
    g_unhandled.fetch_add(1, std::memory_order_relaxed);
}

} // namespace fault_chain

void set_unhandled_fault_hook(UnhandledFaultHook hook) {
    g_last_hook.store(hook, std::memory_order_release);
}

int add_fault_handler(bool first, FaultHandler handler, void* user) {
    if (!handler || !install_fault_dispatcher()) return 0;
    std::lock_guard<std::mutex> lock(g_chain_mutex);
    const Chain* old = g_chain.load(std::memory_order_acquire);
    if (old && old->count >= kMaxHandlers) return 0;
    auto* next = new Chain();
    Entry e{handler, user, g_next_id++};
    int n = 0;
    // A first-run handler goes ahead of all, a last-run one behind all.
    if (first) next->entries[n++] = e;
    if (old)
        for (int i = 0; i < old->count; ++i)
            next->entries[n++] = old->entries[i];
    if (!first) next->entries[n++] = e;
    next->count = n;
    g_chain.store(next, std::memory_order_release);
    return e.id;
}

bool remove_fault_handler(int id) {
    std::lock_guard<std::mutex> lock(g_chain_mutex);
    const Chain* old = g_chain.load(std::memory_order_acquire);
    if (!old) return false;
    auto* next = new Chain();
    bool found = false;
    for (int i = 0; i < old->count; ++i) {
        if (old->entries[i].id == id) {
            found = true;
            continue;
        }
        next->entries[next->count++] = old->entries[i];
    }
    if (!found) {
        delete next;
        return false;
    }
    g_chain.store(next, std::memory_order_release);
    return true;
}

bool install_fault_dispatcher() {
    static const bool installed = fault_chain::install_dispatcher();
    ensure_fault_stack();
    return installed;
}

void set_single_step(FaultInfo& info, bool on) {
    uint64_t flags = fault_reg(info, kRegFlags);
    set_fault_reg(info, kRegFlags, on ? (flags | kTrapFlag) : (flags & ~kTrapFlag));
}

uint64_t faults_dispatched() {
    return g_dispatched.load(std::memory_order_relaxed);
}
uint64_t faults_unhandled() {
    return g_unhandled.load(std::memory_order_relaxed);
}

} // namespace zelk::platform
