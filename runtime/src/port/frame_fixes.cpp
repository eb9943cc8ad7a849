/*
 * Adjusts values in guest registers while the game's code runs, so that amounts meant for one
 * native step suit a shorter frame. install_frame_fixes reads the settings and places the hooks;
 * update_fix_step then works out, per frame, a step factor, a rate ratio and whether a native step
 * is due. The hook callbacks fetch these through active_factor, where 0 means leave the register
 * alone, and count what they change. Two game functions are wrapped later, on the first update.
 * The state in fixes() is shared between threads, while the power cache and the cloth factor
 * belong to the calling thread.
 */
#include "port/frame_fixes.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"
#include "port/hook_quake_fix.h"
#include "port/menu_patch.h"
#include "port/spine_step.h"
#include "port/stop_wait.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace zelk::port {
namespace {

// Indexed by FixGroup, so the order must follow the enum; parse_fix_groups also turns a position
// here into a mask bit.
constexpr const char* kGroupNames[kFixGroupCount] = {"dt",   "shader", "physics", "cloth", "quake",
                                                     "anim", "map",    "ui",      "text"};
constexpr uint64_t kDeathCry = 0x1085350, kVoiceQuery = 0x100100, kSpineManager = 0x1940D60,
                   kUnitTable = 0x216B488;

constexpr uint32_t kDt = 0x3D08AB86;
// The third column is the float's bit pattern expected in the register. constant_site compares it
// before changing anything, so a wrong entry does nothing instead of scaling an unrelated value.
constexpr ConstantSite kSites[] = {
    {0x107EAD8, 9, kDt, 0, kFixDt},
    {0x10804C8, 9, kDt, 0, kFixDt},
    {0x1089A60, 9, kDt, 0, kFixDt},
    {0x1080498, 8, kDt, 0, kFixDt},
    {0x1084EE4, 8, kDt, 0, kFixDt},
    {0x1087654, 8, kDt, 0, kFixDt},
    {0x1089590, 8, kDt, 0, kFixDt},
    {0x10896A4, 8, kDt, 0, kFixDt},
    {0x1089844, 8, kDt, 0, kFixDt},
    {0x10AD644, 8, kDt, 0, kFixDt},
    {0x1121AB0, 8, kDt, 0, kFixDt},
    {0x113EDB4, 8, kDt, 0, kFixDt},
    {0x1121A5C, 11, kDt, 0, kFixDt},
    {0x11271D8, 9, kDt, 0, kFixDt},
    {0x1128580, 9, kDt, 0, kFixDt},
    {0x1129E04, 9, kDt, 0, kFixDt},
    {0x113ED6C, 10, kDt, 0, kFixDt},
    {0xAB248C, 8, 0x3D08AB85, 0, kFixShader},
    {0xDA1F48, 9, 0x3D088889, 0, kFixPhysics},
    {0x14CFDBC, 8, 0x3D088889, 0, kFixPhysics},
    {0xA687E4, 8, 0xBC888889, 5, kFixCloth},
    {0x112BFC8, 9, 0x3F733333, 2, kFixAnim},
    {0x112C010, 9, 0x3F733333, 2, kFixAnim},
    {0x11E62C0, 9, 0x3F4CCCCD, 4, kFixAnim},
    {0x133FD18, 8, 0x3ECCCCCD, 3, kFixMap},
    {0x159B814, 8, 0x3DCCCCCD, 0, kFixUi},
    {0x16A8EF8, 8, 0x3DCCCCCD, 0, kFixUi},
    {0x16A8F40, 8, 0x3DCCCCCD, 0, kFixUi},
    {0x16665E8, 8, 0x41855555, 0, kFixUi},
    {0x17CC0E8, 8, 0x41855555, 0, kFixUi},
    {0x17CEA74, 8, 0x41855555, 0, kFixUi},
    {0x17CEE40, 8, 0x41855555, 0, kFixUi},
    {0x17CF378, 10, 0xBF19999A, 0, kFixUi},
    {0x17CF474, 10, 0xBF19999A, 0, kFixUi},
};
static_assert(std::size(kSites) == 34, "34 inline constant sites");
static_assert(kFixAnim == kAnimFixGroup, "the talk-portrait hook counts under anim");

// The atomics are written by the update, settings or hooks and read from hooks on whichever thread
// runs the game code. tick_acc and first_frame_done are plain because update_fix_step alone
// touches them.
struct FixState {
    std::atomic<bool> installed{false};
    uint64_t game_base = 0;
    std::atomic<bool> enabled{true};
    std::atomic<uint32_t> skip_mask{0};
    std::atomic<bool> cloth_match{true};
    std::atomic<int32_t> native_rate{0};
    std::atomic<float> step_factor{1}, rate_ratio{1};
    std::atomic<bool> tick{true};
    float tick_acc = 0; // the step hook's own
    bool first_frame_done = false;
    std::atomic<uint64_t> counters[kFixGroupCount + 1] = {}; // the last one: quake held
    GuestFn death_cry = nullptr;
    bool diag_voice = false;
    // The start value equals no valid unit index, so the first waiting call is logged.
    uint32_t last_unit = 0xFFFFFFFF;
    std::atomic<bool> cloth_logged{false};
};
FixState& fixes() {
    static FixState* s = new FixState(); // the hooks may run while the process ends
    return *s;
}

// A base of -1 marks an unused slot, since the callers here pass bases from 0 to 1.
struct PowEntry {
    float base = -1, exponent = 0, result = 0;
};
// cloth_factor carries a result from the cloth gravity constant's hook to cloth_v0, which works
// because both run on the same guest thread.
struct ThreadScratch {
    PowEntry cache[16];
    float cloth_factor = 1;
    uint32_t batched[2] = {}; // physics, cloth
};
ThreadScratch& scratch() {
    return thread_block<ThreadScratch>();
}

float s_reg(const GuestContext* ctx, int n) {
    return std::bit_cast<float>(uint32_t(ctx->v[n].lo));
}
void set_s_reg(GuestContext* ctx, int n, float v) {
    // Just the low 32 bits change; the other three lanes keep their values, unlike a real scalar
    // write, which would clear them.
    ctx->v[n].lo = (ctx->v[n].lo & ~0xFFFFFFFFull) | std::bit_cast<uint32_t>(v);
}
void set_x_float(GuestContext* ctx, int n, float v) {
    // The upper half of the register becomes zero, as after a 32-bit register write on AArch64.
    ctx->x[n] = std::bit_cast<uint32_t>(v);
}
void set_lane(GuestContext* ctx, int n, int lane, float v) {
    // Lanes 0 and 1 sit in lo, 2 and 3 in hi; lane 3 is therefore the upper 32 bits of hi.
    uint64_t& word = lane < 2 ? ctx->v[n].lo : ctx->v[n].hi;
    const int shift = (lane & 1) * 32;
    word = (word & ~(0xFFFFFFFFull << shift)) | (uint64_t(std::bit_cast<uint32_t>(v)) << shift);
}
float lane(const GuestContext* ctx, int n, int l) {
    const uint64_t word = l < 2 ? ctx->v[n].lo : ctx->v[n].hi;
    return std::bit_cast<float>(uint32_t(word >> ((l & 1) * 32)));
}
int32_t nearest(double v) {
    return int32_t(std::lround(v));
} // halves away from zero

void count(int group) {
    FixState& s = fixes();
    if (group == kFixPhysics || group == kFixCloth) {
        // These two groups gather 64 hits per thread before one atomic add, so up to 63 hits of a
        // thread can be absent from the statistics.
        uint32_t& b = scratch().batched[group == kFixPhysics ? 0 : 1];
        if (++b < 64) return;
        s.counters[group].fetch_add(b, std::memory_order_relaxed);
        b = 0;
        return;
    }
    s.counters[group].fetch_add(1, std::memory_order_relaxed);
}

// The common rule: the group's factor when the fix should act, else 0.
float active_factor(int group, bool ratio) {
    const double f = ratio ? frame_fix_ratio(group) : frame_fix_scale(group);
    // 0 is free to mean "don't act" because update_fix_step keeps both factors at 0.125 or more.
    // The 0.999 limit keeps rounding near the native rate from causing tiny changes.
    return f < 0.999 ? float(f) : 0.0f;
}

// --- Named sites (f = step factor, g = rate ratio) -----------------------------------------

void cloth_s0(GuestContext* c, uint64_t, void*) {
    if (float f = active_factor(kFixCloth, false)) set_s_reg(c, 0, s_reg(c, 0) * f), count(kFixCloth);
}
void cloth_s1(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixCloth, false), s1 = s_reg(c, 1);
    // Written as a negated range test so that a NaN is turned away too.
    if (!f || !(s1 >= 0 && s1 <= 1)) return;
    const float v = cached_pow(s1, f);
    set_s_reg(c, 1, v);
    // The complement is stored beside the factor so that the pair still adds up to 1: 0.81 at f =
    // 0.5 becomes 0.9, and the stack slot gets 0.1.
    const float rest = 1.0f - v;
    if (c->sp >= 0x10000) write_guest(c->sp + 0x50, &rest, 4);
    count(kFixCloth);
}
void cloth_s2(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixCloth, false), s2 = s_reg(c, 2);
    if (f && s2 >= 0 && s2 <= 1) set_s_reg(c, 2, cached_pow(s2, f)), count(kFixCloth);
}
void cloth_v0(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixCloth, false);
    if (!f) return;
    // In match mode this uses the factor that cloth_gravity_factor last left on this thread, so
    // both places scale by the same amount; accel mode uses f squared.
    const float m = fixes().cloth_match.load() ? scratch().cloth_factor : f * f;
    for (int l = 0; l < 4; ++l)
        set_lane(c, 0, l, lane(c, 0, l) * m);
    count(kFixCloth);
}
void cloth_s2_s5(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixCloth, false), s2 = s_reg(c, 2);
    if (!f || !(s2 >= 0 && s2 <= 1)) return;
    const float v = cached_pow(s2, f);
    set_s_reg(c, 2, v);
    // s5 has to follow s2, or the two weights would no longer sum to 1.
    set_s_reg(c, 5, 1 - v);
    count(kFixCloth);
}
void anim_frames(GuestContext* c, uint64_t, void*) {
    const float g = active_factor(kFixAnim, true);
    const int32_t x = int32_t(c->x[12]);
    // A length in frames grows as the rate rises: 10 frames at a ratio of 0.5 become 20. Zero and
    // negative counts are left alone.
    if (g && x >= 1) c->x[12] = uint32_t(std::max(1, nearest(x / double(g)))), count(kFixAnim);
}
void anim_blend(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixAnim, false), s2 = s_reg(c, 2);
    if (f && s2 > 0 && s2 <= 1) set_s_reg(c, 2, lerp_step(s2, f)), count(kFixAnim);
}
void map_three(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixMap, false);
    if (f && s_reg(c, 1) == 3.0f) set_s_reg(c, 1, 3 * f), count(kFixMap);
}
void map_blend(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixMap, false), s2 = s_reg(c, 2);
    // s0 is corrected by the new blend share over the old one: with s2 = 0.5 and f = 0.5 that is
    // 0.293 / 0.5, or 0.586. The test for s2 > 0 also prevents a division by zero.
    if (f && s2 > 0 && s2 < 1) set_s_reg(c, 0, s_reg(c, 0) * lerp_step(s2, f) / s2), count(kFixMap);
}
void map_speed(GuestContext* c, uint64_t, void*) {
    const float g = active_factor(kFixMap, true);
    if (g && s_reg(c, 1) > 0) set_s_reg(c, 1, s_reg(c, 1) / g), count(kFixMap);
}
void physics_substeps(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixPhysics, false);
    // Acts on the exact pair 2 and 4, so other settings pass through. At f = 0.5 the pair becomes
    // 1 and 2, and neither drops below 1, however small f gets.
    if (!f || int32_t(c->x[8]) != 2 || int32_t(c->x[9]) != 4) return;
    const int32_t a = nearest(2.0 * f), b = nearest(4.0 * f);
    c->x[8] = uint32_t(a < 2 ? 1 : a);
    c->x[9] = uint32_t(b < 2 ? 1 : b);
    count(kFixPhysics);
}
void ui_s11(GuestContext* c, uint64_t, void*) {
    if (float f = active_factor(kFixUi, false)) set_s_reg(c, 11, s_reg(c, 11) * f), count(kFixUi);
}
void ui_frames(GuestContext* c, uint64_t, void*) {
    const float g = active_factor(kFixUi, true);
    const int32_t x = int32_t(c->x[8]);
    if (g && x >= 1) c->x[8] = uint32_t(nearest(x / double(g))), count(kFixUi);
}
void ui_blend(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixUi, false);
    // 0.03125 is 1/32 and exact in a float, so the equality test is reliable; both lower lanes get
    // the new share.
    if (!f || s_reg(c, 2) != 0.03125f) return;
    const float v = lerp_step(0.03125f, f);
    set_lane(c, 2, 0, v);
    set_lane(c, 2, 1, v);
    count(kFixUi);
}
void ui_six(GuestContext* c, uint64_t, void*) {
    const float f = active_factor(kFixUi, false);
    // s2 is treated as a divisor, so the share 1/6 is rescaled and inverted again: at f = 0.5 the
    // share is about 0.0871 and the divisor about 11.48.
    if (f && s_reg(c, 2) == 6.0f) set_s_reg(c, 2, 1 / lerp_step(1.0f / 6.0f, f)), count(kFixUi);
}
void ui_add(GuestContext* c, uint64_t, void*) {
    // Takes back the surplus of an s0 that s1 already includes: 14, made of 10 plus 4, becomes 12
    // at f = 0.5.
    if (float f = active_factor(kFixUi, false))
        set_s_reg(c, 1, s_reg(c, 1) + (f - 1) * s_reg(c, 0)), count(kFixUi);
}
// The native rate is whichever of these hooks ran last; update_fix_step picks it up on its next
// call.
void native_30(GuestContext*, uint64_t, void*) {
    fixes().native_rate.store(30, std::memory_order_relaxed);
}
void native_60(GuestContext*, uint64_t, void*) {
    fixes().native_rate.store(60, std::memory_order_relaxed);
}

