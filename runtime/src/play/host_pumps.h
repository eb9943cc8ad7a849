#pragma once
// SDL2's events turned into play events, and the two pumps that keep the window and the
// on-screen keyboard alive while the guest main thread is not in a frame.
#include "hid/play_event.h"

#include <cstdint>
#include <string>
#include <vector>

union SDL_Event;

namespace zelk::play {

// Without SDL up: 0. wait false polls; wait true waits (timeout < 0: without limit), then polls
// until the queue is empty. Returns the SDL events handled.
int pump_host_events(bool wait, int32_t timeout_ms);
// One SDL event as play events (none for dropped kinds; several for a long text).
void translate_event(const SDL_Event& event, std::vector<hid::PlayEvent>& out);
// A text commit in 15-byte pieces cut on character boundaries, none of them lost.
std::vector<std::string> split_text_input(const char* text);

void keyboard_wait_pump();
void svc_pump();
// Typographic punctuation of a keyboard question as plain ASCII.
std::string fold_typography(const std::string& text);

// The calling thread runs the frame hook (the pumps then stay out).
bool in_frame_hook();
void set_in_frame_hook(bool on);

} // namespace zelk::play
