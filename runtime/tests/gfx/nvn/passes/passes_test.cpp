// Render passes and masked clears on lavapipe with validation (synchronization on): the keep
// test, reopenings and deferred attachment barriers by reason, layer counts, sample counts and
// render scales of passes, and clears that keep channels or stencil bits, checked by read-back.
#include "gfx/support/layout_support.h"
#include "gfx/support/replay_support.h"
#include "gfx/support/texture_gpu_support.h"
#include "support/text_count.h"

#include "core/config.h"
#include "gfx/nvn/api/descriptor_pool.h"
#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/image_bindings.h"
#include "gfx/nvn/bind/pool_array_sets.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/passes/mask_clear.h"
#include "gfx/nvn/passes/pass_prep.h"
#include "gfx/nvn/passes/pass_records.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/textures/texture_dummies.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_rescale.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/view_support.h"
#include "gfx/vulkan/vk_gauges.h"
#include "platform/process.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace zelk;
using namespace zelk::nvn;
using replaytest::ReplayTextures;

class Passes : public ReplayTextures {
  protected:
    // Runs body on the render thread inside a submission, with the replay's frame set.
    void in_frame(const std::function<void(ReplayState&)>& body) {
        // An ASSERT that fails in body leaves only body, so the submission is still ended
        // properly. The test itself goes on after this call.
        submit_and_wait([&](Frame& f) {
            begin_replay(f);
            body(replay_state());
            replay_end_submit(replay_state(), f);
        });
    }
    static void bind(ReplayState& rs, std::initializer_list<Texture*> colors, Texture* depth) {
        rs.color_count = 0;
        for (Texture* t : colors)
            rs.colors[rs.color_count++].texture = Ref<Texture>::share(t);
        // Slots past the new count are reset, since they would otherwise keep the targets and
        // references of an earlier call.
        for (uint32_t i = rs.color_count; i < 8; ++i)
            rs.colors[i] = RenderTarget{};
        rs.depth = RenderTarget{};
        if (depth) rs.depth.texture = Ref<Texture>::share(depth);
    }
    Texture* array_texture(int32_t w, int32_t h, int32_t layers) {
        // Each texture gets its own 0x10000 bytes of the pool, chosen by how many exist: with two
        // textures present the next one starts at 0x30000. Each one must therefore be added to the
        // list before the next is made.
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), w, h, 37, 4);
        b.put(BuilderOffsets::depth, layers);
        nvn_test::GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        Texture* tex = nvn_test::texture_of(t);
        textures.push_back(Ref<Texture>::share(tex));
        return tex;
    }
    gfx::Buffer readback;
};

TEST_F(Passes, KeepReopenLayersSamplesScalesAndBarriers) {
    gputest::ScopedSettings labels({{"nvn", "pass_labels", "1"}});
    start_textures();
    Texture* a = texture(64, 32);
    Texture* b = texture(64, 32);
    Texture* d = texture(64, 32, 52);
    Texture* ms_depth = texture(16, 16, 52, 4);
    Texture* layered = array_texture(16, 16, 6);
    Texture* scaled = texture(64, 32);
    BarrierReasonTable& reopened = reason_table(kPassesReopened);
    BarrierReasonTable& narrow = reason_table(kNarrowedBarriers);
    // The tables may hold counts from earlier work; clearing them allows the absolute count
    // checked below.
    reopened.clear();
    narrow.clear();
    in_frame([&](ReplayState& rs) {
        set_pass_label_frame(7);
        bind(rs, {a}, d);
        const uint64_t passes = gpu_counters()[kCntPasses];
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(pass_records().last_label, "p000 64x32 c1:37 d126");
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        // Counting passes shows the difference between keeping and reopening, since both calls
        // return true.
        EXPECT_EQ(gpu_counters()[kCntPasses], passes + 1) << "the same targets keep the pass";
        ASSERT_TRUE(ensure_pass(replay_state(), true, false));
        // Reasons are counted by name and number together, so both have to match what the
        // reopening reports.
        EXPECT_EQ(reopened.count_of("ensure_pass", 969), 1u)
            << "a read-only change reopens the same attachments";
        EXPECT_EQ(pass_records().last_label, "p001 64x32 c1:37 d126");

        // A, B, A: the third pass meets A's deferred write with one narrow barrier.
        bind(rs, {b}, nullptr);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        bind(rs, {a}, nullptr);
        // Both barrier counts are taken after the pass over the second texture, so only the return
        // to the first one is measured.
        const uint64_t full_before = reason_table(kFullBarriers).total();
        const uint64_t narrow_before = narrow.count_of("ensure_pass", 986);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(narrow.count_of("ensure_pass", 986), narrow_before + 1);
        EXPECT_EQ(reason_table(kFullBarriers).total(), full_before);
        // Once the barrier is recorded, no write may still be waiting for one.
        for (const PassWrite& w : pass_records().writes)
            EXPECT_TRUE(w.settled);

        // Depth only, four samples: the sample count comes from the depth attachment.
        bind(rs, {}, ms_depth);
        // No colour target is bound here, so the size and the sample count can only come from the
        // depth texture, which is 16x16 with four samples.
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(rs.pass.color_count, 0u);
        EXPECT_EQ(rs.pass.samples, 4u);
        EXPECT_EQ(rs.pass.width, 16u);

        // A view of 0 layers from layer 2 of 6 renders 4 layers.
        bind(rs, {layered}, nullptr);
        rs.colors[0].has_view = true;
        rs.colors[0].view.has_layers = 1;
        rs.colors[0].view.min_layer = 2;
        rs.colors[0].view.num_layers = 0;
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(rs.pass.layers, 4u);
        EXPECT_EQ(rs.pass.colors[0].base_layer, 2u);

        // At render scale 0.75 both targets are remade at it: the pass renders 48x24.
        end_pass(replay_state(), false, "test", 1);
        {
            gputest::ScopedSettings scale({{"gfx", "render_scale", "0.75"}});
            // Called once the setting is changed and again after the scope has restored it, so the
            // scale in use follows the setting both times.
            reset_render_scale();
            ASSERT_TRUE(ensure_texture_gpu(scaled));
            ASSERT_TRUE(tex_rescale(scaled, *rs.frame, 0.75f, "test"));
            // Only the second target was rescaled by hand; the first is still native. The pass has
            // to bring it to the same scale, which gives 64 * 0.75 = 48 and 32 * 0.75 = 24.
            bind(rs, {a, scaled}, nullptr);
            ASSERT_TRUE(ensure_pass(replay_state(), false, false));
            EXPECT_EQ(rs.pass.scale, 0.75f);
            EXPECT_EQ(a->gpu->render_scale, 0.75f);
            EXPECT_EQ(rs.pass.width, 48u);
            end_pass(replay_state(), false, "test", 1);
        }
        reset_render_scale();

        // Nothing bound and no viewport extent: no pass.
        bind(rs, {}, nullptr);
        EXPECT_FALSE(ensure_pass(replay_state(), false, false));
        // The replay state would otherwise keep its references to the test's textures after the
        // submission.
        rs.colors[0] = RenderTarget{};
        rs.depth = RenderTarget{};
        rs.color_count = 0;
    });
    EXPECT_EQ(pass_end_list_size(), 0u) << "the submission's end orders the deferred writes";
}

