// Device, queue, sync and event entry points. One render thread replays all work in order, so
// the device holds a few modes, a queue hands lists to submit and remembers the serial, a sync
// is a serial to wait for and an event is a word in a pool that the CPU reads and writes.
#include "gfx/nvn/submit/device_procs.h"

#include "core/log.h"
#include "core/metrics.h"
#include "core/title_profile.h"
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/submit/gpu_context.h"

#include <cstring>
#include <mutex>
#include <type_traits>

namespace zelk::nvn {
namespace {

// Counts failed lookups in queue_submit_commands over the life of the process. Relaxed order is
// enough, because nothing else is published through this number.
std::atomic<uint64_t> g_unknown_handles{0};
// Set by the first list that is refused, so the warning appears once per process while later bad
// lists are still dropped, silently.
std::atomic<bool> g_submit_list_warned{false};

// The gauge is built on the first call. register_device_procs makes that call, so it exists before
// the game creates a sync.
GaugeCounter& syncs_gauge() {
    static GaugeCounter g("nvn.syncs");
    return g;
}

bool newer_model() {
    return title_profile().newer_model != 0;
}

// Treats a guest address as a host pointer and reaches the value at a byte offset in a guest
// struct. There is no null check here, so callers test optional pointers themselves.
template <class T> T& field(uint64_t base, uint64_t offset) {
    return *reinterpret_cast<T*>(base + offset);
}

// --- Device ----------------------------------------------------------------------------------

void device_builder_set_defaults(GuestContext* c) {
    // Clears 64 bytes of the guest's builder. Of these, the code here uses only the flags word at
    // offset 0.
    std::memset(reinterpret_cast<void*>(c->x[0]), 0, 64);
}
void device_builder_set_flags(GuestContext* c) {
    field<uint32_t>(c->x[0], 0) = arg_i(c, 1);
}
void device_builder_get_flags(GuestContext* c) {
    ret_u32(c, field<uint32_t>(c->x[0], 0));
}

// A null device struct is refused before anything is allocated. A null builder is accepted and
// means flags 0.
void device_initialize(GuestContext* c) {
    if (!c->x[0]) return ret_bool(c, false);
    uint32_t flags = c->x[1] ? field<uint32_t>(c->x[1], 0) : 0;
    // The Device is tied to the address of the guest's struct. Later calls find it through
    // handle_obj with that same address, until device_finalize detaches it.
    attach_obj(c->x[0], new Device(flags));
    ret_bool(c, true);
}

void device_finalize(GuestContext* c) {
    if (handle_obj<Device>(c->x[0])) detach_obj(c->x[0]);
}

// The answer goes out as 32 bits through the third argument, and a null pointer there skips the
// query. The device itself is not looked at: the result depends on the queried name, the model and
// the title's NVN level.
void device_get_integer(GuestContext* c) {
    if (!c->x[2]) return;
    field<uint32_t>(c->x[2], 0) =
        device_integer(static_cast<int32_t>(arg_i(c, 1)), newer_model(), title_profile().nvn_level);
}

void device_current_timestamp(GuestContext* c) {
    ret_x(c, handle_obj<Device>(c->x[0]) ? replay_clock_ns() : 0);
}
// Reads the 64-bit word at offset 8 of the guest's counter record and returns it unchanged. A
// missing device or a null record gives 0.
void device_timestamp(GuestContext* c) {
    ret_x(c, handle_obj<Device>(c->x[0]) && c->x[1] ? field<uint64_t>(c->x[1], 8) : 0);
}
// Packs two ids into one handle, the first in bits 0 to 19 and the second from bit 20 up. Ids 5
// and 3 give 5 | (3 << 20) = 0x300005. The second id is widened to 64 bits before the shift, as
// 4096 or more would lose its top bits in 32.
void device_texture_handle(GuestContext* c) {
    ret_x(c,
          handle_obj<Device>(c->x[0]) ? (c->x[1] & 0xFFFFF) | (static_cast<uint64_t>(arg_i(c, 2)) << 20) : 0);
}
// Uses the same low 20 bits as device_texture_handle, so the result equals a texture handle whose
// second id is 0.
void device_texel_fetch_handle(GuestContext* c) {
    ret_x(c, handle_obj<Device>(c->x[0]) ? c->x[1] & 0xFFFFF : 0);
}
// Shared by the image, separate texture and separate sampler entries: the id serves as the handle
// and is passed through without a mask. No device gives 0.
void device_same_handle(GuestContext* c) {
    ret_x(c, handle_obj<Device>(c->x[0]) ? c->x[1] : 0);
}

// fetch_add returns the value before the increment, so threads asking at once get different ids.
// The second argument is not read, so the same name asked for twice gets two ids.
void device_debug_domain_id(GuestContext* c) {
    Device* d = handle_obj<Device>(c->x[0]);
    ret_u32(c, d ? d->next_debug_domain_id.fetch_add(1, std::memory_order_relaxed) : 0);
}

// set_device_modes takes both modes at once, so the one that did not change is passed on from the
// Device. Keep this in step with device_set_depth_mode, which does the same from the other side.
void device_set_window_origin_mode(GuestContext* c) {
    if (Device* d = handle_obj<Device>(c->x[0])) {
        d->window_origin_mode = arg_i(c, 1);
        set_device_modes(d->window_origin_mode, d->depth_mode);
    }
}
void device_set_depth_mode(GuestContext* c) {
    if (Device* d = handle_obj<Device>(c->x[0])) {
        d->depth_mode = arg_i(c, 1);
        set_device_modes(d->window_origin_mode, d->depth_mode);
    }
}
void device_get_window_origin_mode(GuestContext* c) {
    Device* d = handle_obj<Device>(c->x[0]);
    ret_u32(c, d ? d->window_origin_mode : 0);
}
void device_get_depth_mode(GuestContext* c) {
    Device* d = handle_obj<Device>(c->x[0]);
    ret_u32(c, d ? d->depth_mode : 0);
}
// Serves the four fast-clear entries, colour and depth. Nothing is stored, since the clear value
// is not read; the answer only says whether the device exists.
void device_register_fast_clear(GuestContext* c) {
    ret_bool(c, handle_obj<Device>(c->x[0]) != nullptr);
}

// A null handle is neither counted nor looked up. Others are counted before the registry is
// touched, so the count covers calls and not the handles that were really found. The registry is
// changed under its mutex.
void device_finalize_command_handle(GuestContext* c) {
    if (!c->x[1]) return;
    count_handle_finalized();
    std::lock_guard<std::mutex> lock(handle_registry_mutex());
    forget_command_handle(c->x[1]);
}

// --- Queue builder and queue -----------------------------------------------------------------

QueueSettings& queue_builder(GuestContext* c) {
    // The guest's builder memory is used directly as a QueueSettings, so growing that struct would
    // make these functions write further into the guest's memory.
    return *reinterpret_cast<QueueSettings*>(c->x[0]);
}

void queue_builder_set_defaults(GuestContext* c) {
    QueueSettings& b = queue_builder(c);
    // The whole struct is reset first and the non-zero defaults are set after it; the other way
    // round would wipe them. The sizes come to 64 KiB, 256 KiB and 16 KiB.
    b = QueueSettings{};
    b.command_memory_size = 0x10000;
    b.compute_memory_size = 0x40000;
    b.control_memory_size = 0x4000;
    b.priority = 100;
}
// One body serves all the plain setters: the member pointer picks the field, and the 64-bit
// register is cast to that field's type, so a narrower field keeps only the low bits.
template <auto Member> void queue_builder_set(GuestContext* c) {
    using T = std::remove_reference_t<decltype(queue_builder(c).*Member)>;
    queue_builder(c).*Member = static_cast<T>(c->x[1]);
}
// The counterpart of queue_builder_set: the field is widened to the full return register whatever
// its own type is.
template <auto Member> void queue_builder_get(GuestContext* c) {
    ret_x(c, queue_builder(c).*Member);
}
// Written out by hand because one call sets two fields, which the single-member template cannot
// do.
void queue_builder_set_memory(GuestContext* c) {
    queue_builder(c).memory = c->x[1];
    queue_builder(c).memory_size = c->x[2];
}
void queue_builder_get_queue_memory_size(GuestContext* c) {
    // Computed from the builder's current settings at each call, so the game must set the sizes
    // before it asks.
    ret_x(c, queue_memory_size(queue_builder(c)));
}

// The builder is left untouched; call_once keeps a game that calls this for several queues from
// filling the log.
void queue_set_primary(GuestContext*) {
    static std::once_flag once;
    std::call_once(once, [] {
        log_message(LOG_INFO, "nvn",
                    "nvnQueueBuilderSetPrimaryQueue: recorded as a no-op, one queue replays everything in "
                    "order (first)");
    });
}

void queue_initialize(GuestContext* c) {
    if (!c->x[0]) return ret_bool(c, false);
    // The settings are copied, so later changes to the builder do not reach this queue. With a
    // null builder they are value-initialised and do not get the sizes that
    // queue_builder_set_defaults fills in.
    QueueSettings s = c->x[1] ? *reinterpret_cast<const QueueSettings*>(c->x[1]) : QueueSettings{};
    // The Queue is given a shared reference to the Device the builder named, not just the guest's
    // address.
    attach_obj(c->x[0], new Queue(Ref<Device>::share(handle_obj<Device>(s.device)), s));
    ret_bool(c, true);
}

// finish() comes before the detach, so submitted work is waited for while the Queue is still
// attached. A struct without a Queue returns early and causes no wait.
void queue_finalize(GuestContext* c) {
    if (!handle_obj<Queue>(c->x[0])) return;
    finish();
    detach_obj(c->x[0]);
}

// finish() takes no queue, so finishing one queue waits on the work of the whole back end.
void queue_finish(GuestContext* c) {
    if (handle_obj<Queue>(c->x[0])) finish();
}

// Works in three steps: turn the guest's handles into list references, pass them to submit() in
// the guest's order, and store the serial it returns for queue_fence_sync to pick up.
void queue_submit_commands(GuestContext* c) {
    if (!handle_obj<Queue>(c->x[0])) return;
    const int32_t count = static_cast<int32_t>(arg_i(c, 1));
    const auto* handles = reinterpret_cast<const uint64_t*>(c->x[2]);
    // References and not bare pointers, so a list stays alive through submit() even if the game
    // finalizes its handle on another thread meanwhile.
    std::vector<Ref<CmdList>> lists;
    // The handle list is read only when all of it is guest memory; a count past the mapped bytes
    // used to read on until a fault.
    if (count > 0 && handles && !guest_array(c->x[2], count, 8)) {
        // exchange returns the old value, so when several threads hit this at once just one of
        // them logs.
        if (!g_submit_list_warned.exchange(true, std::memory_order_relaxed))
            log_message(LOG_WARN, "nvn",
                        "nvnQueueSubmitCommands: the list of %d handles at 0x%llx is not guest memory; "
                        "nothing submitted",
                        count, static_cast<unsigned long long>(c->x[2]));
        // Leaves before submit(), so the queue keeps its previous serial and a later fence refers
        // to the work before this call.
        return;
    }
    // A zero or negative count, or a null list, skips the loop but not the submission: submit()
    // then gets an empty vector and its serial is stored as usual.
    if (count > 0 && handles) {
        lists.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) {
            if (Ref<CmdList> list = lookup_handle(handles[i])) {
                lists.push_back(std::move(list));
                continue;
            }
            // An unknown handle is left out and the rest of the list still goes on in order. The
            // new total is the old value plus one.
            uint64_t unknown = g_unknown_handles.fetch_add(1, std::memory_order_relaxed) + 1;
            // Logs the 1st, 101st, 201st unknown handle and so on, so a game that repeats the
            // mistake each frame does not flood the log.
            if (unknown % 100 == 1)
                log_message(
                    LOG_WARN, "nvn",
                    "nvnQueueSubmitCommands: unknown handle 0x%llx (count %d) skipped; %llu unknown so far",
                    static_cast<unsigned long long>(handles[i]), count,
                    static_cast<unsigned long long>(unknown));
        }
    }
    // Reached even when no handle was found, so the queue's serial moves on with each accepted
    // call.
    uint64_t serial = submit(lists);
    // The game may have finalized the queue on another thread meanwhile.
    if (Queue* q = handle_obj<Queue>(c->x[0]))
        q->last_submitted_serial.store(serial, std::memory_order_release);
}

// Gives the sync the serial it will stand for. On the newer model that is this queue's own last
// submission, otherwise the last one of the back end. If this queue last got 7 and the back end's
// last is 9, the sync gets 7 on the newer model and 9 on the other. The last two arguments are not
// read.
void queue_fence_sync(GuestContext* c) {
    Queue* q = handle_obj<Queue>(c->x[0]);
    Sync* s = handle_obj<Sync>(c->x[1]);
    if (!q || !s) return;
    s->serial.store(newer_model() ? q->last_submitted_serial.load(std::memory_order_acquire)
                                  : last_submitted_serial(),
                    std::memory_order_release);
    // Set after the serial, with release order, so that sync_wait seeing fenced as true also sees
    // the serial that belongs to it.
    s->fenced.store(true, std::memory_order_release);
}

// Records no wait, because replay already keeps submission order. The result only tells whether
// both objects exist.
void queue_wait_sync(GuestContext* c) {
    ret_bool(c, handle_obj<Queue>(c->x[0]) && handle_obj<Sync>(c->x[1]));
}

// --- Sync ------------------------------------------------------------------------------------

void sync_initialize(GuestContext* c) {
    if (!c->x[0]) return ret_bool(c, false);
    // Asked before attach_obj, while the answer still describes the old state. A struct
    // initialised twice without a finalize then counts as one sync, matching the single
    // subtraction in sync_finalize.
    if (!handle_obj<Sync>(c->x[0])) syncs_gauge().add(1);
    attach_obj(c->x[0], new Sync());
    ret_bool(c, true);
}

// Takes one off the gauge only when a Sync is attached, so finalizing an unused struct cannot push
// the gauge below the real number.
void sync_finalize(GuestContext* c) {
    if (!handle_obj<Sync>(c->x[0])) return;
    syncs_gauge().sub(1);
    detach_obj(c->x[0]);
}

void sync_wait(GuestContext* c) {
    Sync* s = handle_obj<Sync>(c->x[0]);
    // The fenced flag is read first, with acquire, and the serial only if it is set. A missing
    // sync or one that was never fenced passes serial 0.
    const uint64_t serial =
        s && s->fenced.load(std::memory_order_acquire) ? s->serial.load(std::memory_order_acquire) : 0;
    // The timeout goes on as the full 64-bit value from the guest.
    ret_u32(c, sync_wait_result(serial, c->x[1]));
}

// Creates nothing and answers with the same constant that sync_initialize_from_gl_sync writes as
// its status.
void sync_create_gl_sync(GuestContext* c) {
    ret_u32(c, 4);
}
void sync_initialize_from_gl_sync(GuestContext* c) {
    // The status pointer is optional. No Sync is attached to the guest's struct, which agrees with
    // the false returned below.
    if (c->x[3]) field<uint32_t>(c->x[3], 0) = 4;
    ret_bool(c, false);
}

// --- Event builder and event -----------------------------------------------------------------

void event_builder_set_defaults(GuestContext* c) {
    // Clears 32 bytes, of which the first 16 are used: the pool's address at offset 0 and the byte
    // offset into it at offset 8.
    std::memset(reinterpret_cast<void*>(c->x[0]), 0, 32);
}
// This layout is shared with event_initialize and the three getters below, so a change to it has
// to be made in all of them.
void event_builder_set_storage(GuestContext* c) {
    field<uint64_t>(c->x[0], 0) = c->x[1];
    field<uint64_t>(c->x[0], 8) = c->x[2];
}
// Returns two values: the pool as the result, and the offset through the second argument if that
// is not null.
void event_builder_get_storage(GuestContext* c) {
    if (c->x[1]) field<uint64_t>(c->x[1], 0) = field<uint64_t>(c->x[0], 8);
    ret_x(c, field<uint64_t>(c->x[0], 0));
}
void event_builder_get_pool(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 0));
}
void event_builder_get_offset(GuestContext* c) {
    ret_x(c, field<uint64_t>(c->x[0], 8));
}

