#pragma once
// The demo's audio part: an audio-out stream opened and fed the way a game does, and an
// audio-in stream. It borrows the service client of the demo's guest code.
#include <velorecomp/ctx>

#include <cstdint>
#include <initializer_list>
#include <vector>

struct DemoBuffer {
    uint64_t address, size;
};
struct DemoReply {
    uint32_t svc = 0, result = 0;
    const uint32_t* words = nullptr; // the handler's data (valid until the next request)
    uint32_t copy_handle = 0, move_handle = 0;
};
struct DemoServices {
    // A CMIF request with type-A (in) and type-B (out) buffers.
    DemoReply (*call)(GuestContext* ctx, uint32_t handle, uint32_t command,
                      const std::vector<uint32_t>& payload, std::initializer_list<DemoBuffer> in,
                      std::initializer_list<DemoBuffer> out);
    uint32_t (*svc)(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args);
    uint32_t (*get_service)(GuestContext* ctx, uint32_t sm, const char* name, uint32_t& result);
    void (*print)(GuestContext* ctx, const char* line);
    uint64_t memory; // 1 MiB of guest memory of the audio part's own
};

// 0 when every check held, else the number of the first failed one (100-109).
uint32_t run_audio_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services);

// A game's music stream through "audout:u": `buffers` of 100 ms of a 440 Hz tone at amplitude
// 16000 (in more than 2 channels, channel c at (c + 1) / channels of it), 4 appended before
// Start, the next as one comes back, stopped and closed as soon as the last one is back;
// `polled` waits on the buffer event 20 ms at a time. 0, or the step that failed; `played` is
// the stream's played-frame count.
uint32_t run_tone_stream(GuestContext* ctx, uint32_t sm, const DemoServices& services, bool polled,
                         uint64_t& played, uint32_t channels = 2, uint32_t buffers = 20);
