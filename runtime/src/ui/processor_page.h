#pragma once
// The menus' processor page: the machine, where the game's console cores sit, and how busy
// the game keeps it.
namespace zelk::ui {

// Draws into the current menu window, every frame while the page is shown.
void draw_processor_page();
// Writes the processor, build, load and busiest-thread details to the log.
void write_cpu_details();

} // namespace zelk::ui
