// The exports the recompiled code calls: system calls, indirect calls, imports, system
// registers, traps, store-exclusive diagnostics. The common paths of call_indirect and
// host_import take no lock, allocate nothing and do no atomic read-modify-write.
//
// None of these frames holds a lock or an object with a destructor while guest code runs
// below it: a guest exception unwinds them with longjmp (see catch_frames.cpp).
#include "guest/guest_interface.h"

#include "core/config.h"
#include "core/export.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_module.h"
#include "guest/module_loader.h"
#include "kernel/svc_table.h"
#include "kernel/wait_reports.h"
#include "platform/process.h"
#include "platform/thread_slot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

// The initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// call to the TLS resolver. Its cost is room in the static TLS block, so keep variables marked
// this way few and small.
#define QORN_HOT_TLS __attribute__((tls_model("initial-exec")))

namespace zelk {

// guest_svc adds to these only on a thread marked as presenting. The first counter takes the whole
// time of each such call, so the ipc and wait sums are shares of it and must not be added to it.
std::atomic<int64_t> svc_host_ticks{0};
std::atomic<int64_t> ipc_host_ticks{0};
std::atomic<int64_t> wait_host_ticks{0};

namespace {

struct CacheEntry {
    uint64_t guest;
    uint64_t host;
};

// Direct mapped: each guest address has one possible entry, and a newer address simply replaces
// the older one. The entries are valid only while generation equals lifted_generation();
// lookup_cached clears them all on a mismatch.
struct IndirectCallCache {
    CacheEntry entries[1024];
    uint32_t generation;
};

// The per-thread state every call reads lives in the platform's thread slots (one load on
// Windows too, where a thread_local costs a call). The 16 KiB call cache is allocated per
// thread on first use; its owner (ordinary TLS) frees it when the thread ends.
using platform::ThreadSlot;
thread_local uint32_t t_nvn_state QORN_HOT_TLS = 0;

inline IndirectCallCache* slot_call_cache() {
    return static_cast<IndirectCallCache*>(platform::thread_slot(ThreadSlot::call_cache));
}

// The alignment gives each counter a cache line of its own, so threads that count imports on
// different shards do not pull a shared line back and forth.
struct alignas(64) Shard {
    std::atomic<uint64_t> value{0};
};
Shard g_import_shards[32];
std::atomic<uint32_t> g_next_shard{0};

std::atomic<SvcEntryHook> g_svc_entry_hook{nullptr};
std::atomic<uint32_t> g_harness_step{0};
std::atomic<HarnessTick> g_harness_tick{nullptr};
// The first context to make a system call while a step is set claims this with a compare-exchange.
// Later calls are counted for that context alone, so the tick follows one guest thread's progress
// and not the interleaving of several.
std::atomic<GuestContext*> g_harness_ctx{nullptr};
std::atomic<uint64_t> g_harness_count{0};

std::atomic<GuestExceptionSink> g_exception_sink{nullptr};
std::atomic<uint32_t> g_last_exception{0};

std::mutex g_sysreg_mutex;
// The set is allocated and deliberately not deleted, so a guest thread that still runs during
// static destruction finds it intact. g_sysreg_mutex must be held while it is used.
std::set<uint32_t>& reported_system_registers() {
    static std::set<uint32_t>* s = new std::set<uint32_t>;
    return *s;
}

constexpr const char* kUnknownAddress = "indirect call to an address that is not a known function";

// The guest's generic timer: 19.2 MHz derived from the steady clock.
std::atomic<GuestTickSource> g_tick_source{nullptr};

uint64_t guest_tick_now() {
    if (GuestTickSource source = g_tick_source.load(std::memory_order_acquire)) return source();
    // The product needs 128 bits: at 19.2 MHz, nanoseconds times frequency would pass 64 bits
    // after about 960 seconds of clock time. One second, 1000000000 ns, gives 19200000 ticks.
    unsigned __int128 ns = now_ns();
    return static_cast<uint64_t>(ns * guest_tick_frequency() / 1000000000u);
}

// The code is stored before the sink runs, so the sink can already read it through
// last_guest_exception(). stdio is flushed by hand ahead of the exit call.
[[noreturn]] void end_with_exception(uint32_t code, int exit_code) {
    g_last_exception.store(code, std::memory_order_relaxed);
    if (GuestExceptionSink sink = g_exception_sink.load(std::memory_order_acquire)) sink(code);
    std::fflush(nullptr);
    platform::exit_process_now(exit_code);
}

struct HleTrace {
    std::string prefix;
    int64_t limit = 20000;
};
const HleTrace& hle_trace_settings() {
    static const HleTrace t = [] {
        HleTrace h;
        h.prefix = get_string("hle", "trace", "");
        h.limit = get_int("hle", "trace_limit", 20000);
        return h;
    }();
    return t;
}
std::atomic<int64_t> g_trace_seq{0};

// The setting is read at the first call and kept for the life of the process, so a later change of
// the configuration has no effect.
bool hle_count_calls() {
    static const bool on = get_bool("hle", "count_calls", false);
    return on;
}

// Read once: every SVC tests it.
bool diag_wait_sites() {
    static const bool on = kernel::wait_sites_enabled();
    return on;
}

struct CallCacheOwner {
    IndirectCallCache* cache = nullptr;
    // Other thread-local destructors may still make guest calls after this owner is destroyed.
    // Without the flag, call_cache() would then allocate a cache that nobody frees.
    bool gone = false; // the thread is ending: no new cache
    ~CallCacheOwner() {
        // The slot is cleared before the delete so that no lookup on this thread can follow a
        // pointer to freed memory.
        if (slot_call_cache() == cache) platform::set_thread_slot(ThreadSlot::call_cache, nullptr);
        delete cache;
        cache = nullptr;
        gone = true;
    }
};
thread_local CallCacheOwner t_cache_owner;

// The thread's call cache; null only while the thread's storage is being torn down.
IndirectCallCache* call_cache() {
    IndirectCallCache* c = slot_call_cache();
    if (__builtin_expect(c != nullptr, 1)) return c;
    CallCacheOwner& owner = t_cache_owner;
    if (owner.gone) return nullptr;
    // The braces zero the whole cache. That matters because host 0 is what marks an entry as
    // empty.
    owner.cache = c = new IndirectCallCache{};
    platform::set_thread_slot(ThreadSlot::call_cache, c);
    return c;
}

// Looks a guest address up past the HLE range and the flat table: the per-thread cache, then
// the global hash (whose hit fills the cache).
inline GuestFn lookup_cached(uint64_t a) {
    CacheEntry none{};
    CacheEntry* e = &none;
    if (IndirectCallCache* cache = call_cache()) {
        // The generation is read before the table is searched. When it has moved, the whole cache
        // is dropped, because a single entry does not record which generation it came from.
        uint32_t gen = lifted_generation().load(std::memory_order_acquire);
        if (cache->generation != gen) {
            std::memset(cache->entries, 0, sizeof cache->entries);
            cache->generation = gen;
        }
        // Two shifted copies of the address are mixed so that functions at the same offset in
        // different pages tend to land apart. For 0x7100012344 the low ten bits are 0x012 and
        // 0x0D1, whose XOR gives entry 0x0C3.
        e = &cache->entries[((a >> 12) ^ (a >> 2)) & 0x3FF];
        if (e->host && e->guest == a) return reinterpret_cast<GuestFn>(e->host);
    }
    const LiftedTable* t = lifted_function_table();
    if (!t) return nullptr;
    // Linear probing that wraps through the mask. It stops at the key or at an empty slot, so the
    // table must keep at least one slot empty or a search for an unknown address would not end.
    for (uint64_t h = lifted_hash(a);; ++h) {
        const LiftedSlot& slot = t->slots[h & t->mask];
        uint64_t key = slot.guest.load(std::memory_order_acquire);
        if (key == a) {
            uint64_t f = slot.host.load(std::memory_order_acquire);
            // A key whose host pointer is still zero counts as not found. Nothing is cached for
            // it, so a later lookup can succeed once the pointer is there.
            if (!f) return nullptr;
            e->guest = a;
            e->host = f;
            return reinterpret_cast<GuestFn>(f);
        }
        if (key == 0) return nullptr;
    }
}

inline GuestFn flat_lookup(uint64_t a) {
    uint64_t i = flat_index(a);
    if (i < __atomic_load_n(&nx_fn_flat_n, __ATOMIC_ACQUIRE)) {
        // Entries are 32-bit offsets from nx_fn_flat_host, not pointers, and 0 means that no
        // function starts at that address. The bound is loaded first, so the table is not read
        // past its published length.
        uint32_t e = nx_fn_flat[i];
        if (e) return reinterpret_cast<GuestFn>(nx_fn_flat_host + e);
    }
    return nullptr;
}

} // namespace

GuestContext* current_guest_ctx() {
    return static_cast<GuestContext*>(platform::thread_slot(ThreadSlot::guest_context));
}
void set_current_guest_ctx(GuestContext* ctx) {
    platform::set_thread_slot(ThreadSlot::guest_context, ctx);
}

void set_guest_exception_sink(GuestExceptionSink sink) {
    g_exception_sink.store(sink, std::memory_order_release);
}
uint32_t last_guest_exception() {
    return g_last_exception.load(std::memory_order_relaxed);
}

void set_svc_entry_hook(SvcEntryHook hook) {
    g_svc_entry_hook.store(hook, std::memory_order_release);
}
void set_harness_svc_step(uint32_t every_n, HarnessTick tick) {
    // A step of 0 switches the tick off, since guest_svc tests the step before it touches the
    // other harness state. A null tick is tolerated there too.
    g_harness_tick.store(tick, std::memory_order_release);
    g_harness_step.store(every_n, std::memory_order_release);
}
void set_presenting_thread(bool on) {
    // Only the address of this byte is used: the slot needs some non-null pointer to mean "yes",
    // and the byte itself is not read.
    static char marker;
    platform::set_thread_slot(ThreadSlot::presenting, on ? &marker : nullptr);
}
uint32_t& nvn_callback_state() {
    return t_nvn_state;
}

uint64_t import_calls_total() {
    // The shards are read one after another while other threads may be counting, so the result is
    // a running total and not a snapshot of one instant.
    uint64_t sum = 0;
    for (const Shard& s : g_import_shards)
        sum += s.value.load(std::memory_order_relaxed);
    return sum;
}

void raise_guest_trap(const char* reason, uint64_t value) {
    log_message(LOG_ERROR, "guest", "GUEST TRAP: %s (0x%llx)", reason ? reason : "?",
                (unsigned long long)value);
    flush_log_now();
    end_with_exception(kGuestTrapException, 2);
}

void raise_guest_exception(uint32_t code, int exit_code) {
    flush_log_now();
    end_with_exception(code, exit_code);
}

// Runs the callback with the record's name set as the current one, then puts back the name it
// found, so that an HLE function that calls guest code which calls another import ends up with the
// right name again. A record without a callback acts as a stub that returns 0 in x0.
void run_hle(GuestContext* ctx, HleRecord* r) {
    GuestFn cb = r->callback.load(std::memory_order_acquire);
    // Stubs are counted even when counting is off, because the count decides below which of their
    // warnings are logged.
    if (hle_count_calls() || !cb) r->calls.fetch_add(1, std::memory_order_relaxed);
    const char* saved_name = current_hle_name();
    set_current_hle_name(r->name.c_str());

    const HleTrace& trace = hle_trace_settings();
    int64_t seq = 0;
    uint64_t in[4] = {};
    if (!trace.prefix.empty() && r->name.compare(0, trace.prefix.size(), trace.prefix) == 0) {
        seq = 1 + g_trace_seq.fetch_add(1, std::memory_order_relaxed);
        // The arguments are copied before the call, since x0 comes back holding the result and the
        // callee may overwrite the other registers. The trace line needs both.
        std::memcpy(in, ctx->x, sizeof in);
    }

    if (!cb) {
        uint64_t c = r->calls.load(std::memory_order_relaxed);
        // Logs calls 1 to 20 and then each thousandth (1000, 2000 and so on), so a stub that is
        // called every frame does not flood the log.
        if (c < 21 || c % 1000 == 0)
            log_message(
                LOG_WARN, "hle",
                "UNIMPLEMENTED import %s called (call #%llu, lr=0x%llx, x0=0x%llx x1=0x%llx): returning 0",
                r->name.c_str(), (unsigned long long)c, (unsigned long long)ctx->x[30],
                (unsigned long long)ctx->x[0], (unsigned long long)ctx->x[1]);
        ctx->x[0] = 0;
    } else {
        // Profiler zones join here once the profiler exists; until then the call is direct.
        cb(ctx);
    }

    // A seq of 0 means that the name did not match the prefix. The numbering is shared by all
    // threads and taken before the call, so nested or parallel calls can appear in the log out of
    // order.
    if (seq > 0 && seq <= trace.limit)
        log_message(LOG_INFO, "hle-trace",
                    "#%lld %s(x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx) lr=0x%llx -> 0x%llx", (long long)seq,
                    r->name.c_str(), (unsigned long long)in[0], (unsigned long long)in[1],
                    (unsigned long long)in[2], (unsigned long long)in[3], (unsigned long long)ctx->x[30],
                    (unsigned long long)ctx->x[0]);
    set_current_hle_name(saved_name);
}

void set_guest_tick_source(GuestTickSource source) {
    g_tick_source.store(source, std::memory_order_release);
}

} // namespace zelk

