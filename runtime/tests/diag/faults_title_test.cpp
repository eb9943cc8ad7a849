// The fault title (samples/faults) run whole, each case in a folder of its own with the title's
// executable linked into it (its reports go beside the executable). Checked against tools that
// read the same files: llvm-nm (guest addresses of f1..f3), llvm-symbolizer (host frames),
// llvm-dwarfdump (the unwind rows), /proc (threads, footprint) and gdb (host stacks).
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faults_unwind.h"

namespace fs = std::filesystem;
using qorn_test::run;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have(const char* tool) {
    return !run(std::string("command -v ") + tool + " 2>/dev/null").empty();
}
std::string llvm_tool(const char* name) {
    const std::string versioned = std::string(name) + "-14";
    return have(versioned.c_str()) ? versioned : name;
}

// Every defined symbol of a module (local ones too) at its guest address.
std::map<std::string, uint64_t> module_symbols(const char* module, uint64_t base) {
    const std::string elf = std::string(FAULTS_RUN_DIR) + "/faults_modules_elf/" + module + ".so";
    std::istringstream in(run(llvm_tool("llvm-nm") + " --defined-only '" + elf + "'"));
    std::map<std::string, uint64_t> out;
    std::string value, type, name;
    while (in >> value >> type >> name)
        out[name] = base + std::stoull(value, nullptr, 16);
    return out;
}
const std::map<std::string, uint64_t>& main_symbols() {
    static const auto symbols = module_symbols("main", 0x7100100000ull);
    return symbols;
}
std::string f_name(const char* symbol) {
    char text[32];
    std::snprintf(text, sizeof text, "f_%llx", static_cast<unsigned long long>(main_symbols().at(symbol)));
    return text;
}

