// The Options-screen patch's pure rules: the report-window code pattern against llvm-objdump's
// reading of words llvm-mc assembles, the pick-list guard on an injected clock, and the short
// strings the tab labels are written as.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "port/options_screen.h"
#include "port/pick_guard.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk::port;

namespace {

struct Assembled {
    std::vector<uint32_t> words;
    std::string disassembly;
};

// Assembles the lines at address 0 and disassembles the object again.
Assembled assemble(const std::string& text) {
    const fs::path dir = qorn_test::scratch_dir("report_window");
    std::ofstream(dir / "w.s") << text;
    int status = 0;
    Assembled out;
    out.disassembly = qorn_test::run(
        "cd '" + dir.string() +
            "' && llvm-mc-14 -triple=aarch64 -filetype=obj w.s -o w.o && "
            "llvm-objcopy-14 -O binary --only-section=.text w.o w.bin && llvm-objdump-14 -d w.o",
        &status);
    EXPECT_EQ(status, 0) << text;
    std::ifstream in(dir / "w.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    out.words.resize(bytes.size() / 4);
    std::memcpy(out.words.data(), bytes.data(), out.words.size() * 4);
    return out;
}

// The same rule read from llvm-objdump's text: adrp x8 of page 0xbc7000, ldr x9 [x8, #192],
// cbnz x9, and a store of some x register to [x8, #192] among the next five lines.
bool objdump_says_match(const std::string& dis) {
    std::vector<std::string> ins;
    const std::regex line(R"(^\s+[0-9a-f]+:\s+(?:[0-9a-f]{2} ){4}\s*(.*)$)");
    std::smatch m;
    std::istringstream s(dis);
    for (std::string l; std::getline(s, l);)
        if (std::regex_match(l, m, line)) ins.push_back(m[1]);
    if (ins.size() < 8) return false;
    auto starts = [](const std::string& a, const std::string& b) { return a.rfind(b, 0) == 0; };
    if (!starts(ins[0], "adrp\tx8, 0xbc7000") || ins[1] != "ldr\tx9, [x8, #192]" ||
        !starts(ins[2], "cbnz\tx9,"))
        return false;
    const std::regex store(R"(^str\tx\d+, \[x8, #192\]$)");
    for (int i = 3; i < 8; ++i)
        if (std::regex_match(ins[i], store)) return true;
    return false;
}

} // namespace

TEST(OptionsScreen, ReportWindowPatternAgreesWithObjdump) {
    struct Case {
        const char* name;
        std::string body;
        bool match;
    };
    const std::string head = "adrp x8, #0xbc7000\nldr x9, [x8, #0xc0]\ncbnz x9, #16\n";
    const std::vector<Case> cases = {
        {"store on word 3", head + "str x1, [x8, #0xc0]\nnop\nnop\nnop\nnop\n", true},
        {"store on word 7", head + "nop\nnop\nnop\nnop\nstr x20, [x8, #0xc0]\n", true},
        {"store on word 8", head + "nop\nnop\nnop\nnop\nnop\nstr x1, [x8, #0xc0]\n", false},
        {"another page",
         "adrp x8, #0xbc8000\nldr x9, [x8, #0xc0]\ncbnz x9, #16\nstr x1, [x8, #0xc0]\nnop\nnop\nnop\nnop\n",
         false},
        {"adrp into x9",
         "adrp x9, #0xbc7000\nldr x9, [x8, #0xc0]\ncbnz x9, #16\nstr x1, [x8, #0xc0]\nnop\nnop\nnop\nnop\n",
         false},
        {"another load offset",
         "adrp x8, #0xbc7000\nldr x9, [x8, #0xc8]\ncbnz x9, #16\nstr x1, [x8, #0xc0]\nnop\nnop\nnop\nnop\n",
         false},
        {"cbz in place of cbnz",
         "adrp x8, #0xbc7000\nldr x9, [x8, #0xc0]\ncbz x9, #16\nstr x1, [x8, #0xc0]\nnop\nnop\nnop\nnop\n",
         false},
        {"store elsewhere", head + "str x1, [x8, #0xc8]\nnop\nnop\nnop\nnop\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Assembled a = assemble(c.body);
        ASSERT_GE(a.words.size(), 8u);
        EXPECT_EQ(objdump_says_match(a.disassembly), c.match) << a.disassembly;
        EXPECT_EQ(report_window_code_matches(a.words.data()), c.match);
    }
}

namespace {

// A game model the guard looks at: the processes over the list and the report window.
struct World {
    std::vector<uint64_t> procs;
    uint64_t report = 0;
    int closed = 0, lifted = 0;
    PickGuardView view() {
        PickGuardView v;
        v.processes = [this] { return procs; };
        v.report_window = [this] { return report; };
        v.close_report_window = [this](uint64_t) { ++closed; };
        v.lift_input = [this] { ++lifted; };
        return v;
    }
};

constexpr uint64_t ms(uint64_t n) {
    return n * 1000000ull;
}

// A guard whose prompt (process 0x100) came up at 1 ms.
PickGuard prompt_up(World& w) {
    PickGuard g;
    g.open(0);
    g.prompt_started(0);
    w.procs = {0x100};
    g.step(w.view(), ms(1));
    return g;
}

} // namespace

TEST(PickGuard, ClockRulesOfPromptsBPressesAndTheReportWindow) {
    // Three B presses under a prompt are ignored, the fourth reaches the game.
    {
        World w;
        PickGuard g;
        g.open(0);
        g.prompt_started(ms(0));
        w.procs = {0x100};
        EXPECT_TRUE(g.step(w.view(), ms(10)));
        EXPECT_TRUE(g.ignore_b());
        EXPECT_TRUE(g.ignore_b());
        EXPECT_TRUE(g.ignore_b());
        EXPECT_FALSE(g.ignore_b());
        EXPECT_EQ(g.state(), PickGuard::Idle);
    }
    // A on a row is refused 9.9 s after a report window appeared and taken at 10 s; a new
    // window starts its own 10 s.
    {
        PickGuard g;
        g.open(0);
        EXPECT_FALSE(g.report_refuses_a(0, ms(0)));
        EXPECT_TRUE(g.report_refuses_a(0x500, ms(1000)));
        EXPECT_TRUE(g.report_refuses_a(0x500, ms(1000 + 9900)));
        EXPECT_FALSE(g.report_refuses_a(0x500, ms(1000 + 10000)));
        EXPECT_TRUE(g.report_refuses_a(0x600, ms(20000)));
    }
    // A report window left after the prompt: closed from 5 s on (once), given up on after 8 s.
    {
        World w;
        PickGuard g = prompt_up(w);
        w.procs = {};
        w.report = 0x700;
        EXPECT_TRUE(g.step(w.view(), ms(1000))); // the prompt is gone, the window stays
        EXPECT_EQ(g.state(), PickGuard::WaitingForReport);
        EXPECT_TRUE(g.step(w.view(), ms(1000 + 5000)));
        EXPECT_EQ(w.closed, 0);
        EXPECT_TRUE(g.step(w.view(), ms(1000 + 5001)));
        EXPECT_TRUE(g.step(w.view(), ms(1000 + 6000)));
        EXPECT_EQ(w.closed, 1);
        EXPECT_TRUE(g.step(w.view(), ms(1000 + 8000)));
        EXPECT_FALSE(g.step(w.view(), ms(1000 + 8001)));
        EXPECT_EQ(w.lifted, 1);
    }
    // No process appears after activate's 12: the guard waits 2 s, then lifts.
    {
        World w;
        PickGuard g;
        g.open(0);
        g.prompt_started(0);
        EXPECT_TRUE(g.step(w.view(), ms(2000)));
        EXPECT_FALSE(g.step(w.view(), ms(2001)));
    }
    // Steps the prompt leaves behind hold the list until they are gone, at most 4 s.
    for (const bool leave : {true, false}) {
        World w;
        PickGuard g = prompt_up(w);
        w.procs = {0x200};
        EXPECT_TRUE(g.step(w.view(), ms(100)));
        EXPECT_EQ(g.state(), PickGuard::StepsAfterPrompt);
        EXPECT_TRUE(g.step(w.view(), ms(2000)));
        if (leave) w.procs = {};
        EXPECT_EQ(g.step(w.view(), ms(3000)), !leave);
        EXPECT_FALSE(g.step(w.view(), ms(4101)));
    }
}

TEST(OptionsScreen, TabLabelsAreShortStringsOfAtMost22Characters) {
    uint8_t out[24];
    write_short_string(out, "Frame Rate");
    EXPECT_EQ(out[0], 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1)), "Frame Rate");
    write_short_string(out, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(out[0], 44);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 22), "abcdefghijklmnopqrstuv");
    EXPECT_EQ(out[23], 0);
}