void event_initialize(GuestContext* c) {
    if (!c->x[0]) return ret_bool(c, false);
    auto* e = new Event();
    // A null builder is accepted and leaves the pool address and offset as the Event's own
    // defaults.
    if (c->x[1]) {
        e->pool_struct = field<uint64_t>(c->x[1], 0);
        e->offset = field<uint64_t>(c->x[1], 8);
    }
    // The guest's address in pool_struct is kept for event_get_pool to hand back, while this
    // reference is what ties the event to the pool object itself.
    e->pool = Ref<MemoryPool>::share(handle_obj<MemoryPool>(e->pool_struct));
    attach_obj(c->x[0], e);
    ret_bool(c, true);
}

void event_finalize(GuestContext* c) {
    if (handle_obj<Event>(c->x[0])) detach_obj(c->x[0]);
}

// An event without a usable word reads as 0. The acquire load pairs with the release in
// event_signal, so a reader that sees the new value also sees what the signalling thread wrote
// before it.
void event_get_value(GuestContext* c) {
    Event* e = handle_obj<Event>(c->x[0]);
    std::atomic<uint32_t>* w = e ? e->word() : nullptr;
    ret_u32(c, w ? w->load(std::memory_order_acquire) : 0);
}

void event_signal(GuestContext* c) {
    Event* e = handle_obj<Event>(c->x[0]);
    std::atomic<uint32_t>* w = e ? e->word() : nullptr;
    if (!w) return;
    // Mode 1 adds and other modes overwrite. With the word at 5 and a value of 3, mode 1 leaves 8
    // and mode 0 leaves 3. The addition is atomic, so signals from several threads are not lost.
    if (arg_i(c, 1) == 1)
        w->fetch_add(arg_i(c, 2), std::memory_order_acq_rel);
    else
        w->store(arg_i(c, 2), std::memory_order_release);
}

