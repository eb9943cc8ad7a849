/*
 * Scales three game values for hub characters by rewriting guest registers at inline hooks.
 * npc_budget_settings reads the factors from the config and adds a hook only for an aspect whose
 * factor is not 1, so with the keys left at their defaults no hook is added. The hook functions
 * read the same shared factors on each hit, which is why the factors are stored before the first
 * hook goes in. remove_npc_hooks takes the recorded hooks out again.
 */
#include "port/npc_limits.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/hook_registry.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <vector>

namespace zelk::port {
namespace {

struct NpcState {
    NpcFactors factors;
    std::mutex mutex; // the hook list
    std::vector<uint32_t> hooks;
    // Both starting values differ from what the hooks normally see (a NaN bit pattern, and a
    // number outside the int32 range), so the first hit is logged and later ones only when the
    // value changes.
    std::atomic<uint32_t> last_distance{0xFFFFFFFF};
    std::atomic<int64_t> last_limit{INT64_MIN};
};
NpcState& npc() {
    static NpcState* s = new NpcState(); // the hooks may run while the process ends
    return *s;
}

// An aspect's own key when positive (clamped), else the master factor.
double aspect(const char* key, double master, bool* own) {
    // The default 0 stands for "not set", so *own stays false for a zero or negative key as well;
    // 0.1 counts as an own key and becomes 0.25.
    const double v = get_double("qorn", key, 0);
    *own = v > 0;
    return *own ? std::clamp(v, 0.25, 8.0) : master;
}

float s_reg(const GuestContext* c, int n) {
    return std::bit_cast<float>(uint32_t(c->v[n].lo));
}
// Replaces the low 32 bits only; the upper half of lo keeps what it held.
void set_s_reg(GuestContext* c, int n, float v) {
    c->v[n].lo = (c->v[n].lo & ~0xFFFFFFFFull) | std::bit_cast<uint32_t>(v);
}

} // namespace

NpcFactors read_npc_factors() {
    NpcFactors f;
    const double d = get_double("qorn", "npc_distance", 1);
    f.master = d > 0 ? std::clamp(d, 0.5, 4.0) : 1.0;
    // Snaps a factor very near 1 to exactly 1, because npc_budget_settings decides on a hook with
    // a plain != 1.
    if (std::fabs(f.master - 1) <= 1e-6) f.master = 1;
    f.model_limit = aspect("npc_model_limit", f.master, &f.own_model_limit);
    f.radius = aspect("npc_radius", f.master, &f.own_radius);
    f.budget = aspect("npc_budget", f.master, &f.own_budget);
    return f;
}

void npc_distance_fix(GuestContext* ctx, uint64_t, void*) {
    const double factor = npc().factors.radius;
    const float d = s_reg(ctx, 8);
    const float next = float(double(d) * factor);
    set_s_reg(ctx, 8, next);
    if (npc().last_distance.exchange(std::bit_cast<uint32_t>(d)) != std::bit_cast<uint32_t>(d))
        log_message(LOG_INFO, "qorn", "hub NPC display distance: the game's %.0f m -> %.0f m (x%.2f)",
                    double(d), double(next), factor);
}

void npc_model_limit_fix(GuestContext* ctx, uint64_t, void*) {
    const int32_t n = int32_t(ctx->x[8]);
    int64_t result = n;
    if (n > 0) {
        // Rounds up: 10 at x1.25 is 12.5 and becomes 13. A zero or negative n goes back unscaled.
        result = int64_t(std::ceil(double(n) * npc().factors.model_limit));
        if (result < 2) result = 1;
    }
    ctx->x[8] = uint32_t(result);
    if (npc().last_limit.exchange(n) != n)
        log_message(LOG_INFO, "qorn", "hub NPC model limit: the game's %lld -> %lld",
                    static_cast<long long>(n), static_cast<long long>(result));
}

void npc_budget_fix(GuestContext* ctx, uint64_t, void*) {
    set_s_reg(ctx, 9, float(npc().factors.budget));
}

void npc_budget_settings(uint64_t base) {
    NpcState& s = npc();
    s.factors = read_npc_factors();
    const NpcFactors& f = s.factors;
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto add = [&](uint64_t offset, InlineHookFn fn) {
        // An id of 0 means no hook was added, so it is not recorded and remove_npc_hooks does not
        // try to remove it.
        if (const uint32_t id = add_inline_hook(base + offset, fn, nullptr)) s.hooks.push_back(id);
    };
    if (f.radius != 1) add(0x1041C54, npc_distance_fix);
    if (f.model_limit != 1) add(0x1041B18, npc_model_limit_fix);
    if (f.budget != 1)
        for (uint64_t offset : {0x1042680, 0x1042898, 0x1042C20})
            add(offset, npc_budget_fix);
    if (s.hooks.empty()) return;
    log_message(LOG_INFO, "qorn",
                "hub NPCs x%.2f ([qorn] npc_distance; 1 = the game's own): model limit x%.2f%s, display "
                "distance x%.2f%s, budget x%.2f%s",
                f.master, f.model_limit, f.own_model_limit ? " ([qorn] npc_model_limit)" : "", f.radius,
                f.own_radius ? " ([qorn] npc_radius)" : "", f.budget,
                f.own_budget ? " ([qorn] npc_budget)" : "");
}

void remove_npc_hooks() {
    NpcState& s = npc();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (uint32_t id : s.hooks)
        remove_hook(id);
    s.hooks.clear();
}

size_t npc_hook_count() {
    std::lock_guard<std::mutex> lock(npc().mutex);
    return npc().hooks.size();
}

} // namespace zelk::port
