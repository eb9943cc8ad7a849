/*
 * Plays the game's vibration values on one pad through a library loaded at run time, either as
 * packets sent to the pad or as four-channel audio to a DualSense. A change of mode, rumble switch
 * or pad stops what runs and starts again under the settings mutex. Values go through
 * push_haptic_target into the library's engine or dsp; a thread then ticks the engine and sends
 * its packets, or watches the audio stream, whose callback pulls samples from the dsp. The running
 * flag tells the standard rumble when to stay quiet.
 */
#include "hid/haptics.h"

#include "core/log.h"
#include "core/printf_format.h"
#include "platform/code_library.h"
#include "platform/process.h"
#include "services/hid/hid_state.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace zelk::hid {

namespace {

constexpr uint32_t kLibraryVersion = 0x000300;
// Sent once when the packet backend is stopped, after the thread that sends the other packets has
// ended.
constexpr uint8_t kNeutralPacket[10] = {0x10, 0x00, 0x00, 0x01, 0x40, 0x40, 0x00, 0x01, 0x40, 0x40};
constexpr uint64_t kIdleZeroUs = 250000;
// Indexed by backend number, so the order must follow the kBackend constants; haptic_backend_name
// lets 1 to 4 through and maps the rest to entry 0.
constexpr const char* kBackendNames[] = {"none", "standard rumble", "HD Rumble packets",
                                         "DualSense haptics (USB)", "DualSense (Bluetooth)"};

// The library's entry points, filled by load_library. After a failed load some pointers may still
// hold addresses in a closed library, so loaded, not a non-null pointer, tells whether they may be
// called.
struct Library {
    bool tried = false, loaded = false;
    platform::LibHandle handle = nullptr;
    uint32_t (*version)() = nullptr;
    int32_t (*settings_default)(void*) = nullptr;
    void* (*engine_create)(int, int) = nullptr;
    void (*engine_destroy)(void*) = nullptr;
    void (*engine_apply_settings)(void*, const void*) = nullptr;
    void (*engine_push_half_sample)(void*, uint64_t, int, float, float, float, float) = nullptr;
    int (*engine_tick)(void*, uint64_t, uint8_t*) = nullptr;
    void (*set_nx2_mode)(int) = nullptr;
    void* (*dsp_create)(int, int) = nullptr;
    void (*dsp_destroy)(void*) = nullptr;
    void (*dsp_set_half_target)(void*, int, float, float, float, float) = nullptr;
    int (*dsp_fill_f32)(void*, float*, int) = nullptr;
};

// What was last pushed for one side. last_us is 0 when no value has come since the last reset, and
// zero_sent is true while no silent target is owed.
struct Side {
    uint64_t last_us = 0;
    bool zero_sent = true;
};

struct PadRecord {
    bool present = false; // SDL2's instance ids start at 0
    uint32_t id = 0;
    // Borrowed from SDL: nothing here opens or closes it. The record must be released before the
    // host closes the joystick.
    SDL_Joystick* joystick = nullptr;
    bool dualsense = false, console_hd = false, wireless = false;
    char name[64] = {};
};

struct Haptics {
    // settings_mutex is the outermost and serialises the stopping and starting of backends. The
    // others guard short sections inside it; the thread and the audio callback take those but not
    // settings_mutex, so a stop can wait for them while holding it.
    std::mutex settings_mutex, pad_mutex, engine_mutex, stream_mutex, status_mutex, library_mutex;
    std::atomic<uint8_t> mode{kHapticAuto};
    // 0 to 100 is a percentage that replaces gain; -1 means that gain applies.
    std::atomic<int32_t> strength{-1};
    std::atomic<float> gain{1.0f};
    std::atomic<bool> rumble_on{true};
    std::atomic<uint8_t> backend{kBackendNone};
    std::atomic<bool> running{false};
    PadRecord pad;
    SDL_Thread* thread = nullptr;
    std::atomic<bool> thread_run{false};
    void* engine = nullptr;
    void* dsp = nullptr;
    Side sides[2];
    SDL_AudioDeviceID stream = 0;
    std::atomic<uint64_t> next_audio_try{0};
    std::atomic<uint64_t> values{0}, nonzero{0}, packets{0}, refusals{0}, fills{0};
    std::atomic<float> level{0}, nonzero_peak{0}, audio_peak{0};
    // Time in nanoseconds at which a test pulse ends; 0 means that no pulse is playing.
    std::atomic<uint64_t> pulse_deadline{0};
    char status[192] = {};
    // First index the side, second 0 for low and 1 for high. These are the game's values before
    // scaling.
    std::atomic<float> amplitudes[2][2] = {};
    Library lib;
    std::string folder; // empty: the executable's
};

Haptics& h() {
    // Allocated once and not freed, so a thread or audio callback still running at process exit
    // does not meet a destroyed object.
    static auto* state = new Haptics();
    return *state;
}

uint64_t now_ns() {
    static const uint64_t freq = SDL_GetPerformanceFrequency();
    uint64_t c = SDL_GetPerformanceCounter();
    // The product needs 128 bits: with a 10 MHz counter, 64 bits would overflow after about 1845
    // seconds of counting.
    return uint64_t((unsigned __int128)c * 1000000000u / freq);
}

void set_status(const char* format, ...) QORN_PRINTF_FORMAT(1, 2);
void set_status(const char* format, ...) {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.status_mutex);
    va_list args;
    va_start(args, format);
    // Longer text is cut to the 191 characters that fit before the terminator.
    std::vsnprintf(s.status, sizeof s.status, format, args);
    va_end(args);
}

