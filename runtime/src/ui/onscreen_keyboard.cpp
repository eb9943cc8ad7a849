/*
 * Carries a text question from the applet's waiting thread to a modal keyboard window and brings
 * the answer back. ask_keyboard_question posts into HandOver and sleeps; sync_keyboard_question
 * copies the question into KeyboardState, which host events, pad state and the drawn window then
 * edit. Their ways to finish meet in finish_locked, which answers by id and so wakes the asker.
 * Each structure has its own lock, and where both are held the keyboard's is taken first. The text
 * is kept as code points, with UTF-8 only at the edges.
 */
#include "ui/onscreen_keyboard.h"
#include "ui/menu_pages.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <SDL_clipboard.h>
#include <SDL_keyboard.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/log.h"
#include "gfx/overlay/overlay.h"
#include "port/overlay_requests.h"
#include "ui/mod_ui_table.h"
#include "ui/settings_window.h"

namespace zelk::ui {

namespace {

// --- the hand-over between the applet's thread and the window ---
struct HandOver {
    std::mutex lock;
    std::condition_variable changed;
    // An id of 0 means no question is pending. Ids are counted up before use, so the first is 1
    // and a later question has a larger one.
    uint64_t next_id = 0, pending = 0;
    services::KeyboardQuestion question;
    bool accepted = false;
    std::string answer;
};
HandOver& hand_over() {
    static HandOver h;
    return h;
}

// --- the keyboard ---
enum KeyKind { Char, Shift, Space, Delete, Ok, Cancel };
struct Key {
    char normal, shifted;
    int width;
    KeyKind kind;
};
struct Row {
    std::vector<Key> keys;
};
// Builds the grid once, at the first call. The widths in each row add up to 10 columns, for
// example 2 + 4 + 1 + 1 + 2 in the Shift row, and the drawing code relies on that sum.
const std::vector<Row>& layout() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> r(6);
        auto chars = [](const char* a, const char* b) {
            Row row;
            for (size_t i = 0; a[i]; ++i)
                row.keys.push_back({a[i], b[i], 1, Char});
            return row;
        };
        r[0] = chars("1234567890", "1234567890");
        r[1] = chars("qwertyuiop", "QWERTYUIOP");
        r[2] = chars("asdfghjkl-", "ASDFGHJKL_");
        r[3] = chars("zxcvbnm,.?", "ZXCVBNM;:/");
        r[4].keys = {{0, 0, 2, Shift},
                     {' ', ' ', 4, Space},
                     {'!', '@', 1, Char},
                     {'\'', '"', 1, Char},
                     {0, 0, 2, Delete}};
        r[5].keys = {{0, 0, 5, Cancel}, {0, 0, 5, Ok}};
        return r;
    }();
    return rows;
}

// Indexes into deadlines and into the masks of draw_keyboard_window, which must keep this order.
constexpr int kUp = 0, kDown = 1, kLeft = 2, kRight = 3, kErase = 4;
// A deadline no clock value reaches, so a held button does not repeat until a new press sets a
// real time.
constexpr double kNever = std::numeric_limits<double>::infinity();

// The open question and its edited text. lock covers the plain fields; open, held and pressed are
// atomic so that they can be used without it. The cursor is an index into text from 0 to its size,
// and shift is 0 for off, 1 for the next character only and 2 for caps.
struct KeyboardState {
    std::mutex lock;
    std::atomic<bool> open{false};
    uint64_t id = 0, last_finished = 0;
    services::KeyboardQuestion question;
    std::vector<char32_t> text;
    size_t cursor = 0;
    // offset is a column, not a key index, so moving between rows of unlike widths keeps the
    // place.
    int shift = 0, row = 1, offset = 0;
    double deadlines[5] = {kNever, kNever, kNever, kNever, kNever};
    std::atomic<uint64_t> held{0}, pressed{0};
};
KeyboardState& kb() {
    static KeyboardState s;
    return s;
}

