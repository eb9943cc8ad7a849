// The Graphics tab: Resolution, Upscaler and frame generation, Live render state, HDR, Picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <imgui.h>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/output/picture/output_settings.h"
#include "hid/play_settings.h"
#include "hid/play_settings_tables.h"
#include "play/host_displays.h"
#include "play/host_interfaces.h"
#include "play/platform_layer.h"
#include "ui/menu_pages.h"
#include "ui/menu_text.h"
#include "ui/page_sources.h"
#include "ui/page_values.h"
#include "ui/page_widgets.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::ui {

namespace {

constexpr const char* kCustomIni = "Custom (set in the ini)";

// The lookup result is dereferenced without a test, so the section and name must be a pair that
// the tracked key table holds. Add a key there before using it on this page.
const TrackedKey& key(const char* section, const char* name) {
    return *find_tracked_key(section, name);
}

// Reads the current value, or the key's default when none is set, and lowers it so that
// comparisons with literals such as "dlss" or "off" ignore the case typed in the INI.
std::string lowered(const char* section, const char* name) {
    const TrackedKey& k = key(section, name);
    return to_lower_ascii(get_string(section, name, k.def));
}

// The source can be null, so it is tested before the compare. Callers use the answer to leave
// values that come from the environment alone: such keys are neither pushed live nor warned about.
bool from_env(const TrackedKey& k) {
    const char* s = setting_source(k.section, k.key);
    return s && !std::strcmp(s, "env");
}

// Both arrays share the one deduced N, so a row whose values and labels differ in number does not
// compile. The order is not checked: label i must describe value i.
template <size_t N>
void ini_row(const char* section, const char* name, const char* label, const char* help,
             const char* const (&values)[N], const char* const (&labels)[N],
             const char* custom = kCustomIni) {
    tracked_choice_row(key(section, name), label, help, labels, values, int(N), custom);
}

// Bridges the int outputs of the platform call to the int32_t values used by the size helpers.
// Both start at 0, so the result is 0 x 0 if the call writes nothing.
void window_size(int32_t* w, int32_t* h) {
    int ww = 0, wh = 0;
    play::window_pixel_size(&ww, &wh);
    *w = ww;
    *h = wh;
}

// Returns def for a key set by the environment, which lets a caller pass a number outside the
// valid range and recognise it later. Otherwise strtod parses the text, and text that does not
// start with a number gives 0.
double tracked_key_number(const TrackedKey& k, double def) {
    if (from_env(k)) return def;
    return std::strtod(get_string(k.section, k.key, k.def).c_str(), nullptr);
}

// One list kept between frames, so the strings and label pointers in it outlive a single draw.
// draw_output_size_row refills it before reading it.
OutputSizeList& output_list() {
    static OutputSizeList l;
    return l;
}

// Unlike the fixed rows made by ini_row, the choices here depend on the monitor, so the list is
// built from its pixel size on each draw and the current setting is then looked up in it.
void draw_output_size_row() {
    const TrackedKey& k = key("qorn", "output");
    row_label("Output size", 1,
              "The size the game renders its picture, UI and post effects at, not the window's size. For an "
              "ultrawide monitor pick a "
              "21:9 or 32:9 size or This monitor and keep Ultrawide on Auto. Sizes up to 3840 x 2160; larger "
              "ones keep their shape and "
              "are drawn smaller.");
    std::string v = lowered("qorn", "output");
    // "4k" is accepted as another spelling of 2160p. Without this step it would be compared as
    // "4k" in the search below instead of by its 2160p name.
    if (v == "4k") v = "2160p";
    // An environment override ends the row here, so no choice is offered and nothing can be saved
    // over it.
    if (env_override_text(k)) return;
    int32_t mw = 0, mh = 0;
    play::monitor_pixel_size(&mw, &mh);
    OutputSizeList& list = output_list();
    build_output_size_list(list, mw, mh);
    // -1 means that no entry matches the setting. The row then shows the fallback text, for
    // example "Custom: 2000x900", which is built from the text as stored and not from the lowered
    // copy.
    int index = -1;
    for (size_t i = 0; i < list.values.size(); ++i)
        if (list.values[i] == v) {
            index = int(i);
            break;
        }
    const std::string none = std::string(menu_text("Custom")) + ": " + get_string("qorn", "output", k.def);
    if (choice_row("##out", &index, list.label_ptrs.data(), int(list.label_ptrs.size()), none.c_str(), true))
        save_tracked_key(k, list.values[size_t(index)], true);
    restart_note(changed_since_start(k), value_at_start(k).c_str());
}

// Shows at most one of two hints. It compares the shape of the configured output, worked out from
// the setting and the window size, with 16:9 and then with the monitor. It adds table rows, so it
// must be called while the rows table is open.
void draw_ultrawide_hint() {
    const bool off = lowered("qorn", "ultrawide") == "off";
    int32_t ww, wh, w, h;
    window_size(&ww, &wh);
    output_size_preview(get_string("qorn", "output", "console"), true, ww, wh, &w, &h);
    const bool wide = w > 0 && h > 0 && wider_than_16_9(w, h);
    int32_t mw = 0, mh = 0;
    const bool known = play::monitor_pixel_size(&mw, &mh);
    const char* stretched = "This output is wider than 16:9 but Ultrawide is Off: the 16:9 picture is "
                            "stretched. Set Ultrawide to Auto.";
    // Skips column 0 so that the hint lines up under the controls and not under the labels.
    auto line = [](const char* text) {
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(1);
        warning_line("%s", text);
    };
    // The stretched-picture hint comes first. The monitor hint needs an output that is not wide on
    // a monitor that is: 2560 x 1440 (1.78) on a 3440 x 1440 monitor (2.39) gets it, while the
    // same output on a 1920 x 1080 monitor gets none.
    if (wide && off)
        line(menu_text(stretched));
    else if (known && !wide && wider_than_16_9(mw, mh)) {
        char buf[256];
        // The name is held in a local string because the format uses its characters twice; both
        // pointers stay valid until snprintf returns.
        const std::string a = aspect_name(mw, mh);
        std::snprintf(buf, sizeof buf,
                      menu_text("This monitor is %d x %d (%s). For a wide picture pick This monitor or a %s "
                                "size as Output size."),
                      mw, mh, a.c_str(), a.c_str());
        line(buf);
    }
}

// Offers no choice of size, only a button that clears the key, since a fixed size takes precedence
// over the render scale. draw_resolution_page decides whether the row appears at all.
void draw_fixed_render_row() {
    const TrackedKey& k = key("qorn", "render");
    row_label("Fixed render size", 0,
              "[qorn] render = WxH wins over the render scale. Clear it to use the scale.");
    if (env_override_text(k)) return;
    const std::string v = get_string("qorn", "render", "");
    ImGui::TextUnformatted(v.empty() ? menu_text("(cleared)") : v.c_str());
    if (!v.empty()) {
        ImGui::SameLine();
        if (button_row("Clear##render", nullptr)) save_tracked_key(k, "", true);
    }
    restart_note(changed_since_start(k), value_at_start(k).c_str());
}

} // namespace

