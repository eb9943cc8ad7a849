// Host texture edits: the registry's claims, waits, publishes and cancels between threads, and
// edited ASTC content made through the preparation path over astcenc-made blocks: the host's
// pixels land (checked against astcenc's own decode, inverted), the edit is made once and
// reused for the same content, is encoded for BC7, BC1 and RGBA8 images, is never cached, and
// skips layered textures.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/host_edits.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/support/gpu_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace zelk::nvn;

namespace {

struct ResetEdits {
    ResetEdits() { reset_host_edits(); }
    ~ResetEdits() {
        set_host_edit_callbacks(nullptr);
        reset_host_edits();
    }
};

uint64_t generation_of(void* user) {
    return *static_cast<uint64_t*>(user);
}

} // namespace

TEST(HostEdits, ClaimWaitPublishCancelAndGenerations) {
    ResetEdits reset;
    uint64_t generation = 6;
    HostEditCallbacks cb;
    cb.id_fn = [](const EditDesc*, void*) -> uint64_t { return 1; };
    cb.generation_fn = generation_of;
    cb.user = &generation;
    set_host_edit_callbacks(&cb);

    // The first asker claims; a second one waits for the publish and gets the data.
    std::vector<uint8_t> got;
    bool claimed = false;
    EXPECT_FALSE(await_edit({5, 6}, 145, got, kEditWaitMs, &claimed));
    EXPECT_TRUE(claimed);
    std::vector<uint8_t> second;
    bool second_ok = false;
    std::thread waiter([&] { second_ok = await_edit({5, 6}, 145, second); });
    publish_edit({5, 6}, 145, {1, 2, 3}, 4.0);
    waiter.join();
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(second, (std::vector<uint8_t>{1, 2, 3}));
    // Another variant of the same edit is its own claim.
    EXPECT_FALSE(await_edit({5, 6}, 146, got, kEditWaitMs, &claimed));
    EXPECT_TRUE(claimed);

    // A claim given up wakes its waiter, which then claims the edit itself.
    bool waiter_claimed = false, waiter_ok = true;
    std::thread late([&] { waiter_ok = await_edit({5, 6}, 146, got, kEditWaitMs, &waiter_claimed); });
    cancel_edit({5, 6}, 146);
    late.join();
    EXPECT_FALSE(waiter_ok);
    EXPECT_TRUE(waiter_claimed);
    // A claim nobody finishes ends the wait without a claim.
    EXPECT_FALSE(await_edit({5, 6}, 146, got, 20, &claimed));
    EXPECT_FALSE(claimed);

    // Publishing at generation 7 drops the finished entries of generation 6.
    generation = 7;
    publish_edit({9, 7}, 145, {7}, 1.0);
    EXPECT_FALSE(await_edit({5, 6}, 145, got, kEditWaitMs, &claimed)) << "generation 6 is gone";
    EXPECT_TRUE(claimed);
    EXPECT_TRUE(await_edit({9, 7}, 145, got));
    EXPECT_EQ(got, std::vector<uint8_t>{7});
    const EditStats s = host_edit_stats();
    EXPECT_EQ(s.publishes, 2u);
    EXPECT_EQ(s.hits, 2u);
    EXPECT_EQ(s.last_edit_ms, 1.0);

    // Without callbacks nothing names an edit.
    set_host_edit_callbacks(nullptr);
    Texture t;
    EXPECT_EQ(host_edit_id(t, nullptr).id, 0u);
}

TEST(HostEdits, EditQualityClamps) {
    const std::pair<int64_t, int> rows[] = {{9, 6}, {-1, 0}, {0, 0}, {3, 3}, {6, 6}};
    for (auto [in, out] : rows)
        EXPECT_EQ(clamp_tex_edit_quality(in), out) << in;
}

