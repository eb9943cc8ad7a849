/*
 * Connects menu actions to the calls that apply a setting while the game runs. One function
 * registers two sets of handlers, one called with an int and one with a tracked key, and both lead
 * to nearly the same live calls. Switches and the smooth-step mode are read from the configuration
 * when a handler runs, so a new value must be stored there before the handler is called.
 */
#include "port/live_ops.h"

#include "core/config.h"
#include "port/frame_fixes.h"
#include "port/frame_rate.h"
#include "port/render_size.h"
#include "ui/option_rows.h"
#include "ui/setting_rows.h"

namespace zelk::port {

int smooth_step_mode() {
    // The text is tested first because a boolean cannot express automatic: an absent, empty or
    // "AUTO" entry gives -1, and other text goes to get_bool.
    const std::string text = get_string("qorn", "smooth_step", "auto");
    if (text.empty() || to_lower_ascii(text) == "auto") return -1;
    return get_bool("qorn", "smooth_step", true) ? 1 : 0;
}

void register_live_operations() {
    using ui::LiveAction;
    using ui::LiveOp;
    ui::set_live_action_handler(LiveAction::FrameRate, [](int rate) { live_frame_rate(rate); });
    ui::set_live_action_handler(LiveAction::SmoothStep, [](int) { live_smooth_step(smooth_step_mode()); });
    ui::set_live_action_handler(LiveAction::FrameFixes,
                                [](int) { live_frame_fixes(get_bool("qorn", "frame_fixes", true)); });
    ui::set_live_action_handler(LiveAction::RenderSize, [](int) { live_render_size(false); });
    ui::set_live_action_handler(LiveAction::RenderSizeTwoPauses, [](int) { live_render_size(true); });
    ui::set_live_action_handler(LiveAction::DynamicResolution,
                                [](int) { live_dynamic_resolution(get_bool("nvn", "dynres", false)); });
    ui::set_live_op(LiveOp::RenderSize0, [](const ui::TrackedKey&) { live_render_size(false); });
    ui::set_live_op(LiveOp::RenderSize1, [](const ui::TrackedKey&) { live_render_size(true); });
    ui::set_live_op(LiveOp::DynamicResolution,
                    [](const ui::TrackedKey&) { live_dynamic_resolution(get_bool("nvn", "dynres", false)); });
    // The tracked key is not read for a rate, so this path applies the rate again instead of
    // passing one.
    ui::set_live_op(LiveOp::FrameRate, [](const ui::TrackedKey&) { reapply_frame_rate(); });
    ui::set_live_op(LiveOp::SmoothStep, [](const ui::TrackedKey&) { live_smooth_step(smooth_step_mode()); });
    ui::set_live_op(LiveOp::FrameFixes,
                    [](const ui::TrackedKey&) { live_frame_fixes(get_bool("qorn", "frame_fixes", true)); });
}

} // namespace zelk::port
