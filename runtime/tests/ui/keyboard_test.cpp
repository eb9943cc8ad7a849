// The on-screen keyboard: an applet thread asks through the software keyboard's answer path and
// waits; SDL2 events pushed under the dummy video driver go through the play layer's translation
// and the overlay's routing; pad presses drive the key grid. UTF-8 decoding is checked against
// Python's decode('utf-8', 'replace').
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "hid/overlay_input.h"
#include "hid/play_event.h"
#include "platform/process.h"
#include "play/host_pumps.h"
#include "support/scratch_dir.h"
#include "ui/onscreen_keyboard.h"

using namespace zelk;
using namespace zelk::ui;

namespace {

// Python's reading of each byte string: one line of code points a case.
std::vector<std::vector<char32_t>> python_decode(const std::vector<std::string>& cases) {
    std::string cmd = "python3 -c \"import sys\nfor h in sys.argv[1:]: print(' '.join(str(ord(c)) for c in "
                      "bytes.fromhex(h).decode('utf-8', 'replace')))\"";
    for (const auto& bytes : cases) {
        cmd += " '";
        char b[3];
        for (unsigned char c : bytes) {
            std::snprintf(b, sizeof b, "%02x", c);
            cmd += b;
        }
        cmd += "'";
    }
    std::vector<std::vector<char32_t>> out;
    FILE* f = popen(cmd.c_str(), "r");
    char line[4096];
    while (f && std::fgets(line, sizeof line, f)) {
        std::vector<char32_t> points;
        for (char* p = std::strtok(line, " \n"); p; p = std::strtok(nullptr, " \n"))
            points.push_back(char32_t(std::strtoul(p, nullptr, 10)));
        out.push_back(points);
    }
    if (f) pclose(f);
    return out;
}

TEST(KeyboardUtf8, DecodesAsPythonReplaces) {
    const std::vector<std::string> cases = {
        "plain",
        "caf\xC3\xA9",
        "\xE2\x82\xAC",
        "\xF0\x9F\x98\x80",
        "\xC0\xAF",
        "\xE0\x80\xAF",
        "\xED\xA0\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\x80",
        "a\xE2\x82",
        "\xE2\x82"
        "b",
        "\xF0\x9F\x98",
        "\xC3",
        "\xED\x9F\xBF",
        "\xEF\xBF\xBF",
        "\xF4\x8F\xBF\xBF",
        "\xC2\x80\xC1\xBF",
        "x\xF8\x88\x80\x80\x80y",
    };
    const auto expected = python_decode(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string& c = cases[i];
        EXPECT_EQ(decode_utf8(c), expected[i]) << c;
        const auto points = decode_utf8(c);
        EXPECT_EQ(decode_utf8(encode_utf8(points)), points);
    }
}

TEST(KeyboardText, PlainTypography) {
    EXPECT_EQ(plain_keyboard_text("a\xC2\xA0"
                                  "b\xE2\x80\x94"
                                  "c\xE2\x80\x99"
                                  "d\xE2\x80\x9C"
                                  "e\xE2\x80\xA6"),
              "a b-c'd\"e...");
}

class KeyboardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = qorn_test::scratch_dir("keyboard_");
        open_log((dir / "zelk.log").c_str(), LOG_INFO, 1, 0, 0);
        platform::set_env("SDL_VIDEODRIVER", "dummy");
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
        overlay.input.ui = ImGui::CreateContext();
        ImGui::SetCurrentContext(overlay.input.ui);
        ImGui::GetIO().IniFilename = nullptr;
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        hid::init_overlay_ui_input(overlay.input.ui);
        overlay.base_style = ImGui::GetStyle();
        install_menus_on_overlay(overlay);
    }
    void TearDown() override {
        // An unanswered question would keep the applet thread waiting.
        if (keyboard_question_open()) finish_keyboard_question(overlay, false);
        if (asker.valid()) asker.wait();
        ImGui::DestroyContext(overlay.input.ui);
        overlay.input.ui = nullptr;
        SDL_Quit();
    }
    // The applet's side: a thread that asks and waits for the answer.
    void ask(services::KeyboardQuestion q) {
        asker = std::async(std::launch::async, [q] {
            return services::swkbd_answer(q, true, "",
                                          [](const services::KeyboardQuestion& k, std::string& a) {
                                              return ask_keyboard_question(k, a);
                                          });
        });
        while (!sync_keyboard_question())
            std::this_thread::yield(); // until the question is posted
    }
    // SDL events as a window would send them: the play layer translates, the overlay routes.
    void push_sdl(const SDL_Event& e) {
        SDL_Event copy = e;
        ASSERT_EQ(SDL_PushEvent(&copy), 1);
        SDL_Event got;
        while (SDL_PollEvent(&got)) {
            std::vector<hid::PlayEvent> events;
            play::translate_event(got, events);
            for (const auto& ev : events)
                hid::route_to_overlay(overlay.input, ev);
        }
    }
    void type(const char* text) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        std::strncpy(e.text.text, text, sizeof e.text.text - 1);
        push_sdl(e);
    }
    void key(SDL_Scancode code, uint16_t mods = 0) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.scancode = code;
        e.key.keysym.mod = mods;
        push_sdl(e);
        e.type = SDL_KEYUP;
        push_sdl(e);
    }
    // Pad presses: one window frame with the buttons down, one with them up.
    void pad(uint64_t buttons, int32_t lx = 0, int32_t ly = 0) {
        for (int down : {1, 0}) {
            hid::overlay_pad_input(overlay.input, down ? buttons : 0, down ? lx : 0, down ? ly : 0, 0, 0);
            now += 0.02;
            ImGui::GetIO().DeltaTime = 0.02f;
            ImGui::GetIO().DisplaySize = ImVec2(1280, 720);
            ImGui::NewFrame();
            draw_keyboard_window(overlay, now);
            ImGui::EndFrame();
        }
    }
    services::SwkbdAnswer answer() { return asker.get(); }

    std::filesystem::path dir;
    gfx::Overlay overlay;
    std::future<services::SwkbdAnswer> asker;
    double now = 0;
};

