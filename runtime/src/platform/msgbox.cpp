// Message boxes the same on every system: the echo line and who may see a box. The box itself
// is drawn in msgbox_<system>.cpp.
#include "platform/msgbox.h"

#include "platform/msgbox_os.h"
#include "platform/process.h"

#include <string>

namespace zelk::platform {

namespace {
bool env_marks_on(const char* name) {
    auto v = get_env(name);
    return v && !v->empty() && *v != "0";
}
} // namespace

bool message_box_allowed() {
    // CI and tests never open a box.
    if (has_env("CI") || env_marks_on("QORN_NO_MSGBOX")) return false;
    return msgbox_os::display_present();
}

bool show_message_box(const char* title, const char* text, MessageBoxIcon icon, MessageBoxEcho echo) {
    const std::string t = title ? title : "";
    const std::string m = text ? text : "";
    if (echo == MessageBoxEcho::to_stderr) {
        const std::string line = t + ": " + m + "\n";
        write_stderr(line.data(), line.size());
    }
    if (!message_box_allowed()) return false;
    return msgbox_os::show_box(t, m, icon);
}

} // namespace zelk::platform
