#pragma once
// Message boxes for failures the player must see. The text always goes to standard error too.
// A real box appears only when a display is present and nobody has said that no one is
// watching: the environment variable CI (continuous integration) or QORN_NO_MSGBOX (set by
// tests and scripted runs; any text but "" and "0") suppresses it. A shown box closes itself
// after kMessageBoxTimeoutSeconds, so nothing waits forever on an unattended screen.
namespace zelk::platform {

enum class MessageBoxIcon { error, warning, info };

inline constexpr int kMessageBoxTimeoutSeconds = 300;

// Who writes the text to standard error: the box ("<title>: <text>\n"), or the caller, which
// has written its own line already (a player reads each failure once).
enum class MessageBoxEcho { to_stderr, written_by_caller };

// Writes the echo line unless the caller has, then shows the box when allowed and waits
// until it is closed. Returns true when a box was shown.
bool show_message_box(const char* title, const char* text, MessageBoxIcon icon = MessageBoxIcon::error,
                      MessageBoxEcho echo = MessageBoxEcho::to_stderr);

// Whether show_message_box would try to show a real box in this process.
bool message_box_allowed();

} // namespace zelk::platform
