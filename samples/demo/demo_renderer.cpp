// The demo's audio-renderer part, the way a game drives "audren:u": the work buffer sized and
// handed over as transfer memory, the renderer opened, its event queried, one update laid out
// byte by byte (a memory pool, a PCM16 voice on a looping wave buffer, the final mix, a device
// sink), started, then 400 rounds (2 s) of waiting for the frame event and updating while the
// voice (a 1 kHz tone) plays; then the same at 32 kHz with a 500 Hz voice for 1 s (checks
// 161-168), heard through the upsampler; the device service's names last.
#include "demo_renderer.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kRev11 = 0x3B564552; // "REV;"
constexpr uint32_t kRounds = 400;       // 2 s of frames
constexpr uint64_t kWaitNs = ~0ull;     // no limit, as a game waits: a loaded machine delays frames
constexpr double kPi = 3.14159265358979323846;

// Guest memory of the part (256 KiB): the work buffer, the pool with the samples, the update
// buffers, a handle slot and names.
struct Layout {
    uint64_t work, pool, input, output, performance, handles, names;
    explicit Layout(uint64_t base)
        : work(base), pool(base + 0x10000), input(base + 0x20000), output(base + 0x22000),
          performance(base + 0x24000), handles(base + 0x25000), names(base + 0x26000) {}
};
constexpr uint64_t kPoolSize = 0x10000;

template <typename T> void put(uint8_t* at, size_t offset, T value) {
    std::memcpy(at + offset, &value, sizeof value);
}
template <typename T> T get(uint64_t address, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address + offset), sizeof v);
    return v;
}

// One renderer run: its rate and frame, how many frames, and its voice's tone (one wave
// buffer of whole periods at amplitude 16384).
struct Pass {
    uint32_t rate, samples, rounds, period, length;
    float volume = 0.5f; // the voice's
};
constexpr Pass kMain{48000, 240, kRounds, 48, 480};  // 1 kHz for 2 s
constexpr Pass kUpsampled{32000, 160, 200, 64, 512}; // 500 Hz for 1 s, through the upsampler
constexpr Pass kBeside{48000, 240, 20, 48, 480};     // beside another part: 1 kHz at 8192, 100 ms first

// The renderer parameters: the pass's rate and frame, 2 mix buffers, one voice, one sink, REV11.
void parameters(uint32_t* words, const Pass& pass) {
    std::memset(words, 0, 52);
    const uint32_t fields[8] = {pass.rate, pass.samples, 2, 0, 1, 1, 0, 0};
    std::memcpy(words, fields, sizeof fields);
    words[12] = kRev11;
}

