#pragma once
// Hands the port layer's live operations to the menus' apply actions (the settings window's
// tracked keys and the game's own Options rows).
namespace zelk::port {

void register_live_operations();
// [qorn] smooth_step as a live mode: -1 automatic, 0 off, 1 on.
int smooth_step_mode();

} // namespace zelk::port
