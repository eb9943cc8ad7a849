// The staging ring's slice allocation against fake serials, and uploads through the ring and
// through dedicated buffers into texture images on lavapipe, read back equal to the source
// (validation and synchronization validation silent).
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "platform/memory_map.h"

#include <algorithm>
#include <cstring>

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

uint64_t g_cached = 0, g_fresh = 0, g_fresh_calls = 0;
uint64_t cached() {
    return g_cached;
}
// Counts its calls, so the test can tell whether take was content with the cached serial or had to
// ask again.
uint64_t fresh() {
    ++g_fresh_calls;
    return g_fresh;
}

TEST(StagingRing, SliceAllocationFollowsTheCompletedSerials) {
    g_cached = g_fresh = g_fresh_calls = 0;
    RingSpace r(4096, {cached, fresh});
    struct Step {
        const char* what;
        uint64_t size, serial, cached, fresh;
        int64_t offset; // -1: no room
    };
    // The order matters, as each row starts from the ring the rows before it left. Starts are
    // rounded up to 256: after 1500 bytes at 0 the next slice begins at 1536 and ends at 2536, and
    // the one after it begins at 2560 and ends at 3560. The 900 bytes would then start at 3584 and
    // pass 4096, so they wrap to 0, below the tail at 1500. The 600 bytes would span 1024 to 1624,
    // which fits only once serial 4 completes and moves the tail to 2536.
    const Step steps[] = {
        {"one byte over half the ring", 2049, 1, 0, 0, -1},
        {"exactly half the ring", 2048, 1, 0, 0, 0},
        {"zero bytes take 16, at the next 256", 0, 2, 0, 0, 2048},
        {"everything completed: back to offset 0", 1500, 3, 2, 2, 0},
        {"behind the head", 1000, 4, 2, 2, 1536},
        {"behind the head again", 1000, 5, 2, 2, 2560},
        {"too little room behind the head, fits before the tail", 900, 6, 3, 3, 0},
        {"wrapped: no room before the tail, and none completed", 600, 7, 3, 3, -1},
        {"a fresh query finds more completed", 600, 7, 3, 4, 1024},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        g_cached = s.cached;
        g_fresh = s.fresh;
        EXPECT_EQ(r.take(s.size, s.serial), s.offset);
    }
    // The head is the end of the last slice, 1024 + 600, and the tail is the end of the slice with
    // serial 4, 1536 + 1000. Neither is rounded; the rounding happens when the next slice is
    // placed.
    EXPECT_EQ(r.head(), 1624u);
    EXPECT_EQ(r.tail(), 2536u);
    // The fresh completed serial is asked only when the cached one leaves no room.
    EXPECT_EQ(g_fresh_calls, 2u);
    // A ring of no size has to refuse requests rather than hand out offset 0.
    RingSpace none(0, {cached, fresh});
    EXPECT_EQ(none.take(16, 1), -1);
}

class StagingUploads : public ::testing::Test {
  protected:
    void SetUp() override {
        nvn_test::install_procs();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        ASSERT_EQ(make_pool(c, pool, storage, kUncached), 1u);
    }
    void TearDown() override { end_device_test(device, c, pool); }
    // Uploads the bytes through the slice into the image and reads level 0 back.
    std::vector<uint8_t> upload_and_read(gpu::TexGpu& g, Frame& frame, const StagingSlice& s, uint32_t w,
                                         uint32_t h) {
        zelk::gfx::Buffer readback;
        EXPECT_EQ(zelk::gfx::alloc_buffer(*device, uint64_t(w) * h * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                          zelk::gfx::BUFFER_READBACK, readback, "test readback"),
                  VK_SUCCESS);
        VkBufferImageCopy region{};
        // A ring slice begins somewhere inside a shared buffer, so the copy has to start at the
        // slice's own offset.
        region.bufferOffset = s.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            // copy_to_image gets its command buffer through the frame, so this has to be set
            // before the call.
            frame.cmd = cmd;
            copy_to_image(frame, g, s.buffer, {region});
            EXPECT_EQ(g.current_layout, uint32_t(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
            to_transfer_src(cmd, g);
            VkBufferImageCopy back = region;
            // The read-back buffer holds just this image, so the slice's offset must not carry
            // over; with it the copy would run past the end.
            back.bufferOffset = 0;
            zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &back);
        }));
        return take_readback(*device, readback);
    }
    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage storage{1 << 20};
    GameStruct& pool = G();
};

