#pragma once
// The demo's "lifted" guest functions: C++ bodies with the guest ABI, as the recompiler would
// emit them for the functions of the demo's six modules.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// A bound on a guest wait on what the hid update thread writes (a pass every 5 ms, each with a
// new sample number), counted in that thread's passes: the wait gives up once the thread has
// written `passes` samples since the first one the wait saw. Neither a loaded machine, which
// slows the passes, nor a deterministic run, whose guest clock runs ahead of the host's, can run
// such a wait out early; before the first sample it waits on (the run's deadline bounds it).
class PassBudget {
  public:
    explicit PassBudget(uint64_t passes) : passes_(passes) {}
    // Whether the wait goes on, given the newest sample number it read (0: none yet).
    bool left(uint64_t newest) {
        if (newest == 0) return true;
        if (first_ == 0) first_ = newest;
        return newest - first_ < passes_;
    }

  private:
    uint64_t passes_, first_ = 0;
};

// The host body of a demo function by its name; null when the demo has none.
GuestFn demo_lifted_body(const char* name);
// Stands at the rtld module's base: the guest entry. It runs rtld_start.
void demo_rtld_entry(GuestContext* ctx);
// For functions without a body of their own: a guest trap naming the address.
void demo_unlifted(GuestContext* ctx);
// Guest address of a demo function by name, 0 when absent.
uint64_t demo_symbol(const char* name);

// The guest-side helpers of demo_lifted.cpp that the demo's areas in other files call.
struct DemoGuest {
    uint32_t (*svc)(GuestContext*, uint32_t number, std::initializer_list<uint64_t> args);
    uint32_t (*get_service)(GuestContext*, uint32_t sm, const char* name, uint32_t& result);
    const uint32_t* (*reply_data)(GuestContext*);
    uint32_t (*reply_copy_handle)(GuestContext*);
    uint32_t (*reply_move_handle)(GuestContext*);
    void (*debug_print)(GuestContext*, const char* format, ...);
    uint64_t scratch; // 64 KiB of guest memory for the area's own buffers
};
// The input part (demo_input.cpp): 0 when every check held, else the check's number (90-99).
uint32_t run_input_demo(GuestContext* ctx, uint32_t sm, const DemoGuest& guest);
// The Joy-Con 2 mouse part (demo_jc2_mouse.cpp): 0 or the failed check's number (120-129).
uint32_t run_jc2_mouse_demo(GuestContext* ctx, uint32_t sm, const DemoGuest& guest);
// The play part (demo_play.cpp): the frame loop over game_frame_update; 0 or the check (32-34).
// Under a self-test plan or a harness script it presents each frame through a window in the
// guest memory at work (768 KiB) and goes on until the run ends.
uint32_t run_play_demo(GuestContext* ctx, const DemoGuest& guest, uint64_t work);
void demo_frame_update(GuestContext* ctx);
// The harness part (demo_harness.cpp), after each frame of the loop: 0 or the check (35-39).
uint32_t check_harness_frame(GuestContext* ctx, const DemoGuest& guest, uint32_t frame);
// Player 1's newest buttons in the hid block the input part mapped; false before its first entry.
bool demo_player1_buttons(uint64_t& buttons, uint64_t& sample);
