// The other exports: system calls, imports, system registers, traps, store-exclusive
// diagnostics, catch frames and the HLE thunk table.
#include "core/config.h"
#include "guest/catch_frames.h"
#include "guest/guest_interface.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_module.h"
#include "iface_child.h"
#include "kernel/svc_table.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelk;

namespace {

// Calls the guest-facing entry points directly with a zeroed GuestContext and checks what comes
// back in x[0], in the counters and in the log. Cases that end the process or count log lines go
// through run_in_child, whose exit code and log text are then compared. A child that sees a wrong
// value itself leaves with 9, which differs from success and from the trap codes 2 and 3. The
// callbacks write different values to x[0], so the value tells which target ran. Expected totals
// and thunk addresses are absolute, so the tests need process-wide tables that no earlier test has
// filled.
void set_x0_7(GuestContext* c) {
    c->x[0] = 7;
}
void lifted_answer(GuestContext* c) {
    c->x[0] = 0x42;
}

} // namespace

TEST(GuestSvc, UnknownNumbersAnswer4201AndOnlyTableNumbersAreCounted) {
    kernel::register_svc_handlers();
    GuestContext c{};
    c.x[0] = 99;
    guest_svc(&c, 0x36); // does nothing at all
    EXPECT_EQ(c.x[0], 99u);
    // x[0] goes from 99 to 0 here, which proves that this call writes an answer, unlike 0x36
    // before it.
    guest_svc(&c, 0x32);
    EXPECT_EQ(c.x[0], 0u);
    guest_svc(&c, 0x38);
    EXPECT_EQ(c.x[0], 0x4201u);
    EXPECT_EQ(kernel::svc_count_for(0x38), 1u);
    guest_svc(&c, 256);
    EXPECT_EQ(c.x[0], 0x4201u);
    // The three are 0x36, 0x32 and 0x38. The number 256 gets the same 0x4201 answer but leaves
    // this total alone.
    EXPECT_EQ(kernel::svc_calls_total(), 3u) << "256 is not counted";
    kernel::register_svc(0x90, set_x0_7);
    guest_svc(&c, 0x90);
    EXPECT_EQ(c.x[0], 7u);
    // 0x38 and 256 are the two unknown kinds. 0x90 is not one, because its handler was registered
    // before the call.
    EXPECT_EQ(kernel::svc_unknown_kinds(), 2u);
    EXPECT_STREQ(kernel::svc_name(0x38), "?");
    EXPECT_STREQ(kernel::svc_name(0x21), "SendSyncRequest");
}

TEST(GuestSvc, UnknownSvcLogLinesStopAtTheLimitThenEveryThousandth) {
    ChildResult r = run_in_child([] {
        GuestContext c{};
        for (int i = 0; i < 2000; ++i)
            guest_svc(&c, 0x38);
        // The count is kept per number: 0x38 is far past its limit by now, yet the first 0x120
        // still gets a line marked #1.
        guest_svc(&c, 0x120);
    });
    EXPECT_EQ(count_of(r.log, "UNKNOWN SVC 0x38 (?)"), 102u) << "100, then #1000 and #2000";
    EXPECT_NE(r.log.find("UNKNOWN SVC 0x38 (?) #1000 "), std::string::npos);
    EXPECT_NE(r.log.find("UNKNOWN SVC 0x120 (?) #1 "), std::string::npos);
}

