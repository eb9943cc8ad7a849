// Guest threads as host threads: creation, start, the host thread procedure, exit, the thread
// list and the host-thread registry, and the thread system calls.
#include "kernel/kthread.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/module_loader.h"
#include "kernel/console_core_model.h"
#include "kernel/handle_table.h"
#include "kernel/host_sched_policy.h"
#include "kernel/kernel_lock.h"
#include "kernel/thread_hooks.h"
#include "kernel/thread_placement.h"
#include "kernel/virtual_waits.h"
#include "platform/faults.h"
#include "platform/thread_info.h"
#include "platform/thread_slot.h"
#include "platform/threads.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace zelk::kernel {
namespace {

// Results the handlers below leave in x0 for the guest.
constexpr uint32_t kResultOk = 0;
constexpr uint32_t kResultBadPriority = 0xE001;
constexpr uint32_t kResultBadCore = 0xE201;
constexpr uint32_t kResultBadHandle = 0xE401;
constexpr uint32_t kResultBadCombination = 0xE801;
constexpr uint32_t kResultOutOfHandles = 0xCE01;
constexpr uint32_t kResultInvalidState = 0xFA01;

// Unit of both TLS allocations of a thread: the page behind tpidrro and the block behind tpidr.
// The two offsets below lie inside that page.
constexpr uint64_t kTlsPageSize = 0x1000;
constexpr uint64_t kTlsHandleOffset = 0x110;
constexpr uint64_t kTlsBlockPointerOffset = 0x1F0;

// Relaxed order is enough for fetch_add here: ids need only be distinct, and they order no other
// data.
std::atomic<uint64_t> g_next_id{kFirstThreadId};

// Each entry is a strong reference, so an exited thread stays listed until a later
// create_guest_thread prunes it. Changes take the lock exclusively, readers share it.
struct ThreadList {
    std::shared_mutex lock;
    std::vector<std::shared_ptr<KThread>> threads;
};
// Made on first use and never deleted, so threads still running while static objects are destroyed
// can go on using it.
ThreadList& thread_list() {
    static ThreadList* list = new ThreadList();
    return *list;
}

// Slots are never erased, only blanked to thread_id 0 and used again, so the index kept in t_slot
// stays good while the vector grows.
struct Registry {
    std::mutex lock;
    std::vector<HostThreadSlot> slots;
};
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

// The guest main thread keeps only the plain pointer; started threads also hold a reference,
// which the thread-local destructor drops when a host thread ends some other way. The pointer
// is in a thread slot: the pseudo-handle and the SVC paths read it often.
thread_local std::shared_ptr<KThread> t_thread_ref;

// The slot holds an untyped pointer. It must be stored as a KThread*, as set_this_kthread does,
// for this cast to be valid.
inline KThread* this_kthread() {
    return static_cast<KThread*>(platform::thread_slot(platform::ThreadSlot::kthread));
}
inline void set_this_kthread(KThread* thread) {
    platform::set_thread_slot(platform::ThreadSlot::kthread, thread);
}
// Index of the calling thread's registry entry, -1 while it has none.
thread_local int t_slot = -1;

// The value is unused; its initialiser registers the gauge at program start. The list itself is
// first touched when the gauge is read or a thread is made.
const bool g_gauge = [] {
    register_gauge("kernel.threads", [] { return static_cast<int64_t>(thread_list_size()); });
    return true;
}();

// Multiples stay as they are: with to = 0x1000, 0x1000 stays 0x1000 and 0x1100 becomes 0x2000. to
// must not be zero.
uint64_t round_up(uint64_t value, uint64_t to) {
    return (value + to - 1) / to * to;
}

// Highest ideal core the system calls accept, which may exceed the cores in use: with 3
// application cores it is 7, and larger values are clamped later.
int max_ideal_core() {
    return std::max(7, app_core_count() - 1);
}

// The end of a guest thread that ran on a host thread of its own.
void finish_thread(KThread* thread) {
    // The order matters: the thread is marked exited and its waiters woken while it is still
    // referenced here. Dropping the reference comes last, since it may destroy the object or let
    // the list prune it, so thread must not be used afterwards.
    unregister_host_thread();
    mark_thread_exited(*thread);
    set_current_guest_ctx(nullptr);
    set_this_kthread(nullptr);
    t_thread_ref.reset();
}

// Runs on the new host thread and owns record, the heap-allocated reference made by
// start_guest_thread. The reference moves to the thread-local, which keeps the KThread alive even
// if the guest closes its handle.
void guest_thread_main(void* raw) {
    auto* record = static_cast<std::shared_ptr<KThread>*>(raw);
    t_thread_ref = std::move(*record);
    delete record;
    KThread* thread = t_thread_ref.get();
    set_this_kthread(thread);
    // The thread places itself before it runs guest code: its creator does not wait for its id
    // (a wake-up each way), and a change of priority or cores made meanwhile is applied here.
    thread->host_thread_id.store(platform::current_thread_id(), std::memory_order_release);
    apply_thread_placement(*thread);
    // Faults are handled on a stack of their own: without one, a guest thread that runs out
    // of stack dies without a crash report.
    platform::ensure_fault_stack();
    set_current_thread_name(thread->name.c_str());
    register_host_thread(thread->name.c_str(), &thread->context, thread->id);
    set_current_guest_ctx(&thread->context);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "thread", "%s (id 0x%llx) starts at 0x%llx, core mask %llx prio %d",
                    thread->name.c_str(), static_cast<unsigned long long>(thread->id),
                    static_cast<unsigned long long>(thread->entry),
                    static_cast<unsigned long long>(thread->core_mask.load()), thread->priority.load());
    // ExitThread inside guest code jumps back here instead of unwinding the recompiled frames.
    std::jmp_buf exit_point;
    // Points into this stack frame, so it is valid only until guest_thread_main returns, and only
    // this thread may jump to it.
    thread->exit_point = &exit_point;
    // setjmp gives 0 on the first pass and 1 when exit_guest_thread jumps back, which skips the
    // call. Both ways end in the same cleanup below. thread is not changed after setjmp, so it
    // still holds its value after a jump.
    if (setjmp(exit_point) == 0) {
        call_indirect(&thread->context, thread->entry);
        if (log_enabled(LOG_DEBUG))
            log_message(LOG_DEBUG, "thread", "%s returned from its entry function", thread->name.c_str());
    }
    thread->exit_point = nullptr;
    finish_thread(thread);
}

} // namespace

