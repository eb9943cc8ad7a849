// Replaying recorded lists: each scenario records a list, submits it, waits, and compares the
// pool's bytes with the test's own array; the whole table runs again under every barrier and
// batching switch. Also the loop's limits, the reason tables, the loading detector and bad lists.
#include "gfx/support/gpu_support.h"
#include "gfx/support/replay_support.h"
#include "gfx/support/texture_support.h"
#include "support/text_count.h"

#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace zelk;
using namespace zelk::nvn;

using qorn_test::count_of;
using replaytest::kPoolBytes;
using replaytest::Replay;
using replaytest::ReplayTextures;

// One row of the table. `write` is called while the list is being recorded: it appends commands
// and puts the bytes they should produce into `expect`, at the same offsets the pool uses. It may
// also store source bytes straight into the pool, because `base` is an address the CPU can
// dereference. A `checked` of 0 skips the byte comparison and takes the branch that inspects the
// reports.
struct Scenario {
    const char* name;
    std::function<void(CmdList&, uint64_t base, uint8_t* expect)> write;
    uint32_t checked; // bytes of the pool compared
};

// Fills n bytes with seed, seed + 7, seed + 14 and so on, wrapping at 256. Seed 3 gives 3, 10, 17.
// As 7 is odd, no value repeats within 256 bytes, so a copy that lands shifted or repeats part of
// its source differs from the expectation.
void pattern(uint8_t* p, size_t n, uint8_t seed) {
    for (size_t i = 0; i < n; ++i)
        p[i] = uint8_t(seed + i * 7);
}

// Builds the table anew on each call. The scenarios use separate offsets, and the comparison runs
// from byte 0 of the pool up to `checked`, so it also covers the untouched bytes below and around
// each target. A new scenario needs a `checked` that reaches past its last written byte.
std::vector<Scenario> scenarios() {
    return {
        {"ClearBuffer of 10 bytes at an unaligned address fills 8",
         [](CmdList& l, uint64_t b, uint8_t* e) {
             // The length is rounded down to whole 32-bit words: 10 bytes give two words, at 0x102
             // and 0x106. Bytes 0x10A and 0x10B must keep the fill value, which the comparison up
             // to 0x200 verifies. The address is aligned to 2 only, so the clear may not assume
             // word alignment.
             write_clear_buffer(l, b + 0x102, 10, 0xA1B2C3D4u);
             const uint32_t v = 0xA1B2C3D4u;
             std::memcpy(e + 0x102, &v, 4);
             std::memcpy(e + 0x106, &v, 4);
         },
         0x200},
        {"ClearBuffer of 3 bytes writes nothing",
         [](CmdList& l, uint64_t b, uint8_t*) { write_clear_buffer(l, b + 0x300, 3, 0); }, 0x400},
        {"a plain copy",
         [](CmdList& l, uint64_t b, uint8_t* e) {
             // The source is stored by the CPU during recording, ahead of the submission, so the
             // copy finds it in place. The same bytes go into the expectation because the compared
             // range includes the source as well as the destination.
             pattern(reinterpret_cast<uint8_t*>(b + 0x1000), 64, 3);
             pattern(e + 0x1000, 64, 3);
             write_copy_buffer_to_buffer(l, b + 0x1000, b + 0x2000, 64, 0);
             pattern(e + 0x2000, 64, 3);
         },
         0x2100},
        {"an overlapping copy moves the bytes as a whole",
         [](CmdList& l, uint64_t b, uint8_t* e) {
             pattern(reinterpret_cast<uint8_t*>(b + 0x3000), 64, 9);
             pattern(e + 0x3000, 64, 9);
             // Source 0x3000 to 0x303F and destination 0x3010 to 0x304F share 48 bytes. A copy
             // that ran forward in place would read bytes it had already overwritten and repeat
             // the first 16 over and over. The expected result is that of memmove: the destination
             // holds the source as it was before the copy.
             write_copy_buffer_to_buffer(l, b + 0x3000, b + 0x3010, 64, 0);
             pattern(e + 0x3010, 64, 9);
         },
         0x3100},
        {"adjacent uniform updates, an overlapping pair and a 6-byte update",
         [](CmdList& l, uint64_t b, uint8_t* e) {
             uint8_t d[16];
             pattern(d, 16, 1);
             // Updates 0 to 15 and 16 to 31 touch without overlapping, so they can share a batch.
             // The third covers 8 to 23 and has to land after both. The expectation is built by
             // memcpy in the same order, so a replay that reorders the overlapping write fails on
             // bytes 8 to 23.
             write_update_uniform_buffer(l, b + 0x4000, 0x100, 0, 16, d);
             std::memcpy(e + 0x4000, d, 16);
             // The buffer `d` is refilled after the first update was recorded. The writer
             // therefore has to store the payload in the list; a record that kept only the pointer
             // would replay the second pattern at 0x4000.
             pattern(d, 16, 40);
             write_update_uniform_buffer(l, b + 0x4000, 0x100, 16, 16, d);
             std::memcpy(e + 0x4010, d, 16);
             write_update_uniform_buffer(l, b + 0x4000, 0x100, 8, 16, d); // overlaps both
             std::memcpy(e + 0x4008, d, 16);
             // Six bytes at offset 0x41 are cut to one word, as with the clear: 0x4041 to 0x4044
             // change, and 0x4045 and 0x4046 keep the fill value.
             write_update_uniform_buffer(l, b + 0x4000, 0x100, 0x41, 6, d); // unaligned, 4 bytes
             std::memcpy(e + 0x4041, d, 4);
             write_barrier(l, 0);
         },
         0x4100},
        {"ReportValue and ReportCounter 0 and 5",
         [](CmdList& l, uint64_t b, uint8_t* e) {
             // Each report takes 16 bytes, the 8-byte value first and an 8-byte timestamp after
             // it, so the three are placed 16 apart. The values to expect are 7 as given, 0 for
             // counter 0 and 1 for counter 5.
             write_report(l, kOpReportValue, 7, b + 0x5000);
             write_report(l, kOpReportCounter, 0, b + 0x5010);
             write_report(l, kOpReportCounter, 5, b + 0x5020);
             const uint64_t v[3] = {7, 0, 1};
             for (int i = 0; i < 3; ++i) {
                 std::memcpy(e + 0x5000 + 16 * i, &v[i], 8);
                 std::memcpy(e + 0x5008 + 16 * i, reinterpret_cast<uint8_t*>(b + 0x5008 + 16 * i),
                             8); // timestamps
             }
         },
         0}, // the timestamps are checked on their own below
    };
}

