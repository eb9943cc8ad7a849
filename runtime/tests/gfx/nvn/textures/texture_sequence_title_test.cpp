// The texture sequence a game runs, over real guest memory and on lavapipe under the validation
// layer: through the proc table it initialises a 256x256 three-level and a 1024x1024 block-linear
// RGBA8 texture, a BC1 and a linear one, a twin over the first and a builder with no layout;
// presents each, rewrites a rectangle of each with the CPU and presents again. Every image is
// compared with the linear bytes of the independent reference (tools/texture_layout_reference.py),
// which also wrote the stored texel data.
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_views.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/texture_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/address_space.h"
#include "guest/heap.h"

#include <fstream>
#include <iterator>

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

constexpr uint64_t kHeap = zelk::mem::kHeapRegionBase;

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(std::string(TEXTURE_FIXTURES) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Shape {
    const char* name;
    int32_t format, w, h, levels;
    uint32_t flags;
    int64_t offset;
};
constexpr Shape kShapes[] = {
    {"rgba8_256_3", 37, 256, 256, 3, 0, 0},
    {"rgba8_1024", 37, 1024, 1024, 1, 0, 1 << 20},
    {"bc1_128", 66, 128, 64, 2, 0, 6 << 20},
    {"linear_100", 37, 100, 40, 1, kTexLinear, 7 << 20},
};

class TextureSequence : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(zelk::mem::heap_create(16 << 20));
        ASSERT_TRUE(zelk::mem::heap_commit(0, 16 << 20));
        ASSERT_TRUE(zelk::mem::ensure_heap_committed(kHeap, 16 << 20));
        nvn_test::install_procs();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        heap.size = 8 << 20;
        heap.bytes = reinterpret_cast<uint8_t*>(kHeap);
        ASSERT_EQ(make_pool(c, pool, heap, kUncached), 1u);
    }
    void TearDown() override { end_device_test(device, c, pool); }
    // Refreshes the texture, takes its present view and reads every level back as linear rows.
    std::vector<uint8_t> present(Texture* t) {
        const TextureLayout l = compute_texture_layout(t->desc);
        const uint32_t bpb = l.bytes_per_block, bw = l.block_width, bh = l.block_height;
        gpu::TexGpu* g = ensure_texture_gpu(t);
        std::vector<uint8_t> out;
        if (!g) return out;
        std::vector<VkBufferImageCopy> regions;
        uint64_t total = 0;
        for (uint32_t i = 0; i < g->level_count; ++i) {
            const uint32_t w = std::max(g->width >> i, 1u), h = std::max(g->height >> i, 1u);
            VkBufferImageCopy r{};
            r.bufferOffset = total;
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
            r.imageExtent = {w, h, 1};
            regions.push_back(r);
            total += uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * bpb;
        }
        zelk::gfx::Buffer readback;
        EXPECT_EQ(zelk::gfx::alloc_buffer(*device, total, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                          zelk::gfx::BUFFER_READBACK, readback, "test readback"),
                  VK_SUCCESS);
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = ++serial;
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            poll_texture_writes();
            ensure_texture_content(t, frame);
            EXPECT_NE(present_view(t), VK_NULL_HANDLE);
            to_transfer_src(cmd, *g);
            zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer,
                uint32_t(regions.size()), regions.data());
        }));
        count_present();
        out = take_readback(*device, readback);
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        return out;
    }
    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    Storage heap{0};
    GameStruct& pool = G();
    uint64_t serial = 0;
};

TEST_F(TextureSequence, InitialisePresentRewriteAndPresentAgain) {
    std::vector<GameStruct*> structs;
    std::vector<Texture*> textures;
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const std::vector<uint8_t> stored = fixture(std::string(s.name) + ".stored");
        ASSERT_FALSE(stored.empty());
        std::memcpy(heap.bytes + s.offset, stored.data(), stored.size());
        Builder b(at(&pool), s.offset, s.w, s.h, s.format);
        b.put(BuilderOffsets::levels, s.levels).put(BuilderOffsets::flags, s.flags);
        GameStruct& t = G();
        ASSERT_EQ(init_texture(c, t, b), 1u);
        structs.push_back(&t);
        textures.push_back(texture_of(t));
    }
    // A twin over the first texture's storage, and a builder with no layout.
    GameStruct& twin = G();
    Builder first(at(&pool), kShapes[0].offset, 256, 256);
    first.put(BuilderOffsets::levels, 3);
    ASSERT_EQ(init_texture(c, twin, first), 1u);
    GameStruct& none = G();
    EXPECT_EQ(init_texture(c, none, Builder(at(&pool), 0, 16, 16, 25)), 0u); // RGB8, block-linear

    for (const char* suffix : {"", "2"}) {
        SCOPED_TRACE(suffix);
        if (*suffix) // the CPU rewrites a rectangle of every texture
            for (const Shape& s : kShapes) {
                const std::vector<uint8_t> stored = fixture(std::string(s.name) + ".stored2");
                std::memcpy(heap.bytes + s.offset, stored.data(), stored.size());
            }
        for (size_t i = 0; i < std::size(kShapes); ++i) {
            SCOPED_TRACE(kShapes[i].name);
            const std::vector<uint8_t> want = fixture(std::string(kShapes[i].name) + ".linear" + suffix);
            const std::vector<uint8_t> got = present(textures[i]);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
        }
        const std::vector<uint8_t> want = fixture(std::string(kShapes[0].name) + ".linear" + suffix);
        EXPECT_TRUE(present(texture_of(twin)) == want) << "the twin shows the same image";
    }
    EXPECT_EQ(texture_of(twin)->gpu, textures[0]->gpu);
    finalize_texture(c, twin);
    for (GameStruct* t : structs)
        finalize_texture(c, *t);
}

} // namespace
