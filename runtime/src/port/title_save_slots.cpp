/*
 * Ties the title's Continue, New Game and Delete Save entries and the game's Save entry to
 * separate save slots. patch_title_screen compares the game's class tables with the expected ones
 * and then puts thunks in chosen places; once that is done, further calls deal with the title's
 * starting cursor. Most action thunks settle the slot first and then run the game's own function.
 * The Save entry instead opens a list of slots, whose callbacks share the item, row count and
 * pending load in g. The slots themselves are kept by save_slots(), whose mutex covers changes
 * that belong together.
 */
#include "port/title_save_slots.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/guest_interface.h"
#include "port/options_screen.h"
#include "port/quit_dialog.h"
#include "services/save/save_slots.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::port {
namespace {

namespace fs = std::filesystem;
using services::save_slots;
constexpr const char* kCat = "qorn.saveslot";

constexpr uint64_t kContinueClass = 0x20C2D78, kNewGameClass = 0x20C2B08, kDeleteClass = 0x20C41E8,
                   kContinueNewClass = 0x20C3168, kPromptYesClass = 0x20C30E8, kPromptClass = 0x20C7050;
// Three classes count as the Save entry: kind_of answers 4 for each, and all of them are checked
// and patched.
constexpr uint64_t kSaveClasses[3] = {0x212AB80, 0x20144E8, 0x214C8C0};
constexpr uint64_t kReadiness = 0x20C2E40, kEntryText = 0x1718DC0, kContinueAction = 0x16D4AE0,
                   kNewGameAction = 0x16D4810, kDeleteAction = 0x16D6910, kSaveAction = 0x188B880,
                   kContinueNewAction = 0x16D4EA0, kItemNext = 0x874DC0, kItemPrev = 0x874DD0,
                   kDecidable = 0x875210, kPromptYes = 0x16DD880, kPromptYesHandler = 0x16D4E00;
constexpr uint64_t kLoadA = 0x87E7E0, kLoadB = 0x65A7A0, kMainSequence = 0x2209640,
                   kContinuePrompt = 0x881540, kSetCurrent = 0x1713340;
// Positions in a class's function table, counted in 8-byte words.
constexpr int kText = 2, kAction = 25, kNext = 39, kPrev = 40, kDecide = 6, kRefresh = 55, kPromptNo = 22;
constexpr uint64_t kSaveModeNs = 1800000000000ull, kRowsChangingNs = 3000000000ull;
constexpr const char* kKindNames[5] = {"", "Continue", "New Game", "Delete Save", "Save"};

struct State {
    MenuPatch patch;
    bool load = false, prompt = false, set_current = false;
    uint64_t prompt_no_game = 0;
    uint64_t last_menu = 0, last_entry = 0;
    int frames = 0, cursor_logs = 0;
    bool logged_label[5] = {};
    // Starts at a count that no real list has, so the first drawing of each kind is logged even
    // with zero saves.
    size_t logged_saves[5] = {~size_t{0}, ~size_t{0}, ~size_t{0}, ~size_t{0}, ~size_t{0}};
    // One buffer per kind, because the game reads the label after text_thunk has returned.
    char label[5][160] = {};
    bool pending_load = false;
    std::string pending_slot;
    uint64_t save_item = 0;
    size_t list_size = 0, load_rows = 0;
    LoadArm arm;
    // The game is given the addresses of this and prompt_path, so they live here and not on
    // load_row's stack.
    uint64_t prompt_handler[4] = {};
    char prompt_path[16] = {};
    // -1 until the setting is read, then 0 or 1.
    int title_continue = -1;
};
State g;

uint64_t B(uint64_t offset) {
    return g.patch.base + offset;
}
uint64_t host(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Tells entries apart by their class address: 1 Continue, 2 New Game, 3 Delete Save, 4 Save, 0 for
// anything else. The numbers index kKindNames and the per-kind arrays in State, so a new kind
// needs those arrays to grow too.
int kind_of(uint64_t item) {
    const uint64_t v = read_u64_or0(item);
    if (!v) return 0;
    if (v == B(kContinueClass)) return 1;
    if (v == B(kNewGameClass)) return 2;
    if (v == B(kDeleteClass)) return 3;
    for (uint64_t c : kSaveClasses)
        if (v == B(c)) return 4;
    return 0;
}

// The setting is read on first use and kept; a later change is not seen until reset_title_screen.
bool title_continue() {
    if (g.title_continue < 0) g.title_continue = get_bool("qorn", "title_continue", true) ? 1 : 0;
    return g.title_continue == 1;
}

void refresh_item(GuestContext& ctx, uint64_t item) {
    const uint64_t f = read_u64_or0(read_u64_or0(item) + 8ull * kRefresh);
    if (is_lifted(f)) call_game(ctx, f, {item});
}

std::string hex_bytes(const char* text, size_t readable) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < std::min<size_t>(32, readable); ++i) {
        // Two digits, a space and the terminator fill b exactly. Without the cast, a negative char
        // such as 0xE9 would print as ffffffe9 and be cut.
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned char>(text[i]));
        out += b;
    }
    return out;
}

