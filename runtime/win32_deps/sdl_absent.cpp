// SDL2 for the Windows build: Debian has no mingw SDL2, so the subsystems that need a device
// find none (no game controllers, no virtual pad, no audio devices; SDL_Init fails with a
// message saying why). Key names are SDL's own names for the scancodes, from the table below.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <windows.h>

#include <cstring>
#include <strings.h>

namespace {

// The one message SDL_GetError gives, whichever call failed. It is a literal, so the pointer stays
// valid for the whole run.
const char* const kAbsent = "SDL2 is not part of the Windows build";

struct ScancodeName {
    SDL_Scancode code;
    const char* name;
};
// Both lookups scan this table from the top and take the first match. Codes and names each occur
// once, ignoring case, so the order does not matter; a repeated row would be hidden by the earlier
// one.
constexpr ScancodeName kNames[] = {
    {SDL_SCANCODE_A, "A"},
    {SDL_SCANCODE_B, "B"},
    {SDL_SCANCODE_C, "C"},
    {SDL_SCANCODE_D, "D"},
    {SDL_SCANCODE_E, "E"},
    {SDL_SCANCODE_F, "F"},
    {SDL_SCANCODE_G, "G"},
    {SDL_SCANCODE_H, "H"},
    {SDL_SCANCODE_I, "I"},
    {SDL_SCANCODE_J, "J"},
    {SDL_SCANCODE_K, "K"},
    {SDL_SCANCODE_L, "L"},
    {SDL_SCANCODE_M, "M"},
    {SDL_SCANCODE_N, "N"},
    {SDL_SCANCODE_O, "O"},
    {SDL_SCANCODE_P, "P"},
    {SDL_SCANCODE_Q, "Q"},
    {SDL_SCANCODE_R, "R"},
    {SDL_SCANCODE_S, "S"},
    {SDL_SCANCODE_T, "T"},
    {SDL_SCANCODE_U, "U"},
    {SDL_SCANCODE_V, "V"},
    {SDL_SCANCODE_W, "W"},
    {SDL_SCANCODE_X, "X"},
    {SDL_SCANCODE_Y, "Y"},
    {SDL_SCANCODE_Z, "Z"},
    {SDL_SCANCODE_1, "1"},
    {SDL_SCANCODE_2, "2"},
    {SDL_SCANCODE_3, "3"},
    {SDL_SCANCODE_4, "4"},
    {SDL_SCANCODE_5, "5"},
    {SDL_SCANCODE_6, "6"},
    {SDL_SCANCODE_7, "7"},
    {SDL_SCANCODE_8, "8"},
    {SDL_SCANCODE_9, "9"},
    {SDL_SCANCODE_0, "0"},
    {SDL_SCANCODE_RETURN, "Return"},
    {SDL_SCANCODE_ESCAPE, "Escape"},
    {SDL_SCANCODE_BACKSPACE, "Backspace"},
    {SDL_SCANCODE_TAB, "Tab"},
    {SDL_SCANCODE_SPACE, "Space"},
    {SDL_SCANCODE_MINUS, "-"},
    {SDL_SCANCODE_EQUALS, "="},
    {SDL_SCANCODE_LEFTBRACKET, "["},
    {SDL_SCANCODE_RIGHTBRACKET, "]"},
    {SDL_SCANCODE_BACKSLASH, "\\"},
    {SDL_SCANCODE_NONUSHASH, "#"},
    {SDL_SCANCODE_SEMICOLON, ";"},
    {SDL_SCANCODE_APOSTROPHE, "'"},
    {SDL_SCANCODE_GRAVE, "`"},
    {SDL_SCANCODE_COMMA, ","},
    {SDL_SCANCODE_PERIOD, "."},
    {SDL_SCANCODE_SLASH, "/"},
    {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
    {SDL_SCANCODE_F1, "F1"},
    {SDL_SCANCODE_F2, "F2"},
    {SDL_SCANCODE_F3, "F3"},
    {SDL_SCANCODE_F4, "F4"},
    {SDL_SCANCODE_F5, "F5"},
    {SDL_SCANCODE_F6, "F6"},
    {SDL_SCANCODE_F7, "F7"},
    {SDL_SCANCODE_F8, "F8"},
    {SDL_SCANCODE_F9, "F9"},
    {SDL_SCANCODE_F10, "F10"},
    {SDL_SCANCODE_F11, "F11"},
    {SDL_SCANCODE_F12, "F12"},
    {SDL_SCANCODE_PRINTSCREEN, "PrintScreen"},
    {SDL_SCANCODE_SCROLLLOCK, "ScrollLock"},
    {SDL_SCANCODE_PAUSE, "Pause"},
    {SDL_SCANCODE_INSERT, "Insert"},
    {SDL_SCANCODE_HOME, "Home"},
    {SDL_SCANCODE_PAGEUP, "PageUp"},
    {SDL_SCANCODE_DELETE, "Delete"},
    {SDL_SCANCODE_END, "End"},
    {SDL_SCANCODE_PAGEDOWN, "PageDown"},
    {SDL_SCANCODE_RIGHT, "Right"},
    {SDL_SCANCODE_LEFT, "Left"},
    {SDL_SCANCODE_DOWN, "Down"},
    {SDL_SCANCODE_UP, "Up"},
    {SDL_SCANCODE_NUMLOCKCLEAR, "Numlock"},
    {SDL_SCANCODE_KP_DIVIDE, "Keypad /"},
    {SDL_SCANCODE_KP_MULTIPLY, "Keypad *"},
    {SDL_SCANCODE_KP_MINUS, "Keypad -"},
    {SDL_SCANCODE_KP_PLUS, "Keypad +"},
    {SDL_SCANCODE_KP_ENTER, "Keypad Enter"},
    {SDL_SCANCODE_KP_1, "Keypad 1"},
    {SDL_SCANCODE_KP_2, "Keypad 2"},
    {SDL_SCANCODE_KP_3, "Keypad 3"},
    {SDL_SCANCODE_KP_4, "Keypad 4"},
    {SDL_SCANCODE_KP_5, "Keypad 5"},
    {SDL_SCANCODE_KP_6, "Keypad 6"},
    {SDL_SCANCODE_KP_7, "Keypad 7"},
    {SDL_SCANCODE_KP_8, "Keypad 8"},
    {SDL_SCANCODE_KP_9, "Keypad 9"},
    {SDL_SCANCODE_KP_0, "Keypad 0"},
    {SDL_SCANCODE_KP_PERIOD, "Keypad ."},
    {SDL_SCANCODE_LCTRL, "Left Ctrl"},
    {SDL_SCANCODE_LSHIFT, "Left Shift"},
    {SDL_SCANCODE_LALT, "Left Alt"},
    {SDL_SCANCODE_LGUI, "Left GUI"},
    {SDL_SCANCODE_RCTRL, "Right Ctrl"},
    {SDL_SCANCODE_RSHIFT, "Right Shift"},
    {SDL_SCANCODE_RALT, "Right Alt"},
    {SDL_SCANCODE_RGUI, "Right GUI"},
};

} // namespace

extern "C" {

// The text does not depend on earlier calls: SDL_SetError below stores nothing.
const char* SDL_GetError(void) {
    return kAbsent;
}
int SDL_Init(Uint32) {
    return -1;
}
int SDL_GetNumVideoDrivers(void) {
    return 0; // no video at all: the play layer says SDL2 is not part of this build
}
int SDL_InitSubSystem(Uint32) {
    return -1;
}
// Really sleeps, so a loop that paces itself with SDL_Delay does not spin.
void SDL_Delay(Uint32 ms) {
    Sleep(ms);
}
Uint64 SDL_GetPerformanceCounter(void) {
    return 0;
}
// Nonzero, so dividing a counter difference by the frequency gives 0 / 1 = 0 and not a division by
// zero. Time that advances comes from SDL_GetTicks and SDL_GetTicks64.
Uint64 SDL_GetPerformanceFrequency(void) {
    return 1;
}
int SDL_GetNumVideoDisplays(void) {
    return 0;
}
int SDL_SetRelativeMouseMode(SDL_bool) {
    return -1;
}
int SDL_ShowCursor(int) {
    return 0;
}
void SDL_WarpMouseInWindow(SDL_Window*, int, int) {}

// A scancode without a row, such as F13, gives an empty string and not null, as in SDL itself, so
// the result can be used as text directly.
const char* SDL_GetScancodeName(SDL_Scancode code) {
    for (const ScancodeName& n : kNames)
        if (n.code == code) return n.name;
    return "";
}
// Case is ignored: "left ctrl" finds "Left Ctrl". Null is turned away first because strcasecmp
// must not receive it, and an unlisted name gives SDL_SCANCODE_UNKNOWN.
SDL_Scancode SDL_GetScancodeFromName(const char* name) {
    if (!name) return SDL_SCANCODE_UNKNOWN;
    for (const ScancodeName& n : kNames)
        if (strcasecmp(n.name, name) == 0) return n.code;
    return SDL_SCANCODE_UNKNOWN;
}
// Sets bit 30 on the scancode and consults no keyboard layout. F1, scancode 58, becomes
// 0x4000003A, which is SDLK_F1.
SDL_Keycode SDL_GetKeyFromScancode(SDL_Scancode code) {
    return SDL_SCANCODE_TO_KEYCODE(code);
}

#undef SDL_CreateThread
// SDL's Windows headers make SDL_CreateThread a macro that adds the two thread functions as
// arguments, hence the #undef before this definition. Null means that the thread function never
// runs.
SDL_Thread* SDL_CreateThread(SDL_ThreadFunction, const char*, void*, pfnSDL_CurrentBeginThread,
                             pfnSDL_CurrentEndThread) {
    return nullptr;
}
// Writes a status so that the caller's variable holds a defined value, though there was no thread
// to wait for.
void SDL_WaitThread(SDL_Thread*, int* status) {
    if (status) *status = -1;
}

// With a count of 0, loops over device indices never start. The joystick calls below still answer
// with SDL's failure values for code that calls them anyway.
int SDL_NumJoysticks(void) {
    return 0;
}
void SDL_JoystickUpdate(void) {}
SDL_Joystick* SDL_JoystickOpen(int) {
    return nullptr;
}
void SDL_JoystickClose(SDL_Joystick*) {}
const char* SDL_JoystickName(SDL_Joystick*) {
    return nullptr;
}
// -1 is SDL's invalid instance id; 0 would pass for a real device.
SDL_JoystickID SDL_JoystickInstanceID(SDL_Joystick*) {
    return -1;
}
SDL_JoystickID SDL_JoystickGetDeviceInstanceID(int) {
    return -1;
}
SDL_Joystick* SDL_JoystickFromInstanceID(SDL_JoystickID) {
    return nullptr;
}
Uint16 SDL_JoystickGetVendor(SDL_Joystick*) {
    return 0;
}
Uint16 SDL_JoystickGetProduct(SDL_Joystick*) {
    return 0;
}
// UNKNOWN is a value of its own in SDL, so this does not read as an empty battery.
SDL_JoystickPowerLevel SDL_JoystickCurrentPowerLevel(SDL_Joystick*) {
    return SDL_JOYSTICK_POWER_UNKNOWN;
}
// The result is a device index on success, so failure has to be negative: 0 would name the first
// device.
int SDL_JoystickAttachVirtualEx(const SDL_VirtualJoystickDesc*) {
    return -1;
}
int SDL_JoystickDetachVirtual(int) {
    return -1;
}
int SDL_JoystickSetVirtualAxis(SDL_Joystick*, int, Sint16) {
    return -1;
}
int SDL_JoystickSetVirtualButton(SDL_Joystick*, int, Uint8) {
    return -1;
}
int SDL_JoystickRumble(SDL_Joystick*, Uint16, Uint16, Uint32) {
    return -1;
}
int SDL_JoystickSendEffect(SDL_Joystick*, const void*, int) {
    return -1;
}

SDL_GameController* SDL_GameControllerOpen(int) {
    return nullptr;
}
void SDL_GameControllerClose(SDL_GameController*) {}
const char* SDL_GameControllerName(SDL_GameController*) {
    return nullptr;
}
SDL_GameControllerType SDL_GameControllerGetType(SDL_GameController*) {
    return SDL_CONTROLLER_TYPE_UNKNOWN;
}
// The capability answers here and below must agree with the calls they describe: rumble and
// sensors report SDL_FALSE, and using them returns -1.
SDL_bool SDL_GameControllerHasRumble(SDL_GameController*) {
    return SDL_FALSE;
}
SDL_bool SDL_GameControllerHasSensor(SDL_GameController*, SDL_SensorType) {
    return SDL_FALSE;
}
int SDL_GameControllerSetSensorEnabled(SDL_GameController*, SDL_SensorType, SDL_bool) {
    return -1;
}
int SDL_GameControllerRumble(SDL_GameController*, Uint16, Uint16, Uint32) {
    return -1;
}

// 0 says there are no devices, for playback and capture alike. SDL uses -1 for a list it cannot
// determine, where opening a default device might still work.
int SDL_GetNumAudioDevices(int) {
    return 0;
}
const char* SDL_GetAudioDeviceName(int, int) {
    return nullptr;
}
int SDL_GetAudioDeviceSpec(int, int, SDL_AudioSpec*) {
    return -1;
}
// 0 is SDL's failure value for a device id. The obtained spec is not filled in, so a caller may
// read it only after a nonzero id.
SDL_AudioDeviceID SDL_OpenAudioDevice(const char*, int, const SDL_AudioSpec*, SDL_AudioSpec*, int) {
    return 0;
}
void SDL_CloseAudioDevice(SDL_AudioDeviceID) {}
void SDL_PauseAudioDevice(SDL_AudioDeviceID, int) {}
SDL_AudioStatus SDL_GetAudioDeviceStatus(SDL_AudioDeviceID) {
    return SDL_AUDIO_STOPPED;
}

// No video or events: the play layer's window cannot be made, and its pumps find nothing.
void SDL_Quit(void) {}
SDL_bool SDL_SetHint(const char*, const char*) {
    return SDL_FALSE;
}
// SDL_VERSION fills in the version of the headers compiled against, so a comparison of header and
// library versions finds them equal.
void SDL_GetVersion(SDL_version* v) {
    if (v) SDL_VERSION(v);
}
// Counts from system start, not from SDL_Init, so only differences mean something. The cast wraps
// after 2^32 ms, about 49.7 days, and unsigned subtraction still works across the wrap: 0x10 -
// 0xFFFFFFF0 = 32 ms.
Uint32 SDL_GetTicks(void) {
    return static_cast<Uint32>(GetTickCount64());
}
// The same clock without the cast: at 2^32 + 5 ms this gives 4294967301 where SDL_GetTicks gives
// 5.
Uint64 SDL_GetTicks64(void) {
    return GetTickCount64();
}
// Drops the message and returns -1, which keeps the usual "return SDL_SetError(...)" a failure.
int SDL_SetError(const char*, ...) {
    return -1;
}
SDL_Window* SDL_CreateWindow(const char*, int, int, int, int, Uint32) {
    return nullptr;
}
void SDL_DestroyWindow(SDL_Window*) {}
Uint32 SDL_GetWindowFlags(SDL_Window*) {
    return 0;
}
// The function has no result to report failure with, so it zeroes the sizes instead of leaving
// them unset.
void SDL_GetWindowSize(SDL_Window*, int* w, int* h) {
    if (w) *w = 0;
    if (h) *h = 0;
}
void SDL_SetWindowSize(SDL_Window*, int, int) {}
void SDL_SetWindowPosition(SDL_Window*, int, int) {}
int SDL_SetWindowFullscreen(SDL_Window*, Uint32) {
    return -1;
}
int SDL_SetWindowDisplayMode(SDL_Window*, const SDL_DisplayMode*) {
    return -1;
}
int SDL_GetWindowDisplayIndex(SDL_Window*) {
    return -1;
}
// The mode is left unwritten; callers must check the result before reading it.
int SDL_GetDesktopDisplayMode(int, SDL_DisplayMode*) {
    return -1;
}
SDL_DisplayMode* SDL_GetClosestDisplayMode(int, const SDL_DisplayMode*, SDL_DisplayMode*) {
    return nullptr;
}
void SDL_Vulkan_GetDrawableSize(SDL_Window*, int* w, int* h) {
    if (w) *w = 0;
    if (h) *h = 0;
}
// Zeroing the count makes a caller that sizes its array by it ask for no names. The array itself
// is not touched.
SDL_bool SDL_Vulkan_GetInstanceExtensions(SDL_Window*, unsigned int* count, const char**) {
    if (count) *count = 0;
    return SDL_FALSE;
}
SDL_bool SDL_Vulkan_CreateSurface(SDL_Window*, VkInstance, VkSurfaceKHR*) {
    return SDL_FALSE;
}
// 0 means an empty queue, so a "while (SDL_PollEvent(...))" loop ends at once and the event stays
// unwritten.
int SDL_PollEvent(SDL_Event*) {
    return 0;
}
// Returns at once with SDL's error value. Blocking would never end, since no event can arrive:
// SDL_PushEvent refuses them too.
int SDL_WaitEvent(SDL_Event*) {
    return 0;
}
// Sleeps for the whole timeout and then reports that nothing came, so a loop that waits here keeps
// its pace. The test for > 0 matters: -1 cast to DWORD is INFINITE, and Sleep would never return.
int SDL_WaitEventTimeout(SDL_Event*, int timeout) {
    if (timeout > 0) Sleep(static_cast<DWORD>(timeout));
    return 0;
}
int SDL_PushEvent(SDL_Event*) {
    return -1;
}
SDL_bool SDL_GetRelativeMouseMode(void) {
    return SDL_FALSE;
}
SDL_Keymod SDL_GetModState(void) {
    return KMOD_NONE;
}
// Stays false even after SDL_StartTextInput, which does nothing here.
SDL_bool SDL_IsTextInputActive(void) {
    return SDL_FALSE;
}
void SDL_StartTextInput(void) {}
void SDL_StopTextInput(void) {}
// 0 is a released button, and for the axis call below a centred stick or an untouched trigger.
Uint8 SDL_GameControllerGetButton(SDL_GameController*, SDL_GameControllerButton) {
    return 0;
}
Sint16 SDL_GameControllerGetAxis(SDL_GameController*, SDL_GameControllerAxis) {
    return 0;
}
SDL_bool SDL_GameControllerIsSensorEnabled(SDL_GameController*, SDL_SensorType) {
    return SDL_FALSE;
}
// The data buffer is left as it was, so a caller must not use it after -1.
int SDL_GameControllerGetSensorData(SDL_GameController*, SDL_SensorType, float*, int) {
    return -1;
}

} // extern "C"