std::string status_text() {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.status_mutex);
    // Converted to a string while the lock is held, because the buffer can be rewritten as soon as
    // it is released.
    return s.status;
}

const char* mode_name(uint8_t mode) {
    switch (mode) {
    case kHapticOff:
        return "off";
    case kHapticRumble:
        return "rumble";
    case kHapticDualSense:
        return "dualsense";
    default:
        return "auto";
    }
}

bool load_library() {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.library_mutex);
    Library& lib = s.lib;
    if (lib.tried) return lib.loaded;
    // Set before the first check, so a failure is remembered too: later starts do not search or
    // warn again until reset_haptics_library clears it.
    lib.tried = true;
    std::string folder = s.folder;
    if (folder.empty()) {
        std::string exe = platform::executable_path();
        size_t cut = exe.find_last_of("/\\");
        if (exe.empty() || cut == std::string::npos) {
            log_message(LOG_WARN, "haptic", "the executable's folder cannot be read: standard rumble only");
            return false;
        }
        // The separator stays in the folder, so the file name can be appended directly:
        // "/opt/app/game" gives "/opt/app/".
        folder = exe.substr(0, cut + 1);
    } else if (folder.back() != '/') {
        folder += '/';
    }
    std::string path = folder + haptics_library_name();
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined is treated like a
    // missing file.
    if (!std::filesystem::exists(path, ec)) {
        log_message(LOG_INFO, "haptic", "%s not next to the executable (%s): standard rumble only",
                    haptics_library_name().c_str(), path.c_str());
        return false;
    }
    std::string error;
    platform::LibHandle handle = platform::open_code_library(path, &error);
    if (!handle) {
        log_message(LOG_WARN, "haptic", "cannot load %s (%s): standard rumble only", path.c_str(),
                    error.c_str());
        return false;
    }
    // Paired with names by index, so both lists need the same order and length. The casts hide the
    // signatures: a swapped pair would compile and then call a function with the wrong arguments.
    void** slots[] = {reinterpret_cast<void**>(&lib.version),
                      reinterpret_cast<void**>(&lib.settings_default),
                      reinterpret_cast<void**>(&lib.engine_create),
                      reinterpret_cast<void**>(&lib.engine_destroy),
                      reinterpret_cast<void**>(&lib.engine_apply_settings),
                      reinterpret_cast<void**>(&lib.engine_push_half_sample),
                      reinterpret_cast<void**>(&lib.engine_tick),
                      reinterpret_cast<void**>(&lib.set_nx2_mode),
                      reinterpret_cast<void**>(&lib.dsp_create),
                      reinterpret_cast<void**>(&lib.dsp_destroy),
                      reinterpret_cast<void**>(&lib.dsp_set_half_target),
                      reinterpret_cast<void**>(&lib.dsp_fill_f32)};
    constexpr const char* names[] = {"quandel_version",
                                     "quandel_settings_default",
                                     "quandel_engine_create",
                                     "quandel_engine_destroy",
                                     "quandel_engine_apply_settings",
                                     "quandel_engine_push_half_sample",
                                     "quandel_engine_tick",
                                     "quandel_set_nx2_mode",
                                     "quandel_dualsense_dsp_create",
                                     "quandel_dualsense_dsp_destroy",
                                     "quandel_dualsense_dsp_set_half_target",
                                     "quandel_dualsense_dsp_fill_f32"};
    for (size_t i = 0; i < std::size(names); ++i) {
        *slots[i] = platform::library_symbol(handle, names[i]);
        if (!*slots[i]) {
            log_message(LOG_WARN, "haptic", "%s is missing entry points: standard rumble only",
                        haptics_library_name().c_str());
            platform::close_library(handle);
            return false;
        }
    }
    uint32_t version = lib.version();
    // An exact match is required, not a minimum, because the signatures above are fixed at build
    // time. 0x000300 reads as 0.3.0 in the log line below.
    if (version != kLibraryVersion) {
        log_message(LOG_WARN, "haptic", "%s is version 0x%06x, expected 0x%06x: standard rumble only",
                    haptics_library_name().c_str(), version, kLibraryVersion);
        platform::close_library(handle);
        return false;
    }
    lib.handle = handle;
    lib.loaded = true;
    log_message(LOG_INFO, "haptic", "quandel %u.%u.%u loaded", (version >> 16) & 0xFF, (version >> 8) & 0xFF,
                version & 0xFF);
    return true;
}