// Finds the key that covers a column by adding widths until the sum passes it. In the Shift row
// column 5 gives sums 2 and 6, so index 1, Space. A column past the end gives the last key; the
// row must not be empty.
size_t key_at(const Row& row, int offset) {
    int edge = 0;
    for (size_t i = 0; i < row.keys.size(); ++i) {
        edge += row.keys[i].width;
        if (edge > offset) return i;
    }
    return row.keys.size() - 1;
}
int left_edge(const Row& row, size_t index) {
    int edge = 0;
    for (size_t i = 0; i < index; ++i)
        edge += row.keys[i].width;
    return edge;
}

// Inserts at the cursor with the lock held. Control characters are dropped, so a pasted line break
// joins its two lines. A max_length of 0 means no limit; otherwise characters past it are left out
// and the part that fits stays.
void insert_locked(KeyboardState& s, const std::vector<char32_t>& points) {
    for (char32_t c : points) {
        if (c <= 31 || c == 127) continue;
        if (s.question.max_length && s.text.size() >= s.question.max_length) break;
        s.text.insert(s.text.begin() + long(s.cursor), c);
        ++s.cursor;
    }
}
void erase_before(KeyboardState& s) {
    if (s.cursor == 0) return;
    s.text.erase(s.text.begin() + long(s.cursor - 1));
    --s.cursor;
}

// Ends the question (the keyboard lock held); false when nothing is open or OK is refused.
bool finish_locked(KeyboardState& s, bool accept, std::string* log_text) {
    if (!s.id) return false;
    if (accept && s.text.size() < s.question.min_length) return false;
    const uint64_t id = s.id;
    // Remembered so that sync_keyboard_question takes up only larger ids and cannot open this one
    // again.
    s.last_finished = id;
    s.id = 0;
    s.open = false;
    log_message(LOG_INFO, "overlay", "on-screen keyboard: question %llu %s",
                static_cast<unsigned long long>(id), accept ? "answered" : "cancelled");
    if (log_text) *log_text = accept ? encode_utf8(s.text) : std::string();
    // Takes the hand-over lock while the keyboard lock is held, the same order as in
    // sync_keyboard_question; the reverse order elsewhere could deadlock. A cancel sends an empty
    // text.
    answer_keyboard_question(id, accept, accept ? encode_utf8(s.text) : std::string());
    return true;
}

// After a finish the key must not also act on the menu.
void reset_ui_focus(gfx::Overlay& o) {
    if (!o.input.ui) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(o.input.ui);
    ImGui::ClearActiveID();
    ImGui::FocusWindow(nullptr);
    ImGui::SetCurrentContext(previous);
}

// Acts on one key with the lock held; true only when it ended the question. OK on a text that is
// too short gives false and leaves the keyboard open.
bool press_key(KeyboardState& s, const Key& key) {
    switch (key.kind) {
    case Char:
        insert_locked(s, {char32_t(static_cast<unsigned char>(s.shift ? key.shifted : key.normal))});
        // A single shift is used up by one character, digits included; caps stays on.
        if (s.shift == 1) s.shift = 0;
        return false;
    case Shift:
        s.shift = (s.shift + 1) % 3;
        return false;
    case Space:
        insert_locked(s, {U' '});
        return false;
    case Delete:
        erase_before(s);
        return false;
    case Ok:
        return finish_locked(s, true, nullptr);
    case Cancel:
        return finish_locked(s, false, nullptr);
    }
    return false;
}

// The result may point into buffer, which needs room for two chars, or into the question's own
// label, so it has to be used before either changes.
const char* key_label(const KeyboardState& s, const Key& key, char* buffer) {
    switch (key.kind) {
    case Char:
        buffer[0] = s.shift ? key.shifted : key.normal;
        buffer[1] = 0;
        return buffer;
    case Shift:
        return s.shift == 1 ? "SHIFT" : s.shift == 2 ? "CAPS" : "Shift";
    case Space:
        return "Space";
    case Delete:
        return "Delete";
    case Ok:
        return s.question.ok_label.empty() ? "OK" : s.question.ok_label.c_str();
    case Cancel:
        return "Cancel";
    }
    return "";
}