int32_t text_typing(GuestContext* c, uint64_t, void*) {
    // Calls pass untouched with 0 while the fix is idle, when the second argument isn't 3, or on a
    // frame where a native step is due. Otherwise x0 is cleared and 1 returned; at a factor of 0.5
    // that is every second frame.
    if (!active_factor(kFixText, false) || int32_t(c->x[1]) != 3 ||
        fixes().tick.load(std::memory_order_relaxed))
        return 0;
    c->x[0] = 0;
    count(kFixText);
    return 1;
}

struct NamedSite {
    uint32_t offset;
    InlineHookFn fn;
};
// These hooks sit on the offset itself, while those of kSites go 4 bytes further on.
constexpr NamedSite kNamed[] = {
    {0xA686EC, cloth_s0},    {0xA68738, cloth_s1},     {0xA687F4, cloth_s2},          {0xA68994, cloth_v0},
    {0xA68A9C, cloth_s2_s5}, {0x112291C, anim_frames}, {0x10D7324, anim_blend},       {0x133FB94, map_three},
    {0x133FEB8, map_blend},  {0xF3A968, map_speed},    {0x14CF5DC, physics_substeps}, {0x16A8D6C, ui_s11},
    {0x16A8D78, ui_frames},  {0x16A8EF8, ui_blend},    {0x17CF3FC, ui_six},           {0x17CF444, ui_six},
    {0x17CF540, ui_six},     {0x17CF580, ui_six},      {0x17CF418, ui_add},           {0x17CF498, ui_add},
    {0x17CF55C, ui_add},     {0x17CF5A4, ui_add},      {0x7BF1C0, native_30},         {0x652960, native_60},
    {0x66AF3C, native_60},
};

