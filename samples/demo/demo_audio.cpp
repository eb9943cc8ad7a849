// The demo's audio part. "audout:u": the device list, a stereo stream at 48 kHz, its buffer
// event; buffers of a known ramp, then of a 440 Hz tone, appended from guest memory, played and
// collected in order as the event fires; the played-frame count; the 64-buffer limit.
// "audin:u": a 4-channel stream whose buffer comes back as silence. The demo's settings send
// the sound to the paced sink with a WAV copy ("demo_audio.wav"), which the title test reads.
#include "demo_audio.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace {

constexpr uint32_t kRampBuffers = 4;
constexpr uint32_t kToneBuffers = 20;
constexpr uint32_t kFrames = 480; // 10 ms at 48 kHz
constexpr uint32_t kTooManyBuffers = 0x1099;
constexpr uint64_t kWaitNs = ~0ull; // no limit, as a game waits: a loaded machine delays buffers

// Guest memory of the part: names, buffer records, samples, tags, a handle array.
struct Layout {
    uint64_t name, records, samples, tags, handles;
    explicit Layout(uint64_t base)
        : name(base), records(base + 0x1000), samples(base + 0x10000), tags(base + 0x8000),
          handles(base + 0x9000) {}
    uint64_t record(uint32_t i) const { return records + 40 * uint64_t(i); }
};

// The ramp the title test finds byte for byte: frame f holds (f, -f) as 16-bit samples.
int16_t ramp(uint32_t frame, uint32_t channel) {
    return static_cast<int16_t>(channel ? -int32_t(frame) : int32_t(frame));
}

void fill_buffer(const Layout& at, uint32_t i, uint64_t data, uint64_t bytes) {
    uint64_t* rec = reinterpret_cast<uint64_t*>(at.record(i));
    rec[0] = 0;     // next
    rec[1] = data;  // sample buffer
    rec[2] = bytes; // capacity
    rec[3] = bytes; // data size
    rec[4] = 0;     // offset
}

struct AudioDemo {
    GuestContext* ctx;
    const DemoServices& s;
    Layout at;

    DemoReply call(uint32_t handle, uint32_t command, const std::vector<uint32_t>& payload = {},
                   std::initializer_list<DemoBuffer> in = {}, std::initializer_list<DemoBuffer> out = {}) {
        return s.call(ctx, handle, command, payload, in, out);
    }
    bool ok(const DemoReply& r) const { return r.svc == 0 && r.result == 0; }
    uint32_t append(uint32_t stream, uint32_t i) {
        DemoReply r =
            call(stream, 3, {uint32_t(at.record(i)), uint32_t(at.record(i) >> 32)}, {{at.record(i), 40}});
        return r.svc ? r.svc : r.result;
    }
    uint32_t wait(uint32_t handle, uint64_t timeout_ns = kWaitNs) {
        *reinterpret_cast<uint32_t*>(at.handles) = handle;
        return s.svc(ctx, 0x18, {0, at.handles, 1, timeout_ns});
    }
    // Collects released tags as the event fires until `n` came back; false on a failed wait.
    bool collect(uint32_t stream, uint32_t event, uint32_t n, std::vector<uint64_t>& tags) {
        for (int round = 0; tags.size() < n && round < 1000; ++round) {
            if (wait(event) != 0) return false;
            DemoReply r = call(stream, 5, {}, {}, {{at.tags, 512}});
            if (!ok(r)) return false;
            const uint32_t count = r.words[0];
            const uint64_t* got = reinterpret_cast<const uint64_t*>(at.tags);
            tags.insert(tags.end(), got, got + count);
        }
        return tags.size() == n;
    }

