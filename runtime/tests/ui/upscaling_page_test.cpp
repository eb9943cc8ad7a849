// The Upscaling page: which upscalers can be chosen, what the rows show for each mode, the
// stored DLSS preset shown as its model, and when the working copy counts as changed.
#include "ui/upscaling_page.h"

#include "support/headless_ui.h"
#include <gtest/gtest.h>

#include <string>

namespace zelk::ui {
namespace {

// One frame of the page; its text as ImGui logs it, and whether it reported a change.
class HeadlessUi {
  public:
    std::string frame(hid::PlaySettings::Upscale& u, const UpscalerAvailability& a, bool* changed = nullptr) {
        bool c = false;
        std::string text = ui_.frame([&] { c = draw_upscaling_section(u, a); });
        if (changed) *changed = c;
        return text;
    }

  private:
    qorn_test::HeadlessUi ui_;
};

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

TEST(UpscalingPage, WithoutLibrariesOnlyTheSpatialUpscalersCanBeChosen) {
    const UpscalerAvailability none;
    struct Row {
        uint8_t mode;
        bool available;
        const char* preview;
    } rows[] = {
        {kUpOff, true, "Off"},
        {kUpFsr1, true, "FSR 1 (spatial)"},
        {kUpNis, true, "NIS (spatial)"},
        {kUpFsr3, false, "FSR 3 (not available)"},
        {kUpDlss, false, "DLSS (not available)"},
        {kUpDlaa, false, "DLAA (not available)"},
        {kUpXess, false, "XeSS (not available)"},
        {7, false, "? (not available)"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(upscale_mode_available(r.mode, none), r.available) << int(r.mode);
        EXPECT_EQ(upscale_mode_preview(r.mode, none), r.preview);
        EXPECT_EQ(std::string(upscale_unavailable_reason(r.mode)).empty(), r.available || r.mode == 7)
            << int(r.mode);
    }
    EXPECT_TRUE(has(upscale_unavailable_reason(kUpDlaa), "sl.interposer.dll"));
    EXPECT_TRUE(has(upscale_unavailable_reason(kUpXess), "libxess.dll"));
    EXPECT_TRUE(has(upscale_unavailable_reason(kUpFsr3), "amd_fidelityfx_upscaler_vk.dll"));

    // Each library makes its own modes available.
    UpscalerAvailability dlss;
    dlss.dlss_files = true;
    EXPECT_TRUE(upscale_mode_available(kUpDlss, dlss) && upscale_mode_available(kUpDlaa, dlss));
    EXPECT_FALSE(upscale_mode_available(kUpFsr3, dlss) || upscale_mode_available(kUpXess, dlss));
}

TEST(UpscalingPage, ChoosingStoresOnlyAnAvailableOtherMode) {
    const UpscalerAvailability none;
    hid::PlaySettings::Upscale u;
    u.mode = kUpNis;
    EXPECT_FALSE(choose_upscale_mode(u, kUpNis, none));  // the current one again
    EXPECT_FALSE(choose_upscale_mode(u, kUpDlss, none)); // greyed out
    EXPECT_EQ(u.mode, kUpNis);
    EXPECT_TRUE(choose_upscale_mode(u, kUpFsr1, none));
    EXPECT_EQ(u.mode, kUpFsr1);
}

TEST(UpscalingPage, RowsFollowTheModeAndStreamline) {
    HeadlessUi ui;
    UpscalerAvailability none;
    hid::PlaySettings::Upscale u;
    u.mode = kUpNis;
    bool changed = true;
    std::string text = ui.frame(u, none, &changed);
    EXPECT_FALSE(changed); // drawing alone changes nothing
    EXPECT_TRUE(has(text, "Upscaling") && has(text, "NIS (spatial)") && has(text, "Sharpness") &&
                has(text, "Scene resolution"));
    EXPECT_FALSE(has(text, "Quality") || has(text, "DLSS model") || has(text, "restart")) << text;

    // A stored DLSS mode without its files: not available, a restart, the quality and the model
    // rows; a preset the list does not know shows as the default model.
    u.mode = kUpDlss;
    u.dlss_preset = 7;
    text = ui.frame(u, none);
    EXPECT_TRUE(has(text, "DLSS (not available)")) << text;
    EXPECT_TRUE(has(text, "restart") && has(text, "Quality") && has(text, "Default (the DLSS file decides)"))
        << text;
    EXPECT_EQ(u.dlss_preset, 7); // kept until another model is chosen
    u.dlss_preset = 12;
    EXPECT_TRUE(has(ui.frame(u, none), "L (transformer, 2nd generation)"));

    // With Streamline started the model row shows for any mode, and DLSS needs no restart.
    UpscalerAvailability started;
    started.dlss_files = started.streamline_started = true;
    u.mode = kUpNis;
    text = ui.frame(u, started);
    EXPECT_TRUE(has(text, "DLSS model") && !has(text, "Quality")) << text;
    EXPECT_FALSE(upscaling_rows(kUpDlss, started).restart);
    EXPECT_TRUE(upscaling_rows(kUpXess, started).restart); // XeSS is not ready
}

TEST(UpscalingPage, ModelListAndAvailabilitySource) {
    const int32_t presets[] = {0, 11, 10, 12, 13, 5, 6};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(dlss_model_index(presets[i]), i);
        EXPECT_EQ(dlss_model_preset(i), presets[i]);
    }
    EXPECT_EQ(dlss_model_index(7), 0);
    EXPECT_EQ(dlss_model_index(-1), 0);

    EXPECT_FALSE(upscaler_availability().fsr3_found);
    set_upscaler_availability_source([] {
        UpscalerAvailability a;
        a.fsr3_found = true;
        return a;
    });
    EXPECT_TRUE(upscaler_availability().fsr3_found);
    set_upscaler_availability_source(nullptr);
    EXPECT_FALSE(upscaler_availability().fsr3_found);
}

} // namespace
} // namespace zelk::ui