KThread::KThread() = default;

// host_thread is null for a thread never started, and start_guest_thread clears it after a failed
// start, so a host thread is not released twice.
KThread::~KThread() {
    if (host_thread) platform::release_host_thread(host_thread);
}

KThread* current_kthread() {
    return this_kthread();
}

// Falls back on the weak self pointer where only the plain pointer was installed, as for the guest
// main thread. Null on a host thread without a KThread.
std::shared_ptr<KThread> current_kthread_ref() {
    if (t_thread_ref) return t_thread_ref;
    KThread* thread = this_kthread();
    return thread ? thread->self.lock() : nullptr;
}

// strong may be empty; the caller must then keep the thread alive for as long as it is installed.
void install_current_thread(KThread* thread, std::shared_ptr<KThread> strong) {
    set_this_kthread(thread);
    t_thread_ref = std::move(strong);
}

// The plain pointer goes first, because dropping the reference may destroy the thread it points
// to.
void clear_current_thread() {
    set_this_kthread(nullptr);
    t_thread_ref.reset();
}

// Asked once and then fixed, so masks, clamps and range checks agree for the whole run.
int app_core_count() {
    static const int n = sched_app_core_count();
    return n;
}

// The type test makes the static cast valid. Null for an unknown handle or another kind of object;
// otherwise the returned reference keeps the thread alive even if the handle is closed meanwhile.
std::shared_ptr<KThread> lookup_kthread(uint32_t handle) {
    std::shared_ptr<KObject> object = lookup_kobject(handle);
    if (!object || object->type() != kTypeThread) return nullptr;
    return std::static_pointer_cast<KThread>(object);
}

