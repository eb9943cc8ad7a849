#pragma once
// The [boot] automation: scripted pad presses through a scripted input source, periodic
// screenshots, and a deadline that ends a run lasting too long with exit code 124. And the
// report that ends the start-up when the RomFS cannot be read.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk {

namespace hid {
class ManualInputSource;
}

struct PressStep {
    uint64_t mask = 0;
    double when = 0.0; // seconds after the press thread started, or a presented-frame count
    int32_t hold_ms = 300;
    uint8_t by_frame = 0;
};

struct PressListParse {
    std::vector<PressStep> steps;
    // Items left out, each with the reason (logged at debug level).
    std::vector<std::pair<std::string, std::string>> skipped;
};

// Button bit of a [boot] press name ("A", "ZR", "PLUS", ...); 0 when unknown.
uint64_t press_button_bit(const std::string& name);
PressListParse parse_press_list(const std::string& text);

void start_scripted_presses(const std::string& text);
void start_screenshot_thread();
void start_deadline_thread(int64_t max_seconds);

// The scripted source and press list of this run (null / empty when [boot] press is empty).
std::shared_ptr<hid::ManualInputSource> scripted_input_source();
const std::vector<PressStep>& press_list();
// Releases the press list, then the scripted source (library unload order).
void release_boot_automation();

// The RomFS report's message; wine adds the paragraph for Steam's container on Linux.
std::string romfs_unreadable_message(const std::string& path, bool wine);
[[noreturn]] void report_romfs_unreadable(const std::string& path);
// Testing aid: overrides the Wine detection (-1 detect, 0 no, 1 yes).
void set_wine_override(int value);

} // namespace zelk