struct Replacement {
    const char* from;
    const char* to;
};
constexpr Replacement kPlain[] = {
    {"\xC2\xA0", " "},      {"\xE2\x80\x82", " "},   {"\xE2\x80\x83", " "},  {"\xE2\x80\x89", " "},
    {"\xE3\x80\x80", " "},  {"\xE2\x80\x90", "-"},   {"\xE2\x80\x91", "-"},  {"\xE2\x80\x92", "-"},
    {"\xE2\x80\x93", "-"},  {"\xE2\x80\x94", "-"},   {"\xE2\x88\x92", "-"},  {"\xE2\x80\x98", "'"},
    {"\xE2\x80\x99", "'"},  {"\xE2\x80\xB2", "'"},   {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""},
    {"\xE2\x80\xB3", "\""}, {"\xE2\x80\xA6", "..."},
};

} // namespace

bool ask_keyboard_question(const services::KeyboardQuestion& question, std::string& answer) {
    HandOver& h = hand_over();
    std::unique_lock<std::mutex> lock(h.lock);
    // One slot serves all askers, so a second one waits here until the first is answered.
    h.changed.wait(lock, [&] { return h.pending == 0; });
    const uint64_t id = ++h.next_id;
    h.pending = id;
    h.question = question;
    // Waiters for a free slot and for an answer share this condition variable, so notify_all is
    // used; waking just one could pick a thread whose test still fails.
    h.changed.notify_all();
    h.changed.wait(lock, [&] { return h.pending != id; });
    answer = h.answer;
    return h.accepted;
}

void answer_keyboard_question(uint64_t id, bool accepted, const std::string& text) {
    HandOver& h = hand_over();
    std::lock_guard<std::mutex> lock(h.lock);
    // An answer for a question that is no longer pending, or a second answer to the same one, is
    // dropped here.
    if (id == 0 || h.pending != id) return;
    h.accepted = accepted;
    h.answer = text;
    h.pending = 0;
    h.changed.notify_all();
}

std::string plain_keyboard_text(const std::string& text) {
    std::string out = text;
    for (const Replacement& r : kPlain)
        for (size_t at = out.find(r.from); at != std::string::npos;
             at = out.find(r.from, at + std::strlen(r.to)))
            out.replace(at, std::strlen(r.from), r.to);
    return out;
}

// Reads one lead byte, then as many continuation bytes as it calls for, adding 6 bits each. E2 82
// AC starts as 2, becomes 0x82 and ends as 0x20AC, the euro sign.
std::vector<char32_t> decode_utf8(std::string_view t) {
    std::vector<char32_t> out;
    size_t i = 0;
    while (i < t.size()) {
        const auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // The allowed range of the second byte by lead (later bytes are always 80..BF).
        int count = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t cp = 0;
        // The narrowed second byte keeps out overlong forms after E0 and F0, surrogates after ED
        // and values above 10FFFF after F4. A lead outside the three ranges leaves count at 0 and
        // becomes one U+FFFD.
        if (b >= 0xC2 && b <= 0xDF)
            count = 1, cp = b & 0x1F;
        else if (b >= 0xE0 && b <= 0xEF)
            count = 2, cp = b & 0x0F, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            count = 3, cp = b & 0x07, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        size_t j = i + 1;
        bool whole = count > 0;
        for (int k = 0; k < count; ++k, ++j) {
            const unsigned char lo_k = k == 0 ? lo : 0x80, hi_k = k == 0 ? hi : 0xBF;
            if (j >= t.size() || static_cast<unsigned char>(t[j]) < lo_k ||
                static_cast<unsigned char>(t[j]) > hi_k) {
                whole = false;
                break;
            }
            cp = (cp << 6) | (static_cast<unsigned char>(t[j]) & 0x3F);
        }
        out.push_back(whole ? cp : U'\uFFFD');
        // j stands on the first byte that did not fit, so that byte is read again as a new lead:
        // C3 28 gives U+FFFD and then an opening bracket. It is at least i + 1, so the loop always
        // moves on.
        i = j;
    }
    return out;
}