// ---- entry thunks ----

void text_thunk(GuestContext* ctx) {
    const uint64_t entry = ctx->x[0];
    const int kind = kind_of(entry);
    // The game's own text is fetched first. An entry of unknown kind gets it back unchanged; for
    // the others it is the base of the decorated label.
    uint64_t label = call_game(*ctx, B(kEntryText), {entry});
    if (kind == 1 && g.set_current && title_continue()) {
        // Each drawing of Continue restarts the count by which place_title_cursor notices that the
        // title has gone. A menu or entry it has not recorded yet is noted for it to handle.
        g.frames = 0;
        const uint64_t owner = read_u64_or0(entry + 8);
        if (owner != g.last_menu || entry != g.last_entry) save_slots().note_continue_entry(owner, entry);
    }
    if (kind == 0) return void(ctx->x[0] = label);
    // The label as the game gave it, or the kind's own name when it is not plain text.
    char text[101] = {};
    size_t readable = 0;
    // Tested byte by byte, since a label may end close to unmapped memory. Stopping at 100 keeps
    // the last byte of text as the terminator.
    while (readable < 100 && guest_mapped(label + readable, 1))
        ++readable;
    if (readable) std::memcpy(text, reinterpret_cast<const char*>(label), readable);
    const bool plain = readable && label_is_plain(text, readable);
    if (!g.logged_label[kind]) {
        g.logged_label[kind] = true;
        log_message(LOG_INFO, kCat, "%s: the game's label text is %s; first bytes: %s", kKindNames[kind],
                    plain ? "plain" : "not plain (the plain name is used)",
                    hex_bytes(text, readable).c_str());
    }
    const std::string base_label = plain ? std::string(text, strnlen(text, 100)) : kKindNames[kind];
    services::SaveSlots& slots = save_slots();
    std::lock_guard lock(slots.mutex());
    std::string decorated = base_label;
    if (!slots.save_root().empty()) {
        const std::vector<std::string> saves = slots.slots_with_save();
        if (saves.size() != g.logged_saves[kind]) {
            g.logged_saves[kind] = saves.size();
            log_message(LOG_INFO, kCat, "%s drawn: %zu slot(s) with a save, slot %s in use", kKindNames[kind],
                        saves.size(), slots.current_slot().c_str());
        }
        char b[160];
        // A slot is named where it matters: Continue and Delete Save need two saves to choose
        // from, New Game needs one existing save, and Save needs a picked slot. With two saves and
        // continue slot 2, "Continue" becomes "Continue [Slot 2]". Cutting the base label at 100
        // characters leaves room for the suffix.
        if ((kind == 1 || kind == 3) && saves.size() >= 2) {
            std::snprintf(b, sizeof b, "%.100s [Slot %s]", base_label.c_str(), slots.continue_slot().c_str());
            decorated = b;
        } else if (kind == 2 && !saves.empty()) {
            // With no free name left, the label shows the slot in use.
            const std::string fresh = slots.new_slot_name();
            std::snprintf(b, sizeof b, "%.100s [Slot %s]", base_label.c_str(),
                          (fresh.empty() ? slots.current_slot() : fresh).c_str());
            decorated = b;
        } else if (kind == 4 && slots.in_save_mode()) {
            const std::string picked = slots.picked_slot();
            std::snprintf(b, sizeof b, "%.100s [%sSlot %s]", base_label.c_str(),
                          slots.slot_has_auto_save(picked) ? "" : "New ", picked.c_str());
            decorated = b;
        }
    }
    std::snprintf(g.label[kind], sizeof g.label[kind], "%s", decorated.c_str());
    ctx->x[0] = host(g.label[kind]);
}

