// Button-prompt icon packs written by an independent Python script (struct) from icons drawn by
// ImageMagick's convert: the refusals, the texture match by hash and the pixel copy.
#include "hid/prompt_icons.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace zelk::hid;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector and no
// error, so a missing fixture file shows up as a failed comparison or parse in the test that uses
// it.
std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Builds a fresh set of packs for each test and installs an icon table through global setters.
// Pack, registrations and slot names live outside the fixture, so SetUp and TearDown both reset
// them to keep tests from affecting each other.
class IconPacks : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    // Installed by address, so a test can edit edge, slots or rows_bottom_up later and the next
    // lookup sees it.
    PromptIconTable table;
    std::vector<uint8_t> game_icon_a, game_icon_b; // stand-ins for the game's own icon textures

    void SetUp() override {
        dir = qorn_test::scratch_dir("icons_");
        int status = -1;
        // Error output is merged into the captured text, so the assertion below can show why the
        // script failed.
        std::string out = qorn_test::run("python3 " QORN_TEST_DIR "/make_icon_packs.py " + dir.string() +
                                             " /usr/bin/convert 2>&1",
                                         &status);
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(status, 0) << out;
        reset_prompt_state();
        table.edge = 48;
        // The first value is the input number handed to the glyph hook; a second value of 1 adds
        // _pressed to the icon name, as the last test shows.
        table.slots[0] = {0, 0, "prompt_a"};
        table.slots[1] = {3, 0, "prompt_key"};
        table.slots[2] = {5, 0, "prompt_missing"};
        set_prompt_icon_table(&table);
        // Fill and length both differ, so the two textures cannot be taken for each other.
        game_icon_a.assign(300, 7);
        game_icon_b.assign(500, 9);
    }
    void TearDown() override {
        // The table is a member and dies with the fixture, so the global pointer must be dropped
        // first.
        set_prompt_icon_table(nullptr);
        for (int i = 0; i < kPromptSlots; ++i)
            set_prompt_slot_name(i, "");
        reset_prompt_state();
    }
    std::vector<uint8_t> pack(const char* name) { return read_bytes(dir / name); }
};

} // namespace

// No bytes must give the FNV-1a starting value, and a null pointer is accepted with length 0. The
// one-byte and six-byte inputs pin the order of the steps: XOR the byte in, then multiply.
TEST(PromptHash, Fnv1a64) {
    EXPECT_EQ(fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t*>("a"), 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64(reinterpret_cast<const uint8_t*>("foobar"), 6), 0x85944171f73967e8ull);
}

TEST_F(IconPacks, RefusalsNameTheirReason) {
    struct Case {
        const char* file;
        const char* error;
    };
    // Entry errors quote the entry's name, so the script must keep an entry xbox/a in
    // wrong_size.pak and one named big in overflow_offset.pak.
    const Case cases[] = {
        {"tiny.pak", "not an icon pack (bad magic)"},
        {"magic.pak", "not an icon pack (bad magic)"},
        {"version2.pak", "unsupported icon pack version"},
        {"size0.pak", "bad icon size"},
        {"size257.pak", "bad icon size"},
        {"cutoff.pak", "directory is cut off"},
        {"overflow_count.pak", "directory is cut off"},
        {"wrong_size.pak", "entry 'xbox/a' is out of range"},
        {"overflow_offset.pak", "entry 'big' is out of range"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parse_icon_pack(pack(c.file))) << c.file;
        EXPECT_EQ(prompt_pack_error(), c.error) << c.file;
    }
    EXPECT_TRUE(parse_icon_pack(pack("good.pak")));
    // A successful parse must clear the error left by the refusals before it.
    EXPECT_EQ(prompt_pack_error(), "");
}

