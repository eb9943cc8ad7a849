// Lifted modules: the module checks, registration results, the growing hash, the flat table,
// and call_indirect through each of its paths.
#include "guest/guest_interface.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_module.h"
#include "iface_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

using namespace zelk;

namespace {

// Registers host functions under guest addresses and checks that lookups and indirect calls reach
// the right one. An aligned address in the flat range is served by nx_fn_flat; other lifted
// addresses go through a cache and a hash table, and HLE addresses go to the thunk table. Each
// host function writes its own value to x[0], so the value names the function that ran. The tables
// are shared by the whole process, and several tests expect exact sizes, so they must start with
// nothing registered.
template <int N> void tagged(GuestContext* c) {
    c->x[0] = 1000 + N;
}

// Expands the index sequence into one function pointer per number, so entry 7 is tagged<7>, which
// answers 1007. Tests pick an entry by a number modulo 100 and can work out the expected answer
// from it.
template <int... I>
constexpr std::array<GuestFn, sizeof...(I)> make_tagged(std::integer_sequence<int, I...>) {
    return {&tagged<I>...};
}
constexpr auto kTagged = make_tagged(std::make_integer_sequence<int, 100>{});

void host_a(GuestContext* c) {
    c->x[0] = 0xA;
}
void host_b(GuestContext* c) {
    c->x[0] = 0xB;
}

// Owns the tables that a LiftedModule only points to. Registration keeps the pointer to the
// module, so a builder must outlive its use by the runtime and must not move.
struct ModuleBuilder {
    std::vector<LiftedFunction> fns;
    std::vector<LiftedSymbol> syms;
    std::vector<LiftedResume> resume;
    LiftedModule m{};
    ModuleBuilder(const char* name, uint32_t index, uint64_t base, uint64_t end) {
        m.name = name;
        m.index = index;
        m.base = base;
        m.text_end = end;
    }
    // Refreshes the pointers and counts from the vectors. Call it after the last change to them,
    // because a vector that grows may move its storage and leave the old pointers stale. An empty
    // vector becomes a null table with count 0, which the module check accepts. The returned
    // address is the same on each call, so it can be compared with the registered module.
    LiftedModule* get() {
        m.functions = fns.empty() ? nullptr : fns.data();
        m.function_count = static_cast<int32_t>(fns.size());
        m.symbols = syms.empty() ? nullptr : syms.data();
        m.symbol_count = static_cast<int32_t>(syms.size());
        m.resume = resume.empty() ? nullptr : resume.data();
        m.resume_count = static_cast<int32_t>(resume.size());
        return &m;
    }
};

GuestContext make_ctx() {
    GuestContext c{};
    return c;
}

} // namespace

