// The listener that carries dynamic resolution to the game, on real guest memory laid out as the
// game keeps it: six render configurations behind a pointer table, the size the game rendered
// last, and its settings-changed byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "guest/address_space.h"
#include "platform/process.h"
#include "port/render_size.h"

using namespace zelk;
using namespace zelk::port;

namespace {

struct Game {
    uint64_t base = 0;
    RenderConfig* configs[6] = {};
    Game() {
        base = mem::alloc_kernel(kSettingsChangedByte + 0x1000, 0x1000);
        const uint64_t records = mem::alloc_kernel(6 * 128, 0x1000);
        const uint64_t object = mem::alloc_kernel(0x4000, 0x1000);
        for (int i = 0; i < 6; ++i) {
            const uint64_t r = records + 128 * uint64_t(i);
            std::memset(reinterpret_cast<void*>(r), 0, 128);
            std::memcpy(reinterpret_cast<void*>(base + kRenderConfigTable + 16 * uint64_t(i)), &r, 8);
            configs[i] = reinterpret_cast<RenderConfig*>(r);
        }
        std::memcpy(reinterpret_cast<void*>(base + kRenderedSizeObject), &object, 8);
        const int32_t rendered[2] = {2560, 1440};
        std::memcpy(reinterpret_cast<void*>(object + kRenderedSizeField), rendered, 8);
        *reinterpret_cast<uint8_t*>(base + kSettingsChangedByte) = 0;
        set_game_base(base);
    }
    uint8_t changed() const { return *reinterpret_cast<uint8_t*>(base + kSettingsChangedByte); }
};

std::string log_text(const std::filesystem::path& path) {
    flush_log_now();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(RenderSize, TheListenerWritesEvenSizesOfAtLeast64AndTellsTheGame) {
    const auto log = std::filesystem::temp_directory_path() / "zelk_render_size_test.log";
    open_log(log.c_str(), LOG_INFO, 1, 0, 0);
    const std::string output = env_name_for("qorn", "output");
    platform::set_env(output.c_str(), "1440p");
    Game game;
    apply_render_config(read_render_settings());
    EXPECT_EQ(game.configs[5]->render_width, 2560u);
    struct Case {
        float scale;
        uint32_t w, h; // every configuration's render size afterwards
    };
    // 0.55 of 1440 is 792; 0.1 is held at 0.25; an output too small for the factor stays at 64.
    for (const Case& c : {Case{0.55f, 1408, 792}, Case{0.1f, 640, 360}, Case{1.2f, 2560, 1440}}) {
        *reinterpret_cast<uint8_t*>(game.base + kSettingsChangedByte) = 0;
        dynres_apply_to_game(c.scale);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(game.configs[i]->render_width, c.w) << c.scale;
            EXPECT_EQ(game.configs[i]->render_height, c.h) << c.scale;
            EXPECT_EQ(game.configs[i]->output_width, 2560);
        }
        EXPECT_EQ(game.changed(), 1) << c.scale;
    }
    EXPECT_FLOAT_EQ(render_scale_factor(), 1.0f);
    EXPECT_NE(log_text(log).find("[dynres] asked the game for 1408x792 (x0.55) of output 2560x1440; it rendered 2560x1440"),
              std::string::npos)
        << log_text(log);
    EXPECT_NE(log_text(log).find("(x0.10) of output"), std::string::npos); // the scale as passed
    platform::set_env(output.c_str(), "200x100");
    apply_render_config(read_render_settings());
    dynres_apply_to_game(0.25f);
    EXPECT_EQ(game.configs[0]->render_width, 64u);
    EXPECT_EQ(game.configs[0]->render_height, 64u);
    platform::unset_env(output.c_str());
}

TEST(RenderSize, OutputChoices) {
    const std::string output = env_name_for("qorn", "output");
    for (auto [value, index] : {std::pair{"4K", 4}, {"console", 0}, {"3440x1440", 6}, {"9999x1", -1}}) {
        platform::set_env(output.c_str(), value);
        EXPECT_EQ(output_choice_index(), index) << value;
    }
    platform::unset_env(output.c_str());
    EXPECT_EQ(output_choice_count(""), 12);
    EXPECT_EQ(output_choice(12, ""), "");
    EXPECT_EQ(output_choice_count("2560 x 1600"), 13);
    EXPECT_EQ(output_choice(12, "2560 x 1600"), "2560 x 1600");
    EXPECT_EQ(output_choice(8, ""), "5120x2160");
}

} // namespace