// --- The two replaced game functions ---------------------------------------------------------

uint64_t u64_at(uint64_t a) {
    // A null address gives 0 without a read, which lets lookups be nested. Once an offset is added
    // the address isn't null any more, and the answer rests on read_u64_or0.
    return a ? read_u64_or0(a) : 0;
}

// Wraps the game's callback: the unit's clock step is enlarged for the length of the call and put
// back afterwards, so the callback sees a native-sized step while other readers of the clock keep
// the real one.
void death_cry_voice(GuestContext* ctx) {
    FixState& s = fixes();
    const uint64_t unit = ctx->x[0], timer = ctx->x[1];
    uint32_t index = 0;
    float t = -1;
    read_guest(timer, &t, 4);
    read_u32(unit + 8, &index);
    const uint64_t table = u64_at(u64_at(s.game_base + kUnitTable));
    uint64_t clock = 0, u = 0;
    // Entries are 24 bytes apart from offset 40, and an index above 3 isn't followed. A failed
    // lookup leaves clock at 0, and the callback then runs without scaling.
    if (table && index <= 3) {
        u = u64_at(table + 40 + 24 * uint64_t(index));
        const uint64_t w = u64_at(u64_at(u64_at(u + 88) + 304));
        if (u && w && guest_mapped(w + 16, 4)) clock = w + 16;
    }
    const double f = frame_fix_scale(kFixAnim);
    float step = 0, seen = 0;
    if (clock) read_guest(clock, &step, 4);
    seen = step;
    const bool scaled = f < 1 && clock && step > 0;
    if (scaled) {
        // A step of 0.5 at a scale of 0.5 is shown to the callback as 1.
        seen = float(step / f);
        write_guest(clock, &seen, 4);
        count(kFixAnim);
    }
    const char* note = "";
    if (s.diag_voice && t > 0.04f && 16.683 * seen * 0.001 > 0.0001) {
        int8_t voices = 0;
        read_guest(u64_at(table + 8) + 113, &voices, 1);
        const uint64_t handle = u ? u64_at(u64_at(u64_at(u + 880) + 88) + 136) : 0;
        if (voices < 0) {
            note = ", voices off: not played";
        } else if (!handle) {
            note = ", voice handle not found";
        } else {
            unsigned char saved[880];
            // The query below runs on the same guest context and overwrites its registers, so they
            // are saved first and restored before the real callback needs its own arguments.
            std::memcpy(saved, ctx, sizeof saved);
            ctx->x[0] = handle + 104;
            call_indirect(ctx, s.game_base + kVoiceQuery);
            const bool busy = ctx->x[0] & 1;
            std::memcpy(ctx, saved, sizeof saved);
            note = busy ? ", the unit's voice is busy: not played" : ", played";
        }
    }
    s.death_cry(ctx);
    // The exact old value is written back instead of multiplying by f, so no rounding error builds
    // up in the clock.
    if (scaled) write_guest(clock, &step, 4);
    if (!s.diag_voice) return;
    // Bit 0 of x0 after the call is the callback's answer.
    const uint32_t r = uint32_t(ctx->x[0]) & 1;
    // A wait is reported just when the unit differs from the previous call's, which keeps a
    // waiting unit from filling the log.
    const char* outcome = r == 0                 ? "asks for the voice"
                          : t >= 0.999f          ? "the wait ran out: no cry"
                          : index != s.last_unit ? "waits"
                                                 : nullptr;
    if (outcome)
        log_message(
            LOG_INFO, "qorn",
            "voice: death cry, unit %u, t %.3f, unit clock step %.4f (the callback sees %.4f) -> %s%s", index,
            double(t), double(step), double(seen), outcome, note);
    s.last_unit = index;
}

