// The demo's input part, as a game reads its pads: "hid" gives an IHidServer session, the applet
// resource hands out the hid shared memory, the guest maps it, tells the service which styles
// and players it supports, activates the pads and then only reads rings out of the mapped
// block. The run's [boot] press holds A for a while; the guest waits until player 1's rings
// show it, then its release. Checks 90-99.
#include "demo_lifted.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

// Where the guest maps the block: a free stretch of its alias region.
constexpr uint64_t kHidWindow = 0x6000400000ull;
constexpr uint64_t kHidSize = 0x40000;
constexpr uint64_t kNpadEntries = 0x9A00, kNpadEntrySize = 0x5000;
constexpr uint64_t kStateRings = 0x28, kStateRingStride = 0x350, kStateEntry = 0x30;
constexpr uint64_t kButtonA = 1;
constexpr uint64_t kPressWaitPasses = 4000; // a run without the press gives up (20 s of passes)

struct Buffer {
    uint64_t address, size;
};

struct Client {
    GuestContext* ctx;
    const DemoGuest& g;
    uint32_t result = 0;
    const uint32_t* words = nullptr;

    // A CMIF request with input buffers as A descriptors; false when the call or the service failed.
    bool call(uint32_t handle, uint32_t command, std::initializer_list<uint32_t> payload = {},
              std::initializer_list<Buffer> in = {}) {
        auto* m = reinterpret_cast<uint32_t*>(ctx->tpidrro);
        std::memset(m, 0, 0x100);
        m[0] = 4u | static_cast<uint32_t>(in.size()) << 20;
        size_t pos = 2;
        for (const Buffer& b : in) {
            m[pos++] = static_cast<uint32_t>(b.size);
            m[pos++] = static_cast<uint32_t>(b.address);
            m[pos++] = static_cast<uint32_t>(((b.address >> 36) & 7) << 2 | ((b.size >> 32) & 15) << 24 |
                                             ((b.address >> 32) & 15) << 28);
        }
        std::vector<uint32_t> data = {0x49434653, 0, command, 0};
        data.insert(data.end(), payload.begin(), payload.end());
        m[1] = static_cast<uint32_t>(data.size() + 4);
        std::memcpy(m + ((pos + 3) & ~size_t(3)), data.data(), 4 * data.size());
        result = g.svc(ctx, 0x21, {handle});
        if (result != 0) return false;
        const uint32_t* d = g.reply_data(ctx);
        if (d[0] != 0x4F434653) return (result = 0xFFFFFFFFu), false;
        result = d[2];
        words = d + 4;
        return result == 0;
    }
};

uint64_t load64(uint64_t address) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(address)).load(std::memory_order_acquire);
}

struct PadSample {
    uint64_t sample = 0, buttons = 0, attributes = 0;
};

// The newest entry of a state ring, taken by its sequence words: retried while it is odd or
// changes under the copy. False before the first entry.
bool read_newest(uint64_t ring, PadSample& out) {
    for (;;) {
        const uint64_t newest = load64(ring + 0x10) % 17;
        const uint64_t entry = ring + 0x20 + newest * kStateEntry;
        const uint64_t before = load64(entry);
        if (before == 0) return false;
        if (before & 1) continue;
        PadSample s{load64(entry + 8), load64(entry + 0x10), load64(entry + 0x28) & 0xFFFFFFFFu};
        if (load64(entry) != before) continue;
        out = s;
        return true;
    }
}

uint64_t state_ring(int position, int k) {
    return kHidWindow + kNpadEntries + position * kNpadEntrySize + kStateRings + k * kStateRingStride;
}

} // namespace

bool demo_player1_buttons(uint64_t& buttons, uint64_t& sample) {
    PadSample s{};
    if (!read_newest(state_ring(0, 0), s)) return false;
    buttons = s.buttons;
    sample = s.sample;
    return true;
}

