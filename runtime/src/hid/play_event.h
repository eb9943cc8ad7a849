#pragma once
// Host input on its way to the frame thread: the 32-byte PlayEvent record and the one ring that
// every producer (the SDL pump, the gamepad table, scripted input) appends to and the frame
// hook drains. A full ring drops its oldest record rather than block a producer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace zelk::hid {

enum PlayEventKind : uint8_t {
    kEvClose = 1,
    kEvKeyDown = 2,
    kEvKeyUp = 3,
    kEvText = 4,
    kEvMouseMotion = 5,
    kEvButtonDown = 6,
    kEvButtonUp = 7,
    kEvWheel = 8,
    kEvPadAdded = 9,
    kEvPadRemoved = 10,
    kEvPadButtonDown = 11,
    kEvPadButtonUp = 12,
    kEvPadAxis = 13,
    kEvPixelSize = 14,
    kEvFocusGained = 15,
    kEvFocusLost = 16,
    kEvMinimized = 17,
    kEvRestored = 18,
    kEvFullscreen = 19,
};

// SDL's modifier layout: the two Alt bits.
inline constexpr uint16_t kModLeftAlt = 0x0100, kModRightAlt = 0x0200;

struct PlayEvent {
    uint8_t kind = 0;
    uint8_t flag = 0;  // key repeat (2, 3), relative mouse (5), entered (19)
    uint16_t mods = 0; // kinds 2, 3, 6, 7
    uint32_t zero = 0;
    uint64_t timestamp = 0; // host event time, ns
    uint8_t payload[16] = {};

    template <class T> T get(size_t offset) const {
        T v;
        std::memcpy(&v, payload + (offset - 16), sizeof v);
        return v;
    }
    template <class T> void set(size_t offset, T v) { std::memcpy(payload + (offset - 16), &v, sizeof v); }

    // Field readers by kind (offsets of the record).
    uint32_t scancode() const { return get<uint32_t>(16); }
    uint32_t keycode() const { return get<uint32_t>(20); }
    uint8_t button() const { return payload[0]; }
    uint32_t pad_id() const { return get<uint32_t>(16); }
};
static_assert(sizeof(PlayEvent) == 32);

PlayEvent make_key_event(bool down, uint32_t scancode, uint32_t keycode, uint16_t mods, bool repeat,
                         uint64_t ts);
PlayEvent make_button_event(bool down, uint8_t button, uint8_t clicks, float x, float y, uint16_t mods,
                            uint64_t ts);
PlayEvent make_wheel_event(float horizontal, float vertical, uint64_t ts);
PlayEvent make_motion_event(float dx, float dy, float x, float y, bool relative, uint64_t ts);
PlayEvent make_pad_event(uint8_t kind, uint32_t pad_id, uint64_t ts);
// Text is cut to at most 15 bytes on a UTF-8 character boundary.
PlayEvent make_text_event(const char* text, uint64_t ts);
PlayEvent make_plain_event(uint8_t kind, uint64_t ts);

class PlayEventRing {
  public:
    static constexpr size_t kSlots = 4096;
    void push(const PlayEvent& event);
    // Takes up to n records, oldest first; null or 0 takes nothing.
    size_t take(PlayEvent* out, size_t n);
    uint64_t dropped() const;
    uint64_t pushed() const;
    size_t count() const;

  private:
    mutable std::mutex mutex_;
    PlayEvent slots_[kSlots];
    uint64_t head_ = 0, count_ = 0, dropped_ = 0, pushed_ = 0;
};

// The process's ring (static storage, never destroyed: producers may post while the process ends).
PlayEventRing& play_event_ring();
void push_play_event(const PlayEvent& event);
size_t take_play_events(PlayEvent* out, size_t n);

} // namespace zelk::hid