// Direction is 1 for next and -1 for previous. An empty name from step is answered with 0 and no
// refresh; otherwise the entry is refreshed, so its label can show the new slot.
template <int Direction> void step_thunk(GuestContext* ctx) {
    const uint64_t entry = ctx->x[0];
    const std::string slot = services::save_slot_title_operations().step(Direction);
    if (!slot.empty()) refresh_item(*ctx, entry);
    ctx->x[0] = slot.empty() ? 0 : 1;
}

void continue_thunk(GuestContext* ctx) {
    // Comes before the game's action, which then runs with the slot already settled.
    services::save_slot_title_operations().continue_action();
    call_in_place(*ctx, B(kContinueAction));
}

void newgame_thunk(GuestContext* ctx) {
    // The save slots log the slot a new game takes.
    const services::NewGameSlot slot = save_slots().new_game_slot();
    if (slot.refused) return void(ctx->x[0] = 0); // no slot is free: the new game would overwrite one
    call_in_place(*ctx, B(kNewGameAction));
}

// Answers 1 whatever the entry, in place of the game's own test. For New Game it also sets the
// byte at +0x51, the one place_title_cursor tests on Continue.
void newgame_decidable(GuestContext* ctx) {
    const uint64_t entry = ctx->x[0];
    if (kind_of(entry) == 2) {
        const uint8_t one = 1;
        write_guest(entry + 0x51, &one, 1);
    }
    ctx->x[0] = 1;
}

// Serves both Delete Save and the kContinueNewClass entry; Action is the game function to run once
// the slot has been reset.
template <uint64_t Action> void reset_slot_thunk(GuestContext* ctx) {
    save_slots().reset_save_slot();
    call_in_place(*ctx, B(Action));
}

// ---- the Save list ----

int32_t list_tab_of_row(int32_t row) {
    // Rows are numbered through both tabs, Save rows first. With list_size 4 and three saves, rows
    // 0 to 3 are on tab 0 and rows 4 to 6 on tab 1.
    return static_cast<size_t>(row) >= g.list_size ? 1 : 0;
}
void list_text(int32_t row, char* buffer, size_t capacity) {
    std::snprintf(buffer, capacity, "%s",
                  services::save_slot_title_operations().row_text(static_cast<size_t>(row)).c_str());
}
void list_value(int32_t row, char* buffer, size_t capacity) {
    // Marks the row whose first press is waiting for a second one.
    const bool armed = g.arm.row == row;
    std::snprintf(buffer, capacity, "%s",
                  services::save_slot_title_operations()
                      .row_value(static_cast<size_t>(row), armed, chapter_name_of)
                      .c_str());
}
void list_help(int32_t row, char* buffer, size_t capacity) {
    services::SaveSlots& slots = save_slots();
    std::lock_guard lock(slots.mutex());
    const std::string slot = slots.slot_name_at(static_cast<size_t>(row));
    const bool has = !slot.empty() && slots.slot_has_auto_save(slot);
    std::string date;
    if (has) {
        const std::string value = slot_row_value(slots, static_cast<size_t>(row), false, chapter_name_of);
        // The date is what follows the last double space of the row's value. Searching from the
        // end keeps an earlier double space, say in a chapter name, from splitting it in the wrong
        // place.
        const size_t sep = value.rfind("  ");
        if (sep != std::string::npos) date = value.substr(sep + 2);
    }
    const std::string text =
        save_list_help(static_cast<size_t>(row) >= g.list_size, has, slot == slots.current_slot(), date);
    std::snprintf(buffer, capacity, "%s", text.c_str());
}