// Every row of `switches` gets a context of its own: apply the settings, start, run all scenarios,
// tear down, restore the settings, then demand a clean validation record. The expected bytes are
// the same in each row, since the switches may change how the work is synchronized, batched or
// threaded but not what it writes.
TEST_F(Replay, ScenariosGiveTheSameBytesUnderEverySwitch) {
    const std::vector<std::vector<std::tuple<const char*, const char*, const char*>>> switches = {
        {},
        {{"nvn", "pass_barriers", "full"}},
        {{"nvn", "game_barriers", "full"}},
        {{"nvn", "batch_ubo_updates", "false"}},
        {{"nvn", "narrow_update_barriers", "true"},
         {"nvn", "narrow_copy_barriers", "false"},
         {"nvn", "narrow_transfer_pass_ends", "true"}},
        // The Vulkan calls on the render thread, then on the worker.
        {{"nvn", "replay_threads", "1"}},
        {{"nvn", "replay_threads", "2"}, {"nvn", "replay_batch", "3"}},
    };
    for (const auto& sw : switches) {
        for (auto& [sec, k, v] : sw)
            gputest::set_setting(sec, k, v);
        // The settings have to be in place before the context starts, because the rows are meant
        // to govern the whole run, including whether the call worker exists.
        start();
        for (auto& [sec, k, v] : sw)
            if (std::string(k) == "replay_threads") {
                // One replay thread means no worker for the Vulkan calls, and two mean that it
                // runs. Without this check both thread rows could take the same path and still
                // pass.
                ASSERT_EQ(cmdq_running(), std::string(v) == "2");
            }
        for (const Scenario& sc : scenarios()) {
            // Pool and expectation get the same 0x55 fill before each scenario. Bytes no command
            // touches then compare equal, and leftovers of the previous scenario cannot hide a
            // missing write.
            std::memset(block, 0x55, kPoolBytes);
            std::vector<uint8_t> expect(kPoolBytes, 0x55);
            // The reason tables keep counting across scenarios, so the counts are taken before the
            // run and subtracted afterwards. The closing barrier is summed over both tables
            // because the narrowing switches can move it from the full table to the narrowed one.
            // The name and number together form the key, so these literals must match the ones the
            // barrier code passes.
            const uint64_t wm_before = reason_table(kFullBarriers).count_of("wm_close", 5721) +
                                       reason_table(kNarrowedBarriers).count_of("wm_close", 5721);
            const uint64_t pre_before = reason_table(kFullBarriers).count_of("do_write_memory", 5750);
            run([&](CmdList& l) { sc.write(l, base(), expect.data()); });
            if (sc.checked) {
                // The ASSERT leaves the test at the first differing byte, which keeps one wrong
                // copy from printing thousands of failures.
                for (uint32_t i = 0; i < sc.checked; ++i)
                    ASSERT_EQ(block[i], expect[i])
                        << sc.name << " byte 0x" << std::hex << i << " switches " << sw.size();
            } else {
                // Timestamps differ from run to run, so this branch checks the three values
                // exactly but the times only by a lower bound and by order: the first report's
                // time may equal the second's but not exceed it.
                EXPECT_EQ(u64_at(0x5000), 7u);
                EXPECT_EQ(u64_at(0x5010), 0u);
                EXPECT_EQ(u64_at(0x5020), 1u);
                EXPECT_GT(u64_at(0x5008), 1000000000u);
                EXPECT_LE(u64_at(0x5008), u64_at(0x5018)) << "reports in command order";
            }
            if (std::string(sc.name).rfind("adjacent", 0) == 0) {
                // Only the uniform update scenario is checked for its barriers, picked by the
                // start of its name; renaming that scenario would silently turn this check off.
                const uint64_t wm = reason_table(kFullBarriers).count_of("wm_close", 5721) +
                                    reason_table(kNarrowedBarriers).count_of("wm_close", 5721) - wm_before;
                const uint64_t pre =
                    reason_table(kFullBarriers).count_of("do_write_memory", 5750) - pre_before;
                // With batching, the adjacent first two updates need one barrier between them, the
                // overlapping third needs a second, and one more closes the run. Without batching
                // no run is ever opened, so the closing reason must not appear at all.
                if (replay_settings().batch_ubo_updates) {
                    EXPECT_EQ(wm, 1u) << "one closing barrier for the run";
                    EXPECT_EQ(pre, 2u) << "the first write and the overlapping one";
                } else {
                    EXPECT_EQ(wm, 0u);
                }
            }
        }
        // The context goes down before the validation statistics are read, so messages raised
        // during teardown count against this row too. The settings are then set to null so that
        // the next row does not inherit them.
        tear_down_gpu_context();
        for (auto& [sec, k, v] : sw)
            gputest::set_setting(sec, k, nullptr);
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        ASSERT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    }
}

// The second run is a separate submission, so the memory of which addresses were already reported
// has to outlast a single list and a single submit.
TEST_F(Replay, StatCountersOnceWritesAnAddressOnce) {
    start({{"nvn", "stat_counters", "once"}});
    run([&](CmdList& l) { write_report(l, kOpReportCounter, 5, base() + 0x100); });
    EXPECT_EQ(u64_at(0x100), 1u);
    // The first result is overwritten with 0xEE, value and timestamp alike. Without that, a second
    // write of the same value 1 could not be told from no write.
    std::memset(block + 0x100, 0xEE, 16);
    run([&](CmdList& l) { write_report(l, kOpReportCounter, 5, base() + 0x100); });
    EXPECT_EQ(u64_at(0x100), 0xEEEEEEEEEEEEEEEEull) << "the second report to that address writes nothing";
}

// Follows one chain of state through several submissions: an event that adds to a word in the
// pool, a sync that takes the submission's serial, and a render condition whose outcome stays in
// the replay state after the list ends. Each read of that state follows a completed wait, so the
// render thread is done with the submission.
TEST_F(Replay, EventsFencesAndRenderConditions) {
    start();
    auto event = Ref<Event>::adopt(new Event);
    event->pool = pool;
    // The event has no storage of its own here; it names a word by pool and offset. The word
    // starts at 5, so adding 3 gives 8, while a signal that stored its value would leave 3.
    event->offset = 0x200;
    const uint32_t five = 5;
    std::memcpy(block + 0x200, &five, 4);
    auto sync = Ref<Sync>::adopt(new Sync);
    uint64_t serial = 0;
    {
        auto l = Ref<CmdList>::adopt(new CmdList());
        write_signal_event(*l, event.get(), 1, 0, 0, 3);
        write_fence_sync(*l, sync.get(), 0, 0);
        // A condition compares the value at its address with the one 16 bytes further on, which is
        // the spacing of two reports. The three reports 7, 7, 9 therefore form two pairs: 0x300
        // with 0x310 is equal, and 0x310 with 0x320 is not.
        write_report(*l, kOpReportValue, 7, base() + 0x300);
        write_report(*l, kOpReportValue, 7, base() + 0x310);
        write_report(*l, kOpReportValue, 9, base() + 0x320);
        write_set_render_enable_conditional(*l, 0, base() + 0x300);
        std::vector<Ref<CmdList>> lists{l};
        serial = submit(lists);
        ASSERT_TRUE(wait_serial(serial));
    }
    uint32_t word;
    std::memcpy(&word, block + 0x200, 4);
    EXPECT_EQ(word, 8u) << "add 3 on 5";
    EXPECT_TRUE(sync->fenced.load());
    // The sync must carry the serial of the very submission that held its fence, since that is
    // what a later wait on the sync has to wait for.
    EXPECT_EQ(sync->serial.load(), serial);
    EXPECT_TRUE(replay_state().render_enabled) << "7 equals 7";
    // Mode 0 enables rendering when the two values are equal, mode 1 when they differ. On the pair
    // 7 and 9, mode 0 turns rendering off and mode 1 turns it on again; the last condition
    // replayed decides.
    run([&](CmdList& l) { write_set_render_enable_conditional(l, 0, base() + 0x310); });
    EXPECT_FALSE(replay_state().render_enabled) << "7 differs from 9";
    run([&](CmdList& l) { write_set_render_enable_conditional(l, 1, base() + 0x310); });
    EXPECT_TRUE(replay_state().render_enabled);
    // Samples passed through an occlusion query: nothing drawn gives 0, and only the GPU knows
    // the value, so a condition on it leaves rendering on.
    std::memset(block + 0x400, 0xEE, 32);
    std::memset(block + 0x410, 0xEE, 16);
    // Both values come out as 0, so a comparison on the CPU in mode 1 would switch rendering off.
    // Rendering staying on shows that the value at 0x400 was recognized as one the GPU writes.
    run([&](CmdList& l) {
        write_report(l, kOpResetCounter, 1, 0);
        write_report(l, kOpReportCounter, 1, base() + 0x400);
        write_report(l, kOpReportValue, 0, base() + 0x410);
        write_set_render_enable_conditional(l, 1, base() + 0x400);
    });
    EXPECT_EQ(u64_at(0x400), 0u);
    EXPECT_TRUE(replay_state().render_enabled) << "0 differs from 0 is false, but the GPU value is unknown";
}