// Marks both sides as having nothing to silence, for use whenever an engine or dsp is installed or
// removed. The engine mutex must be held.
void clear_sides(Haptics& s) {
    for (Side& side : s.sides)
        side = Side{};
}

// Engine mutex held.
void push_to_engine(Haptics& s, int side, float a_lo, float f_lo, float a_hi, float f_hi, uint64_t now_us) {
    // The packet backend owns an engine and the audio backend a dsp. With neither, for example
    // while the audio endpoint is still being looked for, the value is dropped.
    if (s.engine)
        s.lib.engine_push_half_sample(s.engine, now_us, side == 1, a_lo, f_lo, a_hi, f_hi);
    else if (s.dsp)
        s.lib.dsp_set_half_target(s.dsp, side == 1, a_lo, f_lo, a_hi, f_hi);
}

// Pushes a zero target to the sides that have had a value since the last reset, then resets them,
// so repeated calls while rumble is off push nothing more.
void send_silence() {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.engine_mutex);
    uint64_t now_us = now_ns() / 1000;
    for (int side = 0; side < 2; ++side) {
        Side& sd = s.sides[side];
        if (sd.last_us != 0 || !sd.zero_sent) push_to_engine(s, side, 0, 160, 0, 320, now_us);
        sd.last_us = 0;
        sd.zero_sent = true;
    }
}

bool send_packet(const uint8_t* packet) {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.pad_mutex);
    // The pad mutex keeps the record from being replaced during the send. Without a joystick the
    // answer is false, which the thread counts as a refusal.
    return s.pad.joystick && SDL_JoystickSendEffect(s.pad.joystick, packet, 10) == 0;
}

// The backend changes last: whoever sees "none" also sees the status and the warning saying why.
void haptic_fallback(const char* message) {
    Haptics& s = h();
    // Cleared first: from here standard_rumble_allowed can answer true, so the ordinary rumble
    // takes over without waiting for the rest.
    s.running = false;
    set_status("%s", message);
    log_message(LOG_WARN, "haptic", "%s", message);
    s.backend = kBackendNone;
}

void close_dualsense_path(Haptics& s) {
    {
        std::lock_guard<std::mutex> lock(s.stream_mutex);
        // Closing waits for a running callback to finish, and fill_audio takes the engine mutex.
        // That mutex must therefore not be held here, or the two would wait for each other.
        if (s.stream) SDL_CloseAudioDevice(s.stream);
        s.stream = 0;
    }
    std::lock_guard<std::mutex> lock(s.engine_mutex);
    // The device is closed by now, so no callback of it can still ask this dsp for samples.
    if (s.dsp) s.lib.dsp_destroy(s.dsp);
    s.dsp = nullptr;
    clear_sides(s);
}

// Brings both paths back to nothing running; the callers hold the settings mutex. The thread ends
// first, then the stream, the dsp and the engine go, so nothing is destroyed while the thread
// could still use it.
void stop_haptic_backends() {
    Haptics& s = h();
    // Read before the teardown. After a fallback it is already "none", and then no neutral packet
    // is sent to a pad that refused packets.
    uint8_t was = s.backend;
    SDL_Thread* thread;
    {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        thread = s.thread;
        s.thread = nullptr;
    }
    s.thread_run = false;
    // Waited for without the pad mutex, which the thread itself needs for sending; holding it here
    // could block both for good.
    if (thread) SDL_WaitThread(thread, nullptr);
    close_dualsense_path(s);
    {
        std::lock_guard<std::mutex> lock(s.engine_mutex);
        if (s.engine) s.lib.engine_destroy(s.engine);
        s.engine = nullptr;
        clear_sides(s);
    }
    if (was == kBackendHdPackets) send_packet(kNeutralPacket);
    s.backend = kBackendNone;
    s.running = false;
    s.refusals = 0;
    set_status("%s", "");
}