// Loads a slot in one of two ways. With the prompt hooked, it notes the slot, opens the game's
// Continue prompt and answers 12; prompt_yes makes the switch later. Otherwise a first press
// answers 13, and a second one switches the slot and asks the main sequence directly.
uint32_t load_row(GuestContext& ctx, int32_t row, const std::string& slot) {
    services::SaveSlots& slots = save_slots();
    const uint64_t owner = read_u64_or0(g.save_item + 8);
    if (g.prompt && owner) {
        // Slot "3" gives "v3/Auto". The 16 bytes hold a slot name of up to nine characters.
        std::snprintf(g.prompt_path, sizeof g.prompt_path, "v%s/Auto", slot.c_str());
        g.prompt_handler[0] = B(kPromptYesClass);
        {
            std::lock_guard lock(slots.mutex());
            slots.end_save_mode();
            // Noted before the prompt is opened, as prompt_yes relies on it to tell a load from
            // another use of the prompt.
            g.pending_load = true;
            g.pending_slot = slot;
        }
        log_message(LOG_INFO, kCat, "Load: the game's Continue prompt for slot %s", slot.c_str());
        call_game(ctx, B(kContinuePrompt),
                  {owner, host(g.prompt_path), std::strlen(g.prompt_path), host(g.prompt_handler)});
        return 12;
    }
    if (!g.arm.press(row, port_now_ns())) return 13;
    const uint64_t sequence = read_u64_or0(B(kMainSequence));
    // Tested before the slot is touched, so that without a usable sequence the slot in use stays
    // the same.
    if (!sequence || !guest_mapped(sequence + 0x98, 4)) return 0;
    help_blocks_given_back();
    {
        std::lock_guard lock(slots.mutex());
        slots.end_save_mode();
        slots.forget_previous_slot();
        slots.set_save_slot(slot);
    }
    log_message(LOG_INFO, kCat, "Load: slot %s in use, asking the main sequence for a load", slot.c_str());
    call_game(ctx, B(kLoadA), {2, 0xFFFFFFFFull, 0});
    call_game(ctx, B(kLoadB), {owner});
    // Written last, so the sequence cannot find the request before the slot has been switched.
    const int32_t request = 32;
    write_guest(sequence + 0x98, &request, 4);
    return 0;
}

// Sends a row past list_size to load_row. A Save row enters save mode for its slot and runs the
// game's Save action. A row that cannot be used is answered with 1.
uint32_t list_activate(void* context, int32_t row) {
    GuestContext& ctx = *static_cast<GuestContext*>(context);
    services::SaveSlots& slots = save_slots();
    const std::string slot = slots.slot_name_at(static_cast<size_t>(row));
    if (static_cast<size_t>(row) >= g.list_size) {
        if (!g.load || slot.empty() || !slots.slot_has_auto_save(slot)) return 1;
        return load_row(ctx, row, slot);
    }
    // The item was stored when the list opened, so its class is read again before the game is
    // called with it.
    if (slot.empty() || kind_of(g.save_item) != 4) return 1;
    {
        std::lock_guard lock(slots.mutex());
        // Cleared so that a yes to the coming save prompt is not taken by prompt_yes for a load.
        g.pending_load = false;
        slots.begin_save_mode(slot, kSaveModeNs);
    }
    log_message(LOG_INFO, kCat, "Save: slot %s picked, the game's save prompt follows", slot.c_str());
    const uint32_t answer = static_cast<uint32_t>(call_game(ctx, B(kSaveAction), {g.save_item}));
    // 12 means the prompt is open, and save mode has to last until it is answered. With any other
    // answer no prompt follows, so the mode is ended at once.
    if (answer != 12) {
        slots.end_save_mode();
        log_message(LOG_INFO, kCat, "Save: the game's Save entry answered %u, no prompt", answer);
    }
    return answer;
}

