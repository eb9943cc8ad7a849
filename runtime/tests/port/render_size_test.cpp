// The game's render size on real guest memory laid out as the game keeps it (six render
// configurations behind a pointer table, the size it rendered last, its settings-changed byte):
// the output size rules, the render keys, config_set, the rewrite from the game's own copies,
// the forced live change with its two-row trim, dynamic resolution and the preset match.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/config.h"
#include "core/log.h"
#include "guest/address_space.h"
#include "platform/process.h"
#include "port/render_size.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

using namespace zelk;
using namespace zelk::port;

namespace {

// Builds the guest structures the port code walks: a pointer table to six 128-byte records, and a
// pointer to the object with the last rendered size. Guest addresses are used directly as host
// pointers, so the tests read the results through configs without any translation.
struct Game {
    uint64_t base = 0;
    RenderConfig* configs[6] = {};
    Game() {
        // This one block has to reach past every offset from base used below, not just the
        // settings-changed byte.
        base = mem::alloc_kernel(kSettingsChangedByte + 0x1000, 0x1000);
        const uint64_t records = mem::alloc_kernel(6 * 128, 0x1000);
        const uint64_t object = mem::alloc_kernel(0x4000, 0x1000);
        for (int i = 0; i < 6; ++i) {
            const uint64_t r = records + 128 * uint64_t(i);
            RenderConfig c{};
            c.output_width = 1920, c.output_height = 1080, c.render_width = 1280, c.render_height = 720;
            // Configurations 0 to 2 get 2048 and 3 to 5 get 1024, so a copied shadow size can be
            // told from a configuration's own.
            c.shadow_size = 2048 >> (i / 3); // the handheld configurations have smaller shadows
            // Byte q of configuration i is 16 * i + q, at most 187, so it fits a byte and the same
            // field differs between configurations. The quality bytes start at offset 20 and end
            // with the 128-byte record.
            for (int q = 0; q < 108; ++q)
                c.quality[q] = uint8_t(16 * i + q);
            std::memcpy(reinterpret_cast<void*>(r), &c, 128);
            // Table entries are 16 bytes apart, with the record's pointer in the first 8.
            std::memcpy(reinterpret_cast<void*>(base + kRenderConfigTable + 16 * uint64_t(i)), &r, 8);
            configs[i] = reinterpret_cast<RenderConfig*>(r);
        }
        std::memcpy(reinterpret_cast<void*>(base + kRenderedSizeObject), &object, 8);
        // Differs from every configuration's render size, so the dynamic resolution log line at
        // the end can only have got 2560x1440 from this object.
        const int32_t rendered[2] = {2560, 1440};
        std::memcpy(reinterpret_cast<void*>(object + kRenderedSizeField), rendered, 8);
        set_game_base(base);
    }
    uint8_t& changed() const { return *reinterpret_cast<uint8_t*>(base + kSettingsChangedByte); }
};

// Created on first use and never freed, because set_game_base has handed its address to the port
// code, which may use it for the rest of the process.
Game& game() {
    static Game* g = new Game();
    return *g;
}

// Flushes first, so that lines still waiting in the logger are in the file when it is read.
std::string log_text(const std::filesystem::path& path) {
    flush_log_now();
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets configuration keys through their environment variables and unsets them when the scope ends,
// so that no key leaks into the next case or test. A value that was there before is not restored.
struct Env {
    std::vector<std::string> names;
    void set(const char* key, const char* value) {
        names.push_back(env_name_for("qorn", key));
        platform::set_env(names.back().c_str(), value);
    }
    ~Env() {
        for (const auto& n : names)
            platform::unset_env(n.c_str());
    }
};

// A result of 0x0 means no override, the console's own size. The limits in numbers: 1920x1200 is
// narrower than 16:9, so the height becomes 1920 * 9 / 16 = 1080; 5120x2160 scaled by 3840 / 5120
// = 0.75 gives 3840x1620, while without ultrawide only the width is cut.
TEST(RenderSize, OutputSizeRules) {
    const auto dir = qorn_test::scratch_dir("output_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    const struct {
        const char* text;
        bool ultrawide;
        int32_t window_w, window_h, w, h;
    } cases[] = {
        {"console", true, 0, 0, 0, 0},
        {"1080p", true, 0, 0, 1920, 1080},
        {"4k", false, 0, 0, 3840, 2160},
        {"1920x1200", true, 0, 0, 1920, 1080}, // 16:10 with ultrawide auto: letterboxed
        {"1920x1200", false, 0, 0, 1920, 1200},
        {"5120x2160", true, 0, 0, 3840, 1620},  // the same shape within the game's textures
        {"5120x2160", false, 0, 0, 3840, 2160}, // each side limited
        {"63x40", true, 0, 0, 0, 0},            // not a size: console
        {"window", true, 2560, 1080, 2560, 1080},
        {"window", false, 2560, 1080, 1920, 1080}, // fitted to 16:9
        {"window", true, 1921, 1081, 1920, 1080},  // even sides
        {"window", true, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that a row expecting 0 fails if the function leaves its outputs
        // unwritten.
        int32_t w = -1, h = -1;
        output_size_from(c.text, c.ultrawide, c.window_w, c.window_h, &w, &h);
        EXPECT_EQ(w, c.w) << c.text << " " << c.ultrawide;
        EXPECT_EQ(h, c.h) << c.text << " " << c.ultrawide;
    }
    const std::string log = log_text(dir / "log.txt");
    EXPECT_NE(log.find("[qorn] output = 63x40 is not known: console"), std::string::npos);
    EXPECT_NE(log.find("[qorn] output 5120x2160 is above the game's 3840x2160 window textures: 3840x1620, "
                       "the same shape"),
              std::string::npos);
    EXPECT_NE(log.find("[qorn] output 1920x1200 is narrower than 16:9: 1920x1080, letterboxed ([qorn] "
                       "ultrawide = auto)"),
              std::string::npos);
}

TEST(RenderSize, RenderKeysAndConfigEdits) {
    // Ratios close to a third or two thirds snap to the exact fraction, other positive values are
    // held within 0.25 to 1, and negative ones become 0.
    for (auto [in, out] :
         {std::pair{0.665, 2.0 / 3}, {0.33, 1.0 / 3}, {0.1, 0.25}, {1.5, 1.0}, {-2.0, 0.0}, {0.5, 0.5}})
        EXPECT_DOUBLE_EQ(snap_render_ratio(in), out) << in;
    // Zero and below mean no override and stay out of the clamp; positive sizes are held within
    // 512 to 8192.
    for (auto [in, out] : {std::pair{int64_t(100), 512}, {20000, 8192}, {0, 0}, {-5, 0}, {4096, 4096}})
        EXPECT_EQ(clamp_shadow_size(in), out) << in;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(parse_size("1920x", &w, &h));
    EXPECT_TRUE(parse_size("64x64", &w, &h));
    // Six items go in and three come out: an unknown type letter, an item without "=" and a type
    // letter without a number are each dropped without losing the others. Offsets may be decimal
    // or hexadecimal, with spaces around the parts.
    const auto edits = parse_config_edits("0x20=f1.5, 24 = b300,0x30=i-7,0x40=x1,nothing,0x44=f");
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_EQ(edits[0].offset, 0x20u);
    EXPECT_EQ(edits[0].size, 4u);
    float f = 0;
    std::memcpy(&f, edits[0].value, 4);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(edits[1].offset, 24u);
    EXPECT_EQ(edits[1].size, 1u);
    // A byte edit keeps the low eight bits: 300 becomes 44.
    EXPECT_EQ(edits[1].value[0], 300 & 0xFF);
    int32_t i = 0;
    std::memcpy(&i, edits[2].value, 4);
    EXPECT_EQ(i, -7);
}

TEST(RenderSize, OneConfigurationsSizes) {
    RenderConfig game_copy{};
    game_copy.output_width = 1920, game_copy.output_height = 1080, game_copy.render_width = 1280,
    game_copy.render_height = 720;
    // Zeros in the first five columns mean the key is not set. Rows go from no override, through
    // explicit sizes and ratios, to a dynamic scale. With a ratio of 2/3, 2560 gives 1706.67, cut
    // to 1706; with a scale of 0.55 the full 2560x1440 becomes 1408x792; 200x100 at 0.25 would be
    // 50x25 and is raised to 64 on each side.
    const struct {
        int32_t ow, oh, rw, rh;
        double ratio;
        bool pool_room;
        float scale;
        int32_t out_w, out_h, render_w, render_h;
        bool cut;
    } cases[] = {
        {0, 0, 0, 0, 0, false, 1, 1920, 1080, 1280, 720, false},         // the game's own
        {2560, 1440, 0, 0, 0, false, 1, 2560, 1440, 1280, 720, false},   // an override: half of it
        {3840, 2160, 0, 0, 1.0, false, 1, 3840, 2160, 1920, 1080, true}, // no pool room: cut to half
        {3840, 2160, 0, 0, 1.0, true, 1, 3840, 2160, 3840, 2160, false},
        {2560, 1440, 100, 50, 0, false, 1, 2560, 1440, 100, 64, false},       // at least 64
        {2560, 1440, 4000, 3000, 0, false, 1, 2560, 1440, 2560, 1440, false}, // never above the output
        {2560, 1440, 0, 0, 2.0 / 3, false, 1, 2560, 1440, 1706, 960, false},
        {2560, 1440, 0, 0, 1.0, false, 0.55f, 2560, 1440, 1408, 792, false},
        {200, 100, 0, 0, 1.0, false, 0.25f, 200, 100, 64, 64, false},
    };
    for (const auto& c : cases) {
        RenderSettings s;
        s.output_width = c.ow, s.output_height = c.oh, s.render_width = c.rw, s.render_height = c.rh,
        s.render_ratio = c.ratio;
        const ConfigSizes z = config_sizes(game_copy, s, c.pool_room, c.scale);
        SCOPED_TRACE(testing::Message() << c.ow << "x" << c.oh << " " << c.rw << "x" << c.rh << " r"
                                        << c.ratio << " s" << c.scale);
        EXPECT_EQ(z.output_width, c.out_w);
        EXPECT_EQ(z.output_height, c.out_h);
        EXPECT_EQ(z.render_width, c.render_w);
        EXPECT_EQ(z.render_height, c.render_h);
        EXPECT_EQ(z.pool_cut, c.cut);
    }
}

// The steps build on each other: the records, the settings-changed byte and the keys in env carry
// over from one block to the next, so reordering them changes the expected numbers.
TEST(RenderSize, RewriteFromTheGamesCopiesAndTheForcedLiveChange) {
    const auto dir = qorn_test::scratch_dir("rewrite_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    Game& g = game();
    Env env;
    env.set("output", "1080p");
    env.set("render", "1920x1080");
    env.set("quality", "docked");
    // The record is 128 bytes long. The byte edit at 0x7F hits its last byte, while the four-byte
    // edit at 0x7E would reach offset 129 and is dropped whole.
    env.set("config_set", "0x20=f1.5,0x7F=b9,0x7E=i5");
    output_size_settings();
    apply_render_config();
    apply_render_config(); // from the game's copies: nothing compounds
    for (int i = 0; i < 6; ++i) {
        const RenderConfig& c = *g.configs[i];
        EXPECT_EQ(c.render_width, 1920u);
        EXPECT_EQ(c.render_height, 1080u);
        EXPECT_EQ(c.shadow_size, 2048u) << i; // docked: configuration 0's quality fields
        float f = 0;
        std::memcpy(&f, reinterpret_cast<const uint8_t*>(&c) + 0x20, 4);
        EXPECT_EQ(f, 1.5f);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&c)[0x7F], 9);
        // Offset 0x7E is quality byte 106, which is 106 in configuration 0. All six records hold
        // that value because docked quality copies configuration 0's fields.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&c)[0x7E], 0x7E - 20); // an edit past the end is ignored
    }
    // A forced live change: the byte is set and the height is two rows short until the second rebuild.
    env.set("quality", "Docked"); // a capital D counts as console
    // Cleared before the call, so the check after it shows that this call set the byte.
    g.changed() = 0;
    live_render_size(true);
    EXPECT_EQ(g.changed(), 1);
    EXPECT_EQ(rebuild_countdown().load(), 6);
    EXPECT_EQ(g.configs[4]->render_height, 1078u);
    // The docked pass had overwritten this with 2048. Getting 1024 back shows that each apply
    // starts from the saved copy, not from the record as last written.
    EXPECT_EQ(g.configs[4]->shadow_size, 1024u); // its own quality again
    env.set("render", "200x100");
    live_render_size(true);
    EXPECT_EQ(g.configs[0]->render_height, 100u); // below 128: unchanged under the trim
    // Goes back to a height that is trimmed, so that second_rebuild has two rows to restore.
    env.set("render", "1920x1080");
    live_render_size(true);
    g.changed() = 0;
    second_rebuild();
    EXPECT_EQ(g.configs[4]->render_height, 1080u);
    EXPECT_EQ(g.changed(), 1);
    const std::string log = log_text(dir / "log.txt");
    EXPECT_EQ(qorn_test::count_of(log, "render config 0 quality fields"),
              1u); // details on the first apply only
    EXPECT_NE(log.find("[live] render 1920x1078 of output 1920x1080, shadow 2048, console quality (a rebuild "
                       "forced: the height is two rows short for a few frames)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[live] the render height is back: the second rebuild"), std::string::npos);

    // Dynamic resolution scales every render size and asks the game to rebuild.
    g.changed() = 0;
    // Half of 1920x1080 is 960x540. The later factor of 2.0 gives 1920 and not 3840, since a
    // render size never goes above the output.
    dynres_apply(0.5f);
    EXPECT_EQ(g.configs[2]->render_width, 960u);
    EXPECT_EQ(g.configs[2]->render_height, 540u);
    EXPECT_EQ(g.changed(), 1);
    dynres_apply(2.0f);
    EXPECT_EQ(g.configs[2]->render_width, 1920u);
    EXPECT_NE(
        log_text(dir / "log.txt")
            .find("[dynres] asked the game for 960x540 (x0.50) of output 1920x1080; it rendered 2560x1440"),
        std::string::npos);
}

// A preset matches only when every key agrees with it; 255 means none does. The last two rows each
// miss by one key: ambient occlusion "No" breaks preset 3, and a ratio of 0.6 snaps to no preset's
// value.
TEST(RenderSize, GraphicsPresetMatch) {
    const struct {
        const char *ratio, *shadow, *quality, *reflections, *ao, *crowd, *scenery;
        int preset;
    } cases[] = {
        {"0.5", "1024", "handheld", "reduced", "off", "reduced", "reduced", 0},
        {"0", "0", "console", "full", "1", "full", "full", 1},
        {"0.0", "0", "Console", "FULL", "yes", "full", "full", 1}, // numbers by value, texts any case
        {"0.67", "4096", "docked", "full", "true", "full", "full", 2},
        {"1.0", "8192", "docked", "full", "1", "full", "full", 3},
        {"1", "8192", "docked", "full", "No", "full", "full", 255},
        {"0.6", "0", "console", "full", "1", "full", "full", 255},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each row's keys are unset before the next row sets its own.
        Env env;
        env.set("render_ratio", c.ratio);
        env.set("shadow_size", c.shadow);
        env.set("quality", c.quality);
        env.set("reflections", c.reflections);
        env.set("ambient_occlusion", c.ao);
        env.set("crowd_detail", c.crowd);
        env.set("scenery_detail", c.scenery);
        EXPECT_EQ(graphics_preset_match(), c.preset) << c.ratio << " " << c.quality << " " << c.ao;
    }
}

} // namespace
