// The hook registry: ids, chain order and results of the three exports, table sizing, the
// counters, concurrent dispatch during registration, the ".sites" reader and the trace line.
#include "guest/hook_registry.h"
#include "guest/site_list.h"
#include "hooks_support.h"
#include "port/hook_frame_steps.h"

#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zelk;
using namespace zelk::port;

namespace {

std::vector<int> g_order;

int32_t record_and(GuestContext*, uint64_t, void* user) {
    int v = static_cast<int>(reinterpret_cast<intptr_t>(user));
    g_order.push_back(v);
    return v < 0 ? 1 : 0; // a negative tag answers "done"
}

void inline_record(GuestContext* ctx, uint64_t site, void* user) {
    g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(user)));
    ctx->x[0] += site & 0xF;
}

int32_t answer_zero(GuestContext*, uint64_t, void*) {
    return 0;
}

} // namespace

TEST(HookRegistry, IdsStartAtOneAndRefusalsUseNone) {
    EXPECT_EQ(add_hook(kHookInline, 0x7100000010, nullptr, answer_zero, nullptr), 0u); // kind 0 wants inline
    EXPECT_EQ(add_hook(kHookMid, 0x7100000010, inline_record, nullptr, nullptr), 0u);
    EXPECT_EQ(add_hook(7, 0x7100000010, inline_record, answer_zero, nullptr), 0u);
    EXPECT_EQ(hook_site_tables(), nullptr);
    EXPECT_EQ(add_midhook(0x7100000010, answer_zero, nullptr), 1u);
    EXPECT_EQ(add_entry_hook(0x7100000010, answer_zero, nullptr), 2u);
    EXPECT_TRUE(remove_hook(1));
    EXPECT_FALSE(remove_hook(1));
    EXPECT_FALSE(remove_hook(99));
    EXPECT_EQ(add_inline_hook(0x7100000010, inline_record, nullptr), 3u); // never reused
    EXPECT_EQ(hook_count(), 2u);
}

TEST(HookRegistry, MidhookChainRunsInRegistrationOrderUntilOneAnswers) {
    const uint64_t a = 0x7100001000;
    uint32_t first = add_midhook(a, record_and, reinterpret_cast<void*>(1));
    uint32_t second = add_midhook(a, record_and, reinterpret_cast<void*>(-2));
    uint32_t third = add_midhook(a, record_and, reinterpret_cast<void*>(3));
    GuestContext ctx{};
    EXPECT_EQ(nx_site_midhook(&ctx, a), 1);
    EXPECT_EQ(g_order, (std::vector<int>{1, -2}));
    EXPECT_EQ(hook_hits(first), 1u);
    EXPECT_EQ(hook_hits(second), 1u);
    EXPECT_EQ(hook_hits(third), 0u); // not called, not counted

    // Without the answering hook the whole chain runs and the export answers 0.
    ASSERT_TRUE(remove_hook(second));
    g_order.clear();
    EXPECT_EQ(nx_site_midhook(&ctx, a), 0);
    EXPECT_EQ(g_order, (std::vector<int>{1, 3}));
    // An entry export at the same address sees none of the kind-1 hooks.
    EXPECT_EQ(nx_hook_entry(&ctx, a), 0);
    EXPECT_EQ(g_order.size(), 2u);
}

TEST(HookRegistry, InlineHooksAllRunAndKindsStaySeparate) {
    const uint64_t a = 0x7100002004;
    add_inline_hook(a, inline_record, reinterpret_cast<void*>(10));
    add_midhook(0x7100003000, record_and, reinterpret_cast<void*>(-5));
    add_inline_hook(a, inline_record, reinterpret_cast<void*>(11));
    add_inline_hook(a, inline_record, reinterpret_cast<void*>(12));
    GuestContext ctx{};
    nx_site_inline(&ctx, a);
    EXPECT_EQ(g_order, (std::vector<int>{10, 11, 12}));
    EXPECT_EQ(ctx.x[0], 12u); // each callback saw and changed the same context
    // The inline hooks are invisible to the other exports at their address.
    EXPECT_EQ(nx_site_midhook(&ctx, a), 0);
    EXPECT_EQ(nx_hook_entry(&ctx, a), 0);
    EXPECT_EQ(nx_site_midhook(&ctx, 0x7100003000), 1);
}