namespace {

// The host of the content test: it edits 64-wide textures (inverting their colours) and
// records the levels it was given.
struct InvertingHost {
    std::mutex mutex;
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t, uint32_t>> calls;
    static uint64_t id(const EditDesc* d, void*) { return d->width == 64 ? 0x1234 : 0; }
    static void edit(uint64_t id, uint32_t level, uint32_t w, uint32_t h, uint8_t* rgba, void* user) {
        auto* self = static_cast<InvertingHost*>(user);
        {
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(id, level, w, h);
        }
        for (size_t i = 0; i < size_t(w) * h * 4; ++i)
            if (i % 4 != 3) rgba[i] = uint8_t(255 - rgba[i]);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

TextureDesc astc_8x8(int32_t w, int32_t h, int32_t levels, int32_t target = kTarget2D, int32_t depth = 1) {
    TextureDesc d;
    d.target = target;
    d.width = w;
    d.height = h;
    d.depth = depth;
    d.levels = levels;
    d.format = 128; // RGBA_ASTC_8x8
    return d;
}

// A texture over host memory holding the given levels' blocks in the guest's layout.
struct HostTexture {
    Texture t;
    std::vector<uint8_t> storage;
    HostTexture(const TextureDesc& d, const std::vector<const std::vector<uint8_t>*>& levels, uint32_t id) {
        t.desc = d;
        t.format_row = nvn_format_info(d.format);
        t.id = id;
        const TextureLayout l = compute_texture_layout(d);
        storage.assign(l.storage_size, 0);
        for (size_t i = 0; i < levels.size() && i < l.levels.size(); ++i)
            for (uint32_t layer = 0; layer < l.layer_count; ++layer)
                untile_region(l, l.levels[i], levels[i]->data(),
                              storage.data() + layer * l.layer_size + l.levels[i].block_linear_offset);
        t.host_address = reinterpret_cast<uint64_t>(storage.data());
        t.storage_size = storage.size();
    }
};

std::vector<uint8_t> decode_bc7(const uint8_t* blocks, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(size_t(w) * h * 4);
    const uint32_t across = (w + 3) / 4;
    for (uint32_t by = 0; by < (h + 3) / 4; ++by)
        for (uint32_t bx = 0; bx < across; ++bx) {
            uint8_t texels[64];
            EXPECT_TRUE(bc7::decode_block(blocks + (size_t(by) * across + bx) * 16, texels));
            for (int i = 0; i < 16; ++i)
                std::memcpy(&out[((by * 4 + i / 4) * w + bx * 4 + i % 4) * 4], texels + i * 4, 4);
        }
    return out;
}

std::vector<uint8_t> inverted(std::vector<uint8_t> rgba) {
    for (size_t i = 0; i < rgba.size(); ++i)
        if (i % 4 != 3) rgba[i] = uint8_t(255 - rgba[i]);
    return rgba;
}

} // namespace

TEST(HostEdits, EditedAstcIsMadeOnceReusedAndNeverCached) {
    ResetEdits reset;
    const auto dir = astc_test::scratch("host_edit");
    astc_test::draw_images(dir, {"64x64", "32x32"});
    astc_test::AstcFile level[2];
    std::vector<uint8_t> ref[2];
    for (int i = 0; i < 2; ++i) {
        const std::string size = i ? "32x32" : "64x64";
        const auto astc = dir / (size + ".astc"), ktx = dir / (size + ".ktx");
        ASSERT_TRUE(astc_test::astcenc_round(dir / ("opaque_" + size + ".tga"), astc, ktx, "8x8", false));
        level[i] = astc_test::read_astc(astc);
        ref[i] = inverted(astc_test::read_ktx_rgba8(ktx));
        ASSERT_EQ(ref[i].size(), size_t(64 >> i) * (64 >> i) * 4);
    }
    const auto log = vktest::open_test_log();
    const std::string cache = (dir / "cache").string();
    texprep_shutdown();
    gputest::ScopedSettings settings{{"nvn", "bc7_cache", cache.c_str()}, {"nvn", "tex_prep", "false"}};
    InvertingHost host;
    HostEditCallbacks cb;
    cb.id_fn = InvertingHost::id;
    cb.edit_fn = InvertingHost::edit;
    cb.user = &host;
    set_host_edit_callbacks(&cb);

    HostTexture a(astc_8x8(64, 64, 2), {&level[0].blocks, &level[1].blocks}, 901);
    PreparedTexture p;
    ASSERT_TRUE(prepare_texture_content(a.t, VK_FORMAT_BC7_UNORM_BLOCK, p)) << p.error;
    ASSERT_EQ(p.levels.size(), 2u);
    ASSERT_EQ(p.data.size(), 16u * 16 * 16 + 8 * 8 * 16);
    for (int i = 0; i < 2; ++i) {
        const uint32_t s = 64 >> i;
        const auto back = decode_bc7(p.data.data() + p.levels[i].offset, s, s);
        EXPECT_GT(astc_test::psnr(ref[i].data(), back.data(), size_t(s) * s, 3), 35.0) << "level " << i;
    }
    EXPECT_EQ(host.calls, (decltype(host.calls){{0x1234, 0, 64, 64}, {0x1234, 1, 32, 32}}));
    EXPECT_TRUE(texture_was_edited(901));
    EXPECT_NE(vktest::log_text(log).find(
                  "texture 901: edited by the host (id 0000000000001234), BC7 64x64, 2 levels"),
              std::string::npos);

    // The same edit for other content: reused, the host is not asked again.
    HostTexture b(astc_8x8(64, 64, 2), {&level[0].blocks, &level[1].blocks}, 902);
    PreparedTexture q;
    ASSERT_TRUE(prepare_texture_content(b.t, VK_FORMAT_BC7_UNORM_BLOCK, q, PrepPass{true}))
        << "edits run in the cache-only pass";
    EXPECT_EQ(q.data, p.data);
    EXPECT_EQ(host.count(), 2u);
    EXPECT_NE(vktest::log_text(log).find("texture 902: edited data (host id 0000000000001234) reused"),
              std::string::npos);
    EXPECT_EQ(host_edit_stats().publishes, 1u);
    EXPECT_EQ(host_edit_stats().hits, 1u);

    // RGBA8 output is another variant: made again, straight from the decode.
    PreparedTexture r;
    ASSERT_TRUE(prepare_texture_content(a.t, VK_FORMAT_R8G8B8A8_UNORM, r));
    EXPECT_EQ(host.count(), 4u);
    ASSERT_EQ(r.data.size(), 64u * 64 * 4 + 32 * 32 * 4);
    EXPECT_GT(astc_test::psnr(ref[0].data(), r.data.data(), 64 * 64, 3), 50.0);
    // BC1 output (an image made BC1) is encoded by our BC1 encoder.
    PreparedTexture bc1;
    ASSERT_TRUE(prepare_texture_content(a.t, VK_FORMAT_BC1_RGB_UNORM_BLOCK, bc1));
    EXPECT_EQ(host.count(), 6u);
    ASSERT_EQ(bc1.data.size(), 16u * 16 * 8 + 8 * 8 * 8);
    std::vector<uint8_t> back(64 * 64 * 4);
    for (uint32_t b = 0; b < 256; ++b) {
        uint8_t texels[64];
        bc7::decode_bc1_block(&bc1.data[b * 8], texels);
        for (int i = 0; i < 16; ++i)
            std::memcpy(&back[(((b / 16) * 4 + i / 4) * 64 + (b % 16) * 4 + i % 4) * 4], texels + i * 4, 4);
    }
    EXPECT_GT(astc_test::psnr(ref[0].data(), back.data(), 64 * 64, 3), 30.0);
    EXPECT_FALSE(std::filesystem::exists(dir / "cache")) << "edits are never cached";

    // Layered textures and textures the host does not name are not edited.
    HostTexture cube(astc_8x8(64, 64, 1, kTargetCubeMap, 6), {&level[0].blocks}, 903);
    HostTexture other(astc_8x8(32, 32, 1), {&level[1].blocks}, 904);
    for (HostTexture* t : {&cube, &other}) {
        PreparedTexture s;
        ASSERT_TRUE(prepare_texture_content(t->t, VK_FORMAT_BC7_UNORM_BLOCK, s)) << s.error;
        EXPECT_FALSE(texture_was_edited(t->t.id));
    }
    EXPECT_EQ(host.count(), 6u);
}