// Leaving the list drops both a picked save slot and a waiting load, so neither can affect a later
// prompt.
void list_back() {
    services::SaveSlots& slots = save_slots();
    std::lock_guard lock(slots.mutex());
    if (slots.in_save_mode())
        log_message(LOG_INFO, kCat, "Save: cancelled, slot %s is not saved to", slots.picked_slot().c_str());
    slots.end_save_mode();
    g.pending_load = false;
}

bool list_rows_changing() {
    return save_slots().rows_changing();
}

// Drops what an earlier list left pending, then counts the rows again. The game's own Save action
// runs instead when the item is not selectable, there are no rows or the list does not open.
void save_thunk(GuestContext* ctx) {
    const uint64_t entry = ctx->x[0];
    services::SaveSlots& slots = save_slots();
    size_t saves = 0;
    {
        std::lock_guard lock(slots.mutex());
        slots.end_save_mode();
        g.pending_load = false;
        if (!slots.save_root().empty()) {
            g.list_size = slots.build_save_list().size();
            saves = slots.slots_with_save().size();
        }
    }
    if (read_u8_or0(entry + 0x52) == 1 && g.list_size > 0) {
        QornPickListRequest r{};
        r.size = sizeof r;
        // The Load tab appears only if loading was found possible and some slot has a save;
        // otherwise row_count covers the Save rows alone.
        const bool load_tab = g.load && saves > 0;
        r.tab_count = load_tab ? 2 : 1;
        r.tab_labels[0] = "Save";
        r.tab_labels[1] = load_tab ? "Load" : nullptr;
        r.row_count = static_cast<int32_t>(g.list_size + (load_tab ? saves : 0));
        r.tab_of_row = list_tab_of_row;
        r.row_text = list_text;
        r.row_value = list_value;
        r.row_help = list_help;
        r.activate = list_activate;
        r.back = list_back;
        r.rows_changing = list_rows_changing;
        // Set before the list opens because its callbacks read them. A fresh LoadArm keeps a press
        // in an earlier list from counting as the first of two.
        g.save_item = entry;
        g.arm = LoadArm{};
        if (open_pick_list(*ctx, entry, r)) return void(ctx->x[0] = 9);
    }
    call_in_place(*ctx, B(kSaveAction));
}

void prompt_yes(GuestContext* ctx) {
    services::SaveSlots& slots = save_slots();
    bool loaded = false;
    {
        std::lock_guard lock(slots.mutex());
        // Switches the slot before the game's own yes runs, so that the load uses it. The save is
        // looked for again, as time has passed since the row was chosen. Without a pending load
        // the prompt works as usual.
        if (g.pending_load && slots.slot_has_auto_save(g.pending_slot)) {
            slots.end_save_mode();
            slots.forget_previous_slot();
            slots.set_save_slot(g.pending_slot);
            log_message(LOG_INFO, kCat, "Load: yes, slot %s in use", g.pending_slot.c_str());
            loaded = true;
        }
        g.pending_load = false;
    }
    call_in_place(*ctx, B(kPromptYes));
    if (!loaded) return;
    help_blocks_given_back();
    GuestContext saved;
    // Closing the list works through the same context. Restoring the copy gives the prompt's
    // caller the registers as the game's own yes left them.
    std::memcpy(&saved, ctx, sizeof saved);
    close_pick_list(*ctx);
    std::memcpy(ctx, &saved, sizeof saved);
}