// Runs once, from the first update_fix_step that gets a positive target after installation.
void replace_first_frame_functions() {
    FixState& s = fixes();
    s.diag_voice = get_bool("qorn", "diag_voice", false);
    const GuestFn cry = find_lifted_function(s.game_base + kDeathCry);
    if (cry && find_lifted_function(s.game_base + kVoiceQuery)) {
        // The original is stored before the wrapper is registered, because the wrapper calls it
        // without a null check.
        s.death_cry = cry;
        register_lifted_function(s.game_base + kDeathCry, death_cry_voice);
        log_message(LOG_INFO, "qorn", "frame-rate fixes: combat death cries wrapped (anim)%s",
                    s.diag_voice ? ", logged ([qorn] diag_voice)" : "");
    } else {
        log_message(LOG_WARN, "qorn",
                    "frame-rate fixes: the combat death cry callback (0x%x) is not in this build: death "
                    "cries stay as they are",
                    unsigned(kDeathCry));
    }
    if (const GuestFn spine = find_lifted_function(s.game_base + kSpineManager)) {
        // Talk portraits advance once per native 30 Hz step, by the whole time that passed.
        port::SpineStepSources sources;
        sources.frame_fix_scale = frame_fix_scale;
        sources.step_due = fix_tick;
        sources.counters = s.counters;
        sources.previous = spine;
        // The sources go in before the hook is registered so that it can't run without them;
        // sources.counters points into FixState, which is not freed.
        port::set_spine_step_sources(sources);
        register_lifted_function(s.game_base + kSpineManager, port::spine_step_hook);
        log_message(LOG_INFO, "qorn",
                    "frame-rate fixes: talk portraits (Spine) called once per 30 Hz step (anim)");
    } else {
        log_message(LOG_WARN, "qorn",
                    "frame-rate fixes: the Spine manager (0x%x) is not in this build: talk portraits stay as "
                    "they are",
                    unsigned(kSpineManager));
    }
}