using namespace zelk;

namespace {

// Kept out of line so the flat-table path of call_indirect needs no stack frame.
__attribute__((noinline)) void call_hle_address(GuestContext* ctx, uint64_t a) {
    HleRecord* r = hle_record_at(a);
    if (!r) raise_guest_trap(kUnknownAddress, a);
    run_hle(ctx, r);
}

// Everything but a flat-table hit: thunks, then the cache and hash.
__attribute__((noinline)) void call_off_the_flat_table(GuestContext* ctx, uint64_t a) {
    // The comparison covers the 16 MiB block that starts at kHleBase. An address in it without a
    // record is a trap, and the cache and hash are not consulted.
    if ((a >> 24) == (kHleBase >> 24)) return call_hle_address(ctx, a);
    if (GuestFn f = lookup_cached(a)) return f(ctx);
    raise_guest_trap(kUnknownAddress, a);
}

} // namespace

// The flat table first: no thunk address lies in its range (their index is far past its end),
// so the order gives the same function and the common call makes no other test.
QORN_EXPORT void call_indirect(GuestContext* ctx, uint64_t a) {
    // The function returns through a call in tail position, so the lifted function can take over
    // this frame.
    if (GuestFn f = flat_lookup(a)) [[likely]]
        return f(ctx);
    return call_off_the_flat_table(ctx, a);
}

