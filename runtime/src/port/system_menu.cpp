/*
 * Adds two items to the game's System sub menu and handles the choice of either. patch_system_menu
 * checks the build, makes two variants of the game's menu item class and, as its last write,
 * points the System entry's action at system_menu_action. Whenever that action then reports an
 * opened sub menu, add_system_entries creates the items with the game's own allocator and add
 * function. All state is in g, and install_system_menu has to set the base address and options
 * before the patch can run.
 */
#include "port/system_menu.h"

#include "core/log.h"
#include "port/options_screen.h"
#include "port/overlay_requests.h"
#include "port/quit_dialog.h"

#include <cstdarg>
#include <cstring>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.sysmenu";
constexpr const char* kEntryText = "Recomp Options";
constexpr const char* kQuitText = "Quit Game";
constexpr int kTextSlot = 2, kActionSlot = 25, kFallbackSlot = 41;
// Byte offset in an item. Both actions refuse an item whose byte here is not 1, and make_menu_item
// sets it.
constexpr uint64_t kSelectable = 0x52;
constexpr int32_t kSubMenuOpened = 10;

struct SystemMenu {
    MenuPatch patch;
    SystemMenuOptions options;
    ClassCopy entry_copy, quit_copy;
    bool logged_added = false, logged_misplaced = false, logged_overlay_quit = false;
    uint64_t uses = 0;
};
SystemMenu g;

// The leading space lets the two words be joined in a log line whichever of them is switched on.
const char* entry_word() {
    return g.options.entry ? " Recomp Options" : "";
}
const char* quit_word() {
    return g.options.quit ? " Quit Game" : "";
}

void entry_text(GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>(kEntryText);
}
void quit_text(GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>(kQuitText);
}

// The item's class slot 41 before the overlay opens, as the game's own items do.
void fallback_to_overlay(GuestContext& ctx, uint64_t item, const ClassCopy& copy) {
    call_game(ctx, copy.slot(kFallbackSlot), {item, 0, 0, 0});
    show_overlay();
}

// x0 brings the item in and takes the answer out: 1 for an item that cannot be selected, 9 when
// the options screen opened, 0 when the overlay was shown instead.
void recomp_options_action(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    if (read_u8_or0(item + kSelectable) != 1) return void(ctx->x[0] = 1);
    ++g.uses;
    if (open_recomp_options(*ctx, item)) return void(ctx->x[0] = 9);
    fallback_to_overlay(*ctx, item, g.entry_copy);
    ctx->x[0] = 0;
}

// Answers as recomp_options_action does, except that 12 reports the game's own quit dialog.
void quit_game_action(GuestContext* ctx) {
    const uint64_t item = ctx->x[0];
    if (read_u8_or0(item + kSelectable) != 1) return void(ctx->x[0] = 1);
    if (show_quit_dialog(*ctx, item)) return void(ctx->x[0] = 12);
    if (!g.logged_overlay_quit) {
        g.logged_overlay_quit = true;
        log_message(LOG_INFO, kCat,
                    "Quit Game: the overlay's quit prompt is shown (the game's dialog is not available)");
    }
    call_game(*ctx, g.quit_copy.slot(kFallbackSlot), {item, 0, 0, 0});
    request_quit_prompt();
    show_overlay();
    ctx->x[0] = 0;
}

// Moves the new item from the end of one items vector to its second place (three or more).
void move_to_second(uint64_t vector, uint64_t added) {
    uint64_t begin = 0, end = 0;
    // The vector is a begin pointer followed by an end pointer. A range that is unreadable, empty
    // or not whole 8-byte pointers leaves the menu as it is.
    if (!read_u64(vector, &begin) || !read_u64(vector + 8, &end) || end <= begin || (end - begin) % 8) return;
    const uint64_t n = (end - begin) / 8;
    if (n < 3 || n > 4096 || !guest_mapped(begin, end - begin)) return;
    uint64_t* items = reinterpret_cast<uint64_t*>(begin);
    if (items[n - 1] != added) return;
    // With items A B C N, n is 4 and two pointers move: B and C go up one place over N, then N is
    // put at index 1, giving A N B C. The ranges overlap, hence memmove.
    std::memmove(items + 2, items + 1, (n - 2) * 8);
    items[1] = added;
}

// The pointer at +0x98 takes the place of the menu itself when it is not zero; the sub menu is
// read from whichever was chosen.
uint64_t sub_menu_of(uint64_t menu_object) {
    uint64_t menu = read_u64_or0(menu_object + 8);
    if (const uint64_t screen = read_u64_or0(menu + 0x98)) menu = screen;
    return read_u64_or0(menu + 0x28);
}

// The sub menu's last item, or 0 when its items vector is not readable or empty.
uint64_t last_item(uint64_t sub_menu) {
    uint64_t begin = 0, end = 0;
    if (!read_u64(sub_menu + 0xE8, &begin) || !read_u64(sub_menu + 0xF0, &end) || end <= begin) return 0;
    return read_u64_or0(end - 8);
}

