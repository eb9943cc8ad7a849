// Rumble and haptics with real SDL2 (dummy drivers) and stand-in haptics libraries built by these
// tests: the library checks, HD Rumble packets to a test-made virtual console pad that accepts
// effects, the fall-back when a pad refuses them, and the strength settings.
#include "hid/haptics.h"
#include "hid/host_gamepads.h"
#include "hid/play_event.h"
#include "hid/virtual_pad.h"
#include "sdl_pads.h"
#include "services/hid/hid_state.h"
#include "support/log_capture.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace zelk::hid;

namespace {

// Checks which rumble path the haptics code picks for a pad. Most tests choose a library variant
// and attach a virtual pad, then compare the status, the log and, for one pad, the packets it
// received. Part of the work happens on the haptics thread, so such results are polled for and not
// read at once. The log capture is created on first use and shared by the whole suite; its lines
// pile up across tests, so an exact number is checked against a count taken beforehand.
qorn_test::LogCapture& log() {
    static qorn_test::LogCapture capture(
        zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "haptics");
    return capture;
}

using sdl_pads::pump_until;

// Waits for a state the haptics thread reaches (bounded only against a hang).
bool wait_for(const std::function<bool()>& done) {
    // At least a minute in all, as each of the 60000 rounds sleeps a millisecond or more; the
    // check after the loop catches a state reached during the last sleep.
    for (int i = 0; i < 60000; ++i) {
        if (done()) return true;
        SDL_Delay(1);
    }
    return done();
}

// The receiving end of a pad that accepts effects. SDL calls send on the thread that sends the
// effect, while the test reads packets on its own, hence the mutex. The object must outlive the
// attached joystick, whose userdata points to it.
struct EffectPad {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> packets;
    // Static because SDL takes a plain function pointer; the object comes back through user.
    // Returning 0 tells SDL the effect was accepted, and the bytes are copied because the buffer
    // belongs to the caller.
    static int SDLCALL send(void* user, const void* data, int size) {
        auto* pad = static_cast<EffectPad*>(user);
        std::lock_guard<std::mutex> lock(pad->mutex);
        const auto* bytes = static_cast<const uint8_t*>(data);
        pad->packets.emplace_back(bytes, bytes + size);
        return 0;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }
};

class Haptics : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        log();
        sdl_pads::start_sdl(0);
    }
    // The old library is dropped before the folder changes, so the next load looks in the new one:
    // "ok" means QUANDEL_DIR/quandel_ok.
    void use_library(const char* variant) {
        reset_rumble_state();
        reset_haptics_library();
        set_haptics_library_folder(std::string(QUANDEL_DIR) + "/quandel_" + variant);
        set_haptic_settings(kHapticAuto, -1, 1.0, true);
    }
    void TearDown() override {
        if (vpad_joystick()) {
            vpad_detach();
            // Waiting for the removal event keeps it from turning up in the next test's
            // pump_until.
            pump_until(SDL_CONTROLLERDEVICEREMOVED);
        }
        reset_rumble_state();
        PlayEvent batch[64];
        while (take_play_events(batch, 64)) {
        }
    }
};

} // namespace

TEST_F(Haptics, LibraryIsCheckedBeforeUse) {
    struct Case {
        const char* variant;
        const char* text;
        uint8_t loaded;
    };
    const std::string name = haptics_library_name();
    // The version has to match exactly: 0x000301 is refused although it is newer than the expected
    // 0x000300.
    const Case cases[] = {
        {"newer", "is version 0x000301, expected 0x000300: standard rumble only", 0},
        {"missing", "is missing entry points: standard rumble only", 0},
        {"absent", "not next to the executable (", 0},
        {"ok", "quandel 0.3.0 loaded", 1},
    };
    for (const Case& c : cases) {
        use_library(c.variant);
        ASSERT_TRUE(vpad_attach("xbox"));
        pump_until(SDL_CONTROLLERDEVICEADDED);
        EXPECT_TRUE(log().has(c.text)) << c.variant << "\n" << log().text();
        EXPECT_EQ(haptics_status().library_loaded, c.loaded) << c.variant;
        // An Xbox pad has no haptic backend: the standard rumble stays, and the status says so.
        EXPECT_EQ(haptics_status().backend, kBackendStandard);
        EXPECT_TRUE(standard_rumble_allowed());
        vpad_detach();
        pump_until(SDL_CONTROLLERDEVICEREMOVED);
    }
    EXPECT_TRUE(log().has(name + " is version 0x000301"));
    EXPECT_TRUE(log().has("has no haptic backend here: standard rumble in use"));
}