namespace {

[[noreturn]] void unknown_import(uint32_t m, uint32_t s, uint32_t id) {
    char text[96];
    std::snprintf(text, sizeof text, "host_import with an unknown import id (module %u, symbol %u)", m, s);
    raise_guest_trap(text, id);
}

// Finds an import's target in a fixed order: a preferred host function, then a definition in
// another registered module, then a guest symbol that has lifted code, then the host thunk of that
// name. The result goes into the import's slot, so the walk is normally made once. Threads may
// resolve the same import at the same time; they take no lock and each stores what it found.
uint64_t resolve_import(const ImportCache* cache, uint32_t m, uint32_t s, uint32_t id) {
    if (!cache || s >= cache->symbol_count || !cache->module->symbols[s].name) unknown_import(m, s, id);
    std::atomic<uint64_t>& slot = cache->slots[s];
    if (uint64_t t = slot.load(std::memory_order_acquire)) return t;
    const char* name = cache->module->symbols[s].name;
    uint64_t target = 0;
    if (is_preferred_host_symbol(name)) target = hle_address(name);
    if (!target) {
        size_t n = registered_module_count();
        for (size_t i = 0; i < n && !target; ++i) {
            const ImportCache* other = registered_module(i);
            // The importing module is skipped, so its own entry for the name cannot satisfy the
            // import.
            if (!other || other == cache) continue;
            const LiftedModule* om = other->module;
            // Kept apart from target because a definition may have the value 0. Such a definition
            // stops the search of further modules, but the guest symbol and the host thunk below
            // still get their turn.
            bool decided = false;
            for (int32_t k = 0; k < om->symbol_count; ++k) {
                const LiftedSymbol& sym = om->symbols[k];
                if (sym.defined && sym.name && std::strcmp(sym.name, name) == 0) {
                    target = sym.value;
                    decided = true;
                    break;
                }
            }
            if (decided) break; // a zero value ends the walk
        }
    }
    if (!target) {
        uint64_t g = find_guest_symbol(name);
        // A symbol without lifted code is passed over: storing its address would make
        // call_indirect trap, while the host thunk may still serve the name.
        if (g && find_lifted_function(g)) target = g;
    }
    if (!target) target = hle_address(name);
    if (!target) unknown_import(m, s, id);
    slot.store(target, std::memory_order_release);
    return target;
}

} // namespace

