// The mod list, order, parts and removal over scratch mods folders, and the
// runtime's own mods fixture read back through the launcher's listing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "file_io.h"
#include "mods/mod_arrange.h"
#include "mods/mod_list.h"
#include "test_support.h"

namespace tervalis::mods {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A mod with one file; by default one of its own, clashing with nothing.
void make_mod(const fs::path& dir, const std::string& part = "romfs", std::string file = "",
              const std::string& bytes = "x") {
    // Naming the file after the folder keeps mods apart: A gets data/A.bin and B gets data/B.bin.
    // Two mods with the same last folder name in different parents would share it.
    if (file.empty()) file = "data/" + dir.filename().string() + ".bin";
    write_file(dir / part / file, bytes);
}

// Keeps the order of the list, so comparing the result checks the order as well as the contents.
std::vector<std::string> folders(const ModList& list) {
    std::vector<std::string> out;
    for (const ModItem& m : list.mods)
        out.push_back(m.folder);
    return out;
}

// The pointer leads into the list and is valid only as long as the list lives. It is null when the
// folder is not listed.
const ModItem* find(const ModList& list, const std::string& folder) {
    for (const ModItem& m : list.mods)
        if (m.folder == folder) return &m;
    return nullptr;
}

// A hundred links to the mods folder in it, and mods whose parts lead out of
// their folder: each real folder is visited once, nothing outside is walked.
TEST(ModListLinks, LinksAreWalkedOnceAndNeverOutOfTheMod) {
    TempDir game, outside;
    const fs::path mods = game / "mods";
    make_mod(mods / "Real");
    // Each link leads back to the folder it lies in, so a walk that followed them would branch a
    // hundredfold at every level.
    for (int i = 0; i < 100; ++i)
        fs::create_directory_symlink(mods, mods / ("loop" + std::to_string(i)));
    for (int i = 0; i < 3; ++i)
        write_file(outside / "romfs/data" / ("outside" + std::to_string(i)), "o");
    fs::create_directories(mods / "Escapes");
    fs::create_directory_symlink(outside / "romfs", mods / "Escapes/romfs");
    fs::create_directories(mods / "ToRoot");
    // Following this one would walk the whole file system.
    fs::create_directory_symlink("/", mods / "ToRoot/exefs");
    fs::create_directory_symlink(mods / "Real", mods / "Alias"); // a mod by a second name
    const ModList list = list_mods(game.path());
    // Neither the loops nor Alias appear. Alias leads to the same real folder as Real, and the mod
    // is listed once, under its real name.
    EXPECT_EQ(folders(list), (std::vector<std::string>{"Escapes", "Real", "ToRoot"}));
    const ModItem* escapes = find(list, "Escapes");
    ASSERT_TRUE(escapes);
    // A part that leads outside still counts as present, but none of its files or bytes are added.
    EXPECT_TRUE(escapes->has_romfs);
    EXPECT_EQ(escapes->romfs_files, 0u);
    EXPECT_EQ(escapes->bytes, 0u);
    const ModItem* to_root = find(list, "ToRoot");
    ASSERT_TRUE(to_root);
    EXPECT_EQ(to_root->bytes, 0u);
    EXPECT_EQ(find(list, "Real")->romfs_files, 1u);
}

// Files of a mod that are no plain small file are left out of the list (the
// mod shows under its folder name), never read whole.
TEST(ModListFiles, OnlyPlainFilesWithinTheLimitAreRead) {
    TempDir game;
    const fs::path mods = game / "mods";
    // The description alone is as long as the limit, so the whole file is over it.
    const std::string big_name =
        "{\"name\": \"Big manifest\", \"description\": \"" + std::string(kModTextLimit, 'x') + "\"}";
    // The text around the description takes 35 bytes, so this file ends 29 bytes below the limit.
    const std::string fits =
        "{\"name\": \"Fits\", \"description\": \"" + std::string(kModTextLimit - 64, 'x') + "\"}";
    make_mod(mods / "Big");
    write_file(mods / "Big/mod.json", big_name);
    make_mod(mods / "Fits");
    write_file(mods / "Fits/mod.json", fits);
    make_mod(mods / "Zero");
    // This device never reaches an end of file, so reading it whole would not finish.
    fs::create_symlink("/dev/zero", mods / "Zero/mod.json");
    fs::create_symlink("/dev/zero", mods / "Zero/source.json");
    fs::create_symlink("/dev/zero", mods / "Zero/mod.ini");
    make_mod(mods / "Fifo");
    // Opening a FIFO for reading normally blocks until someone writes, so a listing that simply
    // opened it would hang. The echoed ok shows that mkfifo worked.
    ASSERT_EQ(testing::run_command("mkfifo " + testing::shell_quote((mods / "Fifo/mod.json").string()) +
                                   " && echo ok"),
              "ok\n");
    const ModList list = list_mods(game.path());
    ASSERT_EQ(list.mods.size(), 4u);
    // The folder name, not the manifest's "Big manifest", shows that the file was left out.
    EXPECT_EQ(find(list, "Big")->name, "Big");
    EXPECT_EQ(find(list, "Big")->description, std::nullopt);
    EXPECT_EQ(find(list, "Fits")->name, "Fits");
    // The manifest's name equals the folder name here, so the description is what proves that the
    // file was read.
    EXPECT_TRUE(find(list, "Fits")->description.has_value());
    EXPECT_EQ(find(list, "Zero")->name, "Zero");
    EXPECT_TRUE(find(list, "Zero")->romfs_on) << "an unreadable mod.ini leaves the parts on";
    EXPECT_EQ(find(list, "Fifo")->name, "Fifo");
}

TEST(ModNames, OrderPrefixAndOffMark) {
    // Only two digits and a dash form a prefix, and only when something follows: 01- stays whole
    // because nothing would be left of it.
    const std::pair<const char*, const char*> cases[] = {
        {"01-A", "A"}, {"01-", "01-"}, {"1-A", "1-A"}, {"AB-C", "AB-C"}, {"99-Long name", "Long name"},
        {"", ""}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(strip_order_prefix(in), out) << in;
    // The mark counts only at the front of the name.
    EXPECT_TRUE(has_off_mark("_X"));
    EXPECT_TRUE(has_off_mark("-X"));
    EXPECT_FALSE(has_off_mark("X_"));
}

TEST(ModNames, Base64MatchesTheSystemTool) {
    // Lengths 0 to 6 go through each padding case twice or more. The last string contains a zero
    // byte, so its length is given explicitly.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar",
                                                         std::string("\0\xff\x10", 3)}) {
        TempDir t;
        write_file(t / "in", s);
        // Without -w0 the tool would break long lines and end its output with a line break.
        const std::string tool =
            testing::run_command("base64 -w0 " + testing::shell_quote((t / "in").string()));
        EXPECT_EQ(base64(s), tool) << s;
    }
}

