// Unpacking archives made by the real zip, 7z and Python's zipfile, hostile
// ones included: each gives its sentence or a defined tree, and nothing is
// ever written outside the staging folder.
#include <gtest/gtest.h>

#include <set>

#include "mod_install/progress.h"
#include "mod_install/safe_names.h"
#include "mod_install/unpack.h"
#include "test_support.h"

namespace tervalis::mods {
namespace {
namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;
using testing::TempDir;
using testing::write_file;

// Each test builds archives under root_, sends them through the fixture's unpack() and then
// inspects the folder they were staged in. unpack() makes a new numbered folder per call and
// compares the scratch tree before and after it. staging_ refers to the latest call, so results
// have to be read before the next unpack. The zip and 7z helpers pack whatever src/mod holds at
// that moment, so tests change the sources first. The last two tests call the name and link
// helpers directly, without an archive.
std::string q(const fs::path& p) {
    return shell_quote(p.string());
}

// The status starts at -1, so a command that never reports one cannot pass for success. The
// redirection binds to the last command of an && chain only, so an error from a leading cd is not
// silenced.
int sh(const std::string& command) {
    int status = -1;
    run_command(command + " >/dev/null 2>&1", &status);
    return status;
}

// Folders get a trailing slash, so a file and a folder of the same name compare as different. The
// iterator does not descend into linked folders, and fs::relative resolves links, so a link would
// appear under the path of its target. The root itself is not in the set, so an empty folder gives
// an empty set.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        out.insert(fs::relative(it->path(), root).generic_string() + (it->is_directory() ? "/" : ""));
    return out;
}

// Sources for the archives, a staging folder per unpack, and the check that
// every unpack kept inside it.
class Unpack : public ::testing::Test {
  protected:
    // The two source files hold 5 and 100000 bytes, the 100005 that the progress test expects. The
    // outside folder lies beside the staging folders, within reach of an entry that climbs one
    // level up.
    void SetUp() override {
        write_file(root_ / "src/mod/romfs/data/a.txt", "alpha");
        write_file(root_ / "src/mod/romfs/data/b.bin", std::string(100000, 'b'));
        write_file(root_ / "outside/target.txt", "untouched");
        fs::create_directories(root_ / "archives");
    }
    fs::path archive(const std::string& name) const { return root_ / "archives" / name; }
    // Packing from inside src makes the entry names start with mod/. The options go in unquoted so
    // that several can be passed at once. A failed ASSERT leaves only this helper, not the calling
    // test.
    void zip_tool(const std::string& name, const std::string& options) {
        ASSERT_EQ(sh("cd " + q(root_ / "src") + " && zip -qr " + options + " " + q(archive(name)) + " mod"),
                  0);
    }
    // The UTF-8 locale is needed for 7z to take non-ASCII file names as they are on disk. The a
    // command adds to an archive that already exists, so a test that reuses a name must delete the
    // old file first.
    void seven_z(const std::string& name, const std::string& options) {
        ASSERT_EQ(sh("cd " + q(root_ / "src") + " && LC_ALL=C.UTF-8 7z a -bd " + options + " " +
                     q(archive(name)) + " mod"),
                  0);
    }
    // TERVALIS_TESTS has to be a string literal, as it is joined with its neighbours here. The
    // argument is quoted because names under test hold tabs, line breaks, quotes and backslashes.
    void python_zip(const std::string& name, const std::string& kind, const std::string& arg = "") {
        ASSERT_EQ(sh("python3 " TERVALIS_TESTS "/make_zip.py " + q(archive(name)) + " " + kind + " " +
                     shell_quote(arg)),
                  0);
    }

    // Unpacks into a fresh staging folder and checks the containment rules.
    Status unpack(const std::string& name, const UnpackLimits& limits = {}) {
        staging_ = root_ / ("staging" + std::to_string(++count_));
        fs::create_directory(staging_);
        // Taken after the staging folder is made, so whatever is new later came from the unpack.
        const auto before = tree(root_.path());
        const Status s = name.ends_with(".7z") ? unpack_7z(archive(name), staging_, limits)
                                               : unpack_zip(archive(name), staging_, limits);
        // Links go before the walk, whether or not the unpack succeeded, so the paths checked
        // below do not lead through a staged link.
        remove_links(staging_);
        // The scratch folder may itself be reached through a link, so both sides are compared in
        // resolved form.
        const fs::path real_staging = fs::canonical(staging_);
        for (const std::string& e : tree(root_.path())) {
            // A file that existed before is skipped here, so overwriting one would not show. The
            // content check of target.txt below covers that for the one file outside.
            if (before.count(e)) continue;
            const fs::path p = root_ / e;
            EXPECT_TRUE(fs::weakly_canonical(p).string().starts_with(real_staging.string()))
                << name << ": " << e;
        }
        EXPECT_EQ(run_command("find " + q(staging_) + " -type l"), "") << name;
        EXPECT_EQ(testing::slurp(root_ / "outside/target.txt"), "untouched");
        return s;
    }
    std::set<std::string> staged() const { return tree(staging_); }
    std::string listing() const {
        std::string out;
        for (const std::string& e : staged())
            out += e + "\n";
        return out;
    }