QORN_EXPORT void host_import(GuestContext* ctx, uint32_t id) {
    // The upper 12 bits are the module and the lower 20 the symbol: 0x00300005 is symbol 5 of
    // module 3.
    uint32_t m = id >> 20, s = id & 0xFFFFF;
    const ImportCache* cache = import_cache_for(m);
    uint64_t target = 0;
    // A failed test leaves target at 0 and sends the call to resolve_import, which repeats the
    // tests and traps. So cache and the symbol are known to be good once that call has returned.
    if (cache && s < cache->symbol_count && cache->module->symbols[s].name)
        target = cache->slots[s].load(std::memory_order_acquire);
    if (!target) target = resolve_import(cache, m, s, id);

    auto* shard = static_cast<std::atomic<uint64_t>*>(platform::thread_slot(ThreadSlot::import_shard));
    if (!shard) {
        shard = &g_import_shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) & 31].value;
        platform::set_thread_slot(ThreadSlot::import_shard, shard);
    }
    // A plain load and store is enough while a shard has one writer. From the 33rd thread on
    // shards are shared and two threads can lose a count, so treat the total as approximate.
    shard->store(shard->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);

    // The target may call back into guest code that makes another import call on the same context.
    // Each level keeps the outer values in its own frame and restores them afterwards.
    const char* saved_name = ctx->import_name;
    uint64_t saved_site = ctx->import_site;
    ctx->import_name = cache->module->symbols[s].name;
    // x30 is the return address, and the call instruction is the four bytes before it: a return to
    // 0x1004 gives the site 0x1000.
    ctx->import_site = ctx->x[30] - 4;
    call_indirect(ctx, target);
    ctx->import_name = saved_name;
    ctx->import_site = saved_site;
}