TEST(GameIniKey, ReadsLikeTheRuntime) {
    TempDir t;
    // The text mixes a byte order mark, both line endings, spaces and trailing text around a
    // section name, an unclosed section and an unclosed quote. The later [fs] section repeats
    // mod_priority to test which match counts.
    write_file(
        t / "Tervalis.ini",
        "\xEF\xBB\xBF; comment\r\n[ FS ] trailing\r\nmod_priority = last ; why\r\nMod_Name_Case=Exact#kept\n"
        "[broken\ndll_mods = \"off\" after\n[mods]\nexefs_order =   \"  spaced \n[fs]\nmod_priority = "
        "first\n");
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "mod_priority"), "first"); // a later match wins
    // Section and key are found without regard to case, and a # directly after the value's text
    // belongs to the value.
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "mod_name_case"), "Exact#kept");
    // The line [broken has no closing bracket and starts no section, so this key still belongs to
    // fs. The quoted value ends at its closing quote.
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "dll_mods"), "off");
    // The quote that is never closed is dropped together with the spaces around the text.
    EXPECT_EQ(read_game_ini_key(t.path(), "mods", "exefs_order"), "spaced");
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "absent"), std::nullopt);
    EXPECT_EQ(read_game_ini_key(t / "nowhere", "fs", "mod_priority"), std::nullopt);
    // The variable's name is built from section and key in upper case. It wins over the file, and
    // its value is trimmed.
    setenv("ZELK_FS_MOD_PRIORITY", "  last ", 1);
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "mod_priority"), "last");
    setenv("ZELK_FS_MOD_PRIORITY", "", 1);
    EXPECT_EQ(read_game_ini_key(t.path(), "fs", "mod_priority"), ""); // empty counts as set
    // The environment belongs to the whole process, so later tests would see the variable if it
    // stayed set.
    unsetenv("ZELK_FS_MOD_PRIORITY");
}