    uint32_t run(uint32_t sm) {
        uint32_t result = 0;
        const uint32_t audout = s.get_service(ctx, sm, "audout:u", result);
        if (result != 0 || audout == 0) return 100;
        DemoReply list = call(audout, 0, {}, {}, {{at.name, 256}});
        if (!ok(list) || list.words[0] != 1 ||
            std::strcmp(reinterpret_cast<const char*>(at.name), "DeviceOut") != 0)
            return 100;
        *reinterpret_cast<char*>(at.name) = 0; // the empty name: the default device
        DemoReply opened = call(audout, 1, {48000, 2}, {{at.name, 256}}, {{at.name + 0x100, 256}});
        if (!ok(opened) || opened.words[0] != 48000 || opened.words[1] != 2 || opened.words[2] != 2 ||
            opened.words[3] != 1 || opened.move_handle == 0)
            return 101;
        const uint32_t stream = opened.move_handle;
        DemoReply registered = call(stream, 4);
        const uint32_t event = registered.copy_handle;
        if (!ok(registered) || event == 0) return 102;

        // The ramp, then the tone, each buffer its own 480 frames of guest memory.
        const uint32_t buffers = kRampBuffers + kToneBuffers;
        for (uint32_t b = 0; b < buffers; ++b) {
            int16_t* data = reinterpret_cast<int16_t*>(at.samples + uint64_t(b) * kFrames * 4);
            for (uint32_t f = 0; f < kFrames; ++f) {
                const uint32_t frame = b * kFrames + f;
                for (uint32_t c = 0; c < 2; ++c)
                    data[2 * f + c] =
                        b < kRampBuffers
                            ? ramp(frame, c)
                            : static_cast<int16_t>(std::lround(
                                  12000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * frame / 48000.0)));
            }
            fill_buffer(at, b, reinterpret_cast<uint64_t>(data), kFrames * 4);
            if (append(stream, b) != 0) return 103;
        }
        if (!ok(call(stream, 1))) return 103; // Start
        std::vector<uint64_t> tags;
        if (!collect(stream, event, buffers, tags)) return 104;
        for (uint32_t b = 0; b < buffers; ++b)
            if (tags[b] != at.record(b)) return 104;
        DemoReply played = call(stream, 10);
        const uint64_t frames = ok(played) ? (played.words[0] | uint64_t(played.words[1]) << 32) : 0;
        if (frames != uint64_t(buffers) * kFrames) return 105;

        // Without collecting, 64 buffers are in flight at most (empty ones, so the dump keeps
        // only the ramp and the tone).
        for (uint32_t b = 0; b < 64; ++b) {
            fill_buffer(at, b, at.samples, 0);
            if (append(stream, b) != 0) return 106;
        }
        if (append(stream, 0) != kTooManyBuffers) return 106;
        if (!ok(call(stream, 2))) return 107; // Stop
        s.svc(ctx, 0x16, {event});
        s.svc(ctx, 0x16, {stream});

        // audin:u: four channels are kept, and the buffer comes back as silence.
        const uint32_t audin = s.get_service(ctx, sm, "audin:u", result);
        if (result != 0 || audin == 0) return 108;
        DemoReply in = call(audin, 1, {48000, 4}, {}, {{at.name + 0x100, 256}});
        if (!ok(in) || in.words[1] != 4 || in.move_handle == 0) return 108;
        const uint32_t in_stream = in.move_handle;
        const uint32_t in_event = call(in_stream, 4).copy_handle;
        std::memset(reinterpret_cast<void*>(at.samples), 0x55, kFrames * 8);
        fill_buffer(at, 0, at.samples, kFrames * 8);
        std::vector<uint64_t> in_tags;
        bool silent = in_event && append(in_stream, 0) == 0 && ok(call(in_stream, 1)) &&
                      collect(in_stream, in_event, 1, in_tags);
        for (uint32_t i = 0; silent && i < kFrames * 8; ++i)
            silent = reinterpret_cast<const uint8_t*>(at.samples)[i] == 0;
        call(in_stream, 2);
        s.svc(ctx, 0x16, {in_event});
        s.svc(ctx, 0x16, {in_stream});
        s.svc(ctx, 0x16, {audin});
        s.svc(ctx, 0x16, {audout});
        if (!silent) return 109;

        char line[512];
        std::snprintf(
            line, sizeof line,
            "demo: audio: audout:u opened DeviceOut at 48000 Hz, 2 channels; %u ramp and %u tone buffers "
            "released in order through the buffer event (%llu frames played); the 65th buffer in flight "
            "refused (0x%x); audin:u kept 4 channels and returned its buffer as silence",
            kRampBuffers, kToneBuffers, static_cast<unsigned long long>(frames), kTooManyBuffers);
        s.print(ctx, line);
        return 0;
    }
};