// A primitive-counter window whose draw hides its count from the CPU (an indirect draw) is
// counted by a GPU query; one without such a draw stays on the software counter.
TEST_F(Replay, PrimitiveWindowsWithIndirectDrawsAreCountedByTheGpu) {
    start();
    // A precondition of the test: without pipeline statistics there is no GPU query to count with,
    // and the checks below would fail for an unrelated reason.
    ASSERT_TRUE(gpu_device()->pipeline_statistics_query) << "lavapipe answers pipeline statistics";
    // The 48 bytes hold three reports, at 0x500, 0x510 and 0x520. The fill matters twice: it
    // exposes a report that was never written, and 0x520 keeps it during the first run.
    std::memset(block + 0x500, 0xEE, 48);
    // A window runs from a reset of counter 13 to its report. The first window has no draw and the
    // second has an indirect one, so a single list exercises both ways of counting.
    run([&](CmdList& l) {
        write_report(l, kOpResetCounter, 13, 0);
        write_report(l, kOpReportCounter, 13, base() + 0x500); // no draw: software counter
        write_report(l, kOpResetCounter, 13, 0);
        write_draw_indirect(l, IndirectDraw{});
        write_report(l, kOpReportCounter, 13, base() + 0x510);
        // Mode 0 compares 0x510 with 0x520, which still holds 0xEE bytes. Read on the CPU the two
        // would differ and turn rendering off, so rendering staying on shows the condition was not
        // decided from memory.
        write_set_render_enable_conditional(l, 0, base() + 0x510);
    });
    EXPECT_EQ(u64_at(0x500), 0u);
    EXPECT_EQ(u64_at(0x510), 0u) << "the query counted the (skipped) draw's nothing";
    EXPECT_NE(u64_at(0x518), 0xEEEEEEEEEEEEEEEEull) << "a timestamp beside it";
    EXPECT_TRUE(replay_state().render_enabled) << "only the GPU knows the value";
    EXPECT_EQ(count_of(log_text(), "primitive counter 13 counted by a GPU query (first)"), 1u);
    // A second counted window in a new submission must still be written but must not add another
    // log entry.
    run([&](CmdList& l) {
        write_report(l, kOpResetCounter, 13, 0);
        write_draw_indirect(l, IndirectDraw{});
        write_report(l, kOpReportCounter, 13, base() + 0x520);
    });
    EXPECT_EQ(count_of(log_text(), "primitive counter 13 counted by a GPU query (first)"), 1u)
        << "logged once";
}

TEST_F(Replay, WritesOutsideEveryPoolAreDroppedWithOneWarning) {
    start();
    // The counter of dropped writes keeps running across tests, so only the increase is checked.
    // Both writes count, while the warning appears at most once.
    const uint64_t before = dropped_memory_writes();
    run([&](CmdList& l) {
        write_report(l, kOpReportValue, 1, 0x10);
        write_report(l, kOpReportValue, 1, 0x20);
    });
    EXPECT_EQ(dropped_memory_writes() - before, 2u);
    EXPECT_LE(count_of(log_text(), "lies in no usable memory pool: dropped"), 1u);
}

TEST_F(Replay, LoopLimitsAndOpcodeTable) {
    start();
    // A list that calls itself: depths 0 to 8 replay, then one warning.
    auto self = Ref<CmdList>::adopt(new CmdList());
    // The list's own handle has to exist before the call is recorded, because the record stores
    // the handle. It stays registered until both submissions have completed, since each nested
    // call looks it up again.
    const uint64_t handle = register_handle(Ref<CmdList>(self));
    write_call_commands(*self, 1, &handle);
    const uint64_t lists_before = gpu_counters()[kCntListsReplayed];
    std::vector<Ref<CmdList>> v{self};
    ASSERT_TRUE(wait_serial(submit(v)));
    // Depths 0 to 8 make nine replayed lists. The tenth call is refused, and the submission still
    // completes, so the wait above returns.
    EXPECT_EQ(gpu_counters()[kCntListsReplayed] - lists_before, 9u);
    // Submitting the same list again reaches the limit a second time, and the log must still hold
    // a single warning.
    ASSERT_TRUE(wait_serial(submit(v)));
    EXPECT_EQ(count_of(log_text(), "CallCommands nesting too deep"), 1u);
    forget_command_handle(handle);

    // Opcode 72: one note, the next record still replays.
    run([&](CmdList& l) {
        // Opcode 72 has no name, hence the "?" in the note. The report between the two unknown
        // records lands only if the replay steps over the first by the size in its header; the
        // second one checks that the note is not repeated.
        append(l, 72, nullptr, 8, nullptr, 0);
        write_report(l, kOpReportValue, 4, base() + 0x40);
        append(l, 72, nullptr, 8, nullptr, 0);
    });
    EXPECT_EQ(count_of(log_text(), "not implemented, skipped: ?"), 1u);
    EXPECT_EQ(u64_at(0x40), 4u);

    // A repeated BindTextures raises no bit but stores its handles (walked here, no GPU work).
    const uint64_t handles[2] = {0x11, 0x22};
    auto binds = Ref<CmdList>::adopt(new CmdList());
    // Stage 1, first slot 3 and two handles, so slots 3 and 4 receive 0x11 and 0x22.
    write_bind_textures(*binds, kOpBindTextures, 1, 3, 2, handles);
    // The list is walked directly on this thread, without a submission. This is possible because
    // the earlier submissions have been waited for and nothing else is using the replay state.
    run_list(replay_state(), *binds, 0);
    // The first walk raised the flag for new bindings. It is cleared here so that the second walk
    // shows whether binding equal handles raises it again.
    replay_state().bound_state_flags = 0;
    replay_state().textures[1][4] = 0x22; // the same handles bound
    run_list(replay_state(), *binds, 0);
    EXPECT_EQ(replay_state().bound_state_flags, 0u);
    // Only the second handle differs, so comparing just the first one would miss the change. The
    // flag must come up alone, with no other state bit beside it.
    const uint64_t other[2] = {0x11, 0x23};
    auto changed = Ref<CmdList>::adopt(new CmdList());
    write_bind_textures(*changed, kOpBindTextures, 1, 3, 2, other);
    run_list(replay_state(), *changed, 0);
    EXPECT_EQ(replay_state().bound_state_flags, uint32_t(kBoundDescriptors));
    EXPECT_EQ(replay_state().textures[1][4], 0x23u);

    // Bind buffers beyond the table, stage 5 and transform feedback.
    const BufferRange r[4] = {{0x1000, 16}, {0x2000, 16}, {0x3000, 16}, {0x4000, 16}};
    run([&](CmdList& l) {
        write_bind_buffers(l, 1, 0, 14, 4, r);
        write_bind_buffers(l, 1, 5, 0, 1, r);
        // The temporary vectors live only until the end of each statement, so the writers have to
        // copy the viewports into the list before they return.
        write_set_viewports(l, 0, 1, std::vector<Viewport>(1).data());
        write_set_viewports(l, 2, 3, std::vector<Viewport>(3).data());
        write_set_stencil(l, 0, 3, 9);
    });
    ReplayState& rs = replay_state();
    EXPECT_EQ(rs.uniform[0][14].address, 0x1000u);
    EXPECT_EQ(rs.uniform[0][15].address, 0x2000u);
    EXPECT_EQ(rs.uniform[5][0].address, 0x1000u);
    // The count is the highest slot set plus one: three viewports from slot 2 on end at slot 4,
    // which gives 5, even though slot 1 was never set.
    EXPECT_EQ(rs.viewport_count, 5u);
    // Face mask 3 selects both faces, so the one command stores 9 for each.
    EXPECT_EQ(rs.stencil[0][0], 9u);
    EXPECT_EQ(rs.stencil[0][1], 9u);
    // Stage 5 keeps its bindings, as `uniform[5][0]` shows, but must not add entries to the list
    // of changed slots, whose valid indices end at 175.
    for (uint16_t s : rs.changed_slots)
        EXPECT_LT(s, 176u) << "stage 5 lists nothing";
}

