// Every trigger runs in a forked child that installs the handler with a report file of its own;
// the parent checks the exit code, standard error and the file.
#include "diag/crash_handler.h"
#include "diag/frame_time.h"
#include "diag/hitch_log.h"
#include "diag/host_symbols.h"
#include "diag/load_samples.h"
#include "gfx/nvn/pipelines/pipeline_create.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "guest/guest_interface.h"
#include "platform/faults.h"
#include "platform/sync.h"
#include "platform/thread_info.h"
#include "services/fs/recent_files.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/spirv_kit.h"

#include <gtest/gtest.h>

#ifdef LATE_FAULT_MODULE
#include <dlfcn.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace zelk;

namespace {

// Provokes faults, aborts, guest traps and failures inside the handler itself, then compares the
// text left behind with what nm, addr2line and the test's own inputs say it should hold. The
// fixture tests set up the handler inside EXPECT_EXIT, so it exists in the child alone, and the
// parent reads the report once the child has exited with code 4. Both processes must therefore
// arrive at the same report path, which the fixture ensures. A file that can't be opened reads as
// an empty string, so the searches for expected text fail instead of passing by accident.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, and a path longer than 1023 bytes would be cut.
std::string self_exe() {
    char buf[1024];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct CrashFixture : ::testing::Test {
    // The "threadsafe" style starts the binary afresh for the child and runs the test up to its
    // EXPECT_EXIT. Statements before that point run in both processes, so values computed there
    // are available to both.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    // The death-test child runs the test again: it finds the parent's file through the
    // parent's process id in the environment.
    void SetUp() override {
        // Set only when absent: if process 100 starts child 101, the child inherits "100" and
        // keeps it, so both build the same file name. Overwriting it would send the child's report
        // to a file the parent doesn't read.
        if (!getenv("DIAG_CRASH_PARENT")) setenv("DIAG_CRASH_PARENT", std::to_string(getpid()).c_str(), 1);
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        report =
            ::testing::TempDir() + "diag_crash_" + info->name() + "_" + getenv("DIAG_CRASH_PARENT") + ".txt";
    }
    void TearDown() override {
        // Only the process whose id is in the variable deletes the report; a child that got this
        // far must leave it for the parent.
        if (std::to_string(getpid()) == getenv("DIAG_CRASH_PARENT")) std::remove(report.c_str());
    }
    // Runs in the child, before the trigger. The options point into the fixture's own string,
    // which is still alive when the crash happens.
    void install() {
        load_host_symbols();
        CrashOptions o;
        o.report_path = report.c_str();
        install_crash_handler(o);
    }
    std::string report;
};

// Kept out of line so that it has a symbol and a stack frame of its own for the report to name.
// The pointer is volatile, so the compiler can't treat it as a known null and drop or replace the
// store.
__attribute__((noinline)) void crash_null_write() {
    int* volatile p = nullptr;
    *p = 0x1234;
    asm volatile("" ::: "memory");
}

// Each call uses at least 512 bytes of stack, so 8 MiB would last for fewer than 16384 calls.
// Reading pad[0] after the inner call keeps that call from becoming a tail call, which would turn
// the recursion into a loop that uses no more stack.
__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth < 0) return 0; // never: the stack runs out first
    return recurse_forever(depth + 1) + pad[0];
}

// The "nm -C" address of a symbol in the test binary.
uint64_t nm_address(const std::string& name) {
    std::string out = qorn_test::run("nm -C --defined-only '" + self_exe() + "'");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line holds 16 hex digits, a space, the type letter and another space, so the name
        // starts at column 19. The whole remainder must match, parameter list included. Undefined
        // names are left out by the option above, and 0 is returned when nothing matches.
        if (line.size() > 19 && line.substr(19) == name) return std::stoull(line.substr(0, 16), nullptr, 16);
    }
    return 0;
}

} // namespace