// limit counts code points, not bytes; the drawing code uses it to get the text before the cursor.
// U+00E9 falls in the two-byte range and gives C3 A9.
std::string encode_utf8(const std::vector<char32_t>& points, size_t limit) {
    std::string out;
    for (size_t n = 0; n < points.size() && n < limit; ++n) {
        const char32_t c = points[n];
        if (c < 0x80)
            out += char(c);
        else if (c < 0x800)
            out += char(0xC0 | (c >> 6)), out += char(0x80 | (c & 0x3F));
        else if (c < 0x10000)
            out += char(0xE0 | (c >> 12)), out += char(0x80 | ((c >> 6) & 0x3F)),
                out += char(0x80 | (c & 0x3F));
        else
            out += char(0xF0 | (c >> 18)), out += char(0x80 | ((c >> 12) & 0x3F)),
                out += char(0x80 | ((c >> 6) & 0x3F)), out += char(0x80 | (c & 0x3F));
    }
    return out;
}

// Compares the hand-over with the keyboard's own id: a newer pending id is taken in, and an open
// question whose id is no longer the pending one is closed without an answer. The hand-over lock
// is held only for the copy.
bool sync_keyboard_question() {
    KeyboardState& s = kb();
    HandOver& h = hand_over();
    std::lock_guard<std::mutex> lock(s.lock);
    uint64_t pending = 0;
    services::KeyboardQuestion question;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        pending = h.pending;
        if (pending && pending != s.id && pending > s.last_finished) question = h.question;
    }
    if (pending && pending != s.id && pending > s.last_finished) {
        s.id = pending;
        s.question = question;
        for (std::string* text : {&s.question.title, &s.question.header, &s.question.sub_text,
                                  &s.question.guide, &s.question.ok_label})
            *text = plain_keyboard_text(*text);
        // The labels above went through plain_keyboard_text, but the initial text keeps its
        // characters. It is cut to max_length and the cursor put at its end.
        s.text = decode_utf8(question.initial_text);
        if (question.max_length && s.text.size() > question.max_length) s.text.resize(question.max_length);
        s.cursor = s.text.size();
        s.shift = 0;
        s.row = 1;
        s.offset = 0;
        // Clears repeat times and presses from before the question, so that they do not act on its
        // keys.
        std::fill(std::begin(s.deadlines), std::end(s.deadlines), kNever);
        s.pressed = 0;
        log_message(LOG_INFO, "overlay", "on-screen keyboard: question %llu (max %u characters%s)",
                    static_cast<unsigned long long>(s.id), question.max_length,
                    question.password ? ", password" : "");
    } else if (s.id && pending != s.id) {
        log_message(LOG_INFO, "overlay", "on-screen keyboard: question %llu closed elsewhere",
                    static_cast<unsigned long long>(s.id));
        s.id = 0;
    }
    // A mirror of id for keyboard_question_open, which reads it without the lock.
    s.open = s.id != 0;
    return s.open;
}

bool keyboard_question_open() {
    return kb().open.load();
}

void insert_keyboard_text(const std::vector<char32_t>& points) {
    std::lock_guard<std::mutex> lock(kb().lock);
    insert_locked(kb(), points);
}

std::string keyboard_text() {
    std::lock_guard<std::mutex> lock(kb().lock);
    return encode_utf8(kb().text);
}
size_t keyboard_cursor() {
    std::lock_guard<std::mutex> lock(kb().lock);
    return kb().cursor;
}

bool finish_keyboard_question(gfx::Overlay& overlay, bool accept) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(kb().lock);
        done = finish_locked(kb(), accept, nullptr);
    }
    // ui_mutex is taken only after the keyboard lock is released, so this path never holds the two
    // together.
    if (done) {
        std::lock_guard<std::mutex> lock(overlay.input.ui_mutex);
        reset_ui_focus(overlay);
    }
    return done;
}