TEST(ModIni, LooseReading) {
    // The two flags are romfs and exefs. A part is on unless a line switches it off: off, 0 and
    // FALSE do, even with spaces between the letters, while an empty value, an unknown word or a
    // line without = does not. The later of two lines wins.
    const std::pair<std::string, std::pair<bool, bool>> cases[] = {
        {"RomFS = Off\n", {false, true}},
        {"romfs = o f f ; comment\nexefs=0\n", {false, false}},
        {"romfs=yes\n", {true, true}},
        {"romfs =\n", {true, true}},
        {"romfs = off\nromfs = on\nexefs = FALSE\n", {true, false}},
        {"# romfs = off\nromfs\n", {true, true}},
        {"romfs = off\n\xff\xfe\n", {true, true}}, // not UTF-8: both on
        {mod_ini_text(false, true), {false, true}},
    };
    for (const auto& [text, want] : cases) {
        TempDir t;
        write_file(t / "mod.ini", text);
        const PartSwitches sw = read_mod_ini(t.path());
        EXPECT_EQ(sw.romfs, want.first) << text;
        EXPECT_EQ(sw.exefs, want.second) << text;
    }
}

// A tree of the listing's cases, compared whole against a stored ModList.
class ModListGolden : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path m = game_.path() / "mods";
        // A, B, Z, Parts off and the mod under _Old share one path that differs only in case,
        // which makes them clash when case is ignored. Parts off and _Old test that against mods
        // that are switched off.
        make_mod(m / "A", "romfs", "Data/a.bin", "aaaa");
        make_mod(m / "B", "romfs", "data/A.BIN", "bb");
        write_file(m / "B/romfs/data/only_b.txt", "b");
        // These two mods lie at the fourth and fifth folder level, so the stored result fixes how
        // deep the search goes.
        make_mod(m / "Deep/L2/L3/L4", "romfs", "x.bin");
        make_mod(m / "Deep/L2/L3/L4b/L5", "romfs", "too_deep.bin");
        make_mod(m / "_Old/Pack/02-X", "romfs", "Data/a.bin");
        make_mod(m / "_02-X");
        // The same folder is both a mod and the parent of another one.
        make_mod(m / "0100000000010000/Other", "romfs");
        make_mod(m / "0100000000010000", "romfs");
        make_mod(m / "Z", "romfs", "DATA/A.bin", "zz");
        make_mod(m / "04005a5a3c3ce000", "romfs", "data/title.bin", "title");
        make_mod(m / ".hidden", "romfs");
        make_mod(m / "Parts off", "romfs", "Data/a.bin", "off");
        write_file(m / "Parts off/mod.ini", "RomFS = Off\n");
        // The extensions come in mixed case and nested folders, beside a hidden folder, a dll and
        // a file whose whole name is an extension.
        write_file(m / "Code/exefs/main.IPS", "p");
        write_file(m / "Code/exefs/sub/more.pchtxt", "pp");
        write_file(m / "Code/exefs/sub/hooks.sites", "s");
        write_file(m / "Code/exefs/.skip/x.ips", "s");
        write_file(m / "Code/exefs/mod.dll", "ddd");
        write_file(m / "Code/exefs/.ips", "");
        // A blank author, a null description and an unknown key, next to fields that are usable.
        write_file(m / "Code/mod.json",
                   R"({"name":"Code Mod","version":"1.2","author":"   ","description":null,"x":1})");
        write_file(
            m / "Code/source.json",
            R"({"gamebanana_id":"123","page_url":"https://gamebanana.com/mods/123","updated_at":1700000000})");
        make_mod(m / "Sourced");
        // Here the id is a number instead of a string, the address is not https and the time is
        // negative.
        write_file(m / "Sourced/source.json", R"({"gamebanana_id":5,"page_url":"http://x","updated_at":-1})");
        write_file(m / "Sourced/mod.json", R"({"name":"   ","name":"twice"})");
        make_mod(m / "Thumbs");
        // One byte over the limit, so the jpeg is used instead.
        write_file(m / "Thumbs/thumb.png", std::string(kThumbLimit + 1, 'p'));
        write_file(m / "Thumbs/thumb.jpg", "\xff\xd8\xff small jpeg");
        make_mod(m / "ThumbEdge");
        // Exactly the limit, which is still accepted.
        write_file(m / "ThumbEdge/thumb.png", std::string(kThumbLimit, '\x89'));
    }
    TempDir game_;
};