// The update input: header, behaviour, 4 pools, 1 channel resource, 1 voice, the mix section
// (its 32-byte header and the final mix), 1 sink, performance. Returns its size.
uint32_t write_update(uint8_t* in, uint64_t pool, bool first, const Pass& pass) {
    constexpr uint32_t kPools = 4, kVoiceSize = 368, kMixes = 32 + 2352;
    const uint32_t sizes[10] = {kRev11, 16, 32 * kPools, kVoiceSize, 112, 0, kMixes, 320, 16, 0};
    const uint32_t total = 64 + 16 + 32 * kPools + 112 + kVoiceSize + kMixes + 320 + 16;
    std::memset(in, 0, total);
    std::memcpy(in, sizes, sizeof sizes);
    put<uint32_t>(in, 60, total);
    uint8_t* p = in + 64;
    put<uint32_t>(p, 0, kRev11); // behaviour
    p += 16;
    put<uint64_t>(p, 0, pool); // pool 0: attach once, then keep
    put<uint64_t>(p, 8, kPoolSize);
    put<uint32_t>(p, 16, first ? 4 : 5);
    p += 32 * kPools;
    put<uint32_t>(p, 0, 0); // channel resource 0: left and right at full volume
    put<float>(p, 4, 1.0f);
    put<float>(p, 8, 1.0f);
    p[100] = 1;
    p += 112;
    put<uint32_t>(p, 0, 0x10000000); // voice 0 (node id: voice, index 0)
    put<uint32_t>(p, 4, 0x10000000);
    p[8] = first ? 1 : 0; // new
    p[9] = 1;             // in use
    p[10] = 0;            // started
    p[11] = 2;            // PCM16
    put<uint32_t>(p, 12, pass.rate);
    put<uint32_t>(p, 16, 10); // priority
    put<uint32_t>(p, 24, 1);  // channels
    put<float>(p, 28, 1.0f);  // pitch
    put<float>(p, 32, pass.volume);
    put<uint32_t>(p, 60, 1); // wave buffer count
    put<int32_t>(p, 88, 0);  // mix 0
    put<int32_t>(p, 92, -1); // no splitter
    uint8_t* wb = p + 96;    // wave buffer 0: the tone's samples in the pool, looping
    put<uint64_t>(wb, 0, pool);
    put<uint64_t>(wb, 8, 2 * pass.length);
    put<int32_t>(wb, 16, 0);
    put<int32_t>(wb, 20, int32_t(pass.length));
    wb[24] = 1;               // loop
    wb[26] = first ? 0 : 1;   // sent: only the first update hands the buffer over
    put<int32_t>(wb, 28, -1); // loop for ever
    for (int b = 1; b < 4; ++b)
        p[96 + 56 * b + 26] = 1;
    put<int32_t>(p, 320, 0); // channel resource ids
    p += kVoiceSize;
    put<uint32_t>(p, 4, 1); // mix section: one record
    p += 32;
    put<float>(p, 0, 1.0f); // the final mix
    put<uint32_t>(p, 4, pass.rate);
    put<uint32_t>(p, 8, 2);
    p[12] = 1;
    put<int32_t>(p, 16, 0);
    put<int32_t>(p, 2340, 0x7FFFFFFF);
    put<int32_t>(p, 2344, -1);
    p += 2352;
    p[0] = 1; // device sink, in use, two inputs (mix buffers 0 and 1)
    p[1] = 1;
    std::memcpy(p + 32, "MainAudioOut", 12);
    put<uint32_t>(p, 288, 2);
    p[293] = 1;
    p += 320;
    return total; // the performance record is zero
}

// A request that carries one copied handle (the work buffer's transfer memory): the special
// header after the two header words, the handle, then the raw data at the next 16 bytes.
DemoReply call_with_copy(GuestContext* ctx, const DemoServices& s, uint32_t handle, uint32_t command,
                         const std::vector<uint32_t>& payload, uint32_t copied) {
    uint32_t* m = reinterpret_cast<uint32_t*>(ctx->tpidrro);
    std::memset(m, 0, 0x100);
    std::vector<uint32_t> data = {0x49434653, 0, command, 0}; // "SFCI"
    data.insert(data.end(), payload.begin(), payload.end());
    m[0] = 4;
    m[1] = static_cast<uint32_t>(data.size() + 4) | 1u << 31;
    m[2] = 1u << 1; // one copied handle
    m[3] = copied;
    std::memcpy(m + 4, data.data(), 4 * data.size());
    DemoReply r;
    r.svc = s.svc(ctx, 0x21, {handle});
    if (r.svc != 0) return r;
    size_t pos = 2, moves = 0;
    if (m[1] >> 31) {
        const uint32_t special = m[2];
        moves = (special >> 5) & 15;
        pos = 3 + ((special & 1) ? 2 : 0) + ((special >> 1) & 15);
        if (moves) r.move_handle = m[pos];
        pos += moves;
    }
    const uint32_t* d = m + ((pos + 3) & ~size_t(3));
    r.result = d[0] == 0x4F434653 ? d[2] : 0xFFFFFFFFu; // "SFCO"
    r.words = d + 4;
    return r;
}

struct RendererDemo {
    GuestContext* ctx;
    const DemoServices& s;
    Layout at;