// Each case starts from the same valid module and changes one thing, so the returned text can only
// come from that change. The cases also pin the edges: an address equal to text_end is already
// outside, 4096 is the first index too large for 12 bits, and equal addresses are refused for
// functions but allowed for resume pads.
TEST(LiftedModuleCheck, RefusesEachBrokenTableWithItsText) {
    struct Case {
        const char* name;
        void (*mutate)(LiftedModule&, std::vector<LiftedFunction>&, std::vector<LiftedResume>&);
        const char* expect;
    };
    // Static, because the case lambdas capture nothing and could not name a local variable.
    static LiftedUnwind unsorted_unwind;
    // Two records of five words each. Their first words are 5 and then 4, so the order is
    // descending and the check must refuse it.
    static uint64_t fdes[10] = {5, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    unsorted_unwind.fdes = fdes;
    unsorted_unwind.fde_count = 2;
    const Case cases[] = {
        {"valid", [](LiftedModule&, auto&, auto&) {}, nullptr},
        {"null name", [](LiftedModule& m, auto&, auto&) { m.name = nullptr; }, "null name"},
        {"negative", [](LiftedModule& m, auto&, auto&) { m.symbol_count = -1; }, "negative table length"},
        {"null table",
         [](LiftedModule& m, auto&, auto&) {
             // A count of 1 is also the signal to the loop below to leave the resume pointer null;
             // no other case sets it.
             m.resume_count = 1;
             m.resume = nullptr;
         },
         "null table with a non-zero length"},
        {"end below base", [](LiftedModule& m, auto&, auto&) { m.text_end = m.base - 4; },
         "text_end below base"},
        {"index 4096", [](LiftedModule& m, auto&, auto&) { m.index = 4096; },
         "module index does not fit an import id (12 bits)"},
        {"null host", [](LiftedModule&, auto& f, auto&) { f[1].host = nullptr; },
         "null function pointer in the function table"},
        {"below base", [](LiftedModule& m, auto& f, auto&) { f[0].guest = m.base - 4; },
         "function address outside [base, text_end)"},
        {"at end", [](LiftedModule& m, auto& f, auto&) { f[2].guest = m.text_end; },
         "function address outside [base, text_end)"},
        {"equal addresses", [](LiftedModule&, auto& f, auto&) { f[1].guest = f[0].guest; },
         "function table not strictly sorted by address"},
        {"resume unsorted", [](LiftedModule&, auto&, auto& r) { r[1].pad_address = 1; },
         "resume table not sorted by pad"},
        {"resume equal pads pass", [](LiftedModule&, auto&, auto& r) { r[1].pad_address = r[0].pad_address; },
         nullptr},
        {"fde unsorted", [](LiftedModule& m, auto&, auto&) { m.unwind = &unsorted_unwind; },
         "FDE table not sorted"},
    };
    for (const Case& c : cases) {
        std::vector<LiftedFunction> fns = {
            {0x7100000000, host_a}, {0x7100000010, host_b}, {0x7100000020, host_a}};
        std::vector<LiftedResume> resume = {{0x7100000004, 0}, {0x7100000008, 0}};
        LiftedModule m{};
        m.name = "mod";
        m.base = 0x7100000000;
        m.text_end = 0x7100001000;
        // Runs before the table pointers are filled in, so a case may edit the entries of the
        // vectors. It must not resize them, since the function count is fixed at 3 below.
        c.mutate(m, fns, resume);
        m.functions = fns.data();
        m.function_count = 3;
        m.resume = m.resume_count == 1 ? nullptr : resume.data();
        // A count still at 0 means the case did not touch it, so the normal two entries are used.
        if (m.resume_count == 0) m.resume_count = 2;
        const char* got = check_lifted_module(&m);
        if (c.expect)
            EXPECT_STREQ(got, c.expect) << c.name;
        else
            EXPECT_EQ(got, nullptr) << c.name << ": " << got;
    }
    LiftedModule empty{};
    empty.name = "empty";
    EXPECT_EQ(check_lifted_module(&empty), nullptr) << "count 0 with a null table is valid";
    empty.function_count = 1;
    EXPECT_STREQ(check_lifted_module(&empty), "null table with a non-zero length");
}

TEST(LiftedModuleRegister, ResultCodesAndMessages) {
    ModuleBuilder a("alpha", 1, 0x7100000000, 0x7100100000);
    a.fns = {{0x7100000000, host_a}};
    EXPECT_EQ(register_lifted_module(nullptr, nullptr, 3).code, kRegisterInvalid);
    // A version mismatch must leave nothing behind: the same module registers without trouble a
    // few lines further on.
    RegisterResult abi = register_lifted_module(nullptr, a.get(), 2);
    EXPECT_EQ(abi.code, kRegisterAbiMismatch);
    EXPECT_EQ(abi.message,
              "lifted against ABI version 2, this runtime implements version 3 (re-lift the module)");
    RegisterResult ok = register_lifted_module(nullptr, a.get(), 3);
    EXPECT_EQ(ok.code, kRegisterOk);
    EXPECT_EQ(ok.functions, 1u);

    // The address range is free, so the index is the only conflict.
    ModuleBuilder same_index("beta", 1, 0x7200000000, 0x7200001000);
    RegisterResult taken = register_lifted_module(nullptr, same_index.get(), 3);
    EXPECT_EQ(taken.code, kRegisterIndexTaken);
    EXPECT_EQ(taken.message, "module index 1 is already registered (alpha)");
    EXPECT_EQ(import_cache_for(1)->module, a.get()) << "the first registration stays";

    // The index is free, but the range starts 0x10000 bytes before the end of alpha.
    ModuleBuilder overlap("gamma", 2, 0x71000F0000, 0x7100200000);
    RegisterResult ov = register_lifted_module(nullptr, overlap.get(), 3);
    EXPECT_EQ(ov.code, kRegisterOverlap);
    EXPECT_EQ(ov.message, "code range 0x71000f0000..0x7100200000 overlaps module alpha");

    // Holds the builders by pointer, so they stay in place when the vector grows; the registry
    // still points at their modules.
    std::vector<std::unique_ptr<ModuleBuilder>> more;
    // With alpha already in, 63 more make 64. Each range begins exactly where the last one ends,
    // which is allowed because the end is exclusive.
    for (uint32_t i = 0; i < 63; ++i) {
        more.push_back(std::make_unique<ModuleBuilder>("filler", 10 + i, 0x7300000000 + i * 0x1000ull,
                                                       0x7300000000 + i * 0x1000ull + 0x1000));
        ASSERT_EQ(register_lifted_module(nullptr, more.back()->get(), 3).code, kRegisterOk);
    }
    // Neither the index nor the range is in use, so only the module count can refuse it.
    ModuleBuilder extra("extra", 200, 0x7400100000, 0x7400200000);
    RegisterResult full = register_lifted_module(nullptr, extra.get(), 3);
    EXPECT_EQ(full.code, kRegisterInvalid);
    EXPECT_EQ(full.message, "more than 64 modules");
}

// Registers functions 0x40 bytes apart and finds each by lookup, by its flat entry and by a call.
// Function 250, for example, uses kTagged[50] and must answer 1050.
TEST(LiftedFunctions, TenThousandFunctionsAreReachedThroughEveryPath) {
    std::vector<LiftedFunction> fns;
    for (int i = 0; i < 10000; ++i)
        fns.push_back({0x7100000000ull + 0x40ull * i, kTagged[i % 100]});
    ModuleBuilder m("main", 0, 0x7100000000, 0x7100000000 + 0x40ull * 10000);
    m.fns = fns;
    RegisterResult r = register_lifted_module(nullptr, m.get(), 3);
    ASSERT_EQ(r.code, kRegisterOk) << r.message;
    EXPECT_EQ(r.functions, 10000u);
    EXPECT_EQ(lifted_functions_registered(), 10000u);
    // The mask is one less than the number of slots, so this says that the hash is at most half
    // full.
    EXPECT_GE(lifted_function_table()->mask + 1, 2 * 10000u);
    ASSERT_NE(nx_fn_flat, nullptr);
    // One entry covers 4 bytes of guest code, so 0x1000000 entries span 64 MiB from 0x7100000000.
    EXPECT_EQ(nx_fn_flat_n, 0x1000000u);
    GuestContext c = make_ctx();
    for (int i = 0; i < 10000; ++i) {
        uint64_t a = fns[i].guest;
        ASSERT_EQ(find_lifted_function(a), fns[i].host);
        ASSERT_NE(nx_fn_flat[(a - 0x7100000000) / 4], 0u) << "flat entry of " << i;
        c.x[0] = 0;
        call_indirect(&c, a);
        ASSERT_EQ(c.x[0], 1000u + i % 100) << i;
    }
    // An address that is not a multiple of 4 misses the flat table and goes through the
    // cache and hash.
    register_lifted_function(0x7100000002, host_b);
    // Address 0x7100000002 would round down to index 0. The entry there must still give the
    // function at 0x7100000000, stored as a 32-bit offset from nx_fn_flat_host.
    EXPECT_EQ(nx_fn_flat[0],
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kTagged[0]) - nx_fn_flat_host));
    c.x[0] = 0;
    call_indirect(&c, 0x7100000002);
    EXPECT_EQ(c.x[0], 0xBu);
    call_indirect(&c, 0x7100000002); // now a cache hit
    EXPECT_EQ(c.x[0], 0xBu);
    // Below the flat range: hash only.
    register_lifted_function(0x7000000000, host_a);
    call_indirect(&c, 0x7000000000);
    EXPECT_EQ(c.x[0], 0xAu);
}

