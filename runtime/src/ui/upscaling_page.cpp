/*
 * Draws the menu rows that pick the upscaler, its quality, the DLSS model, the sharpness and the
 * scene resolution. Each frame the page copies the host's settings, takes one availability
 * snapshot from the registered callback, lets the section edit the copy, and hands it back only if
 * a row reported a change. The decisions behind the upscaler rows (which modes can be picked,
 * which rows show) sit in small functions that make no ImGui calls, so they work without a window.
 * Only the callback is shared state, and a mutex guards it.
 */
#include "ui/upscaling_page.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>

#include "play/host_interfaces.h"
#include "ui/menu_text.h"
#include "ui/setting_rows.h"

namespace zelk::ui {

namespace {

// The lock covers reading and replacing fn, not the time fn runs.
struct Source {
    std::mutex lock;
    std::function<UpscalerAvailability()> fn;
};
// Built on first use, so a source can be registered even while other globals are still being
// constructed. The language makes this first construction thread-safe.
Source& source() {
    static Source s;
    return s;
}

// Indexed by the UpscaleMode value, so the order must follow the enum: 3 is DLSS, 5 is NIS, 6 is
// DLAA.
constexpr const char* kModeNames[] = {"Off",  "FSR 1 (spatial)", "FSR 3", "DLSS",
                                      "XeSS", "NIS (spatial)",   "DLAA"};
// The order in the list, which is not the enum's: NIS (5) follows FSR 1 and DLAA (6) follows DLSS.
// A mode left out here cannot be picked from the menu.
constexpr uint8_t kListOrder[] = {kUpOff, kUpFsr1, kUpNis, kUpFsr3, kUpDlss, kUpDlaa, kUpXess};
// The position in this array is the value stored in the settings, so moving an entry changes what
// a saved quality means. New levels belong at the end.
constexpr const char* kQualityNames[] = {"Native (AA only)",  "Quality",
                                         "Balanced",          "Performance",
                                         "Ultra performance", "Custom (scene resolution)"};
struct DlssModel {
    int32_t preset;
    const char* name;
};
// The default has to stay first: an unknown preset falls back to position 0, and an invalid
// position falls back to preset 0. The other rows are free to move, since the settings store the
// preset and not the position.
constexpr DlssModel kModels[] = {
    {0, "Default (the DLSS file decides)"},
    {11, "K (transformer)"},
    {10, "J (transformer)"},
    {12, "L (transformer, 2nd generation)"},
    {13, "M (transformer, 2nd generation, faster)"},
    {5, "E (older model, lightest)"},
    {6, "F (older model)"},
};

constexpr const char* kFsr3Missing = "Needs amd_fidelityfx_loader_vk.dll and amd_fidelityfx_upscaler_vk.dll "
                                     "(AMD FidelityFX SDK v2.4.0) in upscalers\\fsr3 next to the "
                                     "executable, or a path in [upscale] fsr_dll.";
constexpr const char* kDlssMissing = "Needs an NVIDIA RTX GPU and the Streamline DLLs (sl.interposer.dll, "
                                     "sl.common.dll, sl.dlss.dll, nvngx_dlss.dll) in "
                                     "upscalers\\streamline next to the launcher, or their folder in "
                                     "[upscale] dlss_dll. They come from NVIDIA's Streamline SDK "
                                     "(bin/x64); this project does not ship them.";
constexpr const char* kXessMissing = "Needs libxess.dll (Intel XeSS SDK) in upscalers\\xess next to the "
                                     "launcher, or its folder in [upscale] xess_dll, and "
                                     "Microsoft's Visual C++ 2015-2022 runtime redistributable; XeSS runs on "
                                     "any GPU with DP4a and applies at the next start.";

constexpr const char* kModeHelp = "FSR 1 (AMD) and NIS (NVIDIA Image Scaling) enlarge the game's picture "
                                  "from a lower render or scene resolution and sharpen it; "
                                  "both run on any GPU. NIS covers up to 2x per side, FSR 1 takes over "
                                  "beyond that. FSR 3 and DLSS / DLAA are temporal: they "
                                  "anti-alias the HDR scene using depth, camera motion and the game's jitter "
                                  "(switched on with them); DLSS and DLAA need an RTX "
                                  "GPU and apply from the next start.";
constexpr const char* kQualityHelp = "The scene's render size per side: Native 100%, Quality 67%, Balanced "
                                     "59%, Performance 50%, Ultra performance 33%, Custom the "
                                     "scene resolution below. Takes effect where the game renders its scene "
                                     "below the output size; otherwise the upscaler runs as "
                                     "native anti-aliasing.";
constexpr const char* kModelHelp = "The neural network DLSS and DLAA run. The transformer models (K, J, L, "
                                   "M) look best and cost the most GPU time, above all on "
                                   "RTX 20 and 30 cards; E and F are the older, lighter models. A DLSS file "
                                   "that no longer has the chosen model uses its default. "
                                   "Applies live.";
constexpr const char* kSharpnessHelp =
    "How much FSR 1, NIS or FSR 3 sharpens the upscaled picture; 1 is the sharpest (DLSS has no sharpening).";
constexpr const char* kSceneHelp = "Renders the 3D scene at this percent of the output size per side; the "
                                   "game scales it up and keeps the HUD and the post effects "
                                   "at full size. 100 turns it off. Applies live.";

// Puts the mark on the same line as the last drawn item, so it has to be called right after the
// widget it explains. The text goes through "%s" because some help texts contain percent signs,
// which would otherwise be read as format codes.
void help_tooltip(const char* text) {
    ImGui::SameLine();
    ImGui::TextDisabled("(?)");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", menu_text(text));
}

// DLAA is left out although it shares the DLSS files: it works at full resolution, so there is no
// render size to choose.
bool is_temporal_with_quality(uint8_t mode) {
    return mode == kUpFsr3 || mode == kUpDlss || mode == kUpXess;
}

} // namespace

// Replaces any earlier source. An empty function brings back the state where every temporal
// upscaler is unavailable.
void set_upscaler_availability_source(std::function<UpscalerAvailability()> fn) {
    std::lock_guard<std::mutex> lock(source().lock);
    source().fn = std::move(fn);
}

// The function is copied under the lock and called after it is released, so a source may itself
// call the setter without a deadlock. It also means a source that was just replaced can still be
// running, so what it captures must outlive that call.
UpscalerAvailability upscaler_availability() {
    std::function<UpscalerAvailability()> fn;
    {
        std::lock_guard<std::mutex> lock(source().lock);
        fn = source().fn;
    }
    return fn ? fn() : UpscalerAvailability{};
}

// The mode can come from saved settings and hold any byte, so it is checked before indexing: 7
// gives "?".
const char* upscale_mode_name(uint8_t mode) {
    return mode < std::size(kModeNames) ? kModeNames[mode] : "?";
}

// DLSS and DLAA ask only for the files, not for a started Streamline, so they can be picked now
// and take effect after a restart. An unknown mode counts as unavailable.
bool upscale_mode_available(uint8_t mode, const UpscalerAvailability& a) {
    switch (mode) {
    case kUpOff:
    case kUpFsr1:
    case kUpNis:
        return true;
    case kUpFsr3:
        return a.fsr3_found;
    case kUpDlss:
    case kUpDlaa:
        return a.dlss_files;
    case kUpXess:
        return a.xess_found;
    default:
        return false;
    }
}

// The saved mode may be one this machine cannot run; it is still named, so 3 without the DLSS
// files reads "DLSS (not available)".
std::string upscale_mode_preview(uint8_t mode, const UpscalerAvailability& a) {
    std::string text = menu_text(upscale_mode_name(mode));
    if (!upscale_mode_available(mode, a)) text += menu_text(" (not available)");
    return text;
}

// Goes with upscale_mode_available: a mode that can be refused there needs a text here, or its
// hover tooltip has no reason to show.
const char* upscale_unavailable_reason(uint8_t mode) {
    switch (mode) {
    case kUpFsr3:
        return kFsr3Missing;
    case kUpDlss:
    case kUpDlaa:
        return kDlssMissing;
    case kUpXess:
        return kXessMissing;
    default:
        return "";
    }
}

// Searches by value because presets do not follow the list: preset 10 is at position 2, and 7 is
// not listed and gives 0.
int dlss_model_index(int32_t preset) {
    for (size_t i = 0; i < std::size(kModels); ++i)
        if (kModels[i].preset == preset) return int(i);
    return 0;
}
// The negative check comes first, since the cast to size_t would turn -1 into a huge number.
int32_t dlss_model_preset(int index) {
    return index >= 0 && size_t(index) < std::size(kModels) ? kModels[index].preset : 0;
}

// The model row also shows for other modes once Streamline has started. With FSR 3 picked and
// Streamline running, quality and model show and the restart note does not.
UpscalingRows upscaling_rows(uint8_t mode, const UpscalerAvailability& a) {
    UpscalingRows rows;
    rows.restart =
        ((mode == kUpDlss || mode == kUpDlaa) && !a.streamline_started) || (mode == kUpXess && !a.xess_ready);
    rows.quality = is_temporal_with_quality(mode);
    rows.model = mode == kUpDlss || mode == kUpDlaa || a.streamline_started;
    return rows;
}

// Picking the current mode again returns false, so a click that changes nothing does not publish
// the settings.
bool choose_upscale_mode(hid::PlaySettings::Upscale& u, uint8_t mode, const UpscalerAvailability& a) {
    if (mode == u.mode || !upscale_mode_available(mode, a)) return false;
    u.mode = mode;
    return true;
}

bool draw_upscaling_section(hid::PlaySettings::Upscale& u, const UpscalerAvailability& a) {
    bool changed = false;
    section_heading(menu_text("Upscaling"));
    // Kept in a local because BeginCombo gets a pointer into this string.
    const std::string preview = upscale_mode_preview(u.mode, a);
    if (ImGui::BeginCombo(menu_text("Upscaler##upscale_mode"), preview.c_str())) {
        for (uint8_t mode : kListOrder) {
            const bool available = upscale_mode_available(mode, a);
            if (!available) ImGui::BeginDisabled();
            if (ImGui::Selectable(menu_text(upscale_mode_name(mode)), mode == u.mode))
                changed |= choose_upscale_mode(u, mode, a);
            // ImGui reports a disabled item as not hovered unless AllowWhenDisabled is passed, and
            // the greyed entries are the ones that need the reason.
            if (!available) {
                ImGui::EndDisabled();
                if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                    ImGui::SetTooltip("%s", menu_text(upscale_unavailable_reason(mode)));
            }
        }
        ImGui::EndCombo();
    }
    help_tooltip(kModeHelp);
    // Worked out after the combo, so a mode picked in this frame shows its own rows at once.
    const UpscalingRows rows = upscaling_rows(u.mode, a);
    if (rows.restart) {
        ImGui::SameLine();
        ImGui::TextDisabled("%s", menu_text("restart"));
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s",
                              menu_text("Applies on restart: the game reads this once, when it starts."));
    }
    if (rows.quality) {
        // An out-of-range saved quality is shown as Native. The test below compares with the saved
        // value instead, so with 9 saved a click on Native still stores 0.
        const int current = u.quality < std::size(kQualityNames) ? int(u.quality) : 0;
        if (ImGui::BeginCombo(menu_text("Quality##upscale_quality"), menu_text(kQualityNames[current]))) {
            for (int i = 0; i < int(std::size(kQualityNames)); ++i)
                if (ImGui::Selectable(menu_text(kQualityNames[i]), i == current) && i != int(u.quality)) {
                    u.quality = uint8_t(i);
                    changed = true;
                }
            ImGui::EndCombo();
        }
        help_tooltip(kQualityHelp);
    }
    if (rows.model) {
        const int current = dlss_model_index(u.dlss_preset);
        if (ImGui::BeginCombo(menu_text("DLSS model##dlss_preset"), menu_text(kModels[current].name))) {
            for (int i = 0; i < int(std::size(kModels)); ++i)
                if (ImGui::Selectable(menu_text(kModels[i].name), i == current) && i != current) {
                    // Stores the preset number, not the row: picking the third row writes 10.
                    u.dlss_preset = kModels[i].preset;
                    changed = true;
                }
            ImGui::EndCombo();
        }
        help_tooltip(kModelHelp);
    }
    // The slider needs a float while the setting is a double. It is written back only when moved,
    // so an untouched value is not rounded.
    float sharpness = float(u.sharpness);
    if (ImGui::SliderFloat(menu_text("Sharpness"), &sharpness, 0.0f, 1.0f, "%.2f")) {
        // ImGui lets a value typed into a slider go past its ends, hence the clamp here and for
        // the scene resolution.
        u.sharpness = std::clamp(double(sharpness), 0.0, 1.0);
        changed = true;
    }
    help_tooltip(kSharpnessHelp);
    // Only the local copy is clamped: a saved 150 shows as 100 and stays 150 until the slider
    // moves.
    int scene = std::clamp(u.scene_scale, 25, 100);
    if (ImGui::SliderInt(menu_text("Scene resolution##upscale_scene"), &scene, 25, 100, "%d%%")) {
        u.scene_scale = std::clamp(scene, 25, 100);
        changed = true;
    }
    help_tooltip(kSceneHelp);
    ImGui::TextWrapped("%s", menu_text("Or render everything below the window size with the render scale "
                                       "above; the upscaler then fills the rest."));
    return changed;
}

// Edits a local copy, so the host sees the new values only through apply_settings, and a frame
// without an edit publishes nothing.
void draw_upscaling_page(play::UiHost& host, gfx::Overlay&) {
    hid::PlaySettings working = host.settings();
    if (draw_upscaling_section(working.upscale, upscaler_availability())) host.apply_settings(working);
}

} // namespace zelk::ui
