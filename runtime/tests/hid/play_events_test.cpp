// The play-event ring, the binding mapper under each trigger and the event router, on a fake
// clock (times are plain nanosecond numbers handed in).
#include "hid/focus_mute.h"
#include "hid/input_mapper.h"
#include "hid/play_event.h"
#include "hid/play_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zelk::hid;

namespace {

// Every time here is in nanoseconds, so millisecond settings are multiplied by kMs before they are
// compared. T0 is 1000 ms, further from zero than the longest window used below (300 ms), so a
// timestamp still at zero cannot pass for a recent one.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t T0 = 1000 * kMs;
// A key becomes a BoundInput as {1, code}. The bindings below write mouse buttons as {2, button}
// and wheel directions as {3, 1} or {3, -1}.
constexpr uint32_t kA = 4, kB = 5, kC = 6, kD = 7, kReturn = 40, kEscape = 41, kF2 = 59;

// Profile 0 is the common one. An ms of 0 leaves the timing to the settings: the hold binding in
// TriggersOnAFakeClock passes none and turns active at the default 250 ms.
Binding key_binding(uint32_t sc, uint8_t action, uint8_t trigger = kTriggerPress, uint8_t profile = 0,
                    int32_t ms = 0) {
    return Binding{{1, int32_t(sc)}, profile, action, trigger, ms};
}

// The order of the list matters, because a binding's position in it is the index that active(),
// matching_bindings() and held_list() work with.
PlaySettings settings_with(std::vector<Binding> bindings) {
    PlaySettings s;
    s.bindings = std::move(bindings);
    return s; // tap 200, hold 250, double 300, pulse 80
}

// Takes the mapper's mutex around the query. A test that already holds that mutex must call
// binding_active itself, since one thread cannot lock a std::mutex twice.
bool active(InputMapper& m, size_t i, uint64_t now) {
    std::lock_guard<std::mutex> lock(m.mutex());
    return m.binding_active(i, now);
}

} // namespace

TEST(PlayEventRing, KeepsTheNewestRecordsAndCountsDrops) {
    auto ring = std::make_unique<PlayEventRing>();
    // The loop index serves as the timestamp, so each record can be recognised later. The ring
    // holds 4096 records, so push number 4097 throws out timestamp 0 and leaves 1 to 4096.
    for (uint64_t i = 0; i < 4097; ++i)
        ring->push(make_plain_event(kEvClose, i));
    EXPECT_EQ(ring->dropped(), 1u);
    EXPECT_EQ(ring->pushed(), 4097u);
    // A null buffer or a zero count returns 0 and must also consume nothing: the drain below still
    // has to find 4096 records.
    EXPECT_EQ(ring->take(nullptr, 5), 0u);
    PlayEvent batch[128];
    EXPECT_EQ(ring->take(batch, 0), 0u);
    std::vector<uint64_t> seen;
    size_t n;
    // An empty ring is reported as 0, which ends the loop. Here 4096 records make 32 full batches
    // of 128, and the next call returns 0.
    while ((n = ring->take(batch, 128)) != 0)
        for (size_t i = 0; i < n; ++i)
            seen.push_back(batch[i].timestamp);
    ASSERT_EQ(seen.size(), 4096u);
    EXPECT_EQ(seen.front(), 1u);
    EXPECT_EQ(seen.back(), 4096u);
    // The size and the two ends could be right with records swapped or repeated in between, so
    // neighbours are compared too, across the point where the ring wraps.
    for (size_t i = 1; i < seen.size(); ++i)
        ASSERT_EQ(seen[i], seen[i - 1] + 1);
}