TEST_F(Passes, MaskedClearsKeepChannelsAndStencilBits) {
    start_textures();
    constexpr int W = 8, H = 4;
    Texture* c0 = texture(W, H);
    Texture* c1 = texture(W, H);
    Texture* ds = texture(W, H, 53);
    Texture* depth = texture(W, H, 52);
    const float first[4] = {0.2f, 0.4f, 0.6f, 0.8f}, white[4] = {1, 1, 1, 1};
    uint32_t w0[4], w1[4];
    // Clear values travel as four raw 32-bit words, so the floats are copied bit for bit, not
    // converted.
    std::memcpy(w0, first, 16);
    std::memcpy(w1, white, 16);
    run([&](CmdList& l) {
        TargetArg targets[2] = {{c0, nullptr}, {c1, nullptr}};
        write_set_render_targets(l, 2, targets, TargetArg{ds, nullptr});
        // Both slots start from the same full clear, so any later difference between them comes
        // from the masked clear. The values read back as 0.2 * 255 = 51, then 102, 153 and 204.
        write_clear_color(l, 0, 0, 0xF, w0);
        write_clear_color(l, 1, 0, 0xF, w0);
        // The full stencil mask gives the 0x30 start value that the partial clear below must keep
        // in part.
        write_clear_depth_stencil(l, 0.5f, 1, 0x30, 0xFF);
        // Mask 0x5 sets bits 0 and 2. Red and blue become 255, while green and alpha stay at 102
        // and 204. Slot 0 is bound in the same pass and must not change.
        write_clear_color(l, 1, 0, 0x5, w1);               // R and B only, on slot 1 of two
        // The result is (0x30 & 0xF0) | (0xFF & 0x0F) = 0x3F. A clear that ignored the mask would
        // leave 0xFF.
        write_clear_depth_stencil(l, 0.0f, 0, 0xFF, 0x0F); // low four stencil bits only
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x1000, {c0}, 0, 0, 0);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x2000, {c1}, 0, 0, 0);
        // A target with depth only, fully cleared, is the counter-case: it must not add to the
        // number of mask pipelines.
        write_set_render_targets(l, 0, nullptr, TargetArg{depth, nullptr});
        write_clear_depth_stencil(l, 0.0f, 1, 0, 0);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x3000, {depth}, 0, 0, 0);
    });
    // The pipeline path drew the masked colour clear and the stencil clear.
    EXPECT_EQ(mask_clear_pipelines(), 2u);
    const uint8_t expect0[4] = {51, 102, 153, 204}, expect1[4] = {255, 102, 255, 204};
    for (int i = 0; i < W * H; ++i) {
        ASSERT_EQ(std::memcmp(block + 0x1000 + 4 * i, expect0, 4), 0) << "slot 0 untouched, pixel " << i;
        ASSERT_EQ(std::memcmp(block + 0x2000 + 4 * i, expect1, 4), 0)
            << "mask 0x5 keeps G and A, pixel " << i;
    }
    // The stencil read back through a copy of its aspect.
    std::vector<uint8_t> stencil;
    // The copies above bring back colour and depth only, so the stencil needs a submission of its
    // own.
    submit_and_wait([&](Frame& f) {
        gpu::TexGpu* g = ensure_texture_gpu(ds);
        ASSERT_TRUE(g);
        nvn_test::to_transfer_src(f.cmd, *g);
        // The stencil aspect is copied as one byte per texel, so 8 * 4 = 32 bytes hold it. The
        // zero row length in the region below means tightly packed rows.
        ASSERT_EQ(gfx::alloc_buffer(*device, W * H, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                    readback),
                  0);
        const VkBufferImageCopy r{0, 0, 0, {VK_IMAGE_ASPECT_STENCIL_BIT, 0, 0, 1}, {0, 0, 0}, {W, H, 1}};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(
            f.cmd, g->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &r);
        // Makes the copied bytes visible to the CPU before they are read.
        gputest::host_memory_barrier(f.cmd);
    });
    stencil = nvn_test::take_readback(*device, readback);
    for (uint8_t s : stencil)
        ASSERT_EQ(s, 0x3F) << "0x30 kept in the high bits, 0x0F written";
}