double quake_scale(int group) {
    return frame_fix_scale(group);
}

} // namespace

const char* fix_group_name(int group) {
    return group >= 0 && group < kFixGroupCount ? kGroupNames[group] : "?";
}

const ConstantSite* constant_sites(size_t* n) {
    *n = std::size(kSites);
    return kSites;
}

// Case and surrounding blanks don't matter, empty pieces are passed over and repeats set the same
// bit. " Cloth, ui" gives bits 3 and 7, or 0x88.
uint32_t parse_fix_groups(const std::string& text) {
    uint32_t mask = 0;
    for (std::string piece : split_commas(text)) {
        const size_t a = piece.find_first_not_of(" \t"), b = piece.find_last_not_of(" \t");
        piece = a == std::string::npos ? "" : to_lower_ascii(piece.substr(a, b - a + 1));
        if (!piece.empty()) {
            int found = -1;
            for (int g = 0; g < kFixGroupCount; ++g)
                if (piece == kGroupNames[g]) found = g;
            if (found >= 0)
                mask |= 1u << found;
            else
                log_message(LOG_WARN, "qorn",
                            "[qorn] frame_fixes_skip: unknown group \"%s\" (dt, shader, physics, cloth, "
                            "quake, anim, map, ui, text)",
                            piece.c_str());
        }
    }
    return mask;
}