TEST_F(KeyboardTest, TypedTextIsTheExactAnswer) {
    services::KeyboardQuestion q;
    q.max_length = 20;
    ask(q);
    type("Gr\xC3\xBC\xC3\x9F");
    type(" \xE6\x97\xA5\xE6\x9C\xAC");
    key(SDL_SCANCODE_LEFT);
    key(SDL_SCANCODE_BACKSPACE); // the first of the two CJK characters
    key(SDL_SCANCODE_HOME);
    type("*");
    key(SDL_SCANCODE_RETURN);
    const auto a = answer();
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.text, "*Gr\xC3\xBC\xC3\x9F \xE6\x9C\xAC");
}

TEST_F(KeyboardTest, MaximumMinimumPasteAndPassword) {
    services::KeyboardQuestion q;
    q.max_length = 5;
    q.min_length = 3;
    q.password = true;
    ask(q);
    ASSERT_EQ(SDL_SetClipboardText("ab\x01"
                                   "c\x7F"
                                   "defg"),
              0)
        << SDL_GetError();
    key(SDL_SCANCODE_BACKSPACE);
    key(SDL_SCANCODE_V, KMOD_LCTRL);
    EXPECT_EQ(keyboard_text(), "abcde"); // control characters dropped, cut at five
    for (int i = 0; i < 3; ++i)
        key(SDL_SCANCODE_BACKSPACE);
    key(SDL_SCANCODE_RETURN); // two are below the minimum: refused
    EXPECT_TRUE(keyboard_question_open());
    pad(1ull << 10); // Plus is refused too
    EXPECT_TRUE(keyboard_question_open());
    type("z");
    key(SDL_SCANCODE_RETURN);
    const auto a = answer();
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.text, "abz"); // the real text behind the asterisks
}

TEST_F(KeyboardTest, PadNavigationShiftAndCancel) {
    services::KeyboardQuestion q;
    q.max_length = 0;
    ask(q);
    pad(1ull << 0);  // A on "q" (row 1 starts selected)
    pad(1ull << 2);  // X: shift for one character
    pad(1ull << 14); // right: "w"
    pad(1ull << 0);
    pad(1ull << 0); // shift went back off
    EXPECT_EQ(keyboard_text(), "qWw");
    pad(1ull << 15); // down: row 2 under "w" -> "s"
    pad(1ull << 0);
    pad(1ull << 3); // Y: a space
    pad(1ull << 1); // B: delete it
    EXPECT_EQ(keyboard_text(), "qWws");
    // Row 4: left from Shift wraps to Delete; down from Space picks Cancel under its left edge.
    pad(1ull << 15);
    pad(1ull << 15);
    pad(0, -32767, 0); // the stick left, from the first key of row 4
    pad(1ull << 0);    // Delete
    EXPECT_EQ(keyboard_text(), "qWw");
    pad(1ull << 12);
    pad(1ull << 12);
    pad(1ull << 12);
    pad(1ull << 12); // Space
    pad(1ull << 15); // Cancel
    pad(1ull << 0);
    const auto a = answer();
    EXPECT_FALSE(a.accepted);
}

} // namespace
