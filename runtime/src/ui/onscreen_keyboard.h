#pragma once
// The on-screen keyboard: the software-keyboard applet's question shown as a modal window over
// the game, answered with the host keyboard, the clipboard, the pad or the mouse. The applet's
// thread waits in ask_keyboard_question until the window answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hid/play_event.h"
#include "services/am/swkbd_applet.h"

namespace zelk::gfx {
struct Overlay;
}

namespace zelk::ui {

// The hand-over: waits while another question is pending, posts this one and waits for its
// answer; true with the text when accepted.
bool ask_keyboard_question(const services::KeyboardQuestion& question, std::string& answer);
void answer_keyboard_question(uint64_t id, bool accepted, const std::string& text);

// Typographic spaces, dashes, quotes and the ellipsis as plain ASCII.
std::string plain_keyboard_text(const std::string& text);
// Invalid sequences (overlong forms, surrogates, code points above U+10FFFF, stray or cut
// bytes) become U+FFFD, one for each maximal invalid part.
std::vector<char32_t> decode_utf8(std::string_view text);
std::string encode_utf8(const std::vector<char32_t>& points, size_t limit = SIZE_MAX);

// Takes a newly posted question into the keyboard; whether one is open.
bool sync_keyboard_question();
bool keyboard_question_open();
void keyboard_host_event(gfx::Overlay& overlay, const hid::PlayEvent& event);
// The pad while a question is open: npad bits with the left stick as bits 16-19.
void keyboard_pad(uint64_t buttons, int32_t left_x, int32_t left_y);
void draw_keyboard_window(gfx::Overlay& overlay, double now);
bool finish_keyboard_question(gfx::Overlay& overlay, bool accept);
void insert_keyboard_text(const std::vector<char32_t>& points);

// The keyboard's state for tests: the text and the cursor.
std::string keyboard_text();
size_t keyboard_cursor();

// Gives the overlay its keyboard and Mods windows and the applet its way to ask.
void install_menus_on_overlay(gfx::Overlay& overlay);
// Makes every overlay the start-up creates get them.
void install_menus();

} // namespace zelk::ui
