// Barriers recorded into a command buffer (synchronization2), their reason tables, the
// per-thread full-barrier counts of each command buffer and the closing of the write window.
#include "gfx/nvn/submit/cmd_barriers.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace zelk::nvn {
namespace {

// Records synchronization2 barriers and keeps statistics on who asked for them. Callers come in
// through the full, narrow, update or image paths. Global barriers are counted by call site in the
// reason tables, while image transitions feed a gauge and a counter. A full barrier also raises
// its command buffer's stamp, which is how closing the write window learns that the work was
// already covered. The reports read the tables against saved marks, so they show differences
// rather than totals.
constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 kReadWrite = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 kFragTests =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkPipelineStageFlags2 kShaders = VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT |
                                           VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                           VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// Layouts 0-7 have masks of their own; every other layout uses the generic row.
constexpr LayoutMasks kLayoutRows[8] = {
    {kAll, 0, kAll, kReadWrite},
    {kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kReadWrite},
    {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
     VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT},
    {kFragTests, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, kFragTests,
     VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT},
    {kShaders | kFragTests, 0, kShaders | kFragTests,
     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT},
    {kShaders, 0, kShaders, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT},
    {VK_PIPELINE_STAGE_2_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT},
    {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
     VK_ACCESS_2_TRANSFER_WRITE_BIT},
};
// Same masks as row 1 and as a full barrier, so a layout without a row waits for everything rather
// than too little.
constexpr LayoutMasks kGenericLayout = {kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kReadWrite};

BarrierReasonTable g_tables[kReasonTables];
GaugeCounter& img_barrier_gauge() {
    static GaugeCounter c("nvn.cnt.barriers_img");
    return c;
}
GaugeCounter& mem_barrier_gauge() {
    static GaugeCounter c("nvn.cnt.barriers_mem");
    return c;
}

uint64_t reason_key(const char* site, uint32_t line) {
    if (!site) return 0;
    return (uint64_t(line & 0xFFFF) << 48) | (reinterpret_cast<uintptr_t>(site) & 0xFFFFFFFFFFFFull);
}

struct RateEntry {
    uint64_t delta;
    std::string name;
};

// Entries of a table measured against one of its marks (the report mark moves when asked).
std::vector<RateEntry> rate_entries(BarrierReasonTable& t, bool scene, bool move_mark) {
    std::vector<RateEntry> out;
    char name[96];
    for (auto& s : t.slots) {
        const uint64_t key = s.key.load(std::memory_order_acquire);
        if (!key) continue;
        // Read once, so the delta and the new mark agree; a count arriving after this load falls
        // into the next report.
        const uint64_t c = s.count.load(std::memory_order_relaxed);
        auto& mark = scene ? s.scene_mark : s.report_mark;
        const uint64_t delta = c - mark.load(std::memory_order_relaxed);
        if (move_mark) mark.store(c, std::memory_order_relaxed);
        if (!delta) continue;
        // A slot's key is published before its site, so a reader may briefly find a key with no
        // name and prints "?".
        const char* site = s.site.load(std::memory_order_acquire);
        std::snprintf(name, sizeof name, "%s:%u", site ? site : "?", unsigned(key >> 48));
        out.push_back({delta, name});
    }
    const uint64_t o = t.overflow.load(std::memory_order_relaxed);
    auto& omark = scene ? t.overflow_scene_mark : t.overflow_report_mark;
    const uint64_t od = o - omark.load(std::memory_order_relaxed);
    if (move_mark) omark.store(o, std::memory_order_relaxed);
    if (od) out.push_back({od, "other"});
    // The largest rates come first, since the text shows only the head of the list; equal deltas
    // keep slot order.
    std::stable_sort(out.begin(), out.end(),
                     [](const RateEntry& a, const RateEntry& b) { return a.delta > b.delta; });
    return out;
}

// Appends to out. Deltas of 30 and 12 over 6 frames give "7.0/frame: a:1 5.0, b:2 2.0". The
// leading sum includes entries beyond the shown limit, and a frame count of 0 or less prints rates
// of 0.0.
void rate_text(const std::vector<RateEntry>& entries, double frames, size_t shown, std::string& out) {
    uint64_t sum = 0;
    for (auto& e : entries)
        sum += e.delta;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.1f/frame:", frames > 0 ? double(sum) / frames : 0.0);
    out += buf;
    for (size_t i = 0; i < entries.size() && i < shown; ++i) {
        std::snprintf(buf, sizeof buf, " %.1f", frames > 0 ? double(entries[i].delta) / frames : 0.0);
        out += i ? ", " : " ";
        out += entries[i].name;
        out += buf;
    }
    if (entries.size() > shown) out += ", ...";
}

constexpr const char* kTableNames[kReasonTables] = {
    "full barriers", "pass ends", "passes reopened on the same targets", "narrowed barriers"};

// FNV-1a over the handle's eight bytes, lowest byte first.
uint64_t fnv_handle(VkCommandBuffer cmd) {
    uint64_t h = 0xcbf29ce484222325ull;
    const uint64_t v = reinterpret_cast<uint64_t>(cmd);
    for (int i = 0; i < 8; ++i)
        h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
    return h;
}
struct HandleHash {
    size_t operator()(VkCommandBuffer c) const { return size_t(fnv_handle(c)); }
};
// Full barriers recorded so far, by command buffer. The map is per thread, so a stamp can only be
// compared on the thread that records the buffer. Entries are not removed: a reused handle
// continues its count.
thread_local std::unordered_map<VkCommandBuffer, uint64_t, HandleHash> t_stamps;

} // namespace