void SDLCALL fill_audio(void*, Uint8* stream, int len) {
    Haptics& s = h();
    // One frame is four floats, 16 bytes; a shorter buffer cannot hold one.
    if (len < 16) return;
    float* out = reinterpret_cast<float*>(stream);
    int frames_left = len / int(4 * sizeof(float));
    while (frames_left > 0) {
        // Work goes in blocks of up to 512 frames (8192 bytes), and the engine mutex is released
        // between blocks so that pushes can get in.
        int frames = std::min(frames_left, 512);
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(s.engine_mutex);
            ok = s.dsp && s.lib.dsp_fill_f32(s.dsp, out, frames) >= 0;
        }
        if (!ok) {
            // SDL2 does not clear the buffer before the callback, so without samples from the dsp
            // it must be filled with silence here.
            std::memset(out, 0, size_t(frames) * 4 * sizeof(float));
        } else {
            ++s.fills;
            // Only the third and fourth channels are measured. The value grows until the thread's
            // five-second statistics reset it.
            float peak = s.audio_peak;
            for (int f = 0; f < frames; ++f)
                peak = std::max({peak, std::fabs(out[f * 4 + 2]), std::fabs(out[f * 4 + 3])});
            s.audio_peak = peak;
        }
        out += frames * 4;
        frames_left -= frames;
    }
}

// Makes one attempt to find and start the pad's audio output, on the haptics thread. A failure
// leaves its reason in the status and running unchanged; the thread decides when to try again.
void open_dualsense_audio(Haptics& s) {
    {
        std::lock_guard<std::mutex> lock(s.stream_mutex);
        if (s.stream) return;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        set_status("SDL audio did not start (%s): standard rumble in use", SDL_GetError());
        return;
    }
    // A negative count, SDL's answer when the list is not known, skips the loop and ends in the
    // "no endpoint yet" status.
    int count = SDL_GetNumAudioDevices(0);
    std::string device;
    for (int i = 0; i < count && device.empty(); ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (!name || (!std::strstr(name, "DualSense") && !std::strstr(name, "Wireless Controller"))) continue;
        SDL_AudioSpec spec{};
        if (SDL_GetAudioDeviceSpec(i, 0, &spec) != 0) continue;
        log_message(LOG_DEBUG, "haptic", "candidate \"%s\": %d channels at %d Hz", name, spec.channels,
                    spec.freq);
        // The name alone is not enough: a matching device with two channels is passed over, and
        // the first match with four or more ends the loop.
        if (spec.channels >= 4) device = name;
    }
    if (device.empty()) {
        log_message(LOG_DEBUG, "haptic", "%d playback devices, none with four channels yet", count);
        set_status("no DualSense audio endpoint yet: standard rumble in use");
        return;
    }
    SDL_AudioSpec want{};
    want.freq = 48000;
    want.format = AUDIO_F32LSB;
    want.channels = 4;
    want.samples = 512;
    want.callback = fill_audio;
    // With no obtained spec and no allowed changes, SDL converts where the device differs, so
    // fill_audio can rely on 48 kHz float frames of four channels. The device opens paused; 512
    // frames last about 10.7 ms.
    SDL_AudioDeviceID dev = SDL_OpenAudioDevice(device.c_str(), 0, &want, nullptr, 0);
    if (!dev) {
        set_status("the DualSense audio stream did not open (%s): standard rumble in use", SDL_GetError());
        return;
    }
    void* dsp = s.lib.dsp_create(100, 0);
    if (!dsp) {
        SDL_CloseAudioDevice(dev);
        set_status("the DualSense haptics engine did not start: standard rumble in use");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(s.engine_mutex);
        // Installed while the device is still paused, so that the first callback already finds a
        // dsp.
        s.dsp = dsp;
        clear_sides(s);
    }
    {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        // The standard rumble was allowed until now; a rumble still playing is stopped before
        // haptics take over.
        if (s.pad.joystick) SDL_JoystickRumble(s.pad.joystick, 0, 0, 0);
    }
    SDL_PauseAudioDevice(dev, 0);
    {
        std::lock_guard<std::mutex> lock(s.stream_mutex);
        s.stream = dev;
    }
    // Set last, once sound can flow: from here standard_rumble_allowed answers false.
    s.running = true;
    set_status("4-channel 48 kHz audio on the wire");
    log_message(LOG_INFO, "haptic", "DualSense haptics on the wired pad: 4-channel 48 kHz audio, %s",
                device.c_str());
}

