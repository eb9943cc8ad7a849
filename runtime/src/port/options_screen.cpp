/*
 * Turns the game's Options screen into two native screens, a settings screen and a pick list, by
 * copying the game's vtables into host memory and replacing single slots with thunks.
 * patch_options_screen checks the build, makes the copies and then redirects the game's build
 * pointer to build_thunk. open_screen leaves a request in g.pending; build_thunk takes it, gives
 * the new screen a copied class and adds the rows, and from then on the game reaches the thunks
 * through those slots. The global g holds the copies, row states and text buffers that game
 * objects point into, so it must stay in place while a screen is open.
 */
#include "port/options_screen.h"

#include "core/config.h"
#include "core/log.h"
#include "guest/lifted_functions.h"
#include "port/option_rows_refresh.h"
#include "port/pick_guard.h"
#include "port/quit_dialog.h"
#include "services/mods/mod_api.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.optmenu";

// Game offsets.
constexpr uint64_t kGameBuild = 0x16A4A00, kOpenScreen = 0x16A3F80;
constexpr uint64_t kScreenClass = 0x20BA658, kItemClass = 0x20BB2A8, kTabClass = 0x20BAC60;
constexpr uint64_t kSetPartText = 0x1594ED0, kFindPart = 0x1596B80, kPlayPart = 0x56B600,
                   kFindPageTab = 0x1592DF0;
constexpr uint64_t kSetUpTabBar = 0x171AEC0, kRelease = 0x1A41FB0, kClearVector = 0x6E7500,
                   kManagerCall = 0x82A660, kValueArrows = 0x15D1600;
constexpr uint64_t kAddItem = 0x1714CC0, kAllocate = 0x652310, kItemBase0 = 0x874DC0, kItemBase1 = 0x874DD0;
constexpr uint64_t kAllocatorPointer = 0x2169FA8, kDetailsBox = 0x2231F30, kGameManager = 0x220D188;
constexpr uint64_t kReportWindow = 0x22A10C0, kCloseReport = 0x1618DC0;
constexpr uint64_t kReportSites[2] = {0x16DA9F4, 0x16DAF54};

// A string expected at a fixed game offset. The text is compared at start-up by checks_pass; later
// code passes the game's own copy by its offset.
struct Str {
    uint64_t offset;
    const char* text;
};
constexpr Str kTTxt{0x1AF52B4, "T_Txt"}, kInfoTxt{0x1B192D8, "L_InfoTxt/T_Txt"}, kAInfo{0x1B19081, "A_Info"},
    kPageTab{0x1B083E6, "L_PageTab"}, kKeyHelpReset{0x1AC44BF, "MID_KeyHelp_Config_Reset"},
    kResetConfirm{0x1AFAC9E, "MID_Config_Reset_Confirm"};
constexpr Str kStrings[] = {kTTxt, kInfoTxt, kAInfo, kPageTab, kKeyHelpReset, kResetConfirm};

// One vtable entry that must hold a known function before anything is patched. klass is the offset
// of slot 0, so screen slot 84 is read at 0x20BA658 + 84 * 8 = 0x20BA8F8.
struct SlotCheck {
    uint64_t klass;
    int slot;
    uint64_t function;
};
constexpr SlotCheck kSlotChecks[] = {
    {kScreenClass, 128, 0x16A4A00}, {kScreenClass, 84, 0x16A4620},  {kScreenClass, 88, 0x16A4710},
    {kScreenClass, 114, 0x16A48E0}, {kScreenClass, 142, 0x16A5940}, {kItemClass, 39, 0x16A6A40},
    {kItemClass, 40, 0x16A6B10},    {kItemClass, 70, 0x16A6D50},    {kTabClass, 6, 0x16A5D30}};
// These are called by address or replaced later, so checks_pass wants each of them to be a lifted
// function first.
constexpr uint64_t kLiftedFunctions[] = {kOpenScreen,  kGameBuild,   0x16A5940,    kAllocate,   kAddItem,
                                         kClearVector, kFindPageTab, kSetUpTabBar, kRelease,    kSetPartText,
                                         kFindPart,    kPlayPart,    kValueArrows, kManagerCall};

// Screen and item fields.
constexpr uint64_t kScreenChild = 0x28, kScreenParent = 0x20, kFirstChild = 0x28, kNextSibling = 0x38,
                   kSelected = 0x150, kInputState = 0x160, kTabsMinusOne = 0x290, kVectorA = 0x310,
                   kVectorB = 0x328, kScreenFlag = 0x430, kMenuScreen = 0x98;
// The row number sits in the last four bytes of the 144-byte item (0x8C = 140), so the item must
// be allocated at its full size.
constexpr uint64_t kItemSize = 144, kItemFlags = 0x50, kItemRowState = 0x58, kItemOne = 0x60,
                   kItemValueText = 0x78, kItemRow = 0x8C;
// Slots.
constexpr int kScreenInit = 84, kScreenHelp = 88, kScreenClose = 94, kScreenMinus = 114, kScreenKeyHelp = 142,
              kScreenReread = 9, kScreenTabCount = 24;
constexpr int kItemText = 2, kItemUpdate = 18, kItemA = 25, kItemB = 26, kItemNext = 39, kItemPrev = 40,
              kItemValue = 70, kItemRefresh = 55, kItemCanAct = 58;
constexpr int kCloneNew = 2, kCloneAt = 3, kInvoke = 6;
// The refresh window and its tick work together in update_thunk: 600 ms at 100 ms a tick gives a
// row about six refreshes after a change.
constexpr uint64_t kRowsTickNs = 300000000ull, kResetMinNs = 300000000ull, kRefreshWindowNs = 600000000ull,
                   kRefreshTickNs = 100000000ull;

// What the next run of build_thunk has to build. None leaves the screen to the game.
enum Pending { None = 0, Recomp = 1, Pick = 2 };

// A row's state as the game's item reads it.
struct RowState {
    // The tab the row belongs to. 255 is used for a row whose provider names a tab outside 0..3.
    uint8_t tab = 0;
    uint8_t one = 1;
    uint8_t pad[6] = {};
    uint64_t text[2] = {};
    uint64_t more[4] = {};
};
// The game reads this struct through the pointer in the item, so a changed field order or size
// would shift what it sees: tab at 0, text at 8, more at 24.
static_assert(sizeof(RowState) == 56);

// The arguments of the reset prompt. It lives in g and not on the stack of minus_thunk, because
// the addresses of its parts are handed to the game.
struct ResetRequest {
    uint64_t label = 0;
    uint64_t yes[8] = {};
    uint64_t no[8] = {};
    uint8_t record[32] = {};
};