TEST(PlayEventRing, RecordLayoutAndTextCut) {
    // The record is read as raw bytes, not through its fields, so a moved field or changed padding
    // shows up. Bit 8 of the modifiers lands in byte 3 because it belongs to the second byte of a
    // little-endian value that starts at byte 2.
    PlayEvent k = make_key_event(true, 40, 13, kModLeftAlt, true, 77);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&k);
    EXPECT_EQ(bytes[0], kEvKeyDown);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[3], 0x01); // Alt bit 8
    EXPECT_EQ(bytes[16], 40);
    EXPECT_EQ(bytes[20], 13);
    // 14 ASCII bytes then a two-byte character: the character does not fit in 15.
    PlayEvent t = make_text_event("abcdefghijklmn\xc3\xa9xyz", 0);
    // Building a std::string from a pointer reads up to the first zero byte, so this also requires
    // a terminator straight after the cut.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.payload)), "abcdefghijklmn");
    // One ASCII byte fewer: 13 + 2 = 15, so the two-byte character just fits and is kept whole.
    // Cutting by bytes alone would leave half a character in the case above.
    PlayEvent u = make_text_event("abcdefghijklm\xc3\xa9xyz", 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.payload)), "abcdefghijklm\xc3\xa9");
}

// Each trigger has a key of its own, so the parts do not disturb each other and can all start
// again at T0, even though that sets the clock back between them.
TEST(InputMapper, TriggersOnAFakeClock) {
    InputMapper m(settings_with({
                      key_binding(kA, 1, kTriggerTap),
                      key_binding(kB, 2, kTriggerHold),
                      key_binding(kC, 3, kTriggerToggle),
                      key_binding(kD, 4, kTriggerDoubleTap),
                  }),
                  1);
    // Tap inside tap_ms pulses for exactly pulse_ms.
    m.key_input(kA, true, T0);
    // The pulse runs from the release, not from the press: 199 + 80 = 279 ms. Its end is
    // exclusive, so it is still active one nanosecond before 279 ms and over at 279 ms.
    m.key_input(kA, false, T0 + 199 * kMs);
    EXPECT_TRUE(active(m, 0, T0 + 199 * kMs));
    EXPECT_TRUE(active(m, 0, T0 + 279 * kMs - 1));
    EXPECT_FALSE(active(m, 0, T0 + 279 * kMs));
    // Released later than tap_ms: no pulse.
    m.key_input(kA, true, T0 + 1000 * kMs);
    m.key_input(kA, false, T0 + 1201 * kMs);
    EXPECT_FALSE(active(m, 0, T0 + 1201 * kMs));
    // Hold: active exactly at hold_ms.
    m.key_input(kB, true, T0);
    // No input arrives between these two queries. The hold is worked out from the press time and
    // the time handed in, so asking later is enough to see it turn active.
    EXPECT_FALSE(active(m, 1, T0 + 250 * kMs - 1));
    EXPECT_TRUE(active(m, 1, T0 + 250 * kMs));
    m.key_input(kB, false, T0 + 300 * kMs);
    EXPECT_FALSE(active(m, 1, T0 + 400 * kMs));
    // Toggle flips on every press, not on repeats or releases.
    m.key_input(kC, true, T0);
    // key_input has no repeat flag. A second press without a release in between is taken as a
    // repeat because the key is already down, so the toggle does not flip back.
    m.key_input(kC, true, T0 + kMs);
    EXPECT_TRUE(active(m, 2, T0 + 2 * kMs));
    m.key_input(kC, false, T0 + 3 * kMs);
    EXPECT_TRUE(active(m, 2, T0 + 4 * kMs));
    m.key_input(kC, true, T0 + 5 * kMs);
    EXPECT_FALSE(active(m, 2, T0 + 6 * kMs));
    // Doubletap: the first press ever cannot; a second within double_ms of the release does,
    // while held.
    m.key_input(kD, true, T0);
    EXPECT_FALSE(active(m, 3, T0 + kMs));
    m.key_input(kD, false, T0 + 50 * kMs);
    // The gap is measured from the last release, not the last press, and its limit is inclusive:
    // 350 - 50 = 300 ms still counts as a double tap.
    m.key_input(kD, true, T0 + 350 * kMs);
    EXPECT_TRUE(active(m, 3, T0 + 351 * kMs));
    m.key_input(kD, false, T0 + 400 * kMs);
    EXPECT_FALSE(active(m, 3, T0 + 401 * kMs));
    m.key_input(kD, true, T0 + 701 * kMs); // 301 ms after the release
    EXPECT_FALSE(active(m, 3, T0 + 702 * kMs));
}

