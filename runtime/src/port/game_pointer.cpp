/*
 * Reads the game's mouse block from guest memory, decodes it into a snapshot and writes a few
 * fields back so that the mouse mode changes with the surface contact. place_game_pointer drives
 * this: it takes a snapshot, lets switch_at_once change the block, takes a second snapshot, then
 * counts and logs. install_game_pointer has to supply the base first, since a zero base makes
 * place_game_pointer return at once. The state and the host callbacks are plain globals with no
 * lock, so the calls must not overlap.
 */
#include "port/game_pointer.h"

#include "core/log.h"
#include "core/run_mode.h"
#include "port/menu_patch.h"
#include "services/hid/hid_nmouse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zelk::port {
namespace {

// A side's two float counters lie 16 bytes before its four flag bytes: 0x4C and 0x5C for A, 0xAC
// and 0xBC for B.
constexpr uint64_t kSideA = 0x5C, kSideB = 0xBC, kCountersA = 0x4C, kCountersB = 0xAC, kPointer = 0xDC;
constexpr size_t kBlockSize = 256;
// Side bytes: forced, allowed, engaged, present.
constexpr int kForced = 0, kAllowed = 1, kEngaged = 2, kPresent = 3;

struct State {
    uint64_t base = 0;
    bool switch_now = true;
    uint64_t frames = 0, active_frames = 0, entries = 0, exits = 0, on_at_once = 0, off_at_once = 0;
    bool surface = false, prev_active = false, reported = false;
    uint64_t lifts = 0;
    uint32_t trace = 0;
};
State g;
PointerHostOps g_host;

float f32(const uint8_t* b, size_t at) {
    float v;
    std::memcpy(&v, b + at, 4);
    return v;
}
int32_t i32(const uint8_t* b, size_t at) {
    int32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
}

// Two reads lead to the block: the word at base + kControllerPointer, then the word that one
// points to, which is the object holding the block. The result is 0 unless the whole 256 bytes are
// mapped, so callers test for 0 before they touch it.
uint64_t mouse_block() {
    const uint64_t p = read_u64_or0(g.base + kControllerPointer);
    const uint64_t object = p ? read_u64_or0(p) : 0;
    return object && guest_mapped(object + kMouseBlock, kBlockSize) ? object + kMouseBlock : 0;
}

double wide() {
    const double k = g_host.wide_factor ? g_host.wide_factor() : 1.0;
    return k > 0 ? k : 1.0;
}

void switch_at_once(uint64_t block, const GamePointerState& s) {
    const hid::Jc2Published& jc2 = hid::jc2_published();
    const bool on_surface = jc2.engaged.load();
    const uint64_t lifts = jc2.lift_count.load();
    // A changed count marks a lift since the last call, so the switch-off below runs once for a
    // lift and not on every frame the mouse stays in the air.
    const bool lifted = lifts != g.lifts;
    g.lifts = lifts;
    uint8_t a[4] = {}, b[4] = {};
    read_guest(block + kSideA, a, 4);
    read_guest(block + kSideB, b, 4);
    if (s.enabled && on_surface && a[kAllowed] && !a[kForced] && !a[kEngaged]) {
        // The frames-on-surface counter at the game's own threshold: the mode comes on at its next update.
        write_guest(block + kCountersA + 4, &s.on_frames, 4);
        // g.surface still holds the previous call's contact. The pointer is therefore placed at
        // the touch and not moved again, while the counter write above repeats until the engaged
        // byte is set.
        if (!g.surface) {
            ++g.on_at_once;
            double x = 0, y = 0;
            if (g_host.picture_pointer && g_host.picture_pointer(&x, &y)) {
                int32_t p[2];
                picture_to_game_pointer(x, y, wide(), p);
                write_guest(block + kPointer, p, sizeof p);
                if (deterministic_run())
                    log_message(
                        LOG_INFO, "qorn",
                        "game pointer placed at the Windows pointer: %.3f,%.3f on the picture -> %d,%d", x, y,
                        p[0], p[1]);
            }
        }
    }
    if (s.enabled && !on_surface && lifted) {
        for (uint64_t side : {kSideA, kSideB}) {
            uint8_t bytes[4] = {};
            read_guest(block + side, bytes, 4);
            if (!bytes[kAllowed] || bytes[kForced] || !bytes[kEngaged]) continue;
            const uint8_t zero = 0;
            // The counters are cleared together with the engaged byte, since a frames-on-surface
            // count left at the threshold would still meet the condition for switching on.
            const float counters[2] = {0, 0};
            write_guest(block + side + kEngaged, &zero, 1);
            write_guest(block + (side == kSideA ? kCountersA : kCountersB), counters, sizeof counters);
            ++g.off_at_once;
        }
    }
    g.surface = on_surface;
    // s was taken before the writes above, so the desktop pointer starts to follow on the first
    // call whose incoming snapshot is already active.
    if (s.enabled && s.active && g_host.warp_to_picture) {
        double x = 0, y = 0;
        game_pointer_to_picture(s.pointer, wide(), &x, &y);
        g_host.warp_to_picture(x, y);
    }
}

void trace_movement(const GamePointerState& s) {
    if (!deterministic_run() || !s.active || (s.movement[0] == 0 && s.movement[1] == 0)) return;
    float processed[4] = {};
    int32_t situation = -1;
    if (const uint64_t ip = read_u64_or0(g.base + kInputProcessor)) {
        read_guest(ip + 0x208, processed, sizeof processed);
        const uint64_t map = read_u64_or0(ip + 0xA0), start = read_u64_or0(ip + 0xB8),
                       size = read_u64_or0(ip + 0xC0);
        if (map && size) {
            // The queue is stored in blocks of 1024 four-byte entries, and this finds its newest
            // one. With start 1000 and size 30 the index is 1029, which is entry 5 of block 1. The
            // test for a non-zero size keeps the index from wrapping.
            const uint64_t index = start + size - 1;
            const uint64_t block = read_u64_or0(map + 8 * (index / 1024));
            uint32_t v = 0;
            if (block && read_u32(block + 4 * (index % 1024), &v)) situation = static_cast<int32_t>(v);
        }
    }
    // Only calls with movement in an active mode get this far, so the event number counts
    // movements and not frames.
    if (!movement_event_logged(++g.trace)) return;
    log_message(LOG_INFO, "qorn",
                "game mouse movement %d,%d pointer %d,%d; processed %.1f %.1f %.1f %.1f situation %d",
                s.movement[0], s.movement[1], s.pointer[0], s.pointer[1], processed[0], processed[1],
                processed[2], processed[3], situation);
}

} // namespace