bool stream_alive(Haptics& s) {
    std::lock_guard<std::mutex> lock(s.stream_mutex);
    // SDL reports a lost device as stopped, so an unplugged pad gives false just as a stream that
    // was never opened does.
    return s.stream && SDL_GetAudioDeviceStatus(s.stream) == SDL_AUDIO_PLAYING;
}

// Engine mutex held: one zero target to each side that has been quiet for 250 ms.
void idle_zero(Haptics& s, uint64_t now_us) {
    for (int side = 0; side < 2; ++side) {
        Side& sd = s.sides[side];
        if (!sd.zero_sent && now_us - sd.last_us > kIdleZeroUs) {
            push_to_engine(s, side, 0, 160, 0, 320, now_us);
            sd.zero_sent = true;
        }
    }
}

// Runs about once per millisecond while thread_run is set and serves both paths: it ticks the
// engine and sends packets, or watches and opens the audio stream. It also writes the statistics
// and plays the test pulse.
int SDLCALL haptics_thread(void*) {
    Haptics& s = h();
    uint64_t next_stats = 0;
    while (s.thread_run) {
        uint64_t ns = now_ns(), now_us = ns / 1000;
        uint8_t backend = s.backend;
        bool have_engine;
        {
            std::lock_guard<std::mutex> lock(s.engine_mutex);
            have_engine = s.engine != nullptr;
        }
        if (have_engine) {
            uint8_t packet[10];
            bool ready = false;
            {
                std::lock_guard<std::mutex> lock(s.engine_mutex);
                idle_zero(s, now_us);
                if (backend == kBackendHdPackets && s.engine)
                    ready = s.lib.engine_tick(s.engine, now_us, packet) == 1;
            }
            if (ready) {
                // Sent after the engine mutex is released, so a slow device write does not hold up
                // the game's calls to push_haptic_target.
                if (send_packet(packet)) {
                    ++s.packets;
                    s.refusals = 0;
                } else if (++s.refusals == 3) {
                    haptic_fallback(
                        "the pad refused the HD Rumble packets: the standard rumble is in use again");
                }
            }
        } else if (backend == kBackendDualSenseUsb) {
            {
                std::lock_guard<std::mutex> lock(s.engine_mutex);
                idle_zero(s, now_us);
            }
            if (!stream_alive(s)) {
                if (s.running) {
                    close_dualsense_path(s);
                    haptic_fallback(
                        "the DualSense audio endpoint went away: the standard rumble is in use again");
                }
                if (ns >= s.next_audio_try) {
                    // Moved two seconds ahead before the attempt, so a failing search is not
                    // repeated on each one-millisecond round.
                    s.next_audio_try = ns + 2000000000ull;
                    open_dualsense_audio(s);
                }
            }
        }
        if (ns >= next_stats) {
            next_stats = ns + 5000000000ull;
            if (log_enabled(LOG_DEBUG))
                log_message(LOG_DEBUG, "haptic",
                            "haptics: backend %s, running %d, %llu values (peak %.3f), %llu packets, %llu "
                            "audio fills "
                            "(peak %.5f), %llu non-zero values (peak %.5f)",
                            haptic_backend_name(s.backend), int(s.running.load()),
                            (unsigned long long)s.values.load(), double(s.level.load()),
                            (unsigned long long)s.packets.load(), (unsigned long long)s.fills.load(),
                            double(s.audio_peak.load()), (unsigned long long)s.nonzero.load(),
                            double(s.nonzero_peak.load()));
            // The audio peak covers one five-second period, whether or not it was logged; the
            // other figures in the line keep accumulating.
            s.audio_peak = 0;
        }
        uint64_t deadline = s.pulse_deadline;
        if (deadline) {
            if (ns >= deadline) {
                // Cleared before the closing zero targets, so the pulse ends once and later rounds
                // leave the sides to the game.
                s.pulse_deadline = 0;
                for (int side = 0; side < 2; ++side)
                    push_haptic_target(0, side, 0, 160, 0, 320);
            } else {
                // Pushed again on each round, so a value from the game in between is soon
                // replaced. The 0.5 still passes through the strength factor: at 50 percent the
                // engine gets 0.25.
                for (int side = 0; side < 2; ++side)
                    push_haptic_target(0, side, 0.5f, 180, 0.5f, 320);
            }
        }
        SDL_Delay(1);
    }
    return 0;
}

