// The Debug tab: frame times, where the frame goes, the present pass, low latency, the game
// clock, the ultrawide counters and the logging switches.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <imgui.h>

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "diag/hitch_log.h"
#include "gfx/overlay/overlay.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/vulkan/vk_device.h"
#include "play/host_interfaces.h"
#include "ui/menu_pages.h"
#include "ui/menu_text.h"
#include "ui/page_sources.h"
#include "ui/page_values.h"
#include "ui/page_widgets.h"
#include "ui/processor_page.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::ui {

namespace {

// Draws the Debug tab from live counters, followed by the logging switches. draw_debug_page runs
// the sections in screen order. The graph is built from present stamps, while the phase table
// comes from one sampler kept between frames, whose figures sample_frame_phases renews at
// intervals of half a second or more. Game clock and ultrawide figures arrive through optional
// functions in page_sources, with a plain text in their place when there is nothing to report. The
// logging rows save to tracked ini keys, except the low latency row, which uses the shared working
// settings.
struct PhaseRow {
    uint32_t phase;
    const char* label;
    bool indented;
};
// The rows stand in display order, and phase is the index into the totals and the sampler's
// per_frame, so a row can be moved but its number must stay. An indented row is shown as a part of
// the plain row above it, so adding up the whole share column would count time twice.
constexpr PhaseRow kPhaseRows[] = {
    {1, "Render thread: replay (record and submit)", false},
    {2, "waiting for a GPU slot", true},
    {3, "queue submit", true},
    {4, "texture uploads", true},
    {5, "pipeline creation", true},
    {6, "waits on other threads", true},
    {8, "Render thread: present", false},
    {9, "frame limiter wait", true},
    {10, "swapchain acquire", true},
    {11, "submit and vkQueuePresent", true},
    {0, "Render thread: idle (waiting for the game)", false},
    {13, "Game: waiting for the render thread", false},
    {14, "Game: GPU sync waits", false},
    {16, "Game thread: system calls", false},
    {17, "service requests", true},
    {18, "waits and sleeps", true},
    {12, "Write-watch faults (all threads)", false},
    {15, "Memory pool imports", false},
};

// Codes other than 1 and 2 read as "none". The result is a string literal, so it can be kept and
// is not freed.
const char* latency_name(uint8_t kind) {
    return kind == 1   ? "NVIDIA Reflex (VK_NV_low_latency2)"
           : kind == 2 ? "AMD Anti-Lag 2 (VK_AMD_anti_lag)"
                       : "none";
}

void draw_frame_times() {
    section_heading("Frame times");
    // Taken once, so the figures, the graph and the frame count in the text describe the same
    // frames.
    const std::vector<float> ms = recent_frame_times();
    const FrameTimeFigures f = frame_time_figures(ms);
    // snprintf cuts a longer text at 127 characters and still ends it with a zero.
    char overlay[128];
    std::snprintf(overlay, sizeof overlay, menu_text("avg %.2f ms (%.1f fps)  99%% %.1f ms  worst %.1f ms"),
                  f.average, f.fps, f.p99, f.worst);
    // A width of -FLT_MIN makes ImGui use the room up to the right edge. The height follows the
    // font: 110 pixels at size 16, 220 at size 32.
    ImGui::PlotLines("##ft", ms.data(), int(ms.size()), 0, overlay, 0.0f, f.scale_top,
                     ImVec2(-FLT_MIN, ImGui::GetFontSize() * 110.0f / 16.0f));
    ImGui::TextWrapped(menu_text("The last %d presented frames; the scale tops out at %.0f ms (16.7 ms = 60 "
                                 "fps, 33.3 ms = 30 fps)."),
                       int(ms.size()), double(f.scale_top));
}

// renderer may be null. The table is still drawn, with a frame count of 0 for the sampler, and the
// GPU, swapchain and latency lines are left out.
void draw_phases(gfx::Renderer* renderer) {
    section_heading("Where the frame goes (ms per presented frame, last half second)");
    PhaseSampler& s = phase_sampler();
    double totals[diag::kPhaseCount];
    // These are running totals, not values per frame; the sampler subtracts the totals it kept
    // from its last sample.
    for (uint32_t i = 0; i < diag::kPhaseCount; ++i)
        totals[i] = diag::phase_ms(i);
    sample_frame_phases(s, ImGui::GetTime(), renderer ? renderer->stats.presented : 0, totals);
    if (ImGui::BeginTable("phases", 3, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn(menu_text("Phase"), ImGuiTableColumnFlags_WidthStretch, 0.62f);
        ImGui::TableSetupColumn(menu_text("ms / frame"), ImGuiTableColumnFlags_WidthStretch, 0.19f);
        ImGui::TableSetupColumn(menu_text("share of the frame"), ImGuiTableColumnFlags_WidthStretch, 0.19f);
        ImGui::TableHeadersRow();
        for (const PhaseRow& r : kPhaseRows) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            // Undone right after the label, so the indent does not carry over into the following
            // cells and rows. It scales with the font, 18 pixels at size 16.
            if (r.indented) ImGui::Indent(ImGui::GetFontSize() * 18.0f / 16.0f);
            ImGui::TextUnformatted(menu_text(r.label));
            if (r.indented) ImGui::Unindent(ImGui::GetFontSize() * 18.0f / 16.0f);
            ImGui::TableSetColumnIndex(1);
            ImGui::Text("%.2f", s.per_frame[r.phase]);
            ImGui::TableSetColumnIndex(2);
            // The cell stays blank until a frame time is known, which also keeps the division from
            // being by zero. A phase of 2.5 ms in a frame of 16.67 ms shows as 15%.
            if (s.frame_ms > 0) ImGui::Text("%.0f%%", s.per_frame[r.phase] * 100 / s.frame_ms);
        }
        ImGui::EndTable();
    }
    if (renderer) {
        const gfx::PresentStats& p = renderer->stats;
        ImGui::TextWrapped(menu_text("Frame %.2f ms on average. GPU, the present pass (output, scaling, this "
                                     "menu): %.2f ms (avg %.2f)."),
                           s.frame_ms, p.pass_ms_last, p.pass_ms_avg);
        // The device pointer is tested on its own, since a renderer can be there without one; the
        // name then reads "?".
        const char* gpu = renderer->device ? renderer->device->properties.deviceName : "?";
        ImGui::TextWrapped(
            menu_text("GPU %s; swapchain %u x %u, %u images, present mode %s; %llu frames, %llu swapchains"),
            gpu, renderer->extent_w, renderer->extent_h, unsigned(renderer->images.size()),
            gfx::present_mode_name(gfx::present_mode_in_use(*renderer)), (unsigned long long)p.presented,
            (unsigned long long)p.swapchains_made);
        LatencyStats l;
        if (read_latency_stats(&l) && l.active && read_latency_stats(&l))
            ImGui::Text(menu_text("%s: input to present %.2f ms, input to GPU end %.2f ms, sleep %.2f ms"),
                        latency_name(l.kind), l.input_to_present_ms, l.input_to_gpu_end_ms, l.sleep_ms);
    }
    if (const int32_t pending = gfx::shader_builds_pending(); pending > 0)
        warning_line("Preparing shaders: %d left", pending);
    if (ImGui::Button(menu_text("Write the last 30 s of frame times to the log"))) write_frame_time_summary();
    // Refers to the last item submitted, which is still the button: write_frame_time_summary
    // submits no item of its own.
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", menu_text("Writes the frame times of the last 30 seconds to Tervalis.log, "
                                          "for a bug report about stutter."));
    after_row();
    section_heading("CPU");
    draw_processor_page();
}