// Every command of commands.inc, one list each: its writer records one record of its opcode,
// the decoder prints it by its fields, and the replay runs its handler (seen by the counter the
// handler moves, the note an unimplemented one leaves, or nothing else noted).
TEST_F(Replay, EveryCommandOfTheListRecordsDecodesAndReplays) {
    // The rows share one context and run in order, and replay state carries over from one to the
    // next. Most rows use null objects or tiny ranges, which is enough for a handler to run
    // without real resources.
    start();
    const uint64_t b = base();
    const TextureViewDesc view = default_view();
    const float f4[4] = {0.5f, 0.5f, 1, 1}, f16[16] = {};
    const uint32_t u4[4] = {1, 2, 3, 4};
    const uint8_t state[24] = {1, 2, 3, 4};
    const BufferRange range{b, 64};
    // `unknown_list` is not registered in this test, so the CallCommands row covers a handle that
    // resolves to no list. It must neither replay anything nor count as a replay error.
    const uint64_t handle = 0x100001, unknown_list = 0x7777777000;
    const uint32_t attrib = 22;
    const uint64_t stream = 8;
    const Viewport vp{0, 0, 16, 16};
    const Scissor sc{0, 0, 16, 16};
    const DepthRange dr{0, 1};
    const CopyRegion region{0, 0, 0, 4, 4, 1};
    const uint8_t data[16] = {9, 9, 9, 9};
    // What a row's handler must leave behind: one step of one counter, bytes in the pool, or a new
    // note. A row marked `kNothing` must leave the five checked counters where they were.
    enum Moves { kNothing, kDraw, kDispatch, kClear, kCopy, kBarrier, kMemory, kNote };
    struct Row {
        uint16_t op;
        std::function<void(CmdList&)> write;
        Moves moves = kNothing;
    };
    // One entry per opcode, with two for SetRenderEnable because it has a plain and a conditional
    // writer. When an opcode is added, add a row here with the effect its handler has; the loop at
    // the end of the test fails until that is done.
    const std::vector<Row> rows = {
        {kOpNop, [](CmdList& l) { append(l, kOpNop, nullptr, 0, nullptr, 0); }},
        {kOpBindProgram, [](CmdList& l) { write_bind_program(l, nullptr, 1); }},
        {kOpBindBuffers, [&](CmdList& l) { write_bind_buffers(l, 1, 0, 0, 1, &range); }},
        {kOpBindTextures, [&](CmdList& l) { write_bind_textures(l, kOpBindTextures, 0, 0, 1, &handle); }},
        {kOpBindImages, [&](CmdList& l) { write_bind_textures(l, kOpBindImages, 0, 0, 1, &handle); }},
        {kOpBindVertexAttribs, [&](CmdList& l) { write_bind_vertex_attribs(l, 1, &attrib); }},
        {kOpBindVertexStreams, [&](CmdList& l) { write_bind_vertex_streams(l, 1, &stream); }},
        {kOpBindBlend, [&](CmdList& l) { write_bind_state(l, kOpBindBlend, state, 8); }},
        {kOpBindColor, [&](CmdList& l) { write_bind_state(l, kOpBindColor, state, 4); }},
        {kOpBindChannelMask, [&](CmdList& l) { write_bind_state(l, kOpBindChannelMask, state, 4); }},
        {kOpBindDepthStencil, [&](CmdList& l) { write_bind_state(l, kOpBindDepthStencil, state, 8); }},
        {kOpBindPolygon, [&](CmdList& l) { write_bind_state(l, kOpBindPolygon, state, 4); }},
        {kOpBindMultisample, [&](CmdList& l) { write_bind_state(l, kOpBindMultisample, state, 24); }},
        {kOpSetTexturePool, [](CmdList& l) { write_set_pool(l, kOpSetTexturePool, nullptr); }},
        {kOpSetSamplerPool, [](CmdList& l) { write_set_pool(l, kOpSetSamplerPool, nullptr); }},
        {kOpSetViewports, [&](CmdList& l) { write_set_viewports(l, 0, 1, &vp); }},
        {kOpSetScissors, [&](CmdList& l) { write_set_scissors(l, 0, 1, &sc); }},
        {kOpSetDepthRanges, [&](CmdList& l) { write_set_depth_ranges(l, 0, 1, &dr); }},
        {kOpSetDepthBounds, [](CmdList& l) { write_set_depth_bounds(l, 1, 0.25f, 0.75f); }},
        {kOpSetStencil, [](CmdList& l) { write_set_stencil(l, 0, 3, 1); }},
        {kOpSetBlendColor, [&](CmdList& l) { write_set_blend_color(l, f4); }},
        {kOpSetPointSize, [](CmdList& l) { write_float(l, kOpSetPointSize, 2); }},
        {kOpSetLineWidth, [](CmdList& l) { write_float(l, kOpSetLineWidth, 1); }},
        {kOpSetPolygonOffsetClamp, [](CmdList& l) { write_set_polygon_offset_clamp(l, 1, 1, 0); }},
        {kOpSetAlphaRef, [](CmdList& l) { write_float(l, kOpSetAlphaRef, 0.5f); }},
        {kOpSetSampleMask, [](CmdList& l) { write_word(l, kOpSetSampleMask, 0xFFFF); }},
        {kOpSetRasterizerDiscard, [](CmdList& l) { write_word(l, kOpSetRasterizerDiscard, 0); }},
        {kOpSetDepthClamp, [](CmdList& l) { write_word(l, kOpSetDepthClamp, 0); }},
        {kOpSetPrimitiveRestart, [](CmdList& l) { write_set_primitive_restart(l, 1, 0xFFFF); }},
        {kOpSetPatchSize, [](CmdList& l) { write_word(l, kOpSetPatchSize, 3); }},
        {kOpSetTessLevels, [&](CmdList& l) { write_set_tess_levels(l, 1, f4); }},
        {kOpSetRenderEnable, [](CmdList& l) { write_set_render_enable(l, 1); }},
        {kOpSetRenderEnable, [&](CmdList& l) { write_set_render_enable_conditional(l, 0, 0); }},
        {kOpSetRenderTargets, [](CmdList& l) { write_set_render_targets(l, 0, nullptr, TargetArg{}); }},
        {kOpSetCoverageModulationTable, [&](CmdList& l) { write_set_coverage_modulation_table(l, f16); }},
        {kOpSetConservativeRaster, [](CmdList& l) { write_word(l, kOpSetConservativeRaster, 0); }},
        {kOpDrawArrays, [](CmdList& l) { write_draw_arrays(l, 4, 0, 3, 0, 1); }, kDraw},
        {kOpDrawElements, [&](CmdList& l) { write_draw_elements(l, 4, 2, 3, 1, 0, 0, b); }, kDraw},
        {kOpDrawIndirect,
         [&](CmdList& l) {
             IndirectDraw d;
             d.mode = 4;
             d.indirect_buffer = b;
             write_draw_indirect(l, d);
         },
         kDraw},
        {kOpDrawTexture, [&](CmdList& l) { write_draw_texture(l, handle, f4, nullptr); }, kNote},
        {kOpClearColor, [&](CmdList& l) { write_clear_color(l, 0, 0, 0xF, u4); }},
        {kOpClearDepthStencil, [](CmdList& l) { write_clear_depth_stencil(l, 1, 1, 0, 0xFF); }},
        {kOpClearTexture, [&](CmdList& l) { write_clear_texture(l, TextureSide{}, 0, 0xF, u4); }},
        {kOpClearBuffer, [&](CmdList& l) { write_clear_buffer(l, b + 0x100, 16, 7); }, kClear},
        {kOpCopyBufferToBuffer, [&](CmdList& l) { write_copy_buffer_to_buffer(l, b, b + 0x200, 16, 0); },
         kCopy},
        {kOpCopyBufferToTexture,
         [&](CmdList& l) {
             write_copy_buffer_texture(l, kOpCopyBufferToTexture, b, TextureSide{nullptr, &view, &region}, 0,
                                       0, 0);
         }},
        {kOpCopyTextureToBuffer,
         [&](CmdList& l) {
             write_copy_buffer_texture(l, kOpCopyTextureToBuffer, b, TextureSide{}, 0, 0, 0);
         }},
        {kOpCopyTextureToTexture,
         [](CmdList& l) { write_copy_texture_to_texture(l, TextureSide{}, TextureSide{}, 0); }},
        {kOpDownsample, [](CmdList& l) { write_downsample(l, nullptr, nullptr, nullptr, nullptr); }},
        {kOpUpdateUniformBuffer,
         [&](CmdList& l) { write_update_uniform_buffer(l, b + 0x300, 0x100, 0, 16, data); }, kMemory},
        {kOpDispatch, [](CmdList& l) { write_dispatch(l, 1, 1, 1); }, kDispatch},
        {kOpDispatchIndirect, [&](CmdList& l) { write_dispatch_indirect(l, b); }, kDispatch},
        {kOpReportCounter, [&](CmdList& l) { write_report(l, kOpReportCounter, 0, b + 0x400); }},
        {kOpReportValue, [&](CmdList& l) { write_report(l, kOpReportValue, 5, b + 0x500); }, kMemory},
        {kOpResetCounter, [](CmdList& l) { write_report(l, kOpResetCounter, 13, 0); }},
        {kOpBarrier, [](CmdList& l) { write_barrier(l, 0); }, kBarrier},
        {kOpFenceSync, [](CmdList& l) { write_fence_sync(l, nullptr, 0, 0); }},
        {kOpWaitSync, [](CmdList& l) { write_wait_sync(l, nullptr); }},
        {kOpSignalEvent, [](CmdList& l) { write_signal_event(l, nullptr, 0, 0, 0, 1); }},
        {kOpWaitEvent, [](CmdList& l) { write_wait_event(l, nullptr, 0, 1); }, kNote},
        {kOpCallCommands, [&](CmdList& l) { write_call_commands(l, 1, &unknown_list); }},
        {kOpDiscardColor, [](CmdList& l) { write_word(l, kOpDiscardColor, 0); }},
        {kOpDiscardDepthStencil, [](CmdList& l) { write_empty(l, kOpDiscardDepthStencil); }},
        {kOpResolveDepth, [](CmdList& l) { write_empty(l, kOpResolveDepth); }, kNote},
        {kOpBeginXfb, [&](CmdList& l) { write_xfb(l, kOpBeginXfb, b + 0x600); }},
        {kOpPauseXfb, [&](CmdList& l) { write_xfb(l, kOpPauseXfb, b + 0x600); }},
        {kOpResumeXfb, [&](CmdList& l) { write_xfb(l, kOpResumeXfb, b + 0x600); }},
        {kOpEndXfb, [&](CmdList& l) { write_xfb(l, kOpEndXfb, b + 0x600); }},
        {kOpDrawXfb, [&](CmdList& l) { write_draw_xfb(l, 4, b + 0x600); }, kDraw},
        {kOpPushDebugGroup, [](CmdList& l) { write_push_debug_group(l, 1, "group"); }},
        {kOpPopDebugGroup, [](CmdList& l) { write_pop_debug_group(l, 1); }},
        {kOpEvaluateDlss, [](CmdList& l) { write_evaluate_dlss(l, nullptr); }},
        {kOpPushConstants, [&](CmdList& l) { write_push_constants(l, 0, 0, 0, 16, data, 0); }},
    };
    std::array<int, kOpCount> seen{};
    for (const Row& r : rows) {
        const std::string name = opcode_name(r.op);
        auto l = Ref<CmdList>::adopt(new CmdList());
        r.write(*l);
        // The header is read only after the size is known to cover it, and by memcpy, since the
        // byte buffer promises no alignment for the struct.
        ASSERT_GE(l->bytes.size(), sizeof(RecordHeader)) << name;
        RecordHeader h;
        std::memcpy(&h, l->bytes.data(), sizeof h);
        EXPECT_EQ(h.opcode, r.op) << name;
        // The header's size equals the whole list, which proves that the writer emitted exactly
        // one record and counted its payload in it.
        EXPECT_EQ(h.size, l->bytes.size()) << name << ": one record";
        seen[r.op] = 1;

        const std::string text = decode_cmd_list(*l);
        // The text must begin with offset 0000 and the opcode's name, and " ?" must not appear, so
        // a decoder without a case for this opcode or for one of its fields fails here.
        EXPECT_EQ(text.rfind("0000 " + name + " ", 0), 0u) << text;
        EXPECT_EQ(text.find(" ?"), std::string::npos) << text;

        // The counters are copied by value before the submission; a reference would move along
        // with them and every difference would be 0.
        const GpuCounterValues before = gpu_counters();
        const std::string notes = describe_unsupported();
        const uint64_t errors = replay_error_count();
        // Clears 0x300 to 0x5FF, which covers the targets of both memory rows. Otherwise the bytes
        // of an earlier row could satisfy the check of a later one.
        std::memset(block + 0x300, 0, 0x300);
        std::vector<Ref<CmdList>> v{l};
        ASSERT_TRUE(wait_serial(submit(v))) << name;
        const GpuCounterValues after = gpu_counters();
        auto moved = [&](GpuCounter c) { return after[c] - before[c]; };
        EXPECT_EQ(replay_error_count(), errors) << name;
        // No program is bound, so a draw may be skipped instead of issued. The sum of both
        // counters must rise by exactly one for a draw row and stay put for the others.
        EXPECT_EQ(moved(kCntDraws) + moved(kCntDrawsSkipped), r.moves == kDraw ? 1u : 0u) << name;
        EXPECT_EQ(moved(kCntDispatches), r.moves == kDispatch ? 1u : 0u) << name;
        EXPECT_EQ(moved(kCntClears), r.moves == kClear ? 1u : 0u) << name;
        EXPECT_EQ(moved(kCntCopies), r.moves == kCopy ? 1u : 0u) << name;
        EXPECT_EQ(moved(kCntGameBarriers), r.moves == kBarrier ? 1u : 0u) << name;
        if (r.moves == kMemory) {
            EXPECT_NE(u64_at(0x300) | u64_at(0x500), 0u) << name;
        }
        // The description of unsupported commands has to change, so each note row must be the
        // first in the test to use its feature.
        if (r.moves == kNote) {
            EXPECT_NE(describe_unsupported(), notes) << name;
        }
    }
    // Guards the table itself: it walks all opcodes below `kOpCount` and names each one without a
    // row.
    for (uint16_t op = 0; op < kOpCount; ++op)
        EXPECT_TRUE(seen[op]) << "no row for " << opcode_name(op);
}

