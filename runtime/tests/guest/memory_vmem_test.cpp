// The platform layer's virtual memory and fault chain, checked against the kernel's own view
// (/proc/self/maps and mincore here, VirtualQuery and the working set on Windows) and against
// real faults.
#include "memory_support.h"
#include "platform/faults.h"
#include "platform/vmem.h"

#include "support/child_case.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

using namespace zelk::platform;
using memtest::maps_prot;

namespace {

constexpr uint64_t kBase = 0x5000000000ull;

TEST(MemVmem, ReserveIsExactAndTakenRangesAreRefusedNotMoved) {
    VmemError err = VmemError::none;
    ASSERT_TRUE(vmem_reserve(kBase, 0x1001, &err));
    EXPECT_EQ(maps_prot(kBase), "---");
    EXPECT_EQ(maps_prot(kBase + 0x1000), "---"); // rounded up to 0x2000
    EXPECT_EQ(maps_prot(kBase + 0x2000), "");

    EXPECT_FALSE(vmem_reserve(kBase, 0x10000, &err));
    EXPECT_EQ(err, VmemError::in_use);
    EXPECT_EQ(maps_prot(kBase + 0x2000), "") << "nothing may be placed elsewhere or beside";

    // A range someone else mapped is refused too.
    void* foreign = memtest::squat(kBase + 0x100000);
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(vmem_reserve(kBase + 0x100000, 0x1000, &err));
    EXPECT_EQ(err, VmemError::in_use);
    VmemRegion r;
    ASSERT_TRUE(vmem_query(kBase + 0x100000, &r, 0x1000));
    EXPECT_EQ(r.state, PageState::foreign);

    EXPECT_TRUE(vmem_release(kBase));
    EXPECT_EQ(maps_prot(kBase), "");
    EXPECT_FALSE(vmem_release(kBase)) << "a released reservation is gone";
}

TEST(MemVmem, CommitProtectDecommitFollowTheKernelAndReadZerosAgain) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    EXPECT_FALSE(vmem_protect(kBase, 0x1000, PageProt::read)) << "reserved pages cannot be protected";
    ASSERT_TRUE(vmem_commit(kBase, 0x3000, PageProt::read_write));
    EXPECT_EQ(maps_prot(kBase), "rw-");
    auto* p = reinterpret_cast<volatile uint8_t*>(kBase);
    EXPECT_EQ(p[0x2FFF], 0);
    p[0x1000] = 0x5A;

    PageProt old = PageProt::none;
    ASSERT_TRUE(vmem_protect(kBase + 0x1000, 0x1000, PageProt::exec_read, &old));
    EXPECT_EQ(old, PageProt::read_write);
    EXPECT_EQ(maps_prot(kBase + 0x1000), "r-x");

    VmemRegion r;
    ASSERT_TRUE(vmem_query(kBase, &r));
    EXPECT_EQ(r.base, kBase);
    EXPECT_EQ(r.size, 0x1000u);
    EXPECT_EQ(r.allocation_base, kBase);
    ASSERT_TRUE(vmem_query(kBase + 0x1800, &r));
    EXPECT_EQ(r.base, kBase + 0x1000);
    EXPECT_EQ(r.prot, PageProt::exec_read);
    ASSERT_TRUE(vmem_query(kBase + 0x3000, &r));
    EXPECT_EQ(r.state, PageState::reserved);
    EXPECT_EQ(r.size, 0xD000u);

    ASSERT_TRUE(vmem_decommit(kBase, 0x3000));
    EXPECT_EQ(maps_prot(kBase + 0x1000), "---");
    ASSERT_TRUE(vmem_commit(kBase + 0x1000, 0x1000, PageProt::read_write));
    EXPECT_EQ(p[0x1000], 0) << "a decommitted page comes back zeroed";
}

TEST(MemVmem, SectionViewsShareBytesAndDecommitPunchesEveryView) {
    int section = vmem_section_create(0x20000, "test-section");
    ASSERT_GE(section, 0);
    uint64_t primary = vmem_section_map(section, 0, 0x20000, kBase);
    ASSERT_EQ(primary, kBase);
    uint64_t alias = vmem_section_map(section, 0x10000, 0x10000, 0);
    ASSERT_NE(alias, 0u);
    EXPECT_EQ(maps_prot(primary).size(), 3u);
    ASSERT_TRUE(vmem_commit(primary, 0x20000, PageProt::read_write));
    ASSERT_TRUE(vmem_commit(alias, 0x10000, PageProt::read_write, nullptr, true));
    auto* a = reinterpret_cast<volatile uint8_t*>(primary + 0x10010);
    auto* b = reinterpret_cast<volatile uint8_t*>(alias + 0x10);
    *a = 0x77;
    EXPECT_EQ(*b, 0x77);

    ASSERT_TRUE(vmem_decommit(primary + 0x10000, 0x1000));
    EXPECT_EQ(*b, 0) << "the memory file lost the page for every view";
    ASSERT_TRUE(vmem_commit(primary + 0x10000, 0x1000, PageProt::read_write));
    EXPECT_EQ(*a, 0);
    VmemRegion r;
    ASSERT_TRUE(vmem_query(primary, &r, 0x1000));
    EXPECT_TRUE(r.shared);
}

TEST(MemVmem, PopulatedCommitIsResident) {
    int section = vmem_section_create(0x400000, "test-populate");
    ASSERT_EQ(vmem_section_map(section, 0, 0x400000, kBase), kBase);
    ASSERT_TRUE(vmem_commit(kBase + 0x200000, 0x200000, PageProt::read_write, nullptr, true));
    std::vector<bool> res = memtest::resident(kBase, kBase + 0x400000);
    ASSERT_EQ(res.size(), 1024u);
    for (size_t i = 0; i < res.size(); ++i)
        ASSERT_EQ(res[i], i >= 512) << "page " << i;
}