void keyboard_host_event(gfx::Overlay& overlay, const hid::PlayEvent& e) {
    KeyboardState& s = kb();
    bool finished = false;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (e.kind == hid::kEvText) {
            // The payload is 16 bytes and may fill them all; the 17th stays zero and ends the
            // string.
            char text[17] = {};
            std::memcpy(text, e.payload, 16);
            insert_locked(s, decode_utf8(text));
            return;
        }
        if (e.kind != hid::kEvKeyDown || !s.id) return;
        const bool repeat = e.flag != 0;
        const uint32_t code = e.scancode();
        constexpr uint16_t kCtrl = 0x0040 | 0x0080;
        if (code == SDL_SCANCODE_V && (e.mods & kCtrl)) {
            if (char* clip = SDL_GetClipboardText()) {
                insert_locked(s, decode_utf8(clip));
                SDL_free(clip);
            }
        } else if ((code == SDL_SCANCODE_RETURN || code == SDL_SCANCODE_KP_ENTER) && !repeat) {
            // Repeats are ignored for Enter and Escape, so a key held from earlier cannot end the
            // question; the editing keys below do repeat.
            finished = finish_locked(s, true, nullptr);
        } else if (code == SDL_SCANCODE_ESCAPE && !repeat) {
            finished = finish_locked(s, false, nullptr);
        } else if (code == SDL_SCANCODE_BACKSPACE) {
            erase_before(s);
        } else if (code == SDL_SCANCODE_DELETE) {
            if (s.cursor < s.text.size()) s.text.erase(s.text.begin() + long(s.cursor));
        } else if (code == SDL_SCANCODE_HOME) {
            s.cursor = 0;
        } else if (code == SDL_SCANCODE_END) {
            s.cursor = s.text.size();
        } else if (code == SDL_SCANCODE_LEFT) {
            if (s.cursor > 0) --s.cursor;
        } else if (code == SDL_SCANCODE_RIGHT) {
            if (s.cursor < s.text.size()) ++s.cursor;
        }
    }
    if (finished) {
        std::lock_guard<std::mutex> lock(overlay.input.ui_mutex);
        reset_ui_focus(overlay);
    }
}

// Called with the pad's full state. The left stick counts as a direction from half its travel,
// 16384, and lands in bits 16 to 19 for left, up, right and down. Bits that were not in held are
// new presses; they pile up in pressed until the window takes them, so a short tap between two
// frames is kept.
void keyboard_pad(uint64_t buttons, int32_t lx, int32_t ly) {
    KeyboardState& s = kb();
    if (lx <= -16384) buttons |= 1ull << 16;
    if (ly >= 16384) buttons |= 1ull << 17;
    if (lx >= 16384) buttons |= 1ull << 18;
    if (ly <= -16384) buttons |= 1ull << 19;
    const uint64_t before = s.held.exchange(buttons);
    s.pressed.fetch_or(buttons & ~before);
}

