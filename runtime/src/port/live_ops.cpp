#include "port/live_ops.h"

#include "core/config.h"
#include "port/frame_fixes.h"
#include "port/frame_rate.h"
#include "ui/option_rows.h"
#include "ui/setting_rows.h"

namespace zelk::port {

int smooth_step_mode() {
    const std::string text = get_string("qorn", "smooth_step", "auto");
    if (text.empty() || to_lower_ascii(text) == "auto") return -1;
    return get_bool("qorn", "smooth_step", true) ? 1 : 0;
}

void register_live_operations() {
    using ui::LiveAction;
    using ui::LiveOp;
    ui::set_live_action_handler(LiveAction::FrameRate, [](int rate) { live_frame_rate(rate); });
    ui::set_live_action_handler(LiveAction::SmoothStep, [](int) { live_smooth_step(smooth_step_mode()); });
    ui::set_live_action_handler(LiveAction::FrameFixes, [](int) { live_frame_fixes(get_bool("qorn", "frame_fixes", true)); });
    ui::set_live_op(LiveOp::FrameRate, [](const ui::TrackedKey&) { reapply_frame_rate(); });
    ui::set_live_op(LiveOp::SmoothStep, [](const ui::TrackedKey&) { live_smooth_step(smooth_step_mode()); });
    ui::set_live_op(LiveOp::FrameFixes, [](const ui::TrackedKey&) { live_frame_fixes(get_bool("qorn", "frame_fixes", true)); });
}

} // namespace zelk::port