TEST(LiftedFunctions, TableGrowsOnlyPastHalfLoadAndKeepsEveryAddress) {
    for (uint64_t i = 0; i < 2048; ++i)
        register_lifted_function(0x7100000000 + 4 * i, host_a);
    const LiftedTable* before = lifted_function_table();
    // 2048 entries in 4096 slots is exactly half, which does not yet cause growth.
    EXPECT_EQ(before->mask + 1, 4096u);
    register_lifted_function(0x7100000000, host_b); // a replacement at 2048 entries grows first
    const LiftedTable* after = lifted_function_table();
    EXPECT_EQ(after->mask + 1, 8192u);
    EXPECT_NE(before, after);
    size_t old_keys = 0;
    // A guest address of 0 marks an empty slot, so this counts the occupied ones.
    for (uint64_t i = 0; i <= before->mask; ++i)
        old_keys += before->slots[i].guest.load() != 0;
    EXPECT_EQ(old_keys, 2048u) << "the superseded table stays allocated and intact for late readers";
    // Starts at 1 because the first address now belongs to host_b.
    for (uint64_t i = 1; i < 2048; ++i)
        ASSERT_EQ(find_lifted_function(0x7100000000 + 4 * i), host_a);
    EXPECT_EQ(find_lifted_function(0x7100000000), host_b);
}

