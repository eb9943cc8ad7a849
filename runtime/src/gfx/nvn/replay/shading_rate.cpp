// Shading-rate rules (see the header).
#include "gfx/nvn/replay/shading_rate.h"

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/vulkan/vk_device.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

namespace zelk::nvn {
namespace {

// Guards the override text and its flag only. RateState has no lock, so the functions that use it
// have to stay on one thread.
std::mutex g_override_lock;
bool g_override_set = false;
std::string g_override;

struct RateState {
    // -1 until the first query decides it, then 0 or 1 for the rest of the run.
    int enabled = -1;
    std::string setting_text, applied;
    // Tells "nothing applied yet" from "empty text applied", so the first refresh also logs the
    // state when there are no rules.
    bool applied_once = false;
    uint64_t checked_ns = 0;
    bool checked = false;
    std::vector<ShadingRateRule> rules;
    // The last rate recorded, packed as match_shading_rate returns it. 255 is outside what the
    // rules can give (at most 0x22), so the next draw is sure to record its rate.
    uint8_t last = 255;
    uint64_t draws = 0, coarse = 0, next_report = 0;
    bool reported = false;
};
RateState& rate_state() {
    static RateState s;
    return s;
}

// Rebuilds the rules at most about twice a second, so a changed override or rule file takes up to
// 500 ms to show and most draws pay only for a clock read.
void refresh(RateState& s) {
    const uint64_t now = now_ns();
    if (s.checked && now - s.checked_ns <= 500000000ull) return;
    s.checked = true;
    s.checked_ns = now;
    std::string text;
    {
        // Held just for the copy, so the file read and the parsing below don't block a thread that
        // sets the override.
        std::lock_guard<std::mutex> g(g_override_lock);
        // An override replaces the settings text but not the file, whose lines are appended either
        // way. A file that can't be opened adds nothing.
        text = g_override_set ? g_override : s.setting_text;
    }
    const std::string file = get_string("nvn", "shading_rate_file", "");
    if (!file.empty()) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);)
            text += (text.empty() ? "" : " ") + line + " ";
    }
    if (s.applied_once && text == s.applied) return;
    s.applied_once = true;
    s.applied = text;
    s.rules = parse_shading_rate_rules(text);
    log_message(LOG_INFO, "nvn.replay", "shading rate: %s", describe_shading_rate_rules(s.rules).c_str());
}

} // namespace

// Reads tokens of the form selector:rate or selector=rate, in any letter case, and drops malformed
// ones without a message. "Scene=2x1, c3:1x2" gives the c3 rule first and then scene, because of
// the sort at the end.
std::vector<ShadingRateRule> parse_shading_rate_rules(const std::string& text) {
    std::vector<ShadingRateRule> rules;
    std::string token;
    auto take = [&] {
        const size_t cut = token.find_first_of(":=");
        // A cut at position 0 would mean an empty selector, which as a key prefix would match
        // every shader.
        if (cut != std::string::npos && cut > 0) {
            const std::string sel = token.substr(0, cut), rate = token.substr(cut + 1);
            // Only 1 and 2 are accepted on each side, so "4x4" is dropped. This also keeps each
            // side within the four bits it gets in the packed rate.
            if (rate.size() == 3 && (rate[0] == '1' || rate[0] == '2') && rate[1] == 'x' &&
                (rate[2] == '1' || rate[2] == '2')) {
                ShadingRateRule r;
                r.selector = sel;
                r.width = uint32_t(rate[0] - '0');
                r.height = uint32_t(rate[2] - '0');
                // What matches none of these forms keeps kind 0 and is taken as a shader key
                // prefix, including "c9" and "c12".
                if (sel == "all")
                    r.kind = 3;
                else if (sel == "scene")
                    r.kind = 2;
                else if (sel.size() == 2 && sel[0] == 'c' && sel[1] >= '0' && sel[1] <= '8')
                    r.kind = 1, r.targets = uint32_t(sel[1] - '0');
                rules.push_back(r);
            }
        }
        token.clear();
    };
    // The added space closes the last token, which would otherwise be lost.
    for (char ch : text + " ") {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == ',' || ch == ';') {
            if (!token.empty()) take();
        } else {
            // The cast matters because tolower is undefined for negative char values.
            token += char(std::tolower(static_cast<unsigned char>(ch)));
        }
    }
    // The matcher takes the first hit, so the more specific kinds must come first: a key prefix
    // beats a target count, then scene, then all. The stable sort keeps the written order within a
    // kind, so rules from the settings text or override go before those from the file.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const ShadingRateRule& a, const ShadingRateRule& b) { return a.kind < b.kind; });
    return rules;
}

