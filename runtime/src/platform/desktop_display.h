#pragma once
// Whether the process has a desktop to put a window on: an X11 or Wayland display named in its
// environment here; on Windows, at least one monitor of the session.
namespace zelk::platform {

bool desktop_display_present();

} // namespace zelk::platform
