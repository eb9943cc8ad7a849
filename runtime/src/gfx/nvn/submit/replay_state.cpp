// The replay state's settings read once, the named GPU marks, the support block.
#include "gfx/nvn/submit/replay_state.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_set>

namespace zelk::nvn {
namespace {

ReplaySettings read_settings() {
    ReplaySettings s;
    s.same_binds = get_bool("nvn", "same_binds", true);
    s.replay_stats = get_int("nvn", "replay_stats", 0);
    s.gpuperf_ab = get_int("nvn", "gpuperf_ab", 0);
    // Any value but "full" means tracked here, whereas game_barriers below counts as tracked only
    // when it is exactly "tracked".
    s.pass_barriers_full = get_string("nvn", "pass_barriers", "tracked") == "full";
    const bool intel = get_bool("gfx", "intel_compat", false);
    // intel_compat only changes the default; an explicit setting still wins.
    s.game_barriers_tracked = get_string("nvn", "game_barriers", intel ? "full" : "tracked") == "tracked";
    s.split_submit_ms = std::max(0.0, get_double("nvn", "split_submit_ms", 0.0));
    s.split_min_draws = std::max<int64_t>(0, get_int("nvn", "split_min_draws", 16));
    s.prep_ahead = get_bool("nvn", "prep_ahead", false);
    s.dispatch_barriers = get_string("nvn", "dispatch_barriers", "full");
    s.batch_ubo_updates = get_bool("nvn", "batch_ubo_updates", !intel);
    // Batched reports depend on batched updates, so this stays off whenever those are off,
    // whatever its own setting says.
    s.batch_reports = s.batch_ubo_updates && get_bool("nvn", "batch_reports", true);
    s.narrow_update_barriers = get_bool("nvn", "narrow_update_barriers", false);
    s.narrow_copy_barriers = get_bool("nvn", "narrow_copy_barriers", true);
    s.narrow_transfer_pass_ends = get_bool("nvn", "narrow_transfer_pass_ends", false);
    s.stat_counters_once = gfx::stat_counters_once();
    s.unpaced_loading = get_bool("display", "unpaced_loading", true);
    s.census_sec = get_int("nvn", "census_sec", 0);
    s.pass_labels = std::clamp<int64_t>(get_int("nvn", "pass_labels", 0), 0, 2);
    return s;
}

ReplaySettings& settings_slot() {
    static ReplaySettings s = read_settings();
    return s;
}

} // namespace

// Overwrites the settings in place, so references from replay_settings stay valid and see the new
// values. There is no lock, so no other thread may be reading them meanwhile.
void reload_replay_settings() {
    settings_slot() = read_settings();
}

const ReplaySettings& replay_settings() {
    return settings_slot();
}

void init_support_block(uint8_t* block) {
    std::memset(block, 0, kSupportBlockBytes);
    const float one = 1.0f;
    // Sets the first float of 73 entries spaced 16 bytes apart. The last one is at 192 + 16 * 72 =
    // 1344, so the block needs at least 1348 bytes.
    for (uint32_t i = 0; i < 73; ++i)
        std::memcpy(block + 192 + 16 * i, &one, 4);
}

void gpu_mark(ReplayState& rs, const char* label) {
    if (rs.frame) rs.frame->write_timestamp(label, 0); // writes only while pass timestamps are on
}

// After 4096 keys it answers false even for new ones, which bounds the memory. The set has no
// lock, so calls must not overlap.
bool seen_first_time(const std::string& key) {
    static std::unordered_set<std::string> seen;
    if (seen.size() >= 4096) return false;
    return seen.insert(key).second;
}

// Remembers the pointer, not the characters: equal texts at two addresses are each logged once,
// and a reused buffer would be logged only the first time. Pass string literals.
void log_once(int level, const char* text) {
    static std::mutex m;
    static std::set<const char*> done;
    {
        std::lock_guard<std::mutex> lock(m);
        if (!done.insert(text).second) return;
    }
    log_text(LogLevel(level), "nvn.replay", text, text); // a literal: its own limit
}

} // namespace zelk::nvn
