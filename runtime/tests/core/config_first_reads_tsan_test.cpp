// The settings store under ThreadSanitizer as the instrumented tests of other rooms meet it: this
// test is instrumented and the store comes uninstrumented from the static library, so only what
// the sanitizer can see (locks, once-calls, thread starts) orders the store's threads. One thread
// makes the process's first settings access; readers started before it, and ordered after it by
// a relaxed flag the sanitizer does not count, then make their own first reads. The store and
// the environment's lock beneath it must publish themselves to them through something the
// sanitizer sees, or every instrumented test whose threads make the first reads (the texture
// preparation's stress test did) reports a race.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/scratch_dir.h"

using namespace zelk;

namespace {

enum class First { Read, SetSetting, LoadIni };

struct FirstAccess {
    const char* name;
    First first;
    int64_t expected; // what the readers read for [tsan] written
};

void PrintTo(const FirstAccess& c, std::ostream* os) {
    *os << c.name;
}

class ConfigFirstReads : public ::testing::TestWithParam<FirstAccess> {};

} // namespace

TEST_P(ConfigFirstReads, ReadersMeetingOnlyInTheStoreRaceWithNothing) {
    const FirstAccess& c = GetParam();
    const std::filesystem::path ini = qorn_test::scratch_dir("config-first") / "a.ini";
    std::ofstream(ini) << "[tsan]\nwritten = 9\n";

    constexpr int kReaders = 4;
    std::atomic<bool> made{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            while (!made.load(std::memory_order_relaxed))
                std::this_thread::yield();
            const std::string own = "own" + std::to_string(r);
            if (get_int("tsan", "written", -1) != c.expected) ++wrong;
            if (get_bool("tsan", own.c_str(), true) != true) ++wrong;
            if (has_setting("tsan", own.c_str())) ++wrong;
            set_setting("tsan", own.c_str(), "off");
            if (get_bool("tsan", own.c_str(), true) != false) ++wrong;
        });
    std::thread first([&] {
        switch (c.first) {
        case First::Read:
            EXPECT_EQ(get_int("tsan", "written", -1), -1);
            break;
        case First::SetSetting:
            set_setting("tsan", "written", "5");
            break;
        case First::LoadIni:
            EXPECT_TRUE(load_ini(ini.string().c_str()));
            break;
        }
        made.store(true, std::memory_order_relaxed);
    });
    first.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(FirstAccesses, ConfigFirstReads,
                         ::testing::Values(FirstAccess{"Read", First::Read, -1},
                                           FirstAccess{"SetSetting", First::SetSetting, 5},
                                           FirstAccess{"LoadIni", First::LoadIni, 9}),
                         [](const ::testing::TestParamInfo<FirstAccess>& i) {
                             return std::string(i.param.name);
                         });