void add_system_entries(GuestContext& ctx, uint64_t menu_object) {
    const uint64_t base = g.patch.base;
    const uint64_t sub = menu_object ? sub_menu_of(menu_object) : 0;
    const uint64_t last = sub ? last_item(sub) : 0;
    // The class of the last item proves that this is the expected sub menu. It has to be tested
    // before anything is added, since Quit Game goes to the end and would then be the last item.
    if (!last || read_u64_or0(last) != base + kLastSystemItemClass) {
        if (!g.logged_misplaced) {
            g.logged_misplaced = true;
            log_message(LOG_WARN, kCat,
                        "the System sub menu is not where it was expected: no Recomp Options entry");
        }
        return;
    }
    const uint64_t allocator_ref = read_u64_or0(base + kAllocatorPointer);
    const uint64_t allocator = allocator_ref ? read_u64_or0(allocator_ref) : 0;
    if (!allocator) return;
    if (g.options.entry) {
        const uint64_t item = make_menu_item(ctx, sub, allocator, g.entry_copy.address_point());
        if (!item) return;
        // The sub menu has two item vectors and both are reordered, so that they agree. One that
        // does not end with the new item is left alone.
        for (uint64_t vector : {sub + 0xE8, sub + 0x100})
            move_to_second(vector, item);
    }
    if (g.options.quit) make_menu_item(ctx, sub, allocator, g.quit_copy.address_point());
    if (!g.logged_added) {
        g.logged_added = true;
        log_message(LOG_INFO, kCat, "System menu entries added:%s%s", entry_word(), quit_word());
    }
}

// The menu object is read before the game's action runs, because the action leaves its answer in
// x0. That answer is put back at the end, as adding the items makes further game calls and the
// caller must still see 10.
void system_menu_action(GuestContext* ctx) {
    const uint64_t menu_object = ctx->x[0];
    call_in_place(*ctx, g.patch.base + kSystemAction);
    const uint64_t result = ctx->x[0];
    if (static_cast<int32_t>(result) == kSubMenuOpened && (g.options.entry || g.options.quit))
        add_system_entries(*ctx, menu_object);
    ctx->x[0] = result;
}

void give_up(const char* format, ...) __attribute__((format(printf, 1, 2)));
void give_up(const char* format, ...) {
    g.patch.gave_up = true;
    va_list args;
    va_start(args, format);
    log_message_v(LOG_WARN, kCat, format, args);
    va_end(args);
}

} // namespace

void install_system_menu(uint64_t game_base, const SystemMenuOptions& options) {
    g.patch.base = game_base;
    g.options = options;
    g.patch.on = options.entry || options.quit;
}

// May be called repeatedly: it returns quietly until the slot is ready. The game's action slot is
// written after all checks and thunks have succeeded, so an earlier failure leaves the System
// entry as it was.
void patch_system_menu() {
    if (!g.patch.pending()) return;
    const uint64_t base = g.patch.base;
    const uint64_t slot = base + kSystemActionSlot;
    if (!slot_ready(slot)) return;
    ClassCopy copy;
    const uint64_t value = read_u64_or0(slot);
    // The slot must still hold the game's own action, because the fixed offsets fit one build of
    // the game.
    if (value != base + kSystemAction ||
        !copy_class(base + kMenuItemClass, kMenuItemWords, kMenuItemHeader, &copy) ||
        !is_lifted(base + kSystemAction))
        return give_up("this build's System menu is not the one this was written for (slot 0x%llx): no "
                       "Recomp Options entry",
                       static_cast<unsigned long long>(value));
    if (int bad = first_unlifted_slot(copy, 0, 70); bad >= 0)
        return give_up("slot %d of the menu item vtable is not a function (0x%llx): no Recomp Options entry",
                       bad, static_cast<unsigned long long>(copy.slot(size_t(bad))));
    const uint64_t thunks[5] = {make_thunk("sysmenu", "entry_text", entry_text),
                                make_thunk("sysmenu", "entry_acall", recomp_options_action),
                                make_thunk("sysmenu", "quit_text", quit_text),
                                make_thunk("sysmenu", "quit_acall", quit_game_action),
                                make_thunk("sysmenu", "system_acall", system_menu_action)};
    for (uint64_t t : thunks)
        if (!t) return give_up("no thunk for the System menu's entries: no Recomp Options entry");
    copy.set_slot(kTextSlot, thunks[0]);
    copy.set_slot(kActionSlot, thunks[1]);
    g.entry_copy = copy;
    // The same copy is used again for the second class, which differs from the first in just its
    // text and action slots.
    copy.set_slot(kTextSlot, thunks[2]);
    copy.set_slot(kActionSlot, thunks[3]);
    g.quit_copy = copy;
    if (!write_pointer_in_place(slot, thunks[4]))
        return give_up("the System menu's action slot cannot be written: no Recomp Options entry");
    g.patch.done = true;
    log_message(LOG_INFO, kCat,
                "System menu hooked: + > System gets%s%s ([qorn] system_menu_entry, system_menu_quit)",
                entry_word(), quit_word());
}

uint64_t make_menu_item(GuestContext& ctx, uint64_t sub_menu, uint64_t allocator, uint64_t vtable) {
    const uint64_t base = g.patch.base;
    const uint64_t item = call_game(ctx, base + kAllocateFunction, {allocator, kMenuItemBytes, 16, 0});
    uint8_t bytes[kMenuItemBytes] = {};
    // An allocation that cannot be read back ends here, before anything is added to the sub menu.
    if (!read_guest(item, bytes, sizeof bytes)) return 0;
    // Clears whatever the allocator left in the block, apart from the first word, which the class
    // pointer then fills.
    std::memset(bytes + 8, 0, sizeof bytes - 8);
    std::memcpy(bytes, &vtable, 8);
    bytes[0x50] = bytes[0x51] = bytes[0x52] = 1;
    // The item is complete before the add function receives it, so the game finds a valid class
    // pointer there.
    write_guest(item, bytes, sizeof bytes);
    call_game(ctx, base + kAddItemFunction, {sub_menu, item, 0, 0});
    return item;
}

MenuPatch system_menu_state() {
    return g.patch;
}
uint64_t recomp_options_uses() {
    return g.uses;
}
void reset_system_menu() {
    g = SystemMenu{};
}

} // namespace zelk::port
