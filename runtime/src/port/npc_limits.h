#pragma once
// Hub NPC limits: the display distance, model limit and budget of the hub areas' characters,
// scaled by [qorn] npc_distance (and its three per-aspect keys) at inline hooks.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>

namespace zelk::port {

struct NpcFactors {
    double master = 1, model_limit = 1, radius = 1, budget = 1;
    bool own_model_limit = false, own_radius = false, own_budget = false;
};
NpcFactors read_npc_factors();
void npc_budget_settings(uint64_t game_base);
void remove_npc_hooks();
size_t npc_hook_count();

void npc_distance_fix(GuestContext* ctx, uint64_t site, void* user);
void npc_model_limit_fix(GuestContext* ctx, uint64_t site, void* user);
void npc_budget_fix(GuestContext* ctx, uint64_t site, void* user);

} // namespace zelk::port