TEST_F(ModListGolden, ListsTheCases) {
    const ModList list = list_mods(game_.path());
    ojson j = mod_list_json(list);
    // Thumbnails are checked with the system's decoder, the rest as text.
    std::map<std::string, std::string> thumbs;
    // Replacing the image data with a marker keeps it out of the stored file. The real values are
    // kept aside and checked below.
    for (auto& m : j["mods"])
        if (m["thumb"].is_string()) {
            thumbs[m["folder"].get<std::string>()] = m["thumb"].get<std::string>();
            m["thumb"] = "<data>";
        }
    EXPECT_EQ(j["mods_dir"], (fs::absolute(game_.path()) / "mods").string());
    // The scratch path differs on every run, so it is checked first and then replaced by a fixed
    // text.
    j["mods_dir"] = "<mods>";
    // With this variable set the stored file is rewritten just before it is read, so the
    // comparison below passes and shows nothing about the listing.
    if (std::getenv("TERVALIS_WRITE_GOLDEN")) write_file(TERVALIS_GOLDEN "/mods_list.json", j.dump(2) + "\n");
    const ojson golden = ojson::parse(testing::slurp(TERVALIS_GOLDEN "/mods_list.json"));
    // Both sides are printed by the same call, so the layout of the stored file does not matter.
    EXPECT_EQ(j.dump(2), golden.dump(2));

    ASSERT_EQ(thumbs.size(), 2u);
    const std::pair<const char*, std::string> want[] = {{"ThumbEdge", std::string(kThumbLimit, '\x89')},
                                                        {"Thumbs", "\xff\xd8\xff small jpeg"}};
    for (const auto& [folder, bytes] : want) {
        const std::string& url = thumbs[folder];
        // folder is a plain character pointer, so one side has to be a std::string for the text to
        // be compared rather than the address.
        const std::string lead =
            std::string("data:image/") + (folder == std::string("Thumbs") ? "jpeg" : "png") + ";base64,";
        // If the folder had no image, the lookup above would have added an empty text, and the
        // test stops here.
        ASSERT_TRUE(url.starts_with(lead)) << folder;
        write_file(game_ / "b64", url.substr(lead.size()));
        EXPECT_EQ(testing::run_command("base64 -d " + testing::shell_quote((game_ / "b64").string())), bytes)
            << folder;
    }
}

TEST_F(ModListGolden, PriorityLastAndExactCase) {
    setenv("ZELK_FS_MOD_PRIORITY", "last", 1);
    setenv("ZELK_FS_MOD_NAME_CASE", "EXACT", 1);
    const ModList list = list_mods(game_.path());
    // Unset before the checks, so a failing one cannot leave the variables to later tests.
    unsetenv("ZELK_FS_MOD_PRIORITY");
    unsetenv("ZELK_FS_MOD_NAME_CASE");
    EXPECT_EQ(list.priority, "last");
    EXPECT_TRUE(list.exact_case);
    EXPECT_EQ(list.mods.front().folder, "Z"); // descending, compared without case
    EXPECT_EQ(list.mods.back().folder, "04005a5a3c3ce000");
    EXPECT_TRUE(list.clashes.empty()); // Data/a.bin, data/A.BIN and DATA/A.bin are three files now

    setenv("ZELK_FS_MOD_PRIORITY", "last", 1);
    // Without the exact case setting the spellings fall together again, and under last the mod Z
    // wins.
    const ModList z_wins = list_mods(game_.path());
    unsetenv("ZELK_FS_MOD_PRIORITY");
    ASSERT_EQ(z_wins.clashes.size(), 2u);
    for (const ModClash& c : z_wins.clashes) {
        EXPECT_EQ(c.winner, "Z");
        // The example shows the path as the winner spells it.
        EXPECT_EQ(c.examples, std::vector<std::string>{"DATA/A.bin"});
    }
    write_file(game_ / "Tervalis.ini", "[fs]\nmod_priority = Last\n");
    // The variables are gone by now, so the file decides. The capitalised Last is not recognised,
    // and the order falls back to first.
    EXPECT_EQ(list_mods(game_.path()).priority, "first");
}