void draw_clock_and_ultrawide() {
    section_heading("Game clock");
    GameClockStatus c;
    auto& clock = page_sources().game_clock;
    // Tested before c.measured below, so that field is read only after the source has returned
    // true. A clock that runs but has not measured yet gets the same text as one that is not
    // running.
    const bool running = clock && clock(&c);
    if (running && c.measured)
        ImGui::Text(menu_text("%.3fx real time over %d s (1.000 is right); target %d fps, display rate %d, "
                              "step %.2f frames"),
                    c.ratio, c.seconds, c.target_fps, c.display_rate, c.step);
    else
        ImGui::TextUnformatted(menu_text("Not running yet (title or loading)."));
    auto on = [](bool b) { return b ? "on" : "off"; };
    ImGui::Text(menu_text("Hooks at start: fps60 %s, fps120 %s, smooth step %s"), on(c.fps60), on(c.fps120),
                on(c.smooth_step));
    section_heading("Ultrawide");
    UltrawideCounters u;
    auto& uw = page_sources().ultrawide;
    // The order matters: the source must be set before it is called, and installed means something
    // only once the call has filled u.
    if (uw && uw(&u) && u.installed) {
        ImGui::Text(menu_text("Output %d x %d (%.4fx 16:9). Times each hook changed something:"), u.output_w,
                    u.output_h, u.factor);
        // Each pair is a half-open range of counter indices for one line of text: 0 to 4, 5 to 9,
        // then 10 and 11. That makes twelve counters, which names and counts both have to hold.
        static constexpr int kLines[3][2] = {{0, 5}, {5, 10}, {10, 12}};
        for (const auto& line : kLines) {
            std::string text;
            for (int i = line[0]; i < line[1]; ++i) {
                char part[96];
                // Two spaces go before each part except the first on a line, and a null name
                // prints as "?". A part is cut at 95 characters.
                std::snprintf(part, sizeof part, "%s%s %llu", text.empty() ? "" : "  ",
                              u.names[i] ? u.names[i] : "?", (unsigned long long)u.counts[i]);
                text += part;
            }
            ImGui::TextUnformatted(text.c_str());
        }
    } else
        ImGui::TextUnformatted(
            menu_text("Not installed: the output is 16:9 or narrower, or [qorn] ultrawide = off."));
}