// Prepares a thread without running it and returns its handle, or 0 when kernel memory or handles
// run out. The host thread is made only by start_guest_thread.
uint32_t create_guest_thread(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority,
                             int32_t ideal_core, const std::string& name) {
    auto thread = std::make_shared<KThread>();
    thread->self = thread;
    thread->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    thread->name = name.empty() ? "guest-" + std::to_string(thread->id) : name;
    thread->entry = entry;
    thread->arg = arg;
    thread->stack_top = stack_top;
    thread->priority = priority;
    int cores = app_core_count();
    // -2 selects core 0, and values past the last core are clamped: with 3 cores, ideal 5 becomes
    // 2 and the mask 1 << 2 = 4. A -1 is kept as the ideal core but gives mask 1, since a shift by
    // a negative count is undefined.
    int ideal = ideal_core == -2 ? 0 : ideal_core;
    if (ideal >= cores) ideal = cores - 1;
    thread->ideal_core = ideal;
    thread->core_mask = 1ull << std::max(ideal, 0);

    TlsTemplate tls = process_tls_template();
    // Room for the offset, the template and 256 spare bytes, in whole pages and at least one. A
    // total of 0xF00 with offset 0x10 needs 0x1010 bytes and so gets 0x2000.
    uint64_t block_size =
        std::max<uint64_t>(kTlsPageSize, round_up(tls.total_size + tls.tp_offset + 256, kTlsPageSize));
    uint64_t page = mem::alloc_kernel(kTlsPageSize, kTlsPageSize);
    uint64_t block = page ? mem::alloc_kernel(block_size, kTlsPageSize) : 0;
    if (!page || !block) {
        log_message(LOG_ERROR, "thread", "out of kernel memory for the TLS of a new thread");
        return 0;
    }
    thread->tls_page = page;
    thread->tls_block = block;
    // Only the initialised part of the template is copied, placed tp_offset bytes into the block.
    // A program without TLS data skips this.
    if (tls.init_size && tls.address)
        std::memcpy(reinterpret_cast<void*>(block + tls.tp_offset),
                    reinterpret_cast<const void*>(tls.address), tls.init_size);
    std::memcpy(reinterpret_cast<void*>(page + kTlsBlockPointerOffset), &block, sizeof block);

    GuestContext& c = thread->context;
    // Registers not set below start at zero. The guest entry function finds its argument in x0,
    // its stack in sp and the two TLS areas in tpidr and tpidrro.
    std::memset(&c, 0, sizeof c);
    c.x[0] = arg;
    c.sp = stack_top;
    c.tpidr = block;
    c.tpidrro = page;
    c.recomp_b[0] = ~0ull;

    // The table now holds its own reference, besides the one the thread list takes below.
    uint32_t handle = add_handle(thread);
    if (!handle) {
        log_message(LOG_ERROR, "thread", "handle table full");
        return 0;
    }
    thread->handle = handle;
    // Could not be written earlier, as the handle did not exist. It is in place before the caller
    // learns the handle and can start the thread.
    std::memcpy(reinterpret_cast<void*>(page + kTlsHandleOffset), &handle, sizeof handle);

    ThreadList& list = thread_list();
    std::vector<std::shared_ptr<KThread>> dropped; // destroyed outside the lock
    {
        std::unique_lock<std::shared_mutex> lock(list.lock);
        auto& v = list.threads;
        // Prunes threads that have exited and are referenced by nothing but this list: handle
        // closed, host thread done, no snapshot held. The exclusive lock stops snapshot_threads
        // from adding a reference between the count and the removal.
        auto keep = std::stable_partition(v.begin(), v.end(), [](const std::shared_ptr<KThread>& t) {
            return !(t->exited.load(std::memory_order_acquire) && t.use_count() == 1);
        });
        // stable_partition, unlike remove_if, leaves the rejected elements intact behind keep, so
        // they can be moved out before the erase.
        std::move(keep, v.end(), std::back_inserter(dropped));
        v.erase(keep, v.end());
        v.push_back(std::move(thread));
    }
    return handle;
}

