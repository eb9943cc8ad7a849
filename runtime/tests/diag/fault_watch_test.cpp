// The fault watch: the address and module classes, the refusal warning (open files exhausted),
// fresh guest-heap pages touched by a later thread counted against the kernel's own count of
// that thread's faults.
#include "diag/fault_watch.h"

#include "core/config.h"
#include "support/child_case.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>

using namespace zelk;
using namespace zelk::diag;

// The rows sit on range edges: 12 GiB past 0x7800000000 is already host, while one byte below
// 0x7500000000 plus 12 GiB is 0x77FFFFFFFF, still image and directly under the first heap address.
TEST(FaultWatch, AddressClasses) {
    const struct {
        uint64_t address;
        FaultCounter counter;
    } cases[] = {
        {0x7800000000ull, pf_heap},
        {0x7800000000ull + (12ull << 30), pf_host},
        {0x7E00000000ull + 0x1000, pf_stack},
        {0x7C00000000ull + (4ull << 30), pf_host},
        {0x6000000000ull, pf_pool},
        {0x7100000000ull + 5, pf_image},
        {0x7500000000ull + (12ull << 30) - 1, pf_image},
        {0x1000, pf_host},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault_address_class(c.address), c.counter) << std::hex << c.address;
}

// Case must not matter (LIBSTDC++, Game.EXE), a bare ".exe" with no stem is not an executable, and
// libcrypto must not pass for libc on its first four letters.
TEST(FaultWatch, ModuleKinds) {
    const struct {
        const char* name;
        ModuleKind kind;
    } cases[] = {
        {"libvulkan_lvp.so", ModuleKind::driver},
        {"libLLVM-15.so.1", ModuleKind::driver},
        {"libdrm.so.2", ModuleKind::driver},
        {"libc.so.6", ModuleKind::system},
        {"LIBSTDC++.so.6", ModuleKind::system},
        {"ld-linux-x86-64.so.2", ModuleKind::system},
        {"Game.EXE", ModuleKind::exe},
        {".exe", ModuleKind::other},
        {"libcrypto.so.3", ModuleKind::other},
        {"libzstd.so.1", ModuleKind::other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(module_kind(c.name), c.kind) << c.name;
}

// Each part runs in a child process because settings, the descriptor limit and the single
// permitted start are process-wide. The exit code tells which check failed.
TEST(FaultWatch, OffByDefaultAndARefusalIsAWarning) {
    auto off = qorn_test::run_child_case("off", [] {
        if (start_fault_watch() || fault_watch_running()) _exit(1);
    });
    EXPECT_EQ(off.code, 0);
    auto refused = qorn_test::run_child_case("refused", [] {
        qorn_test::LogCapture log(LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
        set_setting("diag", "fault_watch", "true");
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = 8; // no descriptor left for the event streams
        setrlimit(RLIMIT_NOFILE, &files);
        const bool started = start_fault_watch();
        // Only the soft limit was lowered, so it can be raised again without privileges. This has
        // to precede the second start below, which must then be refused for being second and not
        // for lack of descriptors.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        if (started) _exit(1);
        if (!log.has("[diag] fault_watch: perf_event_open failed (24: Too many open files); no fault split",
                     "faults")) {
            std::fprintf(stderr, "%s", log.text().c_str());
            _exit(2);
        }
        if (start_fault_watch()) _exit(3); // once a process
    });
    EXPECT_EQ(refused.code, 0);
}

TEST(FaultWatch, FreshHeapPagesCountAsTheKernelCountsThem) {
    auto r = qorn_test::run_child_case("heap", [] {
        set_setting("diag", "fault_watch", "true");
        if (!start_fault_watch()) {
            std::fprintf(stderr, "the system refused page-fault events here\n");
            _exit(77);
        }
        constexpr size_t kPages = 2048;
        // 4 GiB above 0x7800000000, so inside the range that AddressClasses expects to be heap.
        void* want = reinterpret_cast<void*>(0x7900000000ull);
        void* heap = mmap(want, kPages * 4096, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (heap != want) _exit(4);
        // With 2 MiB pages one fault could fill 512 of these pages, and the 2048 writes might
        // raise only four.
        madvise(heap, kPages * 4096, MADV_NOHUGEPAGE); // one fault a page
        // Events still pending are taken in before the baselines are read, so they don't count
        // towards the difference.
        drain_fault_watch();
        const uint64_t heap0 = fault_counter(pf_heap), exe0 = fault_counter(pf_by_exe);
        long kernel_count = 0;
        std::thread toucher([&] { // started after the watch: followed by inheritance
            rusage before{}, after{};
            getrusage(RUSAGE_THREAD, &before);
            for (size_t i = 0; i < kPages; ++i)
                static_cast<volatile char*>(heap)[i * 4096] = 1;
            getrusage(RUSAGE_THREAD, &after);
            kernel_count = after.ru_minflt - before.ru_minflt;
        });
        // The join comes before the drain: by then the thread has raised its last fault and
        // kernel_count can be read without a race.
        toucher.join();
        drain_fault_watch();
        const uint64_t heap_faults = fault_counter(pf_heap) - heap0, by_exe = fault_counter(pf_by_exe) - exe0;
        std::fprintf(stderr, "pf_heap +%llu, kernel %ld, by exe +%llu\n", (unsigned long long)heap_faults,
                     kernel_count, (unsigned long long)by_exe);
        if (kernel_count < long(kPages)) _exit(5);
        // Two percent either way: at a kernel count of 2048 the slack is 40.96, so a difference of
        // 40 passes and 41 fails.
        if (std::fabs(double(heap_faults) - double(kernel_count)) > 0.02 * double(kernel_count)) _exit(6);
        if (by_exe < kPages) _exit(7);
        stop_fault_watch();
        // Counters stay readable after the stop. pf_seen is compared without a baseline, so it can
        // only be larger than the heap difference.
        if (fault_watch_running() || fault_counter(pf_seen) < heap_faults) _exit(8);
    });
    if (r.code == 77) GTEST_SKIP() << "page-fault events refused by this system";
    EXPECT_EQ(r.code, 0);
}