TEST_F(Replay, BadListsEndWithOneErrorAndLaterListsReplay) {
    start();
    auto bad = Ref<CmdList>::adopt(new CmdList());
    write_report(*bad, kOpReportValue, 1, base() + 0x80);
    // A header that claims 4 bytes is shorter than the header itself. The replay cannot find the
    // next record from such a size, so it has to give up on the list: the report before it is
    // written, the one after it is not.
    const RecordHeader h{kOpReportValue, 0, 4};
    bad->bytes.append(reinterpret_cast<const uint8_t*>(&h), sizeof h);
    write_report(*bad, kOpReportValue, 2, base() + 0x90);
    auto good = Ref<CmdList>::adopt(new CmdList());
    write_report(*good, kOpReportValue, 3, base() + 0xA0);
    // A CallCommands whose count runs past its record.
    auto counted = Ref<CmdList>::adopt(new CmdList());
    const uint64_t none = 0;
    write_call_commands(*counted, 1, &none);
    const uint32_t many = 255;
    // The count follows the 8-byte header. Raising it from 1 to 255 leaves the record's size
    // unchanged, so reading that many handles would run past the record.
    std::memcpy(const_cast<uint8_t*>(counted->bytes.data()) + 8, &many, 4);
    const BufferRange one{0x1000, 16};
    write_bind_buffers(*counted, 1, 0, 0, 1, &one);
    // The bind record is the last 32 bytes of the list and its count sits at offset 12 inside it.
    // Both offsets follow the record layout and must be adjusted if that layout changes.
    std::memcpy(const_cast<uint8_t*>(counted->bytes.data()) + counted->bytes.size() - 32 + 12, &many, 4);
    // The good list comes last in the same submission, so its report shows that an error ends at
    // most its own list.
    std::vector<Ref<CmdList>> v{bad, counted, good};
    ASSERT_TRUE(wait_serial(submit(v)));
    EXPECT_EQ(u64_at(0x80), 1u);
    EXPECT_EQ(u64_at(0x90), 0x5555555555555555ull) << "the rest of the bad list is skipped";
    EXPECT_EQ(u64_at(0xA0), 3u);
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "has size 4, outside 8.."), 1u) << log;
    EXPECT_EQ(count_of(log, "CallCommands lists more handles than its record holds"), 1u);
    // This record follows the broken CallCommands in the same list, so its error also shows that a
    // wrong count, unlike a wrong size, does not stop the walk.
    EXPECT_EQ(count_of(log, "a state command counts more entries than its record holds"), 1u);
}

