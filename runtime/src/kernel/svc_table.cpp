// The SVC table and its statistics. Handlers are plain function pointers: dispatch is a bounds
// check, one table read and one per-thread counter increment.
#include "kernel/svc_table.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/guest_interface.h"
#include "ipc/ipc_svcs.h"
#include "kernel/kernel_svcs.h"
#include "kernel/kthread.h"
#include "kernel/process_svc.h"
#include "platform/thread_slot.h"

#include <array>
#include <map>
#include <mutex>
#include <vector>

namespace zelk::kernel {
namespace {

struct SvcNameRow {
    uint32_t number;
    const char* name;
};

// Sorted by number, though the lookup doesn't rely on it. Numbers without a row, such as 0x38,
// 0x3B, 0x3E, 0x3F and 0x6E, leave gaps, so a row's position isn't its SVC number and the array
// can't be indexed by it.
constexpr SvcNameRow kSvcNames[] = {
    {0x01, "SetHeapSize"},
    {0x02, "SetMemoryPermission"},
    {0x03, "SetMemoryAttribute"},
    {0x04, "MapMemory"},
    {0x05, "UnmapMemory"},
    {0x06, "QueryMemory"},
    {0x07, "ExitProcess"},
    {0x08, "CreateThread"},
    {0x09, "StartThread"},
    {0x0A, "ExitThread"},
    {0x0B, "SleepThread"},
    {0x0C, "GetThreadPriority"},
    {0x0D, "SetThreadPriority"},
    {0x0E, "GetThreadCoreMask"},
    {0x0F, "SetThreadCoreMask"},
    {0x10, "GetCurrentProcessorNumber"},
    {0x11, "SignalEvent"},
    {0x12, "ClearEvent"},
    {0x13, "MapSharedMemory"},
    {0x14, "UnmapSharedMemory"},
    {0x15, "CreateTransferMemory"},
    {0x16, "CloseHandle"},
    {0x17, "ResetSignal"},
    {0x18, "WaitSynchronization"},
    {0x19, "CancelSynchronization"},
    {0x1A, "ArbitrateLock"},
    {0x1B, "ArbitrateUnlock"},
    {0x1C, "WaitProcessWideKeyAtomic"},
    {0x1D, "SignalProcessWideKey"},
    {0x1E, "GetSystemTick"},
    {0x1F, "ConnectToNamedPort"},
    {0x20, "SendSyncRequestLight"},
    {0x21, "SendSyncRequest"},
    {0x22, "SendSyncRequestWithUserBuffer"},
    {0x23, "SendAsyncRequestWithUserBuffer"},
    {0x24, "GetProcessId"},
    {0x25, "GetThreadId"},
    {0x26, "Break"},
    {0x27, "OutputDebugString"},
    {0x28, "ReturnFromException"},
    {0x29, "GetInfo"},
    {0x2A, "FlushEntireDataCache"},
    {0x2B, "FlushDataCache"},
    {0x2C, "MapPhysicalMemory"},
    {0x2D, "UnmapPhysicalMemory"},
    {0x2E, "GetDebugFutureThreadInfo"},
    {0x2F, "GetLastThreadInfo"},
    {0x30, "GetResourceLimitLimitValue"},
    {0x31, "GetResourceLimitCurrentValue"},
    {0x32, "SetThreadActivity"},
    {0x33, "GetThreadContext3"},
    {0x34, "WaitForAddress"},
    {0x35, "SignalToAddress"},
    {0x36, "SynchronizePreemptionState"},
    {0x37, "GetResourceLimitPeakValue"},
    {0x39, "CreateIoPool"},
    {0x3A, "CreateIoRegion"},
    {0x3C, "KernelDebug"},
    {0x3D, "ChangeKernelTraceState"},
    {0x40, "CreateSession"},
    {0x41, "AcceptSession"},
    {0x42, "ReplyAndReceiveLight"},
    {0x43, "ReplyAndReceive"},
    {0x44, "ReplyAndReceiveWithUserBuffer"},
    {0x45, "CreateEvent"},
    {0x46, "MapIoRegion"},
    {0x47, "UnmapIoRegion"},
    {0x48, "MapPhysicalMemoryUnsafe"},
    {0x49, "UnmapPhysicalMemoryUnsafe"},
    {0x4A, "SetUnsafeLimit"},
    {0x4B, "CreateCodeMemory"},
    {0x4C, "ControlCodeMemory"},
    {0x4D, "SleepSystem"},
    {0x4E, "ReadWriteRegister"},
    {0x4F, "SetProcessActivity"},
    {0x50, "CreateSharedMemory"},
    {0x51, "MapTransferMemory"},
    {0x52, "UnmapTransferMemory"},
    {0x53, "CreateInterruptEvent"},
    {0x54, "QueryPhysicalAddress"},
    {0x55, "QueryMemoryMapping"},
    {0x56, "CreateDeviceAddressSpace"},
    {0x57, "AttachDeviceAddressSpace"},
    {0x58, "DetachDeviceAddressSpace"},
    {0x59, "MapDeviceAddressSpaceByForce"},
    {0x5A, "MapDeviceAddressSpaceAligned"},
    {0x5B, "MapDeviceAddressSpace"},
    {0x5C, "UnmapDeviceAddressSpace"},
    {0x5D, "InvalidateProcessDataCache"},
    {0x5E, "StoreProcessDataCache"},
    {0x5F, "FlushProcessDataCache"},
    {0x60, "DebugActiveProcess"},
    {0x61, "BreakDebugProcess"},
    {0x62, "TerminateDebugProcess"},
    {0x63, "GetDebugEvent"},
    {0x64, "ContinueDebugEvent"},
    {0x65, "GetProcessList"},
    {0x66, "GetThreadList"},
    {0x67, "GetDebugThreadContext"},
    {0x68, "SetDebugThreadContext"},
    {0x69, "QueryDebugProcessMemory"},
    {0x6A, "ReadDebugProcessMemory"},
    {0x6B, "WriteDebugProcessMemory"},
    {0x6C, "SetHardwareBreakPoint"},
    {0x6D, "GetDebugThreadParam"},
    {0x6F, "GetSystemInfo"},
    {0x70, "CreatePort"},
    {0x71, "ManageNamedPort"},
    {0x72, "ConnectToPort"},
    {0x73, "SetProcessMemoryPermission"},
    {0x74, "MapProcessMemory"},
    {0x75, "UnmapProcessMemory"},
    {0x76, "QueryProcessMemory"},
    {0x77, "MapProcessCodeMemory"},
    {0x78, "UnmapProcessCodeMemory"},
    {0x79, "CreateProcess"},
    {0x7A, "StartProcess"},
    {0x7B, "TerminateProcess"},
    {0x7C, "GetProcessInfo"},
    {0x7D, "CreateResourceLimit"},
    {0x7E, "SetResourceLimitLimitValue"},
    {0x7F, "CallSecureMonitor"},
    {0x80, "SetGpuMemoryAttribute"},
    {0x81, "LockGpuSharableMemory"},
    {0x82, "UnlockGpuSharableMemory"},
    {0x90, "MapInsecurePhysicalMemory"},
    {0x91, "UnmapInsecurePhysicalMemory"},
};
// Catches a row lost or added by accident: 55 rows for 0x01 to 0x37, 4 up to 0x3D, 46 for 0x40 to
// 0x6D, 20 for 0x6F to 0x82 and 2 from 0x90 make 127.
static_assert(sizeof(kSvcNames) / sizeof(kSvcNames[0]) == 127);

// Every entry starts null, which means no handler. Entries are atomic, so a lookup on one thread
// can run while another thread registers.
std::array<std::atomic<SvcHandler>, 256> g_table{};

// Guards g_unknown_counts, which maps an SVC number to how often it was reported unknown. Numbers
// above 255 are counted here too, since the map has no range limit.
std::mutex g_unknown_mutex;
std::map<uint32_t, uint64_t> g_unknown_counts;
std::atomic<uint64_t> g_unknown_total{0};
// True once g_limit holds a value read from the configuration. It is stored after g_limit with
// release order, so a thread that reads true with acquire order also sees that limit and not the
// initial 100.
std::atomic<bool> g_limit_kept{false};
std::atomic<int64_t> g_limit{100};

std::mutex g_counters_mutex;
// Callers must hold g_counters_mutex while they use the list. A function-local static is built at
// first use, so it is ready even if a counter is requested during static initialisation.
std::vector<std::atomic<uint64_t>*>& counter_arrays() {
    static std::vector<std::atomic<uint64_t>*> arrays;
    return arrays;
}

// Handlers this table answers itself.
void svc_set_thread_activity(GuestContext* ctx) {
    // The guest sees result 0, success, in x0; no thread's state is touched.
    ctx->x[0] = 0;
}
// Leaves every guest register as it was, so the guest gets no result code from this call.
void svc_synchronize_preemption_state(GuestContext*) {}

// Each area adds its group here as it lands: memory, process and information, thread and
// synchronisation, IPC.
using SvcGroup = void (*)();
void register_own_group() {
    register_svc(0x32, svc_set_thread_activity);
    register_svc(0x36, svc_synchronize_preemption_state);
}
// A further group is added by naming its function here. These groups run after the kernel and IPC
// registrations, so for a number registered twice the entry made here is the one that stays.
constexpr SvcGroup kSvcGroups[] = {register_own_group};

// Registers the gauges from a constructor, so they exist before main without an explicit call. The
// lambdas capture nothing and compute the figure each time they are read; reading takes the
// counter or unknown-SVC mutex, so a reader must not already hold it.
struct Gauges {
    Gauges() {
        register_gauge("kernel.svc_calls", [] { return static_cast<int64_t>(svc_calls_total()); });
        register_gauge("kernel.svc_unknown_kinds", [] { return static_cast<int64_t>(svc_unknown_kinds()); });
    }
};
// Must stay below the mutexes and the map: objects in one source file are constructed in order of
// declaration, so the gauges can't be read before what they use exists.
const Gauges g_gauges;

} // namespace

// Numbers above 255 are dropped silently, and a second registration of a number replaces the
// first. The release store pairs with the acquire load in svc_handler, so whatever was set up
// before registering is visible to the thread that gets the handler.
void register_svc(uint32_t number, SvcHandler handler) {
    if (number > 255) return;
    g_table[number].store(handler, std::memory_order_release);
}

void register_svc_handlers() {
    static std::once_flag once;
    // Callers that arrive while the first one is still filling the table wait here, so after this
    // function returns the table is filled whichever thread did the work.
    std::call_once(once, [] {
        // The counter registers read the kernel's clock, so they follow a deterministic run's.
        set_guest_tick_source(guest_ticks);
        register_kernel_svcs();
        ipc::register_ipc_svcs();
        for (SvcGroup group : kSvcGroups)
            group();
        size_t n = 0;
        // Counts filled entries, not registrations: a number registered twice adds one. Relaxed
        // loads are enough to see the stores made on this same thread.
        for (auto& e : g_table)
            n += e.load(std::memory_order_relaxed) != nullptr;
        log_message(LOG_INFO, "svc", "%zu SVC handlers registered", n);
    });
}

// Null means either a number outside the table or an entry nobody registered, so the result has to
// be tested before it is called.
SvcHandler svc_handler(uint32_t number) {
    return number < 256 ? g_table[number].load(std::memory_order_acquire) : nullptr;
}

// A linear scan over the rows, which suits reports rather than the dispatch path. Numbers in a gap
// give "?", for example 0x38; the result is never null, so it can go straight into a format
// string.
const char* svc_name(uint32_t number) {
    for (const SvcNameRow& row : kSvcNames)
        if (row.number == number) return row.name;
    return "?";
}

void log_unknown_svc(GuestContext* ctx, uint32_t number, uint64_t pc) {
    uint64_t n;
    {
        // The lock covers only the count. This call's number is copied to n, so the configuration
        // read and the logging below run without holding the mutex.
        std::lock_guard<std::mutex> lock(g_unknown_mutex);
        n = ++g_unknown_counts[number];
    }
    g_unknown_total.fetch_add(1, std::memory_order_relaxed);
    // A negative limit is not kept: it is read again at the next unknown call.
    int64_t limit;
    if (g_limit_kept.load(std::memory_order_acquire)) {
        limit = g_limit.load(std::memory_order_relaxed);
    } else {
        // Several threads can get here before the limit is kept; each then reads the setting for
        // itself and stores what it read.
        limit = get_int("svc", "unknown_log_limit", 100);
        if (limit >= 0) {
            g_limit.store(limit, std::memory_order_relaxed);
            g_limit_kept.store(true, std::memory_order_release);
        }
    }
    // With a limit of 100, calls 1 to 100 of a given number are logged, then 1000, 2000 and so on.
    // A limit of 0 or a negative one leaves just the multiples of 1000. The sign is tested before
    // the cast, because -1 as unsigned would let every call through.
    bool show = (limit >= 0 && n <= static_cast<uint64_t>(limit)) || n % 1000 == 0;
    if (!show) return;
    const uint64_t* x = ctx->x;
    const KThread* self = current_kthread();
    // A host thread without a KThread, or a thread with an empty name, is shown as "?".
    const char* thread = self && !self->name.empty() ? self->name.c_str() : "?";
    log_message(
        LOG_WARN, "svc",
        "UNKNOWN SVC 0x%02X (%s) #%llu x0=%llx x1=%llx x2=%llx x3=%llx x4=%llx x5=%llx x6=%llx x7=%llx "
        "caller: lr=%llx pc=%llx in f_%llx thread %s",
        number, svc_name(number), (unsigned long long)n, (unsigned long long)x[0], (unsigned long long)x[1],
        (unsigned long long)x[2], (unsigned long long)x[3], (unsigned long long)x[4],
        (unsigned long long)x[5], (unsigned long long)x[6], (unsigned long long)x[7],
        (unsigned long long)x[30], (unsigned long long)pc, (unsigned long long)ctx->current_function, thread);
}

// The array has 256 entries and no bounds check, so the caller must keep its index below 256. Only
// the owning thread creates its array; the totals below read it from other threads, hence the
// atomics.
std::atomic<uint64_t>* thread_svc_counters() {
    // Read on every SVC: a thread slot, not a thread_local (a call per access on Windows).
    auto* c = static_cast<std::atomic<uint64_t>*>(platform::thread_slot(platform::ThreadSlot::svc_counters));
    if (c) return c;
    c = new std::atomic<uint64_t>[256];
    // Zeroed before the array is listed, since a total taken on another thread may read it as soon
    // as the lock below is released.
    for (int i = 0; i < 256; ++i)
        c[i].store(0, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(g_counters_mutex);
        counter_arrays().push_back(c); // never freed: totals include ended threads
    }
    platform::set_thread_slot(platform::ThreadSlot::svc_counters, c);
    return c;
}

// The mutex keeps the list steady, not the counters: threads go on counting during the sum, so the
// result is not an exact snapshot. A thread making its first SVC waits until the sum is done.
uint64_t svc_calls_total() {
    std::lock_guard<std::mutex> lock(g_counters_mutex);
    uint64_t sum = 0;
    for (auto* a : counter_arrays())
        for (int i = 0; i < 256; ++i)
            sum += a[i].load(std::memory_order_relaxed);
    return sum;
}

// Adds one column over all threads' arrays, including those of ended threads. The range check
// comes first because the number indexes each array directly.
uint64_t svc_count_for(uint32_t number) {
    if (number > 255) return 0;
    std::lock_guard<std::mutex> lock(g_counters_mutex);
    uint64_t sum = 0;
    for (auto* a : counter_arrays())
        sum += a[number].load(std::memory_order_relaxed);
    return sum;
}

// Counts distinct numbers, not calls: 0x38 five times and 0x3B once gives 2.
size_t svc_unknown_kinds() {
    std::lock_guard<std::mutex> lock(g_unknown_mutex);
    return g_unknown_counts.size();
}

} // namespace zelk::kernel