// The *_game copies keep the game's own slots, so that a thunk can still call the function it
// replaced; their counterparts carry the thunks and are what objects point at.
struct State {
    MenuPatch patch;
    ClassCopy screen_game, recomp_screen, pick_screen, item_game, row_item, pick_item, tab_game, tab_copy,
        reset_yes_game, reset_yes;
    bool close_hooked = false, reset_active = false, report_ok = false, logged_recomp = false,
         logged_rows_changing = false;
    int pending = None;
    QornPickListRequest spec{};
    std::array<RowState, kRecompRows> rows{};
    std::array<RowState, 3> pick_rows{};
    uint64_t pick_handler[2] = {};
    PickGuard guard;
    uint64_t pick_screen_object = 0, recomp_screen_object = 0;
    std::atomic<uint64_t> remembered_page{0}; // the Recomp Options screen the sweep refreshes
    uint64_t ticks = 0, tick_at = 0;
    uint64_t refresh_until = 0, refresh_ticks = 0, refresh_tick_at = 0;
    // The last tick at which each row was refreshed. A row is due when its stamp differs from the
    // shared counter; row_ticks does the same for the pick list.
    std::array<uint64_t, kRecompRows> recomp_ticks{};
    std::vector<uint64_t> row_ticks;
    ResetRequest reset;
    uint64_t reset_opened = 0;
    // Screens that were opened and not yet closed, each with the number of times init_thunk ran
    // for it. help_blocks_given_back moves them to given_back, which close_thunk reads.
    std::vector<std::pair<uint64_t, int>> open_list;
    std::vector<uint64_t> given_back;
    // -1 until the setting is first read, then 0 or 1.
    int help_unblock = -1;
    // The game is given the addresses of these buffers, so a text is valid only until the next row
    // writes to the same buffer.
    char text_buf[64] = {}, value_buf[64] = {}, help_buf[160] = {};
};
State g;
OptionRowsProvider g_rows;
const char kEmpty[1] = "";

uint64_t B(uint64_t offset) {
    return g.patch.base + offset;
}
uint64_t host(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}
// A slot of the object's class. Our class copies live in host memory, which the guest-range
// check of the reads does not cover: an item or screen of a copy takes the slot from the copy.
uint64_t vtable_slot(uint64_t object, int slot) {
    const uint64_t vtable = read_u64_or0(object);
    for (const ClassCopy* c :
         {&g.recomp_screen, &g.pick_screen, &g.row_item, &g.pick_item, &g.tab_copy, &g.reset_yes})
        if (!c->empty() && vtable == c->address_point())
            return slot >= 0 && c->header + size_t(slot) < c->words.size() ? c->slot(size_t(slot)) : 0;
    return read_u64_or0(vtable + 8ull * slot);
}

// Compares the class pointer, so an item of the settings screen or of the game itself is never
// taken for a pick row.
bool is_pick_item(uint64_t item) {
    return read_u64_or0(item) == g.pick_item.address_point();
}
int32_t item_row(uint64_t item) {
    uint32_t v = 0;
    return read_u32(item + kItemRow, &v) ? static_cast<int32_t>(v) : -1;
}
// The pick row of the item, or -1.
int pick_row(uint64_t item) {
    if (!is_pick_item(item)) return -1;
    const int32_t r = item_row(item);
    // The row comes from guest memory and goes to the request's callbacks, so it is held to the
    // range that build_thunk used when it created the rows.
    return r >= 0 && r < std::min(g.spec.row_count, kPickListMaxRows) ? r : -1;
}
int recomp_row(uint64_t item) {
    return option_row_for_guest_item(item);
}
bool item_can_act(GuestContext& ctx, uint64_t item) {
    // Asks the item through its own class. Only bit 0 of the result counts, and a slot that is not
    // a lifted function means the item cannot act.
    const uint64_t f = vtable_slot(item, kItemCanAct);
    return is_lifted(f) && (call_game(ctx, f, {item}) & 1) != 0;
}
void item_refresh(GuestContext& ctx, uint64_t item) {
    const uint64_t f = vtable_slot(item, kItemRefresh);
    if (is_lifted(f)) call_game(ctx, f, {item});
}

int32_t read_i32_or(uint64_t address, int32_t fallback) {
    uint32_t v = 0;
    return read_u32(address, &v) ? static_cast<int32_t>(v) : fallback;
}
bool write_i32(uint64_t address, int32_t v) {
    return write_guest(address, &v, 4);
}

// Gives 0 when check_report_window did not recognise the code, so callers then behave as if no
// report window were open.
uint64_t report_window_now() {
    return g.report_ok ? read_u64_or0(B(kReportWindow)) : 0;
}

bool help_unblock() {
    if (g.help_unblock < 0) g.help_unblock = get_bool("qorn", "help_unblock", true) ? 1 : 0;
    return g.help_unblock == 1;
}

// ---- the guard's view of the game ----

std::vector<uint64_t> processes_over(uint64_t screen) {
    std::vector<uint64_t> out;
    const uint64_t child = read_u64_or0(screen + kScreenChild);
    if (child) {
        out.push_back(child);
        return out;
    }
    const uint64_t parent = read_u64_or0(screen + kScreenParent);
    for (uint64_t p = parent ? read_u64_or0(parent + kFirstChild) : 0;
         p && p != screen && out.size() < kGuardMaxProcesses; p = read_u64_or0(p + kNextSibling))
        out.push_back(p);
    return out;
}

// The lambdas capture ctx by reference, so the view may be used only during the call it was made
// for. guard_active builds a fresh one each time.
PickGuardView guard_view(GuestContext& ctx, uint64_t screen) {
    PickGuardView v;
    v.processes = [screen] { return processes_over(screen); };
    v.report_window = [] { return report_window_now(); };
    v.close_report_window = [&ctx](uint64_t w) { call_game(ctx, B(kCloseReport), {w}); };
    v.lift_input = [&ctx, screen] {
        // Acts only on input state 12. The screen's own function gets the first try, and the state
        // is set to 0 by hand only if it is still 12 afterwards.
        if (read_i32_or(screen + kInputState, 0) != 12) return;
        const uint64_t f = vtable_slot(screen, kScreenReread);
        if (is_lifted(f)) call_game(ctx, f, {screen});
        if (read_i32_or(screen + kInputState, 0) == 12) write_i32(screen + kInputState, 0);
    };
    return v;
}