TEST_F(ReplayTextures, CopiesBlitsResolvesAndScissoredClears) {
    const std::vector<std::vector<std::tuple<const char*, const char*, const char*>>> switches = {
        {},
        {{"nvn", "pass_barriers", "full"}},
        {{"nvn", "narrow_copy_barriers", "false"}},
        {{"nvn", "narrow_transfer_pass_ends", "true"}},
    };
    for (const auto& sw : switches) {
        for (auto& [sec, k, v] : sw)
            gputest::set_setting(sec, k, v);
        textures.clear();
        start_textures();
        constexpr int W = 16, H = 8;
        // Rows are 80 bytes apart while 16 texels of 4 bytes fill only 64. The 16 padding bytes
        // carry pattern values too, so an upload that ignored the stride would shift every row
        // after the first.
        std::vector<uint8_t> src(80 * H), expect;
        pattern(src.data(), src.size(), 11);
        std::memcpy(block + 0x8000, src.data(), src.size());
        // Drops the padding: it takes the first 64 bytes of each row and packs them together, 512
        // bytes in all, which is the form a read-back with stride 0 has.
        auto rows_of = [&](const uint8_t* p, size_t stride) {
            std::vector<uint8_t> out;
            for (int y = 0; y < H; ++y)
                out.insert(out.end(), p + stride * y, p + stride * y + 4 * W);
            return out;
        };
        const std::vector<uint8_t> image = rows_of(src.data(), 80);
        auto read = [&](uint64_t offset, size_t n) {
            return std::vector<uint8_t>(block + offset, block + offset + n);
        };

        Texture* a = texture(W, H);
        Texture* b = texture(W, H);
        Texture* c2 = texture(W, H);
        Texture* depth = texture(W, H, 52);
        Texture* ms = texture(W, H, 37, 4);
        Texture* resolved = texture(W, H);
        const float red[4] = {1, 0, 0, 1};
        uint32_t red_words[4];
        // Clear colours are recorded as raw 32-bit words, so the bits of the floats are copied
        // over; a numeric conversion would turn 1.0 into the integer 1.
        std::memcpy(red_words, red, 16);
        // Everything goes into one list, so uploads, blits, clears and read-backs have to be
        // ordered by the replay's own barriers. Each result is copied to its own offset, 0x1000
        // apart, and examined after the run.
        run([&](CmdList& l) {
            // Round trip with a row stride of 80 bytes in, tightly packed out.
            write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + 0x8000, {a}, 0, 80, 0);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x9000, {a}, 0, 0, 0);
            // Mirror X into b.
            write_copy_texture_to_texture(l, {a}, {b}, 4);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xA000, {b}, 0, 0, 0);
            // A scissored clear of c2 over the pattern.
            write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + 0x8000, {c2}, 0, 80, 0);
            TargetArg target{c2, nullptr};
            write_set_render_targets(l, 1, &target, TargetArg{depth, nullptr});
            // Covers x 4 to 11 and y 2 to 5. The clears of colour and depth that follow are both
            // limited to it.
            const Scissor sc{4, 2, 8, 4};
            write_set_scissors(l, 0, 1, &sc);
            write_clear_color(l, 0, 0, 0xF, red_words);
            write_clear_depth_stencil(l, 0.25f, 1, 0, 0);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xB000, {c2}, 0, 0, 0);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xC000, {depth}, 0, 0, 0);
            // A 4x target cleared whole, resolved into a single-sampled texture.
            TargetArg ms_target{ms, nullptr};
            write_set_render_targets(l, 1, &ms_target, TargetArg{});
            // The scissor stays set across commands and target changes, so it has to be widened to
            // the full 16 by 8 here. Otherwise only the small rectangle of the 4x target would be
            // cleared and the resolve would not come out all red.
            const Scissor whole{0, 0, W, H};
            write_set_scissors(l, 0, 1, &whole);
            write_clear_color(l, 0, 0, 0xF, red_words);
            write_downsample(l, ms, resolved, nullptr, nullptr);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xD000, {resolved}, 0, 0, 0);
            // A ClearTexture of a sub-region clears that region only.
            const CopyRegion region{2, 1, 0, 4, 3, 1};
            write_clear_texture(l, {a, nullptr, &region}, 0, 0xF, red_words);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xE000, {a}, 0, 0, 0);
        });
        EXPECT_EQ(read(0x9000, image.size()), image) << "round trip, switches " << sw.size();
        // The expected mirror image swaps whole texels: column x takes column 15 - x of the same
        // row, with its four bytes in unchanged order.
        std::vector<uint8_t> mirrored(image.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                std::memcpy(&mirrored[4 * (y * W + x)], &image[4 * (y * W + (W - 1 - x))], 4);
        EXPECT_EQ(read(0xA000, image.size()), mirrored) << "mirror X";
        std::vector<uint8_t> cleared = image;
        std::vector<float> depths(W * H, 0.0f);
        for (int y = 2; y < 6; ++y)
            for (int x = 4; x < 12; ++x) {
                const uint8_t px[4] = {0xFF, 0, 0, 0xFF};
                std::memcpy(&cleared[4 * (y * W + x)], px, 4);
            }
        EXPECT_EQ(read(0xB000, image.size()), cleared) << "scissored colour clear";
        // Only the cleared rectangle is compared. Nothing in the list gives the other depth texels
        // a value, so their contents are not part of the expectation.
        std::vector<float> seen(W * H);
        std::memcpy(seen.data(), block + 0xC000, 4 * W * H);
        for (int y = 2; y < 6; ++y)
            for (int x = 4; x < 12; ++x)
                EXPECT_EQ(seen[y * W + x], 0.25f) << x << "," << y;
        const std::vector<uint8_t> all_red = [&] {
            std::vector<uint8_t> v(4 * W * H);
            for (int i = 0; i < W * H; ++i) {
                const uint8_t px[4] = {0xFF, 0, 0, 0xFF};
                std::memcpy(&v[4 * i], px, 4);
            }
            return v;
        }();
        EXPECT_EQ(read(0xD000, all_red.size()), all_red) << "resolved 4x target";
        std::vector<uint8_t> region_cleared = image;
        for (int y = 1; y < 4; ++y)
            for (int x = 2; x < 6; ++x)
                std::memcpy(&region_cleared[4 * (y * W + x)], all_red.data(), 4);
        EXPECT_EQ(read(0xE000, image.size()), region_cleared) << "sub-region texture clear";
        // Textures are released first, then the render jobs are drained, and only then does the
        // context go down. The validation statistics come last so that errors raised by releasing
        // the images count as well.
        textures.clear();
        drain_render_jobs();
        tear_down_gpu_context();
        for (auto& [sec, k, v] : sw)
            gputest::set_setting(sec, k, nullptr);
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        ASSERT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    }
}