TEST(HookRegistry, TablesStayAtMostHalfFullAndEmptyWhenTheLastHookGoes) {
    struct Case {
        int addresses;
        size_t slots;
    };
    uint64_t next = 0x7100100000;
    int added = 0;
    for (Case c : {Case{1, 16}, Case{3, 16}, Case{8, 16}, Case{9, 32}, Case{17, 64}, Case{100, 256}}) {
        for (; added < c.addresses; ++added, next += 4)
            add_entry_hook(next, answer_zero, nullptr);
        const HookTables* t = hook_site_tables();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kinds[kHookEntry].slots.size(), c.slots) << c.addresses << " addresses";
        EXPECT_EQ(t->kinds[kHookEntry].mask, c.slots - 1);
        EXPECT_TRUE(t->kinds[kHookMid].slots.empty());
    }
    // Several hooks at one address take one slot; the rest go to extras.
    add_entry_hook(0x7100100000, answer_zero, nullptr);
    EXPECT_EQ(hook_site_tables()->extras.size(), 1u);

    uint32_t only = add_midhook(0x7100200000, answer_zero, nullptr);
    ASSERT_TRUE(remove_hook(only));
    const HookTables* t = hook_site_tables();
    EXPECT_TRUE(t->kinds[kHookMid].slots.empty());
    EXPECT_EQ(t->kinds[kHookMid].mask, 0u);
    uint64_t before = hook_site_calls(kHookMid);
    GuestContext ctx{};
    EXPECT_EQ(nx_site_midhook(&ctx, 0x7100200000), 0);
    EXPECT_EQ(hook_site_calls(kHookMid), before + 1); // still counted
}

TEST(HookRegistry, ExportsCountEveryCallWithOrWithoutHooks) {
    GuestContext ctx{};
    for (int i = 0; i < 5; ++i)
        nx_site_inline(&ctx, 0x7100000000 + 4 * i);
    for (int i = 0; i < 3; ++i)
        nx_hook_entry(&ctx, 0x7100000000);
    EXPECT_EQ(hook_site_calls(kHookInline), 5u);
    EXPECT_EQ(hook_site_calls(kHookMid), 0u);
    EXPECT_EQ(hook_site_calls(kHookEntry), 3u);
}