// Chooses a backend from the mode and the stored pad. The callers hold the settings mutex and have
// stopped the previous backend, so no engine, dsp or thread is left over. Paths that return early
// leave running false, which keeps the standard rumble allowed.
void start_haptic_backend() {
    Haptics& s = h();
    PadRecord pad;
    {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        pad = s.pad;
    }
    uint8_t mode = s.mode;
    if (!pad.present || mode == kHapticOff) return;
    if (!s.rumble_on) {
        set_status("[pad] rumble is off: nothing is sent to the pad");
        return;
    }
    if (!load_library()) return;
    if (mode == kHapticRumble) {
        set_status("the standard rumble, as asked for");
        log_message(LOG_INFO, "haptic", "pad \"%s\": mode %s -> backend %s%s%s", pad.name, "rumble", "none",
                    "; ", status_text().c_str());
        return;
    }
    const char* mname = mode == kHapticDualSense ? "dualsense" : "auto";
    if (pad.dualsense) {
        if (pad.wireless) {
            // Recorded for the status display only: push_haptic_target ignores this backend and no
            // thread is started for it.
            s.backend = kBackendDualSenseBt;
            set_status("Bluetooth: the multichannel haptics endpoint needs a cable, standard rumble in use");
            log_message(LOG_INFO, "haptic", "pad \"%s\": mode %s -> backend %s%s%s", pad.name, mname,
                        "DualSense (Bluetooth)", "; ", "Bluetooth: the standard rumble");
            return;
        }
        s.backend = kBackendDualSenseUsb;
        s.running = false;
        // Due at once, so the thread makes its first attempt in its first round.
        s.next_audio_try = now_ns();
        set_status("looking for the DualSense audio endpoint");
    } else if (pad.console_hd) {
        if (pad.wireless) {
            set_status("Bluetooth: the HD Rumble packets wait for a wired pad, standard rumble in use");
            log_message(LOG_INFO, "haptic", "pad \"%s\": mode %s -> backend %s; %s", pad.name, mname, "none",
                        "Bluetooth Pro Controller: the standard rumble");
            return;
        }
        uint8_t block[32] = {};
        if (s.lib.settings_default(block) != 0) return;
        // These bytes are changed after settings_default has had the block, so that it cannot
        // overwrite them.
        block[0] = 1;
        block[16] = block[27] = block[30] = 0;
        void* engine = s.lib.engine_create(0, 1);
        if (!engine) {
            set_status("the HD Rumble engine did not start, standard rumble in use");
            return;
        }
        s.lib.engine_apply_settings(engine, block);
        s.lib.set_nx2_mode(2);
        {
            std::lock_guard<std::mutex> lock(s.engine_mutex);
            // Installed only after its settings are applied; from here pushes can reach it.
            s.engine = engine;
            clear_sides(s);
        }
        s.backend = kBackendHdPackets;
        s.running = true;
        set_status("sub-command 0x10 packets, on the wire");
    } else {
        set_status("%s has no haptic backend here: standard rumble in use", pad.name);
    }
    // The line tells the choice made here: once the thread runs, it may move the status and
    // the backend on (no audio endpoint yet, a refused packet) before the line is written.
    const uint8_t backend = s.backend;
    std::string status = status_text();
    if (backend == kBackendHdPackets || backend == kBackendDualSenseUsb) {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        if (!s.thread) {
            // Set before the thread exists, because a thread that finds it false leaves its loop
            // at once. The pad mutex guards the thread pointer, which test_haptic_pulse reads.
            s.thread_run = true;
            s.thread = SDL_CreateThread(haptics_thread, "zelk_haptic", nullptr);
            if (!s.thread) {
                s.thread_run = false;
                set_status("the haptics thread did not start: standard rumble in use");
                status = status_text();
            }
        }
    }
    log_message(LOG_INFO, "haptic", "pad \"%s\": mode %s -> backend %s%s%s", pad.name, mname,
                haptic_backend_name(backend), status.empty() ? "" : "; ", status.c_str());
}

} // namespace

const char* haptic_backend_name(uint8_t backend) {
    return backend >= 1 && backend <= 4 ? kBackendNames[backend] : kBackendNames[0];
}

std::string haptics_library_name() {
    return std::string("quandel") + platform::code_library_suffix();
}