void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 ss, VkAccessFlags2 sa,
                    VkPipelineStageFlags2 ds, VkAccessFlags2 da) {
    VkMemoryBarrier2 mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = ss;
    mb.srcAccessMask = sa;
    mb.dstStageMask = ds;
    mb.dstAccessMask = da;
    VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &di);
}

// Lock-free open addressing: a key probes from its hashed slot until it finds itself or claims a
// free one.
void BarrierReasonTable::count(const char* site, uint32_t line) {
    const uint64_t key = reason_key(site, line);
    if (!key) return;
    // The top 8 bits of the product give a start slot of 0 to 255; the probe wraps with the same
    // range, so 256 steps visit each index once.
    uint32_t at = uint32_t((key * 0x9e3779b97f4a7c15ull) >> 56);
    for (int probe = 0; probe < 256; ++probe, at = (at + 1) & 255) {
        Slot& s = slots[at];
        uint64_t held = s.key.load(std::memory_order_acquire);
        if (held == 0) {
            uint64_t expected = 0;
            // Must be the strong exchange: a spurious failure would leave expected at 0 and skip a
            // free slot.
            if (s.key.compare_exchange_strong(expected, key, std::memory_order_acq_rel)) {
                s.site.store(site, std::memory_order_release);
                s.count.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Another thread won the slot. Its key may be the same as ours, in which case the
            // check below counts here instead of taking a second slot.
            held = expected;
        }
        if (held == key) {
            s.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    // All 256 probed slots hold other keys; the event still counts in the total and is reported as
    // "other".
    overflow.fetch_add(1, std::memory_order_relaxed);
}

// Compares the site's text, because equal literals may have different addresses and so occupy
// several slots; their counts are added. Events that went to overflow are not found here.
uint64_t BarrierReasonTable::count_of(const char* site, uint32_t line) const {
    uint64_t n = 0;
    for (const auto& s : slots) {
        const uint64_t key = s.key.load(std::memory_order_acquire);
        const char* name = s.site.load(std::memory_order_acquire);
        if (key && uint32_t(key >> 48) == (line & 0xFFFF) && name && site && std::strcmp(name, site) == 0)
            n += s.count.load(std::memory_order_relaxed);
    }
    return n;
}

uint64_t BarrierReasonTable::total() const {
    uint64_t n = overflow.load(std::memory_order_relaxed);
    for (const auto& s : slots)
        n += s.count.load(std::memory_order_relaxed);
    return n;
}

// The marks must go to 0 with the counts: the deltas are unsigned, so a count of 0 against a mark
// of 5 would wrap to a huge rate. Fields are reset one by one, so nothing should be counting
// meanwhile.
void BarrierReasonTable::clear() {
    for (auto& s : slots) {
        s.key.store(0);
        s.site.store(nullptr);
        s.count.store(0);
        s.report_mark.store(0);
        s.scene_mark.store(0);
    }
    overflow.store(0);
    overflow_report_mark.store(0);
    overflow_scene_mark.store(0);
}

BarrierReasonTable& reason_table(uint32_t index) {
    return g_tables[index < kReasonTables ? index : 0];
}

LayoutMasks layout_masks(uint32_t layout) {
    return layout < 8 ? kLayoutRows[layout] : kGenericLayout;
}

// Looks up without inserting; a buffer with no full barrier on this thread reads 0.
uint64_t cmd_stamp(VkCommandBuffer cmd) {
    auto it = t_stamps.find(cmd);
    return it == t_stamps.end() ? 0 : it->second;
}
void bump_cmd_stamp(VkCommandBuffer cmd) {
    ++t_stamps[cmd];
}

// The only place that raises the stamp. A barrier of this strength recorded any other way would
// not be noticed by close_pending_wm.
void full_barrier(VkCommandBuffer cmd, const char* site, uint32_t line) {
    memory_barrier(cmd, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kReadWrite);
    g_tables[kFullBarriers].count(site, line);
    mem_barrier_gauge().add(1);
    bump_cmd_stamp(cmd);
}

// Leaves the stamp alone, because a barrier limited to some stages cannot stand in for the full
// one a pending window may need.
void narrow_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                    VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access, const char* site,
                    uint32_t line) {
    memory_barrier(cmd, src_stages, src_access, dst_stages, dst_access);
    g_tables[kNarrowedBarriers].count(site, line);
}

void update_barrier(ReplayState& rs, const char* site, uint32_t line) {
    if (!rs.frame) return;
    // The narrow form waits only for transfer writes, so it fits only when the preceding writes
    // were transfers. It needs both the setting and barrier tracking; otherwise everything is
    // waited for.
    if (replay_settings().narrow_update_barriers && rs.tracked_barriers)
        narrow_barrier(rs.frame->cmd, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kAll,
                       kReadWrite, site, line);
    else
        full_barrier(rs.frame->cmd, site, line);
}

void transition_image(ReplayState& rs, VkCommandBuffer cmd, VkImage image, uint32_t old_layout,
                      uint32_t new_layout, uint32_t aspect, uint32_t base_level, uint32_t level_count,
                      uint32_t base_layer, uint32_t layer_count) {
    img_barrier_gauge().add(1);
    count(kCntImageBarriers);
    LayoutMasks m{kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kReadWrite};
    if (rs.tracked_barriers) {
        // The source half comes from the old layout's row and the destination half from the new
        // one's. Going from 7 to 5, transfer writes finish before shaders sample. Read-only
        // layouts have a source access of 0, as they leave no writes to make available.
        const LayoutMasks from = layout_masks(old_layout), to = layout_masks(new_layout);
        m = {from.src_stages, from.src_access, to.dst_stages, to.dst_access};
    }
    VkImageMemoryBarrier2 ib =
        gfx::vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
    ib.srcStageMask = m.src_stages;
    ib.srcAccessMask = m.src_access;
    ib.dstStageMask = m.dst_stages;
    ib.dstAccessMask = m.dst_access;
    ib.oldLayout = VkImageLayout(old_layout);
    ib.newLayout = VkImageLayout(new_layout);
    // No queue family ownership transfer takes place.
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = {aspect, base_level, level_count, base_layer, layer_count};
    VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &ib;
    gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &di);
}

void close_pending_wm(ReplayState& rs) {
    DeferredWindow& w = rs.write_window;
    if (!w.open) return;
    w.open = false;
    // A barrier is needed only if the window's buffer is still the one being recorded and no full
    // barrier followed. With a saved stamp of 3 and a current one of 4, the later barrier already
    // covers the writes. The site and number are a fixed label, listed as "wm_close:5721".
    if (rs.frame && rs.frame->cmd == w.cmd && cmd_stamp(w.cmd) == w.stamp)
        update_barrier(rs, "wm_close", 5721);
    w.ranges.clear();
}

void clear_compute_window(ReplayState& rs) {
    rs.compute_window.reset();
}

// Moves the report marks, so each call covers the time since the previous one; the scene marks
// stay untouched. At most 12 callers are listed.
void reason_rates(uint32_t table, double frames, std::string& out) {
    rate_text(rate_entries(reason_table(table), false, true), frames, 12, out);
}

// Sets the baseline for scene_reason_report and should run as the scene starts; without it the
// report counts from the last clear or the program's start.
void scene_reason_snapshot() {
    for (auto& t : g_tables) {
        for (auto& s : t.slots)
            s.scene_mark.store(s.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        t.overflow_scene_mark.store(t.overflow.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

void scene_reason_report(const char* scene, double frames) {
    // Written as a negation so that a NaN frame count is turned away along with 0 and negatives.
    if (!(frames > 0)) return;
    for (uint32_t i = 0; i < kReasonTables; ++i) {
        std::string text;
        // The scene marks do not move here, so a second report still measures from the same
        // snapshot.
        rate_text(rate_entries(g_tables[i], true, false), frames, 16, text);
        log_message(LOG_INFO, "hitch", "scene '%s': %s by caller %s", scene ? scene : "", kTableNames[i],
                    text.c_str());
    }
}

SceneSnapshotFn scene_snapshot_hook() {
    return &scene_reason_snapshot;
}
SceneReportFn scene_report_hook() {
    return &scene_reason_report;
}

} // namespace zelk::nvn