// Inside the table come the setting rows, with the dynamic resolution numbers pushed to the
// running game in between. Below the table are a line about the next start and, if the source
// reports it, the ultrawide state in use now. The PageSources callbacks may be unset, so each one
// is tested before its call.
void draw_resolution_page() {
    section_heading("Resolution");
    ImGui::TextWrapped(
        "%s",
        menu_text(
            "Output size and Ultrawide apply on restart (the game builds its picture size once). The preset, "
            "render scale, shadows and quality apply at once, with a short pause while the game rebuilds its "
            "render targets."));
    PageSources& src = page_sources();
    if (begin_rows_table("res")) {
        draw_graphics_preset_row();
        draw_output_size_row();
        ini_row("qorn", "ultrawide", "Ultrawide",
                "An output wider than 16:9 (21:9, 32:9, or a wide window with Output size = the window's "
                "size) widens the 3D view and "
                "keeps the menus, HUD, text and movies in the centred 16:9 area; a narrower output (16:10) "
                "gets the 16:9 picture "
                "letterboxed. Off stretches the game's 16:9 picture to a wide output.",
                {"auto", "off"}, {"Auto (outputs wider than 16:9)", "Off (16:9, stretched)"});
        draw_ultrawide_hint();
        ini_row("qorn", "render_ratio", "Render scale",
                "The 3D render size per side as a share of the output; the game's upscaler (Graphics > "
                "Upscaler) fills the rest. 100% "
                "renders at the output size and only anti-aliases.",
                {"0", "0.33", "0.5", "0.59", "0.67", "0.75", "0.85", "1.0"},
                {"Game default (half per side)", "33% (ultra performance)", "50% (performance)",
                 "59% (balanced)", "67% (quality)", "75%", "85%", "100% (native: anti-aliasing only)"});
        ini_row("nvn", "dynres", "Dynamic resolution",
                "Lowers the 3D render size in 10% steps when the frame rate stays under the target and "
                "raises it when there is room. "
                "The game rebuilds its render targets at each step (a short hitch), so it moves rarely; a "
                "step down is kept only when it "
                "gains at least the least gain. The UI and the output size never change. It needs an Output "
                "size.",
                {"0", "1"}, {"Off", "On"});
        // 0 covers both an unset callback and dynamic resolution that is not running; the text
        // below treats the two alike.
        const int32_t scale = src.dynres_scale_now ? src.dynres_scale_now() : 0;
        // The help of the target row is put together on each draw, because it opens with the live
        // scale. The string must stay in scope until ini_row has used its c_str().
        std::string status =
            scale > 0 ? std::string(menu_text("Dynamic resolution is running. Scale now")) + ": " +
                            std::to_string(scale) + "%. "
                      : std::string(menu_text(
                            "Dynamic resolution is not running (turn it on above; it needs an Output "
                            "size other than Console).")) +
                            " ";
        status += menu_text("The frame rate dynamic resolution works towards. Set it at or under the frame "
                            "rate cap. Paused: full size "
                            "until a target is chosen.");
        ini_row("nvn", "dynres_target", "  Target frame rate", status.c_str(),
                {"0", "60", "72", "80", "90", "100", "110", "120", "144"},
                {"Paused", "60", "72", "80", "90", "100", "110", "120", "144"});
        ini_row("nvn", "dynres_min", "  Lowest scale",
                "Dynamic resolution never goes under this share of the render size (per side).",
                {"0.5", "0.6", "0.67", "0.7", "0.75", "0.8", "0.85"},
                {"50%", "60%", "67%", "70%", "75%", "80%", "85%"});
        ini_row("nvn", "dynres_gain", "  Least gain per step",
                "What a 10% step down has to add to the frame rate to be kept. Higher protects the picture "
                "more; lower chases the target "
                "harder.",
                {"0", "1", "2", "3", "5"}, {"Off (keep every step)", "1%", "2%", "3%", "5%"});
        // Runs whenever the table is drawn, not only after a change. The defaults passed here (-1,
        // 0, -1) fail the range tests below, so a key set by the environment is sent as -1 in
        // place of a number.
        if (src.set_live_dynres_values) {
            const double t = tracked_key_number(key("nvn", "dynres_target"), -1),
                         lo = tracked_key_number(key("nvn", "dynres_min"), 0),
                         g = tracked_key_number(key("nvn", "dynres_gain"), -1);
            // The values travel as whole numbers: the target in tenths of a frame per second (72
            // becomes 720), the lowest scale in percent (0.67 becomes 67) and the gain in tenths
            // of a percent (2 becomes 20). Rounding matters because a product such as 0.29 * 100
            // can land just under 29, and a plain cast would give 28. A paused target is sent as
            // 0, which is distinct from -1.
            src.set_live_dynres_values(t >= 0 ? int32_t(std::lround(t * 10)) : -1,
                                       lo > 0 ? int32_t(std::lround(lo * 100)) : -1,
                                       g >= 0 ? int32_t(std::lround(g * 10)) : -1);
        }
        // The row appears when a fixed size is set or when the key differs from its value at
        // start. The second part keeps it on screen after Clear: with "1280x720" at start and an
        // empty value now, the restart note still has a place to show.
        const TrackedKey& render = key("qorn", "render");
        if (!get_string("qorn", "render", "").empty() || changed_since_start(render) ||
            value_at_start(render) != get_string("qorn", "render", ""))
            draw_fixed_render_row();
        ini_row("qorn", "shadow_size", "Shadow resolution",
                "The shadow map's base size. Larger is sharper and costs GPU time and memory (8192: about "
                "1.3 GB more).",
                {"0", "1024", "1536", "2048", "3072", "4096", "6144", "8192"},
                {"Game default (2048 docked)", "1024", "1536", "2048", "3072", "4096", "6144", "8192"});
        ini_row("qorn", "quality", "Quality",
                "Docked gives every render configuration the docked one's shadows and effects, so a handheld "
                "or 1080p answer keeps them.",
                {"console", "docked", "handheld"},
                {"Console (handheld configs keep their cuts)", "Docked quality in every config",
                 "Handheld quality in every config (lighter)"});
        ini_row("qorn", "reflections", "Reflections",
                "Screen-space reflections on floors and water. Reduced takes 8 rays instead of 32; mostly "
                "helps in the hubs.",
                {"full", "reduced", "off"}, {"Full", "Reduced (8 rays, a little grainier)", "Off"});
        ini_row("qorn", "ambient_occlusion", "Ambient occlusion",
                "The soft shading in corners. Off saves GPU time everywhere, with flatter lighting.",
                {"1", "0"}, {"On", "Off"});
        ini_row("qorn", "crowd_detail", "Crowd detail",
                "Reduced: crowd characters switch to their simpler models twice as soon, for busy towns and "
                "battles.",
                {"full", "reduced"}, {"Full", "Reduced"});
        ini_row(
            "qorn", "scenery_detail", "Scenery detail",
            "Reduced: scenery switches to its simpler versions at 60% of the distance (50 m becomes 30 m).",
            {"full", "reduced"}, {"Full", "Reduced"});
        ini_row(
            "qorn", "npc_distance", "NPC limit",
            "The game keeps at most 70 different NPC models loaded and shows them within 80 m and under a "
            "draw budget; this "
            "multiplies all three limits. Console is exactly the game's behaviour.",
            {"0.5", "0.75", "1", "1.5", "2", "3", "4"},
            {"0.5x (fewer, faster)", "0.75x (fewer)", "Console (the game's own)", "1.5x", "2x", "3x", "4x"});
        ImGui::EndTable();
    }
    // Drawn outside the table and from the stored settings, so it describes the next start and not
    // the picture on screen. An empty line from next_start_line prints nothing.
    int32_t ww, wh;
    window_size(&ww, &wh);
    const bool overflow = src.rt_pool_overflow_active && src.rt_pool_overflow_active();
    const std::string next =
        next_start_line(get_string("qorn", "output", "console"), get_string("qorn", "ultrawide", "auto"),
                        get_string("qorn", "render_ratio", "0"), overflow, ww, wh);
    if (!next.empty()) ImGui::TextUnformatted(next.c_str());
    int32_t x = 0, y = 0, uw = 0, uh = 0;
    double factor = 1;
    // The numbers are read only when the callback returns true; the zeros above are never shown.
    // The centred area is derived from the height alone: 1440 lines give 1440 * 16 / 9 = 2560, so
    // 2560 x 1440.
    if (src.ultrawide_now && src.ultrawide_now(&x, &y, &uw, &uh, &factor))
        ImGui::Text(
            menu_text("Ultrawide now: %d x %d, %.2fx a 16:9 picture's width; UI in the centred %d x %d"), uw,
            uh, factor, int(std::lround(uh * 16.0 / 9.0)), uh);
}