GamePointerState mouse_block_state(const uint8_t* b) {
    GamePointerState s;
    s.valid = true;
    const uint8_t* a = b + kSideA;
    const uint8_t* c = b + kSideB;
    s.enabled = b[0xE4] == 1;
    s.forced_any = a[kForced] || c[kForced];
    s.allowed = a[kAllowed] != 0;
    // A side must be present to be active. Forced is then enough by itself; otherwise enabled,
    // allowed and engaged must all hold.
    auto side_active = [&](const uint8_t* side) {
        return side[kPresent] == 1 && (side[kForced] || (s.enabled && side[kAllowed] && side[kEngaged]));
    };
    s.active = side_active(a) || side_active(c);
    s.movement[0] = i32(b, 0x3C);
    s.movement[1] = i32(b, 0x40);
    s.pointer[0] = i32(b, kPointer);
    s.pointer[1] = i32(b, kPointer + 4);
    s.on_frames = f32(b, 0xC8);
    s.move_square = f32(b, 0xCC);
    s.six_axis = f32(b, 0xD0);
    s.six_axis_frames = f32(b, 0xD4);
    s.off_frames = f32(b, 0xD8);
    return s;
}

GamePointerState game_pointer_state() {
    uint8_t block[kBlockSize];
    const uint64_t at = g.base ? mouse_block() : 0;
    // The block is copied out in one read and decoded from the copy. On failure the returned state
    // has valid false, which callers must test before they use the zeros.
    if (!at || !read_guest(at, block, sizeof block)) return {};
    GamePointerState s = mouse_block_state(block);
    s.frames = g.frames;
    s.active_frames = g.active_frames;
    s.entries = g.entries;
    s.exits = g.exits;
    s.on_at_once = g.on_at_once;
    s.off_at_once = g.off_at_once;
    return s;
}