TEST_F(Passes, DepthClearValuesAreClampedAndRectanglesClipped) {
    start_textures();
    // The clear functions are called directly in this test, so their state is set up here first.
    ASSERT_TRUE(mask_clear_init(device.get()));
    ClearTargets t;
    t.depth_format = VK_FORMAT_D32_SFLOAT;
    // Sample counts that are not powers of two up to 64 refuse; empty rectangles draw nothing.
    for (uint32_t s : {3u, 128u, 0u}) {
        t.samples = s;
        // The command buffer is null on purpose: these calls have to return before they record
        // anything.
        EXPECT_FALSE(draw_depth_stencil_clear(VK_NULL_HANDLE, t, false, true, 0.5f, 0, 0, {0, 0, 4, 4})) << s;
    }
    t.samples = 1;
    // The rectangle covers x from -8 up to 0, so clipping it at 0 leaves no width. True here means
    // that there was nothing to draw; false is kept for requests that cannot be served.
    EXPECT_TRUE(draw_depth_stencil_clear(VK_NULL_HANDLE, t, false, true, 0.5f, 0, 0, {-8, 0, 8, 4}));
    EXPECT_TRUE(draw_depth_stencil_clear(VK_NULL_HANDLE, t, true, false, 0.5f, 0, 0, {0, 0, 4, 4}))
        << "mask 0, no depth";
    ClearTargets c;
    c.color_count = 1;
    c.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    const uint32_t v[4] = {};
    EXPECT_TRUE(draw_mask_clear(VK_NULL_HANDLE, c, 0, 0x10, 0, v, {0, 0, 4, 4}))
        << "no channel among bits 0-3";
    // Slot 1 does not exist when the count is 1. That is a bad request and gives false, unlike the
    // empty mask above.
    EXPECT_FALSE(draw_mask_clear(VK_NULL_HANDLE, c, 1, 0x1, 0, v, {0, 0, 4, 4})) << "slot beyond the count";
    // None of the calls so far may have built a pipeline, whether they were refused or had nothing
    // to draw.
    EXPECT_EQ(mask_clear_pipelines(), 0u);
    Texture* depth = texture(4, 4, 52);
    for (float value : {1.5f, -0.2f, std::nanf("")}) {
        run([&](CmdList& l) {
            write_set_render_targets(l, 0, nullptr, TargetArg{depth, nullptr});
            // Starting from 0.25 keeps the result clear: the expected values are 0 and 1, so a
            // draw that did nothing would be noticed.
            write_clear_depth_stencil(l, 0.25f, 1, 0, 0);
        });
        // A stencil-less depth clear takes the whole-attachment path: the pipeline is drawn directly.
        submit_and_wait([&](Frame& f) {
            begin_replay(f);
            ReplayState& rs = replay_state();
            rs.color_count = 0;
            // The target is set directly in the replay state, because the draw below needs an open
            // pass and is not reached through a command list.
            rs.depth.texture = Ref<Texture>::share(depth);
            ASSERT_TRUE(ensure_pass(replay_state(), false, false));
            ClearTargets dt;
            // Entry 8 is the depth format; the eight colour slots come before it.
            dt.depth_format = rs.pass.formats[8];
            ASSERT_TRUE(draw_depth_stencil_clear(f.cmd, dt, false, true, value, 0, 0, {0, 0, 4, 4}));
            rs.depth = RenderTarget{};
            replay_end_submit(replay_state(), f);
        });
        run([&](CmdList& l) {
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x4000, {depth}, 0, 0, 0);
        });
        float got;
        std::memcpy(&got, block + 0x4000, 4);
        // 1.5 is clamped to 1 and -0.2 to 0. NaN compares false with everything, so it takes the
        // second branch here, and 0 is expected for it as well.
        EXPECT_EQ(got, value > 1.0f ? 1.0f : 0.0f) << value;
    }
}

// Sampled-texture bindings of one fake fragment shader (stage slot 1) over bound pools.
struct SampledLayout : nvn_test::FakeLayout {
    // Returns the index in the layout's binding list, which is how the binding calls name a
    // binding. For dim, 0 is 1D, 1 is 2D and 2 is 3D, as in SPIR-V.
    size_t add(gfx::spirv::BindingClass source, int32_t slot, uint8_t dim, uint8_t arrayed, uint8_t scalar) {
        gfx::spirv::ShaderBinding& b =
            FakeLayout::add(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, source, slot, 1);
        b.image.dim = dim;
        b.image.arrayed = arrayed;
        b.image.scalar = scalar;
        b.image.sampled = 1;
        return layout.bindings.size() - 1;
    }
};