// A game's music stream: buffers of 100 ms of a 440 Hz tone, at most 4 appended ahead, the
// next appended as one comes back; Stop and close as soon as the last one is back. The game
// waits on the buffer event without a limit, or (polled) 20 ms at a time and collects whatever
// came back after each wait, timed out or not. A stereo stream has the tone on both channels;
// in more channels, channel c of n has it at (c + 1) / n of its amplitude, so a fold shows.
struct ToneStream {
    static constexpr uint32_t kAhead = 4, kFrames = 4800;
    static constexpr uint32_t kTimedOut = 0xEA01;
    static constexpr uint64_t kPollNs = 20000000;
    AudioDemo& a;
    bool polled;
    uint32_t channels, buffers;

    uint32_t run(uint32_t audout, uint64_t& played) {
        *reinterpret_cast<char*>(a.at.name) = 0;
        DemoReply opened =
            a.call(audout, 1, {48000, channels}, {{a.at.name, 256}}, {{a.at.name + 0x100, 256}});
        if (!a.ok(opened) || opened.move_handle == 0 || opened.words[1] != channels) return 1;
        const uint32_t stream = opened.move_handle;
        const uint32_t event = a.call(stream, 4).copy_handle;
        if (event == 0) return 2;
        const uint64_t bytes = uint64_t(kFrames) * channels * 2;
        for (uint32_t b = 0; b < buffers; ++b) {
            int16_t* data = reinterpret_cast<int16_t*>(a.at.samples + b * bytes);
            for (uint32_t f = 0; f < kFrames; ++f) {
                const double tone = std::sin(2.0 * std::numbers::pi * 440.0 * (b * kFrames + f) / 48000.0);
                for (uint32_t c = 0; c < channels; ++c) {
                    const double share = channels == 2 ? 1.0 : (c + 1.0) / channels;
                    data[channels * f + c] = static_cast<int16_t>(std::lround(16000.0 * share * tone));
                }
            }
            fill_buffer(a.at, b, reinterpret_cast<uint64_t>(data), bytes);
        }
        uint32_t appended = 0, back = 0;
        for (; appended < kAhead && appended < buffers; ++appended)
            if (a.append(stream, appended) != 0) return 3;
        if (!a.ok(a.call(stream, 1))) return 4; // Start
        for (int round = 0; back < buffers && round < 100000; ++round) {
            const uint32_t waited = a.wait(event, polled ? kPollNs : kWaitNs);
            if (waited != 0 && !(polled && waited == kTimedOut)) return 5;
            DemoReply r = a.call(stream, 5, {}, {}, {{a.at.tags, 512}});
            if (!a.ok(r)) return 5;
            const uint32_t count = r.words[0];
            const uint64_t* tags = reinterpret_cast<const uint64_t*>(a.at.tags);
            for (uint32_t i = 0; i < count; ++i, ++back)
                if (tags[i] != a.at.record(back)) return 6;
            for (uint32_t i = 0; i < count && appended < buffers; ++i, ++appended)
                if (a.append(stream, appended) != 0) return 3;
        }
        if (back != buffers) return 5;
        DemoReply frames = a.call(stream, 10);
        played = a.ok(frames) ? (frames.words[0] | uint64_t(frames.words[1]) << 32) : 0;
        if (!a.ok(a.call(stream, 2))) return 7; // Stop
        a.s.svc(a.ctx, 0x16, {event});
        a.s.svc(a.ctx, 0x16, {stream});
        return played == uint64_t(buffers) * kFrames ? 0 : 8;
    }
};

} // namespace

uint32_t run_tone_stream(GuestContext* ctx, uint32_t sm, const DemoServices& services, bool polled,
                         uint64_t& played, uint32_t channels, uint32_t buffers) {
    AudioDemo demo{ctx, services, Layout(services.memory)};
    uint32_t result = 0;
    const uint32_t audout = services.get_service(ctx, sm, "audout:u", result);
    if (result != 0 || audout == 0) return 1;
    const uint32_t failed = ToneStream{demo, polled, channels, buffers}.run(audout, played);
    services.svc(ctx, 0x16, {audout});
    return failed;
}

uint32_t run_audio_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services) {
    return AudioDemo{ctx, services, Layout(services.memory)}.run(sm);
}
