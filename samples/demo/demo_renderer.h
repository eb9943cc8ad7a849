#pragma once
// The demo's audio-renderer part: a renderer sized, opened on transfer memory, updated and
// started the way a game does, its frame event waited on; the audio device service's names.
#include "demo_audio.h"

// 0 when every check held, else the number of the first failed one (130-139). `memory` is
// 256 KiB of guest memory of the part's own, 64 KiB aligned.
uint32_t run_renderer_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services, uint64_t memory);

// A renderer running beside another part, as a game's runs beside its audio-out streams:
// opened, given one update with a device sink and a looping 1 kHz voice at amplitude 8192 on
// both channels, started, and waited on for 20 frames (100 ms) before the other part begins.
// 0, or the step that failed.
struct RendererBeside {
    uint32_t audren = 0, renderer = 0, event = 0, memory = 0;
};
uint32_t open_renderer_beside(GuestContext* ctx, uint32_t sm, const DemoServices& services, uint64_t memory,
                              RendererBeside& out);
void close_renderer_beside(GuestContext* ctx, const DemoServices& services, const RendererBeside& renderer);
