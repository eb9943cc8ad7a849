#pragma once
// The software-keyboard library applet: answers the game's text request with `[applet]
// swkbd_text`, with the player's answer on the overlay's on-screen keyboard when `[applet]
// swkbd_prompt` is on, or with the game's initial text ("Player" when that is empty).
#include "ipc/service.h"

#include <cstdint>
#include <functional>
#include <string>

namespace zelk::services {

inline constexpr uint32_t kAppletIdSoftwareKeyboard = 0x11;
inline constexpr uint32_t kSwkbdMaxLength = 500;
inline constexpr size_t kSwkbdOutputSize = 0x7D8; // u32 result, then UTF-16 text

struct KeyboardQuestion {
    std::string title, header, sub_text, guide, ok_label, initial_text;
    uint32_t max_length = kSwkbdMaxLength; // 1..500
    uint32_t min_length = 0;
    bool password = false;
};

// Asks the player; blocks until answered; true with the text when accepted. The overlay's
// keyboard is not built yet, so the default hook answers "not accepted" at once.
using KeyboardAsk = std::function<bool(const KeyboardQuestion&, std::string&)>;
void set_keyboard_ask(KeyboardAsk ask);
// Whether the player is asked: set once by play mode's start (exchange; returns the old value);
// until then [applet] swkbd_prompt decides.
bool set_swkbd_prompt(bool on);
bool swkbd_prompt_on();

struct SwkbdAnswer {
    bool accepted = false;
    std::string text;
};

// The answer by the rules above; an accepted text is cut to the maximum length in code points.
SwkbdAnswer swkbd_answer(const KeyboardQuestion& question, bool prompt, const std::string& configured_text,
                         const KeyboardAsk& ask);
// The applet's output storage: u32 0 accepted / 1 cancelled, then the text in UTF-16.
std::vector<uint8_t> swkbd_output(const SwkbdAnswer& answer);

// ILibraryAppletAccessor of an applet; only the software keyboard produces output.
ipc::ServicePtr make_library_applet_accessor(uint32_t applet_id);

} // namespace zelk::services
