// [boot] automation threads and the RomFS report.
#include "app/boot_automation.h"

#include "app/startup.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/run_summary.h"
#include "gfx/nvn/present/renderer_handle.h"
#include "gfx/nvn/start/nvn_back_end.h"
#include "hid/manual_input_source.h"
#include "platform/msgbox.h"
#include "platform/process.h"
#include "platform/processor.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zelk {
namespace {

// Drives a run without a person at the pad, and ends the start-up when the RomFS cannot be read. A
// press text is parsed into steps; the steps and a manual input source go into two process-wide
// slots, and a detached thread plays its own copies through that source. Screenshots and the
// deadline each run on a further detached thread, and the deadline ends the whole process.
// release_boot_automation empties the two slots at teardown. The RomFS report builds one message,
// shows it in several places and exits.
struct ButtonName {
    const char* name;
    uint64_t bit;
};
// Names are compared exactly, so "a" or "Plus" is unknown. No name has three letters, which the
// length test in parse_press_list relies on: a new three-letter name needs that test changed too.
constexpr ButtonName kButtons[] = {
    {"A", 1},       {"B", 2},     {"X", 4},         {"Y", 8},        {"L", 64},
    {"R", 128},     {"ZL", 256},  {"ZR", 512},      {"PLUS", 1024},  {"MINUS", 2048},
    {"LEFT", 4096}, {"UP", 8192}, {"RIGHT", 16384}, {"DOWN", 32768},
};

// Applies only to an item without a ':' part; "A@2:0" gets a hold of 0, not this value.
constexpr int32_t kDefaultHoldMs = 300;

// Never destroyed by the C++ runtime: the start-up's teardown releases them in its own order.
std::shared_ptr<hid::ManualInputSource>& scripted_slot() {
    static auto* s = new std::shared_ptr<hid::ManualInputSource>();
    return *s;
}
std::vector<PressStep>& press_slot() {
    static auto* v = new std::vector<PressStep>();
    return *v;
}
std::atomic<int> g_wine_override{-1};

uint64_t tick_ms() {
    return now_ns() / 1000000ull;
}

void sleep_ms(uint64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void press_thread(std::shared_ptr<hid::ManualInputSource> source, std::vector<PressStep> steps) {
    platform::set_current_thread_name("boot-press");
    uint64_t t0 = tick_ms();
    for (const PressStep& step : steps) {
        if (step.by_frame) {
            // A fraction is cut off, so "#10.9" waits for 10. Counter 7 is the one the deadline
            // report prints as presents, and it is read only once the back end runs.
            uint64_t frames = static_cast<uint64_t>(step.when);
            while (!nvn::nvn_back_end_running() || nvn::nvn_backend_stats()[7] < frames)
                sleep_ms(20);
        } else {
            uint64_t target = t0 + static_cast<uint64_t>(step.when * 1000.0);
            // The clock is read anew before each test, so target - now is above 0 in the body and
            // the unsigned subtraction cannot wrap. One sleep lasts at most 50 ms.
            for (uint64_t now = tick_ms(); now < target; now = tick_ms())
                sleep_ms(std::min<uint64_t>(50, target - now));
        }
        log_message(LOG_INFO, "boot", "scripted press at %.1f s",
                    static_cast<double>(tick_ms() - t0) / 1000.0);
        source->press_buttons(step.mask);
        // The hold blocks this thread, so two steps never overlap. A hold of 0 or less releases
        // the buttons straight after the press.
        if (step.hold_ms > 0) sleep_ms(static_cast<uint64_t>(step.hold_ms));
        source->release_buttons(step.mask);
    }
}

void screenshot_thread() {
    platform::set_current_thread_name("boot-shot");
    int64_t at = get_int("boot", "screenshot_at", 0);
    int64_t every = get_int("boot", "screenshot_every", 0);
    // A negative start time counts as 0; without the clamp the cast to unsigned would turn it into
    // a huge wait.
    sleep_ms(static_cast<uint64_t>(std::max<int64_t>(at, 0)) * 1000);
    int counter = 0;
    for (;;) {
        // A try without a renderer does not use up a number, so the names run from shot_0.png
        // without gaps.
        if (nvn::Renderer* r = current_renderer()) {
            char name[32];
            std::snprintf(name, sizeof name, "shot_%d.png", counter);
            nvn::request_screenshot(r, name);
            log_message(LOG_INFO, "boot", "screenshot requested: %s", name);
            ++counter;
        }
        // No period means a single try, even when there was no renderer to take it.
        if (every <= 0) return;
        sleep_ms(static_cast<uint64_t>(every) * 1000);
    }
}

void deadline_thread(uint64_t ms) {
    platform::set_current_thread_name("boot-deadline");
    sleep_ms(ms);
    log_message(LOG_WARN, "boot", "max_seconds reached: the guest is still running; ending the process");
    // Written out before the state is gathered, so the warning does not depend on the steps below
    // finishing.
    flush_log_now();
    if (nvn::nvn_back_end_running()) {
        nvn::BackendCounters c = nvn::nvn_backend_stats();
        auto u = [&](size_t i) { return static_cast<unsigned long long>(c[i]); };
        log_message(
            LOG_INFO, "boot",
            "nvn back end at the deadline: submits %llu lists %llu draws %llu (skipped %llu) presents %llu "
            "pipelines %llu textures %llu (failed %llu) unsupported %llu",
            u(0), u(1), u(2), u(3), u(7), u(10), u(13), u(17), u(21));
        log_message(LOG_INFO, "boot", "nvn unsupported operations: %s",
                    nvn::unsupported_operations_list().c_str());
    }
    log_lines(LOG_INFO, "boot", "state at the deadline:", "state at the deadline:", describe_run_state());
    write_profile_counters();
    flush_log_now();
    platform::exit_process_now(124);
}

bool under_wine() {
    // Below 0 asks the platform. Otherwise 1 alone means yes, and 0 or a larger number means no.
    int o = g_wine_override.load();
    return o < 0 ? platform::running_under_wine() : o == 1;
}

} // namespace

uint64_t press_button_bit(const std::string& name) {
    for (const ButtonName& b : kButtons)
        if (name == b.name) return b.bit;
    return 0;
}

PressListParse parse_press_list(const std::string& text) {
    PressListParse out;
    size_t pos = 0;
    // The <= lets the piece after a last comma through as an empty item, which is dropped below.
    // It also ends the loop, as pos becomes size + 1 after the final piece.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty()) continue;
        PressStep step;
        size_t mark = item.find('@');
        if (mark == std::string::npos) {
            mark = item.find('#');
            step.by_frame = 1;
        }
        if (mark == std::string::npos) {
            out.skipped.emplace_back(item, "no '@' or '#'");
            continue;
        }
        std::string name = item.substr(0, mark);
        // strtod stops at the ':' by itself. With no number after the mark the result is 0, which
        // is due at once.
        step.when = std::strtod(item.c_str() + mark + 1, nullptr);
        size_t colon = item.find(':', mark);
        step.hold_ms = colon == std::string::npos
                           ? kDefaultHoldMs
                           : static_cast<int32_t>(std::strtol(item.c_str() + colon + 1, nullptr, 10));
        size_t n = name.size();
        step.mask = (n == 1 || n == 2 || n == 4 || n == 5) ? press_button_bit(name) : 0;
        if (step.mask == 0) {
            out.skipped.emplace_back(item, "unknown button '" + name + "'");
            continue;
        }
        out.steps.push_back(step);
    }
    return out;
}

