// The graphics tests' folders: a passing test's folder is gone when the test ends, a failing
// test's is kept and named on standard error. The cases run this program again with one helper
// case selected, so the folder is looked at after that run's test has ended.
#include "gfx/support/vk_test_support.h"
#include "support/run_command.h"

#include <cstdlib>
#include <sys/wait.h>

namespace {

// Makes the folder with a file in it, says where, and fails when asked to.
TEST(TestDir, DISABLED_Helper) {
    const auto dir = vktest::test_dir();
    std::ofstream(dir / "out.txt") << "made by the helper";
    vktest::open_test_log();
    std::printf("dir=%s\n", dir.string().c_str());
    if (std::getenv("QORN_TEST_DIR_FAIL")) ADD_FAILURE() << "failing on purpose";
}

TEST(TestDir, RemovedWhenTheTestPassesKeptWhenItFails) {
    struct Row {
        bool fail;
        int status;
    } rows[] = {{false, 0}, {true, 1}};
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fail ? "failing" : "passing");
        int status = -1;
        const std::string out = qorn_test::run(
            std::string(row.fail ? "QORN_TEST_DIR_FAIL=1 '" : "'") + self.string() +
                "' --gtest_also_run_disabled_tests --gtest_filter=TestDir.DISABLED_Helper 2>&1",
            &status);
        ASSERT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, row.status) << out;
        const size_t at = out.find("dir=");
        ASSERT_NE(at, std::string::npos) << out;
        const std::filesystem::path dir = out.substr(at + 4, out.find('\n', at) - at - 4);
        ASSERT_NE(dir.filename().string().find("zelk_vk_TestDir_DISABLED_Helper_"), std::string::npos) << dir;
        const std::string kept = "kept " + dir.string() + ": the test failed";
        EXPECT_EQ(std::filesystem::exists(dir / "out.txt"), row.fail) << out;
        EXPECT_EQ(std::filesystem::exists(dir / "zelk.log"), row.fail) << out;
        EXPECT_EQ(out.find(kept) != std::string::npos, row.fail) << out;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

} // namespace
