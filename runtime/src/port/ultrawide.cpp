/*
 * Fits a game that draws for 16:9 to a wider output by hooking fixed code offsets and changing
 * registers, stack values or guest memory there. install_ultrawide works out the ratios first and
 * then adds the hooks group by group, because the handlers read those ratios from the shared
 * state. ui_projection writes a scale that pane_rule and list_scissor later look for, so those two
 * act only on draws it has changed. The effect and movie handlers come in begin and end steps,
 * joined by a per-thread record that holds the guest stack pointer.
 */
#include "port/ultrawide.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/hook_registry.h"
#include "port/menu_patch.h"
#include "port/stop_wait.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::port {
namespace {

constexpr const char* kKindNames[kUwKindCount] = {
    "camera",    "UI projection",     "full-width pane", "list scissor", "world marker", "off-screen marker",
    "2D effect", "2D effect scissor", "movie",           "stat chart",   "map batch",    "map spot"};

struct UltrawideState {
    std::atomic<bool> active{false};
    uint64_t game_base = 0;
    int32_t width = 0, height = 0;
    // At 3440x1440 wide is 1.34375 (the output's shape over 16:9), narrow its inverse 0.7442,
    // ui_scale 1/1290 and aspect9 21.5.
    float wide = 1, narrow = 1, ui_scale = 1.0f / 960, aspect9 = 16;
    std::vector<uint32_t> hook_ids;
    std::atomic<uint64_t> counters[kUwKindCount] = {};
    std::atomic<bool> logged[kUwKindCount] = {};
    std::mutex pane_mutex;
    // Guarded by pane_mutex; holds at most 32 keys, one for each edge pane line already logged.
    std::vector<uint64_t> pane_keys;
    std::atomic<bool> picture_logged{false};
};
UltrawideState& uw() {
    static UltrawideState* s = new UltrawideState(); // hooks may run while the process ends
    return *s;
}

// Per guest thread: the records that pair a draw's sites on the same guest stack frame.
struct EffectRecord {
    // Zero means no effect draw is open on this thread.
    uint64_t sp = 0, renderer = 0;
    int32_t width = 0, height = 0;
    // Set once a scissor was narrowed, which tells effect_end that there is something to restore.
    bool marked = false;
};
struct MovieRecord {
    uint64_t sp = 0, renderer = 0;
    // The full target size, needed to put the viewport back at the end.
    int32_t width = 0, height = 0;
};
// The vertex buffer and its last used index when a batch began; what lies beyond that index at the
// end belongs to the batch.
struct MapMarker {
    uint64_t buffer = 0;
    int32_t start = 0;
    bool armed = false;
};
struct ThreadRecords {
    EffectRecord effect;
    MovieRecord movie;
    MapMarker map[2];
};
ThreadRecords& records() {
    return thread_block<ThreadRecords>();
}

float s_reg(const GuestContext* c, int n) {
    return std::bit_cast<float>(uint32_t(c->v[n].lo));
}
void set_s_reg(GuestContext* c, int n, float v) {
    // Replaces the low 32 bits only; the rest of the register keeps its value.
    c->v[n].lo = (c->v[n].lo & ~0xFFFFFFFFull) | std::bit_cast<uint32_t>(v);
}
bool rf(uint64_t a, float* v) {
    return read_guest(a, v, 4);
}
bool ru(uint64_t a, uint32_t* v) {
    return read_guest(a, v, 4);
}
void wf(uint64_t a, float v) {
    write_guest(a, &v, 4);
}
int32_t nearest(double v) {
    return int32_t(std::lround(v));
}

// Counts a kind; true the first time (the caller logs its line then).
bool count(int kind) {
    UltrawideState& s = uw();
    s.counters[kind].fetch_add(1, std::memory_order_relaxed);
    // exchange hands back the old flag, so one caller alone sees false even when several threads
    // arrive together.
    return !s.logged[kind].exchange(true, std::memory_order_relaxed);
}
float squeeze(float x) {
    // Scales about 960, the middle of the 1920-wide layout: at 3440x1440 x = 0 becomes about
    // 245.6, while 960 stays where it is.
    return (x - 960) * uw().narrow + 960;
}

void camera(GuestContext* c, uint64_t, void*) {
    const uint64_t cam = c->x[0];
    uint32_t kind = 1;
    float a = 0, b = 0;
    // The exact test for 16 and 9 also stops a second pass from widening the same camera again,
    // since the value written below is no longer 16.
    if (!ru(cam + 12, &kind) || kind != 0 || !rf(cam + 112, &a) || !rf(cam + 116, &b) || a != 16.0f ||
        b != 9.0f)
        return;
    wf(cam + 112, uw().aspect9);
    if (count(kUwCamera))
        log_message(LOG_INFO, "qorn", "ultrawide: camera 0x%llx aspect 16:9 -> %.3f:9",
                    static_cast<unsigned long long>(cam), double(uw().aspect9));
}

void ui_projection(GuestContext* c, uint64_t, void*) {
    const uint64_t d = c->x[0];
    uint32_t x = 0, y = 0, z = 0;
    uint64_t zero = 1;
    float one = 0;
    // The first constant is the bit pattern of 1/960 as a float. The masks drop the sign bit, so
    // the value at 0x24 may have either sign and the one at 0x1C may be -0; the eight bytes at
    // 0x14 must be zero in every bit. A draw info that differs anywhere is left alone.
    if (!ru(d + 0x10, &x) || x != 0x3A888889 || !ru(d + 0x24, &y) || (y & 0x7FFFFFFF) != 0x3AF2B9D6 ||
        !read_guest(d + 0x14, &zero, 8) || zero != 0 || !ru(d + 0x1C, &z) || (z & 0x7FFFFFFF) != 0 ||
        !rf(d + 0x4C, &one) || one != 1.0f)
        return;
    wf(d + 0x10, uw().ui_scale);
    if (count(kUwUiProjection))
        log_message(LOG_INFO, "qorn",
                    "ultrawide: 1920x1080 UI projection (draw info 0x%llx): x scale 1/960 -> 1/%.1f, the UI "
                    "in the centred 16:9 area",
                    static_cast<unsigned long long>(d), double(960 * uw().wide));
}

bool uses_wide_ui(uint64_t draw_info) {
    uint32_t v = 0;
    // Compares bits, not nearness: the draw info must hold the very value ui_projection stored, so
    // that handler has to run first for the same draw.
    return ru(draw_info + 0x10, &v) && v == std::bit_cast<uint32_t>(uw().ui_scale);
}

std::string pane_name(uint64_t pane) {
    // One byte more than is read, so a name that fills all 24 bytes still ends in a zero.
    char name[25] = {};
    if (!read_guest(pane + 0xB0, name, 24)) return {};
    return name;
}

void edge_pane_log(uint64_t cls, float w, float h, float x0, float x1, const std::string& name,
                   const char* note) {
    UltrawideState& s = uw();
    // Packs class, size and edges into one number. Adding 4096 keeps the usual negative edges
    // positive (-960 becomes 3136); a negative number would spread its sign bits over the upper
    // fields. Two panes that share a key cost no more than a missing log line.
    const uint64_t key = cls * 0x9E3779B97F4A7C15ull ^ uint64_t(nearest(w)) << 48 ^
                         uint64_t(nearest(h)) << 32 ^ uint64_t(nearest(x0 + 4096)) << 16 ^
                         uint64_t(nearest(x1 + 4096));
    {
        // Held for the list alone; the line is logged after the lock is released.
        std::lock_guard<std::mutex> lock(s.pane_mutex);
        if (s.pane_keys.size() >= 32 ||
            std::find(s.pane_keys.begin(), s.pane_keys.end(), key) != s.pane_keys.end())
            return;
        s.pane_keys.push_back(key);
    }
    log_message(LOG_INFO, "qorn", "ultrawide: edge pane '%s' (vtable 0x%llx, %.0fx%.0f, x %.0f..%.0f) %s",
                name.c_str(), static_cast<unsigned long long>(cls), double(w), double(h), double(x0),
                double(x1), note);
}

// Works out the pane's left and right edges in centred layout units (-960 to 960), decides whether
// it spans the screen or touches one side, and then rewrites the matrix in the draw info. Panes
// that do neither return early and stay in the 16:9 area.
void pane_rule(GuestContext* c, uint64_t, void*) {
    UltrawideState& s = uw();
    const uint64_t pane = c->x[19], info = c->x[20];
    float w = 0, h = 0, sx = 0, term = 1, tx = 0, sy = 0, ty = 0;
    uint8_t anchor = 0;
    if (!uses_wide_ui(info) || !rf(pane + 0x50, &w) || !rf(pane + 0x54, &h) || !rf(pane + 0x70, &sx) ||
        !rf(pane + 0x74, &term) || !rf(pane + 0x7C, &tx) || !rf(pane + 0x84, &sy) || !rf(pane + 0x8C, &ty) ||
        !read_guest(pane + 0x5B, &anchor, 1))
        return;
    // The edges below come from sx and tx alone, which is right only while the cross term is zero.
    // The negated comparisons also turn away NaN.
    if (!(sx > 0) || term != 0 || !(w > 0)) return;
    const int a = anchor & 3;
    // The low two anchor bits place the pane's origin at its left edge (1), its right edge (2) or
    // its middle. A centred pane with w 1920, sx 1 and tx 0 runs from -960 to 960 and counts as
    // full.
    const float left = a == 1 ? 0 : a == 2 ? -w : -0.5f * w;
    const float x0 = left * sx + tx, x1 = x0 + sx * w;
    const bool full = x0 <= -958 && x1 >= 958;
    const bool left_edge = !full && std::fabs(x0 + 960) <= 2, right_edge = !full && std::fabs(x1 - 960) <= 2;
    if (!full && !left_edge && !right_edge) return;
    const std::string name = pane_name(pane);
    // These named panes stay at 16:9. Name and size must both match, and "Bg" also needs one of
    // the two parent names.
    if (name == "Img00" && w == 1480 && h == 1080) return;
    if (name == "Bg" && w == 1920 && h == 1080) {
        const std::string parent = pane_name(read_u64_or0(pane + 0x18));
        if (parent == "RootPane" || parent == "__NewRoot__") return;
    }
    const uint64_t cls = read_u64_or0(pane) - s.game_base;
    const int images = ultrawide_images_mode();
    float row[8];
    if (!read_guest(info + 0x80, row, sizeof row)) return;
    // A picture counts as full-screen when it is also at least 1070 units high and within 20 units
    // of the centre. In stretch mode (2) it skips this branch and is widened below like any other
    // full-width pane.
    if (full && std::fabs(h * sy) >= 1070 && std::fabs(tx) <= 20 && std::fabs(ty) <= 20 && images != 2) {
        if (images == 0) {
            // All eight floats grow, so both the x and y rows scale alike and the shape is kept.
            // At 1.34375 about a quarter of the picture's height then falls outside the output.
            for (float& v : row)
                v *= s.wide;
            write_guest(info + 0x80, row, sizeof row);
        }
        if (!s.picture_logged.exchange(true))
            log_message(LOG_INFO, "qorn", "ultrawide: full-screen picture (vtable 0x%llx, %.0fx%.0f) %s",
                        static_cast<unsigned long long>(cls), double(w), double(h),
                        images == 0 ? "zoomed to fill the output at its own shape"
                                    : "kept at 16:9 in the centre");
        return;
    }
    float n0 = x0, n1 = x1;
    if (full) {
        // Only the x row is scaled, so a bar across the screen gets longer but not taller.
        for (int i = 0; i < 4; ++i)
            row[i] *= s.wide;
        n0 = x0 * s.wide, n1 = x1 * s.wide;
    } else {
        // Panes at one edge are stretched only when they are nearly as high as the screen; lower
        // ones keep their place.
        if (!(std::fabs(sy * h) >= 1000)) return;
        if (x1 - x0 > 960 && images == 1) {
            edge_pane_log(cls, w, h, x0, x1, name,
                          "kept at 16:9 (wide one-edge picture, ultrawide_images = fit)");
            return;
        }
        // Picks the factor that moves the outer edge to the output's edge while the inner edge
        // stays. For a left pane from -960 to -560 at wide 1.34375, k is (1290 - 560) / 400 =
        // 1.825.
        const float k = left_edge ? (960 * s.wide + x1) / (x1 - x0) : (960 * s.wide - x0) / (x1 - x0);
        const float fixed = left_edge ? x1 : x0;
        for (int i = 0; i < 4; ++i)
            row[i] *= k;
        // Scaling about zero would move the inner edge too; this shift brings it back. In the
        // example -960 * 1.825 - 560 * (1 - 1.825) gives -1290, and -560 stays -560.
        row[3] += fixed * (1 - k);
        n0 = left_edge ? -960 * s.wide : x0;
        n1 = left_edge ? x1 : 960 * s.wide;
        edge_pane_log(cls, w, h, x0, x1, name, "picture stretched to the output's edge");
    }
    // Sixteen bytes are the x row; the y row is not written back.
    write_guest(info + 0x80, row, 16);
    if (count(kUwFullWidthPane))
        log_message(
            LOG_INFO, "qorn",
            "ultrawide: full-width / edge pane (vtable 0x%llx, %.0fx%.0f, x %.0f..%.0f) drawn x %.0f..%.0f",
            static_cast<unsigned long long>(cls), double(w), double(h), double(x0), double(x1), double(n0),
            double(n1));
}

void list_scissor(GuestContext* c, uint64_t, void*) {
    if (!uses_wide_ui(c->x[1])) return;
    // mid is the centre of the viewport, from its width in s2 and its left side in s3. With a
    // viewport 3440 wide starting at 0, a scissor of x 0, w 3440 becomes x 440, w 2560.
    const float s5 = s_reg(c, 5), s7 = s_reg(c, 7), mid = s_reg(c, 2) * 0.5f + s_reg(c, 3);
    set_s_reg(c, 5, (s5 - mid) * uw().narrow + mid);
    set_s_reg(c, 7, s7 * uw().narrow);
    if (count(kUwListScissor))
        log_message(LOG_INFO, "qorn",
                    "ultrawide: scissor pane x %.1f w %.1f -> x %.1f w %.1f (viewport %.0f wide)", double(s5),
                    double(s7), double(s_reg(c, 5)), double(s_reg(c, 7)), double(s_reg(c, 2)));
}

template <int Reg, int Kind> void marker(GuestContext* c, uint64_t, void*) {
    // Multiplies about zero, so it suits sites whose x is measured from the screen's centre. Reg
    // names the S register that holds x at the site.
    set_s_reg(c, Reg, s_reg(c, Reg) * uw().wide);
    if (count(Kind))
        log_message(LOG_INFO, "qorn",
                    Kind == kUwWorldMarker ? "ultrawide: world marker x scaled by %.4f"
                                           : "ultrawide: off-screen indicator x scaled by %.4f",
                    double(uw().wide));
}

float spot_widening() {
    // The extra layout units on each side: 0.34375 * 960 = 330 at 3440x1440.
    return (uw().wide - 1) * 960;
}

void map_spot_bounds(GuestContext* c, uint64_t, void*) {
    const float d = spot_widening();
    // s1 is the lower bound and s2 the upper, so 0..1920 would become -330..2250.
    set_s_reg(c, 1, s_reg(c, 1) - d);
    set_s_reg(c, 2, s_reg(c, 2) + d);
    if (count(kUwMapSpot))
        log_message(LOG_INFO, "qorn",
                    "ultrawide: world map spots shown out to the output's edges (bounds widened by %.0f "
                    "layout units a side)",
                    double(d));
}

void map_squeeze(GuestContext* c, uint64_t, void*) {
    // Leaves the counters alone, so these sites do not show in the map spot count.
    set_s_reg(c, 0, squeeze(s_reg(c, 0)));
}

void map_route_bounds(GuestContext* c, uint64_t, void*) {
    float lo = 0, hi = 0;
    // Widens only bounds that already reach past both sides of the 1920 layout; tighter ones are
    // kept.
    if (!rf(c->sp + 0x12C, &lo) || !rf(c->sp + 0x128, &hi) || !(lo < 0) || !(hi > 1920)) return;
    const float d = spot_widening();
    wf(c->sp + 0x12C, lo - d);
    wf(c->sp + 0x128, hi + d);
    // Shares its kind with map_spot_bounds, so whichever of the two runs first logs the only line.
    if (count(kUwMapSpot))
        log_message(LOG_INFO, "qorn", "ultrawide: world map route bounds x %.0f..%.0f -> %.0f..%.0f",
                    double(lo), double(hi), double(lo - d), double(hi + d));
}

void stat_chart(GuestContext* c, uint64_t, void*) {
    // Each slot is an x on the game's stack frame. Nothing marks a value as done, so running this
    // twice on the same values would squeeze them twice.
    for (uint64_t off : {0x10, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x58}) {
        float x = 0;
        if (rf(c->sp + off, &x)) wf(c->sp + off, squeeze(x));
    }
    if (count(kUwStatChart))
        log_message(LOG_INFO, "qorn", "ultrawide: stat chart polygon x scaled by %.4f about 960",
                    double(uw().narrow));
}

template <int Batch> void map_batch_start(GuestContext* c, uint64_t, void*) {
    MapMarker& m = records().map[Batch];
    // Disarmed before the checks, so a start that fails cannot leave the end hook working from an
    // earlier batch.
    m.armed = false;
    const uint64_t buffer = read_u64_or0(c->x[0]);
    int32_t last = 0;
    // -1 is accepted as a buffer with no vertices yet; then the end hook begins at index 0.
    if (!buffer || !read_guest(buffer + 0x4B00, &last, 4) || last < -1 || last > 0x3FFFF) return;
    m = {buffer, last, true};
}

template <int Batch> void map_batch_end(GuestContext*, uint64_t, void*) {
    MapMarker& m = records().map[Batch];
    if (!m.armed) return;
    // Cleared at once, so a second end without a new start does not squeeze the same vertices
    // again.
    m.armed = false;
    int32_t last = 0;
    if (!read_guest(m.buffer + 0x4B00, &last, 4) || last <= m.start) return;
    last = std::min(last, 0x3FFFF);
    const uint64_t vertices = read_u64_or0(m.buffer + 0x4AC0);
    uint32_t n = 0;
    // Vertices are 40 bytes apart with x first. A start of 99 and a last index of 139 change the
    // 40 vertices 100 to 139; the loop stops at the first one that cannot be read.
    for (int32_t i = m.start + 1; vertices && i <= last; ++i) {
        float x = 0;
        if (!rf(vertices + 40 * uint64_t(i), &x)) break;
        wf(vertices + 40 * uint64_t(i), squeeze(x));
        ++n;
    }
    if (count(kUwMapBatch))
        log_message(LOG_INFO, "qorn", "ultrawide: map batch of %u vertices: x scaled by %.4f about 960", n,
                    double(uw().narrow));
}

void effect_draw(GuestContext* c, uint64_t, void*) {
    // Drops any earlier record first, so when a check below fails, effect_scissor finds no open
    // draw and changes nothing.
    records().effect = {};
    int32_t size[2] = {};
    if (!read_guest(c->x[22], size, 8) || size[0] <= 0 || size[1] <= 0 ||
        int64_t(size[0]) * 9 != int64_t(size[1]) * 16)
        return;
    float scale = 0, b = 1, one = 0;
    // The scale must equal 2 / width to the last bit, which shows that the stack holds the
    // expected projection for this screen size.
    if (!rf(c->sp + 128, &scale) || scale != 2.0f / float(size[0]) || !rf(c->sp + 140, &b) || b != 0 ||
        !rf(c->sp + 188, &one) || one != 1.0f)
        return;
    wf(c->sp + 128, scale * uw().narrow);
    records().effect.sp = c->sp;
    if (count(kUw2dEffect))
        log_message(LOG_INFO, "qorn", "ultrawide: 2D effect screen %dx%d: x scale /%.4f", size[0], size[1],
                    double(uw().wide));
}

void effect_scissor(GuestContext* c, uint64_t, void*) {
    EffectRecord& r = records().effect;
    const int32_t w = int32_t(c->x[3]), h = int32_t(c->x[4]);
    // An equal stack pointer ties this call to the frame effect_draw saw. Only a scissor that
    // starts at 0,0 is narrowed.
    if (!r.sp || r.sp != c->sp || c->x[1] != 0 || c->x[2] != 0 || w <= 0 || h <= 0) return;
    int32_t inner = nearest(w * double(uw().narrow));
    if (inner < 2) inner = 1;
    // Centres the strip: 3440 wide gives inner 2560 and x 440. An odd remainder stays inside the
    // strip, so a width of 10 gives inner 7, x 1 and a final width of 8.
    const int32_t x = inner <= w ? (w - inner) / 2 : 0;
    c->x[1] = uint64_t(x);
    c->x[3] = uint64_t(w - 2 * x);
    // Kept with the full size so that effect_end can restore the scissor on the same renderer.
    r.renderer = c->x[0];
    r.width = w, r.height = h;
    r.marked = true;
    if (count(kUw2dEffectScissor))
        log_message(LOG_INFO, "qorn", "ultrawide: 2D effect scissor on a %dx%d target: x %d w %d", w, h, x,
                    w - 2 * x);
}

// Follows the object's first word to its vtable and returns the function at the given byte offset,
// or 0 when a step reads as zero or the function is not lifted. Callers test for 0 before they
// call.
uint64_t class_function(uint64_t object, uint64_t offset) {
    const uint64_t cls = read_u64_or0(object);
    const uint64_t fn = cls ? read_u64_or0(cls + offset) : 0;
    return fn && is_lifted(fn) ? fn : 0;
}

void effect_end(GuestContext* c, uint64_t, void*) {
    // Copied because the record is cleared before the checks; a frame that does not match is
    // dropped too, not kept for later.
    const EffectRecord r = records().effect;
    records().effect = {};
    if (!r.marked || r.sp != c->sp) return;
    // Passes the arguments in the order effect_scissor found them, now with the whole target: x 0,
    // y 0 and the saved width and height.
    if (const uint64_t fn = class_function(r.renderer, 0x58))
        call_game(*c, fn, {r.renderer, 0, 0, uint64_t(r.width), uint64_t(r.height)});
}

// Clears the target to black, then sets a centred 16:9 viewport for the movie. The record left
// behind lets movie_end give the full viewport back.
void movie_begin(GuestContext* c, uint64_t, void*) {
    records().movie = {};
    int32_t w = 0, h = 0;
    if (!read_guest(c->x[20] + 0x10, &w, 4) || !read_guest(c->x[20] + 0x14, &h, 4) || w <= 0 || h <= 0 ||
        int64_t(w) * 9 <= int64_t(h) * 16)
        return;
    const uint64_t renderer = read_u64_or0(c->x[19]);
    const uint64_t clear = class_function(renderer, 0x90), viewport = class_function(renderer, 0x48);
    // The function at 0x110 is used only by movie_end, but it is checked here so that a movie is
    // not changed when its end could not be handled.
    if (!clear || !viewport || !class_function(renderer, 0x110)) return;
    // The clear call may overwrite registers the hooked function still needs, and sp is moved for
    // it, so the whole context is put back afterwards.
    GuestContext saved = *c;
    // The callee needs the colour in guest memory. It goes below the current frame, aligned to 16
    // bytes, and sp is lowered to it so that the callee's own frame lies underneath.
    const uint64_t colour = ((c->sp & ~uint64_t(15)) - 64);
    const float black[4] = {0, 0, 0, 1};
    c->sp = colour;
    write_guest(colour, black, sizeof black);
    call_game(*c, clear, {renderer, 0, colour});
    *c = saved;
    // Height 1440 gives a picture 2560 wide, at x 440 on a 3440 target; the cap keeps it from
    // exceeding the target.
    const int32_t p = std::min(nearest(h * 16.0 / 9.0), w), x = (w - p) / 2;
    call_game(*c, viewport, {renderer, uint64_t(x), 0, uint64_t(p), uint64_t(h)});
    records().movie = {c->sp, renderer, w, h};
    if (count(kUwMovie))
        log_message(LOG_INFO, "qorn",
                    "ultrawide: movie on a %dx%d target: black bars, picture at x %d, %dx%d", w, h, x, p, h);
}

// Returns 0 without touching the context when the frame is not the recorded one or a function is
// missing, and 1 after doing the rest of the game function itself.
int32_t movie_end(GuestContext* c, uint64_t, void*) {
    const MovieRecord r = records().movie;
    records().movie = {};
    if (!r.sp || r.sp != c->sp) return 0;
    // Both are looked up before the frame is taken down, while returning 0 is still possible.
    const uint64_t finish = class_function(r.renderer, 0x110), viewport = class_function(r.renderer, 0x48);
    if (!finish || !viewport) return 0;
    // Finish the game function in its place: its 0x60-byte frame, then the two renderer calls.
    const struct {
        int reg;
        uint64_t at;
    } kFrame[] = {{19, 0x58}, {20, 0x50}, {21, 0x48}, {22, 0x40}, {23, 0x38},
                  {24, 0x30}, {25, 0x20}, {29, 0x10}, {30, 0x18}};
    // The offsets count from the old sp, so the registers must be loaded before sp is raised.
    for (const auto& f : kFrame)
        c->x[f.reg] = read_u64_or0(c->sp + f.at);
    c->sp += 0x60;
    call_game(*c, finish, {r.renderer, 3, 0, finish});
    // Undoes the centred viewport from movie_begin by setting the full target size.
    call_game(*c, viewport, {r.renderer, 0, 0, uint64_t(r.width), uint64_t(r.height)});
    return 1;
}

struct Site {
    // Counted from the game's base, which install_ultrawide adds.
    uint32_t offset;
    InlineHookFn fn;
};
struct Group {
    // The word that ultrawide_skip is matched against.
    const char* name;
    std::vector<Site> sites;
};

const std::vector<Group>& groups() {
    static const std::vector<Group> g = {
        {"camera", {{0xB51440, camera}}},
        {"ui", {{0x576A10, ui_projection}}},
        {"backdrop", {{0x595784, pane_rule}}},
        {"scissor", {{0x5976D4, list_scissor}}},
        {"markers",
         {{0xB81BFC, marker<1, kUwWorldMarker>},
          {0xD939CC, marker<1, kUwWorldMarker>},
          {0xD943C4, marker<1, kUwWorldMarker>},
          {0xD94528, marker<1, kUwWorldMarker>},
          {0xD94670, marker<1, kUwWorldMarker>},
          {0xD947B8, marker<1, kUwWorldMarker>},
          {0xD94900, marker<1, kUwWorldMarker>},
          {0xD94A44, marker<1, kUwWorldMarker>},
          {0xD94B88, marker<1, kUwWorldMarker>},
          {0xD94CCC, marker<1, kUwWorldMarker>},
          {0x1912700, marker<1, kUwWorldMarker>},
          {0x19131EC, marker<1, kUwWorldMarker>},
          {0xA7F148, marker<2, kUwWorldMarker>},
          {0x18F38C0, marker<1, kUwOffScreenMarker>},
          {0x156BF44, map_spot_bounds},
          {0x156C0FC, map_squeeze},
          {0x156DF34, map_squeeze},
          {0x156E674, map_squeeze},
          {0x156F89C, map_squeeze},
          {0x156F37C, map_squeeze},
          {0x156F3B4, map_squeeze},
          {0x156F3EC, map_squeeze},
          {0x156F424, map_squeeze},
          {0x156F45C, map_squeeze},
          {0x156F494, map_squeeze},
          {0x156F4CC, map_squeeze},
          {0x156F504, map_squeeze},
          {0x156FFBC, map_squeeze},
          {0x1570A98, map_squeeze},
          {0x1383588, map_squeeze},
          {0x156D7FC, map_route_bounds}}},
        {"statgraph", {{0x17D90B0, stat_chart}}},
        {"maproutes",
         {{0x16BBE98, map_batch_start<0>},
          {0x16BCEF8, map_batch_end<0>},
          {0x16BD704, map_batch_start<1>},
          {0x16BDFBC, map_batch_end<1>}}},
        {"fx", {{0xB768D4, effect_draw}}},
        {"fxclip", {{0xB76BB0, effect_scissor}, {0xB76CFC, effect_scissor}, {0xB76D9C, effect_end}}},
        {"movie", {{0x1904B5C, movie_begin}}},
    };
    return g;
}

} // namespace

