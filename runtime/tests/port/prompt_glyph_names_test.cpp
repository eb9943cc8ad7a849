// Which glyph each prompt cell gets: the host button of a console button through [padmap] and
// the label layout, the re-marked position dots, the keyboard binding search over contexts, the
// keyboard style's pad fallback and the pager D-pad's font sizes.
#include <gtest/gtest.h>

#include "hid/input_names.h"
#include "port/prompt_glyph_names.h"

using namespace zelk;
using namespace zelk::port;

namespace {

hid::PlaySettings settings(bool label_abxy) {
    hid::PlaySettings s{};
    for (uint64_t& e : s.padmap)
        e = hid::kPadMapDefault;
    s.pad.label_abxy = label_abxy;
    s.bindings.clear();
    for (auto& o : s.console)
        o = hid::PadOutput{};
    return s;
}

} // namespace

TEST(PromptGlyphNames, SlotsFollowTheLabelLayoutPadmapAndStyle) {
    struct Case {
        bool abxy;
        uint8_t style;
        int slot;
        const char* name;
    };
    const Case cases[] = {// By position: A shows on the east button, B on the south, X north, Y west.
                          {false, 1, 0, "xbox/b"},
                          {false, 1, 1, "xbox/a"},
                          {false, 1, 2, "xbox/y"},
                          {false, 1, 3, "xbox/x"},
                          {true, 1, 0, "xbox/a"},
                          {true, 2, 1, "ps/circle"},
                          {true, 2, 4, "ps/l1"},
                          {true, 1, 9, "xbox/view"},
                          {true, 2, 8, "ps/options"},
                          // Position slot 10 (A at the right): by position the east button shows A already.
                          {false, 1, 10, ""},
                          {true, 1, 10, "dots/4"},
                          {true, 2, 14, ""},
                          {true, 2, 16, "dots/12"},
                          {false, 1, 14, ""},
                          {true, 1, 18, "dots/10"},
                          // Console style and the unknown style: the game's glyph.
                          {true, 0, 0, ""},
                          {true, 7, 0, ""}};
    for (const Case& c : cases) {
        const hid::PlaySettings s = settings(c.abxy);
        EXPECT_EQ(slot_glyph_name(s, c.style, c.slot), c.name)
            << "abxy " << c.abxy << " style " << int(c.style) << " slot " << c.slot;
    }
    // [padmap]: the first exact entry, then the first entry that holds the bit.
    hid::PlaySettings s = settings(true);
    s.padmap[4] = 0x1; // left shoulder presses A
    EXPECT_EQ(glyph_name(1, s.padmap, true, 0), "xbox/lb");
    EXPECT_EQ(slot_glyph_name(s, 1, 10), ""); // a face position mapped to a shoulder: the game's glyph
    s.padmap[4] = 0x1 | 0x2;                  // an entry holding B's bit wins over the default layout
    EXPECT_EQ(glyph_name(2, s.padmap, true, 1), "ps/l1");
    s.padmap[1] = 0x2; // an exact entry wins over one that only holds the bit
    EXPECT_EQ(glyph_name(2, s.padmap, true, 1), "ps/circle");
    EXPECT_EQ(glyph_name(1, s.padmap, true, kButtonDpad), "xbox/dpad");
    EXPECT_EQ(glyph_name(2, s.padmap, true, kButtonDpad), "ps/dpad");
}

TEST(PromptGlyphNames, KeyboardBindingsAreSearchedContextByContext) {
    hid::PlaySettings s = settings(true);
    s.console[5].buttons = 0x1; // action 5 presses A
    s.console[6].buttons = 0x1;
    s.console[6].ls_x = 1; // a stick value: not a candidate
    const hid::BoundInput key_j{1, 13}, key_k{1, 14};
    // Bound in context 4: found at once.
    s.bindings = {{key_j, 4, 5}};
    hid::BoundInput in;
    ASSERT_TRUE(key_binding_for_button(s, 4, 0, &in));
    EXPECT_EQ(in, key_j);
    EXPECT_EQ(slot_glyph_name(s, 3, 0), hid::input_key_name(key_j));
    // Only in context 0 while context 4 uses the same key for another action: skipped until the
    // last pass, then taken.
    s.bindings = {{key_k, 4, 7}, {key_k, 0, 5}};
    ASSERT_TRUE(key_binding_for_button(s, 4, 0, &in));
    EXPECT_EQ(in, key_k);
    // A context-0 binding without such a clash is taken in context 4's pass, before a later
    // context's own binding.
    s.bindings = {{key_j, 1, 5}, {key_k, 0, 5}};
    ASSERT_TRUE(key_binding_for_button(s, 4, 0, &in));
    EXPECT_EQ(in, key_k);
    s.bindings = {{key_j, 6, 6}};
    EXPECT_FALSE(key_binding_for_button(s, 4, 0, &in));
    EXPECT_FALSE(key_binding_for_button(s, 4, 11, &in));
}

TEST(PromptGlyphNames, TheKeyboardStyleFallsBackToTheFirstPad) {
    const hid::PlaySettings s = settings(true);
    set_first_pad_kind_source(nullptr);
    EXPECT_EQ(slot_glyph_name(s, 3, 0), "");
    set_first_pad_kind_source([] { return 2; });
    EXPECT_EQ(slot_glyph_name(s, 3, 0), "ps/cross");
    set_first_pad_kind_source([] { return 3; });
    EXPECT_EQ(slot_glyph_name(s, 3, 0), "");
    set_first_pad_kind_source([] { return 1; });
    EXPECT_EQ(slot_glyph_name(s, 3, 1), "xbox/b");
    set_first_pad_kind_source(nullptr);
}

TEST(PromptGlyphNames, PagerDpadNamesFontSizes) {
    struct Case {
        const char* value;
        bool normal, small, large;
    };
    const Case cases[] = {{"small", false, true, false},       {"all", true, true, true},
                          {"normal,large", true, false, true}, {"small large", false, true, true},
                          {"off", false, false, false},        {"", false, false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(pager_dpad_covers(c.value, "normal"), c.normal) << c.value;
        EXPECT_EQ(pager_dpad_covers(c.value, "small"), c.small) << c.value;
        EXPECT_EQ(pager_dpad_covers(c.value, "large"), c.large) << c.value;
    }
}