TEST_F(StagingUploads, RingAndDedicatedBuffersUploadWhatWasWritten) {
    GameStruct& tex = G();
    ASSERT_EQ(init_texture(c, tex, Builder(at(&pool), 0, 64, 32)), 1u);
    gpu::TexGpu* g = ensure_texture_gpu(texture_of(tex));
    ASSERT_NE(g, nullptr);
    Frame frame;
    frame.replay = &replay_state();
    frame.serial = 1; // nothing completes in this test: slices stay taken
    const uint64_t bytes = 64 * 32 * 4;
    std::vector<uint8_t> source(bytes);
    // A row is 64 * 4 = 256 bytes, and i * 7 repeats every 256 in a byte. Adding i >> 8, the row
    // number, makes the rows differ (byte 0 is 0, byte 256 is 1), so swapped or repeated rows are
    // caught.
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = uint8_t(i * 7 + (i >> 8));

    // The counters may already hold bytes from earlier uploads, so the test compares differences.
    const uint64_t ring_before = staging_ring_bytes(), own_before = staging_own_bytes();
    StagingSlice ring = staging_for(frame, bytes);
    ASSERT_NE(ring.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(staging_ring_bytes(), ring_before + bytes);
    std::memcpy(ring.mapped, source.data(), bytes);
    EXPECT_EQ(upload_and_read(*g, frame, ring, 64, 32), source);

    // Fill the ring (no submission completes), so the next upload gets a buffer of its own.
    for (uint64_t size = 128ull << 20; size >= 16; size /= 2)
        while (staging_ring_alloc(size, 1).buffer) {
        }
    // Inverting the source makes the second upload differ from the first in every byte; an image
    // that kept its old content would fail.
    for (uint8_t& b : source)
        b = uint8_t(~b);
    StagingSlice own = staging_for(frame, bytes);
    ASSERT_NE(own.buffer, VK_NULL_HANDLE);
    EXPECT_NE(own.buffer, ring.buffer);
    EXPECT_EQ(own.offset, 0u);
    EXPECT_EQ(staging_own_bytes(), own_before + bytes);
    // The dedicated buffer is handed to the frame, which must keep it until the copy has run; the
    // loop below frees it.
    ASSERT_EQ(frame.transient.size(), 1u);
    std::memcpy(own.mapped, source.data(), bytes);
    // The read-back left the image in the transfer source layout, and the recorded layout has to
    // say so before the next copy moves it on.
    g->current_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    EXPECT_EQ(upload_and_read(*g, frame, own, 64, 32), source);
    for (zelk::gfx::Buffer& b : frame.transient)
        zelk::gfx::free_buffer(*device, b);
    finalize_texture(c, tex);
}

// The ring's memory is taken from the system as slices use it: making a ring of 64 MiB for one
// upload of 1 MiB leaves the rest of it out of RAM.
TEST_F(StagingUploads, TheRingHoldsOnlyTheMemoryItsSlicesUsed) {
    // The size setting matters when a ring is made, so any ring left by an earlier test has to go
    // first.
    shut_down_staging_ring();
    gputest::set_setting("nvn", "staging_ring_mb", "64");
    Frame frame;
    frame.replay = &replay_state();
    frame.serial = 1;
    const StagingSlice s = staging_for(frame, 1 << 20);
    gputest::set_setting("nvn", "staging_ring_mb", nullptr);
    ASSERT_NE(s.buffer, VK_NULL_HANDLE);
    ASSERT_TRUE(frame.transient.empty()) << "the slice is the ring's";
    // Writing is what brings pages into RAM: 1 MiB touches 256 pages of 4 KiB.
    std::memset(s.mapped, 0x5A, s.size);
    // Stepping back by the slice's offset gives the start of the ring's mapping, so that the whole
    // ring is counted and not just the slice.
    const uint64_t base = reinterpret_cast<uint64_t>(s.mapped) - s.offset;
    const uint64_t pages = (64ull << 20) / 4096;
    std::vector<uint8_t> in_ram;
    ASSERT_TRUE(zelk::platform::pages_in_ram(base & ~4095ull, pages, in_ram));
    const size_t resident = size_t(std::count(in_ram.begin(), in_ram.end(), uint8_t(1)));
    EXPECT_GE(resident, size_t(256)) << "the slice written is in RAM";
    // The limit is 16384 / 8 = 2048 pages, or 8 MiB, which leaves slack above the 256 pages
    // written yet fails if the whole ring is resident.
    EXPECT_LT(resident, pages / 8) << resident * 4 << " KiB of the 64 MiB ring in RAM after a 1 MiB upload";
    shut_down_staging_ring();
}

} // namespace