// The choice of upscaler decides which further rows appear: dlss and auto get the DLSS model, fsr3
// its sharpening, taau or an empty value the history weight. The DLSS model and the shading rate
// are also handed to the running game on each draw, unless the environment sets them.
void draw_upscaler_page(play::UiHost&) {
    PageSources& src = page_sources();
    section_heading("Upscaler and frame generation");
    // Without a callback the facts are a default-constructed UpscalerFacts, so the status lines
    // below need no further tests.
    const UpscalerFacts facts = src.upscaler_facts ? src.upscaler_facts() : UpscalerFacts{};
    if (begin_rows_table("ups")) {
        ini_row("dlss", "upscaler", "Upscaler",
                "What answers the game's DLSS calls. DLSS needs an RTX GPU and the Streamline libraries, FSR "
                "3 AMD's FidelityFX "
                "libraries, XeSS DP4a and the XeSS library with its runtime. One that cannot run falls back "
                "to TAAU with the missing "
                "file named in the log. TAAU, Bilinear and FSR 3 switch at once; DLSS and XeSS switch at "
                "once only when the game started "
                "with them.",
                {"taau", "dlss", "fsr3", "xess", "bilinear", "auto"},
                {"TAAU (built in, temporal)", "DLSS (NVIDIA RTX, through Streamline)",
                 "FSR 3 (AMD FidelityFX)", "XeSS (Intel, any GPU with DP4a)", "Bilinear (no anti-aliasing)",
                 "Auto (DLSS, else XeSS, else FSR 3, else TAAU)"});
        const std::string up = lowered("dlss", "upscaler");
        // The conditional covers the whole || chain: the callback's answer is used when there is
        // one. Without it only taau, bilinear and an empty value count as ready, and another
        // choice brings up the restart warning.
        const bool ready = src.upscaler_ready_at_start ? src.upscaler_ready_at_start(up)
                                                       : up == "taau" || up == "bilinear" || up.empty();
        if (!from_env(key("dlss", "upscaler")) && !ready) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(1);
            warning_line(
                "This upscaler was not set up when the game started: TAAU runs until the next start.");
        }
        if (up == "dlss" || up == "auto") {
            ini_row("dlss", "preset", "DLSS model", "Which DLSS model upscales. Applies at once.",
                    {"default", "k", "j", "l", "m", "e", "f"},
                    {"Default (the DLSS file decides)", "K (transformer)", "J (transformer)",
                     "L (transformer, 2nd generation)", "M (transformer, 2nd generation, faster)",
                     "E (older model, lightest)", "F (older model)"});
            if (!from_env(key("dlss", "preset")) && src.set_live_dlss_preset) {
                const std::string p = lowered("dlss", "preset");
                // A single letter becomes its place in the alphabet: "e" gives 5 and "k" gives 11.
                // Anything longer, such as "default", gives 0. The value was lowered beforehand,
                // so "K" works too.
                const int32_t n = p.size() == 1 && p[0] >= 'a' && p[0] <= 'z' ? int32_t(p[0] - 'a' + 1) : 0;
                src.set_live_dlss_preset(n < 1 ? 0 : n);
            }
        }
        ini_row("nvn", "shading_rate", "Scene shading rate",
                "Changes apply at once, except the first time (when the INI had no [nvn] shading_rate line "
                "at start), which needs a "
                "restart; the first run after that rebuilds the shader pipelines.",
                {"off", "scene:2x1", "scene:1x2", "scene:2x2"},
                {"Off (every pixel)", "2x1 (half, horizontal)", "1x2 (half, vertical)", "2x2 (quarter)"},
                "Custom rules (set in the ini)");
        // This also runs when nothing was changed on this draw, so the receiver gets the same text
        // repeatedly while the page is open.
        if (!from_env(key("nvn", "shading_rate")) && src.apply_shading_rate_live)
            src.apply_shading_rate_live(lowered("nvn", "shading_rate"));
        if (up == "fsr3")
            ini_row("dlss", "sharpness", "FSR 3 sharpening", nullptr, {"0", "0.25", "0.5", "0.75", "1"},
                    {"Off", "0.25", "0.5", "0.75", "1 (sharpest)"});
        if (up == "taau" || up.empty())
            ini_row("dlss", "history_weight", "TAAU history",
                    "How much of the history TAAU keeps: higher is smoother and slower to follow change.",
                    {"6", "8", "12", "16", "24"},
                    {"6 (sharper in motion)", "8", "12 (default)", "16", "24 (smoother)"});
        const TrackedKey& fg = key("dlss", "frame_gen");
        row_label("Frame generation", 1,
                  "One generated frame per rendered frame; the HUD is taken from the real frame. Keep vsync "
                  "and low latency off. DLSS-G "
                  "needs an RTX 40 or newer GPU, the Streamline libraries with the frame generation "
                  "additions and hardware-accelerated "
                  "GPU scheduling; FSR 3 runs on any GPU with its frame generation library (version 1.1.4).");
        if (!env_override_text(fg)) {
            // Labels and saved values are paired by position, and the count 3 passed to choice_row
            // must follow both arrays. This row is written out by hand because frame_gen_index
            // maps the stored text to a row, where the other rows leave that to
            // tracked_choice_row.
            static constexpr const char* kFg[] = {"Off", "DLSS Frame Generation (RTX 40 or newer)",
                                                  "FSR 3 frame generation"};
            static constexpr const char* kFgValues[] = {"0", "dlss", "fsr3"};
            const std::string raw = get_string("dlss", "frame_gen", fg.def);
            int index = frame_gen_index(raw);
            // Shown when the stored text maps to no row, so a hand-written value stays readable.
            const std::string other = std::string(menu_text("Other: ")) + raw;
            if (choice_row("##fg", &index, kFg, 3, other.c_str(), true))
                save_tracked_key(fg, kFgValues[index], true);
            restart_note(changed_since_start(fg), value_at_start(fg).c_str());
        }
        ImGui::EndTable();
    }
    // The order of the tests sets the priority: a pause for vsync hides the running state, and
    // "asked for" is reached only when frame generation is on but neither paused for vsync nor
    // running.
    const char* fg_word = facts.paused_for_vsync
                              ? "paused: vsync is on and the display is under twice the game's frame rate"
                          : facts.frame_gen_running ? "on"
                          : facts.frame_gen_on      ? "asked for, not running (see the log)"
                                                    : "off";
    ImGui::TextWrapped(menu_text("Running: %s; frame generation %s."),
                       facts.last_dlss_call.empty() ? "no DLSS call yet" : facts.last_dlss_call.c_str(),
                       fg_word);
    auto yn = [](bool b) { return b ? menu_text("yes") : menu_text("no"); };
    ImGui::TextWrapped(
        menu_text("Files found: DLSS %s, DLSS-G %s, FSR 3 upscaling %s, FSR 3 frame generation %s, XeSS %s."),
        yn(facts.dlss_files), yn(facts.dlssg_files), yn(facts.fsr_dll), yn(facts.fsr3_fg_dll),
        yn(facts.xess_library));
    const hid::PlaySettings& w = working_settings();
    // Either vsync or a low latency mode other than 0 is enough for the hint. Both are read from
    // the working copy, so it follows edits made in the menu.
    if (facts.frame_gen_on && (w.display.vsync || w.latency.mode != 0))
        warning_line("Frame generation works best with vsync and low latency off (Frame rate tab). With "
                     "vsync on, the game renders at most "
                     "half the display's refresh rate.");
}