// ---- build ----

void build_rows(GuestContext& ctx, uint64_t screen, int rows, const ClassCopy& klass, bool pick) {
    const uint64_t allocator = read_u64_or0(read_u64_or0(B(kAllocatorPointer)));
    for (int row = 0; row < rows; ++row) {
        const uint64_t item = call_game(ctx, B(kAllocate), {allocator, kItemSize, 16});
        if (!item || !guest_mapped(item, kItemSize)) {
            log_message(LOG_WARN, kCat, "a menu item could not be allocated: %d of %d rows built", row, rows);
            return;
        }
        // The memory is cleared first, so fields not set below read as zero and not as leftovers
        // of the allocator.
        std::vector<uint8_t> zero(kItemSize, 0);
        write_guest(item, zero.data(), kItemSize);
        write_u64(item, klass.address_point());
        const uint8_t flags[3] = {1, 1, 1};
        write_guest(item + kItemFlags, flags, 3);
        const RowState* state = &g.rows[static_cast<size_t>(row)];
        if (pick) {
            const int tab = g.spec.tab_of_row ? std::clamp(g.spec.tab_of_row(row), 0, 2) : 0;
            // Pick rows share one state per tab, since they differ only in the tab. Settings rows
            // have a state each.
            state = &g.pick_rows[static_cast<size_t>(tab)];
        }
        // The item keeps a pointer into g, not a copy of the state.
        write_u64(item + kItemRowState, host(state));
        const uint8_t one = 1;
        write_guest(item + kItemOne, &one, 1);
        write_i32(item + kItemRow, row);
        call_game(ctx, B(kAddItem), {screen, item});
    }
}

// Stands in for the game's build function. With no request waiting it runs the game's build
// unchanged, so the game's own Options screen still works.
void build_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    const int pending = g.pending;
    if (pending == None) return call_in_place(*ctx, B(kGameBuild));
    // Taken before the work starts: open_screen reads None after its call as the sign that this
    // thunk ran.
    g.pending = None;
    if (!read_u64_or0(B(kAllocatorPointer))) return;
    if (pending == Pick) {
        // Hands the guard the report window that is open at this moment, or 0.
        g.guard.open(report_window_now());
        g.pick_screen_object = screen;
        // Stamps the rows with the current tick, so none is refreshed again until the tick moves
        // on.
        g.row_ticks.assign(kPickListMaxRows, g.ticks);
        write_u64(screen, g.pick_screen.address_point());
        const int tabs = std::clamp(g.spec.tab_count, 1, 3);
        // The field holds the number of tabs less one: a list with three tabs stores 2, and the
        // four tabs of the settings screen store 3 below.
        write_i32(screen + kTabsMinusOne, tabs - 1);
        write_i32(screen + kScreenFlag, 0);
        const int rows = std::min(g.spec.row_count, kPickListMaxRows);
        build_rows(*ctx, screen, rows, g.pick_item, true);
        log_message(LOG_INFO, kCat, "pick list \"%s\" is open: %d rows on %d tab(s)",
                    g.spec.tab_labels[0] ? g.spec.tab_labels[0] : "", rows, tabs);
        return;
    }
    for (int row = 0; row < kRecompRows; ++row) {
        const int tab = g_rows.tab_of_row ? g_rows.tab_of_row(row) : 0;
        // A tab outside 0..3 becomes 255, which equals none of the four tab numbers. With no tab
        // function the rows all go to tab 0.
        g.rows[static_cast<size_t>(row)].tab = tab < 0 || tab > 3 ? 255 : static_cast<uint8_t>(tab);
    }
    g.recomp_screen_object = screen;
    // Stored with release, matching the acquire load in refresh_other_option_rows, which may then
    // follow the address.
    g.remembered_page.store(screen, std::memory_order_release);
    write_u64(screen, g.recomp_screen.address_point());
    write_i32(screen + kTabsMinusOne, 3);
    write_i32(screen + kScreenFlag, 0);
    const int32_t zero = 0;
    call_game(*ctx, B(kClearVector), {screen + kVectorA, 1, host(&zero)});
    call_game(*ctx, B(kClearVector), {screen + kVectorB, 1, host(&zero)});
    build_rows(*ctx, screen, kRecompRows, g.row_item, false);
    if (!g.logged_recomp) {
        g.logged_recomp = true;
        log_message(LOG_INFO, kCat, "the native Recomp Options screen is open: %d rows on %d tabs",
                    kRecompRows, 4);
    }
}

// ---- screen thunks ----

bool on_pick_screen(uint64_t screen) {
    return read_u64_or0(screen) == g.pick_screen.address_point();
}

// Sets up the tab bar and counts the screen as open. The handler is an object whose first word is
// the copied tab class; its address also tells tab_label_thunk which set of labels to use, so the
// two screens need separate handlers.
void init_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    const bool pick = on_pick_screen(screen);
    static uint64_t recomp_handler[2];
    uint64_t* handler = pick ? g.pick_handler : recomp_handler;
    handler[0] = g.tab_copy.address_point();
    uint64_t found[2] = {};
    GuestContext& c = *ctx;
    {
        // This call returns its result through the address in x8, so the registers are set by hand
        // and the caller's are restored afterwards.
        GuestContext saved;
        std::memcpy(&saved, &c, sizeof saved);
        c.x[0] = screen + 0x350;
        c.x[1] = B(kPageTab.offset);
        c.x[8] = host(found);
        call_indirect(&c, B(kFindPageTab));
        std::memcpy(&c, &saved, sizeof saved);
    }
    const uint64_t count = call_game(c, vtable_slot(screen, kScreenTabCount), {screen});
    call_game(c, B(kSetUpTabBar),
              {static_cast<uint64_t>(read_i32_or(screen + kTabsMinusOne, 0)), found[0], host(handler), count,
               4, 5});
    // The tab part found above is released only after the tab bar has been set up with it.
    if (found[0]) call_game(c, B(kRelease), {found[0]});
    if (const uint64_t manager = read_u64_or0(B(kGameManager))) call_game(c, B(kManagerCall), {manager, 15});
    const uint64_t box = read_u64_or0(B(kDetailsBox));
    if (box) {
        const int32_t n = read_i32_or(box + 0xFC, -99);
        if (n != -99) write_i32(box + 0xFC, n < 0 ? 0 : n + 1);
    }
    // Counted only when the close slot is hooked as well, because close_thunk is what takes the
    // entry out again.
    if (help_unblock() && g.close_hooked) {
        // A new screen can get the address of an earlier one; its old given-back mark must not
        // carry over.
        g.given_back.erase(std::remove(g.given_back.begin(), g.given_back.end(), screen), g.given_back.end());
        auto it =
            std::find_if(g.open_list.begin(), g.open_list.end(), [&](auto& e) { return e.first == screen; });
        if (it != g.open_list.end())
            ++it->second;
        else
            g.open_list.push_back({screen, 1});
    }
}