// The runtime's fixture tree: the launcher lists the mods in the order the
// runtime reports, with the same parts in use and the same clash winners.
TEST(ModListRuntimeFixture, AgreesWithTheRuntimeReport) {
    TempDir game;
    // The mods folder itself is a link here, which the listing has to follow.
    fs::create_symlink(TERVALIS_RUNTIME_MODS "/mods_tree", game / "mods");
    const ModList list = list_mods(game.path());
    const ojson report = ojson::parse(testing::slurp(TERVALIS_RUNTIME_MODS "/mods_report.json"));
    // The loop reads both lists by the same index, so a difference in length has to stop the test.
    ASSERT_EQ(list.mods.size(), report["mods"].size());
    for (size_t i = 0; i < list.mods.size(); ++i) {
        const ModItem& m = list.mods[i];
        const ojson& r = report["mods"][i];
        EXPECT_EQ(m.folder, r["folder"].get<std::string>());
        EXPECT_EQ(m.name, r["name"].get<std::string>());
        EXPECT_EQ(m.off_by_name, r["off_by_name"].get<bool>()) << m.folder;
        // The report has one flag for a part in use. The launcher keeps its causes apart: the part
        // exists, mod.ini leaves it on and the name carries no off mark.
        EXPECT_EQ(m.has_romfs && m.romfs_on && !m.off_by_name, r["romfs"]["used"].get<bool>()) << m.folder;
        EXPECT_EQ(m.has_exefs && m.exefs_on && !m.off_by_name, r["exefs"]["used"].get<bool>()) << m.folder;
    }
    const ojson& winners = report["romfs"]["winners"];
    size_t checked = 0;
    for (const ModClash& c : list.clashes)
        for (const std::string& e : c.examples) {
            // The report's paths begin with a slash and the launcher's examples do not.
            ASSERT_TRUE(winners.contains("/" + e)) << e;
            EXPECT_EQ(winners["/" + e].get<std::string>(), c.winner) << e;
            ++checked;
        }
    // Without this the test would pass when no clash was found at all.
    EXPECT_GT(checked, 0u);
}

// ---- order, parts and removal ----

class Arrange : public ::testing::Test {
  protected:
    fs::path mods() const { return game_ / "mods"; }
    void mod(const std::string& folder) { make_mod(mods() / folder); }
    // Directory order is unspecified, so the names are sorted. Hidden names are included, which is
    // how the interim folders of a reorder become visible.
    std::vector<std::string> top() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(mods()))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir game_;
};

TEST_F(Arrange, ResolveRefusesWhatIsNoModInside) {
    TempDir outside;
    make_mod(outside / "Elsewhere");
    mod("X");
    fs::create_directories(mods() / "Empty/data");
    // This link stays within the mods folder but leads to that folder itself, which is no mod.
    fs::create_directory_symlink(mods(), mods() / "Self");
    fs::create_directory_symlink(outside / "Elsewhere", mods() / "Out");
    // Paths with a parent step are refused even when they lead back to X. The last two rows pass
    // the path check and fail for other reasons: nothing there, or no part in it.
    const std::pair<std::string, std::string> cases[] = {
        {"", "That is not a mod folder."},
        {"..", "That is not a mod folder."},
        {"../mods/X", "That is not a mod folder."},
        {"X/../X", "That is not a mod folder."},
        {"./X", "That is not a mod folder."},
        {(mods() / "X").string(), "That is not a mod folder."},
        {"Self", "That is not a mod folder."},
        {"Out", "That is not a mod folder."},
        {"Gone", "That mod is not there any more."},
        {"Empty", "That folder is not a mod (no romfs or exefs folder in it)."},
    };
    for (const auto& [text, message] : cases) {
        const auto r = resolve_mod_folder(game_.path(), text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error(), message) << text;
    }
    // Extra slashes and a closing dot are tolerated, and the answer is the plain path.
    const auto ok = resolve_mod_folder(game_.path(), "X//./");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, mods() / "X");
}

