// The probe title's executable: C++ bodies for its module functions (as the recompiler would
// emit them), a title profile with the harness's probes, and the hand-over to qorn_rt_main.
// The game loop calls its frame function once a frame (the harness hooks it), reads pad 0,
// moves the player by the left stick, counts in-game time, changes area at x >= 20 in world
// 1, keeps its loader busy for the first 30 frames and for 5 frames after a warp, and counts
// A presses.
#include <qorn/entry.h>

#include "core/title_profile.h"
#include "diag/load_status.h"
#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"
#include "guest/module_loader.h"
#include "hid/input_source.h"
#include "port/title_profile.h"
#include "tt/frame_step.h"
#include "tt/game_probes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demo_module_symbols.h"
#include "sample_module.h"

namespace {

using namespace zelk;

// The main module's probe_game, field for field (modules/main.c).
struct ProbeGame {
    float pos[3];
    float vel[3];
    double igt;
    uint8_t world[16], area[16], warp_world[16], warp_area[16];
    int32_t hp, loader_busy, warp_pending;
    uint32_t frames, presses, prev_buttons;
    uint32_t items[41];
};

constexpr const char* kModuleNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
constexpr uint64_t kModuleSpan = 0x100000;
constexpr uint8_t kAreaNear = 0xA1, kAreaFar = 0xA2;

uint64_t symbol(const char* name) {
    return sample_symbol(kDemoModuleSymbols, kDemoModuleData, name);
}
uint64_t module_base(const char* name) {
    return sample_module_base(kDemoModuleBases, name);
}
ProbeGame* game() {
    return reinterpret_cast<ProbeGame*>(symbol("probe_game"));
}

void call_guest(GuestContext* ctx, const char* name) {
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    call_indirect(ctx, symbol(name));
    ctx->x[30] = saved_lr;
}

// One frame of the game, after its frame function (the harness's frame boundary) ran.
void game_frame(ProbeGame& g) {
    hid::InputState in;
    hid::read_input(in);
    const hid::PadInput& pad = in.pads[0];
    const uint32_t buttons = static_cast<uint32_t>(pad.buttons);
    if ((buttons & 1) && !(g.prev_buttons & 1)) g.presses += 1;
    g.prev_buttons = buttons;
    g.vel[0] = static_cast<float>(pad.left_x) / 32767.0f * 2.0f;
    g.vel[2] = static_cast<float>(pad.left_y) / 32767.0f * 2.0f;
    g.pos[0] += g.vel[0];
    g.pos[2] += g.vel[2];
    g.igt += 1.0 / 60.0;
    // The loader reports its loads to the runtime's load status.
    static bool loading = false;
    if (g.loader_busy > 0 && !loading) diag::note_load_begin(), loading = true;
    if (g.loader_busy > 0 && --g.loader_busy == 0) diag::note_load_end(), loading = false;
    if (g.loader_busy == 0 && g.warp_pending) {
        std::memcpy(g.world, g.warp_world, 16);
        std::memcpy(g.area, g.warp_area, 16);
        std::fill(std::begin(g.pos), std::end(g.pos), 0.0f);
        g.warp_pending = 0;
    }
    if (g.world[0] == 1 && !g.warp_pending) g.area[0] = g.pos[0] >= 20.0f ? kAreaFar : kAreaNear;
    g.frames += 1;
}

void rtld_start(GuestContext* ctx) {
    call_guest(ctx, "nnMain");
}
// Loops until the harness ends the run (its verdict ends the process).
void nn_main(GuestContext* ctx) {
    ProbeGame& g = *game();
    for (;;) {
        call_guest(ctx, "probe_frame");
        game_frame(g);
    }
}
void empty_body(GuestContext*) {}
// The frame function as recompiled code with an entry-hook site: the site first.
void probe_frame(GuestContext* ctx) {
    if (nx_hook_entry(ctx, symbol("probe_frame")) != 0) return;
}
void probe_twice(GuestContext* ctx) {
    ctx->x[0] = 2 * ctx->x[0];
}
void unlifted(GuestContext* ctx) {
    guest_trap("probe title: function without a body", ctx->current_function);
}

GuestFn body_of(std::string_view name) {
    if (name == "rtld_start") return rtld_start;
    if (name == "nnMain") return nn_main;
    if (name == "probe_twice") return probe_twice;
    if (name == "probe_frame") return probe_frame;
    if (name.ends_with("_stub")) return empty_body;
    return nullptr;
}

// --- The probes ------------------------------------------------------------------------

int32_t on_frame_function(GuestContext* ctx, uint64_t, void*) {
    tt::tt_frame_step(ctx);
    return 0; // the function itself runs as well
}
void install_frame_hook() {
    add_entry_hook(symbol("probe_frame"), on_frame_function, nullptr);
}

bool read_state(tt::GameState* s) {
    const ProbeGame& g = *game();
    s->has_location = 1;
    std::memcpy(s->world, g.world, 16);
    std::memcpy(s->area, g.area, 16);
    s->has_player = 1;
    std::copy(std::begin(g.pos), std::end(g.pos), s->pos);
    std::copy(std::begin(g.vel), std::end(g.vel), s->vel);
    s->spd = std::sqrt(g.vel[0] * g.vel[0] + g.vel[2] * g.vel[2]);
    s->has_igt = 1;
    s->igt = g.igt;
    s->has_hp = 1;
    s->hp = static_cast<float>(g.hp);
    s->has_prog = 1;
    s->prog = static_cast<int32_t>(g.presses);
    return true;
}
int loader_status(uint32_t* queued) {
    const ProbeGame& g = *game();
    *queued = static_cast<uint32_t>(std::max(g.loader_busy, 0));
    return g.loader_busy > 0 ? 1 : 2;
}
bool warp(GuestContext*, const uint8_t world[16], const uint8_t area[16]) {
    ProbeGame& g = *game();
    if (g.warp_pending) return false;
    std::memcpy(g.warp_world, world, 16);
    std::memcpy(g.warp_area, area, 16);
    g.warp_pending = 1;
    g.loader_busy = 5;
    return true;
}
bool grant(int64_t item, uint32_t amount, uint32_t) {
    ProbeGame& g = *game();
    for (int64_t i = 0; i <= 40; ++i)
        if (item < 0 || item == i) g.items[i] = amount;
    return true;
}
bool give(uint32_t item, uint32_t amount) {
    if (item > 40) return false;
    game()->items[item] += amount;
    return true;
}
// Calls the main module's function at the offset with the first argument in X0.
bool call(GuestContext* ctx, uint64_t offset, const char* arg, uint64_t* result, std::string* error) {
    if (!ctx) return *error = "no guest context on this frame", false;
    const uint64_t target = module_base("main") + offset;
    if (!find_lifted_function(target)) return *error = "no function at main+" + std::to_string(offset), false;
    const uint64_t saved[2] = {ctx->x[0], ctx->x[30]};
    ctx->x[0] = std::strtoull(arg, nullptr, 0);
    ctx->x[30] = ctx->current_function;
    call_indirect(ctx, target);
    *result = ctx->x[0];
    ctx->x[0] = saved[0];
    ctx->x[30] = saved[1];
    return true;
}

GameProbes make_probes() {
    GameProbes p{};
    p.install_frame_hook = install_frame_hook;
    p.read_state = read_state;
    p.loader_status = loader_status;
    p.warp = warp;
    p.grant = grant;
    p.give = give;
    p.call = call;
    return p;
}
const GameProbes kProbes = make_probes();

SampleModule g_modules[6];

void build_module(size_t position) {
    const char* name = kModuleNames[position];
    SampleModule& m = g_modules[position];
    add_module_functions(m, kDemoModuleSymbols, name, body_of, unlifted);
    m.finish(name, position, module_base(name), kModuleSpan, position == 0 ? rtld_start : nullptr);
}

} // namespace

int main(int argc, char** argv) {
    static TitleProfile profile;
    copy_title_profile(&profile);
    profile.display_title = "probe title";
    profile.probes = &kProbes;
    publish_title_profile(&profile);

    return run_sample_title(argc, argv, g_modules, build_module);
}
