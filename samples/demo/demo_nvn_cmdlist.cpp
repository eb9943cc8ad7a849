// Checks 110-119: command memory, the memory callback and command handles through NVN calls.
#include "demo_nvn_cmdlist.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Drives a command buffer through its life in guest memory and checks the memory counts and
// handles it reports. run_nvn_cmdlist_demo zeroes the work block, resets the shared g_demo and
// calls check, which looks up the entry points, builds the objects and then records, re-records,
// copies and finalizes lists. A recording that outgrows its chunk calls back into
// demo_cmdmem_callback, which reaches the same state through g_demo and adds the next chunk. The
// stages depend on each other: the counts and handles left by one are what the next compares
// against. Cleanup runs after a failed check too, and the summary is printed on success.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kHandles = 0x7000;
constexpr uint64_t kPoolStorage = 0x10000; // 64 KiB
constexpr uint64_t kPoolSize = 0x10000;
constexpr uint64_t kControl = 0x8000; // control memory, 1 KiB
constexpr uint64_t kStruct = 256;
constexpr uint64_t kFirstChunk = 64;    // eight 8-byte commands
// Offset 0x1000 lies well past the 64 bytes of the first chunk, so the two chunks never overlap in
// the pool.
constexpr uint64_t kSecondChunk = 1024; // what the callback adds, at pool offset 0x1000
// An arbitrary marker: the callback must receive it back unchanged in x3.
constexpr uint64_t kCallbackData = 0xC0FFEE;

// The values index both procs and kProcNames, so an entry added here needs its name at the same
// position there. The last entry has a second role: its address being non-zero tells the cleanup
// that the whole lookup succeeded.
enum Proc : int {
    kDeviceBuilderSetDefaults,
    kDeviceInitialize,
    kDeviceFinalize,
    kPoolBuilderSetDefaults,
    kPoolBuilderSetDevice,
    kPoolBuilderSetStorage,
    kPoolBuilderSetFlags,
    kPoolInitialize,
    kPoolFinalize,
    kCbInitialize,
    kCbFinalize,
    kCbSetMemoryCallback,
    kCbSetMemoryCallbackData,
    kCbAddCommandMemory,
    kCbAddControlMemory,
    kCbGetCommandSize,
    kCbGetCommandUsed,
    kCbGetCommandFree,
    kCbGetControlUsed,
    kCbIsRecording,
    kCbBegin,
    kCbEnd,
    kCbCopyCommands,
    kCbBarrier,
    kCbDrawArrays,
    kDeviceFinalizeCommandHandle,
    kProcCount
};
constexpr const char* kProcNames[kProcCount] = {
    "nvnDeviceBuilderSetDefaults",
    "nvnDeviceInitialize",
    "nvnDeviceFinalize",
    "nvnMemoryPoolBuilderSetDefaults",
    "nvnMemoryPoolBuilderSetDevice",
    "nvnMemoryPoolBuilderSetStorage",
    "nvnMemoryPoolBuilderSetFlags",
    "nvnMemoryPoolInitialize",
    "nvnMemoryPoolFinalize",
    "nvnCommandBufferInitialize",
    "nvnCommandBufferFinalize",
    "nvnCommandBufferSetMemoryCallback",
    "nvnCommandBufferSetMemoryCallbackData",
    "nvnCommandBufferAddCommandMemory",
    "nvnCommandBufferAddControlMemory",
    "nvnCommandBufferGetCommandMemorySize",
    "nvnCommandBufferGetCommandMemoryUsed",
    "nvnCommandBufferGetCommandMemoryFree",
    "nvnCommandBufferGetControlMemoryUsed",
    "nvnCommandBufferIsRecording",
    "nvnCommandBufferBeginRecording",
    "nvnCommandBufferEndRecording",
    "nvnCommandBufferCopyCommands",
    "nvnCommandBufferBarrier",
    "nvnCommandBufferDrawArrays",
    "nvnDeviceFinalizeCommandHandle",
};

// Slot numbers for Demo::s. Slot 4, the command buffer, lies at work + 0x400.
enum Struct : int { kDeviceBuilder, kDevice, kPoolBuilder, kPool, kCommandBuffer };