namespace {

// Kinds count from 1, so the table is read at k - 1: 1 is "Auto" and 5 is "DLSS". 0 and values
// above 6 give "unknown" and do not read outside the table.
const char* kind_name(uint8_t k) {
    static constexpr const char* kNames[] = {"Auto", "TAAU", "Bilinear", "FSR 3.1", "DLSS", "XeSS"};
    return k >= 1 && k <= 6 ? kNames[k - 1] : "unknown";
}
// States count from 1 as well. draw_live_render_state tests 3, 4 and 5 by number (set up but not
// measured, generating, paused), so those meanings must stay in step with this table.
const char* fg_state_name(uint8_t s) {
    static constexpr const char* kNames[] = {"off",
                                             "waiting for the backend",
                                             "set up, no generated frame measured yet",
                                             "generating frames",
                                             "paused",
                                             "failed to start",
                                             "unavailable (DLLs, swapchain or GPU support)"};
    return s >= 1 && s <= 7 ? kNames[s - 1] : "unknown";
}
// Reasons run from 1 to 4. Other values give an empty string and not a null pointer, because the
// log line passes the result to %s even when nothing is paused.
const char* pause_reason(uint8_t r) {
    static constexpr const char* kNames[] = {
        "vsync is on and the display cannot show two frames per game frame",
        "the window had no new inputs (the frame was shown again)",
        "the backbuffer is under the minimum size", "the game window does not have the focus"};
    return r >= 1 && r <= 4 ? kNames[r - 1] : "";
}

} // namespace