// A run folder: the executable linked in, the module files, and an INI of the title's with the
// mode and extra sections.
struct RunDir {
    fs::path dir;
    explicit RunDir(const std::string& name, const std::string& mode, const std::string& extra = "") {
        dir = fs::current_path() / "faults_runs" / (name + "_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "romfs");
        const fs::path run_dir = FAULTS_RUN_DIR;
        fs::copy(run_dir / "exefs", dir / "exefs", fs::copy_options::recursive);
        std::error_code ec;
        fs::create_hard_link(FAULTS_TITLE, exe(), ec);
        if (ec) fs::copy_file(FAULTS_TITLE, exe());
        std::string ini = slurp(run_dir / "Tervalis.ini");
        ini.replace(ini.find("mode = none"), 11, "mode = " + mode);
        // No deadline of the title's own: how long a case keeps it running depends on the load.
        ini.replace(ini.find("max_seconds = 60"), 16, "max_seconds = 0");
        std::ofstream(dir / "Tervalis.ini") << ini << extra;
    }
    ~RunDir() {
        if (!::testing::Test::HasFailure()) fs::remove_all(dir);
    }
    fs::path exe() const { return dir / "faults_title"; }
    std::string out() const { return slurp(dir / "out.txt"); }
    std::string err() const { return slurp(dir / "err.txt"); }
    std::string log() const { return slurp(dir / "zelk.log"); }
    std::string crash_report() const { return slurp(dir / "faults_title_crash.txt"); }
    std::string freeze_report() const { return slurp(dir / "faults_title_freeze.txt"); }
    // Runs the title to its end; gives its exit code (128 + signal when a signal ended it). A
    // title that never ends is ended with the test by the test's own timeout.
    int run_to_end() const {
        int status = 0;
        run("cd '" + dir.string() + "' && ./faults_title >out.txt 2>err.txt", &status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// A title running in the background, ended when the case ends (or with the test, by its timeout).
struct Running {
    const RunDir& run_dir;
    int pid = 0;
    explicit Running(const RunDir& d) : run_dir(d) {
        const std::string text = run("cd '" + d.dir.string() +
                                     "' && { sh -c './faults_title >out.txt 2>err.txt; echo $? "
                                     ">rc.txt' >/dev/null 2>&1 & echo $!; }");
        pid = std::atoi(text.c_str());
        // The title says its process id once it runs its main.
        const std::string out = wait_for([&] {
            const std::string o = d.out();
            return o.find("faults: pid ") != std::string::npos || fs::exists(d.dir / "rc.txt")
                       ? o
                       : std::string();
        });
        const size_t at = out.find("faults: pid ");
        if (at != std::string::npos) title_pid = std::atoi(out.c_str() + at + 12);
    }
    ~Running() {
        if (title_pid > 0) run("kill -9 " + std::to_string(title_pid) + " 2>/dev/null");
        wait_for([&] { return fs::exists(run_dir.dir / "rc.txt") ? "ended" : ""; });
    }
    // The exit code once the title ended (-1 before).
    int exit_code() const {
        const std::string rc = slurp(run_dir.dir / "rc.txt");
        return rc.empty() ? -1 : std::atoi(rc.c_str());
    }
    bool alive() const { return title_pid > 0 && !fs::exists(run_dir.dir / "rc.txt"); }
    // Polls until the probe gives a non-empty text, or until the title ended (then the probe's
    // last text, which may be empty). No time limit: how long a title takes to get somewhere
    // depends on the machine's load.
    template <typename Probe> std::string wait_for(Probe probe) const {
        for (;;) {
            std::string text = probe();
            if (!text.empty()) return text;
            if (fs::exists(run_dir.dir / "rc.txt")) return probe();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int title_pid = 0;
};

// The freeze report once it is whole (its wait section is written last).
std::string wait_for_freeze_report(const Running& title) {
    return title.wait_for([&] {
        std::string r = title.run_dir.freeze_report();
        return r.find("WaitSynchronization waiters") != std::string::npos ? r : std::string();
    });
}

std::string section(const std::string& text, const std::string& begin, const std::string& end) {
    const size_t a = text.find(begin);
    if (a == std::string::npos) return {};
    const size_t b = text.find(end, a + begin.size());
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// --- The crash table ---------------------------------------------------------------------

struct CrashRow {
    const char* mode;
    const char* header; // "HOST EXCEPTION 0x...(name)" prefix
    const char* access; // "reading", "writing", "executing", or null
    const char* last;   // symbol of the last guest function, or null when none is named
    bool chain;         // the guest call stack is f3, f2, f1 and f3 printed its unwound chain
};
const CrashRow kCrashRows[] = {
    {"read", "HOST EXCEPTION 0xC0000005", "reading", "f3", true},
    {"write", "HOST EXCEPTION 0xC0000005", "writing", "f3", true},
    {"execute", "HOST EXCEPTION 0xC0000005", "executing", nullptr, false},
    {"recursion", "HOST EXCEPTION 0xC00000FD", nullptr, "faults_recurse", false},
    {"trap", "HOST EXCEPTION 0xE0000001 (GUEST TRAP)", nullptr, "f3", true},
    {"untranslated", "HOST EXCEPTION 0xE0000002 (UNTRANSLATED INSTRUCTION)", nullptr, "f3", true},
    {"svc_break", "HOST EXCEPTION 0xE0000003 (GUEST BREAK (svcBreak))", nullptr, "f3", true},
};

void PrintTo(const CrashRow& row, std::ostream* os) {
    *os << row.mode;
}

class CrashTable : public ::testing::TestWithParam<CrashRow> {};

// A function's qualified name without its parameter list (the tools write those alike, but
// not always the same way).
std::string qualified_name(std::string name) {
    for (size_t at; (at = name.find("(anonymous namespace)")) != std::string::npos;)
        name.replace(at, 21, "{anonymous}");
    return name.substr(0, name.find('('));
}

// The function names llvm-symbolizer gives for the addresses of the executable, in one run.
std::vector<std::string> symbolize(const fs::path& exe, const std::vector<uint64_t>& addresses) {
    std::string args;
    for (uint64_t a : addresses) {
        char hex[24];
        std::snprintf(hex, sizeof hex, " 0x%llx", static_cast<unsigned long long>(a));
        args += hex;
    }
    // Each answer is the function line, the source line and an empty line.
    std::vector<std::string> names;
    const std::vector<std::string> lines =
        lines_of(run(llvm_tool("llvm-symbolizer") + " --no-inlines --obj='" + exe.string() + "'" + args));
    for (size_t i = 0; i < lines.size(); i += 3)
        names.push_back(lines[i]);
    names.resize(addresses.size());
    return names;
}

// Each host frame of the title's own module names the function llvm-symbolizer finds at the
// same address.
void expect_host_frames_match_symbolizer(const std::string& report, const fs::path& exe) {
    const std::string stack = section(report, "host call stack (innermost first):\n", "guest call stack");
    std::vector<std::string> ours, lines;
    std::vector<uint64_t> addresses;
    for (const std::string& line : lines_of(stack)) {
        const std::string prefix = "  faults_title+0x";
        if (line.rfind(prefix, 0) != 0 || line.find(" (") == std::string::npos) continue;
        addresses.push_back(std::stoull(line.substr(prefix.size()), nullptr, 16));
        std::string name = line.substr(line.find(" (") + 2);
        ours.push_back(name.substr(0, name.rfind("+0x")));
        lines.push_back(line);
    }
    ASSERT_FALSE(addresses.empty()) << stack;
    std::vector<std::string> theirs = symbolize(exe, addresses);
    // A return address just past a call that never returns lies past its function's end: the
    // call instruction before it is in the function.
    std::vector<uint64_t> before;
    for (size_t i = 0; i < addresses.size(); ++i)
        if (theirs[i] == "??") before.push_back(addresses[i] - 1);
    const std::vector<std::string> again =
        before.empty() ? std::vector<std::string>{} : symbolize(exe, before);
    for (size_t i = 0, j = 0; i < addresses.size(); ++i)
        if (theirs[i] == "??") theirs[i] = again[j++];
    for (size_t i = 0; i < addresses.size(); ++i)
        EXPECT_EQ(qualified_name(ours[i]), qualified_name(theirs[i])) << lines[i];
}

TEST_P(CrashTable, ReportNamesTheFaultTheGuestFramesAndTheHostFrames) {
    const CrashRow& row = GetParam();
    RunDir d(std::string("crash_") + row.mode, row.mode);
    ASSERT_EQ(d.run_to_end(), 4) << d.out() << d.err();
    const std::string report = d.crash_report();
    ASSERT_EQ(report.rfind(row.header, 0), 0u) << report;
    EXPECT_NE(d.err().find(row.header), std::string::npos) << "the report goes to standard error too";
    if (row.access) {
        EXPECT_NE(report.find(std::string("\n  ") + row.access + " address 0x5a5a00000000\n"),
                  std::string::npos)
            << report;
        // Nothing is mapped there: a free page, in the query's numbers.
        EXPECT_NE(report.find("\n  host page: base=0x5a5a00000000"), std::string::npos) << report;
        EXPECT_NE(report.find("state=0x10000"), std::string::npos) << report;
    }
    if (row.last) {
        EXPECT_NE(report.find("last guest function entered: " + f_name(row.last) + "\n"), std::string::npos)
            << report;
    }
    if (row.chain) {
        const std::string stack =
            "guest call stack (innermost first): " + f_name("f3") + " " + f_name("f2") + " " + f_name("f1");
        EXPECT_NE(report.find(stack), std::string::npos) << report;
        for (int r = 19; r <= 28; ++r) {
            char text[40];
            std::snprintf(text, sizeof text, "x%d %016llx", r,
                          static_cast<unsigned long long>((r / 10 * 16 + r % 10) * 0x101));
            EXPECT_NE(report.find(text), std::string::npos) << text << "\n" << report;
        }
        // f3's own walk through the unwind rows, printed before its act.
        const std::string chain = section(d.out(), "faults: guest call chain at f3's call:\n", "\nfaults:");
        const char* frames[][2] = {{"f3_act_return", "(f3+"},
                                   {"f2_return", "(f2+"},
                                   {"f1_return", "(f1+"},
                                   {"nnMain_return", "(nnMain+"}};
        for (size_t i = 0; i < 4; ++i) {
            char text[64];
            std::snprintf(text, sizeof text, "  #%zu 0x%llx main+0x", i,
                          static_cast<unsigned long long>(main_symbols().at(frames[i][0])));
            const size_t at = chain.find(text);
            ASSERT_NE(at, std::string::npos) << text << "\n" << chain;
            EXPECT_NE(chain.substr(at, chain.find('\n', at) - at).find(frames[i][1]), std::string::npos)
                << chain;
        }
    }
    expect_host_frames_match_symbolizer(report, d.exe());
}

INSTANTIATE_TEST_SUITE_P(FaultTitle, CrashTable, ::testing::ValuesIn(kCrashRows),
                         [](const ::testing::TestParamInfo<CrashRow>& info) {
                             return std::string(info.param.mode);
                         });

// The runtime's own test crash on its own thread, with the threads of the report against the
// title's /proc while it idled.
TEST(FaultTitle, RuntimeTestCrashListsTheThreadsProcShows) {
    RunDir d("crash_kind", "none", "\n[test]\ncrash_kind = abort\ncrash_after_s = 2\n");
    Running title(d);
    ASSERT_GT(title.title_pid, 0);
    ASSERT_FALSE(
        title.wait_for([&] { return d.out().find("faults: pid") != std::string::npos ? "up" : ""; }).empty());
    const std::string task = "/proc/" + std::to_string(title.title_pid) + "/task";
    std::map<std::string, std::string> before; // tid -> name
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(task, ec)) {
        std::string name = slurp(entry.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        before[entry.path().filename().string()] = name;
    }
    ASSERT_FALSE(before.empty());
    const std::string report = title.wait_for([&] {
        std::string r = d.crash_report();
        return r.find("\nthreads:\n") != std::string::npos && !title.alive() ? r : std::string();
    });
    ASSERT_EQ(report.rfind("HOST EXCEPTION 0xC0000409 (ABORT ", 0), 0u) << report;
    EXPECT_NE(report.find("on thread crash test (tid "), std::string::npos) << report;
    // "  <name> tid=<tid> guest_tid=<id> lr=<0x.. or ->": a guest thread shows its id and X30.
    std::map<std::string, std::string> listed;
    const std::regex row("  (.*) tid=([0-9]+) guest_tid=([0-9]+) lr=(0x[0-9a-f]+|-)");
    size_t guest_rows = 0;
    for (const std::string& line : lines_of(section(report, "\nthreads:\n", "\nlast files opened"))) {
        std::smatch m;
        if (line.rfind("  ", 0) != 0) continue;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        listed[m[2]] = m[1];
        if (m[3] != "0" && m[4] != "-") ++guest_rows;
    }
    EXPECT_GE(guest_rows, 1u) << "the guest main thread\n" << report;
    for (const auto& [tid, name] : before) {
        ASSERT_TRUE(listed.count(tid)) << "thread " << tid << " (" << name << ") missing\n" << report;
        EXPECT_EQ(listed[tid], name.empty() ? "(unnamed)" : name);
    }
}

// The runtime's own null-page write, on a thread without a guest context: no guest handler of
// the fault chain may answer it, so it ends as an access violation report with exit 4. A pure
// virtual call is a crash too, reported under its name.
TEST(FaultTitle, RuntimeTestNullWriteAndPureCallEndInTheirReports) {
    RunDir d("crash_null_write", "none", "\n[test]\ncrash_kind = null_write\ncrash_after_s = 0\n");
    ASSERT_EQ(d.run_to_end(), 4) << d.out() << d.err();
    const std::string report = d.crash_report();
    ASSERT_EQ(report.rfind("HOST EXCEPTION 0xC0000005 at host address 0x", 0), 0u) << report;
    EXPECT_NE(report.find(" on thread crash test (tid "), std::string::npos) << report;
    EXPECT_NE(report.find("\n  writing address 0x0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\n  host page: base=0x0 "), std::string::npos) << report;
    EXPECT_NE(report.find("guest registers: (no guest context on this thread)"), std::string::npos) << report;
    EXPECT_EQ(d.log().find("the process went on"), std::string::npos) << d.log();
    expect_host_frames_match_symbolizer(report, d.exe());

    RunDir p("crash_purecall", "none", "\n[test]\ncrash_kind = purecall\ncrash_after_s = 0\n");
    ASSERT_EQ(p.run_to_end(), 4) << p.out() << p.err() << p.log();
    const std::string pure = p.crash_report();
    EXPECT_EQ(pure.rfind("HOST EXCEPTION 0xC0000409 (PURE VIRTUAL CALL (an object used while or after it was "
                         "destroyed)) at host address 0x",
                         0),
              0u)
        << pure;
    EXPECT_EQ(p.log().find("the process went on"), std::string::npos) << p.log();
}

// Under the test harness the crash is the run's verdict: the crash handler hands its report to
// the harness, which writes the result file before the process ends.
TEST(FaultTitle, ACrashUnderTheTestHarnessIsTheRunsVerdict) {
    RunDir d("crash_harness", "write", "\n[test]\nenabled = 1\nout = testout\n");
    ASSERT_EQ(d.run_to_end(), 4) << d.out() << d.err();
    const std::string report = d.crash_report();
    const std::string result = slurp(d.dir / "testout" / "result.json");
    EXPECT_NE(result.find("\"verdict\":\"crash\""), std::string::npos) << result;
    EXPECT_NE(result.find("\"exit_code\":4"), std::string::npos) << result;
    EXPECT_NE(result.find(report.substr(0, std::min<size_t>(report.find('\n'), 40))), std::string::npos)
        << result << "\n"
        << report;
}

// The game's exit SVC ends the process at once, past the runtime's finish: the run ends there
// and its result says what the process's code says (a pass, 0), or, with a script still
// running, the shut-down's "error".
TEST(FaultTitle, TheExitSvcUnderTheTestHarnessEndsTheRunWithItsCode) {
    struct Case {
        const char* name;
        const char* keys;
        const char* verdict;
        const char* result_code;
    };
    static constexpr Case kCases[] = {
        {"exit_harness", "\n[test]\nenabled = 1\nout = testout\n", "pass", "0"},
        {"exit_script", "\n[test]\nscript = script.txt\nout = testout\n", "error", "6"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RunDir d(c.name, "exit_process", c.keys);
        std::ofstream(d.dir / "script.txt") << "@timeout 0\n@frame 100000000\n";
        ASSERT_EQ(d.run_to_end(), 0) << d.out() << d.err();
        const std::string result = slurp(d.dir / "testout" / "result.json");
        EXPECT_NE(result.find("\"verdict\":\"" + std::string(c.verdict) + "\""), std::string::npos) << result;
        EXPECT_NE(result.find("\"exit_code\":" + std::string(c.result_code) + ","), std::string::npos)
            << result;
        EXPECT_NE(d.log().find("svcExitProcess from thread main"), std::string::npos) << d.log();
    }
}

// --- The unwind rows the build derived -------------------------------------------------------

struct Row {
    uint64_t address;
    std::string text; // "CFA=W29+16: W29=[CFA-16], W30=[CFA-8]"
};

std::string register_name(unsigned reg) {
    return reg == 31 ? "WSP" : "W" + std::to_string(reg);
}

std::vector<Row> rows_of(const LiftedUnwind& unwind) {
    std::vector<Row> out;
    const auto* entries = static_cast<const LiftedUnwindEntry*>(unwind.fdes);
    for (int32_t i = 0; i < unwind.fde_count; ++i) {
        const LiftedUnwindEntry& e = entries[i];
        for (uint32_t r = 0; r < e.row_count; ++r) {
            const LiftedUnwindRow& row = e.rows[e.first_row + r];
            std::string text = "CFA=" + register_name(row.cfa_register);
            if (row.cfa_offset) text += (row.cfa_offset > 0 ? "+" : "") + std::to_string(row.cfa_offset);
            for (uint32_t s = 0; s < row.save_count; ++s) {
                const LiftedUnwindSave& save = e.saves[row.first_save + s];
                text += std::string(s ? ", " : ": ") + register_name(save.reg) + "=[CFA" +
                        std::to_string(save.offset) + "]";
            }
            out.push_back({row.address, text});
        }
    }
    return out;
}

std::vector<Row> dwarfdump_rows(const char* module, uint64_t base) {
    const std::string elf = std::string(FAULTS_RUN_DIR) + "/faults_modules_elf/" + module + ".so";
    std::vector<Row> out;
    bool in_fde = false;
    for (const std::string& line : lines_of(run(llvm_tool("llvm-dwarfdump") + " --eh-frame '" + elf + "'"))) {
        if (line.find(" FDE ") != std::string::npos) in_fde = true;
        if (line.find(" CIE") != std::string::npos) in_fde = false;
        if (!in_fde || line.rfind("  0x", 0) != 0 || line.find(": CFA=") == std::string::npos) continue;
        const size_t colon = line.find(": ");
        out.push_back({base + std::stoull(line.substr(2, colon - 2), nullptr, 16), line.substr(colon + 2)});
    }
    return out;
}

TEST(FaultTitle, UnwindRowsEqualTheModulesEhFrame) {
    if (!have(llvm_tool("llvm-dwarfdump").c_str())) GTEST_SKIP() << "llvm-dwarfdump is not installed";
    struct Module {
        const char* name;
        uint64_t base;
        const LiftedUnwind* unwind;
    } modules[] = {{"rtld", 0x7100000000ull, &faults_unwind::k_rtld_unwind},
                   {"main", 0x7100100000ull, &faults_unwind::k_main_unwind}};
    for (const Module& m : modules) {
        SCOPED_TRACE(m.name);
        const std::vector<Row> ours = rows_of(*m.unwind), theirs = dwarfdump_rows(m.name, m.base);
        ASSERT_FALSE(theirs.empty());
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].address, theirs[i].address) << i;
            EXPECT_EQ(ours[i].text, theirs[i].text) << std::hex << ours[i].address;
        }
    }
    // f3's prologue saves X19..X28 and the frame record: the row after it holds all twelve.
    const auto* main_entries = static_cast<const LiftedUnwindEntry*>(faults_unwind::k_main_unwind.fdes);
    bool found = false;
    for (int32_t i = 0; i < faults_unwind::k_main_unwind.fde_count; ++i)
        if (main_entries[i].start == main_symbols().at("f3"))
            for (uint32_t r = 0; r < main_entries[i].row_count; ++r)
                found |= main_entries[i].rows[main_entries[i].first_row + r].save_count == 12;
    EXPECT_TRUE(found);
}

// --- Watching modes -------------------------------------------------------------------------

constexpr const char* kWatch2s = "\n[diag]\nwatchdog_seconds = 2\nwatchdog_boot_seconds = 2\n";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The innermost host frames of each thread gdb lists, by thread id: function names only.
std::map<std::string, std::vector<std::string>> gdb_stacks(int pid) {
    std::map<std::string, std::vector<std::string>> out;
    std::string tid;
    for (const std::string& line : lines_of(
             run("gdb -nx -batch -p " + std::to_string(pid) + " -ex 'thread apply all bt 12' 2>/dev/null"))) {
        const size_t lwp = line.find("(LWP ");
        if (line.rfind("Thread ", 0) == 0 && lwp != std::string::npos) {
            tid = line.substr(lwp + 5, line.find(')', lwp) - lwp - 5);
            continue;
        }
        if (tid.empty() || line.rfind("#", 0) != 0) continue;
        // "#1  0x... in name (args) at file" or "#0  name (args) at file"
        size_t at = line.find(" in ");
        at = at == std::string::npos ? line.find_first_not_of(' ', line.find(' ')) : at + 4;
        out[tid].push_back(line.substr(at, line.find(" (", at) - at));
    }
    return out;
}

TEST(FaultTitle, DeadlockGivesOneFreezeReportWithBothMutexWaitersAndTheStacksGdbSees) {
    RunDir d("deadlock", "deadlock", kWatch2s);
    Running title(d);
    ASSERT_GT(title.title_pid, 0) << d.err();
    const std::string report = wait_for_freeze_report(title);
    ASSERT_EQ(report.rfind("FREEZE: no frame tick for ", 0), 0u) << report << d.log();
    EXPECT_GE(std::stod(report.substr(26)), 2.0) << report.substr(0, 80);
    EXPECT_NE(report.find("(frame count 0)"), std::string::npos);
    // The words the title saw in both mutexes, each with a waiter in the hand-over list.
    const std::vector<std::string> out = lines_of(d.out());
    size_t mutexes = 0;
    for (const std::string& line : out) {
        const std::string prefix = "faults: deadlock: mutex ";
        if (line.rfind(prefix, 0) != 0) continue;
        const std::string address = line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size());
        const std::string value = line.substr(line.rfind("0x"));
        ++mutexes;
        bool listed = false;
        for (const std::string& r : lines_of(report))
            listed |= r.find("mutex hand-over") != std::string::npos &&
                      r.find("address " + address + " value " + value) != std::string::npos;
        EXPECT_TRUE(listed) << line << "\n" << report;
    }
    EXPECT_EQ(mutexes, 2u) << d.out();
    EXPECT_TRUE(title.alive()) << "the game runs on after a freeze report";

    if (have("gdb")) {
        // The guest threads are parked for good: the innermost frame of the executable in each
        // one's listing is one of the innermost frames gdb shows for the same thread.
        const auto stacks = gdb_stacks(title.title_pid);
        size_t compared = 0;
        std::string tid, block;
        auto compare = [&] {
            if (tid.empty() || block.find("guest call stack:") == std::string::npos) return;
            for (const std::string& line : lines_of(block)) {
                const size_t open = line.find(" (");
                if (line.rfind("  #", 0) != 0 || line.find(" faults_title+") == std::string::npos ||
                    open == std::string::npos)
                    continue;
                std::string ours = line.substr(open + 2);
                ours = qualified_name(ours.substr(0, ours.rfind("+0x")));
                bool seen = false;
                if (stacks.count(tid))
                    for (const std::string& f : stacks.at(tid))
                        seen |= qualified_name(f) == ours;
                EXPECT_TRUE(seen) << "thread " << tid << ": " << ours;
                ++compared;
                return;
            }
        };
        for (const std::string& line : lines_of(section(report, "thread ", "last files opened"))) {
            if (line.rfind("thread ", 0) == 0) {
                compare();
                const size_t at = line.find(" tid=");
                tid = line.substr(at + 5, line.find(' ', at + 5) - at - 5);
                block.clear();
            }
            block += line + "\n";
        }
        compare();
        EXPECT_GE(compared, 3u) << report; // main and the two deadlocked threads
    }

    // A thread dump on request: this process's trigger is taken, another process's stays.
    const fs::path mine = d.dir / "dump_threads", other = d.dir / "dump_threads.999999";
    std::ofstream(other) << "";
    std::ofstream(mine) << "";
    const std::string dump = title.wait_for([&] {
        std::string r = d.freeze_report();
        return !fs::exists(mine) && r.rfind("THREAD DUMP REQUESTED", 0) == 0 &&
                       r.find("WaitSynchronization") != std::string::npos
                   ? r
                   : std::string();
    });
    EXPECT_FALSE(dump.empty()) << d.freeze_report().substr(0, 200);
    EXPECT_TRUE(fs::exists(other));
    // Over more than twice the threshold the stall gives no second report.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(count_of(d.log(), "FREEZE: no frame tick for"), 1u);
    EXPECT_TRUE(title.alive());
}

TEST(FaultTitle, PresentsThatStopGiveAFreezeReportWhileTheGameWorksOn) {
    // Frames come first here: only the running threshold matters.
    RunDir d("presents", "presents_stop", "\n[diag]\nwatchdog_seconds = 2\nwatchdog_boot_seconds = 30\n");
    Running title(d);
    ASSERT_GT(title.title_pid, 0) << d.err();
    const std::string report = wait_for_freeze_report(title);
    ASSERT_EQ(report.rfind("FREEZE: no frame tick for ", 0), 0u) << report << d.log();
    EXPECT_NE(report.find("(frame count 60)"), std::string::npos) << report.substr(0, 80);
    EXPECT_NE(d.out().find("faults: presents stopped after 60 frames"), std::string::npos);
    // The workers' count goes on rising after the report.
    auto last_work = [&] {
        const std::string text = d.out();
        const size_t at = text.rfind("faults: work ");
        return at == std::string::npos ? 0ull : std::stoull(text.substr(at + 13));
    };
    const unsigned long long at_report = last_work();
    EXPECT_FALSE(title.wait_for([&] { return last_work() > at_report ? "on" : ""; }).empty());
    EXPECT_TRUE(title.alive());
}

// The footprint as the kernel counts it (what the memory limit watches), in bytes.
uint64_t smaps_footprint(int pid) {
    uint64_t kb = 0;
    for (const std::string& line : lines_of(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup")))
        for (const char* key : {"Pss_Anon:", "Pss_Shmem:", "SwapPss:"})
            if (line.rfind(key, 0) == 0) kb += std::stoull(line.substr(std::string(key).size()));
    return kb * 1024;
}

TEST(FaultTitle, GrowingHeapStopsAtTheMemoryLimitWithItsReport) {
    RunDir d("heap", "heap_growth", "\n[memory]\nlimit_gb = 0.25\npoll_ms = 100\n");
    Running title(d);
    ASSERT_GT(title.title_pid, 0) << d.err();
    // Samples of the footprint right after each 64 MiB step (the title then idles until the
    // next second); a sample taken after the next step began is dropped.
    std::vector<std::pair<uint64_t, uint64_t>> samples; // MiB touched, footprint
    for (uint64_t touched = 64; title.alive(); touched += 64) {
        const std::string line = "faults: heap: " + std::to_string(touched) + " MiB touched\n";
        if (title
                .wait_for(
                    [&] { return d.out().find(line) != std::string::npos || !title.alive() ? "y" : ""; })
                .empty())
            break;
        const uint64_t footprint = smaps_footprint(title.title_pid);
        if (d.out().find("faults: heap: " + std::to_string(touched + 64) + " MiB") == std::string::npos &&
            footprint)
            samples.push_back({touched, footprint});
        if (!title.alive()) break;
    }
    const std::string report = title.wait_for([&] { return title.alive() ? "" : d.crash_report(); });
    EXPECT_EQ(report.rfind("MEMORY LIMIT EXCEEDED (reason: memory limit)", 0), 0u) << report << d.err();
    EXPECT_NE(d.err().find("MEMORY LIMIT EXCEEDED"), std::string::npos);
    EXPECT_EQ(count_of(d.log(), "past 75% of the"), 1u) << d.log();
    EXPECT_EQ(title.wait_for([&] { return title.exit_code() >= 0 ? std::to_string(title.exit_code()) : ""; }),
              "3");
    if (samples.size() >= 2) {
        const double grown = static_cast<double>(samples.back().second - samples.front().second);
        const double touched = static_cast<double>((samples.back().first - samples.front().first) << 20);
        EXPECT_NEAR(grown / touched, 1.0, 0.05)
            << samples.front().first << " to " << samples.back().first << " MiB";
    } else {
        std::printf("footprint growth not compared: %zu clean samples\n", samples.size());
    }
}

} // namespace
