#pragma once
// The test script's screenshots: the provider the graphics side registers, and one shot taken
// through it by name into the harness's shot folder.
#include <string>

namespace zelk::tt {

using ScreenshotProvider = bool (*)(const char* path, void* user);
void set_harness_screenshot(ScreenshotProvider provider, void* user);

// Queues "<shot_dir>/<name>.png": listed in shots on success, else in missing_shots with the
// reason. The file is written later; the run end waits for it.
bool tt_take_shot(const std::string& name, std::string* reason);

} // namespace zelk::tt