TEST(InputMapper, ProfilesMenuCursorAndWheel) {
    PlaySettings s = settings_with({
        key_binding(kA, 1),                   // common
        key_binding(kA, 0, kTriggerPress, 3), // none in the map profile hides it
        {{2, 1}, 0, 5, kTriggerPress, 0},     // left click
        {{3, 1}, 0, 6, kTriggerToggle, 0},    // wheel up toggles
        {{3, -1}, 0, 7, kTriggerPress, 0},    // wheel down pulses
    });
    InputMapper m(s, 1);
    {
        // The lock lives in its own block so that it is gone before wheel_input and active() are
        // called further down.
        std::lock_guard<std::mutex> lock(m.mutex());
        EXPECT_EQ(m.matching_bindings(1, {1, int32_t(kA)}), std::vector<size_t>{0});
        // Profile 3 binds A itself, to action 0, so the common binding is hidden. The list comes
        // back empty because the binding to action 0 is not reported either.
        EXPECT_TRUE(m.matching_bindings(3, {1, int32_t(kA)}).empty());
        // The left click is a common binding, yet it does not match in profiles 3 and 4. Profile 2
        // below shows that the same binding works elsewhere.
        EXPECT_TRUE(m.matching_bindings(3, {2, 1}).empty());
        EXPECT_TRUE(m.matching_bindings(4, {2, 1}).empty());
        EXPECT_EQ(m.matching_bindings(2, {2, 1}), std::vector<size_t>{2});
    }
    // A wheel step counts as a complete press. Two steps up therefore flip the toggle on and off
    // again, with no release between them.
    m.wheel_input(1, T0);
    EXPECT_TRUE(active(m, 3, T0));
    m.wheel_input(1, T0 + kMs);
    EXPECT_FALSE(active(m, 3, T0 + kMs));
    // The wheel has no release that could end a press binding, so a step gives a pulse of pulse_ms
    // instead: active at 79 ms, over at 80 ms.
    m.wheel_input(-1, T0);
    EXPECT_TRUE(active(m, 4, T0 + 79 * kMs));
    EXPECT_FALSE(active(m, 4, T0 + 80 * kMs));

    // A key held across a switch to a profile where it means something else stops counting.
    m.key_input(kA, true, T0);
    EXPECT_TRUE(active(m, 0, T0));
    m.set_binding_context(3, T0 + kMs);
    // Going back to profile 1 does not revive the press, though A has its first meaning again.
    // Only the release at 4 ms and the new press at 5 ms make it count.
    m.set_binding_context(1, T0 + 2 * kMs);
    EXPECT_FALSE(active(m, 0, T0 + 3 * kMs));
    m.key_input(kA, false, T0 + 4 * kMs);
    m.key_input(kA, true, T0 + 5 * kMs);
    EXPECT_TRUE(active(m, 0, T0 + 5 * kMs));
}