// Forgets the screen and runs the game's close. If this screen's block was already given back, the
// game's close would lower the details box counter a second time, so the old value is restored: 3
// before and 2 after becomes 3 again.
void close_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    g.open_list.erase(
        std::remove_if(g.open_list.begin(), g.open_list.end(), [&](auto& e) { return e.first == screen; }),
        g.open_list.end());
    const auto it = std::find(g.given_back.begin(), g.given_back.end(), screen);
    const bool was_given = it != g.given_back.end();
    if (was_given) g.given_back.erase(it);
    const uint64_t box = read_u64_or0(B(kDetailsBox));
    // -99 marks a counter that could not be read; it is then left alone.
    const int32_t before = box ? read_i32_or(box + 0xFC, -99) : -99;
    call_in_place(*ctx, g.screen_game.slot(kScreenClose));
    if (box && was_given && before != -99 && read_i32_or(box + 0xFC, -99) < before)
        write_i32(box + 0xFC, before);
    // From here on pick_list_screen reports no open list, and guard_active takes the screen from
    // the item instead.
    if (screen == g.pick_screen_object) g.pick_screen_object = 0;
}

void set_help_text(GuestContext& ctx, uint64_t screen, const char* text) {
    const uint64_t parts = screen + 0x350;
    call_game(ctx, B(kSetPartText), {parts, B(kInfoTxt.offset), host(text)});
    if (const uint64_t part = call_game(ctx, B(kFindPart), {parts, B(kAInfo.offset)}))
        call_game(ctx, B(kPlayPart), {part});
}

// Shows the help of the selected row. The buffer is emptied first, so an item of another class, or
// a row with no help function, clears the old text.
void help_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    const uint64_t item = read_u64_or0(screen + kSelected);
    g.help_buf[0] = 0;
    if (const int r = pick_row(item); r >= 0 && g.spec.row_help)
        g.spec.row_help(r, g.help_buf, sizeof g.help_buf);
    else if (const int rr = recomp_row(item); rr >= 0 && g_rows.help) {
        g_rows.help(rr, g.help_buf, sizeof g.help_buf);
        // Selecting a settings row marks its screen as the remembered page again, so the sweep
        // works on the screen in use.
        g.remembered_page.store(screen, std::memory_order_release);
    }
    g.help_buf[sizeof g.help_buf - 1] = 0;
    set_help_text(*ctx, screen, g.help_buf);
}

// Lets the game fill its key help list, then takes the reset entry out where minus does nothing:
// on the pick list, and on the settings screen when the reset prompt could not be prepared.
void keyhelp_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0], vector = ctx->x[1];
    call_in_place(*ctx, g.screen_game.slot(kScreenKeyHelp));
    if (!on_pick_screen(screen) && g.reset_active) return;
    // The vector is a begin and an end pointer over 40-byte entries with the text pointer at +8.
    // An end before the begin, or more than 256 entries, is taken as not being such a list.
    uint64_t range[2] = {};
    if (!read_guest(vector, range, sizeof range) || range[1] < range[0] || range[1] - range[0] > 40 * 256)
        return;
    std::vector<uint8_t> entries((range[1] - range[0]));
    if (!read_guest(range[0], entries.data(), entries.size())) return;
    size_t kept = 0;
    for (size_t i = 0; i + 40 <= entries.size(); i += 40) {
        uint64_t text = 0;
        std::memcpy(&text, &entries[i + 8], 8);
        // Matched by address or by content, as an entry may hold another copy of the same text.
        if (text == B(kKeyHelpReset.offset) || guest_text_is(text, kKeyHelpReset.text)) continue;
        // Closes the gap by moving later entries down. With three entries and the second dropped,
        // kept ends at 80 and the new end is begin + 80.
        std::memmove(&entries[kept], &entries[i], 40);
        kept += 40;
    }
    write_guest(range[0], entries.data(), kept);
    write_u64(vector + 8, range[0] + kept);
}

// Returns a tab's label as a string object written to the address in x8. x1 points at the tab
// number; an unreadable or unknown tab gives an empty label.
void tab_label_thunk(GuestContext* ctx) {
    static constexpr const char* kRecompTabs[4] = {"Display", "Graphics", "Frame Rate", "Audio"};
    const int32_t tab = read_i32_or(ctx->x[1], -1);
    const char* text = "";
    if (ctx->x[0] == host(g.pick_handler)) {
        if (tab >= 0 && tab < 3 && g.spec.tab_labels[tab]) text = g.spec.tab_labels[tab];
    } else if (tab >= 0 && tab < 4) {
        text = kRecompTabs[tab];
    }
    uint8_t out[24];
    write_short_string(out, text);
    write_guest(ctx->x[8], out, sizeof out);
}

// Asks for the reset prompt on the settings screen. Elsewhere, or without a prepared prompt, it
// returns 0 and does nothing, which agrees with the entry that keyhelp_thunk removes.
void minus_thunk(GuestContext* ctx) {
    const uint64_t screen = ctx->x[0];
    if (read_u64_or0(screen) != g.recomp_screen.address_point() || !g.reset_active)
        return void(ctx->x[0] = 0);
    ResetRequest& r = g.reset;
    r = ResetRequest{};
    r.label = B(kResetConfirm.offset);
    // Each handler starts with its class pointer, and word 4 points back at the handler itself.
    // The yes handler uses the copied class, so that its call arrives in reset_yes_thunk.
    r.yes[0] = g.reset_yes.address_point();
    r.yes[1] = screen;
    r.yes[4] = host(&r.yes[0]);
    r.no[0] = B(kNoHandlerClass);
    r.no[4] = host(&r.no[0]);
    // The start of the minimum time that reset_yes_thunk demands.
    g.reset_opened = port_now_ns();
    log_message(LOG_INFO, kCat, "reset: the prompt is asked for");
    call_game(*ctx, B(kPromptFunction), {screen, host(&r.label), host(r.yes), host(r.no), host(r.record)});
    ctx->x[0] = 12;
}

void refresh_recomp_items(GuestContext& ctx, uint64_t skip);