void prompt_no(GuestContext* ctx) {
    if (g.pending_load)
        log_message(LOG_INFO, kCat, "Load: no, slot %s stays as it is", g.pending_slot.c_str());
    g.pending_load = false;
    call_in_place(*ctx, g.prompt_no_game);
}

// ---- the patch ----

struct Check {
    uint64_t klass;
    int slot;
    uint64_t function; // 0: only lifted
};
// What the class tables must hold before the first write. The refresh slots accept any lifted
// function, because they are called through refresh_item and not replaced.
constexpr Check kChecks[] = {{kContinueClass, kAction, kContinueAction},
                             {kContinueClass, kNext, kItemNext},
                             {kContinueClass, kPrev, kItemPrev},
                             {kContinueClass, kText, kEntryText},
                             {kContinueClass, kRefresh, 0},
                             {kNewGameClass, kAction, kNewGameAction},
                             {kNewGameClass, kDecide, kDecidable},
                             {kNewGameClass, kText, kEntryText},
                             {kNewGameClass, kRefresh, 0},
                             {kDeleteClass, kAction, kDeleteAction},
                             {kDeleteClass, kNext, kItemNext},
                             {kDeleteClass, kPrev, kItemPrev},
                             {kDeleteClass, kText, kEntryText},
                             {kDeleteClass, kRefresh, 0},
                             {kContinueNewClass, kAction, kContinueNewAction},
                             {kSaveClasses[0], kText, kEntryText},
                             {kSaveClasses[0], kAction, kSaveAction},
                             {kSaveClasses[0], kRefresh, 0},
                             {kSaveClasses[1], kText, kEntryText},
                             {kSaveClasses[1], kAction, kSaveAction},
                             {kSaveClasses[1], kRefresh, 0},
                             {kSaveClasses[2], kText, kEntryText},
                             {kSaveClasses[2], kAction, kSaveAction},
                             {kSaveClasses[2], kRefresh, 0}};

bool check(const Check& c) {
    // Table words are 8 bytes, so slot 25 lies 200 bytes after the class address.
    const uint64_t at = B(c.klass) + 8ull * c.slot;
    return c.function ? slot_holds(at, g.patch.base, c.function) : is_lifted(read_u64_or0(at));
}

struct Write {
    uint64_t klass;
    int slot;
    const char* role;
    GuestFn fn;
};

bool write_thunks(std::initializer_list<Write> writes) {
    for (const Write& w : writes) {
        const uint64_t t = make_thunk("saveslot", w.role, w.fn);
        if (!t || !write_pointer_in_place(B(w.klass) + 8ull * w.slot, t)) return false;
    }
    return true;
}

void place_title_cursor() {
    if (!g.set_current) return;
    // Counts calls since Continue last drew its label. After more than 30 the title is taken as
    // gone and forgotten, so its next opening is handled anew even at the same addresses.
    if (++g.frames > 30) g.last_menu = g.last_entry = 0;
    uint64_t menu = 0, entry = 0;
    if (!save_slots().take_pending_continue(&menu, &entry)) return;
    // Recorded before the tests below, so one opening of the title gets one attempt and the
    // player's later moves are not undone.
    g.last_menu = menu;
    g.last_entry = entry;
    const uint64_t selected = read_u64_or0(menu + 0x150);
    // The cursor is moved just from New Game to Continue, and only when Continue's byte at +0x51
    // is set; in other cases it stays where the game put it.
    if (kind_of(selected) != 2 || kind_of(entry) != 1 || read_u8_or0(entry + 0x51) == 0) return;
    GuestContext* ctx = current_guest_ctx();
    if (!ctx) return;
    call_game(*ctx, B(kSetCurrent), {menu, entry, 1, 1, 0});
    if (g.cursor_logs < 3) {
        ++g.cursor_logs;
        log_message(LOG_INFO, kCat, "title: the cursor starts on Continue ([qorn] title_continue)");
    }
}

} // namespace

