#pragma once
// The play self-test's driver: one step per game frame from the frame hook.
#include "gfx/present/frame_limiter.h"

#include <cstdint>
#include <string>

namespace zelk::nvn {
class Renderer;
}

namespace zelk::play {

using FrameLimiter = gfx::FrameLimiter;

bool selftest_steps_remain();
void selftest_step(nvn::Renderer* renderer, FrameLimiter* limiter);
[[noreturn]] void selftest_fail(const std::string& text);
[[noreturn]] void selftest_finish();
// Posts an SDL keyboard event as the keyboard would.
void inject_key(int scancode, bool down, uint16_t modifiers);
inline void push_key_event(int scancode, bool down, uint16_t modifiers) {
    inject_key(scancode, down, modifiers);
}

} // namespace zelk::play
