// The talk portraits' step accumulator over a synthetic game function in guest memory, with
// given step factors: pass-through cases, the 30 Hz sum, the game's own value kept, and the
// map emptied past 256 objects.
#include "guest/address_space.h"
#include "guest/heap.h"
#include "guest/memory_regions.h"
#include "port/spine_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::port;
using zelk::mem::kHeapRegionBase;

// The hook's sources read these at call time, so a test can change them between calls. They
// outlive a test, so each test sets the scale, and the due flag where it matters, before relying
// on them.
double g_scale = 1.0;
bool g_due = false;
std::vector<float> g_seen; // the step the game's function saw, per call
float g_game_writes = -1;  // >= 0: the game's function writes this into the field
std::atomic<uint64_t> g_counters[10];

// The 300 objects, 16 bytes apart, end well below the record, so their pointers never overlap the
// step field.
constexpr uint64_t kObject = kHeapRegionBase + 0x1000, kRecord = kHeapRegionBase + 0x8000;

// The step is a float at offset 104 of the record, the same field that game_function reaches
// through the object's pointer at offset 72.
float field() {
    float v;
    std::memcpy(&v, reinterpret_cast<const void*>(kRecord + 104), 4);
    return v;
}
void set_field(float v) {
    std::memcpy(reinterpret_cast<void*>(kRecord + 104), &v, 4);
}

// Stands for the function the hook wraps. It notes the step in the field at the moment of the
// call, which shows whether the hook called on and with what value. An object in unmapped memory
// is noted as -1 instead of being read.
void game_function(GuestContext* ctx) {
    if (!mem::guest_range_mapped(ctx->x[0] + 72, 8)) {
        g_seen.push_back(-1); // the game's own business
        return;
    }
    uint64_t record;
    std::memcpy(&record, reinterpret_cast<const void*>(ctx->x[0] + 72), 8);
    float v;
    std::memcpy(&v, reinterpret_cast<const void*>(record + 104), 4);
    g_seen.push_back(v);
    if (g_game_writes >= 0) std::memcpy(reinterpret_cast<void*>(record + 104), &g_game_writes, 4);
}

class SpineStep : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(mem::heap_create(2 << 20));
        ASSERT_TRUE(mem::heap_commit(0, 2 << 20));
        // Every object points at the same record, so one set_field gives all of them their step.
        // 300 are enough to go past the map's limit.
        for (uint64_t o = 0; o < 300; ++o)
            std::memcpy(reinterpret_cast<void*>(kObject + o * 16 + 72), &kRecordPtr, 8);
        SpineStepSources s;
        s.frame_fix_scale = [](int group) { return group == kAnimFixGroup ? g_scale : 1.0; };
        s.step_due = [] { return g_due; };
        s.counters = g_counters;
        s.previous = game_function;
        set_spine_step_sources(s);
    }
    // Runs the hook once and returns how much the group's counter rose: 1 when the hook handled
    // the step, 0 when it passed the call through.
    uint64_t call(uint64_t object = kObject) {
        GuestContext ctx{};
        ctx.x[0] = object;
        const uint64_t before = g_counters[kAnimFixGroup].load();
        spine_step_hook(&ctx);
        return g_counters[kAnimFixGroup].load() - before;
    }
    static inline const uint64_t kRecordPtr = kRecord;
};

TEST_F(SpineStep, PassThroughCases) {
    struct Case {
        const char* name;
        double scale;
        float step;
        uint64_t object;
    };
    const Case cases[] = {
        {"a frame that is a whole step", 1.0, 1 / 60.0f, kObject},
        {"a step of 64.0", 0.5, 64.0f, kObject},
        {"a negative step", 0.5, -0.01f, kObject},
        {"a NaN step", 0.5, std::numeric_limits<float>::quiet_NaN(), kObject},
        {"an object in unmapped memory", 0.5, 1 / 60.0f, 0x10},
    };
    for (const Case& c : cases) {
        g_scale = c.scale;
        g_seen.clear();
        set_field(c.step);
        // A pass-through still calls the game exactly once, with the step unchanged to the bit.
        // For the NaN row only the call itself is checked.
        EXPECT_EQ(call(c.object), 0u) << c.name << ": not counted";
        ASSERT_EQ(g_seen.size(), 1u) << c.name;
        if (c.object == kObject) {
            EXPECT_EQ(std::isnan(c.step) ? 0 : std::memcmp(&g_seen[0], &c.step, 4), 0) << c.name;
        }
        EXPECT_EQ(spine_step_objects(), 0u) << c.name << ": the map is unchanged";
    }
}

// At half scale a frame that is not due only adds its step to the object's sum. The due frame adds
// its own, 1/60 + 1/60 = 1/30, puts the sum in the field for the game's call and then restores
// 1/60. Repeating the pair shows that the sum starts from 0 again each time.
TEST_F(SpineStep, HalfScaleRunsOncePerPairWithTheSum) {
    g_scale = 0.5;
    set_field(1 / 60.0f);
    for (int pair = 0; pair < 3; ++pair) {
        g_seen.clear();
        g_due = false;
        EXPECT_EQ(call(), 1u) << "counted, skipped";
        EXPECT_TRUE(g_seen.empty());
        g_due = true;
        EXPECT_EQ(call(), 1u);
        ASSERT_EQ(g_seen.size(), 1u);
        EXPECT_FLOAT_EQ(g_seen[0], 1 / 30.0f);
        EXPECT_EQ(field(), 1 / 60.0f) << "the frame's own step is back";
    }
    // A due frame whose sum is 0 does not call the game.
    set_field(0);
    // The last pair left the sum at 0 and this frame adds 0, so there is nothing to run even
    // though the frame is due.
    g_seen.clear();
    g_due = true;
    call();
    EXPECT_TRUE(g_seen.empty());
    // The game's function changed the field: its value stays.
    set_field(1 / 60.0f);
    g_due = false;
    call();
    g_due = true;
    g_game_writes = 0.25f;
    call();
    g_game_writes = -1;
    // The field is restored only if it still holds the sum the hook wrote. Here the game replaced
    // 1/30 with 0.25, which must survive.
    EXPECT_EQ(field(), 0.25f);
}

TEST_F(SpineStep, The257thObjectEmptiesTheMap) {
    g_scale = 0.5;
    g_due = false;
    set_field(1 / 60.0f);
    for (uint64_t o = 0; o < 257; ++o)
        call(kObject + o * 16);
    // The size is checked before an object is added, so the map can hold 257 entries until the
    // next call.
    EXPECT_EQ(spine_step_objects(), 257u);
    call(kObject); // over 256 entries: emptied first, then this one counted from 0
    EXPECT_EQ(spine_step_objects(), 1u);
    g_due = true;
    g_seen.clear();
    call(kObject);
    ASSERT_EQ(g_seen.size(), 1u);
    // The call that emptied the map left 1/60 and the due call adds another. Had the first sum
    // been kept, this would be 3/60.
    EXPECT_FLOAT_EQ(g_seen[0], 2 / 60.0f) << "the sums gathered before were dropped";
}

} // namespace
