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
  .t_allocate 0x652310 : { KEEP(*(.t_allocate)) }
  .t_prompt 0x878E20 : { KEEP(*(.t_prompt)) }
  .t_dlc_action 0x16D7330 : { KEEP(*(.t_dlc_action)) }
  .t_add_item 0x1714CC0 : { KEEP(*(.t_add_item)) }
  .t_entry_text 0x1718DC0 : { KEEP(*(.t_entry_text)) }
  .t_system_action 0x188B930 : { KEEP(*(.t_system_action)) }
  .d_dialog_class 0x20B0520 : { KEEP(*(.d_dialog_class)) }
  .d_options_build 0x20BAA58 : { KEEP(*(.d_options_build)) }
  .d_yes_class 0x20BAD00 : { KEEP(*(.d_yes_class)) }
  .d_no_class 0x20BAD80 : { KEEP(*(.d_no_class)) }
  .d_dlc_class 0x20C46C8 : { KEEP(*(.d_dlc_class)) }
  .d_system_slot 0x21278E0 : { KEEP(*(.d_system_slot)) }
  .d_item_class 0x2128ED8 : { KEEP(*(.d_item_class)) }
  .d_last_item_class 0x2129818 : { KEEP(*(.d_last_item_class)) }
  .d_return_to_title 0x21298F0 : { KEEP(*(.d_return_to_title)) }
  .d_allocator 0x2169FA8 : { KEEP(*(.d_allocator)) }
  .d_rendered_size 0x216A050 : { KEEP(*(.d_rendered_size)) }
  .d_frame_rate 0x21E60D8 : { KEEP(*(.d_frame_rate)) }
  .d_render_configs 0x223E0B0 : { KEEP(*(.d_render_configs)) }
  .d_frame_clock 0x22A6130 : { KEEP(*(.d_frame_clock)) }
  .d_settings_changed 0x22AB001 : { KEEP(*(.d_settings_changed)) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) *(.got.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