TEST(LiftedFunctions, ReplacementBumpsGenerationAndCachedCallersSeeIt) {
    GuestContext c = make_ctx();
    register_lifted_function(0x7000000010, host_a); // outside the flat range: cache path
    // This call puts host_a in the cache. Without it, the call after the replacement would not
    // show that a stale cached target is dropped.
    call_indirect(&c, 0x7000000010);
    EXPECT_EQ(c.x[0], 0xAu);
    uint32_t gen = lifted_generation().load();
    register_lifted_function(0x7000000010, host_b);
    EXPECT_EQ(lifted_generation().load(), gen + 1);
    call_indirect(&c, 0x7000000010);
    EXPECT_EQ(c.x[0], 0xBu);
    // Neither of these is a usable entry: address 0 is how a slot looks when empty, and a null
    // function must leave its address unresolved.
    register_lifted_function(0, host_a);
    register_lifted_function(0x7000000020, nullptr);
    EXPECT_EQ(find_lifted_function(0x7000000020), nullptr);
}

TEST(LiftedFunctions, FarHostFunctionGetsNoFlatEntryButIsFound) {
    // A host "function" 4 GiB or more past the executable's base: never called, only looked up.
    GuestFn distant = reinterpret_cast<GuestFn>(flat_table_host_base() + (1ull << 32) + 0x100);
    register_lifted_function(0x7100000100, distant);
    ASSERT_NE(nx_fn_flat, nullptr);
    // Index 0x40 is offset 0x100 divided by 4. The distance to the host function needs more than
    // 32 bits; cut down to 0x100 it would point at other code, so the entry stays 0 and the lookup
    // falls to the hash.
    EXPECT_EQ(nx_fn_flat[0x40], 0u);
    EXPECT_EQ(find_lifted_function(0x7100000100), distant);
}

// Goes the other way, from a host code address to the guest address of the function around it. The
// exact limits hold because no second function is registered whose start could lie nearer.
TEST(LiftedFunctions, GuestFunctionAtFindsTheContainingFunctionWithin4MiB) {
    uintptr_t f = reinterpret_cast<uintptr_t>(&host_a);
    register_lifted_function(0x7100000200, host_a);
    EXPECT_EQ(guest_function_at(f), 0x7100000200u);
    EXPECT_EQ(guest_function_at(f + 0x10), 0x7100000200u);
    // Only one function registered: the window is 4 MiB past its start.
    EXPECT_EQ(guest_function_at(f + 0x400000), 0x7100000200u);
    EXPECT_EQ(guest_function_at(f + 0x400001), 0u);
    EXPECT_EQ(guest_function_at(f - 1), 0u);
}

TEST(CallIndirect, HleAddressIgnoresLowBits) {
    uint64_t t0 = register_hle_function("first", host_a);
    uint64_t t1 = register_hle_function("second", host_b);
    EXPECT_EQ(t0, 0x7400000000u);
    EXPECT_EQ(t1, 0x7400000010u);
    GuestContext c = make_ctx();
    // 0x7400000013 divided by 16 gives slot 1, so the call still reaches the second function.
    call_indirect(&c, t1 + 3);
    EXPECT_EQ(c.x[0], 0xBu);
    call_indirect(&c, t0);
    EXPECT_EQ(c.x[0], 0xAu);
}

TEST(CallIndirect, UnknownAddressTrapsWithExitCode2AndTheTrapLine) {
    ChildResult r = run_in_child([] {
        GuestContext c{};
        register_lifted_function(0x7100000000, host_a);
        // The address lies in the flat range but has no entry there or in the hash, so the call
        // ends in the trap.
        call_indirect(&c, 0x7100000040);
    });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(
        r.log.find("GUEST TRAP: indirect call to an address that is not a known function (0x7100000040)"),
        std::string::npos)
        << r.log;
    ChildResult thunk = run_in_child([] {
        GuestContext c{};
        register_hle_function("only", host_a);
        call_indirect(&c, 0x7400000010); // past the thunk count
    });
    EXPECT_EQ(thunk.exit_code, 2);
    EXPECT_NE(thunk.log.find("(0x7400000010)"), std::string::npos) << thunk.log;
}