// Resets the options only if the call comes from the prompt's own Yes item and at least 300 ms
// after the prompt was asked for. A call after 120 ms is refused and logged, so a press carried
// over from opening the prompt cannot wipe the settings.
void reset_yes_thunk(GuestContext* ctx) {
    const uint64_t handler = ctx->x[0];
    const uint64_t caller = read_u64_or0(ctx->x[1]);
    const uint64_t vtable = read_u64_or0(caller), own = read_u64_or0(caller + 0x80);
    const uint64_t now = port_now_ns();
    // A clock that reads earlier than the start counts as 0 ms, which refuses the reset instead of
    // wrapping to a huge time.
    const uint64_t elapsed = now > g.reset_opened ? now - g.reset_opened : 0;
    const long long ms = static_cast<long long>(elapsed / 1000000ull);
    // The calling item must be of the dialog class and hold this very handler at +0x80.
    const bool by_yes = vtable == B(kDialogClass) && own == handler;
    if (by_yes && elapsed >= kResetMinNs) {
        log_message(LOG_INFO, kCat, "reset: confirmed on the prompt after %lld ms", ms);
        if (g_rows.reset_to_defaults) g_rows.reset_to_defaults();
        refresh_recomp_items(*ctx, 0);
        ctx->x[0] = 2;
        return;
    }
    log_message(LOG_WARN, kCat,
                "reset: \"yes\" was called %lld ms after the prompt opened, %s (x1 0x%llx, item 0x%llx, its "
                "vtable 0x%llx, its "
                "function 0x%llx, this 0x%llx, lr 0x%llx): nothing reset",
                ms, by_yes ? "by the prompt's Yes" : "not by the prompt's Yes",
                static_cast<unsigned long long>(ctx->x[1]), static_cast<unsigned long long>(caller),
                static_cast<unsigned long long>(vtable),
                static_cast<unsigned long long>(read_u64_or0(vtable + 8 * kInvoke)),
                static_cast<unsigned long long>(handler), static_cast<unsigned long long>(ctx->x[30]));
    ctx->x[0] = 0;
}
// The game copies the handler through its clone slots. Its own clone code runs first, then the
// copy is given our class, so that invoking the copy still reaches reset_yes_thunk.
void reset_yes_clone_new(GuestContext* ctx) {
    call_in_place(*ctx, g.reset_yes_game.slot(kCloneNew));
    if (ctx->x[0]) write_u64(ctx->x[0], g.reset_yes.address_point());
}
void reset_yes_clone_at(GuestContext* ctx) {
    // Read before the call, which may overwrite x1.
    const uint64_t storage = ctx->x[1];
    call_in_place(*ctx, g.reset_yes_game.slot(kCloneAt));
    if (storage) write_u64(storage, g.reset_yes.address_point());
}

// ---- item thunks ----

void set_value_text(GuestContext& ctx, uint64_t item, const char* text) {
    // The item refers to its text object through a checked pair of words; when the object is gone,
    // the update is skipped.
    const uint64_t object = guest_string_ref(item + kItemValueText);
    if (object) call_game(ctx, B(kSetPartText), {object, B(kTTxt.offset), host(text)});
}

using RowTextFn = void (*)(int32_t, char*, size_t);
using RecompTextFn = void (*)(int, char*, size_t);

// The row's text from the pick list's or the Recomp Options rows' function, into `buffer`.
template <bool Pick>
void row_text_into(uint64_t item, RowTextFn pick_fn, RecompTextFn recomp_fn, char* buffer, size_t capacity) {
    buffer[0] = 0;
    if (Pick) {
        if (const int r = pick_row(item); r >= 0 && pick_fn) pick_fn(r, buffer, capacity);
    } else if (const int r = recomp_row(item); r >= 0 && recomp_fn) {
        recomp_fn(r, buffer, capacity);
    }
    buffer[capacity - 1] = 0;
}

// Hands the game a pointer to the shared buffer, not a copy.
template <bool Pick> void text_thunk(GuestContext* ctx) {
    row_text_into<Pick>(ctx->x[0], g.spec.row_text, g_rows.text, g.text_buf, sizeof g.text_buf);
    ctx->x[0] = host(g.text_buf);
}

template <bool Pick> void value_thunk(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    row_text_into<Pick>(item, g.spec.row_value, g_rows.value, g.value_buf, sizeof g.value_buf);
    set_value_text(*ctx, item, g.value_buf);
}

// Every Recomp Options item of the screen refreshes its value (at most 4096 items): after a
// reset there is no one changed row to sweep around.
void refresh_recomp_items(GuestContext& ctx, uint64_t skip) {
    uint64_t range[2] = {};
    const uint64_t screen = g.recomp_screen_object;
    if (!screen || !read_guest(screen + 0xE8, range, sizeof range) || range[1] < range[0] ||
        range[1] - range[0] > 8 * 4096)
        return;
    // An item equal to skip is passed over. The caller here passes 0, which skips nothing real,
    // and recomp_row filters out items of other classes.
    for (uint64_t p = range[0]; p < range[1]; p += 8)
        if (const uint64_t item = read_u64_or0(p); item != skip && recomp_row(item) >= 0)
            item_refresh(ctx, item);
}

// Handles a step left or right on a row. The callback decides whether the value changed; only then
// are the row and its arrow redrawn, and 1 is returned.
template <bool Pick, int Direction> void step_thunk(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    // Read before the guest calls below can change x1. Only the settings rows receive it; the pick
    // list's step gets the context instead.
    const bool wrap = (ctx->x[1] & 1) != 0;
    const int row = Pick ? pick_row(item) : recomp_row(item);
    bool changed = false;
    if (row >= 0 && item_can_act(*ctx, item)) {
        if (Pick && g.spec.step) changed = g.spec.step(ctx, row, Direction);
        if (!Pick && g_rows.step) changed = g_rows.step(row, Direction, wrap);
    }
    if (changed) {
        item_refresh(*ctx, item);
        if (!Pick && g_rows.moves_others && g_rows.moves_others(row)) {
            // Some options change what other rows show. They are swept once now, and the window
            // set below lets update_thunk repeat it for 600 ms, for values that settle later.
            refresh_other_option_rows(*ctx, item);
            g.refresh_until = port_now_ns() + kRefreshWindowNs;
        }
        call_game(*ctx, B(kValueArrows),
                  {guest_string_ref(item + kItemValueText), Direction < 0 ? 1ull : 0ull});
    }
    ctx->x[0] = changed ? 1 : 0;
}