TEST_F(Passes, HandlesResolveToPoolEntriesAndBindingsGetTheirViewsOrDummies) {
    start_textures();
    Texture* five = texture(8, 8);
    Texture* target = texture(8, 8);
    Texture* uints = texture(8, 8, 11); // R32UI
    auto tpool = Ref<TexturePool>::adopt(new TexturePool);
    tpool->entries.resize(16);
    tpool->count = 16;
    auto put = [&](uint32_t id, Texture* t) {
        // An entry counts only once it is marked registered. Entries that are never put, such as
        // 9, stand for ids the game did not register.
        tpool->entries[id].texture = Ref<Texture>::share(t);
        tpool->entries[id].view = default_view();
        tpool->entries[id].registered = 1;
    };
    put(5, five);
    put(6, target);
    put(7, uints);
    auto spool = Ref<SamplerPool>::adopt(new SamplerPool);
    spool->entries.resize(8);
    spool->registered.resize(8);
    SamplerKey linear = default_sampler_key();
    // The filters and the anisotropy are set so that all three must change when an integer texture
    // is sampled with this same sampler.
    linear.min_filter = 5;
    linear.mag_filter = 1;
    linear.max_anisotropy = 16.0f;
    spool->entries[3] = linear;
    spool->registered[3] = 1;
    SampledLayout l;
    using gfx::spirv::BindingClass;
    const size_t sampled = l.add(BindingClass::bound_texture, 0, 1, 0, gfx::spirv::SCALAR_FLOAT);
    const size_t feedback = l.add(BindingClass::bound_texture, 1, 1, 0, gfx::spirv::SCALAR_FLOAT);
    const size_t usampler = l.add(BindingClass::bound_texture, 2, 1, 0, gfx::spirv::SCALAR_UINT);
    const size_t array_1d = l.add(BindingClass::bound_texture, 3, 0, 1, gfx::spirv::SCALAR_FLOAT);
    const size_t in_uniform = l.add(BindingClass::cbuf_texture, 0, 1, 0, gfx::spirv::SCALAR_FLOAT);
    l.shader.reflection.bindings.back().cbuf_slot = 3;
    l.shader.reflection.bindings.back().handle_offset = 2; // word 2: needs 12 bytes
    // The bytes are not zero, so a handle taken from one of the two words that do exist would not
    // pass for the expected 0.
    std::memset(block + 0x100, 0x11, 8);
    in_frame([&](ReplayState& rs) {
        rs.texture_pool = Ref<Obj>::share(tpool.get());
        rs.sampler_pool = Ref<Obj>::share(spool.get());
        // A handle holds the texture id in its low bits and the sampler id from bit 20 on:
        // 0x300005 is texture 5 with sampler 3.
        rs.textures[1][0] = 0x300005;
        rs.textures[1][1] = 0x300006;
        rs.textures[1][2] = 0x300007;
        rs.textures[1][3] = 0x000009; // an empty entry
        rs.uniform[1][0] = {base() + 0x100, 8};
        // The colour target with content, so that sampling it would be possible.
        bind(rs, {target}, nullptr);
        // Opens a pass that renders into texture 6, which is also bound for sampling. This sets up
        // the feedback case checked below.
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));

        ResolvedTexture r;
        resolve_texture_uncached(replay_state(), &r, &l.layout.bindings[sampled]);
        EXPECT_EQ(r.texture, five);
        EXPECT_TRUE(r.has_sampler);
        EXPECT_EQ(r.no_sampler_id, 0);
        EXPECT_TRUE(same_key(r.sampler, linear)) << "sampler entry 3";
        // The same texture without the upper bits asks for sampler 0. The texture could still be
        // found, but the resolve has to report that no sampler id was given.
        rs.textures[1][0] = 5;
        resolve_texture_uncached(replay_state(), &r, &l.layout.bindings[sampled]);
        EXPECT_EQ(r.no_sampler_id, 1);
        EXPECT_FALSE(r.has_sampler) << "sampler entry 0 is not registered";
        // The full handle is put back before the draw, as the sampler checks below expect entry 3.
        rs.textures[1][0] = 0x300005;
        EXPECT_EQ(binding_handle(replay_state(), l.layout.bindings[in_uniform], false), 0u)
            << "8 bytes hold no word 2";

        // The draw: textures prepared (the pass ends for them), then the bindings.
        const uint64_t hits = resolve_counters().memo_hits;
        prepare_textures(replay_state(), &l.layout);
        EXPECT_FALSE(rs.pass.open) << "preparing sampled textures ends the pass";
        // The pass must be open again before the bindings are made, since whether a texture gets
        // the dummy depends on the attachments of the current pass.
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        const VkDescriptorImageInfo a = sampled_image_binding(replay_state(), &l.layout, sampled);
        EXPECT_GT(resolve_counters().memo_hits, hits) << "the draw resolves each binding once";
        EXPECT_NE(a.imageView, dummy_view(kDummyFloat, kDummy2D));
        EXPECT_EQ(a.imageLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        EXPECT_EQ(a.sampler, sampler_for(linear));
        // Asked twice on purpose: both answers must be the dummy, while the warning counted at the
        // end may appear only once.
        for (int i = 0; i < 2; ++i) {
            const VkDescriptorImageInfo f = sampled_image_binding(replay_state(), &l.layout, feedback);
            EXPECT_EQ(f.imageView, dummy_view(kDummyFloat, kDummy2D)) << "a colour attachment of the pass";
        }
        const VkDescriptorImageInfo u = sampled_image_binding(replay_state(), &l.layout, usampler);
        // The expected sampler is the registered one with both filters set to nearest and the
        // anisotropy reduced to 1. All other fields carry over.
        SamplerKey nearest = linear;
        nearest.min_filter = 2;
        nearest.mag_filter = 0;
        nearest.max_anisotropy = 1.0f;
        EXPECT_EQ(u.sampler, sampler_for(nearest)) << "integer views filter nearest";
        // Handle 9 names an entry without a texture, so only the binding's own declaration can
        // decide the shape of the dummy.
        const VkDescriptorImageInfo d1 = sampled_image_binding(replay_state(), &l.layout, array_1d);
        EXPECT_NE(d1.imageView, VK_NULL_HANDLE);
        EXPECT_EQ(d1.imageView, dummy_view(kDummyFloat, kDummy1DArray))
            << "a 1D-array binding gets the 1D-array dummy";
        // Gives up the references to the targets and pools while the frame is still current; the
        // pools are locals of this test.
        rs.colors[0] = RenderTarget{};
        rs.color_count = 0;
        rs.texture_pool = {};
        rs.sampler_pool = {};
    });
    EXPECT_EQ(
        qorn_test::count_of(log_text(), "a texture is sampled while it is a colour attachment of the pass"),
        1u);
}

// [nvn] prep_ahead: a texture that broke a pass over A is learned; the next pass over A moves it
// to its sampled layout before the pass begins, so preparing it no longer ends the pass.
TEST_F(Passes, PrepAheadMovesWhatBrokeThePassLastTime) {
    gputest::ScopedSettings on({{"nvn", "prep_ahead", "true"}});
    start_textures();
    Texture* a = texture(16, 16);
    Texture* rendered = texture(16, 16); // drawn into by an earlier pass, then sampled over A
    SampledLayout l;
    l.add(gfx::spirv::BindingClass::bound_texture, 0, 1, 0, gfx::spirv::SCALAR_FLOAT);
    auto tpool = Ref<TexturePool>::adopt(new TexturePool);
    tpool->entries.resize(4);
    tpool->count = 4;
    tpool->entries[2].texture = Ref<Texture>::share(rendered);
    tpool->entries[2].view = default_view();
    tpool->entries[2].registered = 1;
    in_frame([&](ReplayState& rs) { // its first use (uploads are paced), outside any pass
        rs.texture_pool = Ref<Obj>::share(tpool.get());
        rs.textures[1][0] = 2;
        // No pass is open here, so whatever the first use needs is done without breaking one. The
        // first round then measures only the layout change.
        prepare_textures(replay_state(), &l.layout);
        rs.texture_pool = {};
    });
    const uint64_t learned = prep_ahead_learned(), moved = prep_ahead_moved();
    // Round 0 has nothing learned yet and breaks the pass once. Round 1 runs the same steps and
    // must not break it.
    for (int round = 0; round < 2; ++round) {
        in_frame([&](ReplayState& rs) {
            rs.texture_pool = Ref<Obj>::share(tpool.get());
            rs.textures[1][0] = 2;
            // Rendering into the texture again puts it back into its attachment layout. Without
            // this the second round would have nothing to move.
            bind(rs, {rendered}, nullptr);
            ASSERT_TRUE(ensure_pass(replay_state(), false, false));
            bind(rs, {a}, nullptr);
            ASSERT_TRUE(ensure_pass(replay_state(), false, false));
            // Taken after the pass over A has begun, so changing targets is not counted as a
            // break.
            const uint64_t breaks = gpu_counters()[kCntPassBreaks];
            prepare_textures(replay_state(), &l.layout);
            EXPECT_EQ(gpu_counters()[kCntPassBreaks] - breaks, round == 0 ? 1u : 0u) << "round " << round;
            end_pass(replay_state(), false, "test", 1);
            rs.colors[0] = RenderTarget{};
            rs.color_count = 0;
            rs.texture_pool = {};
        });
    }
    // Both counts rise by one over the two rounds: the first round learns, and the second moves
    // without learning the same texture again.
    EXPECT_EQ(prep_ahead_learned() - learned, 1u);
    EXPECT_EQ(prep_ahead_moved() - moved, 1u);
}

