// Graphics detail edits on MessagePack fixtures written by python3-msgpack, run through the
// RomFS file-edit path and decoded again by python3-msgpack: the reflections, ray count and
// ambient occlusion flags, the crowd and scenery thresholds, equal lengths, and the files
// that do not parse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/config.h"
#include "core/log.h"
#include "platform/process.h"
#include "port/graphics_detail.h"
#include "services/fs/file_edits.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// Debian's python3, which has python3-msgpack.
constexpr const char* kPython = "/usr/bin/python3";

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A failing tool run is recorded through EXPECT_EQ with the tool's output, and that output is
// still returned, so the caller's own comparison fails as well.
std::string decoded(const fs::path& file) {
    int status = 0;
    std::string out =
        qorn_test::run(std::string(kPython) + " '" MSGPACK_TOOL "' dump '" + file.string() + "'", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// Edits one fixture as the RomFS would serve it at `romfs_path`; returns the edited file.
fs::path edit(const fs::path& dir, const char* name, const char* romfs_path, size_t* before, size_t* after) {
    std::vector<uint8_t> bytes = read_bytes(dir / name);
    *before = bytes.size();
    // The vector is edited in place and the result of the call is dropped: the callers judge by
    // comparing bytes, and an untouched file is simply written out as it was read.
    services::fs::apply_file_edits(romfs_path, bytes);
    *after = bytes.size();
    // The prefix keeps the fixture itself unchanged, so the same file can be edited again under
    // another path, as settings.set is below.
    const fs::path out = dir / (std::string("edited_") + name);
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is returned and another process opens it.
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out;
}

TEST(GraphicsDetail, EditsTheGamesFilesAsTheyLoad) {
    const fs::path dir = qorn_test::scratch_dir("detail_");
    // The log is opened before the settings are read, because the settings line is itself checked
    // at the end.
    open_log((dir / "log.txt").c_str(), LOG_INFO, 1, 0, 0);
    int status = 0;
    qorn_test::run(std::string(kPython) + " '" MSGPACK_TOOL "' write '" + dir.string() + "'", &status);
    ASSERT_EQ(status, 0);
    // The first element is spelled as a pair so that the type of the whole list can be deduced.
    // The mixed case of "Low" and "REDUCED" is deliberate input: the log line checked below shows
    // both taken as reduced.
    for (auto [key, value] : {std::pair{"reflections", "Low"},
                              {"ambient_occlusion", "false"},
                              {"crowd_detail", "reduced"},
                              {"scenery_detail", "REDUCED"}})
        platform::set_env(env_name_for("qorn", key).c_str(), value);
    // Reads the keys set just above, so it has to come after them and before the first edit.
    port::graphics_detail_settings();

    size_t before = 0, after = 0;
    const fs::path set = edit(dir, "settings.set", "/graphics/settings/Field/render.set", &before, &after);
    // Numbers are rewritten within the bytes they already occupy, so the file size must not move
    // even where values change.
    EXPECT_EQ(before, after);
    // 16 -> 8 as a fixint; the uint 8 form stays; reduced leaves Enabled; AO off; other sections stay.
    EXPECT_EQ(decoded(set), "{\"AO\": {\"Radius\": {\"value\": 0.5}, \"SSAO_Enabled\": {\"value\": false}}, "
                            "\"Other\": {\"Enabled\": {\"value\": true}}, "
                            "\"SSR\": {\"Enabled\": {\"value\": true}, \"RaySamplingCount\": [{\"value\": "
                            "8}, {\"value\": 16}, {\"value\": 8}]}}\n");
    const fs::path lod = edit(dir, "lodpresets.lod", "/graphics/settings/lodpresets.lod", &before, &after);
    EXPECT_EQ(before, after);
    // Crowd x 2: the fixint 100 would not fit (stays), uint 16 200 -> 400, uint 8 200 stays;
    // Map x 0.6: 10.0 -> 6.0, 0 stays, 50 -> 30; another preset stays.
    EXPECT_EQ(decoded(lod), "{\"presets\": {\"CharacterMob\": {\"Thresholds\": [100, 400, 200]}, "
                            "\"MapField\": {\"Thresholds\": [6.0, 0, 30]}, "
                            "\"Props\": {\"Thresholds\": [10.0]}}}\n");
    // Not the editors' files: untouched.
    edit(dir, "settings.set", "/graphics/other/render.set", &before, &after);
    // This edit overwrote the earlier edited_settings.set, so the comparison sees the result for
    // the path outside /graphics/settings/.
    EXPECT_EQ(read_bytes(dir / "edited_settings.set"), read_bytes(dir / "settings.set"));

    // These names lie in the edited folder, so the edit does look at them. Each must come back
    // byte for byte and add one line to the log, which the count of 3 at the end relies on.
    for (const char* bad : {"ext.set", "str32key.set", "deep41.set"}) {
        edit(dir, bad, (std::string("/graphics/settings/") + bad).c_str(), &before, &after);
        EXPECT_EQ(read_bytes(dir / (std::string("edited_") + bad)), read_bytes(dir / bad)) << bad;
    }
    std::vector<port::MsgpackLeaf> leaves;
    const std::vector<uint8_t> deep40 = read_bytes(dir / "deep40.set");
    // The deep40 file still parses, with 40 entries in its leaf's path, while deep41 is refused in
    // the loop above: together they hold the nesting limit from both sides.
    EXPECT_TRUE(port::scan_msgpack(deep40.data(), deep40.size(), &leaves));
    // Stops the test here on an empty list, since the next line indexes it.
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_EQ(leaves[0].path.size(), 40u);

    // The totals cover all the edits above. Changed files are settings.set and lodpresets.lod. The
    // crowd threshold is 200 -> 400, and the scenery ones are 10.0 -> 6.0 and 50 -> 30; values
    // that stayed, such as the 0, are not counted. Low lowers the rays and leaves Enabled alone,
    // hence reflections off in 0.
    EXPECT_EQ(port::graphics_detail_summary(), "graphics detail: 2 files changed (reflections off in 0, 8 "
                                               "rays in 1, ambient occlusion off in 1, 1 crowd and 2 scenery "
                                               "thresholds), some files did not parse");
    flush_log_now();
    std::ifstream in(dir / "log.txt");
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("graphics detail: reflections reduced (8 rays), ambient occlusion off, crowd detail "
                       "reduced, scenery detail reduced "
                       "(the game's graphics settings files are edited as they load)"),
              std::string::npos)
        << log;
    EXPECT_EQ(qorn_test::count_of(log, "does not parse as MessagePack: left as it is"), 3u);
}

// The empty summary needs a process in which none of the graphics keys are set, since the settings
// are read from the environment.
TEST(GraphicsDetail, DefaultsRegisterNothingAndOffSwitchesReflections) {
    port::graphics_detail_settings();
    EXPECT_EQ(port::graphics_detail_summary(), "");
    EXPECT_FALSE(services::fs::file_edits_match("/graphics/settings/a.set"));
    // Off: the Enabled flag; a false one stays and is not counted.
    port::GraphicsDetail off;
    off.reflections = 2;
    port::set_graphics_detail_for_test(off);
    const uint8_t file[] = {0x82, 0xA3, 'S',  'S', 'R', 0x81, 0xA7, 'E', 'n',  'a',  'b', 'l', 'e',
                            'd',  0x81, 0xA5, 'v', 'a', 'l',  'u',  'e', 0xC3, 0xA1, 'X', 0xC3};
    std::vector<uint8_t> content(file, file + sizeof file);
    services::fs::FileEditContext ctx;
    ctx.path = "/graphics/settings/a.set";
    ctx.data = content.data();
    ctx.size = content.size();
    std::vector<uint8_t> replaced;
    ctx.content = &replaced;
    // The lambda captures nothing and reaches the output vector through the context's content
    // pointer. It copies the bytes it is given, so the result does not depend on how long the edit
    // keeps its buffer.
    ctx.replace = [](services::fs::FileEditContext* c, const void* b, size_t n) {
        c->content->assign(static_cast<const uint8_t*>(b), static_cast<const uint8_t*>(b) + n);
        c->replaced = true;
    };
    port::edit_graphics_settings_file(&ctx, nullptr);
    // Without a replacement the vector would be empty and the indexing below would run past its
    // end.
    ASSERT_TRUE(ctx.replaced);
    // Byte 21 is the value under SSR's Enabled and turns from true (0xC3) to false (0xC2). Byte 24
    // belongs to the key X and must stay true.
    EXPECT_EQ(replaced[21], 0xC2);
    EXPECT_EQ(replaced[24], 0xC3);
    // Scaled numbers that would not fit keep their bytes.
    const struct {
        std::vector<uint8_t> in;
        double factor;
        bool ok;
        std::vector<uint8_t> out;
    } cases[] = {
        {{0x64}, 2.0, false, {0x64}},
        {{0x32}, 0.6, true, {0x1E}},
        {{0xCC, 0xC8}, 2.0, false, {0xCC, 0xC8}},
        {{0xCD, 0x00, 0xC8}, 2.0, true, {0xCD, 0x01, 0x90}},
        {{0xCE, 0x80, 0x00, 0x00, 0x00}, 2.0, false, {0xCE, 0x80, 0x00, 0x00, 0x00}},
        {{0xCA, 0x41, 0x20, 0x00, 0x00}, 0.6, true, {0xCA, 0x40, 0xC0, 0x00, 0x00}},
        {{0xD0, 0x10}, 2.0, false, {0xD0, 0x10}},
        {{0xFF}, 2.0, false, {0xFF}},
    };
    // A positive fixint ends at 127, so 100 x 2 is refused while 50 x 0.6 = 30 (0x1E) fits. In
    // uint 16, 200 x 2 = 400 is 0x0190; in uint 32, 0x80000000 x 2 is one past the maximum. The
    // signed forms are refused whatever the size: 16 x 2 = 32 would fit in an int 8.
    for (const auto& c : cases) {
        std::vector<uint8_t> b = c.in;
        EXPECT_EQ(port::scale_msgpack_number(b.data(), 0, b[0], c.factor), c.ok) << int(c.in[0]);
        // Checked for refusals too: a false result must leave the buffer as it was passed in.
        EXPECT_EQ(b, c.out) << int(c.in[0]);
    }
}

} // namespace