// Runs the game's item update first, then refreshes values that can change without a key press.
// The item is read from x0 beforehand, because the call replaces x0.
template <bool Pick> void update_thunk(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    call_in_place(*ctx, g.item_game.slot(kItemUpdate));
    if (!Pick) {
        // The refresh window after a render change: rows that follow it show it once a tick.
        const int row = recomp_row(item);
        const uint64_t now = port_now_ns();
        if (row < 0 || now >= g.refresh_until) return;
        // The rows share this counter. The first row updated after 100 ms moves it on, and then
        // each row refreshes once as its own stamp falls behind.
        if (now - g.refresh_tick_at >= kRefreshTickNs) {
            ++g.refresh_ticks;
            g.refresh_tick_at = now;
        }
        if (g.recomp_ticks[static_cast<size_t>(row)] != g.refresh_ticks) {
            g.recomp_ticks[static_cast<size_t>(row)] = g.refresh_ticks;
            item_refresh(*ctx, item);
        }
        return;
    }
    const int row = pick_row(item);
    if (row < 0) return;
    // The result is not needed here. The call keeps the guard stepping while the list is shown,
    // even when no button is pressed.
    guard_active(*ctx, item);
    // A list without this callback has fixed values and needs no periodic refresh.
    if (!g.spec.rows_changing) return;
    if (!g.logged_rows_changing) {
        g.logged_rows_changing = true;
        log_message(LOG_INFO, kCat,
                    "pick list rows are updated by the game each frame: their values can follow a save");
    }
    const uint64_t now = port_now_ns();
    // The tick moves only while the callback says rows are changing, and at most once in 300 ms.
    if (g.spec.rows_changing() && now - g.tick_at >= kRowsTickNs) {
        ++g.ticks;
        g.tick_at = now;
    }
    if (static_cast<size_t>(row) < g.row_ticks.size() && g.row_ticks[static_cast<size_t>(row)] != g.ticks) {
        g.row_ticks[static_cast<size_t>(row)] = g.ticks;
        item_refresh(*ctx, item);
    }
}

// Handles A on a pick row. The checks run before the callback, so an inactive row, an active guard
// or a report window that refuses the press all keep activate from being called.
void list_acall(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    const int row = pick_row(item);
    if (row < 0 || !item_can_act(*ctx, item)) return void(ctx->x[0] = 1);
    if (guard_active(*ctx, item)) return void(ctx->x[0] = 0);
    const uint64_t now = port_now_ns();
    if (g.guard.report_refuses_a(report_window_now(), now)) return void(ctx->x[0] = 1);
    // The callback's result goes back to the game. Two values also have an effect here: 12 tells
    // the guard that a prompt has started, and 13 refreshes the row. Without a callback the result
    // is 3.
    const uint32_t result = g.spec.activate ? g.spec.activate(ctx, row) : 3u;
    if (result == 12) g.guard.prompt_started(now);
    if (result == 13) item_refresh(*ctx, item);
    ctx->x[0] = result;
}

void list_bcall(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    const int row = pick_row(item);
    if (row >= 0 && g.spec.back) g.spec.back();
    // The press is swallowed with 0 only when the guard is active and also asks to ignore B;
    // otherwise the game's own B handling runs.
    if (row >= 0 && guard_active(*ctx, item) && g.guard.ignore_b()) return void(ctx->x[0] = 0);
    call_in_place(*ctx, g.item_game.slot(kItemB));
}

// ---- the patch ----

bool give_up(const char* text) {
    g.patch.gave_up = true;
    log_message(LOG_WARN, kCat, "%s", text);
    return false;
}

// Compares vtable slots, strings and functions with what this code was written for. The three
// groups are tested separately, so the warning shows which of them did not match.
bool checks_pass() {
    bool vt = true, strings = true, functions = true;
    for (const SlotCheck& c : kSlotChecks)
        vt = vt && slot_holds(B(c.klass) + 8ull * c.slot, g.patch.base, c.function);
    for (const Str& s : kStrings)
        strings = strings && guest_text_is(B(s.offset), s.text);
    for (uint64_t f : kLiftedFunctions)
        functions = functions && is_lifted(B(f));
    if (vt && strings && functions) return true;
    char text[256];
    std::snprintf(text, sizeof text,
                  "this build's Options screen is not the one this was written for (vtables %d, strings %d, "
                  "functions %d): "
                  "Recomp Options opens the F1 menu",
                  vt ? 1 : 0, strings ? 1 : 0, functions ? 1 : 0);
    return give_up(text);
}

struct SlotThunk {
    int slot;
    const char* role;
    GuestFn fn;
};

// Puts a thunk in each listed slot. It stops at the first thunk that cannot be made and leaves the
// copy partly filled, so a false result means the copy must not be used.
bool fill(ClassCopy& copy, std::initializer_list<SlotThunk> slots) {
    for (const SlotThunk& s : slots) {
        const uint64_t t = make_thunk("optmenu", s.role, s.fn);
        if (!t) return false;
        copy.set_slot(static_cast<size_t>(s.slot), t);
    }
    return true;
}