// Takes one snapshot and uses it for both the log line and the text, so the two agree within a
// draw. The text is built up in parts: upscaler and sizes once a frame was seen, then frame
// generation, then the measured counts.
void draw_live_render_state() {
    section_heading("Live render state");
    const LiveRenderState s = read_live_render_state();
    // Kept between draws to space out the log lines. The separate flag lets the first line through
    // whatever the clock reads; a time of 0 alone could not promise that.
    static uint64_t last_log = 0;
    static bool logged = false;
    const uint64_t now = now_ns();
    // At debug level this writes about one line a second, although the page is redrawn far more
    // often. The level is tested first, so the saved time does not move while debug logging is
    // off.
    if (log_enabled(LOG_DEBUG) && (!logged || now - last_log > 999999999ull)) {
        logged = true;
        last_log = now;
        log_message(LOG_DEBUG, "menu",
                    "live render state: seen %d, upscaler %s -> %s (fallback %d)%s%s, render %dx%d -> %dx%d "
                    "(%d%%), screen %dx%d, frame "
                    "generation %s (dlss %d, fsr3 %d), pause %s, status %u, %u game frames, %u shown, %u "
                    "generated (%.1f -> %.1f fps), "
                    "measured %d",
                    s.seen, kind_name(s.configured), kind_name(s.active), s.fallback,
                    s.reason[0] ? ", reason: " : "", s.reason, s.render_w, s.render_h, s.output_w, s.output_h,
                    s.share, s.screen_w, s.screen_h, fg_state_name(s.frame_gen_state), s.dlss_fg, s.fsr3_fg,
                    pause_reason(s.pause_reason), s.streamline_status, s.game_frames, s.frames_shown,
                    s.generated, s.game_fps, s.shown_fps, s.measured);
    }
    // The early exit needs both to be missing: a frame generation state is still worth showing
    // before the first upscaler call was seen.
    if (!s.seen && !s.frame_gen_state) {
        ImGui::TextUnformatted(menu_text("Nothing has been rendered yet."));
        return;
    }
    if (s.seen) {
        // Only the exact value 1 counts as a fallback. Otherwise the active upscaler is named
        // alone, and a configured kind of 1, "Auto" in kind_name, is worded as chosen by Auto.
        if (s.fallback == 1) {
            ImGui::Text(menu_text("Upscaler: %s -> %s (fell back)"), kind_name(s.configured),
                        kind_name(s.active));
            if (s.reason[0]) ImGui::TextWrapped("%s", s.reason);
        } else
            ImGui::Text(menu_text("Upscaler: %s (%s)"), kind_name(s.active),
                        menu_text(s.configured == 1 ? "chosen by Auto" : "as configured"));
        if (s.output_w > 0)
            ImGui::Text(menu_text("Render %d x %d -> %d x %d (%d%%, %s)"), s.render_w, s.render_h, s.output_w,
                        s.output_h, s.share, menu_text(share_word(s.share)));
        // The screen size is printed only when it differs from the output, since otherwise it
        // would repeat the line above.
        if (s.screen_w > 0 && (s.screen_w != s.output_w || s.screen_h != s.output_h))
            ImGui::Text(menu_text("Screen %d x %d"), s.screen_w, s.screen_h);
    }
    ImGui::Text(menu_text("Frame generation: %s (%s)"), menu_text(fg_state_name(s.frame_gen_state)),
                s.dlss_fg   ? "DLSS Frame Generation"
                : s.fsr3_fg ? "FSR 3 frame generation"
                            : menu_text("none"));
    // 5 is "paused" in fg_state_name. A reason of 0 means none was given, and the line is left
    // out.
    if (s.frame_gen_state == 5 && s.pause_reason)
        ImGui::TextWrapped(menu_text("Why it is paused: %s"), menu_text(pause_reason(s.pause_reason)));
    // Counts are shown only for a finished measurement with at least one game frame. State 4 with
    // no generated frame contradicts its own name, hence the warning. The else branch covers state
    // 3, where the set-up is done but nothing has been measured.
    if (s.measured == 1 && s.game_frames) {
        ImGui::Text(
            menu_text("Last window: %u game frames, %u frames shown, %u generated (%.1f -> %.1f fps)"),
            s.game_frames, s.frames_shown, s.generated, s.game_fps, s.shown_fps);
        if (s.frame_gen_state == 4 && !s.generated)
            warning_line("Set up, but no extra frame was presented in the last window: not confirmed to be "
                         "inserting frames.");
    } else if (s.frame_gen_state == 3)
        warning_line("Set up, actual frame insertion not confirmed yet.");
    if (s.dlss_fg && s.streamline_status) ImGui::Text(menu_text("Streamline status %u"), s.streamline_status);
}