TEST_F(Arrange, ReorderCases) {
    // order is the wanted order, first entry first. after is what the folder should hold, sorted
    // by name, and renamed is the size of the returned map.
    struct Case {
        std::vector<std::string> made;
        std::vector<std::string> order;
        bool last;
        std::vector<std::string> after; // empty: unchanged
        std::string error;
        size_t renamed;
    };
    // New numbers follow the position in the order: 07-Grass, _Sky and Water become 01, 02 and 03,
    // with the off mark kept in front, as in _02-Sky. Under last the numbers run backwards, so A
    // at the front of two gets 02. Names already right are not counted as renamed. A target name
    // taken by a folder that is not in the order is refused, while two listed folders may swap.
    const Case cases[] = {
        {{"02-X", "01-X"}, {"02-X", "01-X"}, false, {"01-X", "02-X"}, "", 2},
        {{"01-A", "02-B"}, {"01-A", "02-B"}, false, {"01-A", "02-B"}, "", 0},
        {{"01-A", "02-B"}, {"01-A", "02-B"}, true, {"01-B", "02-A"}, "", 2},
        {{"07-Grass", "_Sky", "Water"},
         {"07-Grass", "_Sky", "Water"},
         false,
         {"01-Grass", "03-Water", "_02-Sky"},
         "",
         3},
        {{"-03-X"}, {"-03-X"}, false, {"-01-X"}, "", 1},
        {{"X", "01-X"}, {"X"}, false, {}, "There is already a folder named 01-X: rename it first.", 0},
        {{"Pack/03-X"}, {"Pack/03-X"}, false, {}, "Only top-level mods can be reordered, each once.", 0},
        {{"01-A"}, {"01-A", "01-A"}, false, {}, "Only top-level mods can be reordered, each once.", 0},
        {{"A"}, {"A", "Gone"}, false, {}, "That mod is not there any more.", 0},
        {{}, {}, false, {}, "", 0},
    };
    for (const Case& c : cases) {
        TempDir g;
        for (const auto& f : c.made)
            make_mod(g / "mods" / f);
        if (c.last) write_file(g / "Tervalis.ini", "[fs]\nmod_priority=last\n");
        // Kept so that a refused order can be shown to have renamed nothing.
        std::vector<std::string> before;
        // The row with no mods never creates the folder, and iterating over a missing one would
        // throw.
        if (fs::exists(g / "mods"))
            for (const auto& e : fs::directory_iterator(g / "mods"))
                before.push_back(e.path().filename().string());
        std::sort(before.begin(), before.end());
        const auto r = reorder_mods(g.path(), c.order);
        const std::string label = c.order.empty() ? "(empty)" : c.order.front();
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << label << ": " << r.error();
            EXPECT_EQ(r->size(), c.renamed) << label;
        }
        std::vector<std::string> now;
        if (fs::exists(g / "mods"))
            for (const auto& e : fs::directory_iterator(g / "mods"))
                now.push_back(e.path().filename().string());
        std::sort(now.begin(), now.end());
        EXPECT_EQ(now, c.after.empty() ? before : c.after) << label;
    }
}

TEST_F(Arrange, ReorderSwapMapAndNinetyNine) {
    mod("02-X");
    mod("01-X");
    const auto swap = reorder_mods(game_.path(), {"02-X", "01-X"});
    ASSERT_TRUE(swap);
    // The map leads from old to new names. Each target is the other folder's current name, so
    // renaming one directly onto the other would not work.
    EXPECT_EQ(*swap, (RenameMap{{"01-X", "02-X"}, {"02-X", "01-X"}}));

    TempDir g;
    std::vector<std::string> order;
    for (int i = 0; i < 100; ++i) {
        order.push_back("m" + std::to_string(i));
        make_mod(g / "mods" / order.back());
    }
    const auto hundred = reorder_mods(g.path(), order);
    // The prefix has two digits, so 99 is the highest number. The refusal has to leave the folders
    // alone, because the next call uses the same names.
    ASSERT_FALSE(hundred);
    EXPECT_EQ(hundred.error(), "More than 99 mods: reorder them by renaming their folders.");
    // m99 is still on disk but no longer in the order, so folders may be left out of it.
    order.pop_back();
    const auto ninety_nine = reorder_mods(g.path(), order);
    ASSERT_TRUE(ninety_nine) << ninety_nine.error();
    EXPECT_EQ(ninety_nine->at("m0"), "01-m0");
    EXPECT_EQ(ninety_nine->at("m98"), "99-m98");
}

