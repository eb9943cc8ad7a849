// The demo's Joy-Con 2 mouse part, as a game sets it up: a transfer memory of 36 464 bytes
// handed to InitializeNmouse, the pointer range read back, then samples read out of the block's
// rings by their sequence words. No frame records reach the mouse here, so it stays lifted; a
// pointer position set by the game shows in the next sample, clamped to the range. Checks 120-129.
#include "demo_lifted.h"

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace {

constexpr uint64_t kBlockSize = 36464, kBlockPages = 0x9000;
constexpr uint64_t kRings = 0x220, kRingStride = 0x818, kEntry = 0x78;
constexpr uint64_t kWaitPasses = 4000; // 20 s of the hid update thread's passes

struct Sample {
    uint64_t number = 0;
    int32_t x = 0, y = 0, w = 0, h = 0;
    uint32_t buttons = 0, attributes = 0;
    bool operator==(const Sample&) const = default;
};

uint64_t load64(uint64_t address) {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(address)).load(std::memory_order_acquire);
}

// The newest sample of ring k, by its sequence words; false before the first.
bool read_sample(uint64_t block, int k, Sample& out) {
    const uint64_t ring = block + kRings + k * kRingStride;
    for (;;) {
        const uint64_t entry = ring + 0x20 + (load64(ring + 0x10) % 17) * kEntry;
        const uint64_t before = load64(entry);
        if (before == 0) return false;
        if (before & 1) continue;
        const uint64_t pos = load64(entry + 0x18), range = load64(entry + 0x20), bits = load64(entry + 0x30);
        Sample s{load64(entry + 0x10), int32_t(pos),   int32_t(pos >> 32),  int32_t(range),
                 int32_t(range >> 32), uint32_t(bits), uint32_t(bits >> 32)};
        if (load64(entry) != before) continue;
        out = s;
        return true;
    }
}

struct Caller {
    GuestContext* ctx;
    const DemoGuest& g;
    const uint32_t* words = nullptr;

    // A CMIF request, with one copied handle when `handle` is not 0; false unless it succeeded.
    bool call(uint32_t session, uint32_t command, std::initializer_list<uint32_t> payload = {},
              uint32_t handle = 0) {
        auto* m = reinterpret_cast<uint32_t*>(ctx->tpidrro);
        std::memset(m, 0, 0x100);
        m[0] = 4;
        size_t pos = 2;
        if (handle) {
            m[2] = 1u << 1; // one copied handle
            m[3] = handle;
            pos = 4;
        }
        std::vector<uint32_t> data = {0x49434653, 0, command, 0};
        data.insert(data.end(), payload.begin(), payload.end());
        m[1] = static_cast<uint32_t>(data.size() + 4) | (handle ? 1u << 31 : 0);
        std::memcpy(m + ((pos + 3) & ~size_t(3)), data.data(), 4 * data.size());
        if (g.svc(ctx, 0x21, {session}) != 0) return false;
        const uint32_t* d = g.reply_data(ctx);
        words = d + 4;
        return d[0] == 0x4F434653 && d[2] == 0;
    }
};

} // namespace

uint32_t run_jc2_mouse_demo(GuestContext* ctx, uint32_t sm, const DemoGuest& g) {
    uint32_t r = 0;
    std::vector<uint32_t> handles;
    auto keep = [&](uint32_t h) {
        if (h) handles.push_back(h);
        return h;
    };
    const uint64_t block = g.scratch;
    auto check = [&]() -> uint32_t {
        Caller c{ctx, g};
        uint32_t hid = keep(g.get_service(ctx, sm, "hid", r));
        if (r != 0 || hid == 0 || !c.call(hid, 0))
            return 120; // CreateAppletResource keeps the passes running
        keep(g.reply_move_handle(ctx));
        std::memset(reinterpret_cast<void*>(block), 0xA5, kBlockPages);
        if (g.svc(ctx, 0x15, {0, block, kBlockPages, 0}) != 0) return 121; // CreateTransferMemory
        uint32_t memory = keep(static_cast<uint32_t>(ctx->x[1]));
        if (!c.call(hid, 3139, {0, 0, 0, 0, 0, 0, uint32_t(kBlockSize), 0}, memory))
            return 122; // InitializeNmouse(0, 0)
        if (!c.call(hid, 3133) || c.words[0] != 1920 || c.words[1] != 1080)
            return 123; // GetNmousePointerRanges

        Sample s0{}, s1{};
        while (!read_sample(block, 0, s0)) // the first sample: the run's deadline bounds this wait
            g.svc(ctx, 0x0B, {1000000});
        if (s0.x != 960 || s0.y != 540 || s0.attributes != 0 || s0.w != 1920) return 124;
        // Ring 1 gets the same sample in the same pass: read both until they agree.
        bool agree = false;
        for (PassBudget budget(kWaitPasses); budget.left(s0.number);) {
            if ((agree = read_sample(block, 0, s0) && read_sample(block, 1, s1) && s0 == s1)) break;
            g.svc(ctx, 0x0B, {1000000});
        }
        if (!agree) return 125;
        Sample none{};
        if (read_sample(block, 2, none) || load64(block + kRings + 2 * kRingStride + 0x18) != 0) return 126;

        if (!c.call(hid, 3140, {uint32_t(-5), 900, 0, 0, 0, 0})) return 127; // SetNmousePointerPosition
        Sample after{}, next{};
        read_sample(block, 0, after);
        bool moved = false;
        for (PassBudget budget(kWaitPasses); budget.left(next.number);) {
            if ((moved = read_sample(block, 0, next) && next.number > after.number)) break;
            g.svc(ctx, 0x0B, {1000000});
        }
        if (!moved || next.x != 0 || next.y != 900) return 127;
        if (!c.call(hid, 3131)) return 128; // FinalizeNmouse
        g.debug_print(
            ctx,
            "demo: jc2 mouse: range %dx%d, pointer %d,%d lifted (attributes %u) in rings 0 and 1, ring 2 "
            "empty; SetNmousePointerPosition(-5, 900) gave %d,%d at sample %llu",
            s0.w, s0.h, s0.x, s0.y, s0.attributes, next.x, next.y,
            static_cast<unsigned long long>(next.number));
        return 0;
    };
    uint32_t failed = check();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        g.svc(ctx, 0x16, {*it});
    return failed;
}