// The source is marked connected before it is installed as the input source, and installed before
// the thread starts pressing on it.
void start_scripted_presses(const std::string& text) {
    PressListParse parsed = parse_press_list(text);
    for (const auto& [item, why] : parsed.skipped)
        log_message(LOG_DEBUG, "boot", "[boot] press: item '%s' skipped: %s", item.c_str(), why.c_str());
    press_slot() = parsed.steps;
    auto source = std::make_shared<hid::ManualInputSource>();
    scripted_slot() = source;
    source->set_connected();
    hid::set_input_source(source);
    std::thread(press_thread, source, parsed.steps).detach();
}

void start_screenshot_thread() {
    std::thread(screenshot_thread).detach();
}

// Nothing cancels the wait, so the limit holds until the process ends by other means. A value of 0
// would end the run at once.
void start_deadline_thread(int64_t max_seconds) {
    std::thread(deadline_thread, static_cast<uint64_t>(max_seconds) * 1000ull).detach();
}

std::shared_ptr<hid::ManualInputSource> scripted_input_source() {
    return scripted_slot();
}
const std::vector<PressStep>& press_list() {
    return press_slot();
}

// The slots themselves stay, so press_list() still returns a valid reference, now to an empty
// list, and scripted_input_source() returns null.
void release_boot_automation() {
    press_slot().clear();
    press_slot().shrink_to_fit();
    scripted_slot().reset();
}