void install_title_screen(uint64_t game_base, bool save_slots_on) {
    g.patch.base = game_base;
    g.patch.on = save_slots_on;
}

// Meant to be called repeatedly: it waits for the tables to be ready, patches once, and from then
// on only places the cursor. All required entries are checked before the first write, so a build
// that does not match is left unchanged. Loading, the prompt and the cursor are optional, and a
// missing one switches off just its own feature.
void patch_title_screen() {
    if (g.patch.done) return place_title_cursor();
    if (!g.patch.pending() || !slot_ready(B(kReadiness))) return;
    bool ok = is_lifted(B(kEntryText)) && is_lifted(B(kContinueAction)) && is_lifted(B(kNewGameAction)) &&
              is_lifted(B(kDeleteAction)) && is_lifted(B(kSaveAction)) && is_lifted(B(kContinueNewAction));
    for (const Check& c : kChecks)
        ok = ok && check(c);
    if (!ok) {
        g.patch.gave_up = true;
        log_message(LOG_WARN, kCat,
                    "this build's title and Save entries are not the ones this was written for: the slot is "
                    "[qorn] save_slot only");
        return;
    }
    bool written =
        write_thunks({{kContinueClass, kText, "text", text_thunk},
                      {kContinueClass, kAction, "continue", continue_thunk},
                      {kContinueClass, kNext, "next", step_thunk<1>},
                      {kContinueClass, kPrev, "prev", step_thunk<-1>},
                      {kNewGameClass, kText, "text", text_thunk},
                      {kNewGameClass, kAction, "newgame", newgame_thunk},
                      {kNewGameClass, kDecide, "newgame_decidable", newgame_decidable},
                      {kDeleteClass, kText, "text", text_thunk},
                      {kDeleteClass, kAction, "delete", reset_slot_thunk<kDeleteAction>},
                      {kDeleteClass, kNext, "next", step_thunk<1>},
                      {kDeleteClass, kPrev, "prev", step_thunk<-1>},
                      {kContinueNewClass, kAction, "continue_new", reset_slot_thunk<kContinueNewAction>}});
    for (uint64_t c : kSaveClasses)
        written = written && write_thunks({{c, kText, "text", text_thunk}, {c, kAction, "save", save_thunk}});
    if (!written) {
        g.patch.gave_up = true;
        log_message(LOG_WARN, kCat,
                    "the title entries' slots could not be written: the slot is [qorn] save_slot only");
        return;
    }
    g.load = is_lifted(B(kLoadA)) && is_lifted(B(kLoadB)) && guest_mapped(B(kMainSequence), 8);
    if (!g.load)
        log_message(
            LOG_WARN, kCat,
            "the functions a load needs are not where they were expected: the Save list has no Load tab");
    if (g.load) {
        // Read before the thunk replaces this slot. prompt_no calls the stored function; read
        // afterwards, it would be prompt_no's own thunk.
        const uint64_t no = read_u64_or0(B(kPromptClass) + 8ull * kPromptNo);
        g.prompt = is_lifted(B(kContinuePrompt)) &&
                   slot_holds(B(kPromptYesClass) + 8ull * kDecide, g.patch.base, kPromptYesHandler) &&
                   slot_holds(B(kPromptClass) + 8ull * kDecide, g.patch.base, kPromptYes) && is_lifted(no);
        if (g.prompt) {
            g.prompt_no_game = no;
            g.prompt = write_thunks({{kPromptClass, kDecide, "prompt_yes", prompt_yes},
                                     {kPromptClass, kPromptNo, "prompt_no", prompt_no}});
        }
        if (!g.prompt)
            log_message(
                LOG_WARN, kCat,
                "the game's Continue prompt is not where it was expected: a Load row loads on a second A");
    }
    g.set_current = is_lifted(B(kSetCurrent));
    if (!g.set_current)
        log_message(LOG_WARN, kCat,
                    "the menu's SetCurrent is not where it was expected: the title's cursor starts on the "
                    "first entry");
    g.patch.done = true;
    log_message(
        LOG_INFO, kCat,
        "save slots hooked: Continue, New Game, Delete Save and Save choose the folder ([qorn] save_slots)");
}

