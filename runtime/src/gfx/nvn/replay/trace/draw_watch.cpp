// The uniform-block watch: sixteen records (one per fragment uniform slot) shared by every
// watched shader, a report and two files per record every 300 watched draws.
#include "gfx/nvn/replay/trace/draw_watch.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/trace/replay_census.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/memory_regions.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zelk::nvn {
namespace {

// Bytes watched per block. A full block therefore has 65536 / 4 = 16384 word counters, and
// whatever lies beyond the limit is not compared.
constexpr uint64_t kWatchLimit = 65536;
// Counts calls of watch_uniform_blocks over every watched shader together, not per shader or per
// slot.
constexpr uint64_t kReportEvery = 300;

// The first vector is the baseline written to the .bin file and is not updated later; the second
// follows the latest contents. There is one counter per 32-bit word, and an empty baseline means
// the slot has not been seen yet.
struct WatchRecord {
    std::vector<uint8_t> first, last;
    std::vector<uint8_t> counters;
    uint64_t size_changes = 0;
};
WatchRecord g_records[16];
uint64_t g_watched = 0;

// Opening with "wb" empties an existing file, so a later report under the same name replaces the
// earlier one. A file that cannot be opened is skipped silently.
void write_whole(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    platform::append_file_bytes(f, reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::fclose(f);
}

// The name is that of the shader whose draw completed the interval, though the records may hold
// draws of other shaders with the same prefix.
void report(const char* name) {
    for (int k = 0; k < 16; ++k) {
        const WatchRecord& r = g_records[k];
        if (r.first.empty()) continue;
        const size_t changed =
            size_t(std::count_if(r.counters.begin(), r.counters.end(), [](uint8_t c) { return c != 0; }));
        // Counters stop at 255, so the threshold of 100 still fits in a byte.
        const size_t often =
            size_t(std::count_if(r.counters.begin(), r.counters.end(), [](uint8_t c) { return c >= 100; }));
        // Slots are printed with 3 added: slot 0 is c3 and slot 15 is c18. The file names use the
        // same numbers.
        log_message(LOG_INFO, "nvn.ubowatch",
                    "fs %.8s after %llu draws: block c%d, %zu bytes: %zu of %zu words changed (%zu of them "
                    "in 100 draws or more)%s",
                    name, (unsigned long long)g_watched, k + 3, r.first.size(), changed, r.counters.size(),
                    often, r.size_changes ? "; its size changed too" : "");
        char base[64];
        std::snprintf(base, sizeof base, "ubo_watch_%.8s_c%d", name, k + 3);
        write_whole(std::string(base) + ".bin", r.first);
        write_whole(std::string(base) + ".var", r.counters);
    }
}

} // namespace

void watch_uniform_blocks(const char* name, const WatchedBlock blocks[16]) {
    for (int k = 0; k < 16; ++k) {
        const WatchedBlock& b = blocks[k];
        if (!b.address || !b.size) continue;
        // Limited first, then rounded down to whole words: 100000 bytes become 65536, and 10
        // become 8. A block under four bytes ends up as 0 and is skipped below.
        const uint64_t len = std::min(b.size, kWatchLimit) & ~uint64_t(3);
        // The binding's GPU address is a guest address: only mapped guest memory is read, so a
        // stale or foreign binding cannot fault the render thread.
        if (!len || !mem::guest_range_mapped(b.address, len)) continue;
        const auto* bytes = reinterpret_cast<const uint8_t*>(b.address);
        WatchRecord& r = g_records[k];
        // The first sighting only sets the baseline; there is nothing to compare it with, so no
        // counter moves.
        if (r.first.empty()) {
            r.first.assign(bytes, bytes + len);
            r.last = r.first;
            r.counters.assign(len / 4, 0);
            continue;
        }
        // Compares limited and rounded lengths with the first one seen, so each draw with a
        // different length counts, not just the draw where it changed.
        if (len != r.first.size()) ++r.size_changes;
        // Only the part both blocks share is compared, which keeps the reads inside the checked
        // guest range and inside the stored copy.
        const uint64_t words = std::min<uint64_t>(len, r.first.size()) / 4;
        for (uint64_t w = 0; w < words; ++w)
            if (std::memcmp(bytes + 4 * w, r.last.data() + 4 * w, 4) != 0) {
                // Saturates, since wrapping to 0 would make a busy word look unchanged.
                if (r.counters[w] < 255) ++r.counters[w];
                // Keeping the latest value makes the counter mean changes from one draw to the
                // next, not differences from the baseline.
                std::memcpy(r.last.data() + 4 * w, bytes + 4 * w, 4);
            }
    }
    // The draw is counted even when none of its blocks could be read.
    if (++g_watched % kReportEvery == 0) report(name);
}

namespace {

void fs_label_step(ReplayState& rs) {
    const int64_t labels = replay_settings().pass_labels;
    auto& vk = gfx::vk_entry_points;
    if (labels < 2 || !rs.pass.label_open || !rs.frame || !vk.vkCmdBeginDebugUtilsLabelEXT) return;
    const ShaderInfo* fs = draw_state().program_key[1];
    FsLabel& l = fs_label();
    if (l.open && l.program == fs) return;
    // The old label ends before the shared text and program are overwritten, so labels stay side
    // by side within the pass label instead of nesting.
    close_fs_label(rs);
    std::snprintf(l.text, sizeof l.text, "fs %.8s", fs && !fs->key.empty() ? fs->key.c_str() : "-");
    auto label = gfx::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
    label.pLabelName = l.text;
    vk.vkCmdBeginDebugUtilsLabelEXT(rs.frame->cmd, &label);
    l.program = fs;
    l.open = true;
}

void census_step(const ReplayState& rs) {
    if (!rs.census_active) return;
    const OpenPass& p = rs.pass;
    // Formats entry 0 is passed as the first colour format and entry 8 as the depth format.
    census_count_draw(census_draw_key(p.width, p.height, p.color_count, p.formats[0], p.formats[8],
                                      draw_state().program_key[1]),
                      rs.census_passes);
}

} // namespace

// Must agree with the conditions in watch_draw: any new per-draw step there needs a test here, or
// it would be missed when a caller skips idle draws.
bool draw_watch_idle(const ReplayState& rs) {
    static const bool watching = !get_string("nvn", "ubo_watch", "").empty();
    const bool label_kept = replay_settings().pass_labels < 2 || !rs.pass.label_open ||
                            (fs_label().open && fs_label().program == draw_state().program_key[1]);
    return !watching && !rs.census_active && label_kept;
}

// The label and census steps run before the early returns, so they work with the uniform watch
// switched off.
void watch_draw(ReplayState& rs) {
    fs_label_step(rs);
    census_step(rs);
    static const std::string prefix = get_string("nvn", "ubo_watch", "");
    if (prefix.empty()) return;
    const ShaderInfo* fs = draw_state().program_key[1];
    // Compares only the prefix's length, so a setting of "ab" matches each key starting with "ab".
    if (!fs || fs->key.compare(0, prefix.size(), prefix) != 0) return;
    WatchedBlock blocks[16];
    for (int k = 0; k < 16; ++k)
        blocks[k] = {rs.uniform[1][k].address, rs.uniform[1][k].size};
    watch_uniform_blocks(fs->key.c_str(), blocks);
}

} // namespace zelk::nvn