// Gives the thread its host thread. Returns a bad-handle result, an invalid-state result if it was
// started before, or out-of-handles when the host cannot make the thread.
uint32_t start_guest_thread(uint32_t handle) {
    std::shared_ptr<KThread> thread = lookup_kthread(handle);
    if (!thread) return kResultBadHandle;
    // Test and set happen under one hold of the lock, so of two simultaneous starts only one goes
    // on.
    lock_kernel();
    bool was_started = thread->started;
    thread->started = 1;
    unlock_kernel();
    if (was_started) return kResultInvalidState;

    int64_t mb = get_int("threads", "host_stack_mb", 64);
    // Zero or negative settings fall back to 64 MB, passed on as 64 << 20 = 67108864 bytes.
    if (mb <= 0) mb = 64;
    // Carries a reference across the thread creation. guest_thread_main deletes it once the thread
    // runs; the failure path below deletes it otherwise.
    auto* record = new std::shared_ptr<KThread>(thread);
    int error = 0;
    // Where the new host thread starts with its creator's affinity and priority, the creator's
    // placement is held still while the thread is made, so the new thread's first placement
    // knows which of its calls it can leave out.
    std::unique_lock<std::mutex> creator_placement;
    KThread* creator = current_kthread();
    if (creator && creator != thread.get() && platform::new_threads_inherit_placement()) {
        creator_placement = std::unique_lock<std::mutex>(creator->placement_lock);
        inherit_placement(*thread, *creator);
    }
    platform::HostThread* host =
        platform::create_host_thread(static_cast<uint64_t>(mb) << 20, guest_thread_main, record, &error);
    if (host) {
        // Stored before the start, because the new thread may run, and even finish, before
        // start_host_thread returns.
        thread->host_thread = host;
        if (!platform::start_host_thread(host, &error)) {
            thread->host_thread = nullptr;
            platform::release_host_thread(host);
            host = nullptr;
        }
    }
    // Tested first because unlocking a unique_lock that owns nothing throws. Done ahead of the
    // failure path, so the kernel lock is not taken with the placement lock held.
    if (creator_placement) creator_placement.unlock();
    if (!host) {
        log_message(LOG_ERROR, "thread", "CreateThread failed for %s (error %lu)", thread->name.c_str(),
                    static_cast<unsigned long>(error));
        delete record;
        lock_kernel();
        // Undoes the mark, so that the guest may try to start the thread again.
        thread->started = 0;
        unlock_kernel();
        return kResultOutOfHandles;
    }
    return kResultOk;
}

// Ends the calling thread and does not return. A thread inside guest_thread_main jumps back there
// and finishes normally; others clean up here and end the host thread directly.
void exit_guest_thread() {
    KThread* thread = this_kthread();
    if (thread && log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "thread", "%s exits (svcExitThread)", thread->name.c_str());
    if (thread && thread->exit_point) std::longjmp(*thread->exit_point, 1);
    // The converted main thread (or a host thread) has no procedure of ours to return to.
    if (thread) finish_thread(thread);
    platform::exit_current_thread();
}

void mark_thread_exited(KThread& thread) {
    end_thread_placement(thread);
    // Set before the wake, so a woken waiter that looks at the thread finds it exited. The release
    // store pairs with the acquire loads in live_guest_threads and the pruning.
    thread.exited.store(1, std::memory_order_release);
    wake_sync_waiters(thread.wait_key());
    recheck_virtual_waits(); // in a deterministic run the others may all be waiting now
}

// Reduces mask and ideal to the cores in use, stores them and applies the placement. Returns
// false, with the thread unchanged, when no usable core is left in the mask.
bool set_core_mask(KThread& thread, int32_t ideal, uint64_t mask) {
    int n = app_core_count();
    uint64_t given = mask;
    // With 3 cores the kept bits are 7. Mask 0xC first becomes 4, and mask 8 becomes 0 but then
    // gets bit 2 from the fold below.
    mask &= (1ull << n) - 1;
    if ((given & 8) && n == 3) mask |= 4; // the console's fourth core folds onto the third
    if (!mask) return false;
    auto lowest = [&] {
        for (int i = 0; i < n; ++i)
            if (mask >> i & 1) return i;
        return 0;
    };
    if (ideal == -1)
        ideal = lowest();
    else if (ideal == -2)
        ideal = 0;
    // The chosen core must end up inside the mask. With 3 cores, ideal 3 and mask 0xC give core 2
    // and mask 4; ideal 0 with mask 6 moves to core 1, the lowest one allowed.
    if (ideal > n - 1) ideal = n - 1;
    if (ideal < 0 || !(mask >> ideal & 1)) ideal = lowest();
    thread.ideal_core.store(ideal, std::memory_order_relaxed);
    thread.core_mask.store(mask, std::memory_order_relaxed);
    apply_thread_placement(thread);
    return true;
}

bool set_thread_priority(KThread& thread, int32_t priority) {
    // The unsigned cast covers both ends of 0 to 63: -1 turns into 0xFFFFFFFF and is refused.
    if (static_cast<uint32_t>(priority) > 63) return false;
    thread.priority.store(priority, std::memory_order_relaxed);
    apply_thread_placement(thread);
    return true;
}