float haptic_strength_factor() {
    Haptics& s = h();
    int32_t strength = s.strength;
    // A strength of 75 gives 0.75. set_haptic_settings caps strength at 100, so only the gain,
    // with its limit of 2, can amplify.
    if (strength >= 0) return float(strength) / 100.0f;
    return std::clamp(s.gain.load(), 0.0f, 2.0f);
}

void on_guest_vibration(int pad, int device, const VibrationValue* v, void*) {
    if (pad != 0 || device < 0 || device > 1 || !v) return;
    Haptics& s = h();
    // Kept even when no haptic backend runs, because standard_rumble_amplitudes reads them from
    // here. They are stored without the strength factor.
    s.amplitudes[device][0] = v->low_amplitude;
    s.amplitudes[device][1] = v->high_amplitude;
    push_haptic_target(0, device, v->low_amplitude, v->low_frequency, v->high_amplitude, v->high_frequency);
}

void standard_rumble_amplitudes(int device, float& low, float& high) {
    Haptics& s = h();
    // Any device other than 1 reads side 0, so the index stays in range.
    int d = device == 1 ? 1 : 0;
    low = s.amplitudes[d][0];
    high = s.amplitudes[d][1];
}

bool standard_rumble_allowed() {
    Haptics& s = h();
    // Depends on running and not on the backend: while the DualSense endpoint is still being
    // looked for, the backend is already set but the standard rumble stays allowed.
    return s.rumble_on && s.mode != kHapticOff && !s.running;
}

// Scales one side's target and hands it to the active engine or dsp. The game's values and the
// test pulse both come through here; a pad other than 0 or a side outside 0 and 1 is ignored.
void push_haptic_target(int pad, int side, float a_lo, float f_lo, float a_hi, float f_hi) {
    Haptics& s = h();
    if (pad != 0 || side < 0 || side > 1 || s.mode == kHapticOff) return;
    if (!s.rumble_on) {
        send_silence();
        return;
    }
    uint8_t backend = s.backend;
    if (backend != kBackendHdPackets && backend != kBackendDualSenseUsb) return;
    float factor = haptic_strength_factor();
    // Clamped after scaling: 0.8 with a factor of 1.5 would be 1.2 and becomes 1.
    a_lo = std::clamp(a_lo * factor, 0.0f, 1.0f);
    a_hi = std::clamp(a_hi * factor, 0.0f, 1.0f);
    // Written as a negated comparison so that NaN is replaced too, along with zero and negative
    // frequencies.
    if (!(f_lo > 0)) f_lo = 160;
    if (!(f_hi > 0)) f_hi = 320;
    float top = std::max(a_lo, a_hi);
    if (top > 0) {
        ++s.nonzero;
        if (top > s.nonzero_peak) s.nonzero_peak = top;
    }
    s.level = top;
    ++s.values;
    // The backend may have been stopped since the check above. push_to_engine looks at the
    // pointers again under this lock and then drops the value.
    std::lock_guard<std::mutex> lock(s.engine_mutex);
    uint64_t now_us = now_ns() / 1000;
    push_to_engine(s, side, a_lo, f_lo, a_hi, f_hi, now_us);
    s.sides[side].last_us = now_us;
    s.sides[side].zero_sent = false;
}

void set_haptic_settings(uint8_t mode, int32_t strength, double gain, bool rumble_on) {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.settings_mutex);
    bool was_on = s.rumble_on;
    uint8_t was_mode = s.mode;
    s.mode = mode;
    // Any negative value becomes -1 and larger ones stop at 100, so 150 is stored as 100.
    s.strength = strength < 0 ? -1 : std::min(strength, 100);
    s.gain = float(std::clamp(gain, 0.0, 2.0));
    s.rumble_on = rumble_on;
    // Strength and gain are read at each push, so a change to them alone needs no restart and does
    // not interrupt the haptics.
    if (was_on == rumble_on && was_mode == mode) return;
    stop_haptic_backends();
    if (mode == kHapticOff) {
        set_status("vibration is off");
        log_message(LOG_INFO, "haptic", "mode %s: no backend, the pad does not vibrate", "off");
    } else if (rumble_on) {
        start_haptic_backend();
    } else {
        set_status("[pad] rumble is off: nothing is sent to the pad");
        log_message(LOG_INFO, "haptic", "mode %s: [pad] rumble is off, the pad does not vibrate",
                    mode_name(mode));
    }
}