// Gives the share of a native step this frame covers, or 1.0 when the fixes are off or the group
// is skipped. The group is used as a shift count, so it must be a valid FixGroup.
double frame_fix_scale(int group) {
    const FixState& s = fixes();
    if (!s.enabled.load(std::memory_order_relaxed) ||
        (s.skip_mask.load(std::memory_order_relaxed) >> group & 1))
        return 1.0;
    return s.step_factor.load(std::memory_order_relaxed);
}
// The companion for values tied to frame counts: the native rate over the target rate, which
// doesn't follow the length of the single frame as the scale does.
double frame_fix_ratio(int group) {
    const FixState& s = fixes();
    if (!s.enabled.load(std::memory_order_relaxed) ||
        (s.skip_mask.load(std::memory_order_relaxed) >> group & 1))
        return 1.0;
    return s.rate_ratio.load(std::memory_order_relaxed);
}
bool fix_tick() {
    return fixes().tick.load(std::memory_order_relaxed);
}

float cached_pow(float base, float exponent) {
    const uint32_t bits = std::bit_cast<uint32_t>(base);
    // The base's mixed bits pick one of 16 slots. Two bases that share a slot just replace each
    // other, which costs a new pow but can't give a wrong result, as base and exponent are both
    // compared.
    PowEntry& e = scratch().cache[(bits ^ bits >> 7 ^ bits >> 15) & 15];
    if (std::bit_cast<uint32_t>(e.base) != bits || e.exponent != exponent)
        e = {base, exponent, std::pow(base, exponent)};
    return e.result;
}

float lerp_step(float k, float f) {
    // Scales what a blend leaves over, not the blend itself, so that repeated short steps match
    // one full step: k = 0.5 at f = 0.5 gives 0.293, and two such steps leave 0.5. The clamp keeps
    // pow away from negative bases.
    return 1.0f - cached_pow(std::clamp(1.0f - k, 0.0f, 1.0f), f);
}

