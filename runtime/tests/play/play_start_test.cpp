// Play start and stop headless, in child processes: the start line, the frame hook the game
// glue names, the status line, and what the stop takes back.
#include "audio/output_settings.h"
#include "child.h"
#include "core/config.h"
#include "core/game_glue.h"
#include "core/title_profile.h"
#include "guest/hook_registry.h"
#include "kernel/kernel_lock.h"
#include "play/host_interfaces.h"
#include "play/play_mode.h"
#include "play/play_runtime.h"
#include "play/play_state.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

#include <cmath>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using namespace zelk;
namespace fs = std::filesystem;

namespace {

// The child's checks end it with the number of the first failed one (0: all held).
int in_child(const fs::path& dir, const std::function<int()>& body) {
    return play_test::run_in_child(dir, [&] { _exit(body()); });
}

GameGlueOps g_glue;
TitleProfile g_profile;
int g_installs = 0, g_displays = 0;

void publish_glue(uint64_t offset) {
    g_glue.frame_update_offset = offset;
    g_glue.apply_display = [](uint64_t, const void*, int32_t, int32_t) { ++g_displays; };
    g_glue.install = [](uint64_t, void*, const void*) { ++g_installs; };
    g_profile.display_title = "Glue Test";
    g_profile.glue = &g_glue;
    publish_title_profile(&g_profile);
}

} // namespace

TEST(PlayStart, NullOptionsGiveTheExactStartLine) {
    fs::path dir = qorn_test::scratch_dir("play_null");
    EXPECT_EQ(in_child(dir,
                       [] {
                           qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
                           if (!play::start(play::StartOptions{})) return 1;
                           if (!log.has("play: play mode started (no window, overlay off, base 0x7100000000, "
                                        "game , frame hook 0)"))
                               return 2;
                           if (!log.has("names no frame update: play mode is not pumped")) return 3;
                           if (!play::play_runtime().mapper || !play::play_runtime().source) return 4;
                           return 0;
                       }),
              0);
}

TEST(PlayStart, GlueFrameHookIsPlacedOnceAndStopTakesItBack) {
    fs::path dir = qorn_test::scratch_dir("play_glue");
    EXPECT_EQ(in_child(dir,
                       [] {
                           publish_glue(0x1234);
                           qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
                           play::start(play::StartOptions{});
                           uint32_t id = play::play_frame_hook_id();
                           if (id == 0) return 1;
                           if (!log.has("game Glue Test, frame hook " + std::to_string(id) + ")")) return 2;
                           if (g_installs != 1 || g_displays != 1) return 3;
                           if (kernel::wait_pump_for_caller() == nullptr) return 4;
                           play::start(play::StartOptions{}); // a second start changes nothing
                           if (play::play_frame_hook_id() != id || g_installs != 1 ||
                               log.count("play mode started") != 1)
                               return 5;
                           play::stop_play();
                           if (play::play_frame_hook_id() != 0 || remove_hook(id)) return 6; // already gone
                           if (kernel::wait_pump_for_caller() != nullptr) return 7;
                           if (play::play_started()) return 8;
                           return 0;
                       }),
              0);
}

// The hook's status line comes once a second with the frame count rising.
TEST(PlayStart, LogStatusPrintsAStatusLineWithFramesRising) {
    fs::path dir = qorn_test::scratch_dir("play_status");
    EXPECT_EQ(in_child(dir,
                       [] {
                           set_setting("play", "log_status", "1");
                           qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC |
                                                                   qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
                           play::start(play::StartOptions{});
                           // Frames until two status lines were logged (each after a full second).
                           while (log.count("status: ctx=") < 2) {
                               play::on_game_frame();
                               usleep(5000); // a game-like frame pace, not a wait for a state
                           }
                           auto lines = log.lines("play");
                           std::vector<unsigned long long> frames;
                           for (const std::string& l : lines)
                               if (l.rfind("status: ctx=menu in_game=0 aim= frames=", 0) == 0)
                                   frames.push_back(std::stoull(l.substr(l.find("frames=") + 7)));
                           if (frames.size() < 2) return 1;
                           return frames[1] > frames[0] ? 0 : 2;
                       }),
              0);
}

// Settings the menus changed reach the audio output at the next frame: the volume at once, the
// output device as the [audio] device the sink follows.
TEST(PlayStart, MenuSettingsReachTheAudioOutputAtTheNextFrame) {
    fs::path dir = qorn_test::scratch_dir("play_audio");
    EXPECT_EQ(
        in_child(dir,
                 [] {
                     qorn_test::LogCapture log(LOG_INFO, qorn_test::LOG_CAPTURE_SYNC);
                     play::start(play::StartOptions{});
                     hid::PlaySettings s = play::ui_settings();
                     s.audio.volume = 0.25;
                     s.audio.device = "Studio";
                     play::ui_apply_settings(s);
                     if (std::fabs(audio::master_volume() - 0.25f) < 1e-6f) return 1; // not before
                     play::on_game_frame();
                     if (std::fabs(audio::master_volume() - 0.25f) > 1e-6f) return 2;
                     if (get_string("audio", "device", "default") != "Studio") return 3;
                     if (!log.has("play: audio output device: Studio (the sink opens it within a second)"))
                         return 4;
                     return log.has("play: settings applied and saved to ") ? 0 : 5;
                 }),
        0);
}

// The game's input sample: deltas once per frame, every call counted; the self-test's options.
TEST(PlayStart, ProcessInputAndSelfTestOptions) {
    fs::path dir = qorn_test::scratch_dir("play_hosts");
    EXPECT_EQ(in_child(dir,
                       [] {
                           play::start(play::StartOptions{});
                           play::GameHost& game = play::game_host();
                           double dx = 0, dy = 0;
                           game.process_input(&dx, &dy); // the game samples: it is in game from now on
                           play::on_game_frame();
                           play::add_mouse_aim(3, 4);
                           game.process_input(&dx, &dy);
                           if (dx != 3 || dy != 4) return 1;
                           play::add_mouse_aim(1, 1);
                           game.process_input(&dx, &dy); // a second sample in the same frame
                           if (dx != 0 || dy != 0) return 2;
                           if (play::play_runtime().process_input_calls.load() != 3) return 3;
                           play::SelfTestHost& st = play::selftest_host();
                           if (!st.set_option("fps_detail", "7") || play::ui_settings().fps.detail != 2)
                               return 4;
                           if (st.set_option("unknown", "1") || st.set_option("fps_corner", "middle"))
                               return 5;
                           if (!st.set_option("yaw_source", "2") ||
                               std::abs(play::ui_settings().mouse.yaw - 0.00076794487) > 1e-9)
                               return 6;
                           play::on_game_frame(); // the pending copy becomes active and is saved
                           if (play::ensure_play_state().settings.fps.detail != 2) return 7;
                           if (st.settings_file_text().find("detail") == std::string::npos) return 8;
                           if (!st.present_mode().empty()) return 9; // no renderer
                           return 0;
                       }),
              0);
}
