// The search for the call that puts the quit dialog's cursor on No, over instruction words that
// llvm-mc assembles: the prompt helper's call, then a call followed within 8 instructions by
// MOV W0, #12 gives that call's target; every other shape gives none.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "port/quit_dialog.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk::port;

namespace {

// Guest load address of the imaginary module. The expected trail prints 0x879020 for a call to
// kCursor, so the search reports call targets as offsets from this base and returns them as full
// addresses.
constexpr uint64_t kBase = 0x7100000000ull;
// The words lie 0x100 bytes before the prompt helper; the cursor function 0x200 after it.
constexpr uint64_t kWords = kBase + kPromptFunction - 0x100;
// The target each successful row must return.
constexpr uint64_t kCursor = kBase + kPromptFunction + 0x200;

// Assembles lines; "BL_PROMPT" and "BL_CURSOR" become BLs (relative to the line's address).
std::vector<uint32_t> assemble(const std::vector<std::string>& lines) {
    // Every entry of lines must assemble to exactly one 4-byte instruction, because entry i is
    // taken to sit at kWords + 4 * i. A BL holds a distance, not an address: BL_PROMPT as entry 0
    // becomes "bl #256", as entry 1 "bl #252", and BL_CURSOR as entry 0 "bl #768".
    const fs::path dir = qorn_test::scratch_dir("quit_cursor");
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        const uint64_t here = kWords + 4 * i;
        std::string l = lines[i];
        if (l == "BL_PROMPT") l = "bl #" + std::to_string(int64_t(kBase + kPromptFunction - here));
        if (l == "BL_CURSOR") l = "bl #" + std::to_string(int64_t(kCursor - here));
        text += l + "\n";
    }
    std::ofstream(dir / "w.s") << text;
    int status = 0;
    // Only the raw .text bytes are kept, so w.bin starts with the first instruction and has no
    // object file headers.
    qorn_test::run("cd '" + dir.string() +
                       "' && llvm-mc-14 -triple=aarch64 -filetype=obj w.s -o w.o && "
                       "llvm-objcopy-14 -O binary --only-section=.text w.o w.bin",
                   &status);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns the words.
    EXPECT_EQ(status, 0) << text;
    std::ifstream in(dir / "w.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

bool all_lifted(uint64_t) {
    return true;
}
bool none_lifted(uint64_t) {
    return false;
}

} // namespace

TEST(QuitCursor, TheCallAfterThePromptWithMovW0_12WithinEightIsFound) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool (*lifted)(uint64_t);
        uint64_t expected;
    };
    // Eight nops after the cursor call put the MOV at the ninth word, one too far. The "eighth
    // word" row has seven and still matches.
    const std::vector<std::string> nops8(8, "nop");
    std::vector<std::string> far = {"BL_PROMPT", "BL_CURSOR"};
    far.insert(far.end(), nops8.begin(), nops8.end());
    far.insert(far.end(), {"mov w0, #12", "ret"});
    const Case cases[] = {
        {"found",
         {"stp x29, x30, [sp, #-16]!", "BL_PROMPT", "mov x19, x0", "BL_CURSOR", "mov w0, #12", "ret"},
         all_lifted,
         kCursor},
        {"eighth word",
         {"BL_PROMPT", "BL_CURSOR", "nop", "nop", "nop", "nop", "nop", "nop", "nop", "mov w0, #12", "ret"},
         all_lifted,
         kCursor},
        {"ninth word", far, all_lifted, 0},
        {"not lifted", {"BL_PROMPT", "BL_CURSOR", "mov w0, #12", "ret"}, none_lifted, 0},
        {"ret before the prompt", {"ret", "BL_PROMPT", "BL_CURSOR", "mov w0, #12"}, all_lifted, 0},
        {"no prompt call", {"BL_CURSOR", "mov w0, #12", "ret"}, all_lifted, 0},
        {"mov before the cursor call",
         {"BL_PROMPT", "mov w0, #12", "BL_CURSOR", "mov w0, #12", "ret"},
         all_lifted,
         0},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> words = assemble(c.lines);
        std::string text;
        // kWords is the address of words[0], which the search needs to turn each BL's distance
        // into a target.
        EXPECT_EQ(find_cursor_call_in(words.data(), words.size(), kWords, kBase, &text, c.lifted), c.expected)
            << c.name << text;
    }
}

TEST(QuitCursor, TheTrailNamesCallsAndMovesByIndex) {
    const std::vector<uint32_t> words = assemble({"BL_CURSOR", "mov w0, #12", "ret"});
    std::string text;
    // Without a prompt call the result is 0, yet the trail is still filled. Indexes count words
    // from the start and the ret leaves no entry. The literal is kPromptFunction + 0x200, so it
    // changes with that constant.
    EXPECT_EQ(find_cursor_call_in(words.data(), words.size(), kWords, kBase, &text, all_lifted), 0u);
    EXPECT_EQ(text, " bl@0:0x879020 mov-w0-12@1");
}
