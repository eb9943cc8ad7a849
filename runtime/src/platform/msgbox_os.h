#pragma once
// What the message boxes of every system (msgbox.cpp) ask of each system's part. Inside the
// platform layer only.
#include "platform/msgbox.h"

#include <string>

namespace zelk::platform::msgbox_os {

// Whether a desktop is there to show a box on.
bool display_present();
// Shows the box and waits until it closes (or times out); false when none could be shown.
bool show_box(const std::string& title, const std::string& text, MessageBoxIcon icon);

} // namespace zelk::platform::msgbox_os