bool make_copies() {
    // The word counts include the two header words: 145 words hold slots 0..142, 73 hold 0..70 and
    // 11 hold 0..8. A slot in those ranges that is not a function rejects the build.
    if (!copy_class(B(kScreenClass), 145, 2, &g.screen_game) ||
        !copy_class(B(kItemClass), 73, 2, &g.item_game) || !copy_class(B(kTabClass), 11, 2, &g.tab_game) ||
        first_unlifted_slot(g.screen_game, 0, 142) >= 0 || first_unlifted_slot(g.item_game, 0, 70) >= 0 ||
        first_unlifted_slot(g.tab_game, 0, 8) >= 0)
        return give_up(
            "a slot of the Options screen's vtables is not a function: Recomp Options opens the F1 menu");
    if (!is_lifted(B(kItemBase0)) || !is_lifted(B(kItemBase1)))
        return give_up(
            "the menu item base class is not where it was expected: Recomp Options opens the F1 menu");
    // The close hook is optional. Without it the screens still work, but their help blocks are not
    // counted.
    g.close_hooked = is_lifted(g.screen_game.slot(kScreenClose));
    // Copied before any slot is replaced, so the *_game copies keep the game's functions.
    g.recomp_screen = g.screen_game;
    g.pick_screen = g.screen_game;
    g.row_item = g.item_game;
    g.pick_item = g.item_game;
    g.tab_copy = g.tab_game;
    for (size_t t = 0; t < 3; ++t)
        g.pick_rows[t].tab = static_cast<uint8_t>(t);
    // The text pointers of the row states refer to a real empty string instead of staying null.
    for (auto& r : g.rows)
        r.text[0] = r.text[1] = host(kEmpty);
    for (auto& r : g.pick_rows)
        r.text[0] = r.text[1] = host(kEmpty);
    bool ok = true;
    for (ClassCopy* screen : {&g.recomp_screen, &g.pick_screen}) {
        ok = ok && fill(*screen, {{kScreenInit, "init", init_thunk},
                                  {kScreenHelp, "help", help_thunk},
                                  {kScreenMinus, "minus", minus_thunk},
                                  {kScreenKeyHelp, "keyhelp", keyhelp_thunk}});
        if (g.close_hooked) ok = ok && fill(*screen, {{kScreenClose, "close", close_thunk}});
    }
    ok = ok && fill(g.row_item, {{kItemText, "item_text", text_thunk<false>},
                                 {kItemUpdate, "item_update", update_thunk<false>},
                                 {kItemNext, "item_next", step_thunk<false, 1>},
                                 {kItemPrev, "item_prev", step_thunk<false, -1>},
                                 {kItemValue, "item_value", value_thunk<false>}});
    ok = ok && fill(g.pick_item, {{kItemText, "list_text", text_thunk<true>},
                                  {kItemUpdate, "list_update", update_thunk<true>},
                                  {kItemA, "list_acall", list_acall},
                                  {kItemB, "list_bcall", list_bcall},
                                  {kItemNext, "list_next", step_thunk<true, 1>},
                                  {kItemPrev, "list_prev", step_thunk<true, -1>},
                                  {kItemValue, "list_value", value_thunk<true>}});
    ok = ok && fill(g.tab_copy, {{6, "tab_label", tab_label_thunk}});
    if (!ok) return give_up("the thunk table is full: Recomp Options opens the F1 menu");
    return true;
}

// Checks and copies what the reset prompt needs. Any failure leaves reset_active false, which
// turns off minus and its key help but not the rest of the screen.
void prepare_reset_prompt() {
    ClassCopy yes;
    const bool ok =
        is_lifted(B(kPromptFunction)) && guest_text_is(B(kResetConfirm.offset), kResetConfirm.text) &&
        slot_holds(B(kScreenClass) + 8 * kScreenMinus, g.patch.base, 0x16A48E0) &&
        copy_class(B(kYesHandlerClass), 11, 2, &yes) && first_unlifted_slot(yes, 0, 8) < 0 &&
        guest_mapped(B(kNoHandlerClass), 0x48) && is_lifted(read_u64_or0(B(kNoHandlerClass) + 8 * kInvoke));
    if (!ok) {
        log_message(LOG_WARN, kCat,
                    "the Options screen's reset prompt is not where it was expected: minus does nothing on "
                    "Recomp Options");
        return;
    }
    // Two copies: the first keeps the game's clone functions for the clone thunks to call, the
    // second receives the thunks.
    g.reset_yes_game = yes;
    g.reset_yes = yes;
    if (!fill(g.reset_yes, {{kCloneNew, "reset_yes_clone_new", reset_yes_clone_new},
                            {kCloneAt, "reset_yes_clone_at", reset_yes_clone_at},
                            {kInvoke, "reset_yes", reset_yes_thunk}}))
        return;
    // The No handler and the dialog class are shared with the quit dialog, so its preparation has
    // the last word.
    g.reset_active = prepare_quit_handlers(g.patch.base);
}

void check_report_window() {
    bool ok = is_lifted(B(kCloseReport)) && guest_mapped(B(kReportWindow), 8);
    // Both places in the game code that use the window must show the expected instructions before
    // its address is relied on.
    for (uint64_t site : kReportSites) {
        uint32_t words[8] = {};
        ok = ok && read_guest(B(site), words, sizeof words) && report_window_code_matches(words);
    }
    g.report_ok = ok;
    if (!ok)
        log_message(
            LOG_WARN, kCat,
            "the game's report window is not where it was expected: the save list does not wait for it");
}

} // namespace

void set_option_rows_provider(const OptionRowsProvider& provider) {
    g_rows = provider;
}

void install_options_screen(uint64_t game_base, bool native_options) {
    g.patch.base = game_base;
    g.patch.on = native_options;
}

void patch_options_screen() {
    // Returns without giving up while the pointer is not ready yet, so a later call can try again.
    if (!g.patch.pending() || !slot_ready(B(kOptionsBuildPointer))) return;
    if (!checks_pass() || !make_copies()) {
        // The quit dialog needs only the prompt and its handler classes, not the screen: Quit
        // Game keeps the game's own dialog when the rows cannot be shown.
        set_options_screen_hooked(prepare_quit_handlers(g.patch.base));
        return;
    }
    prepare_reset_prompt();
    check_report_window();
    OptionRowsSources sources;
    // The sweep gets pointers into g and into the copies' word lists, so these lists must not be
    // resized or replaced while the sources are set.
    sources.remembered_page = &g.remembered_page;
    sources.page_table_copy = g.recomp_screen.words.data();
    sources.item_table_copy = g.row_item.words.data();
    sources.row_has_option = [](uint64_t item) { return option_row_for_guest_item(item) >= 0; };
    sources.string_ref_ok = [](uint64_t ref) { return guest_string_ref(ref) != 0; };
    set_option_rows_sources(sources);
    const uint64_t build = make_thunk("optmenu", "build", build_thunk);
    // Written only after the copies, prompt and sources are in place, since the game can enter
    // build_thunk from this moment on.
    if (!build || !write_pointer_in_place(B(kOptionsBuildPointer), build)) {
        give_up("the Options screen's build pointer could not be written: Recomp Options opens the F1 menu");
        return;
    }
    services::mods::set_mod_pick_list_opener(open_mod_pick_list);
    g.patch.done = true;
    set_options_screen_hooked(true);
    log_message(LOG_INFO, kCat,
                "Options screen hooked: Recomp Options opens a native screen ([qorn] native_options)");
}

MenuPatch options_screen_state() {
    return g.patch;
}

namespace {
// Opens a screen through the game and reports whether build_thunk took the request. This relies on
// the game running the build function inside the open call.
bool open_screen(GuestContext& ctx, uint64_t item, int pending) {
    uint64_t menu = read_u64_or0(item + 8);
    if (!menu) return false;
    // If the menu refers to a screen of its own, that screen is used as the parent instead.
    if (const uint64_t screen = read_u64_or0(menu + kMenuScreen)) menu = screen;
    g.pending = pending;
    call_game(ctx, B(kOpenScreen), {menu, 0, 0});
    const bool taken = g.pending == None;
    // Cleared even if it was not taken, or the next ordinary Options screen would be built as
    // ours.
    g.pending = None;
    return taken;
}
} // namespace