// The clock and level rows change the running value first and then save the key, while
// tracked_choice_row takes care of its own key. The low latency row goes through apply_settings.
void draw_logging(play::UiHost& host) {
    section_heading("Logging");
    hid::PlaySettings& w = working_settings();
    if (begin_rows_table("log")) {
        const TrackedKey& clk = *find_tracked_key("qorn", "clock_log");
        row_label(
            "Game clock log", 0,
            "A log line with the game clock's speed every this many seconds ([qorn] clock_log); 0 is off.");
        // When the environment sets this key, the label stands without a slider, so a value that
        // is overridden anyway cannot be edited here. The log level row does the same.
        if (!env_override_text(clk)) {
            GameClockStatus c;
            auto& clock = page_sources().game_clock;
            // The running clock's own value comes first, and the ini is read only when the clock
            // gives no status. strtol returns 0 for text that is no number, which means off here.
            int seconds =
                clock && clock(&c)
                    ? c.clock_log_s
                    : int(std::strtol(get_string("qorn", "clock_log", clk.def).c_str(), nullptr, 10));
            seconds = std::clamp(seconds, 0, 60);
            // Taken after the clamp, so a stored 90 is shown as 60 but not written back until the
            // user changes it.
            const int before = seconds;
            ImGui::SliderInt("##clk", &seconds, 0, 60,
                             seconds == 0 ? menu_text("off") : menu_text("every %d s"),
                             ImGuiSliderFlags_AlwaysClamp);
            after_row();
            // One nudge is five seconds, with the result held in range: 58 and n = 1 give 63,
            // which becomes 60.
            if (const int n = row_nudge()) seconds = std::clamp(seconds + 5 * n, 0, 60);
            if (seconds != before) {
                // The running clock is told as well as the ini, because the next pass reads the
                // seconds from the clock's status again and would otherwise show the old value.
                // Without a live setter only the key is saved.
                if (auto& live = page_sources().live_clock_log) live(seconds);
                save_tracked_key(clk, std::to_string(seconds), true);
            }
        }
        const TrackedKey& lvl = *find_tracked_key("log", "level");
        row_label("Log level", 0, "The lowest level written to the log ([log] level).");
        if (!env_override_text(lvl)) {
            static constexpr const char* kLevels[] = {"Errors", "Warnings", "Info (default)", "Debug",
                                                      "Trace"};
            // Runs parallel to kLevels: index 3 shows "Debug" and saves "debug". The index is also
            // the number given to set_log_level, so the order of both lists is fixed.
            static constexpr const char* kWords[] = {"error", "warn", "info", "debug", "trace"};
            int level = std::clamp(log_level(), 0, 4);
            if (choice_row("##lvl", &level, kLevels, 5, "Custom")) {
                set_log_level(level);
                save_tracked_key(lvl, kWords[level], true);
            }
        }
        static constexpr const char* kOnOff[] = {"0", "1"};
        static constexpr const char* kOnOffLabels[] = {"Off", "On"};
        tracked_choice_row(*find_tracked_key("gfx", "log_fps"), "Frame rate log",
                           "One line a second with the presented frame rate and the present pass's GPU time "
                           "([gfx] log_fps).",
                           kOnOffLabels, kOnOff, 2, "Custom (set in the ini)");
        tracked_choice_row(*find_tracked_key("play", "log_status"), "Play status log",
                           "One line a second with play mode's input state ([play] log_status).",
                           kOnOffLabels, kOnOff, 2, "Custom (set in the ini)");
        // Values and labels are matched by position: index 2 saves "10" and shows "Every 10 s
        // (default)". The count of 5 passed below covers both lists.
        static constexpr const char* kSummary[] = {"0", "5", "10", "30", "60"};
        static constexpr const char* kSummaryLabels[] = {"Off", "Every 5 s", "Every 10 s (default)",
                                                         "Every 30 s", "Every 60 s"};
        tracked_choice_row(*find_tracked_key("diag", "hitch_summary_s"), "Frame summary log",
                           "Frames, mean and 1% low fps, worst frame ([diag] hitch_summary_s).",
                           kSummaryLabels, kSummary, 5, "Custom (set in the ini)");
        row_label("Low latency timings", 1,
                  "One line of Reflex / Anti-Lag timings a second ([latency] log_timings in controls.ini).");
        if (checkbox_row("##lat", &w.latency.log_timings)) host.apply_settings(w);
        // Compared with the settings the program started with, not with the last saved ones, so
        // switching the option on and off again makes the condition false.
        restart_note(w.latency.log_timings != started_settings().latency.log_timings,
                     started_settings().latency.log_timings ? "on" : "off");
        ImGui::EndTable();
    }
    const auto counts = log_line_counts();
    ImGui::Text(menu_text("Log: %llu errors, %llu warnings so far"), (unsigned long long)counts[0],
                (unsigned long long)counts[1]);
}

} // namespace