TEST(GuestRegisters, TimerRegistersAndOneWarningPerUnknownRegister) {
    GuestContext c{};
    EXPECT_EQ(guest_mrs(&c, 0xDF00), 19200000u);
    uint64_t t1 = guest_mrs(&c, 0xDF01);
    uint64_t t2 = guest_mrs(&c, 0xDF02);
    // Equal values pass, since two reads in a row may fall within the same tick.
    EXPECT_GE(t2, t1);
    ChildResult r = run_in_child([] {
        GuestContext c{};
        c.current_function = 0x7100001234;
        if (guest_mrs(&c, 0xC000) != 0) std::exit(9);
        if (guest_mrs(&c, 0xC000) != 0) std::exit(9);
        guest_msr(&c, 0xC000, 5);
        // The second write uses another value so that the log shows which one was reported: the
        // line must carry 0x5, from the first write.
        guest_msr(&c, 0xC000, 6);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_of(r.log, "MRS of system register 0xc000 (not modelled): returns 0 (in f_7100001234)"),
              1u);
    EXPECT_EQ(
        count_of(r.log, "MSR to system register 0xc000 = 0x5 (not modelled): ignored (in f_7100001234)"), 1u);
    // Leaves the value out of the pattern, so a second line for the write of 6 would be counted
    // too.
    EXPECT_EQ(count_of(r.log, "MSR to system register"), 1u);
}

TEST(GuestTraps, TrapAndUntranslatedInstructionEndWithTheirCodes) {
    ChildResult trap = run_in_child([] { guest_trap("bad thing", 0x77); });
    EXPECT_EQ(trap.exit_code, 2);
    EXPECT_NE(trap.log.find("GUEST TRAP: bad thing (0x77)"), std::string::npos) << trap.log;
    ChildResult unimpl = run_in_child([] { guest_unimpl(0x7100000040, 0xD503201F, "hint"); });
    EXPECT_EQ(unimpl.exit_code, 3);
    EXPECT_NE(unimpl.log.find("UNTRANSLATED INSTRUCTION at 0x7100000040: d503201f (hint)"), std::string::npos)
        << unimpl.log;
    ChildResult sink = run_in_child([] {
        // _Exit ends the child inside the sink, so 40 can only appear if the sink runs before the
        // trap's own exit with 2. A wrong exception code would give 41.
        set_guest_exception_sink([](uint32_t code) { std::_Exit(code == kGuestTrapException ? 40 : 41); });
        guest_trap("x", 1);
    });
    EXPECT_EQ(sink.exit_code, 40) << "the crash path sees the exception code first";
}

TEST(StxDiag, LogsOnTheThousandthAndHundredThousandthFailureOnly) {
    ChildResult r = run_in_child([] {
        GuestContext c{};
        c.current_function = 0x71000000a0;
        for (int i = 0; i < 100001; ++i)
            stx_diag(&c, 0x10, 1, 2, 3, i < 5000 ? 4 : -2);
        // The counter goes on past the last logged failure; the extra call after 100000 must be
        // counted without adding a third line.
        if (c.stx_failures != 100001) std::exit(9);
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count_of(r.log, "STXR failing"), 2u);
    // Failure 1000 is i = 999, which passes 4 as the last argument and prints "(4)". Failure
    // 100000 is i = 99999, which passes -2 and prints "(monitor lost, 2)".
    EXPECT_NE(r.log.find("STXR failing 1000 times in f_71000000a0: addr=10 expected=1 seen=2 new=3 (4)"),
              std::string::npos);
    EXPECT_NE(
        r.log.find(
            "STXR failing 100000 times in f_71000000a0: addr=10 expected=1 seen=2 new=3 (monitor lost, 2)"),
        std::string::npos);
}

namespace {
int g_body_calls = 0;
uint64_t g_payloads[4];
// Steps through three runs by payload: 0 delivers 0x111, 0x111 delivers 0x222, and 0x222 matches
// neither test and returns normally. The payload is stored and the counter raised before a
// delivery, so the next run writes to the next slot. Three runs fit in the four slots.
void catching_body(GuestContext* c, uint64_t payload) {
    g_payloads[g_body_calls++] = payload;
    c->import_name = "clobbered";
    set_current_hle_name("clobbered");
    if (payload == 0) deliver_guest_exception(0x111);
    if (payload == 0x111) deliver_guest_exception(0x222);
}
} // namespace

TEST(CatchCall, DeliveredTwiceRunsTheBodyAgainAndPopsTheFrame) {
    GuestContext c{};
    c.sp = 0x1234;
    c.import_name = "outer";
    set_current_hle_name("outer-hle");
    nx_catch_call(&c, catching_body);
    EXPECT_EQ(g_body_calls, 3);
    EXPECT_EQ(g_payloads[0], 0u);
    EXPECT_EQ(g_payloads[1], 0x111u);
    EXPECT_EQ(g_payloads[2], 0x222u);
    EXPECT_EQ(catch_frame_depth(), 0u);
    EXPECT_FALSE(deliver_guest_exception(1)) << "no frame left";
    // Looks at the frame from inside the body: it exists only while nx_catch_call is running and
    // holds the guest stack pointer of the calling context.
    nx_catch_call(&c, [](GuestContext* ctx, uint64_t) {
        EXPECT_EQ(catch_frame_depth(), 1u);
        EXPECT_EQ(innermost_catch_frame()->guest_sp, ctx->sp);
    });
}

// Takes the symbols of main in turn, one for each way an import can end: a function in another
// module, a registered HLE function, a logging stub, and a trap. The module tables are static
// because registration keeps a pointer to the module instead of a copy.
TEST(HostImport, ResolvesAcrossModulesThenHleThenStubAndCachesTheTarget) {
    static LiftedFunction sdk_fns[] = {{0x7200000000, lifted_answer}};
    static LiftedSymbol sdk_syms[] = {{"", 0, 0, 0}, {"sdk_answer", 0x7200000000, 1, 0}};
    static LiftedSymbol main_syms[] = {{"", 0, 0, 0},
                                       {"sdk_answer", 0, 0, 0},
                                       {"host_thing", 0, 0, 0},
                                       {"nothing_anywhere", 0, 0, 0},
                                       {nullptr, 0, 0, 0}};
    static LiftedModule sdk{};
    sdk.name = "sdk";
    sdk.index = 2;
    sdk.base = 0x7200000000;
    sdk.text_end = 0x7200001000;
    sdk.functions = sdk_fns;
    sdk.function_count = 1;
    sdk.symbols = sdk_syms;
    sdk.symbol_count = 2;
    static LiftedModule main_mod{};
    main_mod.name = "main";
    main_mod.index = 1;
    main_mod.base = 0x7100000000;
    main_mod.text_end = 0x7100001000;
    main_mod.symbols = main_syms;
    main_mod.symbol_count = 5;
    ASSERT_EQ(register_lifted_module(nullptr, &sdk, 3).code, 0);
    ASSERT_EQ(register_lifted_module(nullptr, &main_mod, 3).code, 0);
    register_hle_function("host_thing", set_x0_7);

    GuestContext c{};
    c.x[30] = 0x7100000104;
    c.import_name = "before";
    host_import(&c, VELORECOMP_IMPORT_ID(1, 1));
    EXPECT_EQ(c.x[0], 0x42u);
    EXPECT_STREQ(c.import_name, "before") << "restored after the call";
    // The slot index is the symbol index, and the slot holds the guest address of the target, here
    // the function in sdk.
    EXPECT_EQ(import_cache_for(1)->slots[1].load(), 0x7200000000u);
    host_import(&c, VELORECOMP_IMPORT_ID(1, 2));
    EXPECT_EQ(c.x[0], 7u);
    // Sets a value other than 0, so the 0 checked below must come from the stub.
    c.x[0] = 5;
    host_import(&c, VELORECOMP_IMPORT_ID(1, 3));
    EXPECT_EQ(c.x[0], 0u) << "a logging stub answers 0";
    EXPECT_TRUE(is_hle_stub(import_cache_for(1)->slots[3].load()));
    EXPECT_EQ(import_calls_total(), 3u);

    ChildResult bad = run_in_child([] {
        GuestContext c{};
        host_import(&c, VELORECOMP_IMPORT_ID(1, 4)); // null name
    });
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.log.find("host_import with an unknown import id (module 1, symbol 4)"), std::string::npos)
        << bad.log;
    // Module 77 was never registered, so there is no symbol table to look in; the trap text still
    // names both halves of the id.
    ChildResult no_module = run_in_child([] {
        GuestContext c{};
        host_import(&c, VELORECOMP_IMPORT_ID(77, 3));
    });
    EXPECT_EQ(no_module.exit_code, 2);
    EXPECT_NE(no_module.log.find("(module 77, symbol 3)"), std::string::npos);
}

TEST(HleThunks, NamesKeepTheirThunkAndTheLastCallbackWins) {
    uint64_t a = register_hle_function("nn::os::Thing", set_x0_7);
    EXPECT_EQ(register_hle_function("nn::os::Thing", lifted_answer), a);
    EXPECT_EQ(hle_address("nn::os::Thing"), a);
    EXPECT_EQ(find_host_symbol("nn::os::Thing"), lifted_answer);
    GuestContext c{};
    call_indirect(&c, a);
    EXPECT_EQ(c.x[0], 0x42u);
    uint64_t stub = hle_address("missing");
    // Thunks are 16 bytes apart and handed out in order, so the next new name lands right after
    // the first. Asking for the address of an unregistered name is enough to create its stub.
    EXPECT_EQ(stub, a + 16);
    EXPECT_EQ(find_host_symbol("missing"), nullptr);
    EXPECT_TRUE(is_hle_stub(stub));
    EXPECT_FALSE(is_hle_stub(stub + 16)) << "one past the count";
    EXPECT_FALSE(is_hle_stub(0x7500000000));
    // An address inside the 16-byte slot finds the same record, since the low four bits are
    // ignored.
    EXPECT_EQ(hle_record_at(stub + 5)->name, "missing");
}

TEST(HleThunks, LoggingStubWarnsForCalls1To20AndEveryThousandth) {
    ChildResult r = run_in_child([] {
        uint64_t stub = hle_address("nn::missing");
        GuestContext c{};
        for (int i = 0; i < 2000; ++i) {
            c.x[0] = 9;
            call_indirect(&c, stub);
            if (c.x[0] != 0) std::exit(9);
        }
    });
    EXPECT_EQ(r.exit_code, 0);
    // 22 lines are calls 1 to 20, then #1000 and #2000.
    EXPECT_EQ(count_of(r.log, "UNIMPLEMENTED import nn::missing called"), 22u);
    EXPECT_NE(r.log.find("(call #20,"), std::string::npos);
    EXPECT_EQ(r.log.find("(call #21,"), std::string::npos);
    EXPECT_NE(r.log.find("(call #2000,"), std::string::npos);
}

TEST(HleThunks, TracePrefixLogsCallsUpToTheLimit) {
    // The variables are set before the child starts, so its first HLE call already sees them.
    zelk::platform::set_env("ZELK_HLE_TRACE", "_ZN2nn2os");
    zelk::platform::set_env("ZELK_HLE_TRACE_LIMIT", "3");
    ChildResult r = run_in_child([] {
        uint64_t a = register_hle_function("_ZN2nn2os4WaitEv", set_x0_7);
        uint64_t b = register_hle_function("_ZN2nn2fs4ReadEv", set_x0_7);
        GuestContext c{};
        for (int i = 0; i < 5; ++i) {
            c.x[0] = 0x10 + i;
            call_indirect(&c, a);
            call_indirect(&c, b);
        }
    });
    EXPECT_EQ(count_of(r.log, "_ZN2nn2os4WaitEv(x0="), 3u);
    // The line shows x0 as it was on entry (0x10) and the result after the arrow (0x7), although
    // the callback overwrites the same register.
    EXPECT_NE(r.log.find("#1 _ZN2nn2os4WaitEv(x0=0x10 x1=0x0 x2=0x0 x3=0x0) lr=0x0 -> 0x7"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.log.find("_ZN2nn2fs4ReadEv("), std::string::npos);
}

// Fills the table from empty, so name n5 must sit at slot 5, 80 bytes past kHleBase. Once it is
// full, a new name gets address 0 and no thunk.
TEST(HleThunks, TableRefusesTheNameAfterTheLast) {
    char name[32];
    for (size_t i = 0; i < kMaxHleThunks; ++i) {
        std::snprintf(name, sizeof name, "n%zu", i);
        ASSERT_NE(hle_address(name), 0u);
    }
    EXPECT_EQ(hle_thunk_count(), kMaxHleThunks);
    EXPECT_EQ(register_hle_function("one too many", set_x0_7), 0u);
    EXPECT_EQ(hle_address("n5"), kHleBase + 16 * 5) << "existing names still answer";
}
