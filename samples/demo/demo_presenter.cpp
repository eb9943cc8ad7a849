/*
 * Presents frames from a second guest thread while the main thread does other work.
 * start_demo_presenter creates an event and a thread that enters at nnMain with the presenter's
 * role in X0, then waits until demo_presenter_main signals its first attempt. The thread goes on
 * sleeping and presenting until stop_demo_presenter sets g_stop, waits for the thread to end and
 * prints the count. The two sides share the globals below, and g_work and g_started_write have to
 * be set before the thread starts.
 */
#include "demo_presenter.h"

#include "demo_present.h"
#include "demo_settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kFrameNs = 16000000;
constexpr uint64_t kPresenterRole = 0xDE300300u; // nnMain's X0 for the presenter
constexpr int64_t kStartWaitNs = -1; // no limit: the presenter signals after its first present either way
constexpr uint64_t kTextOffset = 0xB8000; // the presenter's own debug text, past the window's memory

std::atomic<bool> g_stop{false};
std::atomic<uint32_t> g_presented{0};
uint64_t g_work = 0;
uint32_t g_started_write = 0; // signalled after the first present
uint32_t g_thread = 0;

// Arguments fill X0 upwards and the result is the low half of X0. Further results stay in X1 and
// X2 only until the next call.
uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

// Its own text buffer: the main thread's debug text may be in use meanwhile.
void print(GuestContext* ctx, const char* text) {
    char* buffer = reinterpret_cast<char*>(g_work + kTextOffset);
    const size_t n = std::strlen(text) < 1023 ? std::strlen(text) : 1023;
    std::memcpy(buffer, text, n);
    svc(ctx, 0x27, {reinterpret_cast<uint64_t>(buffer), n});
}

bool truthy(const std::string& v) {
    return v == "1" || v == "true" || v == "yes" || v == "on";
}

// A window run: the runtime would have stopped at its window otherwise.
bool run_has_window() {
    // The nvn setting rules the window out only as "false" or "0"; another value, such as "no",
    // leaves it on.
    const std::string gfx = demo_run_setting("boot", "gfx");
    return !demo_headless_argument() && !truthy(demo_run_setting("gfx", "headless")) && gfx != "headless" &&
           gfx != "none" && demo_run_setting("boot", "nvn") != "false" &&
           demo_run_setting("boot", "nvn") != "0";
}

} // namespace

void demo_presenter_main(GuestContext* ctx) {
    DemoFrames* frames = open_demo_frames(ctx, g_work);
    // Set before the signal, so the main thread reads the final outcome of the first frame once
    // its wait ends.
    if (frames && present_demo_frame(frames)) g_presented = 1;
    svc(ctx, 0x11, {g_started_write}); // the main thread goes on either way
    if (!g_presented) {
        print(ctx, "demo: frames: the presenter could not present its first frame");
        close_demo_frames(frames);
        return;
    }
    while (!g_stop.load()) {
        // The sleep comes on top of the time a present takes, so the interval is at least 16 ms.
        svc(ctx, 0x0B, {kFrameNs});
        if (!present_demo_frame(frames)) break;
        g_presented.fetch_add(1);
    }
    close_demo_frames(frames);
}

bool start_demo_presenter(GuestContext* ctx, const DemoGuest& g, uint64_t work, uint64_t stack_top) {
    if (!run_has_window() || truthy(demo_run_setting("test", "deterministic"))) return false;
    g_work = work;
    if (g.svc(ctx, 0x45, {}) != 0) return false; // CreateEvent
    g_started_write = static_cast<uint32_t>(ctx->x[1]);
    const uint32_t started_read = static_cast<uint32_t>(ctx->x[2]);
    if (g.svc(ctx, 0x08,
              {0, demo_symbol("nnMain"), kPresenterRole, stack_top, 44, static_cast<uint64_t>(-2)}) != 0)
        return false;
    g_thread = static_cast<uint32_t>(ctx->x[1]);
    if (g.svc(ctx, 0x09, {g_thread}) != 0) return false;
    // At 0xB8800 the list lies past the presenter's text, which ends before 0xB8400, and past the
    // 0xB2000 bytes that open_demo_frames clears while this wait is under way.
    auto* wait_list = reinterpret_cast<uint32_t*>(work + kTextOffset + 0x800);
    *wait_list = started_read;
    g.svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(wait_list), 1, static_cast<uint64_t>(kStartWaitNs)});
    g.svc(ctx, 0x16, {started_read});
    g.svc(ctx, 0x16, {g_started_write});
    if (g_presented.load())
        g.debug_print(ctx, "demo: frames: the first frame is presented; a frame about every 16 ms while the "
                           "areas work");
    // When the first frame failed this is false but g_thread stays set, so stop_demo_presenter
    // still waits for the thread and closes its handle.
    return g_presented.load() != 0;
}

void stop_demo_presenter(GuestContext* ctx, const DemoGuest& g) {
    if (!g_thread) return;
    // Has to come before the wait, which has no time limit; the thread sees it after at most one
    // more sleep and present.
    g_stop = true;
    auto* wait_list = reinterpret_cast<uint32_t*>(g_work + kTextOffset + 0x800);
    *wait_list = g_thread;
    g.svc(ctx, 0x18, {0, reinterpret_cast<uint64_t>(wait_list), 1, static_cast<uint64_t>(kStartWaitNs)});
    g.svc(ctx, 0x16, {g_thread});
    g_thread = 0;
    g.debug_print(ctx, "demo: frames: %u frames presented while the areas worked", g_presented.load());
}

bool demo_presenter_role(uint64_t x0) {
    // The low byte is ignored: 0xDE300305 matches, 0xDE300400 does not. The mask is 32 bits wide,
    // so the upper half of X0 is ignored as well.
    return (x0 & 0xFFFFFF00u) == kPresenterRole;
}