TEST(InputMapper, PulsesSlotsAndFocusLoss) {
    PlaySettings s = settings_with(
        {key_binding(kA, 23), key_binding(kB, 1, kTriggerTap), key_binding(kC, 2, kTriggerToggle)});
    InputMapper m(s, 1);
    std::vector<uint8_t> slot_calls;
    // The handler runs inside key_input and queues through the _locked variant without taking the
    // mutex itself. The plain queue_action_pulse further down is called from outside, with no lock
    // held. A length of 0 means pulse_ms in both.
    m.set_slot_action_handler([&](InputMapper& mm, uint8_t action, uint64_t now) {
        slot_calls.push_back(action);
        mm.queue_action_pulse_locked(action, now, 0);
    });
    m.key_input(kA, true, T0);
    EXPECT_EQ(slot_calls, std::vector<uint8_t>{23});
    m.key_input(kA, true, T0 + kMs); // repeat
    EXPECT_EQ(slot_calls.size(), 1u);
    // This asks for T0 as well, but the first pulse has that place. It is moved behind it with a
    // gap of one pulse length: 0 to 80 ms, then 160 to 240 ms.
    m.queue_action_pulse(9, T0, 0);
    {
        std::lock_guard<std::mutex> lock(m.mutex());
        ASSERT_EQ(m.pulses().size(), 2u);
        const uint64_t L = 80 * kMs;
        EXPECT_EQ(m.pulses()[0].start, T0);
        EXPECT_EQ(m.pulses()[0].end, T0 + L);
        EXPECT_EQ(m.pulses()[1].start, T0 + 2 * L);
        EXPECT_EQ(m.pulses()[1].end, T0 + 3 * L);
    }
    // Slot reports: ignored while pulses are queued and within 300 ms of the last pulse end.
    m.set_slot_state(2, 0, T0);
    EXPECT_EQ(m.current_slot, 0u);
    EXPECT_EQ(m.slot_mask, 15u);
    m.key_input(kB, true, T0);
    m.key_input(kB, false, T0 + kMs);
    m.key_input(kC, true, T0);
    // Drops held keys, running tap pulses and the queue together. B's tap pulse would have lasted
    // until 81 ms, so finding it inactive at 2 ms shows that it was cleared and did not run out.
    m.release_all_inputs(T0 + 2 * kMs);
    EXPECT_FALSE(active(m, 0, T0 + 2 * kMs));
    EXPECT_FALSE(active(m, 1, T0 + 2 * kMs));
    EXPECT_TRUE(active(m, 2, T0 + 2 * kMs)); // a toggle stays toggled
    {
        std::lock_guard<std::mutex> lock(m.mutex());
        EXPECT_TRUE(m.pulses().empty());
    }
    // The queue is empty by now, yet the quiet time still counts from the end planned for the last
    // pulse, 240 ms. A report at 539 ms is ignored and one at 540 ms is taken.
    m.set_slot_state(2, 0x13, T0 + 3 * 80 * kMs + 299 * kMs);
    EXPECT_EQ(m.current_slot, 0u);
    m.set_slot_state(2, 0x13, T0 + 3 * 80 * kMs + 300 * kMs);
    EXPECT_EQ(m.current_slot, 2u);
    // Only the low four bits of the mask are kept: 0x13 is 10011 in binary, which leaves 0011, or
    // 3.
    EXPECT_EQ(m.slot_mask, 3u);
}

// Without a second argument the mapper starts in profile 4. held_list() gives indices 1 and 2
// although no key is down, so it names the bindings in force, not the ones being pressed.
TEST(InputMapper, NewMapperStartsInTheMenuProfileWithSetAWhole) {
    InputMapper m(settings_with(
        {key_binding(kA, 1), key_binding(kB, 2, kTriggerTap), key_binding(kA, 3, kTriggerPress, 4)}));
    EXPECT_EQ(m.active_binding_profile(), 4);
    std::lock_guard<std::mutex> lock(m.mutex());
    EXPECT_EQ(m.current_slot, 0u);
    EXPECT_EQ(m.slot_mask, 15u);
    ASSERT_EQ(m.states().size(), 3u);
    for (const auto& st : m.states())
        EXPECT_EQ(st.toggled | st.double_active | st.held | st.pulse_end, 0u);
    // The menu profile's own binding of A hides the common one.
    EXPECT_EQ(m.held_list(), (std::vector<size_t>{1, 2}));
}