// [nvn] split_submit_ms: once the submission is old enough and has its draws, the work so far is
// sent at the next pass boundary; never while a query spans it. What the first part rendered is
// read by the second (validation judges the order).
TEST_F(Passes, LongSubmissionsAreSentInPartsAtPassBoundaries) {
    // The age limit is so small that any submission exceeds it at once. That leaves the number of
    // draws, at least two, and the query as the conditions under test.
    gputest::ScopedSettings on({{"nvn", "split_submit_ms", "0.000001"}, {"nvn", "split_min_draws", "2"}});
    start_textures();
    Texture* a = texture(16, 16);
    Texture* b = texture(16, 16);
    in_frame([&](ReplayState& rs) {
        const uint64_t splits = split_submits();
        bind(rs, {a}, nullptr);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        count(kCntDraws); // one draw: not enough
        bind(rs, {b}, nullptr);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(split_submits(), splits);
        // Three draws are now counted in this submission, which is enough, so only the query can
        // hold the split back.
        count(kCntDraws, 2);
        // 0 already stands for a running query; -1 means that there is none.
        rs.occlusion.active = 0; // a query spans the boundary
        bind(rs, {a}, nullptr);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(split_submits(), splits);
        // The draws counted earlier still apply, so the next change of target is enough to trigger
        // the split.
        rs.occlusion.active = -1;
        const VkCommandBuffer before = rs.frame->cmd;
        bind(rs, {b}, nullptr);
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(split_submits(), splits + 1);
        EXPECT_NE(rs.frame->cmd, before) << "the pass begins in the fresh command buffer";
        // Nothing bound in one command buffer carries over to the next, so each kind of state has
        // to be marked for binding again.
        EXPECT_EQ(rs.bound_state_flags, kBoundAll) << "the next draw binds everything again";
        bind(rs, {a}, nullptr);
        // The targets change here too, but the draw count starts again at the split, so a boundary
        // alone does not cause another one.
        ASSERT_TRUE(ensure_pass(replay_state(), false, false));
        EXPECT_EQ(split_submits(), splits + 1) << "no draws since the split";
        end_pass(replay_state(), false, "test", 1);
        rs.colors[0] = RenderTarget{};
        rs.color_count = 0;
    });
}

TEST_F(Passes, ALayerSampledAsThreeDimensionalGetsAOneSliceCopy) {
    start_textures();
    Texture* layered = array_texture(8, 8, 6);
    auto tpool = Ref<TexturePool>::adopt(new TexturePool);
    tpool->entries.resize(4);
    tpool->count = 4;
    tpool->entries[1].texture = Ref<Texture>::share(layered);
    tpool->entries[1].view = default_view();
    tpool->entries[1].view.has_layers = 1;
    // The entry views layer 3 alone. The shader declares a 3D image, and a 2D array layer cannot
    // be bound as one, so a substitute texture is needed.
    tpool->entries[1].view.min_layer = 3;
    tpool->entries[1].view.num_layers = 1;
    tpool->entries[1].has_view = 1;
    tpool->entries[1].registered = 1;
    // Layer 3 cleared green on the GPU; the storage is not newer than the image.
    const float green[4] = {0, 1, 0, 1};
    uint32_t g[4];
    std::memcpy(g, green, 16);
    TextureViewDesc layer3 = default_view();
    layer3.has_layers = 1;
    layer3.min_layer = 3;
    layer3.num_layers = 1;
    // The view limits the clear to layer 3. A copy taken from another layer would therefore not
    // read back green.
    run([&](CmdList& l) { write_clear_texture(l, {layered, &layer3, nullptr}, 0, 0xF, g); });
    // Marks the storage as not newer than the image, so that an upload from it does not replace
    // the cleared content.
    layered->dirty.store(0);
    SampledLayout l;
    const size_t as_3d = l.add(gfx::spirv::BindingClass::bound_texture, 0, 2, 0, gfx::spirv::SCALAR_FLOAT);
    Texture* copy = nullptr;
    const uint64_t made = vol3d_copies_made();
    for (int submission = 0; submission < 2; ++submission) {
        in_frame([&](ReplayState& rs) {
            rs.texture_pool = Ref<Obj>::share(tpool.get());
            rs.textures[1][0] = 1;
            prepare_textures(replay_state(), &l.layout);
            prepare_textures(replay_state(), &l.layout); // the same submission copies once
            // Looks up the substitute made for the layered texture. It must be a 3D texture one
            // slice deep, and the binding then uses its view in place of the dummy.
            copy = vol3d_subst(layered);
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(copy->desc.target, 2);
            EXPECT_EQ(copy->layer_count, 1u);
            const VkDescriptorImageInfo info = sampled_image_binding(replay_state(), &l.layout, as_3d);
            EXPECT_NE(info.imageView, dummy_view(kDummyFloat, kDummy3D));
            rs.texture_pool = {};
        });
        // The count grows by one for each submission, although each prepares twice: 1 after the
        // first and 2 after the second.
        EXPECT_EQ(vol3d_copies_made(), made + 1 + uint64_t(submission)) << "one copy per submission";
    }
    // The copy holds layer 3.
    submit_and_wait([&](Frame& f) {
        gpu::TexGpu* cg = ensure_texture_gpu(copy);
        ASSERT_TRUE(cg && cg->image.image);
        nvn_test::to_transfer_src(f.cmd, *cg);
        ASSERT_EQ(gfx::alloc_buffer(*device, 4 * 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK,
                                    readback),
                  0);
        // The copy has just one slice, so layer 3 of the source is found at layer 0 here. 8 * 8
        // texels of four bytes fill the 256-byte buffer.
        const VkBufferImageCopy region{0, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1}, {0, 0, 0}, {8, 8, 1}};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(
            f.cmd, cg->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
        gputest::host_memory_barrier(f.cmd);
    });
    const std::vector<uint8_t> px = nvn_test::take_readback(*device, readback);
    const uint8_t want[4] = {0, 255, 0, 255};
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(std::memcmp(&px[4 * i], want, 4), 0) << "pixel " << i;
    // The message belongs to the texture, not to each copy: two copies were made, but it is logged
    // once.
    EXPECT_EQ(qorn_test::count_of(log_text(), "it gets a 3D copy one slice deep"), 1u);
}