QORN_EXPORT void guest_svc(GuestContext* ctx, uint32_t n) {
    // Zero means "not timed". Other threads are thus spared both clock reads.
    uint64_t start = platform::thread_slot(ThreadSlot::presenting) ? now_ns() : 0;
    // The guest thread's last host processor is recorded here once guest threads exist.
    if (SvcEntryHook hook = g_svc_entry_hook.load(std::memory_order_relaxed)) hook();
    if (uint32_t step = g_harness_step.load(std::memory_order_relaxed)) {
        GuestContext* expected = nullptr;
        g_harness_ctx.compare_exchange_strong(expected, ctx);
        // True for the context that has just claimed the harness and for the one that had it
        // before. With a step of 100 the tick runs at its calls 100, 200, 300 and so on.
        if (g_harness_ctx.load() == ctx) {
            uint64_t c = g_harness_count.fetch_add(1) + 1;
            if (c % step == 0)
                if (HarnessTick tick = g_harness_tick.load(std::memory_order_acquire)) tick(ctx);
        }
    }
    // Called by hand on each way out, the catch block included, because a guard object would put a
    // destructor in a frame that longjmp may unwind.
    auto account = [&] {
        if (!start) return;
        int64_t d = static_cast<int64_t>(now_ns() - start);
        svc_host_ticks.fetch_add(d, std::memory_order_relaxed);
        if (n == 0x21 || n == 0x22 || n == 0x23)
            ipc_host_ticks.fetch_add(d, std::memory_order_relaxed);
        else if (n == 0x0B || n == 0x18 || n == 0x1A || n == 0x1C || n == 0x34)
            wait_host_ticks.fetch_add(d, std::memory_order_relaxed);
    };
    // This bound must come before the handler lookup and before counters[n], which take the number
    // as an index.
    if (n > 255) {
        kernel::log_unknown_svc(ctx, n, 0);
        ctx->x[0] = kernel::kSvcNotImplemented;
        account();
        return;
    }
    kernel::SvcHandler handler = kernel::svc_handler(n);
    std::atomic<uint64_t>* counters = kernel::thread_svc_counters();
    counters[n].store(counters[n].load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!handler) {
        kernel::log_unknown_svc(ctx, n, 0);
        ctx->x[0] = kernel::kSvcNotImplemented;
        account();
        return;
    }
    try {
        if (diag_wait_sites()) {
            // The requested time is worked out before the handler runs, because the handler writes
            // its results to the same registers.
            uint64_t requested = kernel::requested_wait_ns(n, ctx->x);
            uint64_t begin = now_ns();
            handler(ctx);
            kernel::record_wait_site(ctx, n, requested, begin, now_ns());
        } else {
            handler(ctx);
        }
    } catch (...) {
        // A C++ exception is only timed here and then passed on unchanged.
        account();
        throw;
    }
    account();
}