    TempDir root_;
    fs::path staging_;
    int count_ = 0;
};

// What SetUp's sources look like once unpacked, folders included. Tests that add only links to the
// sources expect this same set.
const std::set<std::string> kModTree = {"mod/", "mod/romfs/", "mod/romfs/data/", "mod/romfs/data/a.txt",
                                        "mod/romfs/data/b.bin"};

TEST_F(Unpack, ArchivesOfTheRealTools) {
    zip_tool("plain.zip", "");
    seven_z("plain.7z", "");
    for (const char* name : {"plain.zip", "plain.7z"}) {
        const Status s = unpack(name);
        ASSERT_TRUE(s) << name << ": " << s.error();
        EXPECT_EQ(staged(), kModTree) << name;
        // The tree compares names alone, so the larger file is also compared by content.
        EXPECT_EQ(testing::slurp(staging_ / "mod/romfs/data/b.bin"), std::string(100000, 'b'));
    }
}

TEST_F(Unpack, LinksAreLeftOut) {
    fs::create_symlink(root_ / "outside/target.txt", root_ / "src/mod/romfs/data/link.txt");
    fs::create_directory_symlink(root_ / "outside", root_ / "src/mod/romfs/dirlink");
    // Both options store a link as a link. Without them the tools would pack what the links point
    // to, and the test would see ordinary files.
    zip_tool("links.zip", "--symlinks");
    seven_z("links.7z", "-snl");
    for (const char* name : {"links.zip", "links.7z"}) {
        const Status s = unpack(name);
        ASSERT_TRUE(s) << name << ": " << s.error();
        // unpack() has already called remove_links, so this holds for the reader and that clean-up
        // together. A link is no reason to refuse the archive.
        EXPECT_EQ(staged(), kModTree) << name;
    }
}

TEST_F(Unpack, RefusedByTheReaders) {
    // This encrypts the file contents but leaves the names readable, which is why the expected
    // message can name an entry. For 7z, -mhe=on hides the names as well.
    zip_tool("secret.zip", "-P pw");
    zip_tool("bzip2.zip", "-Z bzip2");
    seven_z("secret.7z", "-ppw");
    seven_z("secret_names.7z", "-ppw -mhe=on");
    write_file(archive("text.zip"),
               "this is no archive at all, just text long enough for an end record search");
    write_file(archive("text.7z"), "not 7z");
    // The texts are only the beginnings of the messages. Which of a.txt and b.bin zip stores first
    // depends on the directory order, so the ZIP texts stop at the folder. missing.zip is never
    // created.
    const std::pair<const char*, const char*> cases[] = {
        {"secret.zip", "Could not read the archive: mod/romfs/data/"},
        {"bzip2.zip", "Could not read the archive: mod/romfs/data/"},
        {"secret.7z", "Could not unpack the .7z archive: "},
        {"secret_names.7z", "Could not unpack the .7z archive: "},
        {"text.zip", "Not a .zip archive this launcher can read: no end of central directory record"},
        {"text.7z", "Could not unpack the .7z archive: "},
        {"missing.zip", "Could not open the archive: No such file or directory"},
    };
    for (const auto& [name, text] : cases) {
        const Status s = unpack(name);
        ASSERT_FALSE(s) << name;
        EXPECT_TRUE(s.error().starts_with(text)) << name << ": " << s.error();
    }
    EXPECT_TRUE(unpack("secret.zip").error().ends_with(" is encrypted"));
    EXPECT_TRUE(unpack("bzip2.zip")
                    .error()
                    .ends_with(" uses compression method 12, only stored and Deflate are read"));
    // The encrypted entry comes after its folders, which were written.
    (void)unpack("secret.zip");
    EXPECT_TRUE(fs::is_directory(staging_ / "mod/romfs/data"));
    // Neither file may exist, whichever was met first, so a refused entry leaves no empty or
    // partial file behind.
    EXPECT_FALSE(fs::exists(staging_ / "mod/romfs/data/a.txt") ||
                 fs::exists(staging_ / "mod/romfs/data/b.bin"));
}

TEST_F(Unpack, HostileNames) {
    // The names cover parent steps, absolute and drive paths, device names, trailing dots and
    // spaces, characters Windows forbids, and control characters. The last two literals join into
    // one name, a/com1.
    const char* refused[] = {"../evil.txt",
                             "/abs.txt",
                             "C:/x.txt",
                             "a/b:c.txt",
                             "con.txt",
                             "a/NUL.dat",
                             "a/name.",
                             "a/name ",
                             "a/../../x",
                             "..\\evil.txt",
                             "a/b<c.txt",
                             "a/b>c.txt",
                             "a/b|c.txt",
                             "a/b?c.txt",
                             "a/b*c.txt",
                             "a/b\"c.txt",
                             "a/tab\tname.txt",
                             "a/line\nbreak.txt",
                             "a/del\x7f.txt",
                             "a/"
                             "com1"};
    for (const char* name : refused) {
        python_zip("hostile.zip", "name", name);
        const Status s = unpack("hostile.zip");
        ASSERT_FALSE(s) << name;
        // The message must repeat the name as stored: ..\evil.txt keeps its backslash even though
        // a backslash counts as a separator.
        EXPECT_EQ(s.error(), std::string("The archive holds an unsafe path (") + name + "): not installed.");
    }
    // A leading dot step is dropped and a backslash separates folders, so both spellings end up at
    // a/b.txt. The ok.txt in the expected set is a second entry of the archive.
    for (const char* name : {"./a/b.txt", "a\\b.txt"}) {
        python_zip("fine.zip", "name", name);
        ASSERT_TRUE(unpack("fine.zip")) << name;
        EXPECT_EQ(staged(), (std::set<std::string>{"a/", "a/b.txt", "ok.txt"})) << name;
    }
    // UTF-8 names, from Python's zipfile and from the zip tool, read the same in
    // this process's "C" locale as in the window's.
    python_zip("utf8.zip", "name", "a/\xC3\xA9t\xC3\xA9 \xE6\xA8\xA1\xE7\xBB\x84.txt");
    // The second unpack in the message runs only on failure, so staging_ below still belongs to
    // the first.
    ASSERT_TRUE(unpack("utf8.zip")) << unpack("utf8.zip").error();
    EXPECT_EQ(staged(),
              (std::set<std::string>{"a/", "a/\xC3\xA9t\xC3\xA9 \xE6\xA8\xA1\xE7\xBB\x84.txt", "ok.txt"}));
    // The e is written as \x65 because a hex escape takes in every hex digit that follows: a plain
    // e after \xA9 would become part of it.
    write_file(root_ / "src/mod/romfs/donn\xC3\xA9\x65s.txt", "d");
    zip_tool("utf8_tool.zip", "");
    const Status tool = unpack("utf8_tool.zip");
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_TRUE(staged().count("mod/romfs/donn\xC3\xA9\x65s.txt"));
    python_zip("dup.zip", "duplicate");
    // A repeated entry is no error.
    ASSERT_TRUE(unpack("dup.zip"));
    EXPECT_EQ(testing::slurp(staging_ / "a/dup.txt"), "second"); // the later bytes
    python_zip("case.zip", "case");
    ASSERT_TRUE(unpack("case.zip"));
    // Names that differ only in case stay apart, which needs a case-sensitive file system under
    // the scratch folder.
    EXPECT_EQ(staged(), (std::set<std::string>{"Data/", "Data/File.txt", "data/", "data/file.TXT"}));
}

// The same name gives the same answer from either archive kind: C1 controls
// are refused as C0 ones are, and a decomposed name reaches the disk in the
// composed form (the 7z reader composes names; the ZIP one must agree).
TEST_F(Unpack, NamesGetOneAnswerFromBothKinds) {
    struct Case {
        const char* what;
        std::string name;
        std::optional<std::string> written; // none: refused as unsafe
    };
    // C1 runs from U+0080 to U+009F, so U+00A0 is the first character that passes again. In the
    // decomposed case, e followed by U+0301 composes to U+00E9.
    const Case cases[] = {
        {"C1 next line", "a\u0085b.txt", std::nullopt},
        {"C1 control sequence", "a\u009B31mb.txt", std::nullopt},
        {"decomposed", "Cafe\u0301.txt", "Caf\u00E9.txt"},
        {"composed", "Caf\u00E9.txt", "Caf\u00E9.txt"},
        {"just past C1", "a\u00A0b.txt", "a\u00A0b.txt"},
    };
    for (const Case& c : cases) {
        // seven_z packs the whole mod folder, so the previous case's file would otherwise come
        // along.
        fs::remove_all(root_ / "src/mod");
        write_file(root_ / "src/mod" / c.name, "n");
        python_zip("names.zip", "name", "mod/" + c.name);
        seven_z("names.7z", "");
        // Within this loop archive is a file name and hides the method of that name.
        for (const char* archive : {"names.zip", "names.7z"}) {
            SCOPED_TRACE(std::string(c.what) + " from " + archive);
            const Status s = unpack(archive);
            if (!c.written) {
                // The placeholder text makes an unexpected success fail with a readable comparison
                // instead of asking a success for its error.
                EXPECT_EQ(s ? std::string("unpacked") : s.error(),
                          "The archive holds an unsafe path (mod/" + c.name + "): not installed.");
                continue;
            }
            EXPECT_TRUE(s) << s.error();
            EXPECT_TRUE(staged().count("mod/" + *c.written)) << listing();
        }
        // 7z would add the next name to this archive and keep the old one.
        fs::remove(archive("names.7z"));
    }
}

// A name without the UTF-8 flag is read as the format says: in code page 437
// (as Python's zipfile reads it), or from an Info-ZIP Unicode Path field (as
// libarchive's bsdtar lists it); never written as bytes that are not UTF-8.
TEST_F(Unpack, LegacyZipNamesAreReadAsTheFormatSays) {
    struct Case {
        const char* kind;
        std::string name, reader;
    };
    // The first name uses only characters code page 437 has. The euro sign is not among them, so
    // that name can only come from the Unicode Path field. Each reader command ends in a space,
    // ready for the archive path.
    const Case cases[] = {
        {"legacy", "caf\u00E9/men\u00FC \u2554.txt",
         "python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).namelist()[0])' "},
        {"unicode_path", "a/\u20ACuro.txt", "LANG=C.UTF-8 bsdtar -tf "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        python_zip("legacy.zip", c.kind, c.name);
        const std::string read = run_command(c.reader + q(archive("legacy.zip")));
        // Checks the sample before judging the launcher by it.
        ASSERT_EQ(read, c.name + "\n") << "the reference reads the archive so";
        const Status s = unpack("legacy.zip");
        ASSERT_TRUE(s) << s.error();
        EXPECT_TRUE(staged().count(c.name)) << listing();
    }
}

TEST_F(Unpack, EntryAndByteLimits) {
    python_zip("many.zip", "count", "100001");
    Status s = unpack("many.zip");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The archive holds too many files.");
    EXPECT_TRUE(staged().empty()); // refused before anything was written

    python_zip("fifty.zip", "count", "50");
    // UINT64_MAX takes the byte limit out of play. The entry limit is inclusive: 50 entries pass
    // at 50 and fail at 49.
    EXPECT_TRUE(unpack("fifty.zip", {UINT64_MAX, 50}));
    EXPECT_FALSE(unpack("fifty.zip", {UINT64_MAX, 49}));

    // 7z counts every entry as ZIP does: five files and four folders, and an
    // archive of empty folders only.
    for (int i = 0; i < 3; ++i)
        write_file(root_ / "src/mod/exefs" / ("p" + std::to_string(i) + ".ips"), "p");
    seven_z("nine.7z", "");
    EXPECT_TRUE(unpack("nine.7z", {UINT64_MAX, 9}));
    s = unpack("nine.7z", {UINT64_MAX, 8});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The archive holds too many files.");
    fs::remove_all(root_ / "src/mod");
    for (int i = 0; i < 20; ++i)
        fs::create_directories(root_ / "src/mod" / ("empty" + std::to_string(i)));
    seven_z("folders.7z", "");
    // Twenty empty folders and mod itself make 21 entries without a single file, so a count of
    // files alone would let this through.
    s = unpack("folders.7z", {UINT64_MAX, 10});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The archive holds too many files.");

    python_zip("sizes.zip", "sizes", "600,400");
    // 600 and 400 add up to exactly 1000, which is still allowed; 999 is one too few. The message
    // names 8 GB whatever limit was passed in.
    EXPECT_TRUE(unpack("sizes.zip", {1000, 100000}));
    s = unpack("sizes.zip", {999, 100000});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The archive unpacks to more than 8 GB: not installed.");

    python_zip("bomb.zip", "bomb", "50000000");
    // Shows that the input really is compressed, so that the limit has to act on the unpacked
    // bytes.
    EXPECT_LT(fs::file_size(archive("bomb.zip")), 100000u);
    s = unpack("bomb.zip", {1000000, 100000});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "The archive unpacks to more than 8 GB: not installed.");
    // The stopped entry may stay in staging, but with at most 65536 bytes beyond the limit,
    // 1065536 in all. file_size throws if big.bin is missing.
    EXPECT_LE(fs::file_size(staging_ / "big.bin"), 1000000u + 65536u);
}

TEST_F(Unpack, DeclaredSizeThatLies) {
    python_zip("lying.zip", "lying");
    const Status s = unpack("lying.zip");
    // Either the reader notices or the real bytes are written; never more than they are.
    if (s) {
        EXPECT_LE(fs::file_size(staging_ / "lies.bin"), 2000u);
    } else {
        EXPECT_TRUE(s.error().starts_with("Could not unpack a file: ")) << s.error();
    }
    // With room for only 100 bytes the archive must be refused whatever it declares. The wording
    // is left open.
    const Status bounded = unpack("lying.zip", {100, 100000});
    ASSERT_FALSE(bounded);
}

TEST_F(Unpack, ProgressCountsTheDeclaredSizes) {
    zip_tool("plain.zip", "");
    // Progress is shared state outside the fixture, so what an earlier test left has to be cleared
    // first.
    clear_progress();
    EXPECT_EQ(progress_json(), "null");
    ASSERT_TRUE(unpack("plain.zip"));
    const auto p = read_progress();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->stage, "unpack");
    EXPECT_EQ(p->total, 100005u);
    EXPECT_EQ(p->done, 100005u);
    EXPECT_EQ(progress_json(), R"({"stage":"unpack","done":100005,"total":100005})");
    seven_z("plain.7z", "");
    ASSERT_TRUE(unpack("plain.7z"));
    // For a .7z the total stays 0 while done still counts the bytes.
    EXPECT_EQ(read_progress()->total, 0u);
    EXPECT_EQ(read_progress()->done, 100005u);
    clear_progress();
}