void choose_haptic_pad(uint32_t id) {
    Haptics& s = h();
    SDL_Joystick* j = SDL_JoystickFromInstanceID(SDL_JoystickID(id));
    // An id that SDL has not open changes nothing; the current pad keeps its backend.
    if (!j) return;
    uint16_t vendor = SDL_JoystickGetVendor(j), product = SDL_JoystickGetProduct(j);
    const char* name = SDL_JoystickName(j);
    SDL_JoystickPowerLevel power = SDL_JoystickCurrentPowerLevel(j);
    std::lock_guard<std::mutex> lock(s.settings_mutex);
    {
        std::lock_guard<std::mutex> pad_lock(s.pad_mutex);
        if (s.pad.present && s.pad.id != id) return; // the first pad stays until it is removed
    }
    stop_haptic_backends();
    PadRecord pad;
    pad.present = true;
    pad.id = id;
    pad.joystick = j;
    pad.dualsense = (vendor == 0x054C && (product == 0x0CE6 || product == 0x0DF2)) ||
                    (name && std::strstr(name, "DualSense"));
    pad.console_hd = vendor == 0x057E && (product == 0x2006 || product == 0x2007 || product == 0x2009);
    // SDL2 reports no connection state: a battery level means the pad runs on its own power.
    pad.wireless = power != SDL_JOYSTICK_POWER_WIRED && power != SDL_JOYSTICK_POWER_UNKNOWN;
    std::snprintf(pad.name, sizeof pad.name, "%s", name ? name : "controller");
    {
        std::lock_guard<std::mutex> pad_lock(s.pad_mutex);
        s.pad = pad;
    }
    // Started after the record is stored, because the choice of backend is made from it.
    start_haptic_backend();
}

void release_haptic_pad(uint32_t id) {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.settings_mutex);
    {
        std::lock_guard<std::mutex> pad_lock(s.pad_mutex);
        if (!s.pad.present || s.pad.id != id) return;
    }
    // Stopped while the record still holds the joystick, which the neutral packet needs.
    stop_haptic_backends();
    std::lock_guard<std::mutex> pad_lock(s.pad_mutex);
    s.pad = PadRecord{};
}

void reset_rumble_state() {
    Haptics& s = h();
    {
        std::lock_guard<std::mutex> lock(s.settings_mutex);
        stop_haptic_backends();
        // Locked only after the stop, which takes the pad mutex itself; a std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard<std::mutex> pad_lock(s.pad_mutex);
        s.pad = PadRecord{};
    }
    s.level = 0;
    s.pulse_deadline = 0;
}

bool test_haptic_pulse() {
    Haptics& s = h();
    bool thread;
    {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        thread = s.thread != nullptr;
    }
    if (s.mode == kHapticOff || !s.rumble_on || !s.running || !thread) return false;
    // Only sets the end time, 400 ms ahead; the haptics thread does the pushing, which is why a
    // missing thread was refused above.
    s.pulse_deadline = now_ns() + 400000000ull;
    return true;
}

// Collects the fields under separate locks, so a change made meanwhile can show in some of them
// and not in others.
HapticsStatus haptics_status() {
    Haptics& s = h();
    HapticsStatus out;
    {
        std::lock_guard<std::mutex> lock(s.library_mutex);
        out.library_loaded = s.lib.loaded;
    }
    out.mode = s.mode;
    out.backend = s.backend;
    out.running = s.running;
    // No haptic backend of ours drives the pad, but the standard rumble does: that is what it uses.
    if (out.backend == kBackendNone && standard_rumble_allowed()) {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        if (s.pad.present) out.backend = kBackendStandard;
    }
    {
        std::lock_guard<std::mutex> lock(s.pad_mutex);
        // Without a pad this reads true, because an empty record is not marked wireless.
        out.wired = !s.pad.wireless;
        // Reads as many bytes as the destination holds, so that array must not be larger than the
        // record's 64.
        std::memcpy(out.pad_name, s.pad.name, sizeof out.pad_name);
    }
    std::snprintf(out.status, sizeof out.status, "%s", status_text().c_str());
    out.level = s.level;
    out.values = s.values;
    out.packets = s.packets;
    return out;
}

void set_haptics_library_folder(const std::string& folder) {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.library_mutex);
    // Takes effect at the next load attempt. Once one has been made, reset_haptics_library must
    // come first.
    s.folder = folder;
}

void reset_haptics_library() {
    Haptics& s = h();
    std::lock_guard<std::mutex> lock(s.library_mutex);
    // Backends must be stopped before this, because a live engine or dsp needs the library's code
    // to be destroyed. The chosen folder is kept for the next load.
    if (s.lib.handle) platform::close_library(s.lib.handle);
    s.lib = Library{};
}

} // namespace zelk::hid