    DemoReply call(uint32_t handle, uint32_t command, const std::vector<uint32_t>& payload = {},
                   std::initializer_list<DemoBuffer> in = {}, std::initializer_list<DemoBuffer> out = {}) {
        return s.call(ctx, handle, command, payload, in, out);
    }
    bool ok(const DemoReply& r) const { return r.svc == 0 && r.result == 0; }
    uint32_t wait(uint32_t handle) {
        *reinterpret_cast<uint32_t*>(at.handles) = handle;
        return s.svc(ctx, 0x18, {0, at.handles, 1, kWaitNs});
    }
    uint32_t update(uint32_t renderer, bool first, const Pass& pass) {
        const uint32_t size = write_update(reinterpret_cast<uint8_t*>(at.input), at.pool, first, pass);
        DemoReply r =
            call(renderer, 4, {}, {{at.input, size}}, {{at.output, 0x2000}, {at.performance, 0x100}});
        return r.svc ? r.svc : r.result;
    }
    // The update output: header, pools (4 x 16), voice (16), sink (32), performance (16),
    // behaviour (176), render info (16).
    uint32_t error_count() const { return get<uint32_t>(at.output, 64 + 64 + 16 + 32 + 16 + 160); }
    uint64_t frames() const { return get<uint64_t>(at.output, 64 + 64 + 16 + 32 + 16 + 176); }

    struct Played {
        uint64_t size = 0, rendered = 0, played = 0;
    };
    struct Opened {
        uint32_t renderer = 0, event = 0, memory = 0;
    };
    // A renderer sized, opened on transfer memory, given its first update and started; 0, or
    // the step that failed (1 to 6).
    uint32_t open(uint32_t audren, const Pass& pass, Played& out, Opened& h) {
        std::vector<uint32_t> params(13);
        parameters(params.data(), pass);
        DemoReply sized = call(audren, 1, params);
        const uint64_t size = ok(sized) ? (sized.words[0] | uint64_t(sized.words[1]) << 32) : 0;
        if (size == 0 || size % 0x1000 != 0 || size > 0x10000) return 1;
        out.size = size;

        if (s.svc(ctx, 0x15, {0, at.work, size, 0}) != 0)
            return 2; // CreateTransferMemory, no access while lent
        const uint32_t memory = h.memory = static_cast<uint32_t>(ctx->x[1]);
        std::vector<uint32_t> open = params;
        open.push_back(0); // to offset 56: the work buffer size, then the applet resource user id
        open.push_back(static_cast<uint32_t>(size));
        open.push_back(static_cast<uint32_t>(size >> 32));
        open.push_back(0);
        open.push_back(0);
        DemoReply opened = call_with_copy(ctx, s, audren, 0, open, memory);
        const uint32_t renderer = h.renderer = opened.move_handle;
        if (!ok(opened) || renderer == 0) return 2;
        DemoReply queried = call(renderer, 7);
        h.event = queried.copy_handle;
        if (!ok(queried) || h.event == 0) return 3;

        int16_t* tone = reinterpret_cast<int16_t*>(at.pool);
        for (uint32_t i = 0; i < pass.length; ++i)
            tone[i] = static_cast<int16_t>(std::lround(16384.0 * std::sin(2.0 * kPi * i / pass.period)));
        if (update(renderer, true, pass) != 0) return 4;
        if (error_count() != 0 || get<uint32_t>(at.output, 64) != 5) return 5;
        DemoReply state = call(renderer, 3);
        if (!ok(call(renderer, 5)) || !ok(state = call(renderer, 3)) || state.words[0] != 0) return 6;
        return 0;
    }
    void close(const Opened& h) {
        s.svc(ctx, 0x16, {h.event});
        s.svc(ctx, 0x16, {h.renderer});
        s.svc(ctx, 0x16, {h.memory});
    }
    // One renderer opened, its voice played for the pass's rounds, stopped and closed; 0, or
    // the step that failed (1 to 8).
    uint32_t play(uint32_t audren, const Pass& pass, Played& out) {
        Opened h;
        if (uint32_t step = open(audren, pass, out, h)) return step;
        const uint32_t renderer = h.renderer;
        DemoReply state;
        for (uint32_t round = 0; round < pass.rounds; ++round) {
            if (wait(h.event) != 0) return 7;
            if (update(renderer, false, pass) != 0 || error_count() != 0) return 7;
        }
        out.rendered = frames();
        out.played = get<uint64_t>(at.output, 64 + 64); // the voice's played samples
        if (out.rendered < pass.rounds || out.played < uint64_t(pass.rounds - 2) * pass.samples) return 7;
        if (!ok(call(renderer, 6)) || !ok(state = call(renderer, 3)) || state.words[0] != 1) return 8;
        close(h);
        return 0;
    }

