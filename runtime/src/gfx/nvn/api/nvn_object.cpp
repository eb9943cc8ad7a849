// Headers of NVN structs, the byte spin lock and the per-thread command-memory callback request.
#include "gfx/nvn/api/nvn_object.h"

#include "core/metrics.h"
#include "guest/guest_interface.h"
#include "platform/thread_sched.h"
#include "platform/threads.h"

namespace zelk::nvn {
namespace {

thread_local PendingRequest t_pending;
thread_local bool t_callback_due = false;
// The buffer of the outermost callback running on this thread. A guest exception that unwinds
// out of the callback skips its release; the next outermost run releases it.
thread_local Obj* t_in_flight = nullptr;
std::atomic<const MemoryCallbackOps*> g_ops{nullptr};

GaugeCounter& callbacks_gauge() {
    static GaugeCounter g("nvn.cmdmem_callbacks");
    return g;
}

} // namespace

void attach_obj(uint64_t handle, Obj* object) {
    NvnHandle* h = handle_at(handle);
    if (h->tag == kNvnTag) {
        Obj* old = reinterpret_cast<Obj*>(h->object);
        h->object = reinterpret_cast<uint64_t>(object);
        h->type = object->type_code;
        release_obj(old);
        return;
    }
    h->object = reinterpret_cast<uint64_t>(object);
    h->type = object->type_code;
    h->tag = kNvnTag;
}

void detach_obj(uint64_t handle) {
    NvnHandle* h = handle_at(handle);
    Obj* old = h->tag == kNvnTag ? reinterpret_cast<Obj*>(h->object) : nullptr;
    std::memset(h, 0, sizeof *h);
    release_obj(old);
}

void spin_lock(std::atomic<uint8_t>& lock) {
    for (uint32_t tries = 0; lock.exchange(1, std::memory_order_acquire) != 0; ++tries) {
        if (tries < 64)
            platform::cpu_relax();
        else
            platform::yield_processor();
    }
}

void set_memory_callback_ops(const MemoryCallbackOps* ops) {
    g_ops.store(ops, std::memory_order_release);
}

PendingRequest& pending_request() {
    return t_pending;
}
bool& callback_due() {
    return t_callback_due;
}
bool in_memory_callback() {
    return (nvn_callback_state() & kInMemoryCallback) != 0;
}

bool request_memory_callback(Obj* buffer, int kind, uint64_t minimum) {
    PendingRequest& p = t_pending;
    if (p.buffer && p.buffer != buffer) return false;
    if (!p.buffer) {
        add_ref(buffer);
        p.buffer = buffer;
    }
    // The first request of a kind sets the bytes asked; later ones before the callback runs
    // change nothing.
    if (kind == 0) {
        if (!p.pending_command) p.pending_command_min = minimum;
        p.pending_command = true;
    } else {
        if (!p.pending_control) p.pending_control_min = minimum;
        p.pending_control = true;
    }
    t_callback_due = true;
    return true;
}

void run_memory_callbacks(GuestContext* ctx) {
    t_callback_due = false;
    const bool outermost = !in_memory_callback();
    if (outermost && t_in_flight) release_obj(std::exchange(t_in_flight, nullptr));
    PendingRequest p = std::exchange(t_pending, PendingRequest{});
    if (!p.buffer) return;
    // The request's reference keeps the buffer alive through the guest calls; the outermost
    // run parks it in the thread's slot so that an unwinding guest exception cannot lose it.
    Obj* const buffer = p.buffer;
    if (outermost) t_in_flight = buffer;
    if (const MemoryCallbackOps* ops = g_ops.load(std::memory_order_acquire)) {
        const bool pending[2] = {p.pending_command, p.pending_control};
        const uint64_t minimum[2] = {p.pending_command_min, p.pending_control_min};
        for (int kind = 0; kind < 2; ++kind) {
            if (!pending[kind]) continue;
            uint64_t callback = 0, data = 0, guest_struct = 0;
            if (!ops->prepare(buffer, kind, &callback, &data, &guest_struct)) continue;
            if (ops->note) ops->note(buffer, kind, callback, minimum[kind], ctx->x[30]);
            callbacks_gauge().add(1);

            uint32_t& state = nvn_callback_state();
            const uint32_t saved_state = state;
            state = saved_state | kInMemoryCallback;
            uint64_t saved_x[9];
            std::memcpy(saved_x, ctx->x, sizeof saved_x);
            const uint64_t saved_lr = ctx->x[30];
            const uint64_t saved_function = ctx->current_function;
            ctx->x[0] = guest_struct;
            ctx->x[1] = static_cast<uint64_t>(kind);
            ctx->x[2] = minimum[kind];
            ctx->x[3] = data;
            call_indirect(ctx, callback);
            std::memcpy(ctx->x, saved_x, sizeof saved_x);
            ctx->x[30] = saved_lr;
            ctx->current_function = saved_function;
            nvn_callback_state() = saved_state;

            ops->settle(buffer, kind, minimum[kind]);
        }
    }
    if (outermost) t_in_flight = nullptr;
    release_obj(buffer);
}

} // namespace zelk::nvn