void set_pointer_host_ops(const PointerHostOps& ops) {
    g_host = ops;
}

// Only x is widened, about the centre of the picture. With k = 1.25, x = 0.75 becomes 0.8125 and
// gives 1560, while x = 1.0 becomes 1.125, or 2160, and is held at 1920. Clamping comes before the
// cast so that a far-off point still fits the integer.
void picture_to_game_pointer(double x, double y, double k, int32_t out[2]) {
    const double wx = (x - 0.5) * k + 0.5;
    out[0] = static_cast<int32_t>(std::clamp(wx * kGameSpaceWidth, 0.0, double(kGameSpaceWidth)));
    out[1] = static_cast<int32_t>(std::clamp(y * kGameSpaceHeight, 0.0, double(kGameSpaceHeight)));
}

// The inverse of picture_to_game_pointer, without a clamp: 1560 with k = 1.25 gives 0.75 again. A
// factor of zero or less counts as 1 to keep the division valid.
void game_pointer_to_picture(const int32_t pointer[2], double k, double* x, double* y) {
    *x = (pointer[0] / double(kGameSpaceWidth) - 0.5) / (k > 0 ? k : 1.0) + 0.5;
    *y = pointer[1] / double(kGameSpaceHeight);
}

bool movement_event_logged(uint64_t event) {
    return event >= 1 && (event <= 40 || (event <= 400 && event % 10 == 0));
}

void install_game_pointer(uint64_t game_base, bool switch_now) {
    g.base = game_base;
    g.switch_now = switch_now;
}

void place_game_pointer() {
    if (!g.base) return;
    const uint64_t block = mouse_block();
    GamePointerState s = game_pointer_state();
    if (!block || !s.valid) return;
    // Moving the desktop pointer is also part of switch_at_once, so it stops too when switch_now
    // is off. The second snapshot picks up what was just written to the block.
    if (g.switch_now) {
        switch_at_once(block, s);
        s = game_pointer_state();
        if (!s.valid) return;
    }
    if (!g.reported) {
        g.reported = true;
        log_message(LOG_INFO, "qorn",
                    "game mouse controls: enabled %d, allowed %d; on after %.2f frames on the surface (or a "
                    "move whose square is over "
                    "%.0f), off %.2f frames after it is lifted (six-axis: %.2f, after %.2f frames); switch "
                    "at once: %d",
                    s.enabled, s.allowed, s.on_frames, s.move_square, s.off_frames, s.six_axis,
                    s.six_axis_frames, g.switch_now);
    }
    ++g.frames;
    if (s.active) ++g.active_frames;
    // prev_active starts out false, so a mode that is already on at the first call counts as an
    // entry.
    if (s.active != g.prev_active) {
        (s.active ? g.entries : g.exits)++;
        const hid::Jc2Published& jc2 = hid::jc2_published();
        log_message(LOG_INFO, "qorn",
                    "game mouse controls %s (entries %llu, exits %llu; Joy-Con 2 mouse engaged %llu, lifted "
                    "%llu; switched at once: on "
                    "%llu, off %llu; game pointer %d,%d)",
                    s.active ? "ON" : "off", static_cast<unsigned long long>(g.entries),
                    static_cast<unsigned long long>(g.exits),
                    static_cast<unsigned long long>(jc2.engage_count.load()),
                    static_cast<unsigned long long>(jc2.lift_count.load()),
                    static_cast<unsigned long long>(g.on_at_once),
                    static_cast<unsigned long long>(g.off_at_once), s.pointer[0], s.pointer[1]);
        g.prev_active = s.active;
    }
    trace_movement(s);
}

// This clears the base and the host callbacks as well as the counts, so both must be set again
// before the next use.
void reset_game_pointer() {
    g = State{};
    g_host = PointerHostOps{};
}

} // namespace zelk::port