TEST_F(Haptics, WiredConsolePadGetsPacketsAndTheNeutralOneOnStop) {
    use_library("ok");
    EffectPad effects;
    SDL_VirtualJoystickDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.vendor_id = 0x057E;
    desc.product_id = 0x2009;
    desc.name = "test pad with effects";
    desc.userdata = &effects;
    desc.SendEffect = EffectPad::send;
    int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    uint32_t id = pump_until(SDL_CONTROLLERDEVICEADDED);
    HapticsStatus st = haptics_status();
    EXPECT_EQ(st.backend, kBackendHdPackets);
    EXPECT_STREQ(st.status, "sub-command 0x10 packets, on the wire");
    EXPECT_FALSE(standard_rumble_allowed());
    EXPECT_TRUE(log().has("pad \"test pad with effects\": mode auto -> backend HD Rumble packets; "
                          "sub-command 0x10 packets, on the wire"));

    VibrationValue v{0.5f, 0, 0.25f, 0};
    on_guest_vibration(0, 0, &v, nullptr);
    float lo, hi;
    standard_rumble_amplitudes(0, lo, hi);
    EXPECT_EQ(lo, 0.5f);
    EXPECT_EQ(hi, 0.25f);
    // The stand-in engine reports the left side's level in byte 2: 50 for 0.5.
    ASSERT_TRUE(wait_for([&] {
        // The lock is taken anew for each poll, so the sending thread can add packets in between.
        // The size is tested first because p[2] needs at least three bytes.
        std::lock_guard<std::mutex> lock(effects.mutex);
        for (const auto& p : effects.packets)
            if (p.size() == 10 && p[2] == 50) return true;
        return false;
    }));
    EXPECT_TRUE(test_haptic_pulse());
    // Switching off must send the neutral packet before it returns: the packets are inspected
    // right after, without a wait, and the last one has to be neutral.
    set_haptic_settings(kHapticOff, -1, 1.0, true);
    EXPECT_FALSE(test_haptic_pulse());
    {
        std::lock_guard<std::mutex> lock(effects.mutex);
        for (const auto& p : effects.packets)
            ASSERT_EQ(p.size(), 10u);
        const std::vector<uint8_t> neutral = {0x10, 0x00, 0x00, 0x01, 0x40, 0x40, 0x00, 0x01, 0x40, 0x40};
        EXPECT_EQ(effects.packets.back(), neutral);
    }
    EXPECT_EQ(haptics_status().backend, kBackendNone);
    EXPECT_TRUE(log().has("mode off: no backend, the pad does not vibrate"));
    // Detached here because TearDown only looks after the vpad, and effects goes out of scope with
    // the test.
    SDL_JoystickDetachVirtual(index);
    EXPECT_EQ(pump_until(SDL_CONTROLLERDEVICEREMOVED), id);
}

TEST_F(Haptics, APadThatRefusesPacketsFallsBackAfterThree) {
    use_library("ok");
    uint64_t packets_before = haptics_status().packets;
    size_t warned_before = log().count("the pad refused the HD Rumble packets");
    ASSERT_TRUE(vpad_attach("console")); // no effect callback: every packet is refused
    pump_until(SDL_CONTROLLERDEVICEADDED);
    ASSERT_TRUE(wait_for([] { return haptics_status().backend == kBackendStandard; }));
    EXPECT_STREQ(haptics_status().status,
                 "the pad refused the HD Rumble packets: the standard rumble is in use again");
    // Refused packets are not counted as sent, so the total stays where it was.
    EXPECT_EQ(haptics_status().packets, packets_before);
    EXPECT_TRUE(standard_rumble_allowed());
    EXPECT_EQ(log().count("the pad refused the HD Rumble packets"), warned_before + 1);
}

TEST_F(Haptics, StrengthAndScaleAreClamped) {
    struct Case {
        int32_t strength;
        double gain;
        float factor;
    };
    // A positive strength is a percentage capped at 100: 150 gives 1.0 and 40 gives 0.4. A
    // negative one leaves the gain to decide, held between 0 and 2: 3.0 gives 2.0 and -1.0 gives
    // 0.
    const Case cases[] = {
        {150, 1.0, 1.0f}, {40, 1.0, 0.4f}, {-5, 1.5, 1.5f}, {-5, 3.0, 2.0f}, {-1, -1.0, 0.0f}};
    for (const Case& c : cases) {
        set_haptic_settings(kHapticAuto, c.strength, c.gain, true);
        EXPECT_FLOAT_EQ(haptic_strength_factor(), c.factor) << c.strength << " " << c.gain;
    }
    set_haptic_settings(kHapticAuto, -1, 1.0, false);
    EXPECT_FALSE(standard_rumble_allowed());
    EXPECT_STREQ(haptics_status().status, "[pad] rumble is off: nothing is sent to the pad");
    EXPECT_TRUE(log().has("mode auto: [pad] rumble is off, the pad does not vibrate"));
    EXPECT_STREQ(haptic_backend_name(9), "none");
    EXPECT_STREQ(haptic_backend_name(4), "DualSense (Bluetooth)");
    set_haptic_settings(kHapticAuto, -1, 1.0, true);
}

TEST_F(Haptics, AWiredDualSenseLooksForItsAudioEndpoint) {
    use_library("ok");
    ASSERT_TRUE(vpad_attach("ps5"));
    pump_until(SDL_CONTROLLERDEVICEADDED);
    // The backend is chosen as soon as the pad is attached, before an endpoint is found. Until one
    // is, running stays false, the standard rumble stays allowed and a test pulse is refused.
    EXPECT_EQ(haptics_status().backend, kBackendDualSenseUsb);
    EXPECT_TRUE(
        log().has("mode auto -> backend DualSense haptics (USB); looking for the DualSense audio endpoint"));
    // SDL's dummy audio driver has no DualSense: the thread reports that and keeps the standard rumble.
    ASSERT_TRUE(wait_for([] {
        return std::string(haptics_status().status) ==
               "no DualSense audio endpoint yet: standard rumble in use";
    }));
    EXPECT_FALSE(haptics_status().running);
    EXPECT_TRUE(standard_rumble_allowed());
    EXPECT_FALSE(test_haptic_pulse());
}