// Actions 31 and 32 are never queued as they are. They pick an index among the mask's set bits,
// wrapping at the ends, and queue 23 plus that index: from 0 with mask 15, action 32 wraps to 3
// and queues 26.
TEST(InputMapper, SelectionActionsStepThroughSetA) {
    struct Case {
        uint32_t index, mask;
        uint8_t action;
        uint8_t queued;
        uint32_t index_after;
    } cases[] = {
        {0, 15, 31, 24, 1},     {0, 15, 32, 26, 3},     // next and previous of four
        {1, 0b1001, 31, 26, 3}, {1, 0b1001, 32, 23, 0}, // only entries 0 and 3 selectable
        {1, 0b0010, 31, 24, 1}, {1, 0b0010, 32, 24, 1}, // nowhere to go: stays on entry 1
        {2, 0b0100, 31, 25, 2},                         // the mask is taken as it is
        {2, 15, 29, 29, 2},     {2, 15, 26, 26, 3},     // "set_b_3" keeps the index, "set_a_4" sets 3
        {1, 15, 9, 9, 1},                               // other actions queue unchanged
    };
    for (const Case& c : cases) {
        InputMapper m(settings_with({}));
        std::lock_guard<std::mutex> lock(m.mutex());
        m.current_slot = c.index;
        m.slot_mask = c.mask;
        // This is the free function, called with the mutex already held, unlike the member of the
        // same name. The mapper is new for each case, so exactly one pulse can be in the queue.
        queue_action_pulse(m, c.action, T0);
        ASSERT_EQ(m.pulses().size(), 1u);
        // The action is an 8-bit number, which a stream would print as a character, hence the cast
        // to int.
        EXPECT_EQ(m.pulses()[0].action, c.queued) << int(c.action) << " from " << c.index;
        EXPECT_EQ(m.current_slot, c.index_after) << int(c.action) << " from " << c.index;
    }
}

TEST(InputMapper, EdgesQueuePulsesWithAGapAndTheWheelObeysItsSwitch) {
    InputMapper m(settings_with({key_binding(kA, 27)}));
    // Three presses and releases at the same instant must not melt into one. They are laid out as
    // 0 to 80, 160 to 240 and 320 to 400 ms, which is why last_pulse_end is 400 ms.
    for (int i = 0; i < 3; ++i) {
        m.key_input(kA, true, T0);
        m.key_input(kA, false, T0);
    }
    {
        std::lock_guard<std::mutex> lock(m.mutex());
        ASSERT_EQ(m.pulses().size(), 3u);
        const uint64_t L = 80 * kMs;
        for (uint64_t i = 0; i < 3; ++i) {
            EXPECT_EQ(m.pulses()[i].start, T0 + 2 * i * L);
            EXPECT_EQ(m.pulses()[i].end, T0 + (2 * i + 1) * L);
        }
        EXPECT_EQ(m.last_pulse_end, T0 + 400 * kMs);
        EXPECT_EQ(m.rise_count(27), 3u);
    }
    for (bool cycles : {false, true}) {
        PlaySettings s = settings_with({{{3, 1}, 0, 31, kTriggerPress, 0}, key_binding(kB, 31)});
        // With wheel_cycles off, a wheel step bound to action 31 is still counted as an edge but
        // queues nothing. The key bound to the same action ignores the switch, so the totals at
        // the end are 1 and 2.
        s.mouse.wheel_cycles = cycles;
        InputMapper w(s);
        w.wheel_input(1, T0);
        {
            std::lock_guard<std::mutex> lock(w.mutex());
            EXPECT_EQ(w.pulses().size(), cycles ? 1u : 0u);
            EXPECT_EQ(w.rise_count(31), 1u) << "the edge counts either way";
        }
        w.key_input(kB, true, T0 + kMs);
        std::lock_guard<std::mutex> lock(w.mutex());
        EXPECT_EQ(w.pulses().size(), cycles ? 2u : 1u) << "a key binding always pulses";
    }
}