void draw_keyboard_window(gfx::Overlay& overlay, double now) {
    KeyboardState& s = kb();
    std::lock_guard<std::mutex> lock(s.lock);
    if (!s.id) return;
    const uint64_t held = s.held.load(), pressed = s.pressed.exchange(0);
    const auto& rows = layout();
    // Directions and B with repeat: first after 0.4 s, then every 0.07 s.
    const uint64_t masks[5] = {(1ull << 13) | (1ull << 17), (1ull << 15) | (1ull << 19),
                               (1ull << 12) | (1ull << 16), (1ull << 14) | (1ull << 18), 1ull << 1};
    // A press at 10.0 acts at once, then again from 10.4, 10.47 and so on while held. Releasing
    // puts the deadline back to kNever.
    for (int d = 0; d < 5; ++d) {
        bool act = false;
        if (pressed & masks[d]) {
            act = true;
            s.deadlines[d] = now + 0.4;
        } else if (held & masks[d]) {
            if (now >= s.deadlines[d]) {
                act = true;
                s.deadlines[d] = now + 0.07;
            }
        } else {
            s.deadlines[d] = kNever;
        }
        if (!act) continue;
        const int n = int(rows.size());
        // Rows and keys wrap round, so up from row 0 leads to row 5. Up and down leave offset
        // alone: column 7 goes from the comma through the apostrophe to OK, and the same way back.
        if (d == kUp)
            s.row = (s.row + n - 1) % n;
        else if (d == kDown)
            s.row = (s.row + 1) % n;
        else if (d == kErase)
            erase_before(s);
        else {
            const Row& row = rows[size_t(s.row)];
            const size_t count = row.keys.size(), at = key_at(row, s.offset);
            const size_t next = d == kLeft ? (at + count - 1) % count : (at + 1) % count;
            s.offset = left_edge(row, next);
        }
    }
    bool finished = false;
    if (pressed & 1ull)
        finished = press_key(s, rows[size_t(s.row)].keys[key_at(rows[size_t(s.row)], s.offset)]);
    // Once A has ended the question, the other buttons of the same frame are left alone.
    if (!finished) {
        if (pressed & (1ull << 3)) insert_locked(s, {U' '});
        if (pressed & (1ull << 2)) s.shift = (s.shift + 1) % 3;
        if ((pressed & (1ull << 6)) && s.cursor > 0) --s.cursor;
        if ((pressed & (1ull << 7)) && s.cursor < s.text.size()) ++s.cursor;
        if (pressed & (1ull << 10))
            finished = finish_locked(s, true, nullptr);
        else if (pressed & (1ull << 11))
            finished = finish_locked(s, false, nullptr);
    }
    if (finished) {
        reset_ui_focus(overlay);
        return;
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), display, IM_COL32(0, 0, 0, 110));
    const float scale = overlay.ui_scale > 0 ? overlay.ui_scale : 1.0f;
    const float width = std::max(320.0f, std::min(display.x - 32 * scale, 760 * scale));
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width, 0), ImGuiCond_Always);
    // ImGui takes the window's identity only from the part after ###, so it stays one window when
    // the title changes.
    const std::string title =
        (s.question.title.empty() ? std::string("Keyboard") : s.question.title) + "###zelk_swkbd";
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                   ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin(title.c_str(), nullptr, flags)) {
        const ImGuiStyle& style = ImGui::GetStyle();
        if (!s.question.header.empty()) ImGui::TextWrapped("%s", s.question.header.c_str());
        if (!s.question.sub_text.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
            ImGui::TextWrapped("%s", s.question.sub_text.c_str());
            ImGui::PopStyleColor();
        }
        // The text box.
        const float font = ImGui::GetFontSize(), big = 1.25f * font;
        const float box_w = ImGui::GetContentRegionAvail().x, box_h = std::round(1.7f * big);
        const ImVec2 p0 = ImGui::GetCursorScreenPos(), p1(p0.x + box_w, p0.y + box_h);
        ImDrawList* dl = ImGui::GetWindowDrawList();
        dl->AddRectFilled(p0, p1, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding);
        dl->AddRect(p0, p1, ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding, 0, 1.0f);
        // Passwords show one asterisk per code point, so the caret can be measured on a string of
        // as many asterisks as the cursor's index.
        const std::string shown = s.question.password ? std::string(s.text.size(), '*') : encode_utf8(s.text);
        const std::string before =
            s.question.password ? std::string(s.cursor, '*') : encode_utf8(s.text, s.cursor);
        const float inset = 1.5f * style.FramePadding.x;
        ImFont* f = ImGui::GetFont();
        const float caret_x = f->CalcTextSizeA(big, FLT_MAX, 0, before.c_str()).x;
        // Shifts the text left once the caret passes the inner width. With a box of 700, an inset
        // of 10 and the caret at 800, scroll is 120 and the caret shows at 690.
        const float scroll = std::max(0.0f, caret_x - (box_w - 2 * inset));
        const ImVec2 text_at(p0.x + inset - scroll, p0.y + (box_h - big) / 2);
        dl->PushClipRect(p0, p1, true);
        if (shown.empty() && !s.question.guide.empty())
            dl->AddText(f, big, text_at, ImGui::GetColorU32(ImGuiCol_TextDisabled), s.question.guide.c_str());
        else
            dl->AddText(f, big, text_at, ImGui::GetColorU32(ImGuiCol_Text), shown.c_str());
        if (std::fmod(now, 1.0) < 0.6)
            dl->AddLine(ImVec2(text_at.x + caret_x, text_at.y), ImVec2(text_at.x + caret_x, text_at.y + big),
                        ImGui::GetColorU32(ImGuiCol_Text), std::max(1.5f * scale, 1.0f));
        dl->PopClipRect();
        // Draw list calls do not move ImGui's layout, so an empty item of the same size takes up
        // the box's room.
        ImGui::Dummy(ImVec2(box_w, box_h));
        if (s.question.max_length) {
            char count[48];
            std::snprintf(count, sizeof count, "%zu / %u", s.text.size(), s.question.max_length);
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + box_w - ImGui::CalcTextSize(count).x);
            ImGui::TextDisabled("%s", count);
        }
        // The key grid.
        const float spacing = std::round(0.75f * style.ItemSpacing.x);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing, spacing));
        // Ten columns and nine gaps fill the width. With 736 available and gaps of 6, unit is
        // 68.2, and Space spans 4 x 68.2 + 3 x 6 = 290.8. A wide key covers the gaps that narrower
        // keys would leave, so all rows end at the same edge.
        const float unit = (ImGui::GetContentRegionAvail().x - 9 * spacing) / 10,
                    key_h = std::round(2.3f * font);
        const bool short_text = s.text.size() < s.question.min_length;
        for (size_t r = 0; r < rows.size() && !finished; ++r) {
            const Row& row = rows[r];
            const size_t selected = int(r) == s.row ? key_at(row, s.offset) : SIZE_MAX;
            for (size_t k = 0; k < row.keys.size() && !finished; ++k) {
                const Key& key = row.keys[k];
                if (k) ImGui::SameLine();
                char label_text[2];
                ImGui::PushID(int(r * 16 + k));
                const bool shift_on = key.kind == Shift && s.shift;
                if (shift_on) ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_ButtonActive]);
                const bool disabled = key.kind == Ok && short_text;
                ImGui::BeginDisabled(disabled);
                const bool clicked =
                    ImGui::Button(key_label(s, key, label_text),
                                  ImVec2(key.width * unit + (key.width - 1) * spacing, key_h));
                ImGui::EndDisabled();
                if (shift_on) ImGui::PopStyleColor();
                if (k == selected)
                    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                                        IM_COL32(255, 200, 40, 255), style.FrameRounding, 0,
                                                        std::max(2.5f * scale, 2.0f));
                ImGui::PopID();
                // A click also moves the pad's selection to that key. A finish ends both loops,
                // yet the style and the window are still closed below.
                if (clicked) {
                    s.row = int(r);
                    s.offset = left_edge(row, k);
                    finished = press_key(s, key);
                }
            }
        }
        ImGui::PopStyleVar();
        if (!finished) {
            ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[ImGuiCol_TextDisabled]);
            ImGui::TextWrapped("Pad: %s type, %s delete, %s space, %s shift, L/R move, + OK, - cancel",
                               "A (right)", "B (bottom)", "Y (left)", "X (top)");
            ImGui::TextWrapped("Keyboard: type, Enter OK, Esc cancel, Ctrl+V paste");
            ImGui::PopStyleColor();
        }
    }
    ImGui::End();
    if (finished) reset_ui_focus(overlay);
}

void install_menus_on_overlay(gfx::Overlay& o) {
    o.mods_window = [](gfx::Overlay& overlay) { draw_mods_window(overlay); };
    o.keyboard_question_open = [] { return sync_keyboard_question(); };
    o.keyboard_window = [](gfx::Overlay& overlay) { draw_keyboard_window(overlay, ImGui::GetTime()); };
    o.input.sync_keyboard_question = [] { return sync_keyboard_question(); };
    // This callback holds a reference to the overlay, which has to stay in place as long as the
    // callback can run.
    o.input.keyboard_question_input = [&o](const hid::PlayEvent& e) { keyboard_host_event(o, e); };
    o.input.keyboard_pad = [](uint64_t buttons, int32_t lx, int32_t ly) { keyboard_pad(buttons, lx, ly); };
    services::set_keyboard_ask([](const services::KeyboardQuestion& q, std::string& answer) {
        return ask_keyboard_question(q, answer);
    });
}

void install_menus() {
    gfx::set_overlay_setup(install_menus_on_overlay);
    install_menu_pages();
    // The game's own menus (the port layer) open the window through the overlay's request.
    port::set_overlay_show_handler(gfx::request_overlay_open);
}

} // namespace zelk::ui
