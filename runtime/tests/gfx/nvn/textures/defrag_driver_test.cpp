// The loading-screen defragmentation driver over recording doubles of the device's operations:
// when a run starts by the marks, how passes are paced and capped, how a pass waits for its
// submission, how a run ends and what its report says; and the test driver's pacing.
#include "core/config.h"
#include "gfx/nvn/replay/loading_state.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/defrag_driver.h"
#include "gfx/nvn/textures/residency_settings.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "platform/process.h"

#include "gfx/support/vk_test_support.h"
#include "support/text_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::nvn;

constexpr uint64_t kMiB = 1ull << 20;

// A null value unsets the variable, so the setting falls back to its default. The cache is dropped
// afterwards because a value read earlier would otherwise hide the change.
void setting(const char* key, const char* value) {
    const std::string name = env_name_for("gfx", key);
    if (value)
        platform::set_env(name.c_str(), value);
    else
        platform::unset_env(name.c_str());
    invalidate_setting_cache();
}

// The device as the doubles show it: reclaimable and total bytes, moves offered a pass, whether
// moves succeed, and what was called.
struct FakeDevice {
    uint64_t reclaimable = 0, total = 0;
    uint32_t moves_per_pass = 2;
    bool moves_succeed = true;
    // The newest submission serial the device reports as finished. Serials start at 1, so 0 keeps
    // the first pass waiting until a test raises this.
    uint64_t completed = 0;
    // A pass that ends brings the reclaimable bytes down by this much.
    uint64_t freed_per_pass = 0;
    // One string per recorded operation, name first and arguments after it, such as "begin 64 256"
    // or "end 2 ignored 0". Tests match on the start of these strings.
    std::vector<std::string> calls;
    DefragCounters stats;
    std::vector<gpu::TexGpu*> owners;
};

