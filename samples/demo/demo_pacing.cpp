// The display part: "vi:u" gives the application display service; the guest opens "Default",
// makes a stray layer and checks its native-window parcel, asks the resolution and the vsync
// event, and waits on the event thirty times. It prints the guest time the waits took; no check
// depends on it.
#include "demo_pacing.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kWaitNs = ~0ull; // no limit, as a game waits: a tick comes every 16.7 ms
constexpr int kWaits = 30;

uint64_t u64_at(const uint32_t* words, int index) {
    return words ? static_cast<uint64_t>(words[2 * index]) | static_cast<uint64_t>(words[2 * index + 1]) << 32
                 : 0;
}

} // namespace

uint32_t run_pacing_demo(GuestContext* ctx, uint32_t sm, const DemoServices& s) {
    uint32_t r = 0;
    const uint32_t root = s.get_service(ctx, sm, "vi:u", r);
    if (r != 0 || root == 0) return 190;
    uint32_t handles[4] = {root, 0, 0, 0};
    auto close_all = [&] {
        for (uint32_t h : handles)
            if (h) s.svc(ctx, 0x16, {h});
    };
    auto check = [&]() -> uint32_t {
        DemoReply d = s.call(ctx, root, 0, {}, {}, {}); // GetDisplayService
        if (d.svc || d.result || !d.move_handle) return 191;
        const uint32_t display = handles[1] = d.move_handle;
        std::vector<uint32_t> name(16, 0);
        std::memcpy(name.data(), "Default", 7);
        d = s.call(ctx, display, 1010, name, {}, {}); // OpenDisplay
        if (d.svc || d.result || u64_at(d.words, 0) != 0) return 192;
        // CreateStrayLayer writes the 60-byte native window parcel naming its binder.
        auto* parcel = reinterpret_cast<uint8_t*>(s.memory);
        std::memset(parcel, 0xCD, 64);
        d = s.call(ctx, display, 2030, {}, {}, {{s.memory, 60}});
        if (d.svc || d.result || u64_at(d.words, 1) != 60) return 193;
        const uint64_t layer = u64_at(d.words, 0);
        uint32_t head[6];
        std::memcpy(head, parcel, sizeof head);
        const uint32_t want[6] = {0x28, 0x10, 4, 0x38, 2, 1};
        if (std::memcmp(head, want, sizeof want) != 0 || std::memcmp(parcel + 40, "dispdrv", 8) != 0 ||
            parcel[60] != 0xCD)
            return 194;
        const uint32_t binder = parcel[24];
        d = s.call(ctx, display, 1102, {}, {}, {}); // GetDisplayResolution
        if (d.svc || d.result) return 195;
        const uint64_t width = u64_at(d.words, 0), height = u64_at(d.words, 1);
        if (!((width == 1280 && height == 720) || (width == 1920 && height == 1080))) return 195;
        d = s.call(ctx, display, 5202, {}, {}, {}); // GetDisplayVsyncEvent
        if (d.svc || d.result || !d.copy_handle) return 196;
        const uint32_t vsync = handles[2] = d.copy_handle;
        auto* wait_list = reinterpret_cast<uint32_t*>(s.memory + 0x100);
        wait_list[0] = vsync;
        s.svc(ctx, 0x1E, {}); // GetSystemTick
        const uint64_t t0 = ctx->x[0];
        for (int i = 0; i < kWaits; ++i) {
            if (s.svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(wait_list), 1, kWaitNs}) != 0) return 197;
            if (s.svc(ctx, 0x17, {vsync}) != 0) return 198; // ResetSignal: the next wait takes the next tick
        }
        s.svc(ctx, 0x1E, {});
        const uint64_t t1 = ctx->x[0];
        d = s.call(ctx, display, 2031, {static_cast<uint32_t>(layer), static_cast<uint32_t>(layer >> 32)}, {},
                   {});
        if (d.svc || d.result) return 199;
        char line[256];
        std::snprintf(
            line, sizeof line,
            "demo: vi: display \"Default\" %llux%llu, stray layer %llx on binder %u with its native window, "
            "%d vsync waits took %llu guest ticks",
            static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
            static_cast<unsigned long long>(layer), binder, kWaits, static_cast<unsigned long long>(t1 - t0));
        s.print(ctx, line);
        return 0;
    };
    const uint32_t failed = check();
    close_all();
    return failed;
}
