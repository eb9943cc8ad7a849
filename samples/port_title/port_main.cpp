// The port fixture title: C++ bodies for its main module's functions (as the recompiler would
// emit them) over a small menu model in guest memory, the game's glue with the main module as
// the game base, and a game loop that calls the frame-update function at +0x5D170 each frame
// and plays a fixed sequence through the game's own menus: open the mod menu from the title's
// DLC entry, open System, choose the runtime's entries (Recomp Options on the game's Options
// screen), open a code mod's 5000-row list, answer the quit dialog. The exit code is the first
// failed check (0: all held; the quit itself ends the process with 0).
// PORT_TITLE_VARIANT=mismatch breaks one checked word of each patch laid out here: each patch
// must give up and leave the game's bytes as they are.
#include <qorn/entry.h>

#include "core/title_profile.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "guest/address_space.h"
#include "guest/hook_registry.h"
#include "guest/lifted_functions.h"
#include "hid/prompt_style.h"
#include "platform/process.h"
#include "play/host_interfaces.h"
#include "port/game_pointer.h"
#include "port/options_screen.h"
#include "port/overlay_requests.h"
#include "port/port_options.h"
#include "port/prompt_font.h"
#include "port/quit_dialog.h"
#include "port/system_menu.h"
#include "port/title_profile.h"
#include "port/title_save_slots.h"
#include "port/ui_patches.h"
#include "services/fs/romfs_image.h"
#include "services/mods/mod_api.h"
#include "services/save/save_slots.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "demo_module_symbols.h"
#include "sample_module.h"

namespace port_title {
int speed_frame(GuestContext* ctx, uint32_t frame, uint64_t base, uint64_t objects);
int picture_frame(GuestContext* ctx, uint32_t frame, uint64_t base, uint64_t objects);
extern const zelk::FrameStepSites kFixtureFrameSteps;
} // namespace port_title