namespace {

// Feeds events straight into handle_play_event, with a real mapper behind the host and hooks that
// note their names in calls. The host holds only a raw pointer to the mapper, and mapper is
// declared first so that it is destroyed after the host.
struct RouterFixture : ::testing::Test {
    std::unique_ptr<InputMapper> mapper;
    std::unique_ptr<PlayHost> host = std::make_unique<PlayHost>();
    std::vector<std::string> calls;
    bool overlay = false, overlay_consumes = false, overlay_visible = false;

    void SetUp() override {
        // The tests refer to these by index: 0 is A, 1 Return, 2 the wheel toggle, 3 mouse button
        // 2 and 4 F2.
        PlaySettings s = settings_with({key_binding(kA, 1),
                                        key_binding(kReturn, 2),
                                        {{3, 1}, 0, 3, kTriggerToggle, 0},
                                        {{2, 2}, 0, 4, kTriggerPress, 0},
                                        key_binding(kF2, 5)});
        mapper = std::make_unique<InputMapper>(s, 1);
        host->mapper = mapper.get();
        // The inner lambda keeps only the pointer it is given, so names must be string literals or
        // otherwise outlive the hooks.
        auto rec = [this](const char* name) { return [this, name] { calls.push_back(name); }; };
        host->hooks.toggle_fullscreen = rec("fullscreen");
        host->hooks.toggle_fps_display = rec("fps");
        host->hooks.end_run_window_closed = rec("closed");
        host->hooks.window_state_changed = rec("window");
        host->hooks.reset_jc2_mouse_feed = rec("jc2reset");
    }
    // Tests that skip this call run the router with both overlay hooks unset. The hooks read the
    // flags when called, so a test can change them between events.
    void with_overlay() {
        host->hooks.overlay_route = [this](const PlayEvent&) { return overlay_consumes; };
        host->hooks.overlay_visible = [this] { return overlay_visible; };
    }
    void send(const PlayEvent& e, uint64_t now = T0) { handle_play_event(*host, e, now); }
    // Any code other than kA reads index 1, so this is meant for A and Return only.
    bool held(uint32_t sc) { return active(*mapper, sc == kA ? 0 : 1, T0 + 10 * kMs); }
};

} // namespace

TEST_F(RouterFixture, AltEnterNeverReachesTheMapperPlainEnterDoes) {
    send(make_key_event(true, kReturn, 13, kModRightAlt, false, 0));
    send(make_key_event(true, kReturn, 13, kModRightAlt, true, 0));
    // Two events, one call: the repeat is swallowed without switching fullscreen a second time.
    EXPECT_EQ(calls, (std::vector<std::string>{"fullscreen"}));
    EXPECT_FALSE(held(kReturn));
    send(make_key_event(true, kReturn, 13, 0, false, 0));
    EXPECT_TRUE(held(kReturn));
    EXPECT_EQ(host->last_input_device, 1);
}

TEST_F(RouterFixture, CaptureTakesInputsAndEscapeCancels) {
    struct Case {
        PlayEvent event;
        bool captured;
        BoundInput input;
    };
    const Case cases[] = {
        {make_key_event(true, kA, 'a', 0, false, 0), true, {1, int32_t(kA)}},
        {make_button_event(true, 4, 1, 0, 0, 0, 0), true, {2, 4}},
        {make_wheel_event(0, -0.5f, 0), true, {3, -1}},
        {make_key_event(true, kEscape, 27, 0, false, 0), false, {}},
    };
    for (const Case& c : cases) {
        // One captured input ends the capture, so it is begun anew for each case. For the wheel
        // only the direction is kept: -0.5 gives {3, -1}.
        host->capture.begin();
        send(c.event);
        EXPECT_EQ(host->capture.state.load(), 0);
        BoundInput got;
        EXPECT_EQ(host->capture.take(got), c.captured);
        if (c.captured) {
            EXPECT_EQ(got, c.input);
        }
    }
    EXPECT_FALSE(held(kA)); // captures never reach the mapper
    // Repeats and releases are swallowed; a zero wheel and motion pass on.
    host->capture.begin();
    send(make_key_event(true, kA, 'a', 0, true, 0));
    send(make_key_event(false, kA, 'a', 0, false, 0));
    send(make_wheel_event(1, 0, 0));
    // State 1 means the capture is still waiting. A repeat must not end it, or a key already held
    // when the capture began would be taken at once.
    EXPECT_EQ(host->capture.state.load(), 1);
    EXPECT_EQ(host->totals.wheel_x, 1.0f);
}