// Returns the guest's own address of the pool struct, the one it passed to the builder, and not
// the host object.
void event_get_pool(GuestContext* c) {
    Event* e = handle_obj<Event>(c->x[0]);
    ret_x(c, e ? e->pool_struct : 0);
}
void event_get_offset(GuestContext* c) {
    Event* e = handle_obj<Event>(c->x[0]);
    ret_x(c, e ? e->offset : 0);
}

using Q = QueueSettings;

// Each row gives the guest's name, the handler, a letter for the return type and a letter for each
// argument. The argument order fixes the register a handler reads: in "pip" the third one is x[2].
// Rows with nvn_noop_proc or nvn_zero_proc need no handler here.
constexpr NvnProcImpl kDeviceProcs[] = {
    {"nvnDeviceBuilderSetDefaults", entry<device_builder_set_defaults>, 'v', "p"},
    {"nvnDeviceBuilderSetFlags", entry<device_builder_set_flags>, 'v', "pi"},
    {"nvnDeviceBuilderGetFlags", entry<device_builder_get_flags>, 'i', "p"},
    {"nvnDeviceInitialize", entry<device_initialize>, 'i', "pp"},
    {"nvnDeviceFinalize", entry<device_finalize>, 'v', "p"},
    {"nvnDeviceGetInteger", entry<device_get_integer>, 'v', "pip"},
    {"nvnDeviceGetCurrentTimestampInNanoseconds", entry<device_current_timestamp>, 'l', "p"},
    {"nvnDeviceGetTimestampInNanoseconds", entry<device_timestamp>, 'l', "pp"},
    {"nvnDeviceGetTextureHandle", entry<device_texture_handle>, 'l', "pii"},
    {"nvnDeviceGetTexelFetchHandle", entry<device_texel_fetch_handle>, 'l', "pi"},
    {"nvnDeviceGetImageHandle", entry<device_same_handle>, 'l', "pi"},
    {"nvnDeviceGetSeparateTextureHandle", entry<device_same_handle>, 'S', "pi"},
    {"nvnDeviceGetSeparateSamplerHandle", entry<device_same_handle>, 'S', "pi"},
    {"nvnDeviceGenerateDebugDomainId", entry<device_debug_domain_id>, 'i', "pp"},
    {"nvnDeviceSetWindowOriginMode", entry<device_set_window_origin_mode>, 'v', "pi"},
    {"nvnDeviceSetDepthMode", entry<device_set_depth_mode>, 'v', "pi"},
    {"nvnDeviceGetWindowOriginMode", entry<device_get_window_origin_mode>, 'i', "p"},
    {"nvnDeviceGetDepthMode", entry<device_get_depth_mode>, 'i', "p"},
    {"nvnDeviceRegisterFastClearColor", entry<device_register_fast_clear>, 'i', "ppi"},
    {"nvnDeviceRegisterFastClearColori", entry<device_register_fast_clear>, 'i', "ppi"},
    {"nvnDeviceRegisterFastClearColorui", entry<device_register_fast_clear>, 'i', "ppi"},
    {"nvnDeviceRegisterFastClearDepth", entry<device_register_fast_clear>, 'i', "pf"},
    {"nvnDeviceFinalizeCommandHandle", entry<device_finalize_command_handle>, 'v', "pl"},
    {"nvnDeviceIsExternalDebuggerAttached", nvn_zero_proc, 'i', "p"},
    {"nvnDeviceSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnDeviceSetIntermediateShaderCache", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceInstallDebugCallback", nvn_noop_proc, 'v', "pppi"},
    {"nvnDeviceApplyDeferredFinalizes", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceWalkDebugDatabase", nvn_noop_proc, 'v', "pipp"},
    {"nvnDeviceSetAutomaticCheckpointsEnable", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceSetAutomaticCheckpointsMask", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceSetAutomaticCheckpointsSamplingInterval", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceSetAutomaticCheckpointsByDebugGroup", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceSetCheckpointCallStacksEnable", nvn_noop_proc, 'v', "pi"},
    {"nvnDeviceSetCheckpointMaxCallStacksDepth", nvn_noop_proc, 'v', "pi"},
};

// Getters and setters are instances of the two templates, one per field, so a new plain builder
// field needs only rows here. nvnQueueFlush has nothing to do, since queue_submit_commands passes
// its lists on at once.
constexpr NvnProcImpl kQueueProcs[] = {
    {"nvnQueueBuilderSetDevice", entry<queue_builder_set<&Q::device>>, 'v', "pp"},
    {"nvnQueueBuilderGetDevice", entry<queue_builder_get<&Q::device>>, 'p', "p"},
    {"nvnQueueBuilderSetDefaults", entry<queue_builder_set_defaults>, 'v', "p"},
    {"nvnQueueBuilderSetFlags", entry<queue_builder_set<&Q::flags>>, 'v', "pi"},
    {"nvnQueueBuilderGetFlags", entry<queue_builder_get<&Q::flags>>, 'i', "p"},
    {"nvnQueueBuilderSetCommandMemorySize", entry<queue_builder_set<&Q::command_memory_size>>, 'v', "pl"},
    {"nvnQueueBuilderGetCommandMemorySize", entry<queue_builder_get<&Q::command_memory_size>>, 'l', "p"},
    {"nvnQueueBuilderSetComputeMemorySize", entry<queue_builder_set<&Q::compute_memory_size>>, 'v', "pl"},
    {"nvnQueueBuilderGetComputeMemorySize", entry<queue_builder_get<&Q::compute_memory_size>>, 'l', "p"},
    {"nvnQueueBuilderSetControlMemorySize", entry<queue_builder_set<&Q::control_memory_size>>, 'v', "pl"},
    {"nvnQueueBuilderGetControlMemorySize", entry<queue_builder_get<&Q::control_memory_size>>, 'l', "p"},
    {"nvnQueueBuilderSetCommandFlushThreshold", entry<queue_builder_set<&Q::flush_threshold>>, 'v', "pl"},
    {"nvnQueueBuilderGetCommandFlushThreshold", entry<queue_builder_get<&Q::flush_threshold>>, 'l', "p"},
    {"nvnQueueBuilderSetQueuePriority", entry<queue_builder_set<&Q::priority>>, 'v', "pi"},
    {"nvnQueueBuilderGetQueuePriority", entry<queue_builder_get<&Q::priority>>, 'i', "p"},
    {"nvnQueueBuilderSetQueueMemory", entry<queue_builder_set_memory>, 'v', "ppl"},
    {"nvnQueueBuilderGetMemory", entry<queue_builder_get<&Q::memory>>, 'p', "p"},
    {"nvnQueueBuilderGetMemorySize", entry<queue_builder_get<&Q::memory_size>>, 'l', "p"},
    {"nvnQueueBuilderGetQueueMemorySize", entry<queue_builder_get_queue_memory_size>, 'l', "p"},
    {"nvnQueueInitialize", entry<queue_initialize>, 'i', "pp"},
    {"nvnQueueFinalize", entry<queue_finalize>, 'v', "p"},
    {"nvnQueueSubmitCommands", entry<queue_submit_commands>, 'v', "pip"},
    {"nvnQueueFlush", nvn_noop_proc, 'v', "p"},
    {"nvnQueueFinish", entry<queue_finish>, 'v', "p"},
    {"nvnQueueFenceSync", entry<queue_fence_sync>, 'v', "ppii"},
    {"nvnQueueWaitSync", entry<queue_wait_sync>, 'i', "pp"},
    {"nvnQueueGetError", nvn_zero_proc, 'i', "pp"},
    {"nvnQueueGetTotalCommandMemoryUsed", nvn_zero_proc, 'l', "p"},
    {"nvnQueueGetTotalControlMemoryUsed", nvn_zero_proc, 'l', "p"},
    {"nvnQueueGetTotalComputeMemoryUsed", nvn_zero_proc, 'l', "p"},
    {"nvnQueueSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnQueueResetMemoryUsageCounts", nvn_noop_proc, 'v', "p"},
};

// These rows carry no signature letters, so they have their own type and go through
// register_nvn_extras.
constexpr NvnExtraImpl kQueueExtras[] = {
    {"nvnQueueBuilderSetPrimaryQueue", entry<queue_set_primary>},
};

// The event builder getters for pool and storage both return the word at offset 0; they differ in
// that the storage one also writes out the offset.
constexpr NvnProcImpl kSyncEventProcs[] = {
    {"nvnSyncInitialize", entry<sync_initialize>, 'i', "pp"},
    {"nvnSyncFinalize", entry<sync_finalize>, 'v', "p"},
    {"nvnSyncSetDebugLabel", nvn_noop_proc, 'v', "pp"},
    {"nvnSyncWait", entry<sync_wait>, 'i', "pl"},
    {"nvnSyncCreateGLSync", entry<sync_create_gl_sync>, 'i', "pp"},
    {"nvnSyncInitializeFromFencedGLSync", entry<sync_initialize_from_gl_sync>, 'i', "ppip"},
    {"nvnEventBuilderSetDefaults", entry<event_builder_set_defaults>, 'v', "p"},
    {"nvnEventBuilderSetStorage", entry<event_builder_set_storage>, 'v', "ppl"},
    {"nvnEventBuilderGetStorage", entry<event_builder_get_storage>, 'p', "pp"},
    {"nvnEventBuilderGetMemoryPool", entry<event_builder_get_pool>, 'p', "p"},
    {"nvnEventBuilderGetMemoryOffset", entry<event_builder_get_offset>, 'l', "p"},
    {"nvnEventInitialize", entry<event_initialize>, 'i', "pp"},
    {"nvnEventFinalize", entry<event_finalize>, 'v', "p"},
    {"nvnEventGetValue", entry<event_get_value>, 'i', "p"},
    {"nvnEventSignal", entry<event_signal>, 'v', "pii"},
    {"nvnEventGetMemoryPool", entry<event_get_pool>, 'p', "p"},
    {"nvnEventGetMemoryOffset", entry<event_get_offset>, 'l', "p"},
};

} // namespace

uint64_t unknown_submit_handles() {
    return g_unknown_handles.load(std::memory_order_relaxed);
}

// Touches the sync gauge first so that it is there before a sync is made, then registers the
// tables.
void register_device_procs() {
    syncs_gauge();
    register_nvn_batch(kDeviceProcs);
    register_nvn_batch(kQueueProcs);
    register_nvn_extras(kQueueExtras);
    register_nvn_batch(kSyncEventProcs);
}

} // namespace zelk::nvn
