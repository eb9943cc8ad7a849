/* The port fixture's main module: a small menu model laid out where the port layer's patches
 * look (see main.ld). The functions' bodies are the executable's C++ (port_main.cpp); here they
 * only need to exist at their offsets. The vtables hold their functions' addresses; the System
 * action slot, the Options build pointer and the allocator pointer are filled by the game loop
 * when its menus are "set up". */
typedef void (*fn)(void);

#define AT(s) __attribute__((section(s), used))
AT(".t_frame_update") void game_frame_update_fn(void) {}
AT(".t_allocate") void game_allocate(void) {}
AT(".t_prompt") void game_prompt(void) {}
AT(".t_add_item") void game_add_item(void) {}
AT(".t_system_action") void game_system_action(void) {}
AT(".t_dlc_action") void game_dlc_action(void) {}
AT(".t_entry_text") void game_entry_text(void) {}
/* The Options screen: opening it, the game's own build (its vtable's slot 128), the slots the
 * patch checks and the helpers the runtime's screens call. */
AT(".t_play_part") void game_play_part(void) {}
AT(".t_clear_vector") void game_clear_vector(void) {}
AT(".t_manager_call") void game_manager_call(void) {}
AT(".t_item_base0") void game_item_base0(void) {}
AT(".t_item_base1") void game_item_base1(void) {}
AT(".t_find_page_tab") void game_find_page_tab(void) {}
AT(".t_set_part_text") void game_set_part_text(void) {}
AT(".t_find_part") void game_find_part(void) {}
AT(".t_value_arrows") void game_value_arrows(void) {}
AT(".t_close_report") void game_close_report(void) {}
AT(".t_open_screen") void game_open_screen(void) {}
AT(".t_screen_init") void game_screen_init(void) {}
AT(".t_screen_help") void game_screen_help(void) {}
AT(".t_screen_minus") void game_screen_minus(void) {}
AT(".t_options_build") void game_options_build(void) {}
AT(".t_screen_keyhelp") void game_screen_keyhelp(void) {}
AT(".t_tab_label") void game_tab_label(void) {}
AT(".t_item_next") void game_item_next(void) {}
AT(".t_item_prev") void game_item_prev(void) {}
AT(".t_item_value") void game_item_value(void) {}
AT(".t_set_up_tab_bar") void game_set_up_tab_bar(void) {}
AT(".t_release") void game_release(void) {}
AT(".s_keyhelp_reset") const char s_keyhelp_reset[] = "MID_KeyHelp_Config_Reset";
AT(".s_t_txt") const char s_t_txt[] = "T_Txt";
AT(".s_reset_confirm") const char s_reset_confirm[] = "MID_Config_Reset_Confirm";
AT(".s_page_tab") const char s_page_tab[] = "L_PageTab";
AT(".s_a_info") const char s_a_info[] = "A_Info";
AT(".s_info_txt") const char s_info_txt[] = "L_InfoTxt/T_Txt";
/* The title screen's entries: their actions, the load steps and the menu's SetCurrent. */
AT(".t_load_b") void game_load_b(void) {}
AT(".t_decidable") void game_decidable(void) {}
AT(".t_load_a") void game_load_a(void) {}
AT(".t_newgame_action") void game_newgame_action(void) {}
AT(".t_continue_action") void game_continue_action(void) {}
AT(".t_continue_new_action") void game_continue_new_action(void) {}
AT(".t_delete_action") void game_delete_action(void) {}
AT(".t_set_current") void game_set_current(void) {}
AT(".t_save_action") void game_save_action(void) {}
void item_can_act(void) {}
/* The report window's pointer, and the game's two code sites that open it when none is up. */
AT(".d_report_window") __attribute__((visibility("hidden"))) void* report_window = 0;
#define REPORT_SITE(name, sec)                                                        \
    __attribute__((naked, section(sec), used)) void name(void) {                    \
        __asm__("adrp x8, report_window\n ldr x9, [x8, #0xC0]\n cbnz x9, 1f\n"    \
                "str x0, [x8, #0xC0]\n1: ret\n nop\n nop\n nop\n");               \
    }
REPORT_SITE(game_report_a, ".t_report_a")
REPORT_SITE(game_report_b, ".t_report_b")

void item_slot(void) {}
void item_text(void) {}
void item_action(void) {}
void item_fallback(void) {}
void dialog_slot(void) {}
void handler_slot(void) {}
void dialog_cursor_no(void) {}
/* Return to Title's action: the prompt helper, then the cursor call, then MOV W0, #12. */
__attribute__((naked)) void game_return_to_title(void) {
    __asm__("stp x29, x30, [sp, #-16]!\n"
            "bl game_prompt\n"
            "mov x19, x0\n"
            "bl dialog_cursor_no\n"
            "mov w0, #12\n"
            "ldp x29, x30, [sp], #16\n"
            "ret\n");
}