// --- the fault chain ---

std::atomic<int> g_order[8];
std::atomic<int> g_order_n{0};
FaultInfo g_seen;

FaultAction record(FaultInfo& info, void* user) {
    g_order[g_order_n++].store(static_cast<int>(reinterpret_cast<intptr_t>(user)));
    g_seen = info;
    return FaultAction::continue_search;
}

FaultAction fix_by_commit(FaultInfo& info, void*) {
    g_seen = info;
    vmem_commit(info.address & ~0xFFFull, 0x1000, PageProt::exec_read_write);
    return FaultAction::resume;
}

TEST(MemFaultChain, RunsFirstHandlersNewestFirstThenLastHandlersOldestFirst) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    add_fault_handler(false, record, reinterpret_cast<void*>(3));
    add_fault_handler(true, record, reinterpret_cast<void*>(2));
    add_fault_handler(true, record, reinterpret_cast<void*>(1));
    add_fault_handler(false, record, reinterpret_cast<void*>(4));
    add_fault_handler(false, fix_by_commit, nullptr);
    auto* p = reinterpret_cast<volatile uint32_t*>(kBase + 0x1234);
    *p = 7;
    EXPECT_EQ(*p, 7u);
    ASSERT_EQ(g_order_n.load(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(g_order[i].load(), i + 1);
    EXPECT_EQ(g_seen.address, kBase + 0x1234);
    EXPECT_EQ(g_seen.access, AccessKind::write);
    EXPECT_EQ(g_seen.kind, FaultKind::access_violation);
}

#ifndef _WIN32
// The fault stack is set in one call that also tells what the thread had: a thread without an
// alternate stack gets ours, one with a stack of its own keeps it.
TEST(MemFaultChain, AThreadGetsTheFaultStackUnlessItHasOneOfItsOwn) {
    std::thread([] {
        stack_t now{};
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_TRUE(now.ss_flags & SS_DISABLE) << "a new thread has none";
        ASSERT_TRUE(ensure_fault_stack());
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_FALSE(now.ss_flags & SS_DISABLE);
        EXPECT_NE(now.ss_sp, nullptr);
    }).join();
    std::thread([] {
        static char own[64 * 1024];
        stack_t mine{};
        mine.ss_sp = own;
        mine.ss_size = sizeof own;
        ASSERT_EQ(sigaltstack(&mine, nullptr), 0);
        ASSERT_TRUE(ensure_fault_stack());
        stack_t now{};
        ASSERT_EQ(sigaltstack(nullptr, &now), 0);
        EXPECT_EQ(now.ss_sp, static_cast<void*>(own));
        EXPECT_EQ(now.ss_size, sizeof own);
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }).join();
}
#endif

TEST(MemFaultChain, ReportsReadWriteAndExecuteAccesses) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    add_fault_handler(true, fix_by_commit, nullptr);
    volatile uint8_t v = *reinterpret_cast<volatile uint8_t*>(kBase + 0x10);
    (void)v;
    EXPECT_EQ(g_seen.access, AccessKind::read);

    // Execute: jump to a page that is not executable yet; the handler makes it so (a ret).
    ASSERT_TRUE(vmem_commit(kBase + 0x2000, 0x1000, PageProt::read_write));
    *reinterpret_cast<volatile uint8_t*>(kBase + 0x2000) = 0xC3;
    ASSERT_TRUE(vmem_protect(kBase + 0x2000, 0x1000, PageProt::read));
    reinterpret_cast<void (*)()>(kBase + 0x2000)();
    EXPECT_EQ(g_seen.access, AccessKind::execute);
    EXPECT_EQ(g_seen.address, kBase + 0x2000);
}

TEST(MemFaultChain, ReportsANonCanonicalAddressAsAllOnes) {
    // The general protection fault comes without an address; the child ends from inside its
    // handler with what the handler saw.
    const qorn_test::ChildExit child = qorn_test::run_child_case("noncanonical", [] {
        add_fault_handler(
            true,
            [](FaultInfo& info, void*) {
                _exit(info.address == kNonCanonicalAddress ? 42 : 43);
                return FaultAction::continue_search;
            },
            nullptr);
        volatile uint64_t* bad = reinterpret_cast<volatile uint64_t*>(0x8000000000000000ull);
        uint64_t v = *bad;
        (void)v;
        _exit(0);
    });
    EXPECT_EQ(child.code, 42) << "43: the handler saw another address";
}

std::atomic<int> g_steps{0};

TEST(MemFaultChain, SingleStepsThroughTheTrapFlag) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    add_fault_handler(
        true,
        [](FaultInfo& info, void*) {
            if (info.kind == FaultKind::single_step) {
                g_steps++;
                set_single_step(info, false);
                return FaultAction::resume;
            }
            if (info.kind != FaultKind::access_violation) return FaultAction::continue_search;
            vmem_commit(info.address & ~0xFFFull, 0x1000, PageProt::read_write);
            set_single_step(info, true); // trap right after the faulting instruction
            return FaultAction::resume;
        },
        nullptr);
    *reinterpret_cast<volatile uint8_t*>(kBase + 0x40) = 1;
    EXPECT_EQ(g_steps.load(), 1);
}

TEST(MemFaultChain, WhatNoHandlerTakesEndsTheProcessWithTheOriginalSignal) {
    const qorn_test::ChildExit child = qorn_test::run_child_case("unhandled", [] {
        vmem_reserve(kBase, 0x10000);
        add_fault_handler(true, record, nullptr);
        *reinterpret_cast<volatile uint8_t*>(kBase) = 1;
        _exit(0);
    });
    EXPECT_EQ(child.signal, SIGSEGV);
}

} // namespace