std::string ultrawide_mode() {
    // Read once on the first call and kept, so a later change of the setting has no effect in this
    // run.
    static const std::string mode = [] {
        const std::string text = get_string("qorn", "ultrawide", "auto");
        const std::string v = to_lower_ascii(text);
        if (v == "auto" || v == "1" || v == "true" || v == "yes" || v == "on") return std::string("auto");
        if (v == "off" || v == "0" || v == "false" || v == "no") return std::string("off");
        log_message(LOG_WARN, "qorn", "[qorn] ultrawide = %s is not known: auto", text.c_str());
        return std::string("auto");
    }();
    return mode;
}

int ultrawide_images_mode() {
    // 0 is fill, 1 is fit and 2 is stretch; an unknown word is logged once and taken as fill.
    static const int mode = [] {
        const std::string text = get_string("qorn", "ultrawide_images", "fill");
        const std::string v = to_lower_ascii(text);
        if (v == "fit") return 1;
        if (v == "stretch") return 2;
        if (v != "fill")
            log_message(LOG_WARN, "qorn", "[qorn] ultrawide_images = %s is not known: fill", text.c_str());
        return 0;
    }();
    return mode;
}

void install_ultrawide(uint64_t base, int32_t width, int32_t height) {
    UltrawideState& s = uw();
    // Needs an output more than 1% wider than 16:9. 1920x1080 gives 17280 against 17452.8 and
    // stops here; 3440x1440 gives 30960 against 23270.4 and goes on. A second call while active
    // does nothing.
    if (s.active.load() || width <= 0 || height <= 0 || 9.0 * width <= 1.01 * 16.0 * height) return;
    s.game_base = base;
    s.width = width, s.height = height;
    s.wide = 9.0f * float(width) / (16.0f * float(height));
    s.narrow = 1 / s.wide;
    s.ui_scale = 1 / (960 * s.wide);
    s.aspect9 = 9.0f * float(width) / float(height);
    s.active.store(true);
    // The commas at both ends let each name be found as a whole word, so skipping "fxclip" does
    // not also skip "fx".
    std::string skip = "," + get_string("qorn", "ultrawide_skip", "") + ",";
    skip.erase(std::remove(skip.begin(), skip.end(), ' '), skip.end());
    // Called for its first-use effect: the setting is read, and a bad value reported, here and not
    // inside a hook.
    ultrawide_images_mode();
    for (const Group& g : groups()) {
        // fx and fxclip: the effect's scissor sites belong to both groups.
        const bool skipped = skip.find(std::string(",") + g.name + ",") != std::string::npos ||
                             (std::strcmp(g.name, "fxclip") == 0 && skip.find(",fx,") != std::string::npos);
        if (skipped) continue;
        for (const Site& site : g.sites)
            if (const uint32_t id = add_inline_hook(base + site.offset, site.fn, nullptr))
                s.hook_ids.push_back(id);
        // movie_end needs the hook kind whose handler returns a value, so it cannot stand in the
        // site table; adding it here lets it follow the movie group's skip setting.
        if (std::strcmp(g.name, "movie") == 0)
            if (const uint32_t id = add_midhook(base + 0x1904C20, movie_end, nullptr))
                s.hook_ids.push_back(id);
    }
    log_message(LOG_INFO, "qorn",
                "ultrawide: output %dx%d (%.3f:1, %.4fx 16:9): wider camera, UI / movies / 2D effects in the "
                "centred %dx%d, %zu hooks",
                width, height, double(width) / height, double(s.wide), nearest(16.0 * height / 9.0), height,
                s.hook_ids.size());
}