TEST_F(Arrange, ReorderStoppedAtTheSeamIsRecoveredByTheListing) {
    mod("A");
    mod("B");
    // The hook stops the work when the folders have their interim names, which hold the position
    // and the old name: .tv-reorder-0-B was B, wanted first.
    ASSERT_TRUE(reorder_mods(game_.path(), {"B", "A"}, ReorderHooks{true}));
    EXPECT_EQ(top(), (std::vector<std::string>{".tv-reorder-0-B", ".tv-reorder-1-A"}));
    make_mod(mods() / "A"); // a new A meanwhile: the old one comes back as "A (2)"
    // Listing is not read-only: it moves interim folders back to their old names and counts them.
    const ModList list = list_mods(game_.path());
    EXPECT_EQ(list.recovered, 2u);
    EXPECT_EQ(top(), (std::vector<std::string>{"A", "A (2)", "B"}));
    EXPECT_EQ(folders(list), (std::vector<std::string>{"A", "A (2)", "B"}));
    // The second listing finds nothing left to recover.
    EXPECT_EQ(list_mods(game_.path()).recovered, 0u);
}

TEST_F(Arrange, PartsCases) {
    struct Case {
        std::string folder;
        bool romfs, exefs;
        std::string answer; // the new folder text, or the message
        bool ok;
    };
    // Switching a part on removes the marks in front of the mod's own folder name, so -_03-X
    // becomes 03-X, while -_04-Y with both parts off keeps its name. A mark on a parent folder is
    // not removed and is refused even when both parts are to be off. The name -- would have
    // nothing left, and _Twin would meet the existing Twin.
    const Case cases[] = {
        {"_Old/03-X", true, false,
         "This mod is off because its folder _Old starts with - or _: rename that folder to switch it on.",
         false},
        {"_Old/03-X", false, false,
         "This mod is off because its folder _Old starts with - or _: rename that folder to switch it on.",
         false},
        {"-_03-X", false, true, "03-X", true},
        {"-_04-Y", false, false, "-_04-Y", true},
        {"--", true, true, "This mod's folder name is only - or _: rename it first.", false},
        {"_Twin", true, true, "There is already a folder named Twin: rename one of them first.", false},
        {"Pack/_Inner", true, false, "Pack/Inner", true},
    };
    for (const char* f : {"_Old/03-X", "-_03-X", "-_04-Y", "--", "_Twin", "Twin", "Pack/_Inner"})
        mod(f);
    for (const Case& c : cases) {
        const auto r = set_mod_parts(game_.path(), c.folder, c.romfs, c.exefs);
        ASSERT_EQ(bool(r), c.ok) << c.folder;
        // The ASSERT above has settled which side r holds, so only the matching one is read.
        EXPECT_EQ(c.ok ? *r : r.error(), c.answer) << c.folder;
        if (!c.ok) continue;
        EXPECT_EQ(testing::slurp(mods() / c.answer / "mod.ini"), mod_ini_text(c.romfs, c.exefs));
        // The exact text is fixed here as well, because the check above would follow along if
        // mod_ini_text changed.
        EXPECT_EQ(
            testing::slurp(mods() / c.answer / "mod.ini"),
            std::string(
                "# Written by the launcher's Mods page. on = this part of the mod is used, off = it is left "
                "out.\nromfs = ") +
                (c.romfs ? "on" : "off") + "\nexefs = " + (c.exefs ? "on" : "off") + "\n");
        EXPECT_FALSE(fs::exists(mods() / c.answer / "mod.ini.tmp"));
    }
    // The temporary list lives until the end of this statement, so the pointer from find is still
    // valid.
    EXPECT_FALSE(find(list_mods(game_.path()), "03-X")->off_by_name);
}

TEST_F(Arrange, DeleteRemovesLinksNotTheirTargets) {
    TempDir outside;
    write_file(outside / "keep.txt", "k");
    mod("X");
    // The link lies inside the mod, so a removal that followed it would delete the files outside.
    fs::create_directory_symlink(outside.path(), mods() / "X/romfs/link");
    ASSERT_TRUE(delete_mod(game_.path(), "X"));
    EXPECT_FALSE(fs::exists(mods() / "X"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    // Deleting a mod twice is reported as an error, not passed over as already done.
    const Status gone = delete_mod(game_.path(), "X");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "That mod is not there any more.");
}

} // namespace
} // namespace tervalis::mods