// One sampler for the whole process, created on the first call. It has to outlive the frame,
// because each sample is a difference from the one before.
PhaseSampler& phase_sampler() {
    static PhaseSampler s;
    return s;
}

// Turns running totals into milliseconds per presented frame; totals must hold 23 values. A
// negative s.last marks the first call, which only stores a baseline, so figures come with the
// second sample. If 0.5 s later there are 40 more frames and a phase has grown by 80 ms, per_frame
// is 80 / 40 = 2 ms and frame_ms is 500 / 40 = 12.5 ms.
void sample_frame_phases(PhaseSampler& s, double now, uint64_t frames, const double* totals) {
    const bool previous = s.last >= 0;
    // Between samples the function changes nothing, so the table keeps showing the last figures.
    if (previous && now - s.last < 0.5) return;
    // Without a new frame the divisions below would be by zero. The totals are still moved on, so
    // work done while nothing was presented is not charged to the next frames.
    if (previous && frames == s.frames) {
        std::copy(totals, totals + 23, s.totals);
        return;
    }
    const double made = double(frames - s.frames);
    for (int i = 0; i < 23; ++i) {
        // Has to come before the line that overwrites s.totals[i], since it needs the old total.
        if (previous) s.per_frame[i] = (totals[i] - s.totals[i]) / made;
        s.totals[i] = totals[i];
    }
    if (previous) {
        s.frame_ms = (now - s.last) * 1000 / made;
        s.sampled_twice = true;
    }
    // Stored at the end, because the frame count and the frame time above are both differences
    // from the old values.
    s.frames = frames;
    s.last = now;
}

// Returns the gaps between neighbouring stamps in milliseconds, oldest first. n stamps have n - 1
// gaps, and at most 300 are taken: with n = 1000 the loop runs from 700 to 999 and first subtracts
// stamp 699 from stamp 700. With no stamp or just one the result is empty.
std::vector<float> recent_frame_times() {
    const uint64_t n = diag::present_count();
    // The test keeps the unsigned n - 1 from wrapping round to a huge count before the first
    // frame.
    const uint64_t count = std::min<uint64_t>(n > 0 ? n - 1 : 0, 300);
    std::vector<float> out;
    out.reserve(count);
    for (uint64_t i = n - count; i < n; ++i)
        out.push_back(float(diag::ticks_to_ms(int64_t(diag::present_stamp(i) - diag::present_stamp(i - 1)))));
    return out;
}

// Logs the last 30 seconds and confirms it in the menu. The note uses the shared row_state, so it
// replaces a message that is still showing, and its end time lies 4 seconds ahead on ImGui's
// clock.
void write_frame_time_summary() {
    const std::string text = diag::describe_frame_times(30);
    log_message(LOG_INFO, "menu", "frame times (F1 menu):\n%s", text.c_str());
    RowState& st = row_state();
    st.save_message = menu_text("Frame time summary written to the log.");
    st.save_error = false;
    st.save_until = ImGui::GetTime() + 4.0;
}

// The order of the calls is the order on screen. Of the four sections only the phases use
// renderer, and they accept null.
void draw_debug_page(play::UiHost& host, gfx::Renderer* renderer) {
    draw_frame_times();
    draw_phases(renderer);
    draw_clock_and_ultrawide();
    draw_logging(host);
}

} // namespace zelk::ui
