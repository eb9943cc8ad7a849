/*
 * Asks the quit question in the game's own dialog and ends the process when that dialog calls its
 * Yes. prepare_quit_handlers has to succeed first: it copies the class of a game Yes handler and
 * replaces three of its slots with thunks to functions here. show_quit_dialog then builds the
 * handler objects in g.request and calls the game's prompt function, and a later Yes arrives in
 * quit_yes, also through clones the game made. The steps share the one QuitState g.
 */
#include "port/quit_dialog.h"

#include "core/log.h"
#include "core/metrics.h"
#include "play/process_end.h"
#include "port/msg_patch.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.optmenu";
// The AArch64 instructions RET and MOV W0, #12; the constant sits from bit 5 up, and 12 << 5 is
// 0x180.
constexpr uint32_t kRet = 0xD65F03C0u, kMovW0_12 = 0x52800180u;
constexpr size_t kMaxWalk = 400, kTextLimit = 1200;
constexpr int kCloneNew = 2, kCloneAt = 3, kInvoke = 6;

uint64_t steady_ns() {
    return now_ns();
}

// The dialog's request, kept in host memory for the game to read.
struct QuitRequest {
    uint64_t label = 0;
    uint64_t yes[8] = {};
    uint64_t no[8] = {};
    uint8_t record[32] = {};
    uint64_t opened_ns = 0;
};

struct QuitState {
    uint64_t base = 0;
    // yes_game keeps the game's slots for the clone functions to call; yes_copy is the one with
    // the replaced slots.
    ClassCopy yes_game, yes_copy;
    uint64_t cursor_call = 0;
    bool ready = false, hooked = false, logged_shown = false;
    QuitRequest request;
};
QuitState g;
std::atomic<PortClock> g_clock{steady_ns};

// A clone the game makes of the Yes handler keeps reaching quit_yes.
void retarget(uint64_t object) {
    if (object) write_u64(object, g.yes_copy.address_point());
}
void quit_yes_clone_new(GuestContext* ctx) {
    call_in_place(*ctx, g.yes_game.slot(kCloneNew));
    retarget(ctx->x[0]);
}
void quit_yes_clone_at(GuestContext* ctx) {
    // Saved first, since the game's code may change x1 during the call.
    const uint64_t storage = ctx->x[1];
    call_in_place(*ctx, g.yes_game.slot(kCloneAt));
    retarget(storage);
}

// x0 is the handler and x1 points to a pointer to the calling object. The quit goes ahead only if
// that object has the dialog's class, holds this same handler at 0x80 and at least kQuitMinNs have
// passed; otherwise the call is logged and answered with 0.
void quit_yes(GuestContext* ctx) {
    const uint64_t handler = ctx->x[0];
    const uint64_t caller = read_u64_or0(ctx->x[1]);
    const uint64_t vtable = read_u64_or0(caller), own = read_u64_or0(caller + 0x80);
    const uint64_t now = port_now_ns();
    // A clock behind opened_ns counts as 0; a plain unsigned subtraction would wrap to a huge time
    // and pass the minimum.
    const uint64_t elapsed = now > g.request.opened_ns ? now - g.request.opened_ns : 0;
    const long long ms = static_cast<long long>(elapsed / 1000000ull);
    if (vtable == g.base + kDialogClass && own == handler && elapsed >= kQuitMinNs) {
        log_message(LOG_INFO, kCat, "quit: Yes on the game's dialog after %lld ms", ms);
        play::end_process(0, "pass", "quit from the System menu");
    }
    log_message(LOG_WARN, kCat,
                "quit: \"yes\" was called %lld ms after the dialog opened, not by its Yes: the game goes on",
                ms);
    ctx->x[0] = 0;
}

void append(std::string* text, const char* format, unsigned long long a, unsigned long long b = 0) {
    if (text->size() >= kTextLimit) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, format, a, b);
    *text += buf;
}

} // namespace

void set_port_clock(PortClock clock) {
    g_clock.store(clock ? clock : steady_ns);
}
uint64_t port_now_ns() {
    return g_clock.load()();
}

// Finds the function called right after the prompt function, provided MOV W0, #12 follows that
// call within eight words. Only the first BL after the prompt is considered; if it does not fit or
// its target is not lifted, the result is 0. The text collects what was seen, for the log.
uint64_t find_cursor_call_in(const uint32_t* words, size_t count, uint64_t address, uint64_t game_base,
                             std::string* text, bool (*lifted)(uint64_t)) {
    bool after = false;
    count = std::min(count, kMaxWalk);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t w = words[i];
        if (!after && w == kRet) break;
        if (after && w == kMovW0_12) break;
        if ((w >> 26) == 0x25) { // BL
            // The low 26 bits are a signed word offset; shifting left and back by 6 drops the
            // opcode and extends the sign. 0x97FFFFFF gives -1, so the target is 4 bytes before
            // the BL.
            const int64_t imm = static_cast<int64_t>(static_cast<int32_t>(w << 6) >> 6);
            const uint64_t target = address + 4 * i + static_cast<uint64_t>(imm * 4);
            append(text, " bl@%llu:0x%llx", i, target - game_base);
            if (after) {
                for (size_t k = i + 1; k <= i + 8 && k < count; ++k)
                    if (words[k] == kMovW0_12) return lifted(target) ? target : 0;
                break;
            }
            if (target == game_base + kPromptFunction) {
                *text += " | after it:";
                for (size_t k = i + 1; k <= i + 40 && k < count; ++k)
                    append(text, " %08llx", words[k]);
                *text += " |";
                after = true;
            }
        } else if (w == kMovW0_12) {
            append(text, " mov-w0-12@%llu", i);
        }
    }
    return 0;
}