MenuPatch title_screen_state() {
    return g.patch;
}

void reset_title_screen() {
    // Rebuilding g in place gives each member its initial value again, the not-yet-read marks
    // included, while g keeps its address.
    g.~State();
    new (&g) State();
}

// Takes the chapter from the first fitting name in sorted order: "Chapter_Harbor_2_3" gives
// "Harbor 2-3". Sorting makes the choice independent of the order in which the folder is listed.
// With no fitting name or an unreadable folder the answer is built from a and b, such as "Ch.
// 1-1".
std::string chapter_name(const fs::path& auto_folder, int a, int b) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(auto_folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    char out[64];
    for (const std::string& n : names) {
        if (n.rfind("Chapter_", 0) != 0) continue;
        const std::string rest = n.substr(8);
        const size_t us = rest.find('_');
        if (us == 0 || us == std::string::npos) continue;
        int x = 0, y = 0, used = 0;
        // %n tells how far the match reached, and it must be the end of the name. "_2_3" matches
        // all 4 characters, while "_2_3.sav" stops at 4 of 8 and is passed over.
        if (std::sscanf(rest.c_str() + us, "_%d_%d%n", &x, &y, &used) == 2 &&
            static_cast<size_t>(used) == rest.size() - us) {
            std::snprintf(out, sizeof out, "%.20s %d-%d", rest.substr(0, us).c_str(), x, y);
            return out;
        }
    }
    std::snprintf(out, sizeof out, "Ch. %d-%d", a, b);
    return out;
}

std::string chapter_name_of(const fs::path& auto_folder) {
    return chapter_name(auto_folder, 1, 1);
}

// The first press arms a row, and a second one on it within kLoadSecondANs confirms and disarms.
// Another row, or a press that comes too late, arms again: quick presses on rows 4, 5, 5 give
// false, false, true.
bool LoadArm::press(int pressed, uint64_t now) {
    if (row == pressed && now - at <= kLoadSecondANs) {
        row = -1;
        return true;
    }
    row = pressed;
    at = now;
    return false;
}

// A Load row is decided first, and in_use counts only for a slot that has a save. For the slot in
// use with date "12:30" the text is "Saved 12:30. Saves to the slot in use."; an empty date drops
// the first sentence.
std::string save_list_help(bool load_row, bool has_save, bool in_use, const std::string& date) {
    const std::string saved = has_save && !date.empty() ? "Saved " + date + ". " : "";
    char b[160];
    if (load_row)
        std::snprintf(b, sizeof b, "%sLoads this slot. Progress since your last save is lost.",
                      saved.c_str());
    else if (!has_save)
        std::snprintf(b, sizeof b, "Saves to a new slot and keeps the slot in use as it is.");
    else if (in_use)
        std::snprintf(b, sizeof b, "%sSaves to the slot in use.", saved.c_str());
    else
        std::snprintf(b, sizeof b, "%sSaves over this slot. Its old contents are kept in a .bak folder.",
                      saved.c_str());
    return b;
}

// Looks at no more than 100 bytes and stops at a zero, so empty text counts as plain. A byte under
// 32, such as a newline, makes it not plain. The cast matters where char is signed: UTF-8 bytes
// from 0x80 up would be negative there and fail the test.
bool label_is_plain(const char* label, size_t readable) {
    for (size_t i = 0; i < std::min<size_t>(readable, 100) && label[i]; ++i)
        if (static_cast<unsigned char>(label[i]) < 32) return false;
    return true;
}

} // namespace zelk::port
