// The play-settings word lists: stored bytes are positions, so the order is a file format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hid/play_value_lists.h"

using namespace zelk::hid;

namespace {

// Pins the word lists of the play settings and the two readers that turn a word into a stored
// position. One test compares the lists whole, so a word inserted or moved fails here. The other
// sends words through a reader to a stored position and back through the write list, and checks
// lookups at the end of a list.
std::vector<std::string> words(ValueList list) {
    return {list.begin(), list.end()};
}

TEST(PlayValueLists, ContentsAndOrderAreTheStoredFormat) {
    using V = std::vector<std::string>;
    EXPECT_EQ(words(hdr_modes()), (V{"off", "auto", "on", "native"}));
    EXPECT_EQ(words(hdr_formats()), (V{"auto", "hdr10", "scrgb"}));
    EXPECT_EQ(words(upscaler_modes()), (V{"off", "fsr1", "fsr3", "dlss", "xess", "nis", "dlaa"}));
    EXPECT_EQ(words(upscaler_qualities()),
              (V{"native", "quality", "balanced", "performance", "ultra_performance", "custom"}));
    EXPECT_EQ(words(latency_modes()), (V{"off", "auto", "on", "boost"}));
    EXPECT_EQ(words(upscaler_modes_read()),
              (V{"off", "fsr1", "spatial", "fsr3", "dlss", "xess", "nis", "dlaa"}));
}

// A word read from the file, stored, and written back through the write list.
TEST(PlayValueLists, ReadThenWriteBack) {
    struct Case {
        const char* setting;
        const char* read;
        const char* written; // nullptr: not a word of the list
    } cases[] = {
        {"upscale mode", "spatial", "fsr1"}, {"upscale mode", "fsr1", "fsr1"},
        {"upscale mode", "fsr3", "fsr3"},    {"upscale mode", "dlaa", "dlaa"},
        {"upscale mode", "FSR1", nullptr},   {"hdr mode", "game", "native"},
        {"hdr mode", "native", "native"},    {"hdr mode", "auto", "auto"},
        {"hdr mode", "", nullptr},
    };
    for (const Case& c : cases) {
        bool upscale = std::string(c.setting) == "upscale mode";
        // The stored value is a position in the write list. "spatial" stands at 2 in the read list
        // but must be stored as 1, because 2 in the write list is "fsr3".
        auto stored = upscale ? read_upscaler_mode(c.read) : read_hdr_mode(c.read);
        if (!c.written) {
            // Case counts, and an empty word is refused instead of falling back to position 0,
            // which is "off".
            EXPECT_FALSE(stored) << c.read;
            continue;
        }
        ASSERT_TRUE(stored) << c.read;
        EXPECT_STREQ(value_word(upscale ? upscaler_modes() : hdr_modes(), *stored), c.written) << c.read;
    }
    EXPECT_STREQ(value_word(upscaler_qualities(), 5), "custom");
    // Six words fill positions 0 to 5, so 6 is the first one past the end.
    EXPECT_EQ(value_word(upscaler_qualities(), 6), nullptr);
    EXPECT_EQ(value_index(latency_modes(), "boost"), 3);
}

} // namespace
