// Save slots: the slot table on a real INI file (the [qorn] save_slot line written with the
// player's comments kept, diffed against a golden file), every slot operation's result, the
// refusal when all 1,000 slots exist, the refresh limit, the path rewrite and save mode with
// its ".bak" copy, and slots made while the game's save has uncommitted changes.
#include <gtest/gtest.h>

#include "core/config.h"
#include "save_test_support.h"
#include "services/save/save_path_hook.h"
#include "services/save/save_slots.h"
#include "services/save/save_volume.h"

using namespace zelk::services;
using savetest::read_bytes;
using savetest::ScratchDir;
using savetest::write_bytes;
namespace fs = std::filesystem;

namespace {

struct FakeClock {
    uint64_t t = 1'000'000'000;
    SaveSlots::Clock fn() {
        return [this] { return t; };
    }
};

void make_slot(const fs::path& root, const std::string& slot, bool with_save, const char* global = nullptr) {
    fs::create_directories(root / slot);
    if (with_save) write_bytes(root / slot / "Auto" / "data.sav", "auto of " + slot);
    if (global) write_bytes(root / slot / "Global" / "global.sav", global);
}

const char* test_dir() {
    return QORN_TEST_DIR;
}

} // namespace

TEST(SaveSlots, SlotTableOnARealIniFile) {
    ScratchDir dir("table");
    const fs::path ini = dir.path / "Tervalis.ini";
    fs::copy_file(fs::path(test_dir()) / "fixtures" / "slots.ini", ini);
    ASSERT_TRUE(zelk::load_ini(ini.string().c_str()));
    const fs::path root = dir.path / "save" / "title";
    make_slot(root, "000", true, "global of 000");
    make_slot(root, "001", false);
    make_slot(root, "003", true);
    fs::create_directories(root / "not-a-slot");
    write_bytes(root / "004", "a file, not a slot folder");

    FakeClock clock;
    SaveSlots slots(clock.fn());
    slots.start(root, "001");
    EXPECT_EQ(slots.slot_folders(), (std::vector<std::string>{"000", "001", "003"}));
    EXPECT_EQ(slots.slots_with_save(), (std::vector<std::string>{"000", "003"}));
    EXPECT_TRUE(slots.slot_has_auto_save("000"));
    EXPECT_FALSE(slots.slot_has_auto_save("001"));
    EXPECT_EQ(slots.slot_path("003"), root / "003");

    // The slot in use holds no save and there is no previous slot: Continue shows the first
    // slot with a save, and Delete Save acts on that same slot.
    EXPECT_EQ(slots.continue_slot(), "000");
    EXPECT_EQ(slots.reset_save_slot(), "000");
    EXPECT_EQ(slots.current_slot(), "000");

    // New Game: the first free folder ("004" is a file, not a folder, so "002"), with the
    // Global save of the slot in use; the slot in use becomes the previous slot.
    EXPECT_EQ(slots.new_slot_name(), "002");
    const NewGameSlot fresh = slots.new_game_slot();
    EXPECT_FALSE(fresh.refused);
    EXPECT_EQ(fresh.slot, "002");
    EXPECT_EQ(slots.current_slot(), "002");
    EXPECT_EQ(slots.previous_slot(), "000");
    EXPECT_EQ(read_bytes(root / "002" / "Global" / "global.sav"), "global of 000");
    EXPECT_FALSE(slots.slot_has_auto_save("002"));

    // Continue falls back to the previous slot; the steps go round the slots with a save.
    EXPECT_EQ(slots.continue_slot(), "000");
    EXPECT_EQ(slots.step_slot(+1), "003");
    EXPECT_EQ(slots.step_slot(+1), "000");
    EXPECT_EQ(slots.step_slot(-1), "003");
    EXPECT_EQ(slots.continue_action(), "003");

    // The Save list: the slot a new save would make, every slot folder, then the Load rows.
    EXPECT_EQ(slots.build_save_list(), (std::vector<std::string>{"005", "000", "001", "002", "003"}));
    const struct {
        size_t row;
        const char* slot;
        const char* text;
    } rows[] = {{0, "005", "Slot 005"}, {2, "001", "Slot 001"}, {4, "003", "Slot 003"},
                {5, "000", "Slot 000"}, {6, "003", "Slot 003"}, {7, "", ""},
                {1000, "", ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(slots.slot_name_at(r.row), r.slot) << r.row;
        EXPECT_EQ(slot_row_text(slots, r.row), r.text) << r.row;
    }
    EXPECT_EQ(slot_row_value(slots, 0, false, nullptr), "New");
    EXPECT_EQ(slot_row_value(slots, 6, true, nullptr), "Press A again to load");
    const std::string value =
        slot_row_value(slots, 6, false, [](const fs::path&) { return std::string("Ch. 2-1"); });
    EXPECT_EQ(value.substr(0, 9), "Ch. 2-1  ");
    EXPECT_EQ(value.size(), 9u + 16u) << value; // "YYYY-MM-DD HH:MM"

    const std::string golden = read_bytes(fs::path(test_dir()) / "fixtures" / "slots_after.ini");
    EXPECT_EQ(read_bytes(ini), golden);
    EXPECT_EQ(zelk::get_string("qorn", "save_slot", "?"), "003") << "later reads see the slot at once";
}

TEST(SaveSlots, NewGameRefusesWhenAllThousandSlotsExist) {
    ScratchDir dir("full");
    const fs::path ini = dir.path / "Tervalis.ini";
    fs::copy_file(fs::path(test_dir()) / "fixtures" / "slots.ini", ini);
    ASSERT_TRUE(zelk::load_ini(ini.string().c_str()));
    const fs::path root = dir.path / "root";
    for (int i = 0; i < 1000; ++i) {
        char name[4];
        std::snprintf(name, sizeof name, "%03d", i);
        fs::create_directories(root / name);
    }
    make_slot(root, "998", true);
    SaveSlots slots;
    slots.start(root, "998");
    EXPECT_EQ(slots.new_slot_name(), "");
    const NewGameSlot ng = slots.new_game_slot();
    EXPECT_TRUE(ng.refused);
    EXPECT_EQ(ng.slot, "998");
    EXPECT_NE(ng.message.find("all 1000 save slots"), std::string::npos) << ng.message;
    EXPECT_EQ(slots.current_slot(), "998") << "slot 999 is not taken over";
    EXPECT_FALSE(fs::exists(root / "999" / "Global"));
    EXPECT_EQ(read_bytes(ini), read_bytes(fs::path(test_dir()) / "fixtures" / "slots.ini"));
    // The save list has no new-slot row then.
    EXPECT_EQ(slots.build_save_list().front(), "000");
}

TEST(SaveSlots, SlotsWithASaveAreReadAtMostEvery500ms) {
    ScratchDir dir("refresh");
    FakeClock clock;
    SaveSlots slots(clock.fn());
    slots.start(dir.path, "000");
    make_slot(dir.path, "000", true);
    EXPECT_EQ(slots.slots_with_save().size(), 1u);
    make_slot(dir.path, "001", true);
    clock.t += 499'000'000;
    EXPECT_EQ(slots.slots_with_save().size(), 1u);
    clock.t += 1'000'000;
    EXPECT_EQ(slots.slots_with_save().size(), 2u);
}

TEST(SaveSlots, RewriteGoesIntoTheSlotAndSaveModeIntoThePickedSlotWithABackup) {
    ScratchDir dir("rewrite");
    FakeClock clock;
    SaveSlots slots(clock.fn());
    const fs::path root = dir.path;
    slots.start(root, "004");
    make_slot(root, "001", true);
    const struct {
        const char* in;
        int for_write;
        const char* out;
    } cases[] = {{"/Auto/data.sav", 0, "/004/Auto/data.sav"}, {"/", 0, "/004"}, {"/Auto", 1, "/004/Auto"}};
    for (const auto& c : cases) {
        std::string p = c.in;
        slots.rewrite("save", &p, c.for_write);
        EXPECT_EQ(p, c.out);
    }
    EXPECT_TRUE(fs::is_directory(root / "004")) << "a path about to be made gets its slot folder";
    EXPECT_TRUE(slots.rows_changing());
    clock.t += 2'999'000'000;
    EXPECT_TRUE(slots.rows_changing());
    clock.t += 1'000'000;
    EXPECT_FALSE(slots.rows_changing());

    // Saving over slot 001 (it holds a save and is not in use) keeps its contents first.
    slots.begin_save_mode("001", 1'800'000'000'000ull);
    EXPECT_EQ(read_bytes(root / "001.bak" / "Auto" / "data.sav"), "auto of 001");
    write_bytes(root / "001" / "Auto" / "data.sav", "newer");
    slots.end_save_mode();
    slots.begin_save_mode("001", 1'800'000'000'000ull);
    EXPECT_EQ(read_bytes(root / "001.bak" / "Auto" / "data.sav"), "newer") << "an older copy is replaced";
    EXPECT_FALSE(fs::exists(root / "001.bak.tmp"));
    EXPECT_EQ(slots.slot_folders(), (std::vector<std::string>{"001", "004"})) << "the copy is no slot";
    std::string p = "/Auto/x";
    slots.rewrite("save", &p, 0);
    EXPECT_EQ(p, "/001/Auto/x");
    clock.t += 1'800'000'000'000ull;
    slots.note_commit(); // too late: save mode is over
    EXPECT_EQ(slots.current_slot(), "004");
    p = "/Auto/x";
    slots.rewrite("save", &p, 0);
    EXPECT_EQ(p, "/004/Auto/x") << "save mode ends at its deadline";
    // The slot in use is never backed up over itself.
    slots.begin_save_mode("004", 1000);
    EXPECT_FALSE(fs::exists(root / "004.bak"));

    // A commit in save mode: the picked slot was saved to and is the slot in use from then on.
    make_slot(root, "004", true);
    slots.begin_save_mode("001", 1'000'000'000);
    slots.note_commit();
    EXPECT_FALSE(slots.in_save_mode());
    EXPECT_EQ(slots.current_slot(), "001");
    EXPECT_EQ(slots.previous_slot(), "004");
}

TEST(SaveSlots, SlotsMadeWhileTheSaveHasUncommittedChangesSurviveItsCommit) {
    ScratchDir dir("journal");
    const fs::path root = dir.path / "vol";
    auto volume = SaveVolume::open(root);
    ASSERT_EQ(volume->create_directory("/000"), 0u);
    ASSERT_EQ(volume->create_directory("/000/Auto"), 0u);
    ASSERT_EQ(volume->create_file("/000/Auto/a", 1), 0u);
    ASSERT_EQ(volume->commit(), 0u);
    ASSERT_EQ(volume->create_file("/000/Auto/b", 1), 0u); // staged, not committed

    SaveSlots slots;
    slots.start(root, "000");
    slots.attach_volume(volume);
    write_bytes(root / "000" / "Global" / "g", "global"); // as if an earlier run left it
    volume->import_from_host("/000/Global");
    EXPECT_EQ(slots.new_game_slot().slot, "001");
    slots.begin_save_mode("000", 1000);
    std::string p = "/Auto";
    slots.rewrite("save", &p, 1);
    ASSERT_EQ(volume->commit(), 0u);
    EXPECT_TRUE(fs::exists(root / "001" / "Global" / "g"));
    EXPECT_TRUE(fs::exists(root / "000.bak" / "Auto" / "a"));
    EXPECT_TRUE(fs::exists(root / "000" / "Auto" / "b"));
}

TEST(SaveSlots, StartReadsTheStartingSlotAndRegistersTheRewrite) {
    const struct {
        const char* slots_on;
        const char* slot;
        bool hooked;
        const char* current;
    } cases[] = {{"on", "012", true, "012"},
                 {"on", "7", true, "000"},
                 {"on", "0a1", true, "000"},
                 {"on", "1234", true, "000"},
                 {"off", "012", false, ""}};
    for (const auto& c : cases) {
        ScratchDir dir("start");
        const fs::path ini = dir.path / "Tervalis.ini";
        write_bytes(ini, std::string("[fs]\nsave_dir = s\n[qorn]\nsave_slots = ") + c.slots_on +
                             "\nsave_slot = " + c.slot + "\n");
        ASSERT_TRUE(zelk::load_ini(ini.string().c_str()));
        set_save_path_hook(nullptr);
        save_slots().start({}, "000");
        EXPECT_EQ(start_save_slots(), c.hooked) << c.slot;
        EXPECT_EQ(save_path_hook() == &rewrite_save_path, c.hooked) << c.slot;
        if (!c.hooked) continue;
        EXPECT_EQ(save_slots().current_slot(), c.current) << c.slot;
        EXPECT_EQ(save_slots().save_root().parent_path().parent_path(), dir.path / "s")
            << "the root is the title's account save under the save folder, from the game folder";
        std::string p = "/Auto/x";
        apply_save_path_hook("save", &p, 0);
        EXPECT_EQ(p, std::string("/") + c.current + "/Auto/x");
    }
}

TEST(SaveSlots, AFailedIniWriteKeepsTheSlotForThisRun) {
    SaveSlots slots; // no INI file in use
    slots.start("/nonexistent-root", "000");
    EXPECT_FALSE(slots.set_save_slot("005"));
    EXPECT_EQ(slots.current_slot(), "005");
}