namespace {

// A nits slider: "auto" at 0, the floor applied when the edit ends.
bool nits_row(const char* label, const char* help, double* value, double max, double step, double floor) {
    row_label(label, 0, help);
    char format[32];
    // The text becomes the slider's own format. "auto" holds no conversion, so the word is
    // displayed in place of the number while the value is 0.
    std::snprintf(format, sizeof format, "%s", *value <= 0 ? menu_text("auto") : menu_text("%.0f nits"));
    // The slider is called "##n" in each row, so the label is pushed as an ID scope; without it
    // the two nits rows would share one ImGui ID.
    ImGui::PushID(label);
    const bool ended = slider_row("##n", value, 0, max, step, format);
    ImGui::PopID();
    // Raising the value only at the end lets a drag pass through the low numbers. With a floor of
    // 200, an edit that ends at 120 becomes 200, while 0 stays 0 and keeps its automatic meaning.
    if (ended && *value > 0 && *value < floor) *value = floor;
    return ended;
}

} // namespace

// Works with two copies of the settings: w takes the edits and s holds what the game started with.
// The restart notes for mode and signal come from comparing them, so they go away when the
// starting value is picked again.
void draw_hdr_page(play::UiHost& host) {
    hid::PlaySettings& w = working_settings();
    const hid::PlaySettings& s = started_settings();
    section_heading("HDR");
    if (begin_rows_table("hdr")) {
        static constexpr const char* kModes[] = {"Off", "Auto", "On", "Native"};
        static constexpr const char* kFormats[] = {"Auto", "HDR10", "scRGB"};
        row_label("HDR output", 1,
                  "Off keeps SDR; Auto and On turn the game's SDR picture into HDR (Auto when the display "
                  "and the system offer it); Native "
                  "is the game's own HDR picture (HDR10 only).");
        // A stored mode outside the table becomes -1 and is displayed as "Custom", so a value such
        // as 7 is kept until the user picks a row. The format below is handled the same way with
        // three entries.
        int mode = w.hdr.mode < 4 ? int(w.hdr.mode) : -1;
        if (choice_row("##hdrm", &mode, kModes, 4, "Custom")) {
            w.hdr.mode = uint8_t(mode);
            host.apply_settings(w);
        }
        // The starting value is checked against the table size separately, because it can be out
        // of range even when the current one is not.
        restart_note(w.hdr.mode != s.hdr.mode,
                     s.hdr.mode < 4 ? menu_text(kModes[s.hdr.mode]) : menu_text("Custom"));
        row_label("Signal", 1, "HDR10 or scRGB; Auto picks HDR10 when the display offers it.");
        int format = w.hdr.format < 3 ? int(w.hdr.format) : -1;
        if (choice_row("##hdrf", &format, kFormats, 3, "Custom")) {
            w.hdr.format = uint8_t(format);
            host.apply_settings(w);
        }
        restart_note(w.hdr.format != s.hdr.format,
                     s.hdr.format < 3 ? menu_text(kFormats[s.hdr.format]) : menu_text("Custom"));
        // The slider writes straight into the working copy during a drag; the host is told only
        // when nits_row reports the end of the edit.
        if (nits_row("Peak brightness", "Nits of the brightest highlights; 0 = what the display reports.",
                     &w.hdr.peak_nits, 4000, 50, 200))
            host.apply_settings(w);
        if (nits_row(
                "Paper white",
                "Nits of ordinary white; 0 = the desktop's SDR white when it reports one (203 without it).",
                &w.hdr.paper_white_nits, 500, 10, 80))
            host.apply_settings(w);
        row_label("Highlight boost", 0,
                  "0 keeps the SDR look, 1 lets highlights reach the peak, 2 pushes them further.");
        if (slider_row("##boost", &w.hdr.highlight_boost, 0, 2, 0.1, "%.2f")) host.apply_settings(w);
        ImGui::EndTable();
    }
    // Read back from the output layer, so this line tells what is in use now and can differ from
    // the rows above until a restart.
    const gfx::OutputState o = gfx::get_output_state();
    ImGui::TextWrapped(
        menu_text(
            "Now: HDR scene %s, swapchain %s, paper white %.0f, peak %.0f nits; the display reports HDR: %s"),
        o.scene_hdr ? "on" : "off", gfx::output_kind_name(o.output_kind), double(o.paper_white_nits),
        double(o.peak_nits), o.display_hdr_on ? "yes" : "no");
}

