#pragma once
// The test harness's input state that its script steps use: whether failed screenshots fail
// the run, the harness frame count, the play layer's input-by-name callback and the inputs a
// script holds down (so every press can be released at the end of a run).
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::tt {

// (input name, down) -> true when the name is known and the press or release applied.
using InputCallback = bool (*)(const char* name, bool down);

bool tt_require_shots();
void set_tt_require_shots(bool on); // read from [test] require_shots when the harness starts
uint64_t tt_frame();
void tt_tick_frame(); // the harness tick of a run
void set_tt_input_callback(InputCallback callback);

// Presses or releases one input through the callback and keeps the held list; false when
// there is no callback or it does not know the name (the list then stays as it was).
bool tt_hold_input(const std::string& name, bool down);
std::vector<std::string> tt_held_inputs();
// End of a run or shut-down: moves the list out and releases each name in list order.
void tt_release_held_inputs();

} // namespace zelk::tt
