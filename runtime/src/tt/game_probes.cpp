/*
 * Forwards harness requests to the game's probe table. Each wrapper fetches the table from the
 * title profile and checks both the table and its slot before calling, so callers never need to
 * know which probes a game has. An absent probe turns into a quiet no-op, false or zero, while the
 * wrappers with an error string also say why.
 */
#include "tt/game_probes.h"

#include "core/title_profile.h"

namespace zelk::tt {
namespace {

// Looked up on every call and not cached, so a change of profile takes effect at the next probe.
const GameProbes* probes() {
    return title_profile().probes;
}
const char kNoProbes[] = "the game has no probes for this step";

} // namespace

bool probe_install_frame_hook() {
    const GameProbes* p = probes();
    if (!p || !p->install_frame_hook) return false;
    p->install_frame_hook();
    return true;
}
// False covers both an absent probe and one that ran and failed.
bool probe_read_state(GameState& state) {
    const GameProbes* p = probes();
    return p && p->read_state && p->read_state(&state);
}
void probe_set_context(GuestContext* ctx) {
    if (const GameProbes* p = probes(); p && p->set_context) p->set_context(ctx);
}
// With no probe the result is 0 and queued keeps the caller's value.
int probe_loader_status(uint32_t& queued) {
    const GameProbes* p = probes();
    return p && p->loader_status ? p->loader_status(&queued) : 0;
}
bool probe_warp(GuestContext* ctx, const uint8_t world[16], const uint8_t area[16]) {
    const GameProbes* p = probes();
    return p && p->warp && p->warp(ctx, world, area);
}
bool probe_grant(int64_t item, uint32_t amount, uint32_t capacity) {
    const GameProbes* p = probes();
    return p && p->grant && p->grant(item, amount, capacity);
}
bool probe_give(uint32_t item, uint32_t amount) {
    const GameProbes* p = probes();
    return p && p->give && p->give(item, amount);
}
bool probe_call(GuestContext* ctx, uint64_t offset, const std::string& arg, uint64_t& result,
                std::string& error) {
    const GameProbes* p = probes();
    // The comma expression sets the error text and then yields false for the return.
    if (!p || !p->call) return error = kNoProbes, false;
    return p->call(ctx, offset, arg.c_str(), &result, &error);
}
bool probe_list_objects(const std::string& classes, const std::string& out_path, std::string& error) {
    const GameProbes* p = probes();
    if (!p || !p->list_objects) return error = kNoProbes, false;
    return p->list_objects(classes.c_str(), out_path.c_str(), &error);
}
bool probe_run_file(GuestContext* ctx, const std::string& in, const std::string& out, std::string& error) {
    const GameProbes* p = probes();
    if (!p || !p->run_file) return error = kNoProbes, false;
    return p->run_file(ctx, in.c_str(), out.c_str(), &error);
}
bool probe_cast_rays(GuestContext* ctx, const std::string& in, const std::string& out, std::string& error) {
    const GameProbes* p = probes();
    if (!p || !p->cast_rays) return error = kNoProbes, false;
    return p->cast_rays(ctx, in.c_str(), out.c_str(), &error);
}
bool probe_watch_on(GuestContext* ctx, int mode) {
    const GameProbes* p = probes();
    return p && p->watch_on && p->watch_on(ctx, mode);
}
void probe_watch_off() {
    if (const GameProbes* p = probes(); p && p->watch_off) p->watch_off();
}
// The slot takes two frame numbers, and this wrapper passes the same one for both.
void probe_frame_tick(uint64_t frame, const GameState& state, bool valid) {
    if (const GameProbes* p = probes(); p && p->frame_tick) p->frame_tick(frame, frame, &state, valid);
}

} // namespace zelk::tt