uint64_t find_quit_cursor_call(uint64_t game_base) {
    const uint64_t action = read_u64_or0(game_base + kReturnToTitleSlot);
    std::vector<uint32_t> words(kMaxWalk);
    if (!is_lifted(action) || !read_guest(action, words.data(), kMaxWalk * 4)) return 0;
    std::string text;
    const uint64_t found =
        find_cursor_call_in(words.data(), words.size(), action, game_base, &text, is_lifted);
    if (!found)
        log_message(LOG_INFO, kCat, "quit: Return to Title's ACall 0x%llx (the prompt helper 0x%llx): %s",
                    static_cast<unsigned long long>(action - game_base),
                    static_cast<unsigned long long>(kPromptFunction),
                    text.empty() ? "no direct calls" : text.c_str());
    return found;
}

bool prepare_quit_handlers(uint64_t game_base) {
    g.base = game_base;
    ClassCopy yes;
    // These checks come before the thunks are made and before ready is set, so a game laid out
    // differently never gets a half-built handler.
    const bool ok = is_lifted(game_base + kPromptFunction) &&
                    copy_class(game_base + kYesHandlerClass, 11, 2, &yes) &&
                    first_unlifted_slot(yes, 0, 8) < 0 && guest_mapped(game_base + kNoHandlerClass, 0x48) &&
                    is_lifted(read_u64_or0(game_base + kNoHandlerClass + 8 * kInvoke));
    if (!ok) {
        log_message(LOG_WARN, kCat,
                    "the Options screen's reset prompt is not where it was expected: minus does nothing on "
                    "Recomp Options");
        return false;
    }
    const uint64_t thunks[3] = {make_thunk("optmenu", "quit_yes_clone_new", quit_yes_clone_new),
                                make_thunk("optmenu", "quit_yes_clone_at", quit_yes_clone_at),
                                make_thunk("optmenu", "quit_yes", quit_yes)};
    if (!thunks[0] || !thunks[1] || !thunks[2]) return false;
    g.yes_game = yes;
    yes.set_slot(kCloneNew, thunks[0]);
    yes.set_slot(kCloneAt, thunks[1]);
    yes.set_slot(kInvoke, thunks[2]);
    g.yes_copy = yes;
    g.cursor_call = find_quit_cursor_call(game_base);
    if (!g.cursor_call)
        log_message(LOG_WARN, kCat,
                    "quit: the dialog's cursor call was not found in Return to Title: the Quit Game dialog "
                    "starts on Yes");
    g.ready = true;
    return true;
}

bool quit_handlers_ready() {
    return g.ready;
}
uint64_t quit_cursor_call() {
    return g.cursor_call;
}
uint64_t quit_yes_vtable() {
    return g.ready ? g.yes_copy.address_point() : 0;
}
void set_options_screen_hooked(bool hooked) {
    g.hooked = hooked;
}
bool options_screen_hooked() {
    return g.hooked;
}

bool show_quit_dialog(GuestContext& ctx, uint64_t item) {
    if (!g.hooked || !g.ready || !messages_added()) return false;
    const uint64_t menu = read_u64_or0(item + 8);
    if (!menu) return false;
    QuitRequest& r = g.request;
    r = QuitRequest{};
    r.label = reinterpret_cast<uint64_t>(kQuitLabel);
    // In a handler object word 0 is the vtable and word 4 points back to the object itself; Yes
    // also carries the menu in word 1. No uses the game's class unchanged.
    r.yes[0] = g.yes_copy.address_point();
    r.yes[1] = menu;
    r.yes[4] = reinterpret_cast<uint64_t>(&r.yes[0]);
    r.no[0] = g.base + kNoHandlerClass;
    r.no[4] = reinterpret_cast<uint64_t>(&r.no[0]);
    // Taken before the call, so a Yes fired while the dialog is still being built has next to no
    // time to show against kQuitMinNs.
    r.opened_ns = port_now_ns();
    const uint64_t dialog =
        call_game(ctx, g.base + kPromptFunction,
                  {menu, reinterpret_cast<uint64_t>(&r.label), reinterpret_cast<uint64_t>(r.yes),
                   reinterpret_cast<uint64_t>(r.no), reinterpret_cast<uint64_t>(r.record)});
    if (!dialog) {
        log_message(LOG_WARN, kCat, "quit: the game made no dialog: the overlay's prompt is used");
        return false;
    }
    if (g.cursor_call) call_game(ctx, g.cursor_call, {dialog});
    if (!g.logged_shown) {
        g.logged_shown = true;
        log_message(LOG_INFO, kCat, "quit: the game's own dialog is shown (cursor on %s)",
                    g.cursor_call ? "No" : "Yes");
    }
    return true;
}

void reset_quit_dialog() {
    // This clears ready and hooked, so prepare_quit_handlers and set_options_screen_hooked must
    // both run again before a dialog can show.
    g = QuitState{};
    set_port_clock(nullptr);
}

} // namespace zelk::port
