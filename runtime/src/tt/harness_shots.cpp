/*
 * Keeps the screenshot provider in the shared harness object and sends each named shot through it.
 * The outcome goes into one of two lists there, under the harness lock.
 */
#include "tt/harness_shots.h"

#include <mutex>

#include "core/log.h"
#include "tt/tt_harness.h"

namespace zelk::tt {

void set_harness_screenshot(ScreenshotProvider provider, void* user) {
    TtHarness& h = tt_harness();
    // Provider and user pointer change together under the lock, so a shot never pairs one with the
    // other's predecessor.
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    h.screenshot = provider;
    h.screenshot_user = user;
}

bool tt_take_shot(const std::string& name, std::string* reason) {
    TtHarness& h = tt_harness();
    std::lock_guard<std::recursive_mutex> lock(h.lock);
    const std::string path = join_path(h.shot_dir, name + ".png");
    if (h.screenshot) {
        if (h.screenshot(path.c_str(), h.screenshot_user)) {
            h.shots.push_back(name + ".png");
            return true;
        }
        // Missing shots are listed without the ".png" that successful ones carry.
        h.missing_shots.push_back(name);
        if (reason) *reason = "the screenshot provider failed";
        return false;
    }
    h.missing_shots.push_back(name);
    if (reason) *reason = "no screenshot provider registered (the graphics layer has not hooked in yet)";
    log_message(LOG_WARN, "tt", "@shot %s: no screenshot provider", name.c_str());
    return false;
}

} // namespace zelk::tt
