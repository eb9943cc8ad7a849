#pragma once
// The save slots in the game's own menus: the title screen's Continue, New Game and Delete Save
// entries show and use the slot (left and right change it), New Game starts in a fresh slot, the
// title cursor can start on Continue, and the Save entries open a pick list with a Save tab and
// a Load tab. The slots themselves are the save services' (services/save/save_slots).
#include "port/menu_patch.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zelk::port {

void install_title_screen(uint64_t game_base, bool save_slots);
void patch_title_screen();
MenuPatch title_screen_state();
void reset_title_screen();

// The chapter label of a save: a file "Chapter_<name>_<a>_<b>" in its Auto folder (the name
// without "_") gives "<name> a-b" (the name at most 20 characters); none gives "Ch. a-b" with
// the given numbers.
std::string chapter_name(const std::filesystem::path& auto_folder, int a, int b);
// The form the save services' rows take (no numbers known: chapter 1-1).
std::string chapter_name_of(const std::filesystem::path& auto_folder);

// A Load row without the game's Continue prompt loads on a second A within 6 s of the first.
struct LoadArm {
    int row = -1;
    uint64_t at = 0;
    // A on `row` at `now`: true when this A loads (and the arm is spent); else the row is armed.
    bool press(int row, uint64_t now);
};
inline constexpr uint64_t kLoadSecondANs = 6000000000ull;

// The Save list's help text for a row (160 characters at most).
std::string save_list_help(bool load_row, bool has_save, bool in_use, const std::string& date);

// The label is plain when its first characters (at most 100, to its end) are all 32 or above.
bool label_is_plain(const char* label, size_t readable);

} // namespace zelk::port
