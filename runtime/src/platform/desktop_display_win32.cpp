/*
 * Takes the monitor count from the system metrics; zero means no desktop.
 */
#include "platform/desktop_display.h"

#include <windows.h>

namespace zelk::platform {

bool desktop_display_present() {
    return GetSystemMetrics(SM_CMONITORS) > 0;
}

} // namespace zelk::platform
