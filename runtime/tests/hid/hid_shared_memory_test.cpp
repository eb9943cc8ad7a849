// The hid shared memory after scripted passes, byte for byte: the block is dumped and a Python
// reader built from the block's published layout (not from our headers) checks every region.
// Also the input snapshot's defaults and the look-stick shaping.
#include "core/config.h"
#include "hid/input_source.h"
#include "hid/manual_input_source.h"
#include "hid/play_settings.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_shared_memory.h"
#include "services/hid/hid_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

using namespace zelk::hid;

namespace {

// Player 1 a Pro Controller with the left stick right of the threshold, player 2 a left
// Joy-Con holding A, the handheld pad (while docked) and an "other" pad that the supported set
// hides; two touches, a connected mouse and two keys with modifiers.
InputState scripted_input() {
    InputState in;
    in.pads[0].connected = 1;
    in.pads[0].style = 1;
    in.pads[0].left_x = 20000;
    in.pads[1].connected = 1;
    in.pads[1].style = 4;
    in.pads[1].buttons = 1;
    in.pads[1].color_main = 0xFF0000FF;
    in.pads[1].color_sub = 0xFF00FF00;
    in.pads[1].angular_velocity[2] = 0.5f;
    in.pads[kHandheldPadIndex].connected = 1;
    in.pads[kHandheldPadIndex].style = 2;
    in.pads[kOtherPadIndex].connected = 1;
    in.pads[kOtherPadIndex].style = 1;
    in.touch_count = 2;
    in.touches[0] = {7, 100, 200, 15, 15, 0};
    in.touches[1] = {8, 640, 360, 20, 25, 90};
    in.keyboard_keys[0] = 0x10;
    in.keyboard_keys[31] = 0x80;
    in.keyboard_modifiers = 0x3;
    in.mouse = {100, 50, 3, -4, 0, 1, 1, 1};
    return in;
}

uint64_t newest_sample(uint8_t* ring, uint64_t entry_size, size_t sample_word) {
    uint64_t e[0x298 / 8] = {};
    return lifo_read_newest(ring, entry_size, e) ? e[sample_word] : 0;
}

} // namespace

TEST(HidBlock, ScriptedPassesMatchThePublishedLayout) {
    HidState st;
    st.npad_active = st.debug_pad_active = st.touch_active = st.mouse_active = st.keyboard_active = true;
    const InputState in = scripted_input();
    ASSERT_TRUE(write_hid_pass(st, in, true));
    ASSERT_TRUE(write_hid_pass(st, in, true));
    st.supported_npads =
        1u << npad_position(0) | 1u << npad_position(0x20); // SetSupportedNpadIdType [0, 0x20]
    ASSERT_TRUE(write_hid_pass(st, in, true));
    EXPECT_TRUE(st.present[0]);
    EXPECT_FALSE(st.present[1]);
    EXPECT_FALSE(st.present[8]);

    const std::string dump = "hid_block.bin";
    {
        std::ofstream out(dump, std::ios::binary);
        out.write(reinterpret_cast<const char*>(st.shared_memory->address), kHidSharedMemorySize);
    }
    const std::string command = std::string("python3 ") + QORN_TEST_DIR + "/hid_block_reader.py " + dump;
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(HidBlock, NothingAdvancesWithoutAnAppletResourceAndNumbersContinue) {
    HidState st;
    st.npad_active = true;
    auto source = std::make_shared<ManualInputSource>();
    source->set_connected();
    set_input_source(source);
    st.applet_resources = 1;
    ASSERT_TRUE(run_hid_pass(st));
    ASSERT_TRUE(run_hid_pass(st));
    uint8_t* ring = npad_entry(reinterpret_cast<uint8_t*>(st.shared_memory->address), 0) + kNpadStateRings;
    EXPECT_EQ(newest_sample(ring, kNpadStateEntry, 1), 2u);
    st.applet_resources = 0;
    EXPECT_FALSE(run_hid_pass(st));
    EXPECT_EQ(newest_sample(ring, kNpadStateEntry, 1), 2u);
    st.applet_resources = 1;
    st.enabled = false;
    EXPECT_FALSE(run_hid_pass(st));
    st.enabled = true;
    ASSERT_TRUE(run_hid_pass(st));
    EXPECT_EQ(newest_sample(ring, kNpadStateEntry, 1), 3u);
    // A change of style rewrites the header and signals the style event once.
    InputState jc;
    jc.pads[0].connected = 1;
    jc.pads[0].style = 4;
    source->set_state(jc);
    st.style_events[0]->signalled.store(0);
    ASSERT_TRUE(run_hid_pass(st));
    EXPECT_EQ(st.style_events[0]->signalled.load(), 1);
    uint8_t* entry = npad_entry(reinterpret_cast<uint8_t*>(st.shared_memory->address), 0);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(entry + kNpadAssignmentMode), 1u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(entry + kNpadDeviceType), 0x10u);
    source->set_connected(); // back to a Pro Controller
    jc.pads[0].style = 1;
    source->set_state(jc);
    ASSERT_TRUE(run_hid_pass(st));
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(entry + kNpadAssignmentMode), 0u);
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(entry + kNpadDeviceType), 0x01u);
    set_input_source(nullptr);
}

