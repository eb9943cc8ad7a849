#pragma once
// The replay of a submission on the render thread: begin_replay, replay_lists (run_list per
// list) and replay_end_submit, and the command handlers run_list calls by opcode.
#include "gfx/nvn/record/cmd_list.h"
#include "gfx/nvn/submit/gpu_context.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace zelk::nvn {

void begin_replay(Frame& frame);
void replay_lists(Frame& frame, const std::vector<Ref<CmdList>>& lists);
void replay_end_submit(Frame& frame);
void run_list(const CmdList& list, uint32_t depth);

// A record as the handlers see it: payload 1 and its size, payload 2 after it.
struct Cmd {
    uint32_t opcode = 0;
    const uint8_t* payload = nullptr;
    uint32_t size = 0; // payload bytes (record size less the header)
    const CmdList* list = nullptr;
    size_t at = 0; // the record's offset in the list
    template <class T> T get(uint32_t offset) const {
        T v{};
        if (offset + sizeof(T) <= size) std::memcpy(&v, payload + offset, sizeof v);
        return v;
    }
    template <class T> T* obj(uint32_t offset) const { return reinterpret_cast<T*>(get<uint64_t>(offset)); }
};

// Handlers: state commands (1-34), work commands and the rest.
void replay_state_command(const Cmd& c);
void do_clear_color(const Cmd& c);
void do_clear_depth_stencil(const Cmd& c);
void do_clear_texture(const Cmd& c);
void do_clear_buffer(const Cmd& c);
void do_copy_buffer_buffer(const Cmd& c);
void do_copy_buffer_texture(const Cmd& c, bool to_texture);
void do_copy_texture_texture(const Cmd& c);
void do_downsample(const Cmd& c);
void do_report_counter(const Cmd& c);
void do_report_value(const Cmd& c);
void do_reset_counter(const Cmd& c);
void do_barrier_command(const Cmd& c);
void do_fence_sync(const Cmd& c);
void do_signal_event(const Cmd& c);
void do_update_uniform_buffer(const Cmd& c);
void do_xfb_command(const Cmd& c);
void do_push_debug_group(const Cmd& c);
void do_pop_debug_group(const Cmd& c);
void do_push_constants(const Cmd& c);
// Draws (DrawArrays, DrawElements, DrawIndirect).
void do_draw_arrays(const Cmd& c);
void do_draw_elements(const Cmd& c);
void replay_indirect_draw(const Cmd& c);
void do_draw_xfb(const Cmd& c);
// Bytes the CPU may read now: inside a host-mapped pool, no GPU write pending, not held as
// compute output on the GPU. Null otherwise.
const void* cpu_readable(uint64_t address, uint64_t size);
bool no_pending_gpu_write(uint64_t address, uint64_t size);
// Copies a 32-bit index list into the submission's upload space and binds it; false when
// there is no space.
bool upload_indices(const std::vector<uint32_t>& list);

// Writes bytes into guest GPU memory at this point of the command order (batched writes share
// one memory-write window).
void do_write_memory(uint64_t address, const void* data, uint32_t length, bool batchable);
// Writes dropped because their range did not resolve, since the process began.
uint64_t dropped_memory_writes();
// Counts the ring entry and the mirror notice of a GPU write; raises the rebinding bits when
// mirrored pages went stale.
void note_replay_gpu_write(uint64_t address, uint64_t size, uint32_t kind);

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