TEST(SafeNames, ReservedAndPlain) {
    // Case, an extension and spaces before the dot make no difference, and the digit may be 0.
    for (const char* n : {"COM0.txt", "lpt9", "con", "Nul.dat", "CONIN$", "conout$.x", "aux .txt"})
        EXPECT_TRUE(reserved_dos_name(n)) << n;
    // Two digits, a letter or no digit after the stem make an ordinary name, and a device name
    // counts only before the dot, not as the extension.
    for (const char* n : {"COM10", "CONSOLE", "comX", "LPT", "x.con"})
        EXPECT_FALSE(reserved_dos_name(n)) << n;
    // A name that leaves no path component gives no path. Length is inclusive: 255 bytes pass and
    // 256 do not.
    EXPECT_FALSE(safe_entry_path(""));
    EXPECT_FALSE(safe_entry_path("./."));
    EXPECT_FALSE(safe_entry_path(std::string(256, 'n')));
    EXPECT_EQ(safe_entry_path(std::string(255, 'n')), fs::path(std::string(255, 'n')));
    EXPECT_EQ(safe_entry_path("a//b/./c"), fs::path("a/b/c"));
}

TEST(SafeNames, RemoveLinksKeepsTargets) {
    TempDir t;
    write_file(t / "target/keep.txt", "k");
    write_file(t / "tree/sub/file.txt", "f");
    fs::create_directory_symlink(t / "target", t / "tree/sub/dirlink");
    fs::create_symlink(t / "target/keep.txt", t / "tree/filelink");
    // The target does not exist, so a check that follows links would overlook this one.
    fs::create_symlink(t / "nowhere", t / "tree/dangling");
    remove_links(t / "tree");
    EXPECT_EQ(run_command("find " + q(t / "tree") + " -type l"), "");
    EXPECT_TRUE(fs::exists(t / "tree/sub/file.txt"));
    EXPECT_EQ(testing::slurp(t / "target/keep.txt"), "k");
}

} // namespace
} // namespace tervalis::mods