TEST_F(RouterFixture, WheelStepsRoundToTheNearestWholeNumberAtLeastOne) {
    // 2.6 rounds to 3, an odd number of flips, so the toggle ends up on. 0.2 would round to 0 but
    // is raised to 1, which turns it off again.
    host->menu_cursor = false;
    send(make_wheel_event(0, 2.6f, 0)); // 3 steps: toggled, untoggled, toggled
    EXPECT_TRUE(active(*mapper, 2, T0));
    send(make_wheel_event(0, 0.2f, 0)); // 1 step
    EXPECT_FALSE(active(*mapper, 2, T0));
    // The map profile with the menu cursor turns the wheel into shoulder pulses.
    host->menu_cursor = true;
    mapper->set_binding_context(3, T0);
    // The wheel's own toggle binding is passed over here. One step queues action 38 for 160 ms,
    // twice the usual pulse_ms.
    send(make_wheel_event(0, 1, 0));
    std::lock_guard<std::mutex> lock(mapper->mutex());
    ASSERT_EQ(mapper->pulses().size(), 1u);
    EXPECT_EQ(mapper->pulses()[0].action, 38);
    EXPECT_EQ(mapper->pulses()[0].end - mapper->pulses()[0].start, 160 * kMs);
}

TEST_F(RouterFixture, OverlayOwnsKeysButReleasesStillReachTheMapper) {
    with_overlay();
    send(make_key_event(true, kA, 'a', 0, false, 0));
    EXPECT_TRUE(held(kA));
    // A went down before the overlay appeared. Its release has to get through, or the mapper would
    // go on treating A as held.
    overlay_visible = true;
    send(make_key_event(false, kA, 'a', 0, false, 0));
    EXPECT_FALSE(held(kA));
    send(make_key_event(true, kA, 'a', 0, false, 0));
    EXPECT_FALSE(held(kA));
    // The fps key: a fresh press toggles the counter; repeats and releases are swallowed.
    send(make_key_event(true, kF2, 0, 0, false, 0));
    send(make_key_event(true, kF2, 0, 0, true, 0));
    send(make_key_event(false, kF2, 0, 0, false, 0));
    EXPECT_EQ(calls, (std::vector<std::string>{"jc2reset", "fps"}));
    // The two hooks work separately: a hidden overlay that consumes the event also keeps the press
    // from the mapper.
    overlay_consumes = true;
    overlay_visible = false;
    send(make_key_event(true, kA, 'a', 0, false, 0));
    EXPECT_FALSE(held(kA));
}

TEST_F(RouterFixture, FocusLossReleasesEverythingAndMutesOnlyWhenAsked) {
    send(make_key_event(true, kA, 'a', 0, false, 0));
    send(make_button_event(true, 2, 1, 5, 6, 0, 0));
    send(make_motion_event(3, 4, 10, 20, false, 0));
    // The button number is the bit position, so button 2 gives 1 << 2 = 0x04.
    EXPECT_EQ(host->totals.held_mask, 0x04u);
    EXPECT_EQ(host->menu_pointer.x, 10.0f);
    EXPECT_TRUE(host->menu_pointer.moved);
    host->own_window = true;
    send(make_plain_event(kEvFocusLost, 0), T0 + kMs);
    EXPECT_FALSE(audio_muted_unfocused().load());
    EXPECT_FALSE(held(kA));
    EXPECT_FALSE(active(*mapper, 3, T0 + 10 * kMs));
    EXPECT_EQ(host->totals.held_mask, 0u);
    EXPECT_FALSE(host->menu_pointer.moved);
    host->mute_unfocused = true;
    // The first loss left the sound alone because mute_unfocused was off. The muted flag lives
    // outside the host, so the focus gain that follows also leaves it clear for later tests.
    send(make_plain_event(kEvFocusLost, 0));
    EXPECT_TRUE(audio_muted_unfocused().load());
    send(make_plain_event(kEvFocusGained, 0));
    EXPECT_FALSE(audio_muted_unfocused().load());
    send(make_plain_event(kEvClose, 0));
    // The close before this ran the hook and this one must not, so calls holds "closed" once.
    host->quit_on_close = false;
    send(make_plain_event(kEvClose, 0));
    EXPECT_EQ(calls, (std::vector<std::string>{"jc2reset", "window", "closed"}));
}

