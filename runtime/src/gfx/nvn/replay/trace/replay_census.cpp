/*
 * Tallies one frame's draws and dispatches in a single sorted map and logs the totals. Draw keys
 * come from census_draw_key and begin with a digit, while dispatch keys begin with 'z'; that first
 * character separates the two kinds and puts dispatches last. Printing empties the map, so the
 * counts belong to whatever was recorded since the previous print.
 */
#include "gfx/nvn/replay/trace/replay_census.h"

#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"

#include <map>

namespace zelk::nvn {
namespace {

// For draws the second number counts passes, for dispatches it sums groups. The all-ones start
// value makes pass 0 count as a new pass.
struct Entry {
    uint64_t count = 0, passes_or_groups = 0, last_pass = ~0ull;
};
std::map<std::string, Entry> g_entries;

std::string prefix8(const ShaderInfo* s) {
    return s && !s->key.empty() ? s->key.substr(0, 8) : "-";
}

} // namespace

std::string census_draw_key(uint32_t width, uint32_t height, uint32_t colors, uint32_t color0_format,
                            uint32_t depth_format, const ShaderInfo* fragment) {
    // The area is subtracted so that larger passes sort first: 1920x1080 gives 99997926399, ahead
    // of 99999078399 for 1280x720. print_census cuts these 11 digits off, so the two must change
    // together.
    char text[96];
    std::snprintf(text, sizeof text, "%010llu %5ux%-5u c%u:%-3d d%-3d fs %s",
                  99999999999ull - uint64_t(width) * height, width, height, colors, int(color0_format),
                  int(depth_format), prefix8(fragment).c_str());
    return text;
}

void census_count_draw(const std::string& key, uint64_t pass) {
    Entry& e = g_entries[key];
    ++e.count;
    // Only the last pass is remembered, so a pass counts once as long as its draws are not mixed
    // with another pass's.
    if (e.last_pass != pass) {
        e.last_pass = pass;
        ++e.passes_or_groups;
    }
}

void census_count_dispatch(const ShaderInfo* compute, uint64_t groups) {
    Entry& e = g_entries["zcs " + prefix8(compute)];
    ++e.count;
    e.passes_or_groups += groups;
}

void print_census(int64_t frame, uint64_t passes, uint64_t copies) {
    uint64_t draws = 0, dispatches = 0;
    for (const auto& [key, e] : g_entries)
        (key[0] == 'z' ? dispatches : draws) += e.count;
    log_message(LOG_INFO, "nvn.census",
                "---- frame %lld: %llu draws in %llu passes, %llu dispatches, %llu texture copies ----",
                (long long)frame, (unsigned long long)draws, (unsigned long long)passes,
                (unsigned long long)dispatches, (unsigned long long)copies);
    for (const auto& [key, e] : g_entries) {
        // Skips the 'z', which is there only for sorting.
        if (key[0] == 'z')
            log_message(LOG_INFO, "nvn.census", "  %s: %llu dispatches, %llu groups", key.c_str() + 1,
                        (unsigned long long)e.count, (unsigned long long)e.passes_or_groups);
        else
            log_message(LOG_INFO, "nvn.census", "  %s: %llu draws in %llu passes",
                        key.size() > 11 ? key.c_str() + 11 : "", (unsigned long long)e.count,
                        (unsigned long long)e.passes_or_groups);
    }
    g_entries.clear();
}

} // namespace zelk::nvn