float cloth_gravity_factor(float f, float k) {
    FixState& s = fixes();
    float factor = f * f;
    if (s.cloth_match.load() && k > 0.0001f && k < 1) {
        // Picks m so that m * l / (1 - l) equals q / k, the ratio of the full step. For k = 0.1
        // and f = 0.5, l is about 0.949 and m about 0.487, where f squared would give 0.25. The
        // result is held between f squared and 1.
        const float q = 1 - k, l = cached_pow(q, f);
        if (l > 0) {
            const float m = q * (1 - l) / (l * k);
            factor = m > 1 ? 1.0f : std::max(f * f, m);
        }
    }
    // Left for cloth_v0, which has to run after this on the same thread.
    scratch().cloth_factor = factor;
    return factor;
}

void constant_site(GuestContext* ctx, uint64_t, void* user) {
    const ConstantSite& site = *static_cast<const ConstantSite*>(user);
    const float f = active_factor(site.group, false);
    // The register must hold the expected bits; code that reaches this point with another value
    // keeps it.
    if (!f || uint32_t(ctx->x[site.reg]) != site.bits) return;
    const float v = std::bit_cast<float>(site.bits);
    float next = v;
    switch (site.mode) {
    case 0:
        next = v * f;
        break;
    case 1:
        next = v * f * f;
        break;
    case 2:
        next = cached_pow(v, f);
        break;
    case 3:
        next = lerp_step(v, f);
        break;
    case 4:
        next = v / f;
        break;
    // Mode 5, where the hooked code must already have the turn-back factor in s5. The factor
    // depends on k, so it is worked out at each hit.
    default: {
        const float k = s_reg(ctx, 5);
        next = v * cloth_gravity_factor(f, k);
        // The exchange lets one thread log this once per process, though the hook runs often.
        if (!fixes().cloth_logged.exchange(true)) {
            float sp90 = 0;
            if (ctx->sp >= 0x10000) read_guest(ctx->sp + 0x90, &sp90, 4);
            log_message(
                LOG_INFO, "qorn",
                "frame-rate fixes: cloth gravity ([qorn] cloth_gravity = %s): first point: s %.3f, turn back "
                "k %.4f, the step's own factor %.3f, gravity and wind x %.4f (accel would be %.4f)",
                fixes().cloth_match.load() ? "match" : "accel", double(f), double(k), double(sp90),
                double(scratch().cloth_factor), double(f * f));
        }
    }
    }
    set_x_float(ctx, site.reg, next);
    count(site.group);
}

void install_frame_fixes(uint64_t game_base) {
    FixState& s = fixes();
    // A second call returns here, so hooks aren't placed twice and later changes of these settings
    // aren't read.
    if (s.installed.exchange(true)) return;
    s.game_base = game_base;
    s.enabled.store(get_bool("qorn", "frame_fixes", true));
    s.skip_mask.store(parse_fix_groups(get_string("qorn", "frame_fixes_skip", "")));
    const std::string cloth = get_string("qorn", "cloth_gravity", "match");
    if (cloth != "accel" && cloth != "match")
        log_message(LOG_WARN, "qorn", "[qorn] cloth_gravity = %s: not match or accel, match is used",
                    cloth.c_str());
    s.cloth_match.store(cloth != "accel");
    size_t hooks = 0;
    // Hooks are placed even for disabled or skipped groups, since the callbacks check that
    // themselves; this lets live_frame_fixes switch the fixes on later. The 4 added bytes move
    // past the instruction at the offset, so the register is already loaded.
    for (const ConstantSite& site : kSites)
        hooks += add_inline_hook(game_base + site.offset + 4, constant_site,
                                 const_cast<ConstantSite*>(&site)) != 0;
    for (const NamedSite& site : kNamed)
        hooks += add_inline_hook(game_base + site.offset, site.fn, nullptr) != 0;
    QuakeFixSources quake;
    quake.frame_fix_scale = quake_scale;
    quake.step_due = fix_tick;
    quake.counters = s.counters;
    quake.main_base = game_base;
    // Set before the hook below is added, because cutscene_quake_fix takes its scale and step
    // state from here.
    set_quake_fix_sources(quake);
    hooks += add_midhook(game_base + kQuakeSiteOffset, cutscene_quake_fix, nullptr) != 0;
    hooks += add_entry_hook(game_base + 0x115D330, text_typing, nullptr) != 0;
    std::string skipped;
    for (int g = 0; g < kFixGroupCount; ++g)
        if (s.skip_mask.load() >> g & 1)
            skipped += (skipped.empty() ? ", skipped: " : ", ") + std::string(kGroupNames[g]);
    log_message(LOG_INFO, "qorn", "frame-rate fixes ([qorn] frame_fixes = %d): %zu hooks%s", s.enabled.load(),
                hooks, skipped.c_str());
}