// Eight threads dispatch at two fixed sites while another thread adds and removes hooks
// 10,000 times. The fixed chain must run in its order on every call (the first hook before
// the answering second, the third never), and the counters must add up.
namespace {
thread_local int t_step = 0;
std::atomic<uint64_t> g_misordered{0}, g_third_ran{0}, g_inline_runs{0};
int32_t chain_first(GuestContext*, uint64_t, void*) {
    t_step = 1;
    return 0;
}
int32_t chain_second(GuestContext*, uint64_t, void*) {
    if (t_step != 1) g_misordered.fetch_add(1);
    t_step = 0;
    return 1;
}
int32_t chain_third(GuestContext*, uint64_t, void*) {
    g_third_ran.fetch_add(1);
    return 0;
}
void count_inline(GuestContext*, uint64_t, void*) {
    g_inline_runs.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

TEST(HookRegistry, DispatchStaysConsistentWhileAnotherThreadRegisters) {
    const uint64_t mid = 0x7100400000, inl = 0x7100400010;
    uint32_t h1 = add_midhook(mid, chain_first, nullptr);
    uint32_t h2 = add_midhook(mid, chain_second, nullptr);
    add_inline_hook(inl, count_inline, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dispatched{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            GuestContext ctx{};
            uint64_t n = 0, ones = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                ones += static_cast<uint64_t>(nx_site_midhook(&ctx, mid));
                nx_site_inline(&ctx, inl);
                ++n;
            }
            dispatched.fetch_add(n);
            answered.fetch_add(ones);
        });
    for (int i = 0; i < 10000; ++i) {
        // Churn at the dispatched addresses (a later hook of the chain, a second inline
        // hook) and elsewhere, so the tables grow, shrink and move the slots.
        uint32_t late = add_midhook(mid, chain_third, nullptr);
        uint32_t other = add_entry_hook(0x7100500000 + 4 * (i % 64), answer_zero, nullptr);
        ASSERT_TRUE(remove_hook(late));
        ASSERT_TRUE(remove_hook(other));
    }
    stop.store(true);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(g_misordered.load(), 0u);
    EXPECT_EQ(g_third_ran.load(), 0u);
    EXPECT_EQ(answered.load(), dispatched.load());
    EXPECT_EQ(hook_hits(h1), dispatched.load());
    EXPECT_EQ(hook_hits(h2), dispatched.load());
    EXPECT_EQ(g_inline_runs.load(), dispatched.load());
    EXPECT_EQ(hook_site_calls(kHookMid), dispatched.load());
    EXPECT_EQ(hook_site_calls(kHookInline), dispatched.load());
    EXPECT_EQ(hook_count(), 3u);
}

TEST(SitesFile, EveryLineForm) {
    SitesList list;
    ASSERT_TRUE(read_sites_file(QORN_TEST_DIR "/fixtures_hooks/every_form.sites", list));
    EXPECT_TRUE(list.loaded);
    EXPECT_EQ(list.build_id, "EF56"); // the later @nsobid line wins, upper-cased
    std::set<std::pair<std::string, uint64_t>> want = {
        {"custom-kind", 0x10}, {"entryhook", 0x71000010a0}, {"entryhook", 0x7100200000},
        {"inline", 0},         {"inline", 0x71000010a0},    {"midhook", 0x71011eb084},
    };
    EXPECT_EQ(list.sites, want);

    // A second file adds to the same list; a CR before the line end and a last line without one.
    ASSERT_TRUE(read_sites_file(QORN_TEST_DIR "/fixtures_hooks/crlf_no_final_newline.sites", list));
    EXPECT_EQ(list.sites.count({"inline", 0x7100000004}), 1u);
    EXPECT_EQ(list.sites.count({"midhook", 0x7100000008}), 1u);
    EXPECT_EQ(list.build_id, "EF56");
}

TEST(SitesFile, MissingFileLeavesTheListAlone) {
    SitesList list;
    list.build_id = "KEEP";
    EXPECT_FALSE(read_sites_file(QORN_TEST_DIR "/fixtures_hooks/no_such.sites", list));
    EXPECT_FALSE(list.loaded);
    EXPECT_EQ(list.build_id, "KEEP");
}

TEST(SitesFile, LongTokensAreCutAsTheScanFormatCutsThem) {
    SitesList list;
    // 31 characters fill the kind; the rest of the word becomes the address token.
    parse_sites_text(std::string(31, 'k') + "abc\n", list);
    ASSERT_EQ(list.sites.size(), 1u);
    EXPECT_EQ(list.sites.begin()->first, std::string(31, 'k'));
    EXPECT_EQ(list.sites.begin()->second, 0xabcu);
}

TEST(TraceSite, LogsUpToTheLimitThenPowersOfTwo) {
    hooktest::LogCapture log;
    set_setting("diag", "trace_limit", "5");
    uint32_t count = 0;
    GuestContext ctx{};
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(trace_site_callback(&ctx, 0x7100000abc, &count), 0);
    EXPECT_EQ(count, 70u);
    std::string text = log.text();
    for (int n : {1, 2, 3, 4, 5, 8, 16, 32, 64})
        EXPECT_NE(text.find("site 7100000abc #" + std::to_string(n) + ":"), std::string::npos) << n;
    for (int n : {6, 7, 9, 33, 65})
        EXPECT_EQ(text.find("site 7100000abc #" + std::to_string(n) + ":"), std::string::npos) << n;
}

TEST(TraceSite, PeeksOnlyAlignedMappedGuestWords) {
    using namespace zelk::platform;
    hooktest::LogCapture log;
    const uint64_t page = 0x7000000000;
    ASSERT_TRUE(vmem_reserve(page, 0x2000));
    ASSERT_TRUE(vmem_commit(page, 0x1000, PageProt::read_write)); // the second page stays reserved
    auto* words = reinterpret_cast<uint64_t*>(page);
    words[0] = 0x1111;
    words[7] = 0x3838;
    struct Case {
        uint64_t x0;
        const char* want;
    } cases[] = {
        {page, "x0 7000000000 [x0] 1111 [x0+38] 3838 "},
        {page + 4, "x0 7000000004 [x0] 0 [x0+38] 0 "},      // not a multiple of 8
        {page - 8, "x0 6ffffffff8 [x0] 0 [x0+38] 0 "},      // below the window
        {page + 0x1000, "x0 7000001000 [x0] 0 [x0+38] 0 "}, // in the window but not mapped
    };
    uint32_t count = 0;
    for (const Case& c : cases) {
        GuestContext ctx{};
        ctx.x[0] = c.x0;
        trace_site_callback(&ctx, 0x7100000010, &count);
        EXPECT_TRUE(log.has(c.want)) << c.want;
    }
}

namespace {
std::vector<TracePeekItem> g_peeks;
const std::vector<TracePeekItem>& peek_list() {
    return g_peeks;
}
} // namespace

TEST(TraceSite, PeekListAppendsRegisterOffsetValues) {
    using namespace zelk::platform;
    hooktest::LogCapture log;
    const uint64_t page = 0x7000010000;
    ASSERT_TRUE(vmem_reserve(page, 0x1000));
    ASSERT_TRUE(vmem_commit(page, 0x1000, PageProt::read_write));
    reinterpret_cast<uint64_t*>(page)[2] = 0xabc;
    g_peeks = {{1, 0x10}, {31, -16}, {2, 0}};
    set_trace_peek_source(peek_list);
    GuestContext ctx{};
    ctx.x[1] = page;
    ctx.sp = page + 0x20;
    ctx.x[2] = 0x10; // not peekable
    uint32_t count = 0;
    trace_site_callback(&ctx, 0x7100000020, &count);
    EXPECT_TRUE(log.has("site 7100000020 #1 peek: x1+16=abc sp0-16=abc x2+0=0")) << log.text();
}

namespace {
int32_t frame_step_body(GuestContext* ctx, uint64_t, void*) {
    ctx->x[0] = 0xF5;
    return 1;
}
int32_t step_use_body(GuestContext* ctx, uint64_t, void* user) {
    ctx->x[1] = static_cast<const StepUseSite*>(user)->index;
    return 0;
}
} // namespace

TEST(FrameStepHooks, InstalledInTheClockOrderAndForwardedOnceBodiesArrive) {
    static const StepUseSite uses[2] = {{0x200, 1, 7, {}, 0.5f}, {0x300, 2, 9, {}, 1.0f}};
    FrameStepSites sites;
    sites.frame_step = 0x100;
    sites.step_uses = uses;
    sites.step_use_count = 2;
    sites.movie_real_time = 0x400; // render timings and stuck tracker: none
    std::vector<uint32_t> ids = {77};
    EXPECT_EQ(install_frame_step_site_hooks(sites, 0x7100000000, ids), 4u);
    EXPECT_EQ(ids, (std::vector<uint32_t>{77, 1, 2, 3, 4}));
    GuestContext ctx{};
    EXPECT_EQ(nx_hook_entry(&ctx, 0x7100000100), 0); // no body yet: the game's own code runs
    set_frame_step_hook_bodies({frame_step_body, step_use_body, nullptr, nullptr, nullptr});
    EXPECT_EQ(nx_hook_entry(&ctx, 0x7100000100), 1);
    EXPECT_EQ(ctx.x[0], 0xF5u);
    EXPECT_EQ(nx_site_midhook(&ctx, 0x7100000300), 0);
    EXPECT_EQ(ctx.x[1], 9u);
    EXPECT_EQ(nx_hook_entry(&ctx, 0x7100000400), 0);
    FrameStepSites none;
    EXPECT_EQ(install_frame_step_site_hooks(none, 0x7100000000, ids), 0u);
}