// State shared by check and the memory callback: the call context, the entry points found, and
// what the callback saw.
struct Demo {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    int callbacks = 0;
    // The size the callback was asked for, taken from x2 on its latest run.
    uint64_t callback_asked = 0;
    // Starts true and is only ever cleared, so one callback with wrong arguments is still visible
    // when check 112 reads it.
    bool callback_data_ok = true;

    // Calls a raw guest address. The bootstrap loader and the lookup function go through here, as
    // neither has a slot in procs.
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
};
// Global because the callback is handed only the guest context and has no other way to reach the
// run's state. Each run assigns a fresh Demo before using it.
Demo g_demo;

struct Result {
    uint64_t first = 0, second = 0, used_after_refill = 0, control_used = 0;
};

uint32_t check(Demo& n, Result& r) {
    // 110: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    // The loop stops at the first name that yields zero and leaves the later entries zero. Slot 0
    // holds the lookup function's own name, so the names here start at slot 1.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 110;
    // 111: a device, a pool in the heap, a command buffer with 64 bytes of command memory from
    // the pool, control memory and the game's callback.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 111;
    n(kPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + kPoolStorage, kPoolSize});
    n(kPoolBuilderSetFlags, {n.s(kPoolBuilder), 0x9});
    if (n(kPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 111;
    if (n(kCbInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 111;
    // The callback is given as the guest address of a main module symbol, since it is guest code
    // that the command buffer calls.
    n(kCbSetMemoryCallback, {n.s(kCommandBuffer), demo_symbol("demo_cmdmem_callback")});
    n(kCbSetMemoryCallbackData, {n.s(kCommandBuffer), kCallbackData});
    n(kCbAddCommandMemory, {n.s(kCommandBuffer), n.s(kPool), 0, kFirstChunk});
    n(kCbAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 1024});
    if (n(kCbGetCommandSize, {n.s(kCommandBuffer)}) != kFirstChunk) return 111;
    // 112: ten barriers of 8 bytes: the ninth overflows the chunk, the callback adds the
    // second, which then holds the ninth and tenth.
    n(kCbBegin, {n.s(kCommandBuffer)});
    if (n(kCbIsRecording, {n.s(kCommandBuffer)}) != 1) return 112;
    for (int i = 0; i < 10; ++i) {
        n(kCbBarrier, {n.s(kCommandBuffer), 1u << i});
        // After the eighth barrier 8 x 8 = 64 bytes are used and the chunk is exactly full, yet
        // the callback must not have run: memory is asked for when a command does not fit, not
        // when the chunk fills.
        if (i == 7 && (n(kCbGetCommandUsed, {n.s(kCommandBuffer)}) != 64 || n.callbacks != 0)) return 112;
    }
    r.used_after_refill = n(kCbGetCommandUsed, {n.s(kCommandBuffer)});
    // The request is for 512 bytes although the ninth barrier needs only 8. Size, used and free
    // now describe the second chunk alone: two barriers make 16 used, leaving 1024 - 16 = 1008
    // free.
    if (n.callbacks != 1 || n.callback_asked != 512 || !n.callback_data_ok || r.used_after_refill != 16 ||
        n(kCbGetCommandSize, {n.s(kCommandBuffer)}) != kSecondChunk ||
        n(kCbGetCommandFree, {n.s(kCommandBuffer)}) != kSecondChunk - 16)
        return 112;
    // 113: the handle of the finished list.
    r.first = n(kCbEnd, {n.s(kCommandBuffer)});
    // A handle must be at least 0x1000 and a multiple of 8, which also rules out zero, and ending
    // the list must have ended the recording state.
    if (r.first < 0x1000 || r.first % 8 || n(kCbIsRecording, {n.s(kCommandBuffer)}) != 0) return 113;
    r.control_used = n(kCbGetControlUsed, {n.s(kCommandBuffer)});
    if (r.control_used == 0) return 113;
    // 114: re-recording into the first chunk gives a new handle and drops the first, whose
    // commands that memory held.
    n(kCbAddCommandMemory, {n.s(kCommandBuffer), n.s(kPool), 0, kFirstChunk});
    n(kCbBegin, {n.s(kCommandBuffer)});
    n(kCbDrawArrays, {n.s(kCommandBuffer), 4, 0, 3});
    r.second = n(kCbEnd, {n.s(kCommandBuffer)});
    // Handles step by 8 from one finished list to the next. The used count started again with the
    // re-added chunk, so it holds just the 8 bytes of the draw.
    if (r.second != r.first + 8 || n(kCbGetCommandUsed, {n.s(kCommandBuffer)}) != 8) return 114;
    // 115: copying both into a third recording: only the second is found, and its 8 bytes are
    // charged to the new recording.
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    handles[0] = r.first;
    handles[1] = r.second;
    n(kCbBegin, {n.s(kCommandBuffer)});
    n(kCbCopyCommands, {n.s(kCommandBuffer), 2, n.work + kHandles});
    // No memory was added since the second list, so its 8 bytes still count and the copied 8 make
    // 16. Had the dropped first handle been found as well, the count would differ.
    if (n(kCbGetCommandUsed, {n.s(kCommandBuffer)}) != 16) return 115;
    n(kCbEnd, {n.s(kCommandBuffer)});
    // 116: a finalized handle is found no more.
    n(kDeviceFinalizeCommandHandle, {n.s(kDevice), r.second});
    n(kCbBegin, {n.s(kCommandBuffer)});
    // The array address skips one entry, so the one handle passed is handles[1], the second list.
    // The count must stay at the 16 left by the previous recording.
    n(kCbCopyCommands, {n.s(kCommandBuffer), 1, n.work + kHandles + 8});
    if (n(kCbGetCommandUsed, {n.s(kCommandBuffer)}) != 16) return 116;
    n(kCbEnd, {n.s(kCommandBuffer)});
    // 117: Finalize; the struct names no command buffer afterwards.
    n(kCbFinalize, {n.s(kCommandBuffer)});
    n.ctx->x[0] = 0x5A5A;
    if (n(kCbIsRecording, {n.s(kCommandBuffer)}) != 0 || n(kCbGetCommandUsed, {n.s(kCommandBuffer)}) != 0)
        return 117;
    return 0;
}

} // namespace

// Runs nested inside the NVN call that ran out of memory, here the ninth barrier. x0 is the
// command buffer, x1 the event, x2 the size asked for and x3 the callback data. A mismatch is only
// noted, for check 112 to report, because the callback returns nothing.
void demo_cmdmem_callback(GuestContext* ctx) {
    Demo& n = g_demo;
    ++n.callbacks;
    n.callback_asked = ctx->x[2];
    if (ctx->x[0] != n.s(kCommandBuffer) || ctx->x[1] != 0 || ctx->x[3] != kCallbackData)
        n.callback_data_ok = false;
    // The arguments are read from the registers before the nested call goes out through the same
    // context.
    n(kCbAddCommandMemory, {ctx->x[0], n.s(kPool), 0x1000, kSecondChunk});
}

uint32_t run_nvn_cmdlist_demo(GuestContext* ctx, uint64_t work) {
    // Clears all 128 KiB, the game structs and the pool storage included, so a second run starts
    // from the same state.
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    g_demo = Demo{};
    Demo& n = g_demo;
    n.ctx = ctx;
    n.work = work;
    Result r;
    const uint32_t failed = check(n, r);
    // A non-zero last entry means every lookup succeeded, so the finalizers can be called. Objects
    // go in reverse order of their creation. After a full pass the command buffer has already been
    // finalized by check 117 and gets a second call here.
    if (n.procs[kProcCount - 1]) {
        n(kCbFinalize, {n.s(kCommandBuffer)});
        n(kPoolFinalize, {n.s(kPool)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: nvn command lists: ten barriers into a 64-byte chunk ran the memory callback once (asked "
        "512), which "
        "added %llu bytes: %llu used; handle 0x%llx, control used %llu; re-recording the first chunk gave "
        "0x%llx and "
        "dropped the first; a copy charged only the live list; finalized",
        static_cast<unsigned long long>(kSecondChunk), static_cast<unsigned long long>(r.used_after_refill),
        static_cast<unsigned long long>(r.first), static_cast<unsigned long long>(r.control_used),
        static_cast<unsigned long long>(r.second));
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf returns the length the full text would have had, which can exceed the buffer. The
    // clamp keeps x1 to the 1023 characters really written, and an encoding error, a negative
    // result, gives 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
