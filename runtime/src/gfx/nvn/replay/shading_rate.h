#pragma once
// Coarse shading of chosen draws: the player's rules (by fragment shader key prefix, colour
// target count, "scene" or "all") pick a pipeline shading rate of 1x1, 1x2, 2x1 or 2x2 per draw.
// Off for the run unless the device has fragment shading rates and a rule key is set.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct ReplayState;
struct DrawState;

struct ShadingRateRule {
    uint32_t kind = 0; // 0 shader key prefix, 1 colour-target count, 2 scene, 3 all
    std::string selector;
    uint32_t targets = 0;
    uint32_t width = 1, height = 1;
};

std::vector<ShadingRateRule> parse_shading_rate_rules(const std::string& text);
// The rules as the log line gives them ("off (every draw 1x1)" for none).
std::string describe_shading_rate_rules(const std::vector<ShadingRateRule>& rules);
// The first matching rule's rate as height | width << 4; 0x11 without a match.
uint8_t match_shading_rate(const std::vector<ShadingRateRule>& rules, const char* fs_key,
                           uint32_t color_targets, bool has_depth);
// The menus' text ("off": no rules from the settings text).
void set_shading_rate_override(const std::string& text);
// Records the draw's rate when shading rates are on (the draw replay's dynamic-state step).
void apply_shading_rate(ReplayState& rs);
// Whether apply_shading_rate records anything (a rate is configured and the device has them).
bool shading_rate_on();
// Forgets the recorded rate (a new command buffer).
void forget_shading_rate();

} // namespace zelk::nvn
