#pragma once
// The replay of a submission on the render thread: begin_replay, replay_lists (run_list per
// list) and replay_end_submit, and the command handlers run_list calls by opcode.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/submit/gpu_context.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

// The replay of one submission: begin_replay makes the frame the replay's own and hands back the
// state the handlers run on; replay_end_submit lets go of it.
ReplayState& begin_replay(Frame& frame);
void replay_lists(ReplayState& rs, const std::vector<Ref<CmdList>>& lists);
void replay_end_submit(ReplayState& rs, Frame& frame);
void run_list(ReplayState& rs, const CmdList& list, uint32_t depth);

// A record as the handlers see it: payload 1 and its size, payload 2 after it.
struct Cmd {
    uint32_t opcode = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0; // payload bytes (record size less the header)
    const CmdList* list = nullptr;
    size_t at = 0; // the record's offset in the list
    // The payload as command C's struct; zero where the record is shorter.
    template <class C> C args() const {
        C v{};
        if constexpr (payload_size<C>() > 0) {
            // A whole payload (the usual record) is a copy of constant size, made inline.
            if (size >= sizeof v)
                std::memcpy(static_cast<void*>(&v), payload, sizeof v);
            else
                std::memcpy(static_cast<void*>(&v), payload, size);
        }
        return v;
    }
    // C's variable part: where it starts, how many items the record holds, item i of them.
    template <class C> const uint8_t* tail() const { return payload + tail_offset<C>(); }
    template <class C> uint32_t items_held() const {
        return size > tail_offset<C>() ? (size - tail_offset<C>()) / uint32_t(sizeof(typename C::Item)) : 0;
    }
    template <class C> typename C::Item item(uint32_t i) const {
        typename C::Item v{};
        if (i < items_held<C>()) std::memcpy(&v, tail<C>() + uint64_t(i) * sizeof v, sizeof v);
        return v;
    }
};

// A back-end object a payload field names.
template <class T> T* as_obj(uint64_t field) {
    return reinterpret_cast<T*>(field);
}

// Handlers, each run by the opcode table of commands.inc: state commands (1-34), work commands
// and the rest.
void replay_state_command(ReplayState& rs, const Cmd& c);
void do_clear_color(ReplayState& rs, const Cmd& c);
void do_clear_depth_stencil(ReplayState& rs, const Cmd& c);
void do_clear_texture(ReplayState& rs, const Cmd& c);
void do_clear_buffer(ReplayState& rs, const Cmd& c);
void do_copy_buffer_buffer(ReplayState& rs, const Cmd& c);
void do_copy_buffer_texture(ReplayState& rs, const Cmd& c, bool to_texture);
void do_copy_texture_texture(ReplayState& rs, const Cmd& c);
void do_downsample(ReplayState& rs, const Cmd& c);
void do_report_counter(ReplayState& rs, const Cmd& c);
void do_report_value(ReplayState& rs, const Cmd& c);
void do_reset_counter(ReplayState& rs, const Cmd& c);
void do_barrier_command(ReplayState& rs, const Cmd& c);
void do_fence_sync(ReplayState& rs, const Cmd& c);
void do_signal_event(ReplayState& rs, const Cmd& c);
void do_update_uniform_buffer(ReplayState& rs, const Cmd& c);
void do_xfb_command(ReplayState& rs, const Cmd& c);
void do_push_debug_group(ReplayState& rs, const Cmd& c);
void do_pop_debug_group(ReplayState& rs, const Cmd& c);
void do_push_constants(ReplayState& rs, const Cmd& c);
// Draws (DrawArrays, DrawElements, DrawIndirect).
void do_draw_arrays(ReplayState& rs, const Cmd& c);
void do_draw_elements(ReplayState& rs, const Cmd& c);
void replay_indirect_draw(ReplayState& rs, const Cmd& c);
struct DrawState;
// A DrawArrays or DrawElements that repeats the last draw while DrawState's unchanged draw is
// quiet: its primitives counted, its number taken and its call recorded, nothing else (not
// even the loop's bookkeeping before a command, which such a draw does not need). `no` when it
// does not repeat it (the loop then replays it in full); the caller counts the drawn ones.
enum class Repeated : uint8_t { no, drawn, skipped };
Repeated replay_repeated_draw(ReplayState& rs, DrawState& ds, const Cmd& c);
void do_draw_xfb(ReplayState& rs, const Cmd& c);
// Bytes the CPU may read now: inside a host-mapped pool, no GPU write pending, not held as
// compute output on the GPU. Null otherwise.
const void* cpu_readable(uint64_t address, uint64_t size);
bool no_pending_gpu_write(uint64_t address, uint64_t size);
// Copies a 32-bit index list into the submission's upload space and binds it; false when
// there is no space.
bool upload_indices(ReplayState& rs, const std::vector<uint32_t>& list);

// Writes bytes into guest GPU memory at this point of the command order (batched writes share
// one memory-write window).
void do_write_memory(ReplayState& rs, uint64_t address, const void* data, uint32_t length, bool batchable);
// Writes dropped because their range did not resolve, since the process began.
uint64_t dropped_memory_writes();
// Counts the ring entry and the mirror notice of a GPU write; raises the rebinding bits when
// mirrored pages went stale.
void note_replay_gpu_write(ReplayState& rs, uint64_t address, uint64_t size, uint32_t kind);

// The loading detector's inputs, for the driver and its tests.
struct LoadingDetector {
    bool checked = false;
    uint64_t present = 0, draws = 0;
    uint64_t last_check_ns = 0, stall_ns = 0;
    uint32_t low_draw_run = 0;
    bool unpaced = false;
    uint64_t resume_present = 0;
    bool first_busy_logged = false;
    uint64_t draws_per_present = 0;
};
LoadingDetector& loading_detector();
// One check at present P with the total draws T at time h (ns).
void loading_check(uint64_t present, uint64_t total_draws, uint64_t now);

} // namespace zelk::nvn