TEST(InputSnapshot, WithoutASourcePlayerOneIsAnIdleProController) {
    InputState s;
    s.pads[3].connected = 1;
    read_input(s); // docked: the default operation mode
    EXPECT_EQ(s.pads[0].connected, 1);
    EXPECT_EQ(s.pads[0].style, 1);
    EXPECT_EQ(s.pads[0].acceleration[2], -1.0f);
    EXPECT_EQ(s.pads[0].at_rest, 1);
    for (int i = 1; i < kPadCount; ++i)
        EXPECT_EQ(s.pads[i].connected, 0) << i;
}

TEST(InputSnapshot, LookStickShaping) {
    struct Case {
        double sens;
        bool invert;
        int32_t x, y, want_x, want_y;
    };
    const Case cases[] = {
        {1.0, false, 32767, 32767, 23170, 23170}, // a full diagonal stays on the unit circle
        {1.0, true, 0, -32767, 0, 32767},         {10.0, false, 8000, 0, 24000, 0}, // as 3
        {0.1, false, 8000, 0, 2000, 0},                                             // as 0.25
        {2.0, false, -30000, 0, -32767, 0},
    };
    for (const Case& c : cases) {
        PlaySettings p;
        p.pad.look_sens = c.sens;
        p.pad.invert_y = c.invert;
        int32_t x = c.x, y = c.y;
        scale_look_stick(x, y, p);
        EXPECT_EQ(x, c.want_x) << c.sens << " " << c.x;
        EXPECT_EQ(y, c.want_y) << c.sens << " " << c.y;
    }
}

namespace {
// A source whose poll waits until the test lets it go, and that records its own end.
struct GatedSource : InputSource {
    std::atomic<bool>* polling;
    std::atomic<bool>* release;
    std::atomic<bool>* destroyed;
    GatedSource(std::atomic<bool>* p, std::atomic<bool>* r, std::atomic<bool>* d)
        : polling(p), release(r), destroyed(d) {}
    ~GatedSource() override { destroyed->store(true); }
    void poll(InputState& out) override {
        polling->store(true);
        while (!release->load())
            std::this_thread::yield();
        out.pads[2].connected = 1;
    }
};
} // namespace

TEST(InputSnapshot, ASourceReplacedDuringItsPollLivesUntilThePollReturns) {
    std::atomic<bool> polling{false}, release{false}, destroyed{false};
    set_input_source(std::make_shared<GatedSource>(&polling, &release, &destroyed));
    InputState got;
    std::thread reader([&] { read_input(got); });
    while (!polling.load())
        std::this_thread::yield();
    set_input_source(nullptr);
    EXPECT_FALSE(destroyed.load());
    release = true;
    reader.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(got.pads[2].connected, 1);
}