// Changes go two ways: push sends the four numbers to the output layer at once, for a live
// preview, and apply_settings hands the working copy to the host. A preset does both on a pick, a
// slider pushes during the drag and applies at its end.
void draw_picture_page(play::UiHost& host) {
    hid::PlaySettings& w = working_settings();
    auto& p = w.picture;
    // Captures by reference, so each call sends the values p holds at that moment. It must
    // therefore run after the fields are written.
    auto push = [&] {
        gfx::set_picture_settings(float(p.contrast), float(p.saturation), float(p.black), float(p.gamma));
    };
    section_heading("Picture");
    if (!begin_rows_table("pic")) return;
    static constexpr const char* kPresets[] = {"Neutral", "Vivid"};
    row_label("Preset", 0, "Neutral is the game's own picture; Vivid adds a little contrast and colour.");
    int preset = picture_preset_index(p);
    if (choice_row("##pp", &preset, kPresets, 2, "Custom")) {
        // The result is dereferenced without a test, so both names used here must stay known to
        // picture_preset_values.
        const auto v = hid::picture_preset_values(preset == 0 ? "neutral" : "vivid");
        p.contrast = v->contrast;
        p.saturation = v->saturation;
        p.black = v->black;
        p.gamma = v->gamma;
        push();
        host.apply_settings(w);
    }
    // A pointer to member ties each entry to its field, so one loop serves all four sliders. A
    // further slider needs an entry here, and its field must also be added to push and to the
    // preset copy above.
    struct Slider {
        const char* label;
        double hid::PlaySettings::Picture::*field;
        double lo, hi, step;
        const char* help;
    };
    static constexpr Slider kSliders[] = {
        {"Contrast", &hid::PlaySettings::Picture::contrast, 0.5, 1.5, 0.05,
         "Spreads the tones from mid grey; 1 is the game's own."},
        {"Saturation", &hid::PlaySettings::Picture::saturation, 0, 2, 0.05,
         "Colour intensity; 0 is grey, 1 the game's own."},
        {"Black level", &hid::PlaySettings::Picture::black, -0.5, 0.25, 0.01,
         "Below 0 pulls dark tones to black, above 0 lifts them."},
        {"Gamma", &hid::PlaySettings::Picture::gamma, 0.5, 2, 0.05,
         "Mid-tone brightness: above 1 brightens."},
    };
    for (const Slider& s : kSliders) {
        row_label(s.label, 0, s.help);
        // All the sliders use the name "##s"; the label as ID scope keeps them apart, so it must
        // differ between entries.
        ImGui::PushID(s.label);
        bool moved = false;
        const bool ended = slider_row("##s", &(p.*s.field), s.lo, s.hi, s.step, "%.2f", &moved);
        ImGui::PopID();
        // The end of an edit is pushed even if no movement was reported on that draw, so the
        // picture matches the value the host then receives.
        if (moved || ended) push();
        if (ended) host.apply_settings(w);
    }
    ImGui::EndTable();
}

} // namespace zelk::ui
