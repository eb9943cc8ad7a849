// Start-up pieces: the clean-up after a self-update, the window-destroyed
// listener, the security policy and the embedded page.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "qorn_version.h"
#include "startup.h"
#include "test_support.h"

namespace tervalis {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The same leftovers are cleaned up twice, once alone and once beside two foreign files. The
// update folder itself goes only in the first round, so `extra` is also the answer expected when
// the folder is looked for afterwards.
TEST(Startup, UpdateLeftoversAreRemovedAndAForeignFileKeepsTheFolder) {
    for (bool extra : {false, true}) {
        TempDir dir;
        testing::write_file(dir / "update/old/bin/launcher", "x");
        testing::write_file(dir / "update/stage/a", "x");
        testing::write_file(dir / "update/launcher.zip.part", "x");
        if (extra) {
            testing::write_file(dir / "update/notes.txt", "x");
            testing::write_file(dir / "update/BIG.PART", "x"); // the extension is compared with case
        }
        clean_update_leftovers(dir.path());
        EXPECT_FALSE(fs::exists(dir / "update/old"));
        EXPECT_FALSE(fs::exists(dir / "update/stage"));
        EXPECT_FALSE(fs::exists(dir / "update/launcher.zip.part"));
        EXPECT_EQ(fs::exists(dir / "update"), extra);
        if (extra) {
            EXPECT_TRUE(fs::exists(dir / "update/notes.txt"));
            EXPECT_TRUE(fs::exists(dir / "update/BIG.PART"));
        }
    }
    TempDir none;
    clean_update_leftovers(none.path()); // no update folder: nothing to do
}

TEST(Startup, WindowDestroyedEndsTheSetupChildAndSetsCancel) {
    App app;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leads a process group of its own, so a signal sent to that group cannot reach
        // the test program. Parent and child both make this call because either may run first
        // after the fork.
        setpgid(0, 0);
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        // Reached only when sleep cannot be started. `_exit` leaves without running the test
        // program's own clean-up a second time in the child.
        _exit(127);
    }
    setpgid(child, child);
    app.setup->child_pid = static_cast<uint32_t>(child);
    on_window_destroyed(app);
    int status = 0;
    // A child that nobody signals sleeps out its 30 seconds and exits normally, so a missing kill
    // fails the WIFSIGNALED check instead of hanging the test.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(app.setup->cancel_requested.load());
    App idle;
    on_window_destroyed(idle); // no child: only the flag
    EXPECT_TRUE(idle.setup->cancel_requested.load());
}

TEST(Startup, ContextAndSecurityPolicy) {
    AppContext c;
    ASSERT_TRUE(build_app_context(c));
    EXPECT_STREQ(c.version, QORN_VERSION);
    EXPECT_STREQ(c.window.title, "Tervalis");
    EXPECT_EQ(c.window.width, 1080);
    EXPECT_EQ(c.window.min_height, 560);
    EXPECT_EQ(content_security_policy("http://127.0.0.1:5"),
              "default-src 'self'; img-src 'self' data: https://images.gamebanana.com; media-src 'self'; "
              "style-src 'self' 'unsafe-inline'; connect-src ipc: http://127.0.0.1:5");
}

// Every table entry is real brotli: the system's brotli tool unpacks it to
// what the shell serves for that path.
TEST(Startup, EmbeddedPageIsBrotliOfTheBuildOutput) {
    TempDir dir;
    // With an empty table the loop below would check nothing and still pass.
    ASSERT_FALSE(embedded_assets().empty());
    bool has_index = false, has_icon = false;
    for (const Asset& a : embedded_assets()) {
        has_index = has_index || a.path == "/index.html";
        has_icon = has_icon || a.path == "/icon.png";
        const fs::path packed = dir / "entry.br";
        testing::write_file(packed, std::string(reinterpret_cast<const char*>(a.data), a.size));
        // run_command leaves the status alone when it cannot open the pipe, so it starts at -1,
        // which the check for 0 refuses.
        int status = -1;
        const std::string unpacked =
            testing::run_command("brotli -d -c " + testing::shell_quote(packed.string()), &status);
        ASSERT_EQ(status, 0) << a.path;
        const ServedFile served = serve_asset(a.path);
        EXPECT_EQ(served.status, 200);
        EXPECT_EQ(served.body, unpacked) << a.path;
    }
    EXPECT_TRUE(has_index);
    EXPECT_TRUE(has_icon);
    // The query is left out of the look-up and the bare root gives the index page.
    EXPECT_EQ(serve_asset("/?x=1").body, serve_asset("/index.html").body);
    EXPECT_EQ(serve_asset("/missing.js").status, 404);
    // A path with `..` gets 404 even though its last part names a real entry.
    EXPECT_EQ(serve_asset("/../index.html").status, 404);
}

} // namespace
} // namespace tervalis