// The copies are strong references, so callers can walk them without the lock, and pruning passes
// over those threads until the copy is gone.
std::vector<std::shared_ptr<KThread>> snapshot_threads() {
    ThreadList& list = thread_list();
    std::shared_lock<std::shared_mutex> lock(list.lock);
    return list.threads;
}

// Counts threads not yet started and exited ones not yet pruned as well; live_guest_threads leaves
// both out.
size_t thread_list_size() {
    ThreadList& list = thread_list();
    std::shared_lock<std::shared_mutex> lock(list.lock);
    return list.threads.size();
}

size_t live_guest_threads() {
    ThreadList& list = thread_list();
    std::shared_lock<std::shared_mutex> lock(list.lock);
    size_t n = 0;
    for (const auto& t : list.threads)
        n += t->started && !t->exited.load(std::memory_order_acquire);
    return n;
}

// Must run on the thread being registered, since both the host id and t_slot are the caller's. The
// first blank slot is used again before the list grows. A null name is stored as an empty one.
int register_host_thread(const char* name, GuestContext* context, uint64_t guest_id) {
    Registry& r = registry();
    HostThreadSlot slot{name ? name : "", platform::current_thread_id(), context, guest_id};
    int index;
    {
        std::lock_guard<std::mutex> lock(r.lock);
        auto it = std::find_if(r.slots.begin(), r.slots.end(),
                               [](const HostThreadSlot& s) { return s.thread_id == 0; });
        if (it != r.slots.end()) {
            *it = std::move(slot);
            index = static_cast<int>(it - r.slots.begin());
        } else {
            r.slots.push_back(std::move(slot));
            index = static_cast<int>(r.slots.size() - 1);
        }
    }
    t_slot = index;
    return index;
}

void unregister_host_thread() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        // The slot is blanked only if it still carries this thread's id, so a second call, or one
        // without a registration, changes nothing.
        if (t_slot >= 0 && static_cast<size_t>(t_slot) < r.slots.size() &&
            r.slots[t_slot].thread_id == platform::current_thread_id())
            r.slots[t_slot] = HostThreadSlot{};
    }
    t_slot = -1;
}

std::vector<HostThreadSlot> list_host_threads() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    std::vector<HostThreadSlot> out;
    for (const HostThreadSlot& s : r.slots)
        if (s.thread_id) out.push_back(s);
    return out;
}

// Does not wait for the registry lock. False therefore means either not found or lock busy, and
// the outputs are then untouched. thread_id must not be 0, which would match a blank slot.
bool find_host_thread(uint64_t thread_id, uint64_t* guest_id, GuestContext** context) {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.lock, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    for (const HostThreadSlot& s : r.slots) {
        if (s.thread_id != thread_id) continue;
        *guest_id = s.guest_id;
        *context = s.context;
        return true;
    }
    return false;
}

void set_current_thread_name(const char* name) {
    platform::set_current_thread_name(name);
}

void svc_create_thread(GuestContext* ctx) {
    uint64_t priority = ctx->x[4];
    int32_t ideal = static_cast<int32_t>(ctx->x[5]);
    // The upper half is checked too: 0x100000005 would otherwise pass as priority 5.
    if (static_cast<uint32_t>(priority) > 63 || (priority >> 32) != 0) {
        ctx->x[0] = kResultBadPriority;
        return;
    }
    // -2 is the one negative value allowed here. A core such as 5 passes even with 3 cores in use,
    // and create_guest_thread clamps it.
    if (ideal != -2 && (ideal < 0 || ideal > max_ideal_core())) {
        ctx->x[0] = kResultBadCore;
        return;
    }
    uint32_t handle =
        create_guest_thread(ctx->x[1], ctx->x[2], ctx->x[3], static_cast<int32_t>(priority), ideal, "");
    // A zero handle also stands for exhausted kernel memory, so the guest sees the same result for
    // both.
    if (!handle) {
        ctx->x[0] = kResultOutOfHandles;
        return;
    }
    note_created_thread_handle(handle);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "svc", "CreateThread entry %s prio %d core %d -> handle 0x%x",
                    describe_address(ctx->x[1]).c_str(), static_cast<int>(priority), ideal, handle);
    // x1 carried the entry address, which the log above still reads, so the handle replaces it
    // only now.
    ctx->x[1] = handle;
    ctx->x[0] = kResultOk;
}