// Tests set the fake's numbers, call present() to step the driver by one frame, then read the
// recorded calls, the run facts and the log. Clock and serial belong to the fixture and keep
// rising through a test, even when install() is called again.
class DefragDriver : public ::testing::Test {
  protected:
    void SetUp() override {
        log = vktest::open_test_log();
        set_residency_clock(clock);
        pool = Ref<TexturePool>::adopt(new TexturePool);
        for (int i = 0; i < 4; ++i) {
            Texture* t = new Texture;
            t->id = uint32_t(100 + i);
            t->gpu = new gpu::TexGpu;
            // The raw pointers are kept as the owners of the fake moves. The objects stay alive
            // until TearDown deletes them through the pool entries.
            fake.owners.push_back(t->gpu);
            TexturePoolEntry e;
            e.texture = Ref<Texture>::adopt(t);
            pool->entries.push_back(std::move(e));
        }
        install();
    }
    // Clears the driver and what the fake has recorded, but leaves reclaimable, total and the move
    // settings as the test chose them. The callbacks hold a pointer to the fixture's fake, so
    // changes made after this call take effect at once.
    void install() {
        reset_defrag_for_tests();
        fake.calls.clear();
        fake.stats = {};
        fake.completed = 0;
        DefragDevice d;
        FakeDevice* f = &fake;
        d.enabled = [] { return true; };
        d.active = [f] { return !f->calls.empty() && f->calls.back() == "begin"; };
        d.begin_pass = [f](uint64_t bytes, uint32_t moves, std::vector<DefragMove>& out) {
            // The call is recorded before the check for no moves, so a refused pass counts as a
            // begin too.
            f->calls.push_back("begin " + std::to_string(bytes >> 20) + " " + std::to_string(moves));
            if (!f->moves_per_pass) return false;
            for (uint32_t i = 0; i < f->moves_per_pass; ++i)
                out.push_back({nullptr, nullptr, f->owners[i % 4], kMiB, 0});
            ++f->stats.passes;
            return true;
        };
        d.end_pass = [f](std::vector<DefragMove>& moves) {
            uint32_t ignored = 0;
            // A move the driver could not carry out arrives here with ignore set, and it counts as
            // not moved.
            for (const DefragMove& m : moves)
                ignored += m.ignore;
            f->calls.push_back("end " + std::to_string(moves.size()) + " ignored " + std::to_string(ignored));
            f->stats.moved += moves.size() - ignored;
            f->stats.not_moved += ignored;
            f->stats.bytes_moved += (moves.size() - ignored) * kMiB;
            // A pass frees memory only if at least one move went through. The subtraction is
            // clamped because the byte counts are unsigned and would wrap below zero.
            if (ignored < moves.size()) {
                f->reclaimable -= std::min(f->reclaimable, f->freed_per_pass);
                f->stats.blocks_freed += 1;
                // A fixed 32 MiB block per successful pass, separate from freed_per_pass: four
                // passes report 4 blocks and 128 MiB even while reclaimable stays the same.
                f->stats.bytes_freed += 32 * kMiB;
            }
        };
        d.stop = [f] { f->calls.push_back("stop"); };
        d.reclaimable = [f](uint64_t* total) {
            *total = f->total;
            return f->reclaimable;
        };
        // Reading the counters also clears them, so a later reader sees just what was added since.
        d.take_stats = [f] {
            DefragCounters c = f->stats;
            f->stats = {};
            return c;
        };
        d.move_texture = [f](Texture&, gpu::TexGpu&, Frame&, DefragMove&, DefragPendingObjects&) {
            return f->moves_succeed;
        };
        d.owns = [](const gpu::TexGpu*, const gfx::Allocation*) { return true; };
        d.destroy_pending = [f](DefragPendingObjects&) { f->calls.push_back("destroy"); };
        d.completed_serial = [f] { return f->completed; };
        set_defrag_device(d);
    }
    void TearDown() override {
        nvn::set_pacing_off_for_loading(false);
        // The GPU objects must go before the pool is released, since they are reached through its
        // entries.
        for (TexturePoolEntry& e : pool->entries)
            delete e.texture->gpu;
        pool = {};
        reset_defrag_for_tests();
        set_residency_clock(0);
    }
    // One present: the clock moves on, the present's submission serial is the next one.
    void present(uint32_t ms, bool loading) {
        // The clock is set before the driver runs, so the driver sees the time of this present.
        // Setting completed to serial afterwards marks this present's submission as finished.
        clock += ms;
        set_residency_clock(clock);
        nvn::set_pacing_off_for_loading(loading);
        Frame f;
        f.replay = &replay_state();
        f.serial = ++serial;
        defrag_on_loading_screen(f);
    }
    uint32_t count_calls(const std::string& prefix) const {
        uint32_t n = 0;
        for (const std::string& c : fake.calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    std::string log_text() { return vktest::log_text(log); }

    std::filesystem::path log;
    FakeDevice fake;
    Ref<TexturePool> pool;
    uint32_t clock = 5'000'000;
    uint64_t serial = 0;
};

TEST_F(DefragDriver, UnderTheMarksARunIsDoneAtOnceAndWritesNoReport) {
    fake.reclaimable = 100 * kMiB;
    fake.total = 1024 * kMiB;
    present(16, true);
    DefragRunFacts r = defrag_run_facts();
    EXPECT_TRUE(r.active && r.done);
    EXPECT_EQ(r.reason, "under the marks");
    EXPECT_EQ(count_calls("begin"), 0u);
    // 100 presents of 16 ms make 1600 ms, enough to pass the 1.5 s after which a run ends.
    for (int i = 0; i < 100; ++i)
        present(16, false);
    EXPECT_FALSE(defrag_run_facts().active);
    EXPECT_EQ(log_text().find("defrag (loading screen"), std::string::npos);
}

// 512 of 2048 MiB: four passes while loading, each waiting for its submission; the fifth
// attempt ends the run's work; the report comes once the loading screen has been gone 1.5 s.
TEST_F(DefragDriver, PassesWhileLoadingAreCappedAndTheRunReportsAfterTheLoadingScreen) {
    fake.reclaimable = 512 * kMiB;
    fake.total = 2048 * kMiB;
    present(16, true);
    EXPECT_EQ(count_calls("begin 64 256"), 1u);
    present(16, true);
    EXPECT_EQ(count_calls("end"), 0u) << "the pass waits for its submission";
    // Each turn finishes the previous submission, so one present ends the waiting pass and begins
    // the next: one pass before the loop and three in it make four.
    for (int i = 0; i < 3; ++i) {
        fake.completed = serial;
        present(16, true);
    }
    EXPECT_EQ(count_calls("begin"), 4u);
    fake.completed = serial;
    present(16, true);
    DefragRunFacts r = defrag_run_facts();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.reason, "pass cap; goes on at the next loading screen");
    EXPECT_EQ(count_calls("begin"), 4u);
    EXPECT_EQ(count_calls("end 2 ignored 0"), 4u);
    EXPECT_EQ(count_calls("destroy"), 4u);
    // Exactly 1500 ms is still inside the wait; the extra millisecond below ends the run. From the
    // first present that is 5 x 16 + 1500 + 1 = 1581 ms, which the report rounds to 1.6 s.
    present(1500, false);
    EXPECT_TRUE(defrag_run_facts().active) << "1.5 s is not yet past";
    present(1, false);
    EXPECT_FALSE(defrag_run_facts().active);
    const std::string line = "defrag (loading screen 1): 8 textures moved (8 MiB) in 4 passes over 1.6 s, 0 "
                             "could not move; 4 blocks (128 "
                             "MiB) given back to the driver; could give back 512 of 2048 MiB of texture "
                             "blocks before, 512 of 2048 after "
                             "(pass cap; goes on at the next loading screen) ([gfx] defrag)";
    EXPECT_EQ(qorn_test::count_of(log_text(), line), 1u) << log_text();
    // The next loading screen starts with the low-mark test alone (over the mark is kept).
    fake.reclaimable = 120 * kMiB;
    present(16, true);
    EXPECT_EQ(defrag_run_facts().loading_screen, 2u);
    EXPECT_FALSE(defrag_run_facts().done);
    EXPECT_EQ(count_calls("begin"), 5u);
}

TEST_F(DefragDriver, APassWhoseMovesAllFailEndsAtOnce) {
    fake.reclaimable = 512 * kMiB;
    fake.total = 2048 * kMiB;
    fake.moves_succeed = false;
    present(16, true);
    EXPECT_EQ(count_calls("end 2 ignored 2"), 1u) << "ended in the same present";
    EXPECT_FALSE(defrag_run_facts().pending);
    EXPECT_EQ(count_calls("destroy"), 0u);
    // Completed is still 0 here, so a second begin shows that no submission was waited for.
    present(16, true);
    EXPECT_EQ(count_calls("begin"), 2u) << "the next pass does not wait for the GPU";
}

TEST_F(DefragDriver, APassUnderTheLowMarkFinishesTheRun) {
    fake.reclaimable = 512 * kMiB;
    fake.total = 2048 * kMiB;
    fake.freed_per_pass = 420 * kMiB; // 92 of 2048 MiB left: under 5 %
    present(16, true);
    fake.completed = serial;
    present(16, true);
    EXPECT_EQ(defrag_run_facts().reason, "under the low mark");
    EXPECT_FALSE(defrag_run_facts().over_the_mark);
    // Still the same loading screen: a finished run must not begin another pass.
    present(16, true);
    EXPECT_EQ(count_calls("begin"), 1u);
}

TEST_F(DefragDriver, NothingToMoveFinishesTheRun) {
    fake.reclaimable = 512 * kMiB;
    fake.total = 2048 * kMiB;
    fake.moves_per_pass = 0;
    present(16, true);
    EXPECT_EQ(defrag_run_facts().reason, "nothing more to move");
}

// After the loading screen: with defrag_after_load_ms = 0 no pass starts; with 3000 passes go on
// for 3 s and the report waits for them.
TEST_F(DefragDriver, AfterTheLoadingScreen) {
    struct Case {
        const char* after_load_ms;
        uint32_t passes_after; // passes begun after the loading screen ended
        uint32_t report_ms;    // when the run ends, counted from the last loading-screen present
    } cases[] = {{"0", 0, 1501}, {"3000", 3, 3001}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.after_load_ms);
        setting("defrag_after_load_ms", k.after_load_ms);
        // A high cap keeps the pass limit from ending the run before the time limit does.
        setting("defrag_passes_per_load", "100");
        install();
        fake.reclaimable = 512 * kMiB;
        fake.total = 2048 * kMiB;
        present(16, true);
        // Every submission counts as finished from here on, so each present can end its pass and
        // begin another. install() sets this back to 0, so each case sets it again.
        fake.completed = ~0ull;
        const uint32_t begun = count_calls("begin");
        uint32_t elapsed = 0;
        while (defrag_run_facts().active) {
            present(1000, false);
            elapsed += 1000;
            if (elapsed > 1000 && elapsed < k.report_ms) {
                EXPECT_TRUE(defrag_run_facts().active);
            }
            // Stops the loop if the run does not end, so the test fails instead of hanging.
            if (elapsed > 10000) break;
        }
        EXPECT_EQ(count_calls("begin") - begun, k.passes_after);
        // Time moves in whole seconds, so the end is seen at the next full second: 1501 gives 2000
        // and 3001 gives 4000. With 3000, passes begin at 1, 2 and 3 s, the limit itself included.
        EXPECT_EQ(elapsed, (k.report_ms + 999) / 1000 * 1000);
        EXPECT_NE(log_text().find(" (the loading screen ended) ([gfx] defrag)"), std::string::npos);
    }
    // The environment belongs to the whole process, so leftover values would reach the tests that
    // run after this one.
    setting("defrag_after_load_ms", nullptr);
    setting("defrag_passes_per_load", nullptr);
}

} // namespace