TEST_F(IconPacks, MatchedTexturesGetTheSlotsIcon) {
    qorn_test::LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC, "prompts");
    // The pack bytes are a temporary that is gone after this line, so the later lookups rely on
    // the parser having kept what it needs.
    ASSERT_TRUE(parse_icon_pack(pack("good.pak")));
    register_icon_texture(0, game_icon_a.data(), game_icon_a.size());
    register_icon_texture(1, game_icon_b.data(), game_icon_b.size());
    // Slot 2 is registered with the first 200 bytes of the texture that slot 1 has in full, so 500
    // bytes of game_icon_b fit both slots.
    register_icon_texture(2, game_icon_b.data(), 200); // a shorter prefix, registered later
    std::vector<uint8_t> out(48 * 48 * 4, 0), expect = read_bytes(dir / "xbox_a.rgba");
    PromptTexture tex{48, 48, game_icon_a.data(), game_icon_a.size()};
    // No slot named yet: nothing replaced.
    EXPECT_FALSE(replace_prompt_texture(tex, out.data()));
    set_prompt_slot_name(0, "xbox/a");
    set_prompt_slot_name(1, "kbm/f");      // no icon of its own: kbm/any
    set_prompt_slot_name(2, "xbox/start"); // a pad glyph without an icon
    ASSERT_TRUE(replace_prompt_texture(tex, out.data()));
    EXPECT_EQ(out, expect);
    EXPECT_TRUE(log.has("prompt_a -> xbox/a"));
    PromptTexture key{48, 48, game_icon_b.data(), game_icon_b.size()};
    // Both slots fit, and the longer registration must win: slot 2 has no icon, so choosing it
    // would return false.
    ASSERT_TRUE(replace_prompt_texture(key, out.data()));
    EXPECT_EQ(out, read_bytes(dir / "kbm_any.rgba"));
    // Pad glyph without an icon, unknown contents, and a 64 x 64 texture: unchanged.
    std::vector<uint8_t> other(300, 1), wide(64 * 64 * 4, 0);
    table.slots[1].pad_input = 3;
    EXPECT_FALSE(replace_prompt_texture({48, 48, other.data(), other.size()}, out.data()));
    std::vector<uint8_t> missing = game_icon_b;
    // Byte 250 lies past the 200-byte prefix but inside the 500 bytes, so only slot 1 stops
    // matching.
    missing[250] = 0; // the 500-byte hash misses; the 200-byte prefix gives slot 2
    EXPECT_FALSE(replace_prompt_texture({48, 48, missing.data(), missing.size()}, out.data()));
    // The table's edge is raised along with the texture and the contents are still slot 0's, so
    // neither of these explains the refusal.
    table.edge = 64;
    EXPECT_FALSE(replace_prompt_texture({64, 64, game_icon_a.data(), game_icon_a.size()}, wide.data()));
    EXPECT_EQ(wide, std::vector<uint8_t>(64 * 64 * 4, 0));
    // Bottom-up rows are flipped while copied.
    table.edge = 48;
    table.rows_bottom_up = true;
    ASSERT_TRUE(replace_prompt_texture(tex, out.data()));
    // A row is 48 pixels of 4 bytes, 192 in all. Output row 0 must equal source row 47, and row 47
    // source row 0.
    for (int y = 0; y < 48; ++y)
        ASSERT_TRUE(
            std::equal(out.begin() + y * 192, out.begin() + (y + 1) * 192, expect.begin() + (47 - y) * 192))
            << y;
    // An icon that is symmetric top to bottom would pass the loop without any flip; this rules
    // that out.
    EXPECT_NE(out, expect);
}

TEST_F(IconPacks, FortyByteNamesAndMouseSlots) {
    ASSERT_TRUE(parse_icon_pack(pack("good.pak")));
    register_icon_texture(0, game_icon_a.data(), game_icon_a.size());
    // The lookup succeeds only if all 40 characters are kept and good.pak has an entry of that
    // name.
    set_prompt_slot_name(0, std::string(40, 'x'));
    std::vector<uint8_t> out(48 * 48 * 4);
    EXPECT_TRUE(replace_prompt_texture({48, 48, game_icon_a.data(), game_icon_a.size()}, out.data()));
    PromptRequest keyboard_map{3, 0, 3, nullptr};
    EXPECT_EQ(prompt_icon_name(keyboard_map, 17), "kbm/mouse1");
    EXPECT_EQ(prompt_icon_name(keyboard_map, 18), "kbm/mouse2");
    // This request differs from the one above only in its third value, 1 instead of 3, and slot 17
    // then gets an empty name instead of kbm/mouse1.
    PromptRequest keyboard_play{3, 0, 1, nullptr};
    EXPECT_EQ(prompt_icon_name(keyboard_play, 17), "");
    PromptRequest console{0, 0, 1, nullptr};
    EXPECT_EQ(prompt_icon_name(console, 0), "");
    set_prompt_glyph_hooks(
        [](uint8_t, const uint64_t*, uint8_t, uint8_t input) { return "xbox/b" + std::to_string(input); },
        nullptr);
    // Input 7 reaches the hook, which returns xbox/b7, and the 1 adds _pressed. The number in the
    // name comes from the slot's input, not from slot index 3.
    table.slots[3] = {7, 1, "pressed"};
    EXPECT_EQ(prompt_icon_name({1, 0, 1, nullptr}, 3), "xbox/b7_pressed");
    // The hooks are global and TearDown has no hook call of its own, so they are removed here. The
    // check above is an EXPECT, so this line runs even when it fails.
    set_prompt_glyph_hooks(nullptr, nullptr);
}