void svc_start_thread(GuestContext* ctx) {
    ctx->x[0] = start_guest_thread(static_cast<uint32_t>(ctx->x[0]));
}

void svc_exit_thread(GuestContext*) {
    exit_guest_thread();
}

void svc_get_thread_priority(GuestContext* ctx) {
    std::shared_ptr<KThread> thread = lookup_kthread(static_cast<uint32_t>(ctx->x[1]));
    if (!thread) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    // Sign-extended to the full register, while svc_get_thread_core_mask zero-extends its ideal
    // core, so a core of -1 reads back there as 0xFFFFFFFF.
    ctx->x[1] = static_cast<uint64_t>(static_cast<int64_t>(thread->priority.load(std::memory_order_relaxed)));
    ctx->x[0] = kResultOk;
}

void svc_set_thread_priority(GuestContext* ctx) {
    std::shared_ptr<KThread> thread = lookup_kthread(static_cast<uint32_t>(ctx->x[0]));
    if (!thread) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    uint64_t priority = ctx->x[1];
    // The upper half is tested first, so a value beyond 32 bits is refused before the cast could
    // cut it down to a valid priority.
    ctx->x[0] = (priority >> 32) == 0 && set_thread_priority(*thread, static_cast<int32_t>(priority))
                    ? kResultOk
                    : kResultBadPriority;
}

void svc_get_thread_core_mask(GuestContext* ctx) {
    std::shared_ptr<KThread> thread = lookup_kthread(static_cast<uint32_t>(ctx->x[2]));
    if (!thread) {
        ctx->x[0] = kResultBadHandle;
        return;
    }
    ctx->x[1] = static_cast<uint32_t>(thread->ideal_core.load(std::memory_order_relaxed));
    ctx->x[2] = thread->core_mask.load(std::memory_order_relaxed);
    ctx->x[0] = kResultOk;
}

void svc_set_thread_core_mask(GuestContext* ctx) {
    uint32_t handle = static_cast<uint32_t>(ctx->x[0]);
    int32_t ideal = static_cast<int32_t>(ctx->x[1]);
    uint64_t mask = ctx->x[2];
    std::shared_ptr<KThread> thread = lookup_kthread(handle);
    if (!thread) {
        log_message(LOG_WARN, "svc", "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx): not a thread handle",
                    handle, ideal, static_cast<unsigned long long>(mask));
        ctx->x[0] = kResultBadHandle;
        return;
    }
    uint32_t result = kResultOk;
    // -3 changes the mask but keeps the present ideal core, which set_core_mask may still move if
    // the new mask excludes it.
    if (ideal == -3) {
        if (!mask)
            result = kResultBadCombination;
        else
            ideal = thread->ideal_core.load(std::memory_order_relaxed);
    } else if (ideal < -2 || ideal > max_ideal_core()) {
        result = kResultBadCore;
    } else if (!mask) {
        result = kResultBadCombination;
    }
    // A nonzero mask can still fail: with 3 cores, 0x10 names no core in use, and the guest gets
    // the bad-combination result.
    if (result == kResultOk && !set_core_mask(*thread, ideal, mask)) result = kResultBadCombination;
    // Logs the ideal core from x1, as the guest passed it, because the local may have been
    // replaced for -3.
    if (result != kResultOk)
        log_message(LOG_WARN, "svc", "SetThreadCoreMask(0x%x, ideal %d, mask 0x%llx) failed: 0x%x", handle,
                    static_cast<int32_t>(ctx->x[1]), static_cast<unsigned long long>(mask), result);
    ctx->x[0] = result;
}

void svc_get_thread_id(GuestContext* ctx) {
    std::shared_ptr<KThread> thread = lookup_kthread(static_cast<uint32_t>(ctx->x[1]));
    if (!thread) {
        // x1 held the handle; it is cleared so that the handle is not left behind as an id.
        ctx->x[1] = 0;
        ctx->x[0] = kResultBadHandle;
        return;
    }
    ctx->x[1] = thread->id;
    ctx->x[0] = kResultOk;
}

void svc_get_current_processor_number(GuestContext* ctx) {
    ctx->x[0] = static_cast<uint64_t>(current_processor_number());
}

} // namespace zelk::kernel