uint32_t run_input_demo(GuestContext* ctx, uint32_t sm, const DemoGuest& g) {
    uint32_t r = 0;
    std::vector<uint32_t> handles;
    auto keep = [&](uint32_t h) {
        if (h) handles.push_back(h);
        return h;
    };
    auto check = [&]() -> uint32_t {
        Client c{ctx, g};
        uint32_t hid = keep(g.get_service(ctx, sm, "hid", r));
        if (r != 0 || hid == 0) return 90;
        if (!c.call(hid, 0)) return 91; // CreateAppletResource
        // The applet resource stays open, as a game keeps it: while it lives the service goes on
        // writing the pads into the block (the harness part reads them after each frame).
        uint32_t resource = g.reply_move_handle(ctx);
        if (resource == 0 || !c.call(resource, 0)) return 91; // GetSharedMemoryHandle
        uint32_t memory = keep(g.reply_copy_handle(ctx));
        if (memory == 0 || g.svc(ctx, 0x13, {memory, kHidWindow, kHidSize, 1}) != 0)
            return 92; // MapSharedMemory

        auto* ids = reinterpret_cast<uint32_t*>(g.scratch);
        ids[0] = 0;
        ids[1] = 0x20;
        if (!c.call(hid, 100, {0x3}) || !c.call(hid, 102, {}, {{g.scratch, 8}}) || !c.call(hid, 103))
            return 93;
        if (!c.call(hid, 106, {0})) return 94; // AcquireNpadStyleSetUpdateEventHandle
        uint32_t event = keep(g.reply_copy_handle(ctx));
        auto* wait_list = reinterpret_cast<uint32_t*>(g.scratch + 0x100);
        *wait_list = event;
        if (event == 0 || g.svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(wait_list), 1, 0}) != 0) return 94;

        // Player 1 by the rings, until A shows in rings 0 and 6, then until it is released.
        PadSample first{}, last{};
        bool pressed = false, released = false;
        uint64_t pressed_at = 0, released_at = 0;
        for (PassBudget budget(kPressWaitPasses); !released && budget.left(last.sample);) {
            PadSample full{}, any{};
            if (read_newest(state_ring(0, 0), full) && read_newest(state_ring(0, 6), any)) {
                if (first.sample == 0) first = full;
                last = full;
                for (int k = 1; k <= 5; ++k) {
                    PadSample other{};
                    if (read_newest(state_ring(0, k), other) && (other.buttons != 0 || other.attributes != 0))
                        return 96;
                }
                const bool a = (full.buttons & kButtonA) && (any.buttons & kButtonA);
                if (!pressed && a) {
                    pressed = true;
                    pressed_at = full.sample;
                } else if (pressed && !(full.buttons & kButtonA) && !(any.buttons & kButtonA)) {
                    released = true;
                    released_at = full.sample;
                }
            }
            g.svc(ctx, 0x0B, {1000000});
        }
        if (!released) return 95;
        const uint32_t style0 = *reinterpret_cast<const uint32_t*>(kHidWindow + kNpadEntries);
        const uint32_t style8 =
            *reinterpret_cast<const uint32_t*>(kHidWindow + kNpadEntries + 8 * kNpadEntrySize);
        if (style0 != 1 || style8 != 0) return 97;
        if (last.sample <= first.sample) return 97;

        if (!c.call(hid, 108, {4})) return 98; // GetPlayerLedPattern
        const uint64_t led = c.words[0] | static_cast<uint64_t>(c.words[1]) << 32;
        if (led != 0x9) return 98;
        const uint32_t handle = 0x00000103; // player 2's left motor of a Joy-Con-type device
        const uint32_t value[4] = {0x3F000000, 0x43200000, 0x3E800000, 0x43480000}; // .5 160 Hz, .25 200 Hz
        if (!c.call(hid, 201, {handle, value[0], value[1], value[2], value[3]})) return 99;
        if (!c.call(hid, 202, {handle}) || std::memcmp(c.words, value, 16) != 0) return 99;
        g.debug_print(
            ctx,
            "demo: input: hid mapped at 0x%llx; player 1 style set %u, A pressed at sample %llu and "
            "released at %llu in rings 0 and 6, rings 1-5 empty; handheld entry style set %u; "
            "samples %llu..%llu; LED pattern of player 5 0x%llx; vibration value read back",
            static_cast<unsigned long long>(kHidWindow), style0, static_cast<unsigned long long>(pressed_at),
            static_cast<unsigned long long>(released_at), style8,
            static_cast<unsigned long long>(first.sample), static_cast<unsigned long long>(last.sample),
            static_cast<unsigned long long>(led));
        // The block stays mapped, as a game keeps it: the update thread may be writing it now.
        return 0;
    };
    uint32_t failed = check();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        g.svc(ctx, 0x16, {*it});
    return failed;
}
