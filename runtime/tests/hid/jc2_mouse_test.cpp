// The Joy-Con 2 mouse through real IPC dispatch: the game's transfer memory in guest memory, the
// commands, and the update pass's decisions on a fake clock with a scripted mouse feed.
#include "../ipc/session_client.h"
#include "guest/address_space.h"
#include "guest/memory_regions.h"
#include "hid/jc2_mouse_feed.h"
#include "ipc/service_helpers.h"
#include "kernel/kobject.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_nmouse.h"
#include "services/hid/hid_registrar.h"
#include "services/hid/hid_state.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zelk::hid;

namespace {

constexpr uint64_t kMs = 1000000;

struct Sample {
    uint64_t sequence = 0, number = 0;
    int32_t x = 0, y = 0, w = 0, h = 0, wheel_x = 0, wheel_y = 0;
    uint32_t buttons = 0, attributes = 0;
};

class Jc2Mouse : public ::testing::Test {
  protected:
    ipctest::Client client;
    uint32_t hid = 0;
    uint64_t block = 0;
    uint64_t now = 1000 * kMs;

    void SetUp() override {
        zelk::services::register_hid();
        hid = client.connect("hid");
        ASSERT_NE(hid, 0u);
        clear_jc2_mouse_feed();
        jc2_wake_threshold() = 8.0f;
        block = ipctest::guest_alloc(0x9000);
        auto tm = std::make_shared<zelk::kernel::KTransferMemory>(block, 0x9000);
        ipctest::Extras e;
        e.copy_handles.push_back(zelk::ipc::make_handle(tm));
        std::vector<uint8_t> payload(32, 0);
        const uint64_t size = 36464;
        std::memcpy(payload.data() + 24, &size, 8);
        ASSERT_EQ(client.call(hid, 3139, payload, e).result, 0u); // InitializeNmouse(0, 0)
    }
    void TearDown() override { client.call(hid, 3131); }

    void pass() {
        HidState& s = hid_state();
        std::lock_guard<std::mutex> lock(s.lock);
        write_jc2_mouse_step(s, now);
    }
    void frame(bool active, float dx = 0, uint32_t presses = 0, float wheel = 0) {
        Jc2FrameRecord r;
        r.active = active;
        r.over_picture = true;
        r.motion_x = dx;
        r.distance = dx < 0 ? -dx : dx;
        r.pressed_buttons = presses;
        r.wheel_y = wheel;
        feed_jc2_mouse(r, 1.0, now);
    }
    Sample newest(int ring) {
        uint8_t* r = reinterpret_cast<uint8_t*>(block + kNmouseRings + ring * kNmouseRingStride);
        uint64_t e[kNmouseEntry / 8] = {};
        Sample s;
        if (!lifo_read_newest(r, kNmouseEntry, e)) return s;
        s.sequence = e[0];
        s.number = e[2];
        s.x = int32_t(e[3]);
        s.y = int32_t(e[3] >> 32);
        s.w = int32_t(e[4]);
        s.h = int32_t(e[4] >> 32);
        s.wheel_x = int32_t(e[5]);
        s.buttons = uint32_t(e[6]);
        s.attributes = uint32_t(e[6] >> 32);
        s.wheel_y = int32_t(e[7]);
        return s;
    }
    bool engaged() { return jc2_published().engaged; }
};

} // namespace

