// The game's own menus through the real entry path: the port fixture title (samples/port_title)
// runs headless in a copy of its run folder. Its game loop opens System, chooses the runtime's
// entries, opens the Options screen's lists and answers the quit dialog on an injected clock;
// its exit code is the first failed check. The mismatch variant breaks one checked word of
// each patch it lays out.
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run_title(const fs::path& dir, const std::string& variant, const std::string& env = "") {
    const fs::path run = PORT_RUN_DIR;
    fs::create_directories(dir);
    for (const char* sub : {"exefs", "romfs"})
        fs::copy(run / sub, dir / sub, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(run / "Tervalis.ini", dir / "Tervalis.ini", fs::copy_options::overwrite_existing);
    int status = 0;
    qorn_test::run("cd '" + dir.string() + "' && " + env + " PORT_TITLE_VARIANT=" + variant +
                       " '" PORT_TITLE "' --headless >out.txt 2>&1",
                   &status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t find(const std::string& text, const std::string& piece) {
    return text.find(piece);
}

// Each line is in the log, in this order.
void expect_in_order(const std::string& log, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* line : lines) {
        const size_t next = log.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << log;
        at = next;
    }
}

} // namespace

TEST(PortTitle, TheSystemMenuGetsItsEntriesAndQuitsThroughTheGamesDialog) {
    const fs::path dir = qorn_test::scratch_dir("port_pass");
    EXPECT_EQ(run_title(dir, "pass"), 0) << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    // The groups in their order, then the frame hook on the game's frame update.
    expect_in_order(
        log,
        {"render size: output console, render console, shadow console",
         "gameplay at 30 (the game's own) fps ([qorn] fps60 = 0, fps120 = 0, fps240 = 0, smooth_step = 0)",
         "the left / right position glyphs of these font sizes show a D-pad with a pad: small ([qorn] "
         "pager_dpad)",
         "off ([qorn] prompt_glyphs = 0): the game's console glyphs stay",
         "port options read at base 0x7100100000 (frame update at +0x5d170)",
         "play mode started (no window, overlay off, base 0x7100100000, game port title, frame hook 1)",
         "game mouse controls: enabled 1, allowed 1; on after 4.00 frames on the surface",
         "System menu hooked: + > System gets Recomp Options Quit Game",
         "Options screen hooked: Recomp Options opens a native screen ([qorn] native_options)",
         "the title's DLC entry opens the mod menu ([qorn] mod_menu)",
         "pick list \"RomFS\" is open: 2 rows on 2 tab(s)",
         "mod menu opened: 0 mod(s)",
         "game mouse controls ON (entries 1, exits 0; ",
         "System menu entries added: Recomp Options Quit Game",
         "game mouse controls off (entries 1, exits 1; ",
         "the native Recomp Options screen is open: 36 rows on 4 tabs",
         "pick list \"Fixture rows\" is open: 2001 rows on 1 tab(s)",
         "Quit Game: the overlay's quit prompt is shown (the game's dialog is not available)",
         "quit: the game's own dialog is shown (cursor on No)",
         "quit: \"yes\" was called 299 ms after the dialog opened, not by its Yes: the game goes on",
         "quit: Yes on the game's dialog after 300 ms",
         "ending the process (pass): quit from the System menu"});
    // Every patch the fixture lays out matched: none gave up, and the Options screen found the
    // reset prompt and the report window's code.
    EXPECT_EQ(qorn_test::count_of(log, "this build's"), 0u) << log;
    EXPECT_EQ(find(log, "is not where it was expected"), std::string::npos) << log;
    // The RomFS gave the game its system messages with the quit message in them.
    EXPECT_NE(find(log, "qorn.msg: /msg/usen/system.msbt: our messages added ("), std::string::npos);
}

TEST(PortTitle, AMismatchedWordLeavesTheGameAsItIs) {
    const fs::path dir = qorn_test::scratch_dir("port_mismatch");
    EXPECT_EQ(run_title(dir, "mismatch"), 0) << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    EXPECT_EQ(qorn_test::count_of(log, "this build's"), 4u) << log;
    EXPECT_NE(
        find(log, "qorn.saveslot: this build's title and Save entries are not the ones this was written for"),
        std::string::npos);
    EXPECT_NE(find(log, "qorn.optmenu: this build's Options screen is not the one this was written for "
                        "(vtables 0, strings 1, functions 1)"),
              std::string::npos);
    EXPECT_NE(find(log, "qorn.modmenu: this build's title DLC entry is not the one this was written for"),
              std::string::npos);
    EXPECT_NE(
        find(
            log,
            "qorn.sysmenu: this build's System menu is not the one this was written for (slot 0x710198b934)"),
        std::string::npos);
}

// The title screen's save slots in the run folder's save root: New Game takes slot 001 with slot
// 000's Global save, and the Save list's Load tab loads 000 on a second A within 6 s (not 6.1 s).
TEST(PortTitle, NewGameTakesAFreshSlotAndALoadRowLoadsOnASecondAWithinSixSeconds) {
    const fs::path dir = qorn_test::scratch_dir("port_title_slots");
    EXPECT_EQ(run_title(dir, "title"), 0) << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    expect_in_order(
        log,
        {"save slots hooked: Continue, New Game, Delete Save and Save choose the folder ([qorn] save_slots)",
         "New Game: slot 001 in use",
         "pick list \"Save\" is open: ", "Load: slot 000 in use, asking the main sequence for a load"});
    // On disk: the copy of Global beside the save it came from.
    bool copied = false;
    for (const auto& e : fs::recursive_directory_iterator(dir / "save"))
        copied = copied ||
                 (e.path().filename() == "progress.bin" &&
                  e.path().parent_path().parent_path().filename() == "001" && slurp(e.path()) == "global");
    EXPECT_TRUE(copied);
    EXPECT_EQ(qorn_test::count_of(log, "New Game: slot 001 in use"), 1u);
}

// The glyph sheet of the fixture's extension font (from the Python BFFNT writer, compressed by the
// zstd tool) as a texture of the game: Xbox prompts redraw its button cells, the game's own
// prompts write its blocks back byte for byte.
TEST(PortTitle, PadPromptsRedrawTheGamesGlyphSheetAndTheGamesPromptsPutItBack) {
    const fs::path dir = qorn_test::scratch_dir("port_prompts");
    EXPECT_EQ(run_title(dir, "prompts", "ZELK_QORN_PROMPT_GLYPHS=1"), 0) << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    expect_in_order(log, {"__fixture_ext_003.bffnt.zst: 64x64 x1 BC4 sheet, cells 6x6 (9 x 9), ",
                          "button glyphs: xbox",
                          "__fixture_ext_003.bffnt.zst: the game's glyph sheet is texture #59",
                          "__fixture_ext_003.bffnt.zst #59: U+E0E0 -> xbox/", "button glyphs: console",
                          "__fixture_ext_003.bffnt.zst #59: U+E0E0 -> game"});
}

// The entries' places in other sub menus: a one-item sub menu keeps Recomp Options after it
// (two items are left as they are), and each option adds only its own entry.
TEST(PortTitle, EachOptionAddsItsOwnEntryInItsPlace) {
    struct Case {
        const char* name;
        const char* variant;
        const char* env;
        const char* line;
    };
    const Case cases[] = {
        {"one item", "short", "", "System menu entries added: Recomp Options Quit Game"},
        {"quit only", "options", "ZELK_QORN_SYSTEM_MENU_ENTRY=0", "System menu entries added: Quit Game"},
        {"entry only", "options", "ZELK_QORN_SYSTEM_MENU_QUIT=0",
         "System menu entries added: Recomp Options"},
    };
    for (const Case& c : cases) {
        const fs::path dir = qorn_test::scratch_dir(std::string("port_") + c.variant);
        EXPECT_EQ(run_title(dir, c.variant, c.env), 0) << c.name << slurp(dir / "out.txt");
        const std::string log = slurp(dir / "zelk.log");
        EXPECT_NE(find(log, std::string(c.line) + "\n"), std::string::npos) << c.name;
        fs::remove_all(dir);
    }
}

// [qorn] fps60 on the fixture's frame-rate sites: the stored target, the smooth step, the
// rescaled step constant, and the step CSV read back by Python's csv module.
TEST(PortTitle, SixtyFramesASecondReachTheGamesSitesAndTheStepCsv) {
    const fs::path dir = qorn_test::scratch_dir("port_fps60");
    const fs::path csv = dir / "steps.csv";
    EXPECT_EQ(run_title(dir, "fps60", "ZELK_QORN_FPS60=1 ZELK_QORN_STEP_CSV='" + csv.string() + "'"), 0)
        << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    EXPECT_NE(find(log, "gameplay at 60 fps ([qorn] fps60 = 1, fps120 = 0, fps240 = 0, smooth_step = 1)"),
              std::string::npos)
        << log;
    EXPECT_NE(find(log, "gameplay frame rate target: 60"), std::string::npos);
    EXPECT_NE(find(log, "time step: the game's step plus a quarter of the time it owes (smooth_step)"),
              std::string::npos);
    // The fixture's profile lists frame-step sites: the step clock ran each frame to the end.
    EXPECT_NE(find(log, "timestep: end of run: 8 frames, step last "), std::string::npos) << log;
    int status = 0;
    const std::string rows = qorn_test::run(
        "python3 -c \"import "
        "csv,sys\nr=list(csv.reader(open(sys.argv[1])))\nprint(','.join(r[0]))\nprint(len(r)-1)\n"
        "print(' '.join(x[1] for x in r[1:]))\nprint(' '.join(x[4] for x in r[1:]))\" '" +
            csv.string() + "'",
        &status);
    EXPECT_EQ(status, 0);
    // Eight steps at target 60; the fifth frame (12 frames long) keeps the game's step of 1.
    EXPECT_EQ(rows, "host_ms,target,measured,game_step,used_step\n8\n60 60 60 60 60 60 60 60\n"
                    "1.0000 1.0750 0.9812 0.9859 1.0000 1.0000 1.0250 0.9937\n")
        << rows;
}

// The render configurations at start, a forced live change and its second rebuild, ultrawide
// sites with a skipped group, and the file cache watch giving up on this build's code words.
TEST(PortTitle, RenderSizesUltrawideAndTheFileCacheWords) {
    const fs::path dir = qorn_test::scratch_dir("port_picture");
    EXPECT_EQ(run_title(dir, "picture",
                        "ZELK_QORN_OUTPUT=2560x1080 ZELK_QORN_RENDER_RATIO=0.665 ZELK_QORN_SHADOW_SIZE=100 "
                        "ZELK_QORN_QUALITY=Docked "
                        "ZELK_QORN_ULTRAWIDE_SKIP=fx"),
              0)
        << slurp(dir / "out.txt");
    const std::string log = slurp(dir / "zelk.log");
    for (const char* line :
         {"ultrawide: output 2560x1080 (2.370:1, 1.3333x 16:9): wider camera, UI / movies / 2D effects in "
          "the centred 1920x1080, 42 hooks",
          "render config 0: output 2560x1080 from 1706x720, shadow 512 (was 1920x1080 from 1280x720, shadow "
          "2048)",
          "render size: output 2560x1080, render x0.667 of the output, shadow 512", "ultrawide: camera 0x",
          "[live] render 2560x1078 of output 2560x1080, shadow 512, console quality (a rebuild forced",
          "[live] the render height is back: the second rebuild",
          "main's code is not update 131072's at the file cache counter (0x00000000) or the budget store "
          "(0x00000000)"})
        EXPECT_NE(find(log, line), std::string::npos) << line << "\n" << log;
}
