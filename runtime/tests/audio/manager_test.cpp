// The renderer manager's ids and threads: built with the renderer's sources under
// ThreadSanitizer, opening and closing renderers while the render and processor threads run, and
// a game thread's updates racing the frames.
#include "../support/log_capture.h"
#include "renderer_input.h"

#include "services/audren/Server/renderer_manager.h"

#include <gtest/gtest.h>

#include <atomic>

namespace au = zelk::audren;

namespace {

struct CountingEvent final : au::IWritableEvent {
    std::atomic<int> signals{0};
    void signal() override { signals.fetch_add(1); }
    void clear() override {}
};

au::RendererParameters params() {
    au::RendererParameters p;
    p.sample_rate = 48000;
    p.sample_count = 240;
    p.mix_buffer_count = 2;
    p.voice_count = 1;
    p.sink_count = 1;
    p.revision = 0x30564552u + (11u << 24);
    return p;
}

struct Manager : ::testing::Test {
    void SetUp() override { setenv("ZELK_AUDIO_SINK", "null", 1); }
    std::unique_ptr<au::AudioRenderSystem> open(uint32_t* result = nullptr) {
        std::unique_ptr<au::AudioRenderSystem> s;
        const uint32_t r = manager.open(s, params(), 0, 0, au::work_buffer_size(params()));
        if (result) *result = r;
        return s;
    }
    au::HostAudioDeviceDriver driver{2};
    CountingEvent events[4];
    au::AudioRendererManager manager{&driver, {&events[0], &events[1], &events[2], &events[3]}};
};

} // namespace

TEST_F(Manager, IdsComeFromTheStackAndTheThreadsFollowTheRenderers) {
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto a = open();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 0);
    a->start();
    while (events[0].signals.load() < 3)
        std::this_thread::yield();
    a.reset();
    EXPECT_FALSE(manager.running());
    EXPECT_EQ(log.count("Stopped audio renderer"), 1u);
    auto b = open();
    EXPECT_EQ(b->id, 0);
    EXPECT_TRUE(manager.running());
    auto c = open();
    EXPECT_EQ(c->id, 1);
    uint32_t third = 0;
    EXPECT_FALSE(open(&third));
    EXPECT_EQ(third, au::kResultNoFreeRenderer);
    EXPECT_EQ(manager.taken(), 2);
    b->start();
    c->start();
    while (events[1].signals.load() < 3)
        std::this_thread::yield();
    b.reset();
    EXPECT_TRUE(manager.running()) << "one renderer is still open";
    c.reset();
    EXPECT_FALSE(manager.running());
    EXPECT_EQ(log.count("Stopped audio renderer"), 2u);
    EXPECT_EQ(log.count("Starting audio processor"), 2u);
    EXPECT_EQ(log.count("Starting audio renderer"), 2u);
    // A failed open gives its id back.
    au::RendererParameters p = params();
    std::unique_ptr<au::AudioRenderSystem> s;
    EXPECT_EQ(manager.open(s, p, 0, 0, au::work_buffer_size(p) - 1), 0x899u);
    EXPECT_EQ(manager.taken(), 0);
    // Ids go back on the stack in closing order: the last closed (1) is taken next.
    EXPECT_EQ(log.count("Unregistered renderer (1)"), 2u);
}

TEST_F(Manager, UpdatesRaceTheFramesWithoutADataRace) {
    const renderer_input::Counts counts{8, 2, 2, 1, 11};
    const au::RendererParameters p = renderer_input::params(counts);
    std::unique_ptr<au::AudioRenderSystem> s;
    ASSERT_EQ(manager.open(s, p, 0, 0, au::work_buffer_size(p)), 0u);
    s->start();
    const std::vector<uint8_t> in = renderer_input::update_input(counts);
    std::vector<uint8_t> out(0x10000);
    // The game thread updates as fast as it can while the render thread generates 20 frames.
    while (events[s->id].signals.load() < 20) {
        ASSERT_EQ(s->update(in.data(), in.size(), out.data(), out.size(), nullptr, 0), 0u);
    }
    s.reset();
    EXPECT_FALSE(manager.running());
}
