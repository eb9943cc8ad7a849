#pragma once
// The shape every recording entry point shares: check the command buffer, then under its lock
// write the record when the buffer records. Argument checks come before, in the caller.
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/nvn/textures/view_record.h"

#include <velorecomp/ctx>

namespace zelk::nvn {

inline CommandBuffer* command_buffer_arg(const GuestContext* c) {
    return handle_obj<CommandBuffer>(c->x[0]);
}

// Runs write(list, buffer) under the buffer's lock while it records; false when nothing ran.
template <class F> bool record(CommandBuffer* cb, F&& write) {
    if (!cb) return false;
    SpinGuard guard(cb->lock);
    CmdList* l = recording_list(*cb);
    if (!l) return false;
    write(*l, *cb);
    return true;
}
template <class F> bool record(const GuestContext* c, F&& write) {
    return record(command_buffer_arg(c), static_cast<F&&>(write));
}

// The texture object of a game struct, or null.
inline Obj* texture_arg(uint64_t address) {
    return handle_obj_of_type(address, kTypeTexture);
}
// The decoded view of a game view struct; null stays null.
struct ViewArg {
    ViewArg() = default;
    explicit ViewArg(uint64_t address) : present(address != 0) {
        if (present) desc = decode_texture_view(address);
    }
    const TextureViewDesc* get() const { return present ? &desc : nullptr; }
    bool present = false;
    TextureViewDesc desc{};
};
template <class T> const T* guest_ptr(uint64_t address) {
    return reinterpret_cast<const T*>(address);
}
inline int32_t arg_count(const GuestContext* c, int i) {
    return static_cast<int32_t>(arg_i(c, i));
}

// Registration batches of the recording entry points.
void register_recording_state_procs();
void register_recording_work_procs();

} // namespace zelk::nvn