    uint32_t run(uint32_t sm) {
        uint32_t result = 0;
        const uint32_t audren = s.get_service(ctx, sm, "audren:u", result);
        if (result != 0 || audren == 0) return 130;
        Played main, upsampled;
        if (uint32_t step = play(audren, kMain, main)) return 130 + step;
        // A 32 kHz renderer: its 160-sample frames reach the 48 kHz device through the upsampler.
        if (uint32_t step = play(audren, kUpsampled, upsampled)) return 160 + step;
        const uint64_t size = main.size, rendered = main.rendered, played = main.played;

        DemoReply device = call(audren, 2);
        if (!ok(device) || device.move_handle == 0) return 139;
        std::memset(reinterpret_cast<void*>(at.names), 0, 0x1000);
        DemoReply listed = call(device.move_handle, 0, {}, {}, {{at.names, 0x1000}});
        const uint32_t count = ok(listed) ? listed.words[0] : 0; // the words last until the next request
        DemoReply active = call(device.move_handle, 3, {}, {}, {{at.names + 0x400, 256}});
        // Docked consoles play on the TV, handheld ones on the speaker.
        const char* name = reinterpret_cast<const char*>(at.names + 0x400);
        const bool names =
            count == 3 && ok(active) &&
            (std::strcmp(name, "AudioTvOutput") == 0 || std::strcmp(name, "AudioBuiltInSpeakerOutput") == 0);
        s.svc(ctx, 0x16, {device.move_handle});
        s.svc(ctx, 0x16, {audren});
        if (!names) return 139;

        char line[512];
        std::snprintf(
            line, sizeof line,
            "demo: renderer: audren:u sized the REV11 work buffer 0x%llx, opened renderer on its transfer "
            "memory; the pool attached (state 5), no error entries; %u rounds on the frame event, %llu "
            "frames rendered, the 1 kHz voice played %llu samples; stopped; a 32 kHz renderer played its 500 "
            "Hz voice "
            "for %llu frames through the upsampler; the device service lists 3 names, active %s",
            static_cast<unsigned long long>(size), kRounds, static_cast<unsigned long long>(rendered),
            static_cast<unsigned long long>(played), static_cast<unsigned long long>(upsampled.rendered),
            name);
        s.print(ctx, line);
        return 0;
    }
};

} // namespace

uint32_t run_renderer_demo(GuestContext* ctx, uint32_t sm, const DemoServices& services, uint64_t memory) {
    return RendererDemo{ctx, services, Layout(memory)}.run(sm);
}

uint32_t open_renderer_beside(GuestContext* ctx, uint32_t sm, const DemoServices& services, uint64_t memory,
                              RendererBeside& out) {
    RendererDemo demo{ctx, services, Layout(memory)};
    uint32_t result = 0;
    out.audren = services.get_service(ctx, sm, "audren:u", result);
    if (result != 0 || out.audren == 0) return 1;
    RendererDemo::Played played;
    RendererDemo::Opened h;
    uint32_t step = demo.open(out.audren, kBeside, played, h);
    out.renderer = h.renderer;
    out.event = h.event;
    out.memory = h.memory;
    // Its voice plays on by itself (the wave buffer loops); the other part begins once it has
    // played for the pass's rounds.
    for (uint32_t round = 0; step == 0 && round < kBeside.rounds; ++round)
        if (demo.wait(h.event) != 0) step = 7;
    return step;
}

void close_renderer_beside(GuestContext* ctx, const DemoServices& services, const RendererBeside& r) {
    RendererDemo{ctx, services, Layout(0)}.close({r.renderer, r.event, r.memory});
    services.svc(ctx, 0x16, {r.audren});
}