// Has to run once per frame, since the tick accumulator advances with each call.
void update_fix_step(float x, int32_t a) {
    FixState& s = fixes();
    if (a <= 0 || !s.installed.load()) return;
    if (!s.first_frame_done) {
        s.first_frame_done = true;
        replace_first_frame_functions();
    }
    const int32_t native = s.native_rate.load(std::memory_order_relaxed);
    // Until a native rate has been seen the target stands in for it, which makes the ratio 1.
    const float n = float(native > 0 ? native : a);
    const float ratio = std::clamp(n / float(a), 0.125f, 1.0f);
    // x counts 1/60 s units, so at a native 30 a step of 1 gives 0.5 and a step of 0.5 gives 0.25.
    // Without a usable step the plain ratio is taken. The cap at 1 means a slow frame isn't scaled
    // up.
    const float factor = x > 0 ? std::clamp(x * n / 60.0f, 0.125f, 1.0f) : ratio;
    s.rate_ratio.store(ratio, std::memory_order_relaxed);
    s.step_factor.store(factor, std::memory_order_relaxed);
    bool tick = true;
    if (factor >= 0.999f) {
        s.tick_acc = 0;
    } else {
        s.tick_acc += factor;
        // At a factor of 0.25 every fourth frame is due. The limit just under 1 absorbs rounding,
        // and subtracting a full 1 carries the small difference into the next round.
        tick = s.tick_acc >= 0.999f;
        if (tick) s.tick_acc = std::min(s.tick_acc - 1.0f, 1.0f);
    }
    s.tick.store(tick, std::memory_order_relaxed);
}

void live_frame_fixes(bool on) {
    // The exchange returns the previous state, so setting the same value again logs nothing.
    if (fixes().enabled.exchange(on) != on)
        log_message(LOG_INFO, "qorn", "[live] frame-rate fixes %s", on ? "on" : "off");
}

// The fields are loaded one after another while hooks may be counting, so they needn't belong to
// the same instant.
FixStats fix_stats_snapshot() {
    const FixState& s = fixes();
    FixStats out;
    out.installed = s.installed.load();
    out.enabled = s.enabled.load();
    out.step_factor = s.step_factor.load();
    out.native_rate = s.native_rate.load();
    // The lookup needs game_base, which is meaningful once installation has begun.
    out.quake_found = s.installed.load() && find_lifted_function(s.game_base + kQuakeStepOffset) != nullptr;
    for (int g = 0; g < kFixGroupCount; ++g)
        out.counters[g] = s.counters[g].load();
    out.quake_held = s.counters[kFixGroupCount].load();
    return out;
}

void log_frame_fix_summary() {
    const FixStats st = fix_stats_snapshot();
    if (!st.installed || !st.enabled || st.step_factor >= 0.999f) return;
    char buffer[256];
    int used =
        std::snprintf(buffer, sizeof buffer,
                      "frame-rate fixes: scale %.3f (native %d):", double(st.step_factor), st.native_rate);
    // snprintf returns the length it wanted, so after a cut-off used exceeds the buffer and the
    // loop stops before the remaining size could wrap around.
    for (int g = 0; g < kFixGroupCount && used > 0 && size_t(used) < sizeof buffer; ++g)
        used += std::snprintf(buffer + used, sizeof buffer - size_t(used), " %s %llu", kGroupNames[g],
                              static_cast<unsigned long long>(st.counters[g]));
    log_message(LOG_INFO, "qorn", "%s (quake held %llu)", buffer,
                static_cast<unsigned long long>(st.quake_held));
}

// The tick flag and native rate keep their values, so a test of fix_tick or text_typing needs
// update_fix_step as well.
void set_fix_factors_for_test(float step_factor, float rate_ratio, bool enabled, uint32_t skip_mask) {
    FixState& s = fixes();
    s.step_factor.store(step_factor);
    s.rate_ratio.store(rate_ratio);
    s.enabled.store(enabled);
    s.skip_mask.store(skip_mask);
}

} // namespace zelk::port
