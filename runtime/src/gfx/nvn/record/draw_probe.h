#pragma once
// The draw backtrace probe ([nvn] draw_bt): instanced one-quad draws log the guest return
// addresses of their calling chain, and a chain through the game's text-box draw site leaves
// that text box in a snapshot for the text-box write probe.
#include <velorecomp/ctx>

#include <cstdint>

namespace zelk::nvn {

inline constexpr uint64_t kTextBoxDrawSite = 0x710059CCC4ull;
inline constexpr uint64_t kTextBoxFrameOffset = 40;
inline constexpr uint64_t kTextBoxBufferOffset = 328;
inline constexpr uint32_t kProbeLineLimit = 60;

struct TextBoxSnapshot {
    uint64_t textbox = 0;
    uint64_t buffer = 0;
    uint32_t instances = 0;
};

// Runs at the start of DrawElementsInstanced and DrawArraysInstanced, before recording.
void probe_draw(GuestContext* ctx, uint32_t count, uint32_t instances);
// The same with the switch given (tests); probe_draw reads [nvn] draw_bt once.
void probe_draw_with(bool enabled, GuestContext* ctx, uint32_t count, uint32_t instances);
TextBoxSnapshot textbox_snapshot();
uint32_t probe_lines_logged();

} // namespace zelk::nvn