std::string romfs_unreadable_message(const std::string& path, bool wine) {
    std::string shown = path;
    std::string top;
    // Wine maps Z: to the root of the Linux file system by default, so such a path can be shown as
    // the player knows it. "Z:\data\dump\romfs" becomes "/data/dump/romfs" with top "/data"; a
    // folder directly under the root is its own top. Other drives are shown unchanged and leave
    // top empty.
    if (wine && shown.size() >= 3 && (shown[0] == 'Z' || shown[0] == 'z') && shown[1] == ':') {
        shown = shown.substr(2);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        size_t second = shown.find('/', 1);
        top = second == std::string::npos ? shown : shown.substr(0, second);
    }
    // An INI that was there but not read (a folder, a device, a dangling link) points nowhere:
    // the path is [fs] romfs's default, and the INI is what to fix.
    const std::string refusal = ini_refusal();
    std::string m = "The game's files (the RomFS folder of your dump) cannot be read:\n  " + shown;
    if (!refusal.empty())
        m += "\n\n" + ini_path_in_use() + " " + refusal +
             ", so it was not read and [fs] romfs has its default. Run Set up again in the launcher to "
             "write Tervalis.ini anew.";
    else
        m += "\n\nTervalis.ini ([fs] romfs) points there. If the dump was moved or deleted, run Set up again "
             "in the launcher with its new place, or set [fs] romfs to the dump's romfs folder.";
    if (wine) {
        m += "\n\nOn Linux, Steam runs the game in a container (the Steam Linux Runtime) that sees only your "
             "home "
             "folder, /mnt, /media, /run/media and Steam's library folders. A dump anywhere else is "
             "invisible to the "
             "game. Move the dump under one of those and run Set up again, or put STEAM_COMPAT_MOUNTS=";
        // An empty top means no Linux path could be worked out, so the text carries a placeholder
        // for the player to fill in.
        m += top.empty() ? "<the dump's top folder>" : top;
        m += " %command% in the game's launch options in Steam.";
    }
    return m;
}

// Log, standard error and the report file are all written before the message box comes up, so the
// text is kept whatever becomes of the box. If the report file cannot be opened, the other outputs
// still go ahead.
void report_romfs_unreadable(const std::string& path) {
    bool wine = under_wine();
    std::string message = romfs_unreadable_message(path, wine);
    log_message(LOG_ERROR, "boot", "RomFS folder '%s' cannot be read (wine: %s)", path.c_str(),
                wine ? "yes" : "no");
    flush_log_now();
    std::string line = "qorn: " + message + "\n";
    platform::write_stderr(line.data(), line.size());
    if (std::FILE* out = platform::open_text_file("Tervalis_fatal.txt", "w")) {
        std::string report = "qorn cannot find the game's files.\n\n" + message + "\n";
        std::fwrite(report.data(), 1, report.size(), out);
        std::fclose(out);
    }
    platform::show_message_box("qorn: the game's files cannot be read", message.c_str(),
                               platform::MessageBoxIcon::error, platform::MessageBoxEcho::written_by_caller);
    platform::exit_process_now(1);
}

void set_wine_override(int value) {
    g_wine_override.store(value);
}

} // namespace zelk