std::string describe_shading_rate_rules(const std::vector<ShadingRateRule>& rules) {
    if (rules.empty()) return "off (every draw 1x1)";
    std::string out;
    for (const ShadingRateRule& r : rules)
        out += (out.empty() ? "" : ", ") + r.selector + " " + std::to_string(r.width) + "x" +
               std::to_string(r.height);
    return out;
}

uint8_t match_shading_rate(const std::vector<ShadingRateRule>& rules, const char* fs_key,
                           uint32_t color_targets, bool has_depth) {
    for (const ShadingRateRule& r : rules) {
        const bool hit =
            r.kind == 3 || (r.kind == 2 && color_targets > 0 && has_depth) ||
            (r.kind == 1 && color_targets == r.targets) ||
            (r.kind == 0 && fs_key && std::string(fs_key).compare(0, r.selector.size(), r.selector) == 0);
        // Width goes in the high four bits: 2x1 packs to 1 | 2 << 4 = 0x21.
        if (hit) return uint8_t(r.height | r.width << 4);
    }
    return 0x11;
}

void set_shading_rate_override(const std::string& text) {
    std::lock_guard<std::mutex> g(g_override_lock);
    g_override_set = true;
    // "off" stores an empty text but leaves the override set, so the settings text stays replaced
    // instead of coming back.
    g_override = text == "off" ? std::string() : text;
}

// A new command buffer doesn't inherit dynamic state. Without this call, a draw with the same rate
// as before would skip recording it.
void forget_shading_rate() {
    rate_state().last = 255;
}

namespace {

bool rates_enabled(RateState& s) {
    if (s.enabled < 0) {
        const gfx::Device* d = pipe_device();
        // Decided on the first call and kept, so a device that is missing at that moment leaves
        // rates off for the run.
        s.enabled = d && d->fragment_shading_rate &&
                    (has_setting("nvn", "shading_rate") || has_setting("nvn", "shading_rate_file"));
        // Has to be filled before refresh runs, which takes its text from here when there is no
        // override.
        s.setting_text = get_string("nvn", "shading_rate", "");
    }
    return s.enabled != 0;
}

} // namespace

bool shading_rate_on() {
    return rates_enabled(rate_state());
}

void apply_shading_rate(ReplayState& rs) {
    RateState& s = rate_state();
    if (!rates_enabled(s) || !rs.frame) return;
    refresh(s);
    const auto* fs = static_cast<const ShaderInfo*>(rs.stages[1]);
    // With no rules, 1x1 is still passed on, so that a coarse rate recorded earlier in the command
    // buffer is taken back.
    const uint8_t rate = s.rules.empty() ? 0x11
                                         : match_shading_rate(s.rules, fs ? fs->key.c_str() : nullptr,
                                                              rs.pass.color_count, rs.pass.formats[8] != 0);
    ++s.draws;
    // The product is the number of pixels per shading result: 1 for 1x1, 2 for 1x2 or 2x1 and 4
    // for 2x2.
    if ((rate >> 4) * (rate & 15) >= 2) ++s.coarse;
    const uint64_t frame = gpu_counters()[kCntPresents];
    if (frame >= s.next_report) {
        // The first pass only starts the counting window; later ones log it and start again, at
        // least 600 presents apart.
        if (s.reported)
            log_message(LOG_INFO, "nvn.replay", "shading rate: %llu of %llu draws shaded coarser than 1x1",
                        (unsigned long long)s.coarse, (unsigned long long)s.draws);
        s.reported = true;
        s.draws = s.coarse = 0;
        s.next_report = frame + 600;
    }
    if (rate == s.last) return;
    s.last = rate;
    const VkExtent2D size{uint32_t(rate >> 4), uint32_t(rate & 15)};
    // Keeping the first operand in both steps makes the pipeline rate final, whatever primitive or
    // attachment rates say.
    const VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                       VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
    if (gfx::vk_entry_points.vkCmdSetFragmentShadingRateKHR)
        gfx::vk_entry_points.vkCmdSetFragmentShadingRateKHR(rs.frame->cmd, &size, ops);
}

} // namespace zelk::nvn
