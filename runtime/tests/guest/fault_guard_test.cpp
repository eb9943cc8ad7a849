// The fault guard at the end of the fault chain: a guarded call that faults ends with the
// fault's kind and address while the process goes on (again and again, nested too); handlers
// of the chain still come first; a fault outside a guard still ends the process, even while
// another thread is inside one.
#include "platform/fault_guard.h"
#include "platform/vmem.h"

#include "support/child_case.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

using namespace zelk::platform;

namespace {

constexpr uint64_t kBase = 0x5100000000ull;

uint8_t read_byte(uint64_t address) {
    return *reinterpret_cast<volatile uint8_t*>(address);
}
void write_byte(uint64_t address) {
    *reinterpret_cast<volatile uint8_t*>(address) = 1;
}

} // namespace

TEST(FaultGuard, AFaultEndsTheGuardedCallOnly) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    ASSERT_TRUE(vmem_commit(kBase + 0x1000, 0x1000, PageProt::read));
    const struct {
        const char* what;
        void (*touch)();
        AccessKind access;
        uint64_t address;
    } rows[] = {
        {"read of a reserved page", [] { (void)read_byte(kBase + 0x10); }, AccessKind::read, kBase + 0x10},
        {"write to a read-only page", [] { write_byte(kBase + 0x1008); }, AccessKind::write, kBase + 0x1008},
        {"null read", [] { (void)read_byte(0); }, AccessKind::read, 0},
    };
    for (int round = 0; round < 2; ++round) // the guard works again after a fault
        for (const auto& r : rows) {
            GuardedFault fault;
            bool after = false;
            EXPECT_FALSE(run_fault_guarded(
                [&] {
                    r.touch();
                    after = true;
                },
                &fault))
                << r.what;
            EXPECT_FALSE(after) << r.what;
            EXPECT_EQ(fault.kind, FaultKind::access_violation) << r.what;
            EXPECT_EQ(fault.access, r.access) << r.what;
            EXPECT_EQ(fault.address, r.address) << r.what;
        }
    int ran = 0;
    EXPECT_TRUE(run_fault_guarded([&] { ran = read_byte(kBase + 0x1000) + 1; }, nullptr));
    EXPECT_EQ(ran, 1);

    // Nested: the inner guard takes the fault, the outer call goes on.
    bool inner = true, outer_end = false;
    EXPECT_TRUE(run_fault_guarded(
        [&] {
            inner = run_fault_guarded([] { (void)read_byte(kBase); }, nullptr);
            outer_end = true;
        },
        nullptr));
    EXPECT_FALSE(inner);
    EXPECT_TRUE(outer_end);
    EXPECT_TRUE(vmem_release(kBase));
}

TEST(FaultGuard, HandlersOfTheChainComeFirst) {
    ASSERT_TRUE(vmem_reserve(kBase, 0x10000));
    const int id = add_fault_handler(
        false,
        [](FaultInfo& info, void*) {
            const uint64_t page = info.address & ~uint64_t(0xFFF);
            if (page < kBase || page >= kBase + 0x10000) return FaultAction::continue_search;
            return vmem_commit(page, 0x1000, PageProt::read_write) ? FaultAction::resume
                                                                   : FaultAction::continue_search;
        },
        nullptr);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(run_fault_guarded([] { write_byte(kBase + 0x2000); }, nullptr))
        << "the handler committed the page";
    EXPECT_EQ(read_byte(kBase + 0x2000), 1);
    EXPECT_TRUE(remove_fault_handler(id));
    EXPECT_TRUE(vmem_release(kBase));
}

TEST(FaultGuard, AFaultOutsideAGuardStillEndsTheProcess) {
    const qorn_test::ChildExit child = qorn_test::run_child_case("unguarded", [] {
        std::mutex m;
        std::condition_variable cv;
        bool inside = false;
        // Another thread sits inside a guard while this one faults without one.
        std::thread guarded([&] {
            run_fault_guarded(
                [&] {
                    std::unique_lock lock(m);
                    inside = true;
                    cv.notify_all();
                    cv.wait(lock, [] { return false; });
                },
                nullptr);
        });
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return inside; });
        }
        (void)read_byte(0);
        std::_Exit(0);
    });
    EXPECT_EQ(child.signal, SIGSEGV);
}