// Writes into one image that follow each other with no layout change between them: two whole
// clears, a buffer copy over a clear, two region clears. Each must wait for the one before
// (synchronization validation reports a write-after-write hazard otherwise), and the last
// write wins.
TEST_F(ReplayTextures, BackToBackWritesOfOneImageAreOrdered) {
    // Both settings of the narrowed copy barriers must order the writes, because a narrower
    // barrier may still not drop the dependency on the preceding write.
    for (const char* narrow : {"true", "false"}) {
        gputest::set_setting("nvn", "narrow_copy_barriers", narrow);
        textures.clear();
        start_textures();
        constexpr int W = 8, H = 4;
        Texture* a = texture(W, H);
        Texture* b = texture(W, H);
        Texture* c2 = texture(W, H);
        // Gives the bit patterns of an opaque colour's four floats, the form in which the clear
        // command records its words.
        auto words = [](float r, float g, float bl) {
            std::array<uint32_t, 4> w;
            const float v[4] = {r, g, bl, 1};
            std::memcpy(w.data(), v, 16);
            return w;
        };
        const auto red = words(1, 0, 0), green = words(0, 1, 0), blue = words(0, 0, 1);
        std::vector<uint8_t> src(4 * W * H);
        pattern(src.data(), src.size(), 5);
        std::memcpy(block + 0x8000, src.data(), src.size());
        // `left` is columns 0 to 3 of all four rows, and `left_top` is the upper two rows of it.
        // The second region lies inside the first, so the two clears really write the same texels.
        const CopyRegion left{0, 0, 0, 4, H, 1}, left_top{0, 0, 0, 4, 2, 1};
        run([&](CmdList& l) {
            write_clear_texture(l, {a, nullptr, nullptr}, 0, 0xF, red.data());
            write_clear_texture(l, {a, nullptr, nullptr}, 0, 0xF, green.data());
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x9000, {a}, 0, 0, 0);
            write_clear_texture(l, {b, nullptr, nullptr}, 0, 0xF, red.data());
            // This replaces every texel of the red clear just before it. Any red left in the
            // read-back at 0xA000 would mean the two writes ran in the wrong order.
            write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + 0x8000, {b}, 0, 0, 0);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xA000, {b}, 0, 0, 0);
            write_clear_texture(l, {c2, nullptr, &left}, 0, 0xF, red.data());
            write_clear_texture(l, {c2, nullptr, &left_top}, 0, 0xF, blue.data());
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xB000, {c2}, 0, 0, 0);
        });
        auto pixel = [&](uint64_t at, int x, int y) {
            std::array<uint8_t, 4> p;
            std::memcpy(p.data(), block + at + 4 * (y * W + x), 4);
            return p;
        };
        using P = std::array<uint8_t, 4>;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                EXPECT_EQ(pixel(0x9000, x, y), (P{0, 0xFF, 0, 0xFF})) << "second clear, " << x << "," << y;
                P copied;
                std::memcpy(copied.data(), &src[4 * (y * W + x)], 4);
                EXPECT_EQ(pixel(0xA000, x, y), copied) << "copy over a clear";
            }
        // Texel 1, 0 lies in both regions and must show the later blue; texel 1, 3 lies in the
        // larger region only and stays red. The right half of the image is never written and
        // therefore not examined.
        EXPECT_EQ(pixel(0xB000, 1, 0), (P{0, 0, 0xFF, 0xFF})) << "region clears: the second wins";
        EXPECT_EQ(pixel(0xB000, 1, 3), (P{0xFF, 0, 0, 0xFF}));
        textures.clear();
        drain_render_jobs();
        tear_down_gpu_context();
        gputest::set_setting("nvn", "narrow_copy_barriers", nullptr);
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        ASSERT_EQ(v.errors + v.warnings, 0u) << "narrow copy barriers " << narrow << ": " << v.first_error;
    }
}

