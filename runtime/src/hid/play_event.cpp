/*
 * Builds the fixed-size input records and queues them between threads. Each maker starts from
 * with_kind and writes its values at record offsets, 16 being the first payload byte; a reader
 * must use the same offsets for that kind, since the record does not describe its own layout.
 * Records enter the one mutex-guarded ring through push_play_event and leave it in order through
 * take_play_events.
 */
#include "hid/play_event.h"

#include <new>

namespace zelk::hid {

namespace {
PlayEvent with_kind(uint8_t kind, uint64_t ts) {
    PlayEvent e;
    e.kind = kind;
    e.timestamp = ts;
    return e;
}
} // namespace

PlayEvent make_key_event(bool down, uint32_t scancode, uint32_t keycode, uint16_t mods, bool repeat,
                         uint64_t ts) {
    PlayEvent e = with_kind(down ? kEvKeyDown : kEvKeyUp, ts);
    e.flag = repeat ? 1 : 0;
    e.mods = mods;
    e.set<uint32_t>(16, scancode);
    e.set<uint32_t>(20, keycode);
    return e;
}

PlayEvent make_button_event(bool down, uint8_t button, uint8_t clicks, float x, float y, uint16_t mods,
                            uint64_t ts) {
    PlayEvent e = with_kind(down ? kEvButtonDown : kEvButtonUp, ts);
    e.mods = mods;
    // These two bytes are record offsets 16 and 17; the position starts at 20, so it is not where
    // wheel and motion events keep their first float.
    e.payload[0] = button;
    e.payload[1] = clicks;
    e.set<float>(20, x);
    e.set<float>(24, y);
    return e;
}

PlayEvent make_wheel_event(float horizontal, float vertical, uint64_t ts) {
    PlayEvent e = with_kind(kEvWheel, ts);
    e.set<float>(16, horizontal);
    e.set<float>(20, vertical);
    return e;
}

PlayEvent make_motion_event(float dx, float dy, float x, float y, bool relative, uint64_t ts) {
    PlayEvent e = with_kind(kEvMouseMotion, ts);
    e.flag = relative ? 1 : 0;
    e.set<float>(16, dx);
    e.set<float>(20, dy);
    e.set<float>(24, x);
    e.set<float>(28, y);
    return e;
}

PlayEvent make_pad_event(uint8_t kind, uint32_t pad_id, uint64_t ts) {
    PlayEvent e = with_kind(kind, ts);
    e.set<uint32_t>(16, pad_id);
    return e;
}

PlayEvent make_text_event(const char* text, uint64_t ts) {
    PlayEvent e = with_kind(kEvText, ts);
    size_t n = text ? std::strlen(text) : 0;
    // 15 leaves room for the terminator. With 14 ASCII bytes and then a two-byte character,
    // text[15] is a continuation byte, so n drops to 14 and the whole character is left out.
    if (n > 15) {
        n = 15;
        // Back up over continuation bytes so that no character is split.
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    if (n) std::memcpy(e.payload, text, n);
    e.payload[n] = 0;
    return e;
}

PlayEvent make_plain_event(uint8_t kind, uint64_t ts) {
    return with_kind(kind, ts);
}

void PlayEventRing::push(const PlayEvent& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When full, the oldest slot is given up and reused: head 0, count 4096 becomes head 1, count
    // 4095, and the write lands at (1 + 4095) % 4096 = 0.
    if (count_ == kSlots) {
        head_ = (head_ + 1) % kSlots;
        count_ = kSlots - 1;
        ++dropped_;
    }
    slots_[(head_ + count_) % kSlots] = event;
    ++count_;
    // Counts dropped records too.
    ++pushed_;
}

size_t PlayEventRing::take(PlayEvent* out, size_t n) {
    if (!out || n == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    size_t taken = n < count_ ? n : static_cast<size_t>(count_);
    for (size_t i = 0; i < taken; ++i)
        out[i] = slots_[(head_ + i) % kSlots];
    // Wraps like the reads: from head 4094, taking 4 reads slots 4094, 4095, 0 and 1 and leaves
    // head at 2.
    head_ = (head_ + taken) % kSlots;
    count_ -= taken;
    return taken;
}

uint64_t PlayEventRing::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}
uint64_t PlayEventRing::pushed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushed_;
}
size_t PlayEventRing::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

PlayEventRing& play_event_ring() {
    alignas(PlayEventRing) static unsigned char storage[sizeof(PlayEventRing)];
    static PlayEventRing* ring = new (storage) PlayEventRing();
    return *ring;
}

void push_play_event(const PlayEvent& event) {
    play_event_ring().push(event);
}
size_t take_play_events(PlayEvent* out, size_t n) {
    return play_event_ring().take(out, n);
}

} // namespace zelk::hid
