// Each entry point checks its command buffer (tag, type 3, an object), does its work through
// the recording operations and ends with the memory-callback check of every entry point.
#include "gfx/nvn/record/recording_procs.h"

#include "core/log.h"

#include "gfx/nvn/api/guest_spans.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"

#include <atomic>
#include <cstring>

namespace zelk::nvn {
namespace {

// Takes the command buffer from x0, the first argument in every signature of the table below. The
// result can be null, so callers test it first: setters and recorders then do nothing, getters
// return 0.
CommandBuffer* buffer_of(GuestContext* c) {
    return handle_obj<CommandBuffer>(c->x[0]);
}

// The field is a template argument, so each size or usage getter in the table is its own function
// with the plain GuestContext* signature that entry<> wraps. A null buffer reads as 0.
template <uint64_t CommandBuffer::*Field> void get_field(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    ret_x(c, cb ? cb->*Field : 0);
}
template <uint64_t CommandBuffer::*Size, uint64_t CommandBuffer::*Used> void get_free(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    // The comparison comes before the subtraction because both fields are unsigned: size 0x1000
    // with 0x400 used gives 0xC00, while a used count at or past the size gives 0 instead of
    // wrapping to a huge number.
    ret_x(c, cb && cb->*Used < cb->*Size ? cb->*Size - cb->*Used : 0);
}

template <int64_t CommandBuffer::*Field> void get_stride(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    // Strides are signed, and the cast keeps their bits: a stride of -256 comes back as
    // 0xFFFFFFFFFFFFFF00, which the game reads as -256 again.
    ret_x(c, cb ? static_cast<uint64_t>(cb->*Field) : 0);
}
// Only changes the buffer and records nothing. The buffer-texture copies read these fields while
// they are being recorded, so a new stride applies to copies recorded after this call.
template <int64_t CommandBuffer::*Field> void set_stride(GuestContext* c) {
    if (CommandBuffer* cb = buffer_of(c)) cb->*Field = static_cast<int64_t>(arg_x(c, 1));
}
void get_memory_callback(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    ret_x(c, cb ? cb->memory_callback : 0);
}
void get_memory_callback_data(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    ret_x(c, cb ? cb->callback_data : 0);
}
void set_debug_label(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    if (!cb) return;
    const char* text = reinterpret_cast<const char*>(c->x[1]);
    // The label is replaced under the same lock that the recording entry points below hold while
    // they write.
    SpinGuard guard(cb->lock);
    cb->label = text ? text : "";
}
// Every mode records the same commands; the first use of each mode (modulo 32) says so once.
std::atomic<uint32_t> g_modes_seen{0};
void set_recording_mode(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    if (!cb) return;
    const int32_t mode = static_cast<int32_t>(arg_i(c, 1));
    {
        // The lock covers the store alone: this inner scope ends before the log call, so no
        // logging happens while the buffer is locked.
        SpinGuard guard(cb->lock);
        cb->recording_mode = mode;
    }
    // The low five bits pick the bit, which keeps the shift in range for any mode: 1 gives 0x2, 33
    // also gives 0x2, and -1 gives bit 31.
    const uint32_t bit = 1u << (static_cast<uint32_t>(mode) & 31);
    // fetch_or returns the mask as it was before, so of several threads arriving with the same new
    // bit exactly one sees it clear and logs. Relaxed order is enough because the mask publishes
    // no other data.
    if (!(g_modes_seen.fetch_or(bit, std::memory_order_relaxed) & bit))
        log_message(LOG_INFO, "nvn",
                    "nvnCommandBufferSetRecordingMode(%d): kept on the buffer, the replay records the same "
                    "commands in "
                    "every mode (first)",
                    mode);
}

// Hands on the raw handle rather than the object, so unlike its neighbours it makes no null test
// of its own.
void finalize(GuestContext* c) {
    finalize_command_buffer(c->x[0]);
}
void set_memory_callback(GuestContext* c) {
    // The callback is kept as the guest address it came as. The matching getter returns this same
    // value.
    if (CommandBuffer* cb = buffer_of(c)) cb->memory_callback = c->x[1];
}
void set_memory_callback_data(GuestContext* c) {
    if (CommandBuffer* cb = buffer_of(c)) cb->callback_data = c->x[1];
}
void add_command_memory_proc(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    if (!cb) return;
    const MemoryPool* pool = handle_obj<MemoryPool>(c->x[1]);
    // A pool handle that yields no object becomes address 0, and the call still goes through with
    // the offset in x2 and the size in x3 unchanged.
    add_command_memory(*cb, pool ? pool->gpu_address : 0, c->x[2], c->x[3]);
}
void add_control_memory_proc(GuestContext* c) {
    // Takes only the size in x2. The pool or pointer argument in x1 is not used.
    if (CommandBuffer* cb = buffer_of(c)) add_control_memory(*cb, c->x[2]);
}
void is_recording(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    ret_bool(c, cb && cb->recording);
}
void begin_recording_proc(GuestContext* c) {
    if (CommandBuffer* cb = buffer_of(c)) begin_recording(*cb);
}
void end_recording_proc(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    // The 64-bit result of end_recording is the command handle given back to the game, and 0
    // stands for no buffer.
    ret_x(c, cb ? end_recording(*cb) : 0);
}
// The handle lists of CopyCommands and CallCommands are read only when all of them is guest
// memory: a count past the mapped bytes read on into whatever lay there.
void copy_commands_proc(GuestContext* c) {
    // The flag belongs to this entry point alone. call_commands has its own, so a warning from one
    // does not use up the other's.
    static std::atomic<bool> warned{false};
    CommandBuffer* cb = buffer_of(c);
    const int32_t n = static_cast<int32_t>(arg_i(c, 1));
    // The count is read as signed, so 0xFFFFFFFF is -1 and stops here instead of becoming a list
    // of four billion handles.
    if (!cb || n < 1 || !c->x[2]) return;
    if (!guest_array_arg(warned, "nvnCommandBufferCopyCommands", "command handles", "nothing copied", c->x[2],
                         n, 8))
        return;
    // Gets the buffer itself, not its list, and is called without the lock held here.
    // call_commands below locks first because it fetches the list itself.
    copy_commands(*cb, n, reinterpret_cast<const uint64_t*>(c->x[2]));
}
void call_commands(GuestContext* c) {
    static std::atomic<bool> warned{false};
    CommandBuffer* cb = buffer_of(c);
    const int32_t n = static_cast<int32_t>(arg_i(c, 1));
    if (!cb || n < 1 || !c->x[2]) return;
    if (!guest_array_arg(warned, "nvnCommandBufferCallCommands", "command handles", "nothing recorded",
                         c->x[2], n, 8))
        return;
    // The lock is taken before recording_list and held until the write is done, so the list cannot
    // change hands between the two. A null list means there is nothing to record into, and the
    // call is dropped.
    SpinGuard guard(cb->lock);
    if (CmdList* l = recording_list(*cb))
        write_call_commands(*l, static_cast<uint32_t>(n), reinterpret_cast<const uint64_t*>(c->x[2]));
}
void barrier(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    if (!cb) return;
    SpinGuard guard(cb->lock);
    if (CmdList* l = recording_list(*cb)) write_barrier(*l, arg_i(c, 1));
}
void draw_arrays(GuestContext* c) {
    CommandBuffer* cb = buffer_of(c);
    if (!cb) return;
    SpinGuard guard(cb->lock);
    // The plain draw is the instanced one with base instance 0 and instance count 1.
    if (CmdList* l = recording_list(*cb)) write_draw_arrays(*l, arg_i(c, 1), arg_i(c, 2), arg_i(c, 3), 0, 1);
}

using CB = CommandBuffer;
// Each row gives the name, the function, the return type and one letter per argument: v none, i 32
// bits, l 64 bits, p a pointer. Letter k is register x[k], so in "ppll" the two sizes are x2 and
// x3. A row's letters must agree with the indices its function reads.
constexpr NvnProcImpl kRecordingCoreProcs[] = {
    {"nvnCommandBufferFinalize", entry<finalize>, 'v', "p"},
    {"nvnCommandBufferSetMemoryCallback", entry<set_memory_callback>, 'v', "pp"},
    {"nvnCommandBufferSetMemoryCallbackData", entry<set_memory_callback_data>, 'v', "pp"},
    {"nvnCommandBufferAddCommandMemory", entry<add_command_memory_proc>, 'v', "ppll"},
    {"nvnCommandBufferAddControlMemory", entry<add_control_memory_proc>, 'v', "ppl"},
    {"nvnCommandBufferGetCommandMemorySize", entry<get_field<&CB::command_size>>, 'l', "p"},
    {"nvnCommandBufferGetCommandMemoryUsed", entry<get_field<&CB::command_used>>, 'l', "p"},
    {"nvnCommandBufferGetCommandMemoryFree", entry<get_free<&CB::command_size, &CB::command_used>>, 'l', "p"},
    {"nvnCommandBufferGetControlMemorySize", entry<get_field<&CB::control_size>>, 'l', "p"},
    {"nvnCommandBufferGetControlMemoryUsed", entry<get_field<&CB::control_used>>, 'l', "p"},
    {"nvnCommandBufferGetControlMemoryFree", entry<get_free<&CB::control_size, &CB::control_used>>, 'l', "p"},
    {"nvnCommandBufferIsRecording", entry<is_recording>, 'i', "p"},
    {"nvnCommandBufferBeginRecording", entry<begin_recording_proc>, 'v', "p"},
    {"nvnCommandBufferEndRecording", entry<end_recording_proc>, 'l', "p"},
    {"nvnCommandBufferCallCommands", entry<call_commands>, 'v', "pip"},
    {"nvnCommandBufferCopyCommands", entry<copy_commands_proc>, 'v', "pip"},
    {"nvnCommandBufferBarrier", entry<barrier>, 'v', "pi"},
    {"nvnCommandBufferDrawArrays", entry<draw_arrays>, 'v', "piii"},
    {"nvnCommandBufferSetDebugLabel", entry<set_debug_label>, 'v', "pp"},
    {"nvnCommandBufferGetMemoryCallback", entry<get_memory_callback>, 'p', "p"},
    {"nvnCommandBufferGetMemoryCallbackData", entry<get_memory_callback_data>, 'p', "p"},
    {"nvnCommandBufferSetCopyRowStride", entry<set_stride<&CB::copy_row_stride>>, 'v', "pl"},
    {"nvnCommandBufferSetCopyImageStride", entry<set_stride<&CB::copy_image_stride>>, 'v', "pl"},
    {"nvnCommandBufferGetCopyRowStride", entry<get_stride<&CB::copy_row_stride>>, 'l', "p"},
    {"nvnCommandBufferGetCopyImageStride", entry<get_stride<&CB::copy_image_stride>>, 'l', "p"},
};
// These rows carry no signature and go through register_nvn_extras instead of the batch call.
constexpr NvnExtraImpl kRecordingCoreExtras[] = {
    {"nvnCommandBufferSetRecordingMode", entry<set_recording_mode>},
};

} // namespace

void register_recording_core_procs() {
    register_nvn_batch(kRecordingCoreProcs);
    register_nvn_extras(kRecordingCoreExtras);
}

} // namespace zelk::nvn