void remove_ultrawide() {
    UltrawideState& s = uw();
    for (uint32_t id : s.hook_ids)
        remove_hook(id);
    s.hook_ids.clear();
    // Allows a later install. Counters and logged flags are kept, so lines already logged do not
    // appear again.
    s.active.store(false);
}

UltrawideCounters ultrawide_counters() {
    const UltrawideState& s = uw();
    UltrawideCounters out;
    out.active = s.active.load();
    out.width = s.width, out.height = s.height, out.wide = s.wide;
    for (int i = 0; i < kUwKindCount; ++i) {
        // Each counter is loaded on its own, so while hooks run the values need not come from one
        // moment.
        out.counters[i] = s.counters[i].load();
        out.names[i] = kKindNames[i];
    }
    return out;
}

size_t ultrawide_hook_count() {
    return uw().hook_ids.size();
}

DefaultOutputSize default_output_size() {
    DefaultOutputSize d{1920, 1080, 0, 0, {0, 1, 1}};
    const UltrawideState& s = uw();
    // Without an active ultrawide setup the size stays 1920x1080, whatever the real output is.
    if (s.active.load()) {
        d.width = s.width > 0 ? s.width : 1920;
        d.height = s.height > 0 ? s.height : 1080;
    }
    return d;
}

} // namespace zelk::port