TEST(InputMapper, EvaluationPulsesSticksAndNewSettings) {
    PlaySettings s = settings_with({key_binding(kA, 4), key_binding(kB, 1)});
    s.console[4] = PadOutput{0, 1, 0, 0, 0};          // right on the left stick
    s.console[9] = PadOutput{1ull << 0, 0, 0, 0, 0};  // A
    s.console[10] = PadOutput{1ull << 1, 0, 0, 0, 0}; // B
    InputMapper m(s, 1);
    // Two pulses back to back: one evaluation with neither between them.
    m.queue_action_pulse(9, T0, 0);
    m.queue_action_pulse(10, T0, 0);
    EXPECT_EQ(m.evaluate_bindings(T0).buttons, 1u);
    EXPECT_EQ(m.evaluate_bindings(T0 + 79 * kMs).buttons, 1u);
    // The pulses cover 0 to 80 and 160 to 240 ms. The gap gives an evaluation with no button down,
    // without which two pulses of the same button would look like one long press.
    EXPECT_EQ(m.evaluate_bindings(T0 + 80 * kMs).buttons, 0u);
    EXPECT_EQ(m.evaluate_bindings(T0 + 160 * kMs).buttons, 2u);
    EXPECT_EQ(m.evaluate_bindings(T0 + 240 * kMs).buttons, 0u);
    // A stick binding at (1, 0) plus a map-cursor stick of (0, 1): length 1 on the diagonal.
    m.key_input(kA, true, T0);
    // The raw sum is (1, 1), of length 1.414. Dividing by that length gives 0.7071 on both axes
    // and keeps the stick inside its circle.
    m.map_cursor_left[1] = 1;
    InputMapper::Output out = m.evaluate_bindings(T0 + kMs);
    EXPECT_NEAR(out.ls_x, 0.70710678f, 1e-6);
    EXPECT_NEAR(out.ls_y, 0.70710678f, 1e-6);
    m.map_cursor_left[1] = 0;
    // New settings while A is held: A now means something else, so it waits for a release.
    PlaySettings changed = s;
    changed.bindings[0].action = 9;
    m.apply_mapper_settings(changed, T0 + 2 * kMs);
    EXPECT_EQ(m.evaluate_bindings(T0 + 3 * kMs).buttons, 0u);
    m.key_input(kA, false, T0 + 4 * kMs);
    m.key_input(kA, true, T0 + 5 * kMs);
    EXPECT_EQ(m.evaluate_bindings(T0 + 6 * kMs).buttons, 1u);
    // A key bound the same way in both profiles keeps working across a switch.
    PlaySettings both =
        settings_with({key_binding(kB, 10, kTriggerPress, 1), key_binding(kB, 10, kTriggerPress, 4)});
    both.console[10] = s.console[10];
    InputMapper m2(both, 1);
    // The key goes down under binding 0 and is judged under binding 1 after the switch. The
    // indices differ but action and trigger are the same, so the press carries over with no
    // release needed.
    m2.key_input(kB, true, T0);
    m2.set_binding_context(4, T0 + kMs);
    EXPECT_EQ(m2.evaluate_bindings(T0 + 2 * kMs).buttons, 2u);
}
