// Costs of records, control segments, and the switch to host accounting when the game's
// memory runs out without a callback that can refill it.
#include "gfx/nvn/record/command_memory.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/record/command_buffer.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::nvn {
namespace {

// Accounts for what records would take of the game's command and control memory. Each record's
// cost is added to the used count while it fits; otherwise it waits as pending and a memory
// callback is requested. prepare_callback and settle_callback then run around the game's callback,
// and settling either places the pending bytes in the new memory or switches that kind to host
// accounting, where charges stop until memory is added again. The charge functions change the
// buffer's books without locking, so the caller holds its lock.
GaugeCounter& fallbacks_gauge() {
    static GaugeCounter g("nvn.cmdmem_fallbacks");
    return g;
}
GaugeCounter& added_gauge() {
    static GaugeCounter g("nvn.cmdmem_callbacks_added");
    return g;
}

constexpr uint64_t kCommandRefill = 512;
constexpr uint64_t kControlRefill = 256;
constexpr uint64_t kControlReserve = 16;

uint64_t control_limit(uint64_t size) {
    // The last 16 bytes are held back: a block of 256 gives 240. Smaller blocks give 0, as the
    // unsigned subtraction would wrap to a huge limit.
    return size < kControlReserve ? 0 : size - kControlReserve;
}

void fall_back(CommandBuffer& cb, int kind) {
    // Pending bytes are dropped along with the switch, so a callback still queued for this kind
    // finds nothing to do in prepare_callback. Only a new chunk clears the flag.
    if (kind == 0) {
        cb.command_on_host = true;
        cb.command_pending = 0;
    } else {
        cb.control_on_host = true;
        cb.control_pending = 0;
    }
    fallbacks_gauge().add(1);
}

// run_memory_callbacks' view of a command buffer.
bool prepare_callback(Obj* buffer, int kind, uint64_t* callback, uint64_t* data, uint64_t* guest_struct) {
    auto* cb = static_cast<CommandBuffer*>(buffer);
    SpinGuard guard(cb->lock);
    const uint64_t pending = kind == 0 ? cb->command_pending : cb->control_pending;
    // A request can be outdated by the time it runs: an earlier callback may have settled the
    // bytes already.
    if (!cb->memory_callback || !pending) return false;
    // The count tells settle_callback whether the game added memory. The lock is released on
    // return, so add_command_memory can take it during the callback.
    cb->noted_chunks[kind] = kind == 0 ? cb->command_chunks_added : cb->control_chunks_added;
    *callback = cb->memory_callback;
    *data = cb->callback_data;
    *guest_struct = cb->guest_struct;
    return true;
}

void settle_callback(Obj* buffer, int kind, uint64_t) {
    auto* cb = static_cast<CommandBuffer*>(buffer);
    SpinGuard guard(cb->lock);
    if (kind == 0) {
        const uint64_t pending = cb->command_pending;
        // Cleared before the outcome is known, because charges take the direct path only while
        // nothing is pending.
        cb->command_pending = 0;
        // Fails when no chunk arrived or the new one is too small: 600 pending bytes do not fit a
        // fresh chunk of 512, while one of 1024 ends with 600 used.
        if (cb->command_chunks_added == cb->noted_chunks[0] || pending + cb->command_used > cb->command_size)
            return fall_back(*cb, 0);
        cb->command_used += pending;
    } else {
        const uint64_t pending = cb->control_pending;
        cb->control_pending = 0;
        // The same test for control memory, measured against the limit without the 16 reserved
        // bytes.
        if (cb->control_chunks_added == cb->noted_chunks[1] ||
            pending + cb->control_used > control_limit(cb->control_size))
            return fall_back(*cb, 1);
        cb->control_used += pending;
    }
    added_gauge().add(1);
}

// One line per family (callback, kind, label), for the first 64 families of the run.
void note_callback(Obj* buffer, int kind, uint64_t callback, uint64_t minimum, uint64_t caller) {
    log_memory_callback(*static_cast<CommandBuffer*>(buffer), callback, kind, minimum, caller);
}

constexpr MemoryCallbackOps kOps{prepare_callback, settle_callback, note_callback};

} // namespace

uint64_t command_cost(uint16_t opcode, uint32_t size2) {
    switch (opcode) {
    case kOpNop:
    case kOpCallCommands:
        return 0;
    case kOpPushDebugGroup:
    case kOpPopDebugGroup:
        return 8;
    default:
        // 8 bytes plus the second payload rounded by align4, so 16 bytes of payload cost 24. The
        // first payload is not counted.
        return 8 + align4(size2);
    }
}