TEST_F(CrashFixture, NullWriteReportsAccessViolationWithPageLineSymbolsAndExits4) {
    EXPECT_EXIT(
        {
            install();
            platform::set_current_thread_name("crasher");
            crash_null_write();
        },
        ::testing::ExitedWithCode(4),
        "HOST EXCEPTION 0xC0000005 at host address 0x[0-9a-f]+ on thread crasher");
    std::string text = read_file(report);
    // rfind with position 0 can match only at the start, so this asks that the report begins with
    // the header.
    ASSERT_EQ(text.rfind("HOST EXCEPTION 0xC0000005 at host address 0x", 0), 0u) << text;
    EXPECT_NE(text.find("\n  writing address 0x0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  host page: base=0x0 size=0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" state=0x10000 protect=0x1 "), std::string::npos) << "address 0 is free";
    EXPECT_NE(text.find("guest registers: (no guest context on this thread)"), std::string::npos);
    EXPECT_NE(text.find("last guest function entered: (unknown: fault address is not inside lifted code)"),
              std::string::npos);

    // The "in" line and the first host frame name the faulting function; its offset agrees
    // with nm's address for the symbol, and addr2line names the same function.
    std::smatch m;
    // The groups are the module, the offset in the module, the symbol and the displacement inside
    // that symbol. The symbol group may itself contain parentheses, as "(anonymous namespace)"
    // does.
    std::regex in_line("\n  in ([^+\n]+)\\+0x([0-9a-f]+) \\(([^\n]*)\\+0x([0-9a-f]+)\\)\n");
    ASSERT_TRUE(std::regex_search(text, m, in_line)) << text;
    EXPECT_EQ(m[3].str(), "(anonymous namespace)::crash_null_write()");
    uint64_t offset = std::stoull(m[2].str(), nullptr, 16);
    uint64_t disp = std::stoull(m[4].str(), nullptr, 16);
    uint64_t nm = nm_address("(anonymous namespace)::crash_null_write()");
    ASSERT_NE(nm, 0u);
    // Taking the displacement off gives the start of the function: offset 0x1234a with
    // displacement 0xa means 0x12340, which must be nm's address. This holds wherever the binary
    // was loaded, since the offset is relative to the module.
    EXPECT_EQ(offset - disp, nm);
    char hex[32];
    snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(offset));
    std::string a2l = qorn_test::run("addr2line -f -C -e '" + self_exe() + "' " + hex);
    // With -f, addr2line prints the function on the first line and the source position on the
    // second; only the first is compared.
    EXPECT_EQ(a2l.substr(0, a2l.find('\n')), "(anonymous namespace)::crash_null_write()");

    // Every host frame with a symbol: its offset minus the displacement is nm's address.
    size_t stack = text.find("host call stack (innermost first):\n");
    // The guest section bounds the search, so names printed further down can't satisfy the checks
    // on host frames.
    size_t end = text.find("guest call stack");
    ASSERT_NE(stack, std::string::npos);
    std::string frames = text.substr(stack, end - stack);
    EXPECT_NE(frames.find("crash_null_write()"), std::string::npos) << frames;
    EXPECT_NE(frames.find("CrashFixture_NullWrite"), std::string::npos) << "the test body calls it";
    std::regex frame("  ([^+\n]+)\\+0x([0-9a-f]+) \\(([^\n]*)\\+0x([0-9a-f]+)\\)\n");
    int checked = 0;
    for (auto it = std::sregex_iterator(frames.begin(), frames.end(), frame); it != std::sregex_iterator();
         ++it) {
        // nm was run on this binary alone, so frames from the C library and other modules have
        // nothing to be compared with.
        if ((*it)[1].str() != self_exe().substr(self_exe().rfind('/') + 1)) continue;
        uint64_t sym = nm_address((*it)[3].str());
        if (!sym) continue; // a name nm prints differently (templates with defaults)
        EXPECT_EQ(std::stoull((*it)[2].str(), nullptr, 16) - std::stoull((*it)[4].str(), nullptr, 16), sym)
            << (*it)[0].str();
        ++checked;
    }
    // Without a minimum the loop would also pass when no frame matched the pattern or each one was
    // skipped.
    EXPECT_GE(checked, 2);
    // Thread listing from the system: the crashing thread's name is in /proc's comm.
    EXPECT_NE(text.find("threads:\n"), std::string::npos);
    EXPECT_NE(text.find("  crasher tid="), std::string::npos) << text;
}

#ifdef LATE_FAULT_MODULE
// A fault in a library loaded after the module table was made (a code mod) names the library
// and the offset inside its function, as nm gives it.
TEST_F(CrashFixture, FaultInALibraryLoadedLaterNamesItsModule) {
    // The child leaves with 90 when the library can't be loaded and 91 when the function isn't
    // found. Neither is the expected 4, so a broken setup fails here and the code tells which step
    // it was.
    EXPECT_EXIT(
        {
            install();
            void* library = dlopen(LATE_FAULT_MODULE, RTLD_NOW);
            if (!library) std::_Exit(90);
            auto fault = reinterpret_cast<void (*)()>(dlsym(library, "late_fault_write"));
            if (!fault) std::_Exit(91);
            fault();
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
    const std::string text = read_file(report);
    const std::string name =
        std::string(LATE_FAULT_MODULE).substr(std::string(LATE_FAULT_MODULE).rfind('/') + 1);
    std::smatch m;
    // Here the line ends right after the offset, with no symbol in parentheses, unlike the pattern
    // for a fault in the test binary.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\n  in ([^+\n]+)\\+0x([0-9a-f]+)\n"))) << text;
    EXPECT_EQ(m[1].str(), name);
    // nm -S: "<address> <size> T late_fault_write"
    std::istringstream nm(qorn_test::run("nm -S --defined-only '" + std::string(LATE_FAULT_MODULE) + "'"));
    uint64_t start = 0, size = 0;
    for (std::string line; std::getline(nm, line);) {
        std::istringstream fields(line);
        std::string address, length, kind, symbol;
        // Lines without a size have three fields, so reading the fourth fails and they are passed
        // over. If the function is not listed, size stays 0 and the assertion below stops the
        // test.
        if (fields >> address >> length >> kind >> symbol && symbol == "late_fault_write") {
            start = std::stoull(address, nullptr, 16);
            size = std::stoull(length, nullptr, 16);
        }
    }
    ASSERT_NE(size, 0u);
    const uint64_t offset = std::stoull(m[2].str(), nullptr, 16);
    // The fault may lie on any instruction of the function, so a half-open range is checked: a
    // start of 0x1100 and a size of 0x20 accept 0x1100 to 0x111f.
    EXPECT_GE(offset, start);
    EXPECT_LT(offset, start + size);
}
#endif

// The lines about the faulting address, the GPU failure and the files opened last, in the
// report's order; without files the list says so.
TEST_F(CrashFixture, AccessViolationAddsGuestMemoryGpuFailureAndRecentFiles) {
    EXPECT_EXIT(
        {
            install();
            platform::set_current_thread_name("crasher");
            services::fs::note_recent_file("rom:/a.bin", "open");
            services::fs::note_recent_file("rom:/b.bin", "read 4");
            gfx::note_vk_failure(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory", "src/gfx/pool.cpp", 42);
            crash_null_write();
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
    const std::string text = read_file(report);
    const size_t page = text.find("\n  host page: base=0x0 ");
    const size_t heap = text.find("\n  heap metadata: ");
    const size_t watch = text.find("\n  write-watch owner=none\n");
    // The source path given as src/gfx/pool.cpp is expected without its directories, and the
    // result code both by name and by number.
    const size_t gpu = text.find("\nGPU first failure: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) from "
                                 "vkAllocateMemory at pool.cpp:42 (thread crasher tid=");
    const size_t last = text.find("\nlast guest function entered: ");
    const size_t threads = text.find("\nthreads:\n");
    const size_t files = text.find("\nlast files opened (oldest first):\n  [");
    // These must be found before they are compared: npos is the largest size_t, so a missing later
    // section would still pass the "less than" checks.
    for (size_t at : {page, heap, watch, gpu, last, threads, files})
        ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(page, heap);
    EXPECT_LT(heap, watch);
    EXPECT_LT(watch, gpu);
    EXPECT_LT(gpu, last);
    EXPECT_LT(threads, files);
    EXPECT_NE(text.find(", frames 0)\n", gpu), std::string::npos);
    // Running out of device memory is a first failure but not a lost device, so the second GPU
    // line must be absent.
    EXPECT_EQ(text.find("GPU first device lost"), std::string::npos);
    const std::string tail = text.substr(files);
    // The pattern runs on into the opening bracket of the next entry, which shows that another
    // file follows a.bin; b.bin was noted after it.
    EXPECT_NE(tail.find("] rom:/a.bin open\n  ["), std::string::npos) << tail;
    EXPECT_NE(tail.find("] rom:/b.bin read 4\n"), std::string::npos) << tail;
}

namespace {
// A driver that faults inside the build, and one that makes modules without a device.
VkResult faulting_build(VkDevice, VkPipelineCache, uint32_t, const VkGraphicsPipelineCreateInfo*,
                        const VkAllocationCallbacks*, VkPipeline*) {
    // The fault happens while the pipeline call is still in progress, so the report has to be
    // written before the build returns. The return below only satisfies the signature.
    crash_null_write();
    return VK_SUCCESS;
}
// Hands out a fixed non-null handle, which is enough because the build stub above doesn't use it.
VkResult any_module(VkDevice, const VkShaderModuleCreateInfo*, const VkAllocationCallbacks*,
                    VkShaderModule* out) {
    *out = reinterpret_cast<VkShaderModule>(uintptr_t(0x5A0));
    return VK_SUCCESS;
}
} // namespace

// A driver crash inside a pipeline build names the shaders it was given (a damaged .spv crashed
// the driver on the prewarm thread at every start, with nothing in the report to find it by).
TEST_F(CrashFixture, ADriverCrashInAPipelineBuildNamesItsShaders) {
    const std::vector<uint32_t> words = qorn_test::glsl(
        "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n", "vert", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(words.empty());
    // The entry points are replaced inside the child, so the parent's table stays as it was. Both
    // stubs are in place before the module is made, since no real device exists to serve either
    // call.
    EXPECT_EXIT(
        {
            install();
            gfx::vk_entry_points.vkCreateShaderModule = any_module;
            gfx::vk_entry_points.vkCreateGraphicsPipelines = faulting_build;
            VkPipelineShaderStageCreateInfo stage{};
            stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
            stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
            stage.module = nvn::make_shader_module(words, "00112233aabbccdd");
            stage.pName = "main";
            VkGraphicsPipelineCreateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
            info.stageCount = 1;
            info.pStages = &stage;
            VkPipeline pipeline = VK_NULL_HANDLE;
            nvn::create_graphics_pipeline(VK_NULL_HANDLE, VK_NULL_HANDLE, info, &pipeline);
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
    const std::string text = read_file(report);
    // The pipeline description carries only a module handle, so the key in this line must have
    // been remembered from the make_shader_module call.
    EXPECT_NE(
        text.find("\n  work: building a pipeline from the shaders 00112233aabbccdd (<key>.spv in the shader "
                  "cache)\n"),
        std::string::npos)
        << text;
}

TEST_F(CrashFixture, NoFilesAndNoGpuFailureSayNothingButTheEmptyList) {
    EXPECT_EXIT(
        {
            install();
            crash_null_write();
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
    const std::string text = read_file(report);
    EXPECT_NE(text.find("\nlast files opened (oldest first):\n  (none)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("GPU first"), std::string::npos);
    const std::string last = "\nframe times: no frame was presented yet\n";
    // The report must end with this line. The min keeps the subtraction from wrapping when the
    // text is shorter than the expected ending, so the comparison fails normally instead of substr
    // throwing.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), last.size())), last) << text;
}

// The frame-time section ends the report; written inside the handler, it equals the report
// taken outside it at the same instant (the test clock stands still).
TEST_F(CrashFixture, ReportEndsWithTheFrameTimesOfTheLast30Seconds) {
    // Worked out before EXPECT_EXIT, so the child writes its copy of the frame report to the same
    // path that the parent reads and then deletes.
    const std::string expected_path = report + ".frames";
    EXPECT_EXIT(
        {
            install();
            static uint64_t now = 5000000;
            diag::set_frame_clock([] { return now; }, 1000000);
            for (int i = 0; i < 40; ++i) {
                // The clock runs at 1000000 ticks a second, so a step is 16 ms except for the one
                // at i == 30, which is 250 ms and must appear as the slowest frame.
                now += i == 30 ? 250000 : 16000;
                diag::record_frame_end();
            }
            now += 300000;
            std::ofstream(expected_path) << diag::describe_frame_times(30);
            crash_null_write();
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
    const std::string text = read_file(report), expected = read_file(expected_path);
    std::remove(expected_path.c_str());
    // The clock moves on by 300000 ticks after the last frame, hence 0.3 s. The whole run covers
    // about 1.2 s, so the 40 frames fit well inside the 30 second window.
    ASSERT_EQ(expected.rfind(
                  "frame times, last 30 s (40 frames in all; the last one was presented 0.3 s ago):\n", 0),
              0u)
        << expected;
    EXPECT_NE(expected.find(" slowest frames (ms@seconds before the end): 250.0@-"), std::string::npos)
        << expected;
    const size_t files = text.find("\nlast files opened (oldest first):\n  (none)\n");
    ASSERT_NE(files, std::string::npos) << text;
    // 44 is the length of the text just searched for, both newlines included. What follows must
    // equal the expected section to the last byte, so nothing may come after it.
    EXPECT_EQ(text.substr(files + 44), expected);
}

// Signals that end in the report, each with its code and name; an unnamed thread is "unregistered".
TEST_F(CrashFixture, AbortIllegalInstructionAndTerminateEachReportTheirCode) {
    // The bodies capture nothing, so they convert to plain function pointers. Each header is used
    // as a regular expression, which is why its literal parentheses and plus signs are escaped.
    struct Case {
        const char* what;
        void (*body)();
        const char* header;
    };
    const Case cases[] = {
        {"abort", [] { std::abort(); },
         "HOST EXCEPTION 0xC0000409 \\(ABORT \\(abort\\(\\), or std::terminate: an uncaught C\\+\\+ "
         "exception\\)\\) "
         "at host address 0x[0-9a-f]+ on thread unregistered"},
        {"ud2", [] { __builtin_trap(); }, "HOST EXCEPTION 0xC000001D at host address"},
        {"terminate", [] { std::terminate(); }, "HOST EXCEPTION 0xC0000409 \\(STD::TERMINATE \\(an uncaught"},
        {"overflow",
         [] {
             // Alternate signal stacks belong to a thread, so this one needs its own before it
             // overflows. Otherwise the handler would have to run on the stack that has just been
             // used up, and no report could be written.
             std::thread t([] {
                 platform::ensure_fault_stack();
                 recurse_forever(0);
             });
             t.join();
         },
         "HOST EXCEPTION 0xC00000FD at host address"},
    };
    for (const Case& c : cases) {
        // The cases share one EXPECT_EXIT statement, so a failure needs the case's name to tell
        // them apart.
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                install();
                c.body();
            },
            ::testing::ExitedWithCode(4), c.header);
    }
}

TEST_F(CrashFixture, GuestTrapShowsRegistersFrameChainAndHintsFirst) {
    // The context and the frame records are static, so the registers that aren't set read as zero,
    // and the addresses linking the records stay valid while the report is written.
    EXPECT_EXIT(
        {
            install();
            set_memory_likely_cause("the guest heap is out of commit");
            set_likely_cause("a mod replaced the code");
            static GuestContext ctx{};
            for (int i = 19; i <= 28; ++i)
                ctx.x[i] = 0x1111111111111111ull * static_cast<uint64_t>(i - 18);
            // A guest frame chain of three records, increasing, the last one ending it.
            static uint64_t records[3][2] = {};
            records[0][0] = reinterpret_cast<uint64_t>(records[1]);
            records[0][1] = 0x71000100;
            records[1][0] = reinterpret_cast<uint64_t>(records[2]);
            records[1][1] = 0x71000200;
            records[2][0] = 0;
            records[2][1] = 0x71000300;
            ctx.x[29] = reinterpret_cast<uint64_t>(records[0]);
            ctx.x[30] = 0x71000050;
            ctx.sp = 0x7ff000;
            set_current_guest_ctx(&ctx);
            raise_guest_exception(kGuestTrapException, 2);
        },
        ::testing::ExitedWithCode(4), "GUEST TRAP");
    std::string text = read_file(report);
    // The causes come first, each on its own line and followed by a blank line, so here the
    // exception header is not the start of the file.
    EXPECT_EQ(
        text.rfind("LIKELY CAUSE: the guest heap is out of commit\nLIKELY CAUSE: a mod replaced the code\n\n"
                   "HOST EXCEPTION 0xE0000001 (GUEST TRAP) at host address 0x",
                   0),
        0u)
        << text;
    // The loop gives register i the digit i - 18 repeated: x19 is all ones and x20 all twos, while
    // x28 gets 10, printed as a's. x18 lies outside the loop and stays zero.
    EXPECT_NE(text.find("\n  x18 0000000000000000   x19 1111111111111111   x20 2222222222222222\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  x27 9999999999999999   x28 aaaaaaaaaaaaaaaa   x29 "), std::string::npos);
    EXPECT_NE(text.find("\n  sp 00000000007ff000   tpidr 0000000000000000   tpidrro 0000000000000000\n"),
              std::string::npos);
    // The first address is x30. The walk then starts at x29: each record holds the address of the
    // next one and a return address, giving 0x71000100, 0x71000200 and 0x71000300, and the zero
    // link in the third ends it.
    EXPECT_NE(text.find("guest frame chain (x29): lr=0x71000050 <- 0x71000100 <- 0x71000200 <- 0x71000300\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("raise_guest_exception"), std::string::npos) << "the host stack names the raiser";
}

// A second failure while reporting ends at once with the fixed text; a report stuck on a lock
// is ended by the watcher.
TEST_F(CrashFixture, SecondExceptionAndStuckReportStillExit4) {
    // The callback runs inside the handler, so its null write is a second fault during the report
    // for the abort.
    EXPECT_EXIT(
        {
            load_host_symbols();
            CrashOptions o;
            o.report_path = report.c_str();
            o.callback = [](const char*, uint64_t) { crash_null_write(); };
            install_crash_handler(o);
            std::abort();
        },
        ::testing::ExitedWithCode(4), "zelk: second exception inside the crash handler, terminating\n");
    EXPECT_NE(read_file(report).find("HOST EXCEPTION 0xC0000409"), std::string::npos)
        << "the file was written before the callback";
    EXPECT_EXIT(
        {
            load_host_symbols();
            CrashOptions o;
            o.report_path = report.c_str();
            o.callback = [](const char*, uint64_t) {
                // The value stays 0 and nothing wakes the waiter, and the loop goes back to
                // waiting after a spurious return. The callback therefore never comes back, and
                // the exit has to be forced from elsewhere.
                static std::atomic<uint32_t> never{0};
                for (;;)
                    platform::futex_wait(&never, 0, -1);
            };
            install_crash_handler(o);
            crash_null_write();
        },
        ::testing::ExitedWithCode(4), "HOST EXCEPTION 0xC0000005");
}

TEST(CrashPaths, ReportPathIsTheExecutableWithoutExtensionAndCrashSuffix) {
    std::string exe = self_exe();
    EXPECT_EQ(crash_report_path(), exe + "_crash.txt"); // the test binary has no extension
    // Null and an empty string both have to leave no cause set, so the combined text is empty.
    set_likely_cause(nullptr);
    set_memory_likely_cause("");
    EXPECT_EQ(likely_cause_text(), "");
    set_likely_cause(std::string(2000, 'a').c_str());
    // A cause of 2000 characters is cut to 1023, with the prefix and the newline added outside
    // that limit.
    EXPECT_EQ(likely_cause_text(), "LIKELY CAUSE: " + std::string(1023, 'a') + "\n");
    // The cause is kept for the whole process, so it is cleared again to stay out of tests that
    // run later.
    set_likely_cause("");
}