TEST_F(Jc2Mouse, BlockRangesAndPointerPosition) {
    ipctest::Reply ranges = client.call(hid, 3133);
    ASSERT_EQ(ranges.result, 0u);
    EXPECT_EQ(ranges.data, ipctest::u32s({1920, 1080}));
    EXPECT_TRUE(jc2_published().sources_listed);
    uint64_t id;
    std::memcpy(&id, reinterpret_cast<void*>(block), 8);
    EXPECT_EQ(id, 0x4E4D0001u);
    pass();
    Sample s = newest(0);
    EXPECT_EQ(s.x, 960);
    EXPECT_EQ(s.y, 540);
    EXPECT_EQ(s.attributes, 0u); // no frame records yet: lifted
    Sample s1 = newest(1);
    EXPECT_EQ(s1.x, s.x);
    EXPECT_EQ(s1.number, s.number);
    EXPECT_EQ(newest(2).sequence, 0u);
    ASSERT_EQ(client.call(hid, 3140, ipctest::u32s({uint32_t(-5), 900})).result, 0u);
    pass();
    EXPECT_EQ(newest(0).x, 0);
    EXPECT_EQ(newest(0).y, 900);
    EXPECT_EQ(newest(0).number, s.number + 1);
    // A range of 1280 x 720 and a large motion: the pointer stops at the last column.
    ASSERT_EQ(client.call(hid, 3132, ipctest::u32s({1280, 720})).result, 0u);
    frame(true, 5000, 1);
    pass();
    EXPECT_TRUE(engaged());
    EXPECT_EQ(newest(0).x, 1279);
    EXPECT_EQ(newest(0).attributes, 2u);
    // The game unmaps nothing here, but a forgotten block stops the writes.
    ASSERT_EQ(client.call(hid, 3131).result, 0u);
    EXPECT_FALSE(engaged());
    const uint64_t before = newest(0).number;
    pass();
    EXPECT_EQ(newest(0).number, before);
}

TEST_F(Jc2Mouse, AutoModeWakesOnDistanceClicksAndLiftsOnKeys) {
    // The emulated mouse keeps its state across InitializeNmouse: start lifted.
    frame(false);
    pass();
    ASSERT_FALSE(engaged());
    // Resting for a second, then 5 px, then 5 px 100 ms later: the sum of 10 engages.
    now += 10 * kMs;
    frame(true);
    pass();
    now += 1000 * kMs;
    frame(true, 5);
    pass();
    EXPECT_FALSE(engaged());
    now += 100 * kMs;
    frame(true, 5);
    pass();
    EXPECT_TRUE(engaged());
    // A key press lifts it on the next pass while the mouse stays active.
    reset_jc2_mouse_feed();
    now += 10 * kMs;
    frame(true);
    pass();
    EXPECT_FALSE(engaged());
    // 5 px, then 5 px 300 ms later: the sum restarts and nothing engages.
    now += 1000 * kMs;
    frame(true, 5);
    pass();
    now += 300 * kMs;
    frame(true, 5);
    pass();
    EXPECT_FALSE(engaged());
    // A click alone engages at once.
    now += 10 * kMs;
    frame(true, 0, 1);
    pass();
    EXPECT_TRUE(engaged());
    // The feed's active flag going off lifts it.
    now += 10 * kMs;
    frame(false);
    pass();
    EXPECT_FALSE(engaged());
    // Idle (no frame record for 250 ms): the state is kept.
    frame(true, 0, 0, 1.0f);
    pass();
    EXPECT_TRUE(engaged());
    EXPECT_EQ(newest(0).wheel_y, 120);
    now += 250 * kMs;
    pass();
    EXPECT_TRUE(engaged());
}

TEST_F(Jc2Mouse, ABlockTheGameNoLongerMapsIsForgottenWithOneWarning) {
    qorn_test::LogCapture log(zelk::LOG_INFO, qorn_test::LOG_CAPTURE_SYNC, "jc2");
    pass();
    const uint64_t number = newest(0).number;
    ASSERT_GT(number, 0u);
    ASSERT_TRUE(zelk::mem::protect_guest_range(block + 0x8000, 0x1000, zelk::mem::kProtNone));
    pass();
    pass();
    EXPECT_FALSE(jc2_published().sources_listed);
    EXPECT_EQ(hid_state().jc2.nmouse_block, 0u);
    EXPECT_EQ(log.count("is no longer mapped: forgotten"), 1u);
    ASSERT_TRUE(zelk::mem::protect_guest_range(block + 0x8000, 0x1000, zelk::mem::kProtReadWrite));
    EXPECT_EQ(newest(0).number, number);
}