TEST(ReplayTables, ReasonOverflowRatesAndLayoutMasks) {
    BarrierReasonTable t;
    static const char* const site = "site";
    // Three hundred distinct reasons go into a table that holds 256. The 44 that find no place are
    // counted as overflow, and the total still includes them.
    for (uint32_t line = 1; line <= 300; ++line)
        t.count(site, line);
    EXPECT_EQ(t.overflow.load(), 44u);
    EXPECT_EQ(t.total(), 300u);
    t.count(site, 1);
    EXPECT_EQ(t.count_of("site", 1), 2u) << "the same site and line count as one reason";

    // Thirteen sites give twelve entries and ", ...".
    BarrierReasonTable& full = reason_table(kFullBarriers);
    // The table is shared by the whole process and may hold counts from earlier tests.
    // `reason_rates` reports what was added since its previous call, so this first call discards
    // the old counts and its text is ignored.
    std::string drain;
    reason_rates(kFullBarriers, 1, drain);
    static const char* const names[13] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
    // Site number i is counted i + 1 times, so the counts run from 1 for "a" to 13 for "m", 91 in
    // all. The distinct counts make the sort order unambiguous.
    for (uint32_t i = 0; i < 13; ++i)
        for (uint32_t n = 0; n <= i; ++n)
            full.count(names[i], 10 + i);
    std::string text;
    // Over 2 frames, 91 counts give 45.5 per frame. The largest comes first: "m" with 13 gives
    // 6.5, then "l" with 12 gives 6.0. The smallest, "a", is the one replaced by the dots.
    reason_rates(kFullBarriers, 2, text);
    EXPECT_EQ(text.rfind("45.5/frame: m:22 6.5, l:21 6.0", 0), 0u) << text;
    EXPECT_EQ(count_of(text, ":"), 13u) << text; // the heading and twelve entries
    EXPECT_NE(text.find(", ..."), std::string::npos);
    std::string none;
    // Nothing was counted since the last call, so the total is 0.0 and no entries follow.
    reason_rates(kFullBarriers, 2, none);
    EXPECT_EQ(none, "0.0/frame:");

    // Layout rows: tracked from colour attachment to sampled, and the generic row.
    const LayoutMasks c = layout_masks(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    const LayoutMasks s = layout_masks(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(c.src_stages, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT);
    EXPECT_EQ(c.src_access, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    EXPECT_EQ(s.dst_stages, VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT |
                                VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT |
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    EXPECT_EQ(s.dst_access, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    // The present layout stands for those without a row of their own. They get the broadest masks,
    // all commands with any memory access, which are correct for any use and merely cost more
    // waiting.
    const LayoutMasks g = layout_masks(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    EXPECT_EQ(g.src_stages, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    EXPECT_EQ(g.src_access, VK_ACCESS_2_MEMORY_WRITE_BIT);
    EXPECT_EQ(g.dst_access, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

TEST(ReplayTables, LoadingDetectorSwitchesPacing) {
    const auto log = vktest::open_test_log();
    LoadingDetector& d = loading_detector();
    // The detector is shared by the process, so it starts from a fresh value here; otherwise
    // earlier checks would decide how the first gap is judged. Times are in nanoseconds and the
    // draw count is a running total, hence the sums in the calls.
    d = LoadingDetector{};
    const uint64_t ms = 1000000;
    // A stall, then three low-draw checks close together: pacing goes off at the third.
    uint64_t t = 10000 * ms, draws = 0;
    loading_check(1, draws += 5, t);
    EXPECT_FALSE(d.unpaced);
    loading_check(2, draws += 5, t += 16 * ms);
    EXPECT_FALSE(d.unpaced);
    loading_check(3, draws += 5, t += 16 * ms);
    EXPECT_TRUE(d.unpaced);
    EXPECT_TRUE(nvn::pacing_off_for_loading());
    // The present number has not moved, so the check leaves its baseline at 15 draws. The 50 draws
    // are carried over to the next present, where 81 - 15 gives the 66 draws seen in the log.
    loading_check(3, draws += 50, t += 16 * ms); // same present: measured with the next one
    EXPECT_TRUE(d.unpaced);
    // 16 draws per present switch it back on.
    loading_check(4, draws += 16, t += 16 * ms);
    EXPECT_FALSE(d.unpaced);
    EXPECT_EQ(d.resume_present, 4u);
    // Low again within 1.5 s of the stall: off at the third low check, on once 1.5 s have passed.
    uint64_t p = 4;
    loading_check(++p, draws += 2, t += 16 * ms);
    loading_check(++p, draws += 2, t += 16 * ms);
    EXPECT_FALSE(d.unpaced);
    loading_check(++p, draws += 2, t += 16 * ms);
    EXPECT_TRUE(d.unpaced);
    // Checks come 16 ms apart and the loop stops before one would reach 1500 ms after the stall.
    // Its last check is at 1488 ms, with pacing still off; the one after the loop is at 1504 ms
    // and turns pacing on although the draw count is still low.
    while (t + 16 * ms - 10000 * ms < 1500 * ms) {
        loading_check(++p, draws += 2, t += 16 * ms);
        ASSERT_TRUE(d.unpaced) << p;
    }
    loading_check(++p, draws += 2, t += 16 * ms);
    EXPECT_FALSE(d.unpaced);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(count_of(text, "pacing off: loading (present 3, 5 draws)"), 1u) << text;
    EXPECT_EQ(count_of(text, "pacing on (present 4, 66 draws)"), 1u) << text;
    // Two switches off and two on. A detector that logged on every check instead of on each change
    // would exceed this count.
    EXPECT_EQ(count_of(text, "pacing "), 4u) << text;
    // The pacing flag is global to the process, so it is cleared for the tests that run after this
    // one.
    nvn::set_pacing_off_for_loading(false);
}

TEST(ReplayTables, SmallUtilities) {
    // Render area of the viewports.
    struct Case {
        std::vector<std::array<float, 4>> viewports;
        uint32_t width, height;
    };
    // Each viewport is x, y, width, height, and the result is the furthest edge. 640 + 1280 gives
    // 1920. A negative width counts by its size, so 100 and -800 give 900. Half a pixel rounds up
    // to 1, and 20000 is cut to the limit of 16384.
    const Case cases[] = {
        {{}, 0, 0},
        {{{0, 0, 1280, 720}, {640, 0, 1280, 720}}, 1920, 720},
        {{{100, 0, -800, 10}}, 900, 10},
        {{{0, 0, 0.5f, 1}}, 1, 1},
        {{{0, 0, 20000, 100}}, 16384, 100},
    };
    for (const Case& c : cases) {
        float v[16][4] = {};
        for (size_t i = 0; i < c.viewports.size(); ++i)
            std::memcpy(v[i], c.viewports[i].data(), 16);
        const Extent2 e = viewport_extent_of(v, uint32_t(c.viewports.size()), 16384, 16384);
        EXPECT_EQ(e.width, c.width) << c.viewports.size();
        EXPECT_EQ(e.height, c.height);
    }
    // A swizzle of 7 counts one replay error and gives the identity; format ids outside 1..156.
    TextureDesc desc;
    TargetDesc target{};
    target.has_view = 1;
    target.view = default_view();
    target.view.has_swizzle = 1;
    target.view.swizzle_r = 7;
    target.view.has_format = 1;
    // 157 is the first id past the valid range. It yields format 0 without counting an error, so
    // the single error expected below comes from the swizzle alone.
    target.view.format = 157;
    ViewRequest r;
    const uint64_t errors = replay_error_count();
    target_view_request(r, desc, target);
    EXPECT_EQ(replay_error_count() - errors, 1u);
    EXPECT_EQ(r.swizzle.r, VK_COMPONENT_SWIZZLE_IDENTITY);
    EXPECT_EQ(r.swizzle.g, VK_COMPONENT_SWIZZLE_G);
    EXPECT_EQ(r.format, 0u);
    EXPECT_EQ(r.depth_stencil_mode, 1) << "mode 0 asks for depth";
    // Twins.
    EXPECT_EQ(scaled_twin_format(VK_FORMAT_R8G8B8A8_UINT).format, uint32_t(VK_FORMAT_R8G8B8A8_USCALED));
    EXPECT_TRUE(scaled_twin_format(VK_FORMAT_R16_SINT).changed);
    // Vulkan has no scaled formats with 32-bit channels, so this format has no twin and comes back
    // unchanged.
    EXPECT_FALSE(scaled_twin_format(VK_FORMAT_R32_UINT).changed);
    EXPECT_EQ(scaled_twin_format_plain(VK_FORMAT_R32_UINT), uint32_t(VK_FORMAT_R32_UINT));
    // Settled after a loading screen.
    EXPECT_TRUE(settled_after(180, false, 0, 5));
    EXPECT_FALSE(settled_after(180, true, 0, 5));
    EXPECT_FALSE(settled_after(180, false, 100, 279));
    // The arguments are the presents to wait, whether loading is going on, the present at which it
    // ended and the current one. 279 - 100 is 179 and too early, 280 - 100 is 180 and enough. An
    // end of 0 means there was no loading screen, so there is nothing to wait for.
    EXPECT_TRUE(settled_after(180, false, 100, 280));
    // Slices: default alignment 16, so two of 100 bytes start at 0 and 112.
    SubmitSlot slot;
    static uint8_t upload[256];
    // A made-up handle: the slice allocator only hands out offsets and pointers, and the buffer is
    // never passed to Vulkan here.
    slot.upload.buffer = reinterpret_cast<VkBuffer>(uintptr_t(0x1000));
    slot.upload.mapped = upload;
    Frame f;
    f.replay = &replay_state();
    f.slot = &slot;
    EXPECT_EQ(alloc_staging_slice(f, 100, 0).offset, 0u);
    const StagingSlice second = alloc_staging_slice(f, 100, 0);
    // The first slice ends at 100, and the next multiple of 16 is 112. The mapped pointer moves by
    // the same offset, while the size stays at the 100 bytes asked for.
    EXPECT_EQ(second.offset, 112u);
    EXPECT_EQ(second.mapped, upload + 112);
    EXPECT_EQ(second.size, 100u);
    // The once-per-shape set stops taking keys at 4096.
    for (int i = 0; i < 4096; ++i)
        seen_first_time("shape " + std::to_string(i));
    // The answer is false although the key is new: a full set reports everything as already seen,
    // so whatever is done once per shape stops. The set stays full for the rest of the process,
    // which affects later tests that rely on a first sighting.
    EXPECT_FALSE(seen_first_time("a new shape"));
    // Cross-check reports: counted always, logged for the first 20 mismatches.
    const uint64_t checks = rt_check_count();
    // A matching check raises the number of checks only. The mismatch count is compared with 0
    // itself and not with an earlier reading, so this assumes that no mismatch was reported before
    // in the process.
    rt_check_report(true, "a");
    EXPECT_EQ(rt_check_count() - checks, 1u);
    EXPECT_EQ(rt_check_mismatches(), 0u);
}

} // namespace
