// The Game tab (language, movies, files, About) and the Audio tab (volume, mute, device).
#include <algorithm>
#include <string>

#include <imgui.h>

#include "audio/output_settings.h"
#include "core/config.h"
#include "hid/play_settings.h"
#include "play/host_interfaces.h"
#include "ui/build_info.h"
#include "ui/menu_pages.h"
#include "ui/menu_text.h"
#include "ui/page_values.h"
#include "ui/setting_rows.h"
#include "ui/settings_window.h"

namespace zelk::ui {

// Edits the shared working copy from working_settings() and passes the whole copy to the host when
// a pick is made. The Movies row works differently: it goes through a tracked INI key and never
// touches that copy.
void draw_language_page(play::UiHost& host) {
    hid::PlaySettings& w = working_settings();
    section_heading("Language");
    if (begin_rows_table("lang")) {
        row_label("Game language", 1,
                  "The language of the game's text and voices. Automatic uses your system language (LANG) "
                  "when the game has it, else "
                  "English. It applies the next time the game starts. [tweaks] language in controls.ini; "
                  "[system] language in "
                  "Tervalis.ini wins over it.");
        // The picked row number indexes kLanguageValues directly, so that table must keep the same
        // order and length as kLanguageLabels.
        int index = language_index(w.tweaks.language);
        if (choice_row("##lang", &index, kLanguageLabels, kLanguages, w.tweaks.language.c_str())) {
            w.tweaks.language = kLanguageValues[index];
            host.apply_settings(w);
        }
        ImGui::EndTable();
    }
    section_heading("Movies");
    if (begin_rows_table("mov")) {
        static constexpr const char* kValues[] = {"host", "skip"};
        static constexpr const char* kLabels[] = {"Play them (AV1 on the CPU)", "Skip them"};
        tracked_choice_row(*find_tracked_key("media", "movies"), "Movies",
                           "The game's movies are decoded on the CPU (dav1d). Skip ends each one at once, as "
                           "if it had played out.",
                           kLabels, kValues, 2, "Custom (set in the ini)");
        ImGui::EndTable();
    }
    section_heading("Files");
    const std::string ini = ini_path_in_use();
    ImGui::TextWrapped(menu_text("Game settings: %s"), ini.empty() ? menu_text("(none)") : ini.c_str());
    ImGui::TextWrapped(menu_text("Controls and display: %s"), host.settings_path().c_str());
    ImGui::TextUnformatted(menu_text("Every key: runtime/docs/CONFIG.md"));
    section_heading("About");
    draw_build_info(host.settings_path());
}

// The volume takes effect in two stages: the audio layer hears it while the slider moves, and the
// host gets the settings only once the edit ends, so a drag does not apply them at each step.
void draw_sound_page(play::UiHost& host) {
    hid::PlaySettings& w = working_settings();
    section_heading("Sound");
    if (!begin_rows_table("aud")) return;
    row_label("Master volume", 0, "Everything the game plays.");
    // The setting is a factor and the slider shows percent: 0.85 is drawn as 85, and 120 is stored
    // as 1.2. The clamp on the way back keeps the factor within 0 to 2.
    double percent = w.audio.volume * 100;
    bool moved = false;
    const bool ended = slider_row("##vol", &percent, 0, 200, 5, "%.0f%%", &moved);
    if (moved || ended) {
        w.audio.volume = std::clamp(percent / 100, 0.0, 2.0);
        audio::set_audio_volume(float(w.audio.volume));
    }
    if (ended) host.apply_settings(w);
    row_label("Mute in the background", 0, "Silent while the window is not in focus.");
    if (checkbox_row("##mute", &w.audio.mute_unfocused)) host.apply_settings(w);
    const std::vector<std::string>& names = audio::ensure_audio_device_list();
    // The labels after the first are borrowed pointers into the strings of names, so that list
    // must stay unchanged until the choice row has been drawn.
    std::vector<const char*> labels{"System default"};
    for (const std::string& n : names)
        labels.push_back(n.c_str());
    row_label("Output device", 0, "Where the sound plays. A change opens the new device within a second.");
    // Row 0 is the system default and is stored as the word "default". Device rows are shifted by
    // one because of it, so row 2 stores names[1].
    int index = device_index(w.audio.device, names);
    if (choice_row("##dev", &index, labels.data(), int(labels.size()), w.audio.device.c_str())) {
        w.audio.device = index == 0 ? "default" : names[size_t(index - 1)];
        host.apply_settings(w);
    }
    ImGui::EndTable();
}

} // namespace zelk::ui