bool open_recomp_options(GuestContext& ctx, uint64_t item) {
    if (!g.patch.done || !g_rows.text) return false;
    return open_screen(ctx, item, Recomp);
}

bool open_pick_list(GuestContext& ctx, uint64_t item, const QornPickListRequest& request) {
    if (!g.patch.done || request.row_count <= 0) return false;
    // Stored before opening, because build_thunk reads the rows and tabs from it during the call.
    g.spec = request;
    return open_screen(ctx, item, Pick);
}

// Entry point for mods. The request carries its own size: below 104 bytes it is refused, a shorter
// struct than ours leaves the remaining fields zero, and a longer one is cut to the fields known
// here.
int32_t open_mod_pick_list(void* context, void* item, const QornPickListRequest* request) {
    if (!context || !request || request->size < 104 || request->row_count <= 0) return 0;
    QornPickListRequest copy{};
    std::memcpy(&copy, request, std::min<size_t>(request->size, sizeof copy));
    copy.tab_count = std::clamp(copy.tab_count, 1, 3);
    // Mod lists get no periodic refresh; their rows redraw after a step or when activate returns
    // 13.
    copy.rows_changing = nullptr;
    if (!copy.activate) copy.activate = [](void*, int32_t) -> uint32_t { return 3; };
    return open_pick_list(*static_cast<GuestContext*>(context), reinterpret_cast<uint64_t>(item), copy) ? 1
                                                                                                        : 0;
}

// Subtracts the blocks that our open screens put on the details box and remembers those screens,
// so that close_thunk does not let them be subtracted twice. With the counter at 3 and two screens
// opened once each, it becomes 1; it never goes below 0.
void help_blocks_given_back() {
    if (!help_unblock() || g.open_list.empty()) return;
    int sum = 0;
    for (auto& [screen, count] : g.open_list) {
        sum += count;
        g.given_back.push_back(screen);
    }
    // Emptied so that a second call gives nothing back again.
    g.open_list.clear();
    const uint64_t box = read_u64_or0(B(kDetailsBox));
    const int32_t n = box ? read_i32_or(box + 0xFC, -99) : -99;
    if (n == -99) return;
    const int32_t after = std::max(n - sum, 0);
    write_i32(box + 0xFC, after);
    log_message(LOG_INFO, kCat,
                "Load: details box block %d -> %d, given back for our open menus ([qorn] help_unblock)", n,
                after);
}

// Advances the guard by one step with the present time and returns its answer. It is called both
// from row updates and from button handling.
bool guard_active(GuestContext& ctx, uint64_t item) {
    uint64_t screen = g.pick_screen_object;
    if (!screen) screen = read_u64_or0(item + 8);
    return g.guard.step(guard_view(ctx, screen), port_now_ns());
}

uint64_t pick_list_screen() {
    const uint64_t screen = g.pick_screen_object;
    // The class pointer is checked again, in case the remembered address no longer holds a pick
    // list.
    return screen && on_pick_screen(screen) ? screen : 0;
}

void close_pick_list(GuestContext& ctx) {
    constexpr uint64_t kCloseScreen = 0x17141E0;
    const uint64_t screen = pick_list_screen();
    if (!screen || !is_lifted(B(kCloseScreen))) return;
    g.guard.open(0);
    call_game(ctx, B(kCloseScreen), {screen, 3});
}

// Gives the row only for a fully mapped item of our row class, and -1 for anything else, so it is
// also the test for "is this one of our rows".
int option_row_for_guest_item(uint64_t item) {
    if (!guest_mapped(item, kItemSize) || g.row_item.empty() ||
        read_u64_or0(item) != g.row_item.address_point())
        return -1;
    const int32_t r = item_row(item);
    return r >= 0 && r < kRecompRows ? r : -1; // a negative index would read before the table
}

// Returns the object of a two-word reference, or 0. The second word points at a block whose count
// at +8 is read as signed; a negative count means the object may not be used.
uint64_t guest_string_ref(uint64_t reference) {
    uint64_t words[2] = {};
    if (!read_guest(reference, words, sizeof words) || !words[0] || !words[1]) return 0;
    uint64_t count = 0;
    if (!read_u64(words[1] + 8, &count) || static_cast<int64_t>(count) < 0) return 0;
    return words[0];
}

// Recognises the code that loads the report window pointer: ADRP x8, LDR x9 from [x8, #0xC0], CBNZ
// x9, and a store to the same field within the next five instructions.
bool report_window_code_matches(const uint32_t w[8]) {
    if ((w[0] & 0x9F00001Fu) != 0x90000008u) return false;
    // ADRP's page immediate: immlo in bits 29..30, immhi in bits 5..23.
    const uint32_t page = ((w[0] >> 29) & 3u) | (((w[0] >> 5) & 0x7FFFFu) << 2);
    // The sites lie in page 0x16DA, and 0x16DA + 0xBC7 = 0x22A1; with the load's offset 0xC0 this
    // is 0x22A10C0, the value of kReportWindow.
    if (page != 0xBC7 || w[1] != 0xF9406109u || (w[2] & 0xFF00001Fu) != 0xB5000009u) return false;
    // The mask leaves out the source register, so a store from any register counts.
    for (int i = 3; i < 8; ++i)
        if ((w[i] & 0xFFFFFFE0u) == 0xF9006100u) return true;
    return false;
}

// Builds a short string in libc++'s 24-byte layout: twice the length in the first byte, then the
// text. "Display" has 7 characters and stores 14. At most 22 are kept, which leaves room for the
// final zero.
void write_short_string(uint8_t out[24], const char* text) {
    std::memset(out, 0, 24);
    const size_t n = std::min<size_t>(std::strlen(text), 22);
    out[0] = static_cast<uint8_t>(2 * n);
    std::memcpy(out + 1, text, n);
}

void reset_options_screen() {
    // Cleared first, because the sources point into the state that is destroyed next.
    set_option_rows_sources(OptionRowsSources{});
    // The atomic member rules out plain assignment, so the state is destroyed and built again at
    // the same address. The rows provider is separate and stays registered.
    g.~State();
    new (&g) State();
}

} // namespace zelk::port
