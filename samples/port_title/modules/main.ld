/* The port fixture's main module: the game's checked functions and data words at the offsets
 * the port layer's patches read (from the module's base, which is the title's game base). */
SECTIONS {
  . = SIZEOF_HEADERS;
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  .rodata : { *(.rodata .rodata.*) }
  .text : { *(.text .text.*) }
  .t_frame_update 0x5D170 : { KEEP(*(.t_frame_update)) }
  .t_play_part 0x56B600 : { KEEP(*(.t_play_part)) }
  .t_allocate 0x652310 : { KEEP(*(.t_allocate)) }
  .t_load_b 0x65A7A0 : { KEEP(*(.t_load_b)) }
  .t_clear_vector 0x6E7500 : { KEEP(*(.t_clear_vector)) }
  .t_manager_call 0x82A660 : { KEEP(*(.t_manager_call)) }
  .t_item_base0 0x874DC0 : { KEEP(*(.t_item_base0)) }
  .t_item_base1 0x874DD0 : { KEEP(*(.t_item_base1)) }
  .t_decidable 0x875210 : { KEEP(*(.t_decidable)) }
  .t_prompt 0x878E20 : { KEEP(*(.t_prompt)) }
  .t_load_a 0x87E7E0 : { KEEP(*(.t_load_a)) }
  .t_find_page_tab 0x1592DF0 : { KEEP(*(.t_find_page_tab)) }
  .t_set_part_text 0x1594ED0 : { KEEP(*(.t_set_part_text)) }
  .t_find_part 0x1596B80 : { KEEP(*(.t_find_part)) }
  .t_value_arrows 0x15D1600 : { KEEP(*(.t_value_arrows)) }
  .t_close_report 0x1618DC0 : { KEEP(*(.t_close_report)) }
  .t_open_screen 0x16A3F80 : { KEEP(*(.t_open_screen)) }
  .t_screen_init 0x16A4620 : { KEEP(*(.t_screen_init)) }
  .t_screen_help 0x16A4710 : { KEEP(*(.t_screen_help)) }
  .t_screen_minus 0x16A48E0 : { KEEP(*(.t_screen_minus)) }
  .t_options_build 0x16A4A00 : { KEEP(*(.t_options_build)) }
  .t_screen_keyhelp 0x16A5940 : { KEEP(*(.t_screen_keyhelp)) }
  .t_tab_label 0x16A5D30 : { KEEP(*(.t_tab_label)) }
  .t_item_next 0x16A6A40 : { KEEP(*(.t_item_next)) }
  .t_item_prev 0x16A6B10 : { KEEP(*(.t_item_prev)) }
  .t_item_value 0x16A6D50 : { KEEP(*(.t_item_value)) }
  .t_newgame_action 0x16D4810 : { KEEP(*(.t_newgame_action)) }
  .t_continue_action 0x16D4AE0 : { KEEP(*(.t_continue_action)) }
  .t_continue_new_action 0x16D4EA0 : { KEEP(*(.t_continue_new_action)) }
  .t_delete_action 0x16D6910 : { KEEP(*(.t_delete_action)) }
  .t_dlc_action 0x16D7330 : { KEEP(*(.t_dlc_action)) }
  .t_report_a 0x16DA9F4 : { KEEP(*(.t_report_a)) }
  .t_report_b 0x16DAF54 : { KEEP(*(.t_report_b)) }
  .t_set_current 0x1713340 : { KEEP(*(.t_set_current)) }
  .t_add_item 0x1714CC0 : { KEEP(*(.t_add_item)) }
  .t_entry_text 0x1718DC0 : { KEEP(*(.t_entry_text)) }
  .t_set_up_tab_bar 0x171AEC0 : { KEEP(*(.t_set_up_tab_bar)) }
  .t_save_action 0x188B880 : { KEEP(*(.t_save_action)) }
  .t_system_action 0x188B930 : { KEEP(*(.t_system_action)) }
  .t_release 0x1A41FB0 : { KEEP(*(.t_release)) }
  .s_keyhelp_reset 0x1AC44BF : { KEEP(*(.s_keyhelp_reset)) }
  .s_t_txt 0x1AF52B4 : { KEEP(*(.s_t_txt)) }
  .s_reset_confirm 0x1AFAC9E : { KEEP(*(.s_reset_confirm)) }
  .s_page_tab 0x1B083E6 : { KEEP(*(.s_page_tab)) }
  .s_a_info 0x1B19081 : { KEEP(*(.s_a_info)) }
  .s_info_txt 0x1B192D8 : { KEEP(*(.s_info_txt)) }
  .d_save_class1 0x20144D8 : { KEEP(*(.d_save_class1)) }
  .d_dialog_class 0x20B0520 : { KEEP(*(.d_dialog_class)) }
  .d_screen_class 0x20BA648 : { KEEP(*(.d_screen_class)) }
  .d_tab_class 0x20BAC50 : { KEEP(*(.d_tab_class)) }
  .d_yes_class 0x20BAD00 : { KEEP(*(.d_yes_class)) }
  .d_no_class 0x20BAD80 : { KEEP(*(.d_no_class)) }
  .d_options_item_class 0x20BB298 : { KEEP(*(.d_options_item_class)) }
  .d_newgame_class 0x20C2AF8 : { KEEP(*(.d_newgame_class)) }
  .d_continue_class 0x20C2D68 : { KEEP(*(.d_continue_class)) }
  .d_continue_new_class 0x20C3158 : { KEEP(*(.d_continue_new_class)) }
  .d_delete_class 0x20C41D8 : { KEEP(*(.d_delete_class)) }
  .d_dlc_class 0x20C46C8 : { KEEP(*(.d_dlc_class)) }
  .d_system_slot 0x21278E0 : { KEEP(*(.d_system_slot)) }
  .d_item_class 0x2128ED8 : { KEEP(*(.d_item_class)) }
  .d_last_item_class 0x2129818 : { KEEP(*(.d_last_item_class)) }
  .d_return_to_title 0x21298F0 : { KEEP(*(.d_return_to_title)) }
  .d_save_class0 0x212AB70 : { KEEP(*(.d_save_class0)) }
  .d_save_class2 0x214C8B0 : { KEEP(*(.d_save_class2)) }
  .d_allocator 0x2169FA8 : { KEEP(*(.d_allocator)) }
  .d_rendered_size 0x216A050 : { KEEP(*(.d_rendered_size)) }
  .d_controller_pointer 0x216A4B0 : { KEEP(*(.d_controller_pointer)) }
  .d_frame_rate 0x21E60D8 : { KEEP(*(.d_frame_rate)) }
  .d_main_sequence 0x2209640 : { KEEP(*(.d_main_sequence)) }
  .d_render_configs 0x223E0B0 : { KEEP(*(.d_render_configs)) }
  .d_report_window 0x22A10C0 : { KEEP(*(.d_report_window)) }
  .d_frame_clock 0x22A6130 : { KEEP(*(.d_frame_clock)) }
  .d_settings_changed 0x22AB001 : { KEEP(*(.d_settings_changed)) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.got.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
