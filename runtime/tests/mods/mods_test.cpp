// Code mods: loading, the first-frame start, hooks owned by mods, the host API table, panels,
// pick lists, the zstd pair and the runtime's mods report.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <qorn/mod_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "guest/hook_registry.h"
#include "ipc/named_interfaces.h"
#include "platform/code_library.h"
#include "services/fs/file_edits.h"
#include "services/fs/mod_folders.h"
#include "services/fs/romfs_image.h"
#include "services/mods/code_mods.h"
#include "services/mods/list_interface.h"
#include "services/mods/mod_api.h"
#include "services/mods/mod_panels.h"
#include "services/mods/mods_report.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "test_mod_sites.h"

namespace {
namespace sfs = std::filesystem;
namespace mods = zelk::services::mods;
namespace fs = zelk::services::fs;

// Where the tests pretend the game is loaded, and the offset of its frame update from there. The
// first frame is played by calling the entry hook at their sum, 0x7100005000.
constexpr uint64_t kGameBase = 0x7100000000ull;
constexpr uint64_t kFrameOffset = 0x5000;

// The name holds the process id and the test's name, so tests running side by side, and the forked
// children below, do not share a folder. Anything left there under the same name is removed first.
sfs::path scratch() {
    const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
    sfs::path p = sfs::temp_directory_path() / ("qorn_mods_" + std::to_string(::getpid()) + "_" + t->name());
    sfs::remove_all(p);
    sfs::create_directories(p);
    return p;
}

// A file that cannot be opened gives an empty string, so callers that need the file must check for
// that.
std::string read_file(const sfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const sfs::path& p, const std::string& bytes) {
    sfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

using qorn_test::run;

struct TestLog : qorn_test::LogCapture {
    explicit TestLog(const sfs::path& dir) : qorn_test::LogCapture(dir / "test.log", zelk::LOG_DEBUG) {}
};

// Lines of /proc/self/maps end with the path of the mapped file. Matching the slash before the
// name and the line end after it keeps a longer name that merely contains this one from counting.
bool mapped(const std::string& file_name) {
    return read_file("/proc/self/maps").find("/" + file_name + "\n") != std::string::npos;
}

// Every register starts at zero. The tests depend on that, because the mods' hooks report by
// writing marks and frame counts into registers.
std::unique_ptr<GuestContext> fresh_context() {
    auto ctx = std::make_unique<GuestContext>();
    std::memset(ctx.get(), 0, sizeof(GuestContext));
    return ctx;
}

// A mods folder with the four test mods, each its own mod with the library in "exefs".
sfs::path make_mods_folder(const sfs::path& root) {
    sfs::path dir = root / "mods";
    // Folder name and library name. The log lines checked later name the mods without the number
    // in front, as "Accept" and not "10-Accept".
    const char* layout[][2] = {
        {"10-Accept", "accept"}, {"20-Decline", "decline"}, {"30-NoInit", "noinit"}, {"40-Early", "early"}};
    for (const auto& row : layout) {
        sfs::create_directories(dir / row[0] / "exefs");
        sfs::copy_file(sfs::path(QORN_TEST_MOD_DIR) / (std::string(row[1]) + ".so"),
                       dir / row[0] / "exefs" / (std::string(row[1]) + ".so"));
    }
    // Sites this build does not have (there is no build list beside the test program).
    write_file(dir / "40-Early" / "exefs" / "early.sites", "midhook 7100030000\nentryhook 7100035000\n");
    // The loader finds the folder through this setting, so this has to run before load_code_mods
    // or start_code_mods.
    zelk::set_setting("fs", "mods", dir.string());
    return dir;
}

TEST(CodeMods, LoadStartDeclineAndHookLifetimes) {
    sfs::path root = scratch();
    TestLog log(root);
    // The steps below share state that lasts for the whole process and cannot be reordered: load
    // the mods, build the RomFS, start, then play the first frame.
    make_mods_folder(root);
    auto ctx = fresh_context();

    // Loaded at start-up, before the RomFS is laid out: nxmod_early's file edit applies to it.
    ASSERT_EQ(mods::load_code_mods(), 3u); // Accept, Decline, Early
    // The game's file holds just "hi". The edit that the early mod registered while loading turns
    // it into "hi (edited)" when the image is built, which is why loading comes first.
    write_file(root / "romfs" / "data" / "greeting.txt", "hi");
    fs::RomfsSources sources;
    sources.game = root / "romfs";
    auto image = fs::RomfsImage::build(fs::scan_romfs_tree(sources));
    ASSERT_TRUE(image);
    // The extent gives the offset and size inside the image with the edit already counted, so the
    // buffer below is sized from it and not from the file on disk.
    auto extent = image->find_file("/data/greeting.txt");
    ASSERT_TRUE(extent);
    std::string content(extent->size, '\0');
    ASSERT_TRUE(image->read(extent->offset, content.data(), content.size()));
    EXPECT_EQ(content, "hi (edited)");
    QornModApi api = mods::make_mod_api();
    // 0 means refused. The image has already been built by now, so an edit registered here could
    // no longer reach it.
    EXPECT_EQ(api.register_file_edit(
                  "late", [](const char*) { return true; }, [](QornFileEditContext*, void*) {}, nullptr),
              0)
        << "too late once the file system is set up";

    // Returns the number of mods waiting to start, while their nxmod_init has not run yet; that
    // happens at the first frame below. A second call finds nothing to do and returns 0.
    ASSERT_EQ(mods::start_code_mods(kGameBase, kFrameOffset), 3u);
    EXPECT_EQ(mods::start_code_mods(kGameBase, kFrameOffset), 0u) << "runs once";

    // Before the first frame: the hook from nxmod_early is in place but does not run.
    EXPECT_EQ(nx_site_midhook(ctx.get(), SITE_EARLY), 0);
    EXPECT_EQ(ctx->x[0], 0u);
    // The mod without nxmod_init was closed before any of its code ran.
    EXPECT_EQ(nx_site_midhook(ctx.get(), SITE_NOINIT), 0);
    EXPECT_FALSE(mapped("noinit.so"));

    // The first frame, through the registry's own entry export.
    EXPECT_EQ(nx_hook_entry(ctx.get(), kGameBase + kFrameOffset), 0) << "the game's frame update still runs";
    EXPECT_EQ(ctx->x[FRAMES_ACCEPT], 1u);
    EXPECT_EQ(ctx->x[FRAMES_DECLINE], 0u) << "a declined mod's frame callback never runs";

    // A copy of the log up to here. Its length is used again after the second frame, to search
    // only the lines written since.
    std::string text = log.text();
    EXPECT_NE(text.find("mods: Accept: code mod started (1 hooks)"), std::string::npos) << text;
    EXPECT_NE(text.find("mods: Decline: declined to start (nxmod_init returned 3); its hooks are removed"),
              std::string::npos);
    EXPECT_NE(text.find("mods: Early: code mod started (1 hooks)"), std::string::npos);
    EXPECT_NE(text.find("mods: NoInit: noinit.so has no nxmod_init: it is not a code mod and is left out"),
              std::string::npos);
    // Both lines of early.sites name addresses that the build lacks, hence the 2. The mod is
    // started all the same, as the line about its one hook shows.
    EXPECT_NE(
        text.find("mods: Early: 2 of its hook sites (exefs/*.sites) are not in this build: its hooks will "
                  "not run. Run Set up."),
        std::string::npos);
    // The request states 96 bytes while the current structure has 104, so it is refused before any
    // opener sees it.
    EXPECT_NE(text.find("a code mod's pick list was refused: its request is too small"), std::string::npos)
        << "the accepting mod's 96-byte request";

    struct SiteCase {
        uint64_t site;
        int32_t handled;
        uint64_t mark;
    };
    // Each working hook answers 1 and writes its own mark to X0. The declined mod's hook was
    // removed, so its site answers 0 and X0 stays as it was.
    const SiteCase sites[] = {
        {SITE_ACCEPT, 1, MARK_ACCEPT}, {SITE_EARLY, 1, MARK_EARLY}, {SITE_DECLINE, 0, 0}};
    for (const SiteCase& c : sites) {
        // Reset for each site; otherwise the mark of the previous hook would still be there for
        // the declined one.
        ctx->x[0] = 0;
        EXPECT_EQ(nx_site_midhook(ctx.get(), c.site), c.handled) << std::hex << c.site;
        EXPECT_EQ(ctx->x[0], c.mark) << std::hex << c.site;
    }

    // The declined mod registered a hook, a callback and a panel: its library stays loaded.
    EXPECT_TRUE(mapped("decline.so"));
    // The same context is used for the second frame, so the callback's count goes from 1 to 2.
    nx_hook_entry(ctx.get(), kGameBase + kFrameOffset);
    EXPECT_EQ(ctx->x[FRAMES_ACCEPT], 2u);
    EXPECT_EQ(log.text().find("code mod started", text.size()), std::string::npos) << "mods start once";

    std::vector<mods::ModPanel> panels = mods::mod_panels();
    ASSERT_EQ(panels.size(), 1u) << "the declined mod's panel is dropped";
    EXPECT_EQ(panels[0].title, "Accept panel");
    EXPECT_EQ(panels[0].description, "shown once started");
    EXPECT_TRUE(mods::code_mod_panels_present());
}

TEST(CodeMods, OffOrNeverStarted) {
    struct Case {
        const char* dll_mods;
        uint64_t offset;
        size_t loaded;
        const char* line;
    };
    // In the first case nothing is loaded. In the second the offset is 0, so the three mods are
    // loaded but no hook is placed that could start them.
    const Case cases[] = {
        {"false", kFrameOffset, 0, "mods: code mods (exefs/*.so) are off ([fs] dll_mods = false)"},
        {"true", 0, 3, "mods: the game names no frame boundary: code mods are loaded but never started"},
    };
    for (const Case& c : cases) {
        // Each case in its own child: the starter runs once per process.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            sfs::path root = scratch() / c.dll_mods;
            sfs::create_directories(root);
            TestLog log(root);
            make_mods_folder(root);
            // Set in the child alone, so the parent and the other case do not see it.
            zelk::set_setting("fs", "dll_mods", c.dll_mods);
            // Counted before the start, since the child inherits whatever hooks the parent already
            // had. The check below looks at the difference.
            size_t hooks_before = zelk::hook_count();
            // load_code_mods was not called here, so the count of 3 also shows that starting loads
            // the mods when that has not been done yet.
            bool ok = mods::start_code_mods(kGameBase, c.offset) == c.loaded;
            auto ctx = fresh_context();
            nx_hook_entry(ctx.get(), kGameBase + kFrameOffset);
            ok = ok && ctx->x[FRAMES_ACCEPT] == 0 && log.text().find(c.line) != std::string::npos;
            ok = ok && log.text().find("code mod started") == std::string::npos;
            // Only the hooks of nxmod_early (Early's one) went in; no first-frame hook.
            ok = ok && zelk::hook_count() == hooks_before + (c.loaded ? 1 : 0);
            // The child reports by exit status alone, because a failed EXPECT in it would not
            // reach the parent. _Exit leaves at once, without running the rest of the test program
            // or its exit handlers.
            std::_Exit(ok ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed did not exit normally, so it fails here as well.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.dll_mods;
    }
}

TEST(CodeMods, LibrariesOpenOnlyByAbsolutePath) {
    std::string error;
    // dlopen looks up a name without a slash on the library search path, which could find some
    // other file. Such a name is refused with a message of its own, although accept.so does exist
    // in the test folder.
    EXPECT_EQ(zelk::platform::open_code_library("accept.so", &error), nullptr);
    EXPECT_EQ(error, "not an absolute path");
    EXPECT_EQ(zelk::platform::open_code_library("./test_mods/accept.so", &error), nullptr);
    EXPECT_EQ(zelk::platform::open_code_library("/nonexistent/accept.so", &error), nullptr);
    EXPECT_NE(error.find("/nonexistent/accept.so"), std::string::npos) << error;
    auto h = zelk::platform::open_code_library(std::string(QORN_TEST_MOD_DIR) + "/accept.so", &error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_NE(zelk::platform::library_symbol(h, "nxmod_init"), nullptr);
    // A symbol the library lacks gives null. The loader needs that to tell which of the two entry
    // points a mod has.
    EXPECT_EQ(zelk::platform::library_symbol(h, "nxmod_early"), nullptr);
    zelk::platform::close_library(h);
}

TEST(ModApi, TableAndNamedInterfaces) {
    QornModApi api = mods::make_mod_api();
    // These sizes are part of the agreement with mods that are already built. Written out as
    // numbers, they make a field added to or taken from a shared structure fail here.
    EXPECT_EQ(api.size, 96u);
    EXPECT_EQ(api.version, 5u);
    EXPECT_EQ(sizeof(QornModUiApi), 120u);
    EXPECT_EQ(sizeof(ModUiApi), 120u);
    EXPECT_EQ(sizeof(QornPickListRequest), 104u);

    EXPECT_EQ(api.get_interface(&api, "tervalis.list", 1), nullptr) << "registered when code mods start";
    mods::register_list_interface();
    // The second registration is on purpose: the lookups below must work the same after it.
    mods::register_list_interface();
    struct Case {
        const char* name;
        uint32_t version;
        bool found;
    };
    // For the host object both 0 and 1 are accepted as the version. Names must match in full and
    // in case, so "Tervalis.list" and "tervalis" find nothing.
    const Case cases[] = {{"nxp.nxmod", 0, true},      {"nxp.nxmod", 1, true},
                          {"nxp.nxmod", 2, false},     {"tervalis.list", 1, true},
                          {"tervalis.list", 2, false}, {"Tervalis.list", 1, false},
                          {"tervalis", 1, false}};
    for (const Case& c : cases) {
        void* got = api.get_interface(&api, c.name, c.version);
        EXPECT_EQ(got != nullptr, c.found) << c.name << " " << c.version;
    }
    // The table belongs to this test, and its own address must come back, not that of some shared
    // copy.
    EXPECT_EQ(api.get_interface(&api, "nxp.nxmod", 1), &api) << "the host object is the caller's table";
    auto* list = static_cast<const QornListInterface*>(api.get_interface(&api, "tervalis.list", 1));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->version, 1u);
    EXPECT_EQ(list->open_pick_list, api.open_pick_list);
}

int g_opened = 0;
// Answers 1 only for a request with seven rows. A test can thus see that the request arrived
// unchanged and that the answer was passed back.
int32_t fake_opener(void*, void*, const QornPickListRequest* r) {
    ++g_opened;
    return r->row_count == 7 ? 1 : 0;
}

TEST(ModApi, PickListRequestsAreCheckedBeforeForwarding) {
    QornPickListRequest good{};
    good.size = sizeof good;
    good.tab_count = 1;
    good.row_count = 7;
    // The request itself is valid, so this 0 is due to the missing opener and not to the checks
    // tested below.
    EXPECT_EQ(mods::mod_api_open_pick_list(nullptr, nullptr, &good), 0)
        << "no opener before the screen is hooked";
    mods::set_mod_pick_list_opener(fake_opener);
    struct Case {
        const char* what;
        uint32_t size;
        int32_t rows;
        int32_t opened;
    };
    // The limit is the structure's own size: 103 is refused and 104 passes. A larger size, from a
    // mod built against a later header, passes too. In that case only the stated size grows; the
    // request here is still 104 bytes long.
    const Case cases[] = {{"103 bytes", 103, 7, 0},
                          {"no rows", 104, 0, 0},
                          {"negative rows", 104, -1, 0},
                          {"104 bytes", 104, 7, 1},
                          {"a later, larger request", 200, 7, 1}};
    for (const Case& c : cases) {
        QornPickListRequest r = good;
        r.size = c.size;
        r.row_count = c.rows;
        int before = g_opened;
        EXPECT_EQ(mods::mod_api_open_pick_list(nullptr, nullptr, &r), c.opened) << c.what;
        // Counts the calls as well as the answer, so a refused request is shown not to have
        // reached the opener.
        EXPECT_EQ(g_opened - before, c.opened) << c.what;
    }
    // Comes after the opener is set, so the 0 is the answer to the null request and nothing else.
    EXPECT_EQ(mods::mod_api_open_pick_list(nullptr, nullptr, nullptr), 0);
}

// This hook and the next mark different registers, X5 and X6, so one context shows which of them
// ran. Both return 1, meaning the site was handled.
int32_t runtime_hook(GuestContext* ctx, uint64_t, void*) {
    ctx->x[5] = 1;
    return 1;
}
int32_t mod_hook(GuestContext* ctx, uint64_t, void*) {
    ctx->x[6] = 1;
    return 1;
}

TEST(ModApi, ModsRemoveOnlyTheirOwnHooks) {
    QornModApi api = mods::make_mod_api();
    // Added directly to the registry and not through the mod table, so it does not belong to any
    // mod. Its id is valid, yet the table must refuse to remove it.
    uint32_t runtime_id = zelk::add_midhook(0x7100050000ull, runtime_hook, nullptr);
    EXPECT_EQ(api.remove_hook(runtime_id), 0) << "the runtime's hooks are not the mods' to remove";
    // Outside a mod's load or start a hook is live at once.
    uint32_t id = api.add_entry_hook(0x7100060000ull, mod_hook, nullptr);
    ASSERT_NE(id, 0u);
    // An id of 0 means no hook was added, as for this null function.
    EXPECT_EQ(api.add_entry_hook(0x7100060000ull, nullptr, nullptr), 0u);
    auto ctx = fresh_context();
    EXPECT_EQ(nx_hook_entry(ctx.get(), 0x7100060000ull), 1);
    EXPECT_EQ(api.remove_hook(id), 1);
    // An id can be removed once; the second attempt answers 0.
    EXPECT_EQ(api.remove_hook(id), 0);
    // The call above left 1 here. It is cleared so that the check after the removal shows whether
    // the hook ran again.
    ctx->x[6] = 0;
    EXPECT_EQ(nx_hook_entry(ctx.get(), 0x7100060000ull), 0);
    EXPECT_EQ(ctx->x[6], 0u);
    // The runtime's hook still answers after the refused removal at the top of the test.
    EXPECT_EQ(nx_site_midhook(ctx.get(), 0x7100050000ull), 1);
    EXPECT_EQ(ctx->x[5], 1u);
}

TEST(ModApi, ZstdPairAgreesWithTheZstdProgram) {
    sfs::path root = scratch();
    QornModApi api = mods::make_mod_api();
    std::string original;
    // The text repeats every 97 lines, so it compresses well.
    for (int i = 0; i < 5000; ++i)
        original += "line " + std::to_string(i % 97) + "\n";

    // With no output buffer the call compresses nothing and returns a size that is large enough
    // for the result. The real size n comes from the second call.
    int64_t bound = api.zstd_compress(original.data(), original.size(), nullptr, 0, 0);
    ASSERT_GT(bound, 0);
    std::vector<char> packed(static_cast<size_t>(bound));
    int64_t n = api.zstd_compress(original.data(), original.size(), packed.data(), packed.size(), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(api.zstd_compress(original.data(), original.size(), packed.data(), 4, 0), -1) << "too small";
    write_file(root / "ours.zst", std::string(packed.data(), size_t(n)));
    // Each direction is checked against the zstd program, so a fault shared by both of our
    // functions cannot hide: it unpacks our frame here, and we unpack its frame below.
    EXPECT_EQ(run("zstd -q -d -c " + (root / "ours.zst").string()), original);

    write_file(root / "plain.txt", original);
    run("zstd -q -19 " + (root / "plain.txt").string() + " -o " + (root / "theirs.zst").string());
    std::string theirs = read_file(root / "theirs.zst");
    ASSERT_FALSE(theirs.empty());
    // With no output buffer the call returns the unpacked size stated in the frame. The program
    // knew that size because it compressed a file and not a pipe.
    EXPECT_EQ(api.zstd_decompress(theirs.data(), theirs.size(), nullptr, 0), int64_t(original.size()));
    std::vector<char> out(original.size());
    EXPECT_EQ(api.zstd_decompress(theirs.data(), theirs.size(), out.data(), out.size()),
              int64_t(original.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), original);
    EXPECT_EQ(api.zstd_decompress(theirs.data(), theirs.size(), out.data(), 10), -1) << "too small";

    // A streamed frame declares no content size; garbage is no frame.
    std::string streamed = run("printf 'abc' | zstd -q -c");
    EXPECT_EQ(api.zstd_decompress(streamed.data(), streamed.size(), nullptr, 0), -1);
    EXPECT_EQ(api.zstd_decompress("garbage!", 8, nullptr, 0), -1);
    // The buffer is large enough here, so the failure can only come from the data.
    EXPECT_EQ(api.zstd_decompress("garbage!", 8, out.data(), out.size()), -1);

    // The play layer's pair replaces the runtime's behind the same entries.
    mods::set_mod_zstd_callbacks({[](const void*, size_t, void*, size_t) -> int64_t { return 42; },
                                  [](const void*, size_t, void*, size_t, int32_t) -> int64_t { return 43; }});
    EXPECT_EQ(api.zstd_decompress("x", 1, nullptr, 0), 42);
    EXPECT_EQ(api.zstd_compress("x", 1, nullptr, 0, 0), 43);
}

TEST(ModsReport, FixtureTreeMatchesTheGoldenFile) {
    const sfs::path fixtures = sfs::path(QORN_TEST_DIR) / "fixtures";
    // Both folders go into the settings first, because the snapshot and the RomFS sources passed
    // to the report are taken from there.
    zelk::set_setting("fs", "mods", (fixtures / "mods_tree").string());
    zelk::set_setting("fs", "romfs", (fixtures / "game_romfs").string());
    zelk::SitesList build;
    ASSERT_TRUE(zelk::read_sites_file(fixtures / "build.sites", build));
    std::string json = mods::mods_report_json(fs::mods_snapshot(), fs::romfs_sources_from_config(), build);
    const sfs::path golden = fixtures / "mods_report.json";
    // With the variable set, the golden file is written before it is read back, so the comparison
    // below passes and the change is left to be judged in the file itself.
    if (std::getenv("QORN_UPDATE_GOLDEN")) write_file(golden, json);
    EXPECT_EQ(json, read_file(golden)) << "set QORN_UPDATE_GOLDEN=1 to rewrite " << golden;
}

} // namespace