QORN_EXPORT uint64_t guest_mrs(GuestContext* ctx, uint32_t r) {
    if (r == VELORECOMP_SYSREG_CNTPCT_EL0 || r == VELORECOMP_SYSREG_CNTVCT_EL0) return guest_tick_now();
    if (r == VELORECOMP_SYSREG_CNTFRQ_EL0) return guest_tick_frequency();
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(g_sysreg_mutex);
        // insert() reports whether the register is new, so each one is logged once however often
        // it is read. The lock ends with this block and is not held while logging.
        fresh = reported_system_registers().insert(r).second;
    }
    if (fresh)
        log_message(LOG_WARN, "guest", "MRS of system register 0x%04x (not modelled): returns 0 (in f_%llx)",
                    r, (unsigned long long)ctx->current_function);
    return 0;
}

QORN_EXPORT void guest_msr(GuestContext* ctx, uint32_t r, uint64_t value) {
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(g_sysreg_mutex);
        // Bit 16 separates writes from reads in the shared set: a write to register 0x1234 is kept
        // as 0x11234, so a read of it is still reported by itself.
        fresh = reported_system_registers().insert(r | 0x10000).second;
    }
    if (fresh)
        log_message(LOG_WARN, "guest",
                    "MSR to system register 0x%04x = 0x%llx (not modelled): ignored (in f_%llx)", r,
                    (unsigned long long)value, (unsigned long long)ctx->current_function);
}

QORN_EXPORT void guest_trap(const char* reason, uint64_t value) {
    raise_guest_trap(reason, value);
}

QORN_EXPORT void guest_unimpl(uint64_t pc, uint32_t word, const char* text) {
    log_message(LOG_ERROR, "guest", "UNTRANSLATED INSTRUCTION at 0x%llx: %08x (%s)", (unsigned long long)pc,
                word, text ? text : "");
    flush_log_now();
    end_with_exception(kGuestUnimplException, 3);
}

QORN_EXPORT void stx_diag(GuestContext* ctx, uint64_t address, uint64_t expected, uint64_t seen,
                          uint64_t new_value, int32_t state) {
    uint64_t count = ++ctx->stx_failures;
    // The count belongs to the context and grows over all addresses, so a context logs at most at
    // its 1000th and 100000th failure. The line describes the store that happened to reach that
    // number.
    if (count != 1000 && count != 100000) return;
    log_message(LOG_WARN, "guest",
                "STXR failing %llu times in f_%llx: addr=%llx expected=%llx seen=%llx new=%llx (%s%d)",
                (unsigned long long)count, (unsigned long long)ctx->current_function,
                (unsigned long long)address, (unsigned long long)expected, (unsigned long long)seen,
                (unsigned long long)new_value, state < 0 ? "monitor lost, " : "", state < 0 ? -state : state);
}
