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
AT(".d_options_build") fn options_build_pointer = 0;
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
