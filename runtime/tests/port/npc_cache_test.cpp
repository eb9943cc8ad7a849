// Hub NPC limits through the registry's site exports, and the file cache budget: its memory rule
// as a table and the watch thread on guest memory laid out as the game's main module (each case
// in a child process of its own, with shortened waits).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/config.h"
#include "core/log.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/address_space.h"
#include "guest/hook_registry.h"
#include "platform/process.h"
#include "port/file_cache.h"
#include "port/npc_limits.h"
#include "support/child_case.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

using namespace zelk;
using namespace zelk::port;
namespace fs = std::filesystem;

namespace {

// Serves as the main module's base in the NpcLimits tests, where a site's address is this plus its
// offset. The file cache test allocates its own module.
constexpr uint64_t kBase = 0x7400000000ull;
constexpr uint64_t kMiB = 1ull << 20;

// The keys go into the process environment and stay there until overwritten, so a later call
// changes just the keys it names.
void set_keys(std::initializer_list<std::pair<const char*, const char*>> keys) {
    for (auto [k, v] : keys)
        platform::set_env(env_name_for("qorn", k).c_str(), v);
}
// Flushes this process's log before reading. A child's log has to be flushed by the child itself.
std::string slurp(const fs::path& p) {
    flush_log_now();
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NpcLimits, FactorsFromTheKeys) {
    // The distance factor is held to 0.5..4, a negative one counts as 1, and a value a hair from 1
    // becomes exactly 1. An empty model limit or radius follows the distance. A model limit of its
    // own has the wider range 0.25..8, so 20 gives 8 and 0.1 gives 0.25.
    const struct {
        const char *distance, *model, *radius;
        double master, model_limit, radius_f;
    } cases[] = {
        {"10", "", "", 4, 4, 4},        {"0.1", "", "", 0.5, 0.5, 0.5}, {"-2", "", "", 1, 1, 1},
        {"1.0000001", "", "", 1, 1, 1}, {"1", "20", "", 1, 8, 1},       {"2", "0.1", "1", 2, 0.25, 1},
    };
    for (const auto& c : cases) {
        // All three keys are set in each case, empty ones included, so nothing carries over from
        // the case before.
        set_keys({{"npc_distance", c.distance}, {"npc_model_limit", c.model}, {"npc_radius", c.radius}});
        const NpcFactors f = read_npc_factors();
        EXPECT_DOUBLE_EQ(f.master, c.master) << c.distance;
        EXPECT_DOUBLE_EQ(f.model_limit, c.model_limit) << c.distance << " " << c.model;
        EXPECT_DOUBLE_EQ(f.radius, c.radius_f) << c.distance << " " << c.radius;
    }
}

TEST(NpcLimits, HooksScaleTheGamesValuesAndLogOncePerChange) {
    const fs::path dir = qorn_test::scratch_dir("npc_");
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    set_keys({{"npc_distance", "1"}});
    npc_budget_settings(kBase);
    EXPECT_EQ(npc_hook_count(), 0u); // 1: the game's own, nothing installed or logged
    set_keys({{"npc_distance", "2"}, {"npc_radius", "1"}, {"npc_model_limit", "0.25"}});
    npc_budget_settings(kBase);
    EXPECT_EQ(npc_hook_count(), 4u); // model limit and three budget sites, no distance
    GuestContext c{};
    // With the factor 0.25, positive limits round up: 3 gives 0.75 -> 1 and 9 gives 2.25 -> 3.
    // Zero and negative values are not scaled; -4 comes back as its low 32 bits with the upper
    // half clear. The repeated 3 is there for the log count below.
    const struct {
        int64_t in;
        uint64_t out;
    } limits[] = {{3, 1}, {3, 1}, {9, 3}, {0, 0}, {-4, 0xFFFFFFFC}};
    for (const auto& l : limits) {
        c.x[8] = uint64_t(l.in);
        nx_site_inline(&c, kBase + 0x1041B18);
        EXPECT_EQ(c.x[8], l.out) << l.in;
    }
    nx_site_inline(&c, kBase + 0x1042898);
    // The context starts zeroed, so this 2.0 comes from the hook: the budget factor, stored as a
    // float in the low 32 bits of v9.
    EXPECT_EQ(std::bit_cast<float>(uint32_t(c.v[9].lo)), 2.0f);
    remove_npc_hooks();
    // The same input gave 1 while the hook was installed; staying at 3 shows that the removal took
    // effect.
    c.x[8] = 3;
    nx_site_inline(&c, kBase + 0x1041B18);
    EXPECT_EQ(c.x[8], 3u);
    const std::string log = slurp(dir / "log.txt");
    EXPECT_EQ(qorn_test::count_of(log, "hub NPC model limit: the game's 3 -> 1"), 1u);
    EXPECT_NE(log.find("hub NPCs x2.00 ([qorn] npc_distance; 1 = the game's own): model limit x0.25 ([qorn] "
                       "npc_model_limit), display distance x1.00 ([qorn] npc_radius), budget x2.00"),
              std::string::npos)
        << log;
    // The first call, with every factor at 1, adds no such line, so the one found belongs to the
    // second call.
    EXPECT_EQ(qorn_test::count_of(log, "hub NPCs x"), 1u);
}

TEST(FileCache, BudgetFromThePcsMemory) {
    // The smaller of 40% of the video memory and a quarter of the RAM wins, cut to whole MiB: 8
    // GiB of video memory gives 3276.8 -> 3276, below 16 GiB / 4 = 4096. Video memory of 0 is left
    // out of the choice. A quarter of 4 GiB would be 1024, but the result does not go below 1536.
    const struct {
        uint64_t ram_gib, video_gib, mib;
        const char* reason;
    } cases[] = {
        {16, 8, 3276, "40% of the video memory, [memory] scale_limits"},
        {4, 0, 1536, "a quarter of the RAM, [memory] scale_limits"},
        {64, 24, 9830, "40% of the video memory, [memory] scale_limits"},
        {16, 24, 4096, "a quarter of the RAM, [memory] scale_limits"},
    };
    for (const auto& c : cases) {
        const CacheBudget b = memory_cache_budget(c.ram_gib << 30, c.video_gib << 30);
        EXPECT_EQ(b.bytes, c.mib * kMiB) << c.ram_gib << " " << c.video_gib;
        EXPECT_STREQ(b.reason, c.reason);
    }
}

// The game's main module with its code words and budget; the watch thread run to its end.
TEST(FileCache, TheWatchAppliesTheBudgetOnceOrGivesUp) {
    // Where nothing is applied, after_mib equals game_mib. The first case differs from the
    // expected counter word in its last digit alone, and that is enough to give up. A request of
    // 100 MiB is raised to 512, and one of 3000 loses to the game's own 2000.
    const struct {
        const char* name;
        uint32_t counter_word;
        uint64_t game_mib;
        const char *mb, *ram_gb;
        uint64_t after_mib;
        const char* line;
    } cases[] = {
        {"wrong words", 0xF8E00108, 2000, "100", "", 2000,
         "main's code is not update 131072's at the file cache counter (0xf8e00108) or the budget store "
         "(0xf90016a8): no file cache lines, [qorn] file_cache_mb ignored"},
        {"raised to 512", 0xF8E00109, 2000, "100", "", 512,
         "file cache budget: 512 MiB instead of the game's 2000 MiB ([qorn] file_cache_mb)"},
        {"not smaller", 0xF8E00109, 2000, "3000", "", 2000,
         "file cache budget: the game's 2000 MiB ([qorn] file_cache_mb is not smaller)"},
        {"from memory", 0xF8E00109, 4000, "", "16", 3276,
         "file cache budget: 3276 MiB instead of the game's 4000 MiB (40% of the video memory, [memory] "
         "scale_limits)"},
        {"budget stays 0", 0xF8E00109, 0, "100", "", 0,
         "the file cache budget still reads 0 after a minute: nothing applied or logged"},
    };
    for (const auto& c : cases) {
        const fs::path log = qorn_test::scratch_dir("cache_") / "log.txt";
        // The environment, the log, the video memory size and the poll time are process-wide, so a
        // child per case keeps them apart. The log path is made outside it because the parent
        // reads that file afterwards.
        const qorn_test::ChildExit e = qorn_test::run_child_case(c.name, [&] {
            open_log(log.c_str(), LOG_INFO, 1, 0, 0);
            // The block has to reach past the three offsets written below.
            const uint64_t base = mem::alloc_kernel(0x2300000, 0x10000);
            // The code words and the budget must be in place before file_cache_settings starts the
            // watch that reads them.
            std::memcpy(reinterpret_cast<void*>(base + kFileCacheCounterCode), &c.counter_word, 4);
            const uint32_t store = 0xF90016A8;
            std::memcpy(reinterpret_cast<void*>(base + kFileCacheBudgetCode), &store, 4);
            const uint64_t budget = c.game_mib * kMiB;
            std::memcpy(reinterpret_cast<void*>(base + kFileCacheBudget), &budget, 8);
            set_keys({{"file_cache_mb", c.mb}, {"file_cache_log", "0"}});
            platform::set_env("ZELK_MEMORY_TEST_RAM_GB", c.ram_gb);
            platform::set_env("ZELK_MEMORY_SCALE_LIMITS", "1");
            // Together with 16 GB of RAM this gives the 3276 MiB of the "from memory" case.
            gfx::set_largest_vram_heap(8ull << 30);
            // Set before the watch starts; with 1 ms between polls the case that gives up "after a
            // minute" ends quickly.
            set_file_cache_poll_ms(1);
            file_cache_settings(base);
            // Waits for the watch thread to end, so the budget read next is its final value and
            // not one it may still change.
            join_file_cache();
            uint64_t after = 0;
            std::memcpy(&after, reinterpret_cast<void*>(base + kFileCacheBudget), 8);
            flush_log_now();
            // _Exit skips destructors and exit handlers, hence the explicit flush before it. The
            // exit code carries the memory check to the parent, which checks the log line
            // separately.
            std::_Exit(after == c.after_mib * kMiB ? 0 : 1);
        });
        EXPECT_EQ(e.code, 0) << c.name;
        EXPECT_NE(slurp(log).find(c.line), std::string::npos) << c.name << "\n" << slurp(log);
    }
}

} // namespace