namespace {

using namespace zelk;

constexpr const char* kModuleNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
constexpr uint64_t kMainSpan = 0x2300000, kSmallSpan = 0x100000;

uint64_t symbol(const char* name) {
    return sample_symbol(kDemoModuleSymbols, kDemoModuleData, name);
}
uint64_t module_base(const char* name) {
    return sample_module_base(kDemoModuleBases, name);
}
uint64_t base() {
    return module_base("main");
}
uint64_t& word(uint64_t address) {
    return *reinterpret_cast<uint64_t*>(address);
}
uint32_t& word32(uint64_t address) {
    return *reinterpret_cast<uint32_t*>(address);
}

// The game's objects, inside the module's game_objects block.
uint64_t objects() {
    return symbol("game_objects");
}
uint64_t pause_menu() {
    return objects();
}
uint64_t menu() {
    return objects() + 0x100;
}
uint64_t sub_menu() {
    return objects() + 0x200;
}
uint64_t storage(int vector) {
    return objects() + 0x400 + 0x80 * uint64_t(vector);
}
uint64_t allocator() {
    return objects() + 0x800;
}
uint64_t allocator_ref() {
    return objects() + 0x808;
}
uint64_t dialog() {
    return objects() + 0x900;
}
uint64_t caller_ref() {
    return objects() + 0x9F8;
}
uint64_t game_items() {
    return objects() + 0xA00;
}
uint64_t options_screen() {
    return objects() + 0x3000;
}
// The controller object and its mouse block (the game's mouse controls for the Joy-Con 2 mouse).
uint64_t controller() {
    return objects() + 0x3C10;
}
uint64_t mouse_block() {
    return controller() + 0x2C8;
}
void set_mouse_engaged(bool on) {
    *reinterpret_cast<uint8_t*>(mouse_block() + 0x5C + 2) = on ? 1 : 0;
}
// The allocator's arena and the screen's item vectors: a list of 2001 items needs more than the
// module's objects block holds.
constexpr uint64_t kArenaSize = 0x100000, kScreenVectorBytes = 0x4000;
uint64_t g_arena = 0;
uint64_t screen_vector(int vector) {
    return g_arena + kArenaSize + kScreenVectorBytes * uint64_t(vector);
}

constexpr const char* kGameTexts[] = {"Controls", "Return to Title", "Help"};
int g_fallbacks = 0, g_prompts = 0;
uint64_t g_now_ns = 1000000000ull;
uint64_t fixture_clock() {
    return g_now_ns;
}

void call_guest(GuestContext* ctx, uint64_t address) {
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    call_indirect(ctx, address);
    ctx->x[30] = saved_lr;
}

// --- The game's functions --------------------------------------------------------------

void frame_update(GuestContext* ctx) {
    if (nx_hook_entry(ctx, base() + 0x5D170) != 0) return;
}
void allocate(GuestContext* ctx) {
    const uint64_t size = ctx->x[1], align = ctx->x[2] ? ctx->x[2] : 1;
    uint64_t p = (word(ctx->x[0]) + align - 1) & ~(align - 1);
    word(ctx->x[0]) = p + size;
    ctx->x[0] = p;
}
// Adds the item to both of the sub menu's vectors and makes the menu its owner.
void add_item(GuestContext* ctx) {
    word(ctx->x[1] + 8) = ctx->x[0];
    for (uint64_t v : {uint64_t(0xE8), uint64_t(0x100)}) {
        word(word(ctx->x[0] + v + 8)) = ctx->x[1];
        word(ctx->x[0] + v + 8) += 8;
    }
}
bool short_menu();
// The System action: builds the sub menu (Controls, Return to Title, Help) and answers 10.
void system_action(GuestContext* ctx) {
    const uint64_t sub = sub_menu();
    for (int v = 0; v < 2; ++v)
        word(sub + 0xE8 + 0x18 * uint64_t(v)) = word(sub + 0xF0 + 0x18 * uint64_t(v)) = storage(v);
    for (int i = short_menu() ? 2 : 0; i < 3; ++i) {
        const uint64_t item = game_items() + 0x100 * uint64_t(i);
        std::memset(reinterpret_cast<void*>(item), 0, 0x100);
        word(item) = base() + (i == 2 ? 0x2129828 : 0x2128EE8);
        word32(item + 0x60) = uint32_t(i);
        GuestContext c = *ctx;
        c.x[0] = sub;
        c.x[1] = item;
        add_item(&c);
    }
    ctx->x[0] = 10;
}
void item_text(GuestContext* ctx) {
    ctx->x[0] = reinterpret_cast<uint64_t>(kGameTexts[word32(ctx->x[0] + 0x60) % 3]);
}
void item_fallback(GuestContext*) {
    ++g_fallbacks;
}
void prompt(GuestContext* ctx) {
    const char* label = *reinterpret_cast<const char* const*>(ctx->x[1]);
    ++g_prompts;
    if (!label || std::strcmp(label, "MID_Tervalis_Quit_Confirm") != 0) return void(ctx->x[0] = 0);
    const uint64_t d = dialog();
    std::memset(reinterpret_cast<void*>(d), 0, 0x100);
    word(d) = base() + 0x20B0530;
    word(d + 0x80) = ctx->x[2];
    ctx->x[0] = d;
}
void cursor_no(GuestContext* ctx) {
    word(ctx->x[0] + 0x88) = 1;
}
uint64_t call_slot(GuestContext* ctx, uint64_t object, int slot, uint64_t x1 = 0);
// Opens the Options screen over the menu: a fresh screen of the game's class whose build (its
// slot 128) fills the item vectors.
int g_screens_opened = 0;
void open_screen(GuestContext* ctx) {
    const uint64_t screen = options_screen();
    std::memset(reinterpret_cast<void*>(screen), 0, 0x500);
    word(screen) = base() + 0x20BA658;
    word(screen + 0x20) = ctx->x[0];
    for (int v = 0; v < 2; ++v)
        word(screen + 0xE8 + 0x18 * uint64_t(v)) = word(screen + 0xF0 + 0x18 * uint64_t(v)) =
            screen_vector(v);
    ++g_screens_opened;
    call_slot(ctx, screen, 128);
}
void empty_body(GuestContext*) {}
void item_can_act(GuestContext* ctx) {
    ctx->x[0] = 1;
}
int g_new_games = 0, g_loads_a = 0, g_loads_b = 0;
void newgame_action(GuestContext*) {
    ++g_new_games;
}
void load_a(GuestContext*) {
    ++g_loads_a;
}
void load_b(GuestContext*) {
    ++g_loads_b;
}

// --- The sequence ----------------------------------------------------------------------

const std::string& variant() {
    static const std::string v = platform::get_env("PORT_TITLE_VARIANT").value_or("pass");
    return v;
}
bool mismatch() {
    return variant() == "mismatch";
}
// "short": the game's System sub menu holds only its last item (Help).
bool short_menu() {
    return variant() == "short";
}
// "title": the title screen's save slots (New Game, the Save list's Load tab).
bool title_screen() {
    return variant() == "title";
}
// "prompts": the extension font's glyph sheet as a texture of the game.
bool prompts() {
    return variant() == "prompts";
}

// Calls slot `slot` of a guest object's vtable with the object in X0 (X1 as given); gives X0.
uint64_t call_slot(GuestContext* ctx, uint64_t object, int slot, uint64_t x1) {
    const uint64_t fn = word(word(object) + 8 * uint64_t(slot));
    GuestContext c = *ctx;
    c.x[0] = object;
    c.x[1] = x1;
    call_guest(&c, fn);
    return c.x[0];
}

std::string item_label(GuestContext* ctx, uint64_t item) {
    const char* text = reinterpret_cast<const char*>(call_slot(ctx, item, 2));
    return text ? text : "";
}

uint64_t sub_item(int vector, size_t index) {
    return word(storage(vector) + 8 * index);
}
size_t screen_items() {
    return (word(options_screen() + 0xF0) - word(options_screen() + 0xE8)) / 8;
}
uint64_t screen_item(size_t index) {
    return word(screen_vector(0) + 8 * index);
}
size_t sub_count(int vector) {
    return (word(sub_menu() + 0xF0 + 0x18 * uint64_t(vector)) -
            word(sub_menu() + 0xE8 + 0x18 * uint64_t(vector))) /
           8;
}

// The game loads its English system messages from the RomFS.
std::string load_messages() {
    auto image = services::fs::romfs_image();
    if (!image) return {};
    auto extent = image->find_file("/msg/USen/system.msbt");
    if (!extent) return {};
    std::string bytes(extent->size, '\0');
    uint64_t got = 0;
    if (!image->read(extent->offset, bytes.data(), bytes.size(), &got) || got != bytes.size()) return {};
    return bytes;
}

int check(bool ok, int code, const char* what) {
    std::printf("port_title: %s: %s\n", what, ok ? "ok" : "FAILED");
    std::fflush(stdout);
    return ok ? 0 : code;
}
#define CHECK(cond, code, what)                                                                              \
    if (int rc = check((cond), (code), (what))) return rc

// The title variant: slot 000 holds a save and a Global save; New Game takes slot 001 with a
// copy of Global; the Save list's Load tab loads 000 on a second A within 6 s.
int title_frame(GuestContext* ctx, uint32_t frame) {
    const uint64_t b = base();
    services::SaveSlots& slots = services::save_slots();
    const std::filesystem::path root = slots.save_root();
    if (frame == 1) {
        std::filesystem::create_directories(root / "000" / "Global");
        std::filesystem::create_directories(root / "000" / "Auto" / "Chapter_Forest_2_3");
        std::ofstream(root / "000" / "Global" / "progress.bin") << "global";
        word(b + 0x2209640) = objects() + 0x3800; // the main sequence
        return 0;
    }
    if (frame != 2) return 0;
    CHECK(port::title_screen_state().done, 50, "the title screen's entries are hooked");
    const uint64_t new_game = objects() + 0xE00, save = objects() + 0xE80;
    word(new_game) = b + 0x20C2B08;
    word(new_game + 8) = menu();
    call_slot(ctx, new_game, 25);
    CHECK(g_new_games == 1 && slots.current_slot() == "001" &&
              std::filesystem::exists(root / "001" / "Global" / "progress.bin"),
          51, "New Game takes slot 001 with slot 000's Global save");
    word(save) = b + 0x212AB80;
    word(save + 8) = menu();
    *reinterpret_cast<uint8_t*>(save + 0x52) = 1;
    const size_t saves = slots.build_save_list().size();
    CHECK(call_slot(ctx, save, 25) == 9 && screen_items() == saves + 1 &&
              item_label(ctx, screen_item(saves)) == "Slot 000",
          52, "Save opens the Save list with a Load tab holding slot 000");
    const uint64_t load = screen_item(saves);
    CHECK(call_slot(ctx, load, 25) == 13, 53, "the first A on a Load row arms it");
    g_now_ns += 6100000000ull;
    CHECK(call_slot(ctx, load, 25) == 13 && g_loads_a == 0, 54, "an A 6.1 s later arms it again");
    g_now_ns += 6000000000ull;
    CHECK(call_slot(ctx, load, 25) == 0 && g_loads_a == 1 && g_loads_b == 1 &&
              word32(objects() + 0x3800 + 0x98) == 32 && slots.current_slot() == "000",
          55, "an A within 6 s loads slot 000 through the main sequence");
    return -1;
}

// The prompts variant: the game uploads its font's glyph sheet as a block-linear BC4 texture;
// with pad prompts the runtime redraws the button cells in it, and back on the game's own
// prompts it writes the game's blocks back exactly.
struct GameSheet {
    nvn::Texture* texture = nullptr;
    std::vector<uint8_t> original;
    uint8_t* storage() const { return reinterpret_cast<uint8_t*>(texture->host_address); }
    bool as_uploaded() const { return std::memcmp(storage(), original.data(), original.size()) == 0; }
};
GameSheet g_sheet;

// [prompts] style as the menus change it (applied at the next frame).
void set_prompt_style_setting(uint8_t style) {
    hid::PlaySettings s = play::ui_settings();
    s.prompts.style = style;
    play::ui_apply_settings(s);
}

int prompts_frame(uint32_t frame) {
    if (frame == 1) {
        port::PromptFont font;
        font.file_name = "__fixture_ext_003.bffnt.zst";
        CHECK(port::load_prompt_font(font, services::fs::romfs_folder()), 60,
              "the game reads its extension font");
        auto* t = new nvn::Texture;
        nvn::TextureDesc& d = t->desc;
        d.target = nvn::kTarget2D, d.width = int32_t(font.sheet_width), d.height = int32_t(font.sheet_height),
        d.depth = 1;
        d.format = 73, d.levels = 1;
        const nvn::TextureLayout layout = nvn::compute_texture_layout(d);
        CHECK(layout.valid && layout.storage_size >= font.bytes_per_sheet, 61,
              "the glyph sheet has a BC4 layout");
        t->format_row = nvn::nvn_format_info(73);
        t->host_address = mem::alloc_kernel(layout.storage_size, 0x1000);
        t->storage_size = layout.storage_size;
        t->block_linear = 1;
        t->id = 59;
        std::memcpy(reinterpret_cast<void*>(t->host_address), font.sheet_bytes.data(), font.bytes_per_sheet);
        g_sheet.texture = t;
        g_sheet.original.assign(g_sheet.storage(), g_sheet.storage() + layout.storage_size);
        nvn::register_texture_storage(t);
        set_prompt_style_setting(hid::kPromptXbox); // the player picks Xbox prompts in the menus
        return 0;
    }
    if (frame == 31) { // the glyph patch looks for sheets every 30 frames
        CHECK(!g_sheet.as_uploaded() && g_sheet.texture->dirty.load() == 1, 62,
              "pad prompts redraw the sheet's button cells");
        set_prompt_style_setting(hid::kPromptConsole); // back to the console prompts: the game's own glyphs
    } else if (frame == 32) {
        CHECK(g_sheet.as_uploaded(), 63, "the game's own prompts put the sheet back byte for byte");
        return -1;
    }
    return 0;
}

// One frame of the game after its frame-update function ran; 0 goes on, -1 ends with 0,
// else the failed check's number.
int game_frame(GuestContext* ctx, uint32_t frame) {
    const uint64_t b = base();
    if (variant() == "fps60") return port_title::speed_frame(ctx, frame, b, objects());
    if (variant() == "picture") return port_title::picture_frame(ctx, frame, b, objects());
    if (prompts()) return prompts_frame(frame);
    if (frame == 1) {
        g_arena = mem::alloc_kernel(kArenaSize + 2 * kScreenVectorBytes, 0x1000);
        CHECK(g_arena != 0, 40, "the game's allocator has its arena");
        word(allocator()) = g_arena;
        word(allocator_ref()) = allocator();
        word(b + 0x2169FA8) = allocator_ref();
        word(menu() + 0x28) = sub_menu();
        word(pause_menu() + 8) = menu();
        word(b + 0x21278E0) = b + 0x188B930 + (mismatch() ? 4 : 0); // the pause menu is set up
        word(b + 0x20BAA58) = b + 0x16A4A00 + (mismatch() ? 4 : 0); // the Options screen is set up
        word(b + 0x20C46D8 + 25 * 8) = b + 0x16D7330;               // the title screen is made
        if (mismatch()) word(b + 0x20C46D8 + 2 * 8) = b + 0x1718DC4;
        // The mouse controls: enabled, side A present and allowed, on after 4 frames.
        word(objects() + 0x3C00) = controller();
        word(b + 0x216A4B0) = objects() + 0x3C00;
        const uint8_t side[4] = {0, 1, 0, 1};
        std::memcpy(reinterpret_cast<void*>(mouse_block() + 0x5C), side, 4);
        *reinterpret_cast<uint8_t*>(mouse_block() + 0xE4) = 1;
        const float on_frames = 4.0f;
        std::memcpy(reinterpret_cast<void*>(mouse_block() + 0xC8), &on_frames, 4);
        if (mismatch() || title_screen()) {
            word(b + 0x20C2E40) = b + 0x16D4AE0; // the title screen's entries are made
            if (mismatch()) word(b + 0x20C2D78 + 2 * 8) = b + 0x1718DC4;
        }
        if (title_screen()) return title_frame(ctx, frame);
        return 0;
    }
    if (title_screen()) return title_frame(ctx, frame);
    if (mismatch()) {
        if (frame < 300) return 0;
        CHECK(word(b + 0x21278E0) == b + 0x188B934, 30,
              "the System action slot is the game's after 300 frames");
        CHECK(port::system_menu_state().gave_up, 31, "the System menu patch gave up");
        CHECK(word(b + 0x20BAA58) == b + 0x16A4A04 && port::options_screen_state().gave_up, 33,
              "the Options screen's build slot is the game's after 300 frames");
        CHECK(word(b + 0x20C2D78 + 2 * 8) == b + 0x1718DC4 && word(b + 0x20C2E40) == b + 0x16D4AE0 &&
                  port::title_screen_state().gave_up,
              34, "the title entries' vtables are the game's after 300 frames");
        CHECK(word(b + 0x20C46D8 + 2 * 8) == b + 0x1718DC4 && word(b + 0x20C46D8 + 25 * 8) == b + 0x16D7330 &&
                  port::title_dlc_entry_state().gave_up,
              32, "the DLC entry's vtable is the game's after 300 frames");
        return -1;
    }
    if (frame == 2) {
        set_mouse_engaged(true); // the mouse touches the surface
        const uint64_t entry = objects() + 0xF00;
        word(entry) = b + 0x20C46D8;
        word(entry + 8) = menu();
        CHECK(item_label(ctx, entry) == "DLC / Mods", 26, "the title's DLC entry reads DLC / Mods");
        CHECK(call_slot(ctx, entry, 25) == 9 && g_screens_opened == 1 &&
                  word(options_screen()) != b + 0x20BA658 && screen_items() > 0 &&
                  item_label(ctx, screen_item(0)) == "No mods found",
              27, "the DLC entry's mod menu opens as a pick list on the game's Options screen");
    } else if (frame == 3) {
        CHECK(port::game_pointer_state().active && port::game_pointer_state().entries == 1, 42,
              "the game's mouse controls are seen to come on");
        set_mouse_engaged(false);
        CHECK(port::system_menu_state().done && word(b + 0x21278E0) != b + 0x188B930, 10,
              "the System action is hooked");
        GuestContext c = *ctx;
        c.x[0] = pause_menu();
        call_guest(&c, word(b + 0x21278E0));
        CHECK(c.x[0] == 10, 11, "System opens its sub menu");
        // The game's items, Recomp Options second once there are three, Quit Game last.
        std::vector<std::string> expected =
            short_menu() ? std::vector<std::string>{"Help"}
                         : std::vector<std::string>{"Controls", "Return to Title", "Help"};
        if (port::port_options().system_menu_entry)
            expected.insert(expected.size() >= 2 ? expected.begin() + 1 : expected.end(), "Recomp Options");
        if (port::port_options().system_menu_quit) expected.push_back("Quit Game");
        for (int v = 0; v < 2; ++v) {
            bool same = sub_count(v) == expected.size();
            for (size_t i = 0; same && i < expected.size(); ++i)
                same = item_label(ctx, sub_item(v, i)) == expected[i];
            CHECK(same, 12 + v, "the sub menu has Recomp Options second and Quit Game last");
        }
        if (variant() != "pass") return -1; // the other variants end with the sub menu
    } else if (frame == 4) {
        CHECK(!port::game_pointer_state().active && port::game_pointer_state().exits == 1, 43,
              "the game's mouse controls are seen to go off");
        CHECK(call_slot(ctx, sub_item(0, 1), 25) == 9 && port::overlay_show_requests() == 0 &&
                  g_fallbacks == 0 && screen_items() == 36 &&
                  item_label(ctx, screen_item(0)) == "Window Mode" &&
                  item_label(ctx, screen_item(35)) == "Speakers",
              15, "Recomp Options opens the native screen with its 36 rows");
        // A code mod's list of 5000 rows: the screen builds the first 2001.
        QornPickListRequest request{};
        request.size = sizeof request;
        request.tab_count = 1;
        request.tab_labels[0] = "Fixture rows";
        request.row_count = 5000;
        request.row_text = [](int32_t row, char* buffer, size_t capacity) {
            std::snprintf(buffer, capacity, "row %d", row);
        };
        CHECK(services::mods::mod_api_open_pick_list(ctx, reinterpret_cast<void*>(sub_item(0, 1)),
                                                     &request) == 1 &&
                  screen_items() == 2001 && item_label(ctx, screen_item(2000)) == "row 2000",
              41, "a pick list of 5000 rows builds 2001 items");
    } else if (frame == 5) {
        CHECK(call_slot(ctx, sub_item(0, 4), 25) == 0 && port::quit_prompt_request_ms() != 0 &&
                  g_prompts == 0,
              16, "Quit Game without the quit message asks through the overlay's prompt");
    } else if (frame == 6) {
        CHECK(load_messages().find("MID_Tervalis_Quit_Confirm") != std::string::npos, 25,
              "the game's system messages hold the quit message as they load");
        CHECK(port::quit_handlers_ready() && port::quit_cursor_call() == symbol("dialog_cursor_no"), 17,
              "the quit handlers are ready and the cursor call was found in Return to Title");
        CHECK(call_slot(ctx, sub_item(0, 4), 25) == 12 && g_prompts == 1, 18,
              "Quit Game opens the game's dialog");
        CHECK(word(dialog() + 0x88) == 1, 19, "the dialog opens on No");
    } else if (frame == 7 || frame == 8) {
        g_now_ns += frame == 7 ? 299000000ull : 1000000ull;
        word(caller_ref()) = dialog(); // the dialog's Yes button calls its handler
        const uint64_t yes = word(dialog() + 0x80);
        const uint64_t result = call_slot(ctx, yes, 6, caller_ref());
        CHECK(frame == 7 && result == 0, 20 + int(frame) - 7,
              frame == 7 ? "Yes at 299 ms is refused" : "Yes at 300 ms quits");
    }
    return 0;
}

void nn_main(GuestContext* ctx) {
    port::set_port_clock(fixture_clock);
    for (uint32_t frame = 1;; ++frame) {
        call_guest(ctx, base() + 0x5D170);
        const int rc = game_frame(ctx, frame);
        if (rc == 0) continue;
        ctx->x[0] = rc < 0 ? 0 : uint64_t(rc);
        return;
    }
}
void rtld_start(GuestContext* ctx) {
    call_guest(ctx, symbol("nnMain"));
}

GuestFn body_of(std::string_view name) {
    static const struct {
        const char* name;
        GuestFn body;
    } kBodies[] = {{"rtld_start", rtld_start},
                   {"nnMain", nn_main},
                   {"game_frame_update_fn", frame_update},
                   {"game_allocate", allocate},
                   {"game_add_item", add_item},
                   {"game_system_action", system_action},
                   {"game_prompt", prompt},
                   {"item_text", item_text},
                   {"item_fallback", item_fallback},
                   {"dialog_cursor_no", cursor_no},
                   {"game_open_screen", open_screen},
                   {"item_can_act", item_can_act},
                   {"game_newgame_action", newgame_action},
                   {"game_load_a", load_a},
                   {"game_load_b", load_b}};
    for (const auto& b : kBodies)
        if (name == b.name) return b.body;
    return empty_body; // the other slots of the game's classes, and the stubs
}

SampleModule g_modules[6];

void build_module(size_t position) {
    const char* name = kModuleNames[position];
    SampleModule& m = g_modules[position];
    for (const DemoModuleSymbol& s : kDemoModuleSymbols)
        if (std::string_view(s.module) == name) m.add(s.name, s.guest, body_of(s.name));
    m.finish(name, position, module_base(name), position == 1 ? kMainSpan : kSmallSpan,
             position == 0 ? rtld_start : nullptr);
}

} // namespace

int main(int argc, char** argv) {
    static TitleProfile profile;
    copy_title_profile(&profile);
    profile.display_title = "port title";
    profile.game_base = base();
    if (variant() == "fps60") profile.frame_step_sites = &port_title::kFixtureFrameSteps;
    publish_title_profile(&profile);

    return run_sample_title(argc, argv, g_modules, build_module);
}