// Reads three texels through test-sized pool arrays (16 textures, 8 samplers, no update-after-bind).
const uint32_t kPoolArrayModule[] = {
#include "pool_array_module.inc"
};

TEST_F(Passes, TestSizedPoolArraysSampleTheTexturesTheirIdsName) {
    start_textures();
    auto& vk = gfx::vk_entry_points;
    VkDevice dev = device->device;
    const PoolArrayShape shape{16, 8, false};
    const VkDescriptorSetLayout arrays = make_pool_arrays_layout(*device, shape);
    ASSERT_NE(arrays, VK_NULL_HANDLE);
    const VkDescriptorSetLayoutBinding out_binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1,
                                                   VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    auto lci =
        gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    lci.bindingCount = 1;
    lci.pBindings = &out_binding;
    VkDescriptorSetLayout out_layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorSetLayout(dev, &lci, nullptr, &out_layout), VK_SUCCESS);
    // The order fixes the set numbers: the pool arrays are set 0 and the output buffer is set 1,
    // and the dispatch binds them in the same order.
    const VkDescriptorSetLayout sets[2] = {arrays, out_layout};
    auto pci = gfx::vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pci.setLayoutCount = 2;
    pci.pSetLayouts = sets;
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreatePipelineLayout(dev, &pci, nullptr, &pipeline_layout), VK_SUCCESS);
    auto mci = gfx::vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    mci.codeSize = sizeof kPoolArrayModule;
    mci.pCode = kPoolArrayModule;
    VkShaderModule module = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateShaderModule(dev, &mci, nullptr, &module), VK_SUCCESS);
    auto cpi = gfx::vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    cpi.stage =
        gfx::vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    cpi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    cpi.stage.module = module;
    cpi.stage.pName = "main";
    cpi.layout = pipeline_layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateComputePipelines(dev, VK_NULL_HANDLE, 1, &cpi, nullptr, &pipeline), VK_SUCCESS);
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    auto dpi = gfx::vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    dpi.maxSets = 1;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &size;
    VkDescriptorPool out_pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateDescriptorPool(dev, &dpi, nullptr, &out_pool), VK_SUCCESS);
    auto dai = gfx::vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    dai.descriptorPool = out_pool;
    dai.descriptorSetCount = 1;
    dai.pSetLayouts = &out_layout;
    VkDescriptorSet out_set = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateDescriptorSets(dev, &dai, &out_set), VK_SUCCESS);
    // Three texels of four floats each make 48 bytes.
    ASSERT_EQ(
        gfx::alloc_buffer(*device, 48, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfx::BUFFER_READBACK, readback),
        0);
    const VkDescriptorBufferInfo bi{readback.buffer, 0, 48};
    auto w = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = out_set;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    vk.vkUpdateDescriptorSets(dev, 1, &w, 0, nullptr);

    // Three textures cleared to red, green and blue on the GPU.
    Texture* colours[3] = {texture(4, 4), texture(4, 4), texture(4, 4)};
    const float values[3][4] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    run([&](CmdList& l) {
        for (int i = 0; i < 3; ++i) {
            uint32_t words[4];
            std::memcpy(words, values[i], 16);
            write_clear_texture(l, {colours[i], nullptr, nullptr}, 0, 0xF, words);
        }
    });
    for (Texture* t : colours) {
        // Without this the texture's storage could be uploaded over the colour that was just
        // cleared.
        t->dirty.store(0);                    // the GPU content is the newest
        const int32_t rgba[4] = {2, 3, 4, 5}; // the builder's default swizzle (the test builder leaves zeros)
        std::copy(rgba, rgba + 4, t->desc.swizzle);
    }
    auto tpool = Ref<TexturePool>::adopt(new TexturePool);
    tpool->entries.resize(16);
    tpool->count = 16;
    auto spool = Ref<SamplerPool>::adopt(new SamplerPool);
    spool->entries.resize(8);
    spool->registered.resize(8);
    spool->entries[1] = default_sampler_key();
    spool->registered[1] = 1;
    {
        // Registering means more than filling the entry: the counter and the list of recent ids
        // must change under the same lock, as they tell the writer that something is new and which
        // ids to look at.
        std::unique_lock lock(spool->lock);
        ++spool->registrations;
        note_recent_id(spool->recent_ids, 1);
    }
    auto reg = [&](uint32_t id, Texture* t) {
        // Does the same for textures. Entry, counter and recent id change under one lock, so no
        // reader sees a new counter with the old entry.
        std::unique_lock lock(tpool->lock);
        tpool->entries[id].texture = Ref<Texture>::share(t);
        tpool->entries[id].view = default_view();
        tpool->entries[id].registered = 1;
        ++tpool->registrations;
        note_recent_id(tpool->recent_ids, id);
    };
    // These are two of the ids the module reads. Its third read is of cube id 7, which is never
    // registered and must give the dummy's zeros.
    reg(2, colours[0]);
    reg(5, colours[1]);
    PoolArrayWriter writer(device.get(), arrays, shape, 2, PoolArrayCalls::device_calls());
    auto dispatch = [&] {
        std::vector<float> got(12);
        in_frame([&](ReplayState& rs) {
            // The set names the images in their sampled layout, so they must be in it before the
            // dispatch.
            for (Texture* t : colours)
                transition_texture(t, *rs.frame, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
            const VkDescriptorSet set =
                writer.set_for(replay_state(), tpool.get(), spool.get(), rs.frame->serial);
            ASSERT_NE(set, VK_NULL_HANDLE);
            const VkDescriptorSet both[2] = {set, out_set};
            vk.vkCmdBindPipeline(rs.frame->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
            vk.vkCmdBindDescriptorSets(rs.frame->cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 2,
                                       both, 0, nullptr);
            vk.vkCmdDispatch(rs.frame->cmd, 1, 1, 1);
            // Together with the invalidate after the submission this makes the shader's output
            // readable through the mapped pointer.
            gputest::host_memory_barrier(rs.frame->cmd);
        });
        gfx::invalidate_buffer(*device, readback);
        std::memcpy(got.data(), readback.mapped, 48);
        return got;
    };
    // Fills the output with a pattern that is not zero, so the zeros expected for the dummy must
    // have been written by the shader.
    std::memset(readback.mapped, 0x7F, 48);
    gfx::flush_buffer(*device, readback);
    const std::vector<float> first = dispatch();
    EXPECT_EQ(std::vector<float>(first.begin(), first.begin() + 8),
              (std::vector<float>{1, 0, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(std::vector<float>(first.begin() + 8, first.end()), (std::vector<float>{0, 0, 0, 0}))
        << "cube 7: the dummy";
    // The first set has no earlier content to build on, so its texture array is written in full.
    // The next one needs only the ids registered since.
    EXPECT_EQ(writer.stats().whole_texture_writes, 1u);
    // Id 2 registered again with the blue texture: the next set written takes it as a list.
    reg(2, colours[2]);
    const std::vector<float> second = dispatch();
    EXPECT_EQ(std::vector<float>(second.begin(), second.begin() + 8),
              (std::vector<float>{0, 0, 1, 1, 0, 1, 0, 1}));
    EXPECT_EQ(writer.stats().list_texture_writes, 1u);

    // The pool's watcher: its first look scans the pool; later looks hand on only the pool's
    // textures that left their sampled layout, until 4096 changes pile up (a full scan again).
    std::vector<Texture*> list;
    // Each look starts from an empty list and runs in its own frame, so the result holds just what
    // this call handed on.
    auto look = [&] {
        list.clear();
        in_frame(
            [&](ReplayState& rs) { writer.pool_textures_to_prepare(tpool.get(), list, rs.frame->serial); });
        return list;
    };
    EXPECT_TRUE(look().empty()) << "every pool texture is in its sampled layout";
    EXPECT_EQ(writer.stats().full_scans, 1u);
    EXPECT_FALSE(writer.pool_pair_dirty(tpool.get(), spool.get()));
    in_frame([&](ReplayState& rs) {
        // This texture is registered as id 5. The other one lost id 2 to the blue texture, so its
        // layout no longer matters to this pool.
        transition_texture(colours[1], *rs.frame, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        transition_texture(colours[0], *rs.frame, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    });
    // The test reports the changes to its writer itself. Of the three notes only this one should
    // lead to work: the second names a texture outside the pool, the third a texture that is in
    // its sampled layout.
    writer.note_layout_change(colours[1], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    writer.note_layout_change(colours[0], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL); // no longer in the pool
    writer.note_layout_change(colours[2], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL); // its sampled layout
    EXPECT_TRUE(writer.pool_pair_dirty(tpool.get(), spool.get())) << "a layout change not handed on yet";
    EXPECT_EQ(look(), std::vector<Texture*>{colours[1]});
    EXPECT_EQ(writer.stats().full_scans, 1u);
    // 4097 notes pass the limit by one. They claim a layout that the blue texture does not really
    // have, so a scan that looks at the images themselves must still list only the green one.
    for (int i = 0; i < 4097; ++i)
        writer.note_layout_change(colours[2], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(look(), std::vector<Texture*>{colours[1]}) << "a full scan finds what still waits";
    EXPECT_EQ(writer.stats().full_scans, 2u);
    in_frame([&](ReplayState& rs) {
        transition_texture(colours[1], *rs.frame, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });

    // Not ready: id 5 shows the dummy (held) until a new image is made, then its texture again.
    writer.note_not_ready(colours[1]);
    // Registering the same texture again makes the next set write id 5 once more, now with the
    // dummy since the texture is marked not ready.
    reg(5, colours[1]);
    const std::vector<float> held = dispatch();
    EXPECT_EQ(std::vector<float>(held.begin() + 4, held.begin() + 8), (std::vector<float>{0, 0, 0, 0}));
    look(); // the registration is seen
    EXPECT_FALSE(writer.pool_pair_dirty(tpool.get(), spool.get())) << "no image made since";
    // Any new image is enough to have the held textures looked at again; this one is not in the
    // pool at all.
    Texture* fresh = texture(4, 4);
    in_frame([&](ReplayState&) { ASSERT_NE(ensure_texture_gpu(fresh), nullptr); });
    EXPECT_TRUE(writer.pool_pair_dirty(tpool.get(), spool.get())) << "the not-ready sweep ran";
    const std::vector<float> shown = dispatch();
    EXPECT_EQ(std::vector<float>(shown.begin() + 4, shown.begin() + 8), (std::vector<float>{0, 1, 0, 1}));
    // The writer's own objects go first, since its sets were made from the layout destroyed below.
    writer.release();
    vk.vkDestroyPipeline(dev, pipeline, nullptr);
    vk.vkDestroyShaderModule(dev, module, nullptr);
    vk.vkDestroyPipelineLayout(dev, pipeline_layout, nullptr);
    vk.vkDestroyDescriptorPool(dev, out_pool, nullptr);
    vk.vkDestroyDescriptorSetLayout(dev, out_layout, nullptr);
    vk.vkDestroyDescriptorSetLayout(dev, arrays, nullptr);
    // The arrays layout came from a helper that counts it, but it is destroyed by a plain Vulkan
    // call, so the gauge is lowered by hand. The output layout was created by a plain call and was
    // never counted.
    gfx::vk_descriptor_set_layouts_gauge().sub(1);
    gfx::free_buffer(*device, readback);
}

} // namespace

namespace {

using namespace zelk;
using namespace zelk::nvn;

// Remaking images at a scale: a 128x72 gradient at 0.7 becomes 90x50 holding the same gradient
// (a linear function survives the linear blit), the same scale again is no remake, a
// block-compressed texture is never scaled, scale 1 pins the image native for good, and a
// multisampled target starts its new image without content.
TEST_F(Passes, RescaledImagesKeepTheirContentAndNativeOnesStayNative) {
    start_textures();
    // 128 * 0.7 = 89.6 rounds up to 90 and 72 * 0.7 = 50.4 rounds down to 50.
    constexpr uint32_t w = 128, h = 72, nw = 90, nh = 50;
    Texture* t = texture(w, h);
    Texture* bc7 = texture(64, 32, 77);
    Texture* ms = texture(64, 32, 37, 4);
    gfx::Buffer up, down;
    ASSERT_EQ(gfx::alloc_buffer(*device, w * h * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, gfx::BUFFER_UPLOAD, up),
              0);
    ASSERT_EQ(
        gfx::alloc_buffer(*device, nw * nh * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, down),
        0);
    auto* px = static_cast<uint8_t*>(up.mapped);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = px + 4 * (y * w + x);
            // The largest values are 127 * 2 = 254 and 71 * 3 = 213. Both fit in a byte, so the
            // gradient never wraps and stays linear over the whole image.
            p[0] = uint8_t(x * 2), p[1] = uint8_t(y * 3), p[2] = 100, p[3] = 255;
        }
    gfx::flush_buffer(*device, up);
    in_frame([&](ReplayState& rs) {
        Frame& f = *rs.frame;
        for (Texture* x : {t, bc7, ms})
            ASSERT_TRUE(ensure_texture_gpu(x));
        transition_texture(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        VkBufferImageCopy r{};
        r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        r.imageExtent = {w, h, 1};
        gfx::vk_entry_points.vkCmdCopyBufferToImage(f.cmd, up.buffer, t->gpu->image.image,
                                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &r);
        // The upload is recorded before the remake in the same command buffer, so the blit has the
        // gradient to read.
        ASSERT_TRUE(tex_rescale(t, f, 0.7f, "test"));
        EXPECT_EQ(t->gpu->width, nw);
        EXPECT_EQ(t->gpu->height, nh);
        // The new image was the destination of the blit, and that is the layout it is left in.
        EXPECT_EQ(t->gpu->current_layout, uint32_t(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL))
            << "the content was blitted";
        EXPECT_FALSE(tex_rescale(t, f, 0.7f, "test")) << "already at that scale";
        transition_texture(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        // The region is used again for the way back and needs the new size; the old extent would
        // reach outside the smaller image.
        r.imageExtent = {nw, nh, 1};
        gfx::vk_entry_points.vkCmdCopyImageToBuffer(f.cmd, t->gpu->image.image,
                                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, down.buffer, 1, &r);

        EXPECT_FALSE(tex_rescale(bc7, f, 0.5f, "test")) << "block-compressed";
        EXPECT_EQ(bc7->gpu->render_scale, 1.0f);

        ASSERT_TRUE(tex_rescale(ms, f, 0.5f, "test"));
        EXPECT_EQ(ms->gpu->current_layout, uint32_t(VK_IMAGE_LAYOUT_UNDEFINED))
            << "multisampled: no content kept";
        // Going back to native succeeds, as the scale does change from 0.5 to 1. It also sets the
        // pin, which makes the next request fail whatever scale it asks for.
        ASSERT_TRUE(tex_rescale(ms, f, 1.0f, "bound as a storage image"));
        EXPECT_TRUE(ms->gpu->native_pin);
        EXPECT_FALSE(tex_rescale(ms, f, 0.5f, "used as a render target")) << "pinned native";
        EXPECT_EQ(ms->gpu->width, 64u);
    });
    gfx::invalidate_buffer(*device, down);
    const auto* got = static_cast<const uint8_t*>(down.mapped);
    double err = 0;
    for (uint32_t y = 0; y < nh; ++y)
        for (uint32_t x = 0; x < nw; ++x) {
            // The source position of the pixel centre, clamped to the outer texel centres.
            const double sx = std::clamp((x + 0.5) * w / nw - 0.5, 0.0, double(w - 1));
            // For the first column the source position is 0.5 * 128 / 90 - 0.5, about 0.21, so the
            // expected red is about 0.42. Rows work the same way with 72 / 50.
            const double sy = std::clamp((y + 0.5) * h / nh - 0.5, 0.0, double(h - 1));
            const double want[3] = {2 * sx, 3 * sy, 100};
            // Alpha is the same everywhere and is left out, which is why the mean below divides by
            // three channels.
            for (int k = 0; k < 3; ++k)
                err += (got[4 * (y * nw + x) + k] - want[k]) * (got[4 * (y * nw + x) + k] - want[k]);
        }
    // 40 dB corresponds to a mean squared error of about 6.5, or roughly 2.5 levels per channel,
    // which leaves room for rounding and filter precision. The lower bound on the error avoids a
    // division by zero on a perfect match.
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(1e-9, err / (nw * nh * 3)));
    EXPECT_GT(psnr, 40.0);
    gfx::free_buffer(*device, up);
    gfx::free_buffer(*device, down);
}

} // namespace
