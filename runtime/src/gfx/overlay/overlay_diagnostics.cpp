// The overlay's built-in "Diagnostics" window, shown when no menu is installed: the device, the
// target, the presentation and window choices, the timing and the NVN front end's counts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <SDL_hints.h>
#include <SDL_mouse.h>
#include <imgui.h>

#include "gfx/nvn/api/nvn_proc_table.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/fps_limit.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "hid/relative_mouse.h"

namespace zelk::gfx {

namespace {

// Zero stands for no limit, which cap_text prints as "unlimited"; the other entries are frames per
// second.
constexpr float kCaps[] = {0, 30, 60, 90, 120, 144, 165, 240, 360};
// The index is the mode number that window_mode_now returns and window_request carries, so the
// order must stay.
constexpr const char* kWindowModes[] = {"Windowed", "Borderless", "Exclusive"};

void section(const char* name) {
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::TextUnformatted(name);
}

// Rounds to whole frames for display only: a cap of 138.24 reads "138 fps" while the limiter is
// handed the exact value. Zero and negative caps both read "unlimited".
std::string cap_text(double cap) {
    char text[32];
    if (cap > 0)
        std::snprintf(text, sizeof text, "%.0f fps", cap);
    else
        std::snprintf(text, sizeof text, "unlimited");
    return text;
}

void presentation(Overlay& o) {
    section("Presentation");
    Renderer* r = o.renderer;
    // A choice still waiting to be applied wins over the renderer's own mode, so the combo shows
    // the new pick at once. With neither, mode 0 is shown.
    const uint8_t requested = o.present_request.pending.load() ? o.present_request.mode.load()
                              : r                              ? r->requested_mode
                                                               : 0;
    if (ImGui::BeginCombo("Present mode", present_mode_name(requested))) {
        for (uint8_t mode = 0; mode < 4; ++mode) {
            // Without a renderer there is nothing to ask, so all four modes can be picked.
            const bool offered = !r || present_mode_available(*r, mode);
            if (!offered) ImGui::BeginDisabled();
            if (ImGui::Selectable(present_mode_name(mode), mode == requested)) {
                // The mode is stored before the flag, so a thread that sees pending set also reads
                // the mode that goes with it.
                o.present_request.mode.store(mode);
                o.present_request.pending.store(1);
            }
            if (!offered) ImGui::EndDisabled();
        }
        ImGui::EndCombo();
    }
    if (r && present_mode_in_use(*r) != requested)
        ImGui::Text("in use: %s (requested mode unavailable)", present_mode_name(present_mode_in_use(*r)));
    FrameLimiter& limiter = process_frame_limiter();
    const double cap = limiter.fps_target();
    if (ImGui::BeginCombo("Frame cap", cap_text(cap).c_str())) {
        // The tolerance absorbs float rounding; a cap set by the VRR button, such as 138.24,
        // matches no entry, so none is highlighted.
        for (float c : kCaps)
            if (ImGui::Selectable(cap_text(c).c_str(), std::abs(cap - c) < 0.01)) limiter.set_fps_target(c);
        ImGui::EndCombo();
    }
    const float refresh = display_refresh_hz();
    if (o.has_window && refresh > 0) {
        const double vrr = vrr_friendly_cap(refresh);
        ImGui::Text("display %.2f Hz; VRR-friendly cap %.1f fps", double(refresh), vrr);
        ImGui::SameLine();
        if (ImGui::Button("Use VRR cap")) limiter.set_fps_target(vrr);
    }
}

void window_section(Overlay& o) {
    if (!o.has_window) return;
    section("Window");
    // As with the present mode, a pending request is shown ahead of the real state; without the
    // callback the window counts as windowed.
    const int now = o.window_request.pending.load() ? o.window_request.mode.load()
                    : o.window_mode_now             ? o.window_mode_now()
                                                    : 0;
    for (int i = 0; i < 3; ++i) {
        if (i) ImGui::SameLine();
        if (ImGui::RadioButton(kWindowModes[i], now == i)) {
            o.window_request.mode.store(i);
            o.window_request.pending.store(1);
        }
    }
    // Read from SDL again on each draw rather than kept here, so the box also follows changes made
    // elsewhere.
    bool relative = SDL_GetRelativeMouseMode() == SDL_TRUE;
    if (ImGui::Checkbox("Raw mouse (relative mode)", &relative)) hid::set_relative_mouse(relative);
    ImGui::SameLine();
    const char* hint = SDL_GetHint("SDL_MOUSE_RELATIVE_SYSTEM_SCALE");
    ImGui::TextUnformatted(!hint || std::strcmp(hint, "0") == 0 ? "(unaccelerated)" : "(system scaling!)");
}

void timing(Overlay& o) {
    section("Timing");
    const float dt = ImGui::GetIO().DeltaTime * 1000.0f;
    // The sample goes into the ring before the index moves on, which leaves the index at the
    // oldest sample. PlotLines takes it as its start offset and so draws oldest to newest: after
    // slot 119 of 120 is written the index wraps to 0. The vector must not be empty, as its size
    // is the divisor.
    o.cpu_frame_ms[o.cpu_frame_index % o.cpu_frame_ms.size()] = dt;
    o.cpu_frame_index = (o.cpu_frame_index + 1) % uint32_t(o.cpu_frame_ms.size());
    const PresentStats stats = o.renderer ? o.renderer->stats : PresentStats{};
    ImGui::Text("CPU frame %.2f ms (%.0f fps)   GPU %.2f ms (avg %.2f)", double(dt),
                dt > 0 ? 1000.0 / double(dt) : 0.0, stats.pass_ms_last, stats.pass_ms_avg);
    ImGui::PlotLines("##ft", o.cpu_frame_ms.data(), int(o.cpu_frame_ms.size()), int(o.cpu_frame_index),
                     nullptr, 0.0f, 33.0f, ImVec2(0, 48));
    ImGui::Text("frames %llu, swapchains %llu, out-of-date %llu, screenshots %llu",
                (unsigned long long)stats.presented, (unsigned long long)stats.swapchains_made,
                (unsigned long long)stats.out_of_date, (unsigned long long)stats.screenshots);
    const ValidationStats v = o.device ? validation_stats(*o.device) : ValidationStats{};
    ImGui::Text("validation: %llu errors, %llu warnings", (unsigned long long)v.errors,
                (unsigned long long)v.warnings);
}

void nvn_front_end() {
    section("NVN front end");
    ImGui::Text("%zu entry points, %zu implemented; stub calls %llu (%zu distinct)", nvn::nvn_proc_count(),
                nvn::count_implemented_procs(), (unsigned long long)nvn::stub_call_total(),
                nvn::stub_rows_called());
    // The list is fetched and sorted only while the node is open, and TreePop belongs to that open
    // case alone.
    if (ImGui::TreeNode("Most called stubs")) {
        std::vector<nvn::CalledProc> called = nvn::called_procs();
        std::erase_if(called, [](const nvn::CalledProc& p) { return p.implemented || !p.stub_calls; });
        // A stable sort keeps stubs with equal counts in the order they were returned, so ties
        // don't swap places between frames for want of a rule.
        std::stable_sort(called.begin(), called.end(),
                         [](const auto& a, const auto& b) { return a.stub_calls > b.stub_calls; });
        if (called.empty()) ImGui::TextUnformatted("none called");
        for (size_t i = 0; i < called.size() && i < 12; ++i)
            ImGui::Text("%8llu  %s", (unsigned long long)called[i].stub_calls,
                        nvn::nvn_proc_row(called[i].row).name);
        ImGui::TreePop();
    }
}

} // namespace

// The margin is 3 fps up to about 104 Hz and grows with the square of the rate beyond: 60 Hz gives
// 57, 144 Hz gives 144 - 5.76 = 138.24. The floor of 1 keeps very low rates from yielding 0, which
// would mean no cap.
double vrr_friendly_cap(double r) {
    return std::max(1.0, r - std::max(r * r / 3600.0, 3.0));
}

void draw_diagnostics_contents(Overlay& o) {
    if (o.device) {
        ImGui::Text("GPU: %s", o.device->properties.deviceName);
        ImGui::Text("Vulkan 1.3, driver 0x%08x, validation %s%s", o.device->properties.driverVersion,
                    o.device->validation ? "on" : "off", o.has_window ? "" : ", headless");
    }
    if (o.renderer) {
        const Renderer& r = *o.renderer;
        // A zero extent falls back to the offscreen size, each dimension on its own.
        ImGui::Text("Target: %ux%u, %u images, %u frames in flight", r.extent_w ? r.extent_w : r.offscreen_w,
                    r.extent_h ? r.extent_h : r.offscreen_h, uint32_t(r.images.size()),
                    uint32_t(r.slots.size()));
    }
    presentation(o);
    window_section(o);
    timing(o);
    nvn_front_end();
}

void draw_diagnostics_window(Overlay& o, uint32_t width, uint32_t) {
    const float k = o.ui_scale > 0 ? o.ui_scale : 1.0f;
    // At width 1280 and scale 1 the window is 420 wide and starts at x = 844, 16 pixels from the
    // right edge. On a very narrow target the width stays at 200 and x at 16, so it runs off the
    // right side rather than the left.
    const float w = std::min(std::max(float(width) - 32 * k, 200.0f), 420 * k);
    ImGui::SetNextWindowPos(ImVec2(std::max(float(width) - 16 * k - w, 16 * k), 16 * k),
                            ImGuiCond_FirstUseEver);
    // Height 0 lets ImGui fit the contents. Position and size apply only on first use, so a window
    // the user has moved stays put.
    ImGui::SetNextWindowSize(ImVec2(w, 0), ImGuiCond_FirstUseEver);
    if (ImGui::Begin("Diagnostics")) draw_diagnostics_contents(o);
    // ImGui requires End even when Begin returns false for a collapsed window.
    ImGui::End();
}

} // namespace zelk::gfx