void charge_command_memory(CommandBuffer& cb, uint16_t opcode, uint32_t size2) {
    // A sync record closes the segment: the commands before it are charged first, then its own 16
    // control bytes, and the next commands open a new segment.
    if (opcode == kOpFenceSync || opcode == kOpWaitSync) {
        take_control_memory(cb);
        charge_control_bytes(cb, 16);
        cb.segment_open = false;
    } else if (opcode == kOpCallCommands) {
        take_control_memory(cb);
    }
    const uint64_t cost = command_cost(opcode, size2);
    charge_command_bytes(cb, cost);
    // Counted even on host accounting, because compute_handle_region takes the length of a
    // synthetic range from this total.
    if (cb.list) cb.list->command_memory += cost;
}

void take_control_memory(CommandBuffer& cb) {
    if (cb.command_used == cb.mark) return;
    // 32 bytes open a segment, 24 link an open one to a new command chunk, and further commands in
    // the same chunk cost nothing.
    const uint64_t size = !cb.segment_open ? 32 : !cb.segment_linked ? 24 : 0;
    cb.mark = cb.command_used;
    cb.segment_open = true;
    cb.segment_linked = true;
    charge_control_bytes(cb, size);
}

void charge_control_bytes(CommandBuffer& cb, uint64_t bytes) {
    if (!cb.control_size || !bytes || cb.control_on_host) return;
    // While anything is pending, later charges join it even if they would fit, so that settling
    // places them all together. With size 256 and 232 used, 16 more bytes exceed 240 and become
    // pending.
    if (!cb.control_pending && cb.control_used + bytes <= control_limit(cb.control_size)) {
        cb.control_used += bytes;
        return;
    }
    cb.control_pending += bytes;
    request_memory_callback(cb, 1, kControlRefill);
}

void charge_command_bytes(CommandBuffer& cb, uint64_t bytes) {
    if (!cb.command_base || cb.command_on_host || !bytes) return;
    if (!cb.command_pending && cb.command_used + bytes <= cb.command_size) {
        cb.command_used += bytes;
        return;
    }
    cb.command_pending += bytes;
    // Asks for at least 512 bytes: a 24 byte record requests 512, one of 1032 bytes requests 1032.
    request_memory_callback(cb, 0, bytes > kCommandRefill ? bytes : kCommandRefill);
}

void request_memory_callback(CommandBuffer& cb, int kind, uint64_t bytes) {
    // A charge made inside a callback does not request another one; it goes to host accounting, as
    // it does without a callback or with the setting off.
    const bool can_run =
        cb.memory_callback && cb.guest_struct && cmdmem_callback_enabled() && !in_memory_callback();
    if (can_run && request_memory_callback(static_cast<Obj*>(&cb), kind, bytes)) return;
    fall_back(cb, kind);
}

void log_memory_callback(CommandBuffer& cb, uint64_t callback, int kind, uint64_t minimum, uint64_t caller) {
    constexpr size_t kMostFamilies = 64;
    static std::mutex mutex;
    static std::vector<std::string> logged;
    std::string label;
    uint64_t data = 0, guest_struct = 0, command_size = 0, control_size = 0;
    {
        // Copied under the buffer's lock, so the search and the logging below run without it and
        // the two locks are never held together.
        SpinGuard guard(cb.lock);
        label = cb.label;
        data = cb.callback_data;
        guest_struct = cb.guest_struct;
        command_size = cb.command_size;
        control_size = cb.control_size;
    }
    std::string key = std::to_string(callback) + "/" + std::to_string(kind) + "/" + label;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The limit of 64 also bounds this linear search; after that, new families go unlogged.
        if (logged.size() >= kMostFamilies || std::find(logged.begin(), logged.end(), key) != logged.end())
            return;
        logged.push_back(std::move(key));
    }
    log_message(
        LOG_INFO, "nvn",
        "command buffer memory callback (first for this family): callback 0x%llx data 0x%llx, %s, min %llu, "
        "cmdbuf 0x%llx \"%s\", recorded from 0x%llx; command block %llu bytes, control %llu bytes",
        static_cast<unsigned long long>(callback), static_cast<unsigned long long>(data),
        kind == 0 ? "out of command memory" : "out of control memory",
        static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(guest_struct),
        label.c_str(), static_cast<unsigned long long>(caller), static_cast<unsigned long long>(command_size),
        static_cast<unsigned long long>(control_size));
}

bool cmdmem_callback_enabled() {
    // Read once on first use, so a later change of the setting has no effect in the same run.
    static const bool on = get_bool("nvn", "cmdmem_callback", true);
    return on;
}

void install_memory_callback_ops() {
    // Creates both counters at the first Initialize, before a callback or fallback can occur.
    // Later calls install the same table again.
    fallbacks_gauge();
    added_gauge();
    set_memory_callback_ops(&kOps);
}

uint64_t cmdmem_fallbacks() {
    return static_cast<uint64_t>(fallbacks_gauge().load());
}
uint64_t cmdmem_callbacks_added() {
    return static_cast<uint64_t>(added_gauge().load());
}

} // namespace zelk::nvn