// The path the guest ABI header inlines into the game's code reaches, for every kind of
// address, the function call_indirect reaches, and traps where it traps.
TEST(CallIndirect, TheHeadersInlinePathReachesWhatCallIndirectReaches) {
    // This address and the next one, two bytes higher, share flat index 0x200. Only the alignment
    // test keeps the second from being answered with host_a.
    register_lifted_function(0x7100000800, host_a);
    register_lifted_function(0x7100000802, host_b);
    register_lifted_function(0x7000000800, host_b);
    const uint64_t thunk = register_hle_function("inline_path", host_a);
    struct Case {
        const char* what;
        uint64_t address;
        uint64_t expect;
    } cases[] = {
        {"flat table", 0x7100000800, 0xA},
        {"not a multiple of 4", 0x7100000802, 0xB},
        {"below the flat range", 0x7000000800, 0xB},
        {"HLE thunk", thunk + 3, 0xA},
    };
    for (const Case& k : cases) {
        // Two zeroed contexts, so a result left by one path cannot pass for a result of the other.
        GuestContext exported = make_ctx(), inlined = make_ctx();
        call_indirect(&exported, k.address);
        velorecomp_call_indirect(&inlined, k.address);
        EXPECT_EQ(exported.x[0], k.expect) << k.what;
        EXPECT_EQ(inlined.x[0], k.expect) << k.what;
    }
    register_lifted_function(0x7100000800, host_b); // a replacement reaches the inline path at once
    GuestContext c = make_ctx();
    velorecomp_call_indirect(&c, 0x7100000800);
    EXPECT_EQ(c.x[0], 0xBu);
    ChildResult r = run_in_child([] {
        GuestContext child{};
        velorecomp_call_indirect(&child, 0x7100000844);
    });
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.log.find("indirect call to an address that is not a known function (0x7100000844)"),
              std::string::npos)
        << r.log;
}

// The writer replaces both functions, publishes the round number and waits until all 16 readers
// have checked it. Because of that wait, no reader skips a round, and the two addresses do not
// change while they are being checked.
TEST(CallIndirect, SixteenReadersSeeEveryReRegistration) {
    constexpr int kThreads = 16, kRounds = 100;
    constexpr uint64_t kFlatAddr = 0x7100000400, kHashAddr = 0x7000000400;
    register_lifted_function(kFlatAddr, kTagged[0]);
    register_lifted_function(kHashAddr, kTagged[0]);
    std::atomic<int> round{0};
    std::atomic<int> acknowledged{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([&] {
            GuestContext c{};
            int seen = 0;
            while (seen < kRounds) {
                // Pairs with the release store of the writer: a reader that sees the new round
                // also sees the registrations made before it.
                int want = round.load(std::memory_order_acquire);
                if (want == seen) {
                    std::this_thread::yield();
                    continue;
                }
                // After the writer published round `want`, both paths must give its function.
                for (uint64_t a : {kFlatAddr, kHashAddr}) {
                    call_indirect(&c, a);
                    // Round 100 wraps to kTagged[0] and expects 1000. A mismatch only sets the
                    // flag; the reader still acknowledges, so the writer is not left waiting.
                    if (c.x[0] != 1000u + want % 100) failed = true;
                }
                seen = want;
                acknowledged.fetch_add(1);
            }
        });
    }
    for (int r = 1; r <= kRounds; ++r) {
        register_lifted_function(kFlatAddr, kTagged[r % 100]);
        register_lifted_function(kHashAddr, kTagged[r % 100]);
        for (int k = 0; k < 20; ++k)
            register_lifted_function(0x7000100000 + 4 * (r * 20 + k), host_a); // growth too
        // Must come before the round is published. Cleared afterwards, it could wipe out the
        // acknowledgement of a fast reader, and the writer would wait forever.
        acknowledged.store(0);
        round.store(r, std::memory_order_release);
        while (acknowledged.load() < kThreads)
            std::this_thread::yield();
    }
    for (auto& t : readers)
        t.join();
    EXPECT_FALSE(failed.load());
}
