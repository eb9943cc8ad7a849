// The quit message added to the game's message files: fixtures written by an independent Python
// writer (struct alone) in both byte orders, three encodings, ATR1 with and without a string
// area and one extra per-message section; the output is read back by the same Python tool,
// and the zstd tool wraps and unwraps the compressed form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "port/msg_patch.h"
#include "services/fs/file_edits.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk;

namespace {

const std::string kTool = std::string("python3 '") + MSBT_TOOL + "'";

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
void spill(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
int sh(const std::string& command, std::string* out = nullptr) {
    int status = 0;
    std::string o = qorn_test::run(command + " 2>&1", &status);
    if (out) *out = o;
    return status;
}
std::vector<uint8_t> write_case(const fs::path& dir, const std::string& name) {
    const fs::path p = dir / (name + ".msbt");
    EXPECT_EQ(sh(kTool + " write " + name + " '" + p.string() + "'"), 0);
    return slurp(p);
}
// Python's reading of the output against the input; empty when it holds.
std::string python_check(const std::string& name, const fs::path& in, const fs::path& out) {
    std::string text;
    return sh(kTool + " check " + name + " '" + in.string() + "' '" + out.string() + "'", &text) == 0 ? ""
                                                                                                      : text;
}
// Runs the registered edit over bytes as the RomFS would; true when they were replaced.
bool edit(const std::string& path, std::vector<uint8_t>& bytes) {
    return services::fs::apply_file_edits(path, bytes);
}

} // namespace

TEST(MsgPatch, EveryLayoutGetsTheMessageAndPythonReadsItBack) {
    const fs::path dir = qorn_test::scratch_dir("msg_layouts");
    struct Case {
        const char* name;
        const char* note; // a clause the notes must hold ("" none)
    };
    const Case cases[] = {
        {"le-utf8", ""},
        {"be-utf16-atr", ""},
        {"le-utf32-atrstr", " ATR1: 12-byte records, string area of "},
        {"be-utf16-atrstr-extra", " XTR1: a count and 4 bytes a message, MID_Sys_Yes's copied;"},
        {"le-utf16-extra", " XTR1: a count and 4 bytes a message"},
        {"be-utf32", ""},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> in = write_case(dir, c.name);
        std::string error, notes;
        const std::vector<uint8_t> out = port::add_msbt_messages(in.data(), in.size(), false, &error, &notes);
        ASSERT_FALSE(out.empty()) << c.name << ": " << error;
        if (*c.note)
            EXPECT_NE(notes.find(c.note), std::string::npos) << c.name << notes;
        else
            EXPECT_EQ(notes, "") << c.name;
        spill(dir / (std::string(c.name) + ".out"), out);
        EXPECT_EQ(
            python_check(c.name, dir / (std::string(c.name) + ".msbt"), dir / (std::string(c.name) + ".out")),
            "")
            << c.name;
        // Ours already there: nothing is added again.
        const std::vector<uint8_t> again =
            port::add_msbt_messages(out.data(), out.size(), false, &error, &notes);
        EXPECT_TRUE(again.empty());
        EXPECT_EQ(error, "ours already there") << c.name;
    }
}

TEST(MsgPatch, RefusalsLeaveTheFileAlone) {
    const fs::path dir = qorn_test::scratch_dir("msg_refusals");
    std::vector<uint8_t> good = write_case(dir, "le-utf16-atr");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> cut(good.begin(), good.begin() + 0x40);
    auto renamed = [&](const std::string& from, const std::string& to) {
        std::vector<uint8_t> b = good;
        for (size_t i = 0; i + from.size() <= b.size(); ++i)
            if (std::equal(from.begin(), from.end(), b.begin() + long(i)))
                std::copy(to.begin(), to.end(), b.begin() + long(i));
        return b;
    };
    const std::vector<uint8_t> no_yes = renamed("MID_Sys_Yes", "MID_Sys_Yex");
    // A renamed label stays in the bucket of its old name's hash.
    const std::vector<uint8_t> other_hash = renamed("MID_Sys_Back", "MID_Sys_Bxck");
    const Case cases[] = {
        {"not an MSBT file", {'x', 'y'}, "not an MSBT file"},
        {"cut short", cut, "section past the end"},
        {"no MID_Sys_Yes", no_yes, ""},
        {"another hash", other_hash, "the label table uses another hash"},
    };
    for (const Case& c : cases) {
        std::string error = "unset", notes;
        EXPECT_TRUE(port::add_msbt_messages(c.bytes.data(), c.bytes.size(), false, &error, &notes).empty())
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(MsgPatch, TheEditUnwrapsAndRewrapsZstdAndLogsTheFirstFileOnce) {
    const fs::path dir = qorn_test::scratch_dir("msg_zstd");
    qorn_test::LogCapture log(LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    ASSERT_TRUE(port::register_msg_patch());
    EXPECT_FALSE(port::messages_added());
    const std::string name = "be-utf16-atrstr-extra";
    write_case(dir, name);
    const fs::path plain = dir / (name + ".msbt"), packed = dir / "system.msbt.zst";
    ASSERT_EQ(sh("zstd -q -f '" + plain.string() + "' -o '" + packed.string() + "'"), 0);
    std::vector<uint8_t> bytes = slurp(packed);
    ASSERT_TRUE(edit("/msg/USen/System.msbt.zst", bytes));
    EXPECT_TRUE(port::messages_added());
    spill(dir / "out.zst", bytes);
    ASSERT_EQ(
        sh("zstd -d -q -f '" + (dir / "out.zst").string() + "' -o '" + (dir / "out.msbt").string() + "'"), 0);
    EXPECT_EQ(python_check(name, plain, dir / "out.msbt"), "");
    // A second language is patched without a second line; ours already there is left as it is.
    std::vector<uint8_t> second = slurp(plain);
    EXPECT_TRUE(edit("/msg/EUfr/system.msbt", second));
    std::vector<uint8_t> third = second;
    EXPECT_FALSE(edit("/msg/EUfr/system.msbt", third));
    EXPECT_EQ(third, second);
    EXPECT_EQ(log.count("our messages added"), 1u);
    EXPECT_TRUE(log.has("/msg/eufr/system.msbt: our messages not added (ours already there)", "qorn.msg"));
    // A frame that carries no content size (the zstd tool streaming from a pipe) is left alone.
    ASSERT_EQ(sh("cat '" + plain.string() + "' | zstd -q -c > '" + (dir / "stream.zst").string() + "'"), 0);
    std::vector<uint8_t> stream = slurp(dir / "stream.zst");
    EXPECT_FALSE(edit("/msg/JPja/system.msbt.zst", stream));
    EXPECT_TRUE(log.has("/msg/jpja/system.msbt.zst: zstd frame without a size: left alone", "qorn.msg"));
}

TEST(MsgPatch, RegistrationAfterTheFileSystemStartedIsRefused) {
    qorn_test::LogCapture log(LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    services::fs::begin_file_edit_lookups();
    EXPECT_FALSE(port::register_msg_patch());
    EXPECT_TRUE(log.has("too late to add our messages: the System menu's Quit Game uses the overlay's prompt",
                        "qorn.msg"));
}

TEST(MsgPatch, OnlySystemMessageFilesMatch) {
    struct Case {
        const char* path;
        bool match;
    };
    for (const Case& c : {Case{"/msg/usen/system.msbt", true}, Case{"/msg/zhcn/system.msbt.zst", true},
                          Case{"/msg/usen/system.msbt.bak", false}, Case{"/data/usen/system.msbt", false},
                          Case{"/msg/usen/mysystem.msbt", false}, Case{"/msg/", false}})
        EXPECT_EQ(port::is_system_msbt(c.path), c.match) << c.path;
}