/* Two header words, then the slots from the address point (index 2 is slot 0). */
AT(".d_dialog_class") fn dialog_class[10] = {[2 ... 9] = dialog_slot};
/* The Options screen's classes; the screen's slot 128 (its build) is filled when the game sets
 * the screen up. */
AT(".d_screen_class") fn screen_class[145] = {[2 ... 144] = item_slot, [86] = game_screen_init, [90] = game_screen_help,
                                              [116] = game_screen_minus, [130] = 0, [144] = game_screen_keyhelp};
AT(".d_tab_class") fn tab_class[11] = {[2 ... 10] = item_slot, [8] = game_tab_label};
AT(".d_options_item_class") fn options_item_class[73] = {[2 ... 72] = item_slot, [4] = item_text, [41] = game_item_next,
                                                         [42] = game_item_prev, [60] = item_can_act, [72] = game_item_value};
/* The title screen's entry classes (58 words: slots 0 to 55). Continue's action (slot 25) is
 * its readiness word, filled when the title screen is made. */
#define ENTRY_CLASS(name, section, ...) AT(section) fn name[58] = {[2 ... 57] = item_slot, [4] = game_entry_text, __VA_ARGS__};
ENTRY_CLASS(continue_class, ".d_continue_class", [27] = 0, [41] = game_item_base0, [42] = game_item_base1)
ENTRY_CLASS(newgame_class, ".d_newgame_class", [27] = game_newgame_action, [8] = game_decidable)
ENTRY_CLASS(delete_class, ".d_delete_class", [27] = game_delete_action, [41] = game_item_base0, [42] = game_item_base1)
ENTRY_CLASS(save_class0, ".d_save_class0", [27] = game_save_action)
ENTRY_CLASS(save_class1, ".d_save_class1", [27] = game_save_action)
ENTRY_CLASS(save_class2, ".d_save_class2", [27] = game_save_action)
AT(".d_continue_new_class") fn continue_new_class[28] = {[2 ... 27] = item_slot, [27] = game_continue_new_action};
AT(".d_main_sequence") void* main_sequence_pointer = 0;
/* The controller object's pointer; its mouse block (at +0x2C8) is the game's mouse controls. */
AT(".d_controller_pointer") void* controller_pointer = 0;
AT(".d_yes_class") fn yes_class[11] = {[2 ... 10] = handler_slot};
AT(".d_no_class") fn no_class[11] = {[2 ... 10] = handler_slot};
/* The title's DLC entry: slot 25 (the readiness word) is filled when the title screen is made. */
AT(".d_dlc_class") fn dlc_class[28] = {[2 ... 27] = item_slot, [4] = game_entry_text, [27] = 0};
AT(".d_system_slot") fn system_action_slot = 0;
AT(".d_item_class") fn item_class[73] = {[2 ... 72] = item_slot, [4] = item_text, [27] = item_action, [43] = item_fallback};
AT(".d_last_item_class") fn last_item_class[10] = {[2 ... 9] = item_slot, [4] = item_text};
AT(".d_return_to_title") fn return_to_title_slot = (fn)game_return_to_title;
AT(".d_allocator") void* allocator_pointer = 0;
/* Speed and picture: the frame-rate object and frame clock pointers, the six render
 * configuration pointers (16 bytes apart), the rendered-size object and the settings-changed
 * byte; the game loop fills the pointers. */
AT(".d_rendered_size") void* rendered_size_pointer = 0;
AT(".d_frame_rate") void* frame_rate_pointer = 0;
/* Six 128-byte render configurations as the game first has them: output 1920x1080, render
 * 1280x720, shadow 2048 (1024 handheld), then quality fields. */
typedef struct {
    unsigned output_w, output_h, render_w, render_h, shadow, quality[27];
} render_config;
#define CONFIG(s) {1920, 1080, 1280, 720, s, {[0 ... 26] = 0x3F800000}}
render_config render_configs[6] = {CONFIG(2048), CONFIG(2048), CONFIG(2048), CONFIG(1024), CONFIG(1024), CONFIG(1024)};
AT(".d_render_configs") void* render_config_pointers[12] = {&render_configs[0], 0, &render_configs[1], 0, &render_configs[2], 0,
                                                          &render_configs[3], 0, &render_configs[4], 0, &render_configs[5], 0};
AT(".d_frame_clock") void* frame_clock_pointer = 0;
AT(".d_settings_changed") unsigned char settings_changed = 0;

/* The game's objects: allocator, pause menu, System sub menu and its item storage. */
unsigned long game_objects[0x4000];
int nnMain(void) {
    for (;;) game_frame_update_fn();
}
