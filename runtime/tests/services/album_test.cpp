// The album screenshot service through real IPC: the game's RGBA buffer becomes a dated 24-bit
// RGB PNG (checked by pngcheck) and the reply carries its size and date.
#include "../ipc/session_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "support/run_command.h"

#include "core/config.h"
#include "platform/process.h"
#include "services/misc/album_screenshots.h"
#include "services/misc/misc_registrar.h"

namespace {
namespace fs = std::filesystem;

int64_t fixed_clock() {
    return 1738367998007000000;
} // a fixed instant with 7 ms

// Set in the environment of the test program's second run, which stands in for another process
// saving into the same album folder.
constexpr const char* kOtherProcess = "QORN_ALBUM_OTHER_PROCESS";
bool other_process() {
    return zelk::platform::get_env(kOtherProcess).has_value();
}

struct Album : ::testing::Test {
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / (std::string("zelk_album_") + info->name());
        if (!other_process()) fs::remove_all(dir); // the other process shares the folder
        env = zelk::env_name_for("album", "dir");
        zelk::platform::set_env(env.c_str(), dir.string().c_str());
        zelk::services::register_misc();
        session = client.connect("caps:su");
        ASSERT_NE(session, 0u);
    }
    void TearDown() override {
        zelk::services::set_album_clock(nullptr);
        zelk::platform::unset_env(env.c_str());
        if (!other_process()) fs::remove_all(dir);
    }
    // Command 203 with a size code and an image buffer of `bytes` (a gradient).
    ipctest::Reply save(uint32_t code, uint64_t bytes) {
        if (!image || image_size < bytes) {
            image = ipctest::guest_alloc(bytes);
            image_size = bytes;
        }
        auto* p = reinterpret_cast<uint8_t*>(image);
        for (uint64_t i = 0; i < bytes; ++i)
            p[i] = uint8_t(i % 4 == 3 ? 255 : (i * 7) >> 4);
        std::vector<uint8_t> payload(72, 0);
        std::memcpy(payload.data(), &code, 4);
        ipctest::Extras e;
        e.x.push_back({});
        e.a.push_back({image, bytes, 0});
        return client.call(session, 203, payload, e);
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& f : fs::directory_iterator(dir, ec))
            out.push_back(f.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    static uint64_t size_of(const ipctest::Reply& r) {
        uint64_t size = 0;
        if (r.data.size() >= 8) std::memcpy(&size, r.data.data(), 8);
        return size;
    }
    ipctest::Client client;
    uint32_t session = 0;
    fs::path dir;
    std::string env;
    uint64_t image = 0, image_size = 0;
};

TEST_F(Album, PhotosAreDatedRgbPngsAndTheReplySaysSo) {
    const ipctest::Reply r = save(0, 3686400);
    ASSERT_EQ(r.result, 0u);
    const auto list = files();
    ASSERT_EQ(list.size(), 1u);
    const std::string name = list[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}-\d{3}\.png)")))
        << name;
    const std::string check = qorn_test::run("pngcheck -v '" + list[0].string() + "'");
    EXPECT_NE(check.find("1280 x 720 image, 24-bit RGB"), std::string::npos) << check;
    EXPECT_NE(check.find("No errors detected"), std::string::npos) << check;
    ASSERT_GE(r.data.size(), 32u);
    uint64_t size;
    std::memcpy(&size, r.data.data(), 8);
    EXPECT_EQ(size, fs::file_size(list[0]));
    uint16_t year;
    std::memcpy(&year, r.data.data() + 16, 2);
    EXPECT_EQ(std::to_string(year), name.substr(0, 4));
    EXPECT_EQ(int(r.data[18]), std::stoi(name.substr(5, 2)));
    EXPECT_EQ(int(r.data[19]), std::stoi(name.substr(8, 2)));
    EXPECT_EQ(r.data[24], 1);
    EXPECT_EQ(r.data[31], 1);
}

TEST_F(Album, SizeCodesAndTooSmallBuffers) {
    struct Case {
        uint32_t code;
        uint64_t bytes;
        const char* want; // pngcheck's size text, or null: nothing saved, zero reply
    };
    for (const Case& c : {Case{2, 3686400, "1280 x 720"}, Case{2, 8294400, "1920 x 1080"},
                          Case{1, 3686400, nullptr}, Case{0, 1000, nullptr}}) {
        fs::remove_all(dir);
        const ipctest::Reply r = save(c.code, c.bytes);
        EXPECT_EQ(r.result, 0u);
        const auto list = files();
        if (!c.want) {
            EXPECT_TRUE(list.empty());
            ASSERT_GE(r.data.size(), 32u);
            for (int i = 0; i < 32; ++i)
                EXPECT_EQ(r.data[i], 0) << i;
            continue;
        }
        ASSERT_EQ(list.size(), 1u);
        EXPECT_NE(qorn_test::run("pngcheck -v '" + list[0].string() + "'").find(c.want), std::string::npos)
            << c.code << " " << c.bytes;
    }
}

TEST_F(Album, TheSameMillisecondGetsASuffix) {
    zelk::services::set_album_clock(fixed_clock);
    save(0, 3686400);
    save(0, 3686400);
    const auto list = files();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].stem().string() + "_2", list[1].stem().string());
    EXPECT_EQ(list[0].stem().string().substr(20), "007");
    EXPECT_TRUE(fs::path(zelk::services::album_folder()).is_absolute());
    EXPECT_EQ(zelk::services::album_folder(), dir.string());
}

// Another process saving into the same folder in the same millisecond, just before this one's
// photo takes its name (the claim hook runs the test program again, as that process): each
// keeps a whole photo of its own and each reply gives the size of its own file. With the name
// chosen first and written after, the later writer replaced the other's photo.
std::string g_other_output;
std::string g_other_command;
void run_other_process() {
    g_other_output = qorn_test::run(g_other_command);
}

TEST_F(Album, AnotherProcessInTheSameMillisecondKeepsItsOwnPhoto) {
    zelk::services::set_album_clock(fixed_clock);
    if (other_process()) {
        std::printf("other process saved %llu bytes\n",
                    static_cast<unsigned long long>(size_of(save(0, 3686400))));
        return;
    }
    g_other_command = std::string(kOtherProcess) + "=1 '" + zelk::platform::executable_path() +
                      "' --gtest_filter=Album.AnotherProcessInTheSameMillisecondKeepsItsOwnPhoto";
    zelk::services::set_album_claim_hook(run_other_process);
    const uint64_t mine = size_of(save(0, 3686400));
    zelk::services::set_album_claim_hook(nullptr);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(g_other_output, m, std::regex(R"(other process saved (\d+) bytes)")))
        << g_other_output;
    const uint64_t theirs = std::stoull(m[1].str());
    const auto list = files();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].stem().string() + "_2", list[1].stem().string());
    EXPECT_EQ(theirs, fs::file_size(list[0])); // the other process took the name first
    EXPECT_EQ(mine, fs::file_size(list[1]));
    for (const auto& f : list)
        EXPECT_NE(qorn_test::run("pngcheck '" + f.string() + "'").find("OK"), std::string::npos) << f;
}

} // namespace
