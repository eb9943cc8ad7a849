// Recorded dispatches replayed on lavapipe with validation and synchronization validation on,
// over a pool in a real guest heap (its pages can be armed, so CPU reads of held output fault).
// One table of compute scenarios runs under each settings combination in a child process of its
// own (the switches are read once per process): the bytes read by the CPU, a draw, a copy and an
// indirect dispatch must equal what the shaders compute, with no validation message and no
// "mismatch:" line. Plus the atomics scan, the ring and the fault-path edges.
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_support.h"

#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/memory/compute_out.h"
#include "gfx/nvn/memory/compute_shadows.h"
#include "gfx/nvn/memory/gpu_ranges.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/memory/pool_notices.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/dispatch_ring.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/barriers.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_dispatch.h"
#include "gfx/nvn/replay/replay_state.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "guest/heap.h"
#include "guest/write_watch.h"
#include "support/child_case.h"
#include "support/scratch_dir.h"
#include "support/shader_info_kit.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>

namespace {

using namespace zelk;
using namespace zelk::nvn;

constexpr uint64_t kHeapBytes = 64ull << 20;
constexpr uint64_t kPoolOffset = 0x100000, kPoolBytes = 0x40000;
constexpr int W = 16, H = 16;
constexpr uint64_t kOut = 0x1000, kOut2 = 0x2000, kCopy = 0x3000, kVertices = 0x4000, kArgs = 0x5000,
                   kOut3 = 0x6000, kReadBack = 0x8000, kMany = 0x10000;

uint64_t heap_base() {
    static uint64_t base = [] {
        if (!mem::heap_create(kHeapBytes) || !mem::heap_commit(0, kHeapBytes)) return uint64_t(0);
        return uint64_t(0x7800000000ull);
    }();
    return base;
}

const char* kFill = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer S0 { uint v[]; } s0;
void main() { s0.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * 3u + 1u; })";
const char* kPlus = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) readonly buffer S0 { uint v[]; } s0;
layout(set = 0, binding = 1, std430) buffer S1 { uint v[]; } s1;
void main() { s1.v[gl_GlobalInvocationID.x] = s0.v[gl_GlobalInvocationID.x] + 100u; })";
const char* kArgsCs = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std430) buffer S0 { uint v[]; } s0;
void main() { s0.v[0] = 2u; s0.v[1] = 1u; s0.v[2] = 1u; })";
const char* kSeven = R"(#version 450
layout(local_size_x = 16) in;
layout(set = 0, binding = 0, std430) buffer S0 { uint v[]; } s0;
void main() { s0.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x + 7u; })";
// Six vertices {x, y, z, r, g, b, a} of a red rectangle over pixels (2, 3) to (10, 9).
const char* kVerts = R"(#version 450
layout(local_size_x = 6) in;
layout(set = 0, binding = 0, std430) buffer S0 { float v[]; } s0;
const vec2 p[6] = vec2[](vec2(2, 3), vec2(10, 3), vec2(10, 9), vec2(2, 3), vec2(10, 9), vec2(2, 9));
void main() {
    uint i = gl_GlobalInvocationID.x;
    vec2 n = p[i] / 8.0 - 1.0;
    float o[7] = float[](n.x, n.y, 0.5, 1.0, 0.0, 0.0, 1.0);
    for (int k = 0; k < 7; ++k) s0.v[i * 7u + uint(k)] = o[k];
})";
// Fills a 16x16 storage image with one colour.
const char* kPaint = R"(#version 450
layout(local_size_x = 8, local_size_y = 8) in;
layout(rgba8, set = 0, binding = 0) uniform writeonly image2D img;
void main() { imageStore(img, ivec2(gl_GlobalInvocationID.xy), vec4(1.0, 0.5, 0.0, 1.0)); })";
constexpr const char* kPaintKey = "cc00000000000006";
// Opaque red RGBA8 texels, whatever the storage's tiling.
const char* kRed = R"(#version 450
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer S0 { uint v[]; } s0;
void main() { s0.v[gl_GlobalInvocationID.x] = 0xFF0000FFu; })";
// Samples one texel of a texture (its use prepares the texture's content).
const char* kSample = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 0, binding = 1, std430) buffer S1 { uint v[]; } s1;
void main() { s1.v[0] = packUnorm4x8(texelFetch(tex, ivec2(0, 0), 0)); })";
// A float-declared sampler that hands on the fetched bits.
const char* kBits = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 0, binding = 1, std430) buffer S1 { uint v[]; } s1;
void main() { s1.v[0] = floatBitsToUint(texelFetch(tex, ivec2(0, 0), 0).x); })";
const char* kVs = R"(#version 450
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 col;
layout(location = 0) out vec4 v;
void main() { v = col; gl_Position = vec4(pos, 1.0); })";
const char* kFs = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
void main() { o = v; })";

// A compute shader whose storage buffers are bound storage slots 0, 1, ... by binding number
// (what the shader cache's resource records give a game's shader).
std::unique_ptr<ShaderInfo> compute(const char* source, const char* key) {
    auto s = qorn_test::glsl_shader_info(source, "comp", key);
    if (!s) return s;
    for (auto& b : s->reflection.bindings)
        if (b.descriptor_type == 7) {
            b.binding_class = gfx::spirv::BindingClass::bound_storage;
            b.class_index = b.storage_slot = int32_t(b.binding);
        } else if (b.descriptor_type == 3) { // storage images: bound image slots by binding number
            b.binding_class = gfx::spirv::BindingClass::bound_image;
            b.class_index = int32_t(b.binding);
        } else if (b.descriptor_type == 1) { // sampled textures: bound texture slots
            b.binding_class = gfx::spirv::BindingClass::bound_texture;
            b.class_index = int32_t(b.binding);
        }
    return s;
}

struct Combination;

// Whether a check failed since it was made.
struct FailuresSince {
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int first = result->total_part_count();
    bool operator()() const {
        for (int i = first; i < result->total_part_count(); ++i)
            if (result->GetTestPartResult(i).failed()) return true;
        return false;
    }
};

class DispatchReplay : public gputest::GpuTest {
  public:
    void start_combination(const Combination& m);
    void TearDown() override { finish_case(); }
    void start(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings) {
        ASSERT_NE(heap_base(), 0u);
        nvn_test::install_procs();
        up(settings);
        set_pipe_device(device.get());
        set_module_device({device->device, device->shader_float64, device->shader_atomic_float_add});
        reset_replay_statics();
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        pool->storage = pool->gpu_address = heap_base() + kPoolOffset;
        pool->size = kPoolBytes;
        pool_registry_insert(pool.get());
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
        started = true;
        for (auto& [p, src, key] : {std::tuple{&fill, kFill, "cc00000000000001"},
                                    {&plus, kPlus, "cc00000000000002"},
                                    {&args, kArgsCs, "cc00000000000003"},
                                    {&seven, kSeven, "cc00000000000004"},
                                    {&verts, kVerts, "cc00000000000005"},
                                    {&paint, kPaint, kPaintKey},
                                    {&paint2, kPaint, "cc00000000000007"},
                                    {&red, kRed, "cc00000000000008"},
                                    {&sample, kSample, "cc00000000000009"},
                                    {&bits, kBits, "cc0000000000000a"}}) {
            *p = compute(src, key);
            ASSERT_TRUE(*p) << key;
        }
        vs = qorn_test::glsl_shader_info(kVs, "vert", "aa00000000000001");
        fs = qorn_test::glsl_shader_info(kFs, "frag", "bb00000000000001");
        ASSERT_TRUE(vs && fs);
        draw_program = Ref<Program>::adopt(new Program);
        draw_program->stage_shaders[0] = vs.get();
        draw_program->stage_shaders[1] = fs.get();
    }
    // A scenario child's end: no mismatch line, the case finished (a validation message fails it),
    // then its own exit with the failures it saw.
    [[noreturn]] void end_scenario_child(const FailuresSince& failed, const std::string& id) {
        EXPECT_EQ(log_text().find("mismatch:"), std::string::npos) << id;
        finish_case();
        std::fflush(nullptr);
        const int code = failed() ? 1 : 0;
        std::error_code ignored;
        std::filesystem::remove_all(qorn_test::kit_dir(), ignored); // _exit runs no clean-up
        _exit(code);
    }
    void finish_case() {
        textures.clear();
        images.clear();
        if (started) {
            // Finalized, so their images go with the device's work rather than at its end.
            for (nvn_test::GameStruct* t : texture_structs)
                nvn_test::finalize_texture(c, *t);
            drain_render_jobs();
            set_render_jobs_running(false);
            set_render_device(nullptr);
            if (image_pool_ready) nvn_test::call(c, "nvnTexturePoolFinalize", {nvn_test::at(&image_pool)});
            image_pool_ready = false;
            texture_structs.clear();
            nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        }
        started = false;
        if (pool) pool_registry_remove(pool.get());
        pool = {};
        programs.clear();
        release_pipeline_objects();
        release_shader_modules();
        set_pipe_device(nullptr);
        set_module_device({});
        GpuTest::TearDown();
        reset_replay_statics();
    }
    uint64_t base() const { return heap_base() + kPoolOffset; }
    uint8_t* at(uint64_t offset) const { return reinterpret_cast<uint8_t*>(base() + offset); }
    uint32_t u32(uint64_t offset) const {
        uint32_t v;
        std::memcpy(&v, at(offset), 4);
        return v;
    }
    void run(const std::function<void(CmdList&)>& write) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        write(*l);
        std::vector<Ref<CmdList>> lists{l};
        ASSERT_TRUE(wait_serial(submit(lists)));
    }
    Program* program_of(const ShaderInfo* cs) {
        auto p = Ref<Program>::adopt(new Program);
        p->stage_shaders[5] = cs;
        programs.push_back(p);
        return p.get();
    }
    // Binds the program and storage slots {offset, size}... and dispatches.
    void dispatch(CmdList& l, const ShaderInfo* cs,
                  std::initializer_list<std::pair<uint64_t, uint64_t>> slots, uint32_t x) {
        write_bind_program(l, program_of(cs), 1u << 5);
        uint32_t i = 0;
        for (auto [o, n] : slots) {
            const BufferRange r{base() + o, n};
            write_bind_buffers(l, 2, 5, i++, 1, &r);
        }
        if (x) write_dispatch(l, x, 1, 1);
    }
    Texture* target() {
        if (!textures.empty()) return textures[0].get();
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000, W, H, 37, 1);
        nvn_test::GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        Texture* tex = nvn_test::texture_of(t);
        textures.push_back(Ref<Texture>::share(tex));
        texture_structs.push_back(&t);
        return tex;
    }
    // Storage image i (16x16 RGBA8), registered as texture pool entry i + 1.
    Texture* image(uint32_t i) {
        if (!image_pool_ready) {
            EXPECT_EQ(nvn_test::call(c, "nvnTexturePoolInitialize",
                                     {nvn_test::at(&image_pool), nvn_test::at(&tex_pool), 0x80000, 16}),
                      1u);
            image_pool_ready = true;
        }
        while (images.size() <= i) {
            nvn_test::GameStruct& t = nvn_test::G();
            EXPECT_EQ(nvn_test::init_texture(c, t,
                                             nvn_test::Builder(nvn_test::at(&tex_pool),
                                                               0x20000 + 0x10000 * int64_t(images.size()), W,
                                                               H, 37, 1)),
                      1u);
            nvn_test::call(c, "nvnTexturePoolRegisterImage",
                           {nvn_test::at(&image_pool), images.size() + 1, nvn_test::at(&t), 0});
            images.push_back(Ref<Texture>::share(nvn_test::texture_of(t)));
            texture_structs.push_back(&t);
        }
        return images[i].get();
    }
    // The paint program writing storage image i.
    void paint_image(CmdList& l, uint32_t i, const ShaderInfo* program = nullptr) {
        image(i);
        write_set_pool(l, kOpSetTexturePool, handle_obj<TexturePool>(nvn_test::at(&image_pool)));
        write_bind_program(l, program_of(program ? program : paint.get()), 1u << 5);
        const uint64_t handle = i + 1;
        write_bind_textures(l, kOpBindImages, 5, 0, 1, &handle);
        write_dispatch(l, 2, 2, 1);
    }
    // The image's pixels that are not the paint colour.
    int unpainted(uint32_t i, uint64_t at_offset) {
        run([&](CmdList& l) {
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + at_offset, {image(i)}, 0, 0, 0);
        });
        int wrong = 0;
        for (int p = 0; p < W * H; ++p) {
            const uint8_t e[4] = {255, 128, 0, 255};
            wrong += std::memcmp(at(at_offset + 4 * p), e, 4) != 0;
        }
        return wrong;
    }
    void draw_vertices(CmdList& l) {
        TargetArg t{target(), nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        const uint8_t polygon[4] = {0, 1, 2, 0}, color[4] = {0, 3, 8, 0}, blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
        const uint64_t ds =
            0x2ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
        write_bind_state(l, kOpBindPolygon, polygon, 4);
        write_bind_state(l, kOpBindColor, color, 4);
        write_bind_state(l, kOpBindBlend, blend, 8);
        write_bind_state(l, kOpBindDepthStencil, &ds, 8);
        write_bind_program(l, draw_program.get(), 3);
        const uint32_t words[2] = {34u, 46u | (12u << 14)};
        write_bind_vertex_attribs(l, 2, words);
        const uint64_t stream = 28;
        write_bind_vertex_streams(l, 1, &stream);
        const BufferRange vb{base() + kVertices, 6 * 28};
        write_bind_buffers(l, 0, 0, 0, 1, &vb);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target()}, 0, 0, 0);
    }

    Ref<MemoryPool> pool;
    std::unique_ptr<ShaderInfo> fill, plus, args, seven, verts, paint, paint2, red, sample, bits, vs, fs;
    std::vector<Ref<Program>> programs;
    Ref<Program> draw_program;
    GuestContext c{};
    nvn_test::Storage storage{1 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    std::vector<Ref<Texture>> textures, images;
    nvn_test::GameStruct& image_pool = nvn_test::G();
    bool image_pool_ready = false;
    std::vector<nvn_test::GameStruct*> texture_structs;
    bool started = false;
};

uint64_t count_of(const char* site, uint32_t line) {
    return reason_table(kFullBarriers).count_of(site, line);
}

struct Combination {
    const char* barriers;
    const char* lazy;
    const char* eager;
    bool mirror;
    const char* shadows = "true";
};

struct Scenario {
    const char* name;
    std::function<void(DispatchReplay&, const Combination& m)> run;
};

// The values kFill writes.
void expect_fill(DispatchReplay& t, uint64_t offset, uint32_t plus, const char* what) {
    for (uint32_t i = 0; i < 256; ++i)
        if (t.u32(offset + 4 * i) != i * 3 + 1 + plus) {
            ADD_FAILURE() << what << ": word " << i << " is " << t.u32(offset + 4 * i);
            return;
        }
}

std::vector<Scenario> scenarios() {
    return {
        {"a fill read by the CPU directly",
         [](DispatchReplay& t, const Combination& m) {
             const CopyBackCounters before = copy_back_counters();
             t.run([&](CmdList& l) { t.dispatch(l, t.fill.get(), {{kOut, 1024}}, 4); });
             expect_fill(t, kOut, 0, "CPU read");
             const CopyBackCounters after = copy_back_counters();
             if (std::string(m.lazy) == "true" && std::string(m.shadows) == "true") {
                 EXPECT_GT(after.deferred, before.deferred)
                     << "heap pages can be armed: the copy-back waits for the CPU";
                 EXPECT_GT(after.touch_count, before.touch_count)
                     << "the deferred row reaches the CPU by its fault";
             } else {
                 EXPECT_EQ(after.deferred, before.deferred);
             }
             EXPECT_FALSE(overlaps_gpu_pools(t.base() + kOut, 1024)) << "nothing is held after the read";
         }},
        {"a fill read after an invalidate",
         [](DispatchReplay& t, const Combination&) {
             const CopyBackCounters before = copy_back_counters();
             t.run([&](CmdList& l) { t.dispatch(l, t.fill.get(), {{kOut2, 1024}}, 4); });
             out_fetch_range(t.base() + kOut2, 1024);
             const CopyBackCounters after = copy_back_counters();
             if (after.deferred > before.deferred) {
                 EXPECT_EQ(after.invalidate_count, before.invalidate_count + 1);
                 EXPECT_EQ(after.touch_count, before.touch_count) << "the invalidate fetched it: no fault";
             }
             expect_fill(t, kOut2, 0, "after an invalidate");
         }},
        {"a fill drawn as vertex data",
         [](DispatchReplay& t, const Combination&) {
             t.run([&](CmdList& l) {
                 t.dispatch(l, t.verts.get(), {{kVertices, 6 * 28}}, 1);
                 t.draw_vertices(l);
             });
             int wrong = 0;
             for (int y = 0; y < H; ++y)
                 for (int x = 0; x < W; ++x) {
                     const bool in = x >= 2 && x < 10 && y >= 3 && y < 9;
                     const uint8_t* p = t.at(kReadBack + 4 * (y * W + x));
                     const uint8_t e[4] = {uint8_t(in ? 255 : 0), 0, 0, uint8_t(in ? 255 : 0)};
                     wrong += std::memcmp(p, e, 4) != 0;
                 }
             EXPECT_EQ(wrong, 0) << "pixels of the drawn rectangle";
         }},
        {"a fill copied by CopyBufferToBuffer",
         [](DispatchReplay& t, const Combination&) {
             t.run([&](CmdList& l) {
                 t.dispatch(l, t.fill.get(), {{kOut, 1024}}, 4);
                 write_copy_buffer_to_buffer(l, t.base() + kOut, t.base() + kCopy, 1024, 0);
             });
             expect_fill(t, kCopy, 0, "copy");
         }},
        {"a fill used as DispatchIndirect arguments",
         [](DispatchReplay& t, const Combination&) {
             t.run([&](CmdList& l) {
                 t.dispatch(l, t.args.get(), {{kArgs, 16}}, 1);
                 t.dispatch(l, t.seven.get(), {{kOut3, 1024}}, 0);
                 write_dispatch_indirect(l, t.base() + kArgs);
             });
             for (uint32_t i = 0; i < 32; ++i)
                 EXPECT_EQ(t.u32(kOut3 + 4 * i), i + 7) << i;
             EXPECT_EQ(t.u32(kOut3 + 4 * 32), 0u) << "two groups of 16";
             const auto ring = read_dispatch_ring();
             ASSERT_FALSE(ring.empty());
             uint16_t flags;
             std::memcpy(&flags, ring.back().bytes + 44 - 8, 2);
             EXPECT_EQ(flags & 1, 1) << "the indirect dispatch's record";
         }},
        {"a read-after-write chain",
         [](DispatchReplay& t, const Combination& m) {
             const std::string mode = m.barriers;
             const uint64_t before = count_of("cs_before_dispatch", 5108);
             t.run([&](CmdList& l) {
                 t.dispatch(l, t.fill.get(), {{kOut, 1024}}, 4);
                 t.dispatch(l, t.plus.get(), {{kOut, 1024}, {kOut2, 1024}}, 4);
             });
             expect_fill(t, kOut2, 100, "chain");
             // Exactly one barrier orders the pair in the tracked modes: the window's, or the
             // second dispatch's shadow copy-in barrier (which closes the window without one).
             const auto ring = read_dispatch_ring();
             ASSERT_FALSE(ring.empty());
             uint16_t flags;
             std::memcpy(&flags, ring.back().bytes + 44 - 8, 2);
             const bool copied_in = (flags & 4) != 0;
             EXPECT_EQ(count_of("cs_before_dispatch", 5108) - before, mode == "full" || copied_in ? 0u : 1u);
         }},
        {"disjoint writes",
         [](DispatchReplay& t, const Combination& m) {
             const std::string mode = m.barriers;
             const uint64_t before = count_of("cs_before_dispatch", 5108);
             const uint64_t kept = dispatch_stats().window_kept;
             t.run([&](CmdList& l) {
                 t.dispatch(l, t.fill.get(), {{kOut, 1024}}, 4);
                 t.dispatch(l, t.fill.get(), {{kOut2, 1024}}, 4);
             });
             expect_fill(t, kOut, 0, "first");
             expect_fill(t, kOut2, 0, "second");
             EXPECT_EQ(count_of("cs_before_dispatch", 5108), before) << "no barrier between them";
             const auto ring = read_dispatch_ring();
             ASSERT_FALSE(ring.empty());
             uint16_t flags;
             std::memcpy(&flags, ring.back().bytes + 44 - 8, 2);
             // A shadow filled for the second dispatch already ordered it after the first.
             const bool copied_in = (flags & 4) != 0;
             EXPECT_EQ(dispatch_stats().window_kept - kept, mode == "full" || copied_in ? 0u : 1u)
                 << "the window holds both";
         }},
        {"an image-only overlap group",
         [](DispatchReplay& t, const Combination&) {
             t.run([&](CmdList& l) { // the images are made and put in GENERAL
                 t.paint_image(l, 0);
                 t.paint_image(l, 1);
             });
             // Two images written in a row: one group, closed by one barrier before the copy.
             const uint64_t flushes = count_of("flush", 4755), overlapped = dispatch_stats().overlapped;
             t.run([&](CmdList& l) {
                 t.paint_image(l, 0);
                 t.paint_image(l, 1);
                 write_copy_buffer_texture(l, kOpCopyTextureToBuffer, t.base() + kReadBack, {t.image(0)}, 0,
                                           0, 0);
             });
             EXPECT_EQ(count_of("flush", 4755) - flushes, 1u);
             EXPECT_EQ(dispatch_stats().overlapped - overlapped, 2u);
             EXPECT_EQ(t.unpainted(1, kReadBack + 0x1000), 0);
             // The same image twice: a barrier between them, the second starts a new group.
             t.run([&](CmdList& l) { t.paint_image(l, 0); }); // back to GENERAL after the copy
             const uint64_t again = count_of("flush", 4755);
             t.run([&](CmdList& l) {
                 t.paint_image(l, 0);
                 t.paint_image(l, 0);
             });
             EXPECT_EQ(count_of("flush", 4755) - again, 2u)
                 << "between the two, and at the end of the submission";
             EXPECT_EQ(t.unpainted(0, kReadBack), 0);
         }},
        {"a dispatch whose ranges overflow the window",
         [](DispatchReplay& t, const Combination& m) {
             const uint64_t before = count_of("cs_after_dispatch", 5129);
             t.run([&](CmdList& l) {
                 for (uint64_t i = 0; i < 260; ++i)
                     t.dispatch(l, t.fill.get(), {{kMany + 256 * i, 256}}, 1);
             });
             for (uint64_t i = 0; i < 260; i += 37)
                 EXPECT_EQ(t.u32(kMany + 256 * i + 4 * 63), 190u) << i;
             const auto ring = read_dispatch_ring();
             ASSERT_FALSE(ring.empty());
             uint16_t flags;
             std::memcpy(&flags, ring.back().bytes + 44 - 8, 2);
             const bool copied_in = (flags & 4) != 0;
             const bool tracked = std::string(m.barriers) != "full";
             EXPECT_EQ(count_of("cs_after_dispatch", 5129) - before, tracked && !copied_in ? 1u : 0u)
                 << "the 257th open range closes the window with its barrier";
         }},
    };
}

// Each value of each switch appears at least twice, next to different values of the others.
const Combination kMatrix[] = {
    {"full", "true", "true", false},
    {"tracked", "true", "false", true},
    {"tracked_draws", "false", "true", false},
    {"tracked", "false", "false", false},
    {"tracked_draws", "true", "true", true},
    {"full", "false", "true", true},
    {"tracked", "true", "true", false, "false"},
    {"tracked_draws", "false", "false", true, "false"},
};

void DispatchReplay::start_combination(const Combination& m) {
    start({{"nvn", "dispatch_barriers", m.barriers},
           {"nvn", "compute_out_lazy", m.lazy},
           {"nvn", "compute_out_fault_eager", m.eager},
           {"nvn", "rt_check", "true"},
           {"nvn", "compute_shadows", m.shadows},
           {"nvn", "pool_mirror_mb", m.mirror ? "256" : "0"},
           {"nvn", "pool_import_chunk_mb", "0"},
           {"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "compute_overlap", "CC00000000000006"}});
}

TEST_F(DispatchReplay, ComputeScenariosOverTheSettingsMatrix) {
    for (const Combination& m : kMatrix) {
        const std::string id = std::string(m.barriers) + " lazy " + m.lazy + " eager " + m.eager +
                               (m.mirror ? " mirror" : "") + " shadows " + m.shadows;
        const qorn_test::ChildExit e = qorn_test::run_child_case(id, [&] {
            const FailuresSince failed; // this child's own (the parent's earlier cases share the record)
            start_combination(m);
            for (const Scenario& s : scenarios()) {
                std::memset(at(0), 0, kPoolBytes);
                s.run(*this, m);
                if (failed()) {
                    std::fprintf(stderr, "failed: %s under %s\n", s.name, id.c_str());
                    break;
                }
            }
            end_scenario_child(failed, id);
        });
        EXPECT_EQ(e.code, 0) << id << " (signal " << e.signal << ")";
    }
}

// The same table with the Vulkan calls made on the render thread, then by the worker "nvn-rec"
// (the layer's thread-safety checks see both threads): after every scenario the whole pool, the
// read-backs of targets and images included, holds the same bytes.
TEST_F(DispatchReplay, TheWorkerGivesTheSameBytesAsTheRenderThread) {
    const std::filesystem::path dir = qorn_test::scratch_dir("cmdq_cs_");
    const std::vector<Scenario> table = scenarios();
    for (const Combination& m : {kMatrix[1], kMatrix[7]}) {
        std::string pools[2];
        for (int threads = 1; threads <= 2; ++threads) {
            const std::string id = std::string(m.barriers) + " shadows " + m.shadows + " replay_threads " +
                                   std::to_string(threads);
            const std::filesystem::path out = dir / (std::to_string(threads) + ".bin");
            const qorn_test::ChildExit e = qorn_test::run_child_case(id, [&] {
                const FailuresSince failed; // this child's own (the parent's earlier cases share the record)
                gputest::set_setting("nvn", "replay_threads", threads == 2 ? "2" : "1");
                start_combination(m);
                EXPECT_EQ(cmdq_running(), threads == 2);
                std::ofstream file(out, std::ios::binary);
                for (const Scenario& s : table) {
                    std::memset(at(0), 0, kPoolBytes);
                    const size_t logged = log_text().size();
                    s.run(*this, m);
                    // The statistics line (every 10 s) starts the counts again.
                    if (threads == 2) {
                        EXPECT_TRUE(cmdq_counters().records > 0 ||
                                    log_text().find("deferred recording: ", logged) != std::string::npos)
                            << s.name << ": the worker made the calls";
                    }
                    // Copied first: held output faults in on a CPU read, never inside a write call.
                    const std::vector<uint8_t> bytes(at(0), at(0) + kPoolBytes);
                    file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
                    if (failed()) {
                        std::fprintf(stderr, "failed: %s under %s\n", s.name, id.c_str());
                        break;
                    }
                }
                file.close();
                end_scenario_child(failed, id);
            });
            ASSERT_EQ(e.code, 0) << id << " (signal " << e.signal << ")";
            pools[threads - 1] = vktest::read_file(out);
            ASSERT_EQ(pools[threads - 1].size(), table.size() * kPoolBytes) << id;
        }
        for (size_t i = 0; i < table.size(); ++i) {
            const std::string_view one = std::string_view(pools[0]).substr(i * kPoolBytes, kPoolBytes);
            const std::string_view two = std::string_view(pools[1]).substr(i * kPoolBytes, kPoolBytes);
            const auto diff = std::mismatch(one.begin(), one.end(), two.begin());
            EXPECT_TRUE(diff.first == one.end())
                << table[i].name << " under " << m.barriers << ": the pools differ first at byte 0x"
                << std::hex << (diff.first - one.begin());
        }
    }
}

} // namespace

namespace {

// The scan walks instructions from word 5; a word count of 0 ends it.
TEST(DispatchAtomics, TheScanFindsAtomicInstructionsOnly) {
    const auto with = qorn_test::glsl(R"(#version 450
layout(local_size_x = 1) in;
layout(std430, binding = 0) buffer B { uint v[]; } b;
void main() { atomicAdd(b.v[0], 1u); })",
                                      "comp", qorn_test::SpvEnv::v13);
    const auto without = qorn_test::glsl(kFill, "comp", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(with.empty());
    ASSERT_FALSE(without.empty());
    EXPECT_TRUE(spirv_has_atomics(with.data(), with.size()));
    EXPECT_FALSE(spirv_has_atomics(without.data(), without.size()));
    EXPECT_FALSE(spirv_has_atomics(with.data(), 5)) << "fewer than 6 words";
    // OpAtomicFlagClear (319) and OpAtomicFMaxEXT (5615) count; 5005 and 4396 do not.
    for (const auto& [op, atomic] : {std::pair{319u, true}, {5615u, true}, {5005u, false}, {4396u, false}}) {
        const uint32_t words[7] = {0x07230203, 0x10000, 0, 8, 0, (2u << 16) | op, 0};
        EXPECT_EQ(spirv_has_atomics(words, 7), atomic) << op;
    }
    const uint32_t zero_count[7] = {0x07230203, 0x10000, 0, 8, 0, 0, (1u << 16) | 234};
    EXPECT_FALSE(spirv_has_atomics(zero_count, 7)) << "a word count of 0 ends the scan";
}

// The defaults (lazy output, eager faults) in this process: the matrix ran in children.
TEST_F(DispatchReplay, ReadBackEdges) {
    start({{"nvn", "submit_batch", "frame"},
           {"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"}});
    std::memset(at(0), 0, kPoolBytes);
    // A CPU touch of a page whose writer waits in an unflushed frame-mode batch: the fetch asks
    // for the batch, waits for it and returns the data.
    const uint64_t deferred = copy_back_counters().deferred, touches = copy_back_counters().touch_count;
    auto l = Ref<CmdList>::adopt(new CmdList());
    dispatch(*l, fill.get(), {{kOut, 1024}}, 4);
    std::vector<Ref<CmdList>> lists{l};
    const uint64_t serial = submit(lists);
    while (copy_back_counters().deferred == deferred)
        std::this_thread::yield(); // recorded, pages armed
    EXPECT_LT(last_flushed_serial(), serial) << "the batch still holds the dispatch";
    expect_fill(*this, kOut, 0, "a touch of an unflushed batch");
    EXPECT_GE(last_flushed_serial(), serial);
    EXPECT_EQ(copy_back_counters().touch_count, touches + 1);

    // A render-thread fetch of output of the submission being recorded does not wait for it.
    gfx::Buffer held;
    ASSERT_EQ(gfx::alloc_buffer(*device, 4096,
                                VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                gfx::BUFFER_DEVICE_LOCAL, held, "test held output"),
              0);
    const uint64_t invalidates = copy_back_counters().invalidate_count;
    ASSERT_TRUE(wait_serial(submit_and_wait([&](Frame& f) {
        gputest::host_memory_barrier(f.cmd);
        gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, held.buffer, 0, 4096, 0x01020304u);
        register_compute_out(base() + kOut2, 4096, held.buffer, 0, nvn::buffer_at(base() + kOut2, 4096),
                             f.serial);
        out_fetch(base() + kOut2, 4096, false);
    })));
    EXPECT_EQ(copy_back_counters().invalidate_count, invalidates + 1);
    EXPECT_TRUE(overlaps_gpu_pools(base() + kOut2, 4096))
        << "still held: what was copied is not known to be current";
    drop_all_pool_ranges();
    finish();
    gfx::free_buffer(*device, held);

    // Destroying a pool whose pages are armed leaves them readable and writable.
    run([&](CmdList& list) { dispatch(list, fill.get(), {{kOut3, 1024}}, 4); });
    ASSERT_TRUE(mem::ww::page_is_guarded(base() + kOut3)) << "the deferred row's page waits for the CPU";
    const uint64_t before = copy_back_counters().touch_count;
    pool_registry_remove(pool.get());
    destroy_pool_gpu(pool.get());
    EXPECT_FALSE(mem::ww::page_is_guarded(base() + kOut3));
    at(kOut3)[0] = 7;
    EXPECT_EQ(at(kOut3)[0], 7);
    EXPECT_EQ(copy_back_counters().touch_count, before) << "no fetch: the rows went with the pool";
    pool = {};
}

// The memo drops a repeated image dispatch until something else writes its image; the alternate
// runs a program's single-image dispatch every second frame. Frames are presents.
TEST_F(DispatchReplay, MemoAndAlternateDropRepeatedImageWorkOnTheGpu) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "compute_memo", kPaintKey},
           {"nvn", "compute_memo_refresh", "0"},
           {"nvn", "compute_alternate", "cc00000000000007"},
           {"nvn", "compute_alternate_every", "2"}});
    std::memset(at(0), 0, kPoolBytes);
    auto frame = [&](const std::function<void(CmdList&)>& write) {
        count(kCntPresents);
        const uint64_t ran = dispatch_stats().dispatched;
        run(write);
        return dispatch_stats().dispatched - ran;
    };
    std::string memo;
    for (int f = 0; f < 4; ++f)
        memo += char('0' + frame([&](CmdList& l) { paint_image(l, 0); }));
    EXPECT_EQ(memo[0], '1') << memo;
    EXPECT_EQ(memo.substr(2), "00") << memo << ": the same inputs as the frame before";
    // A copy into the image changes it: the next dispatch runs, and paints over the copy.
    const uint64_t ran = frame([&](CmdList& l) {
        write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + kCopy, {image(0)}, 0, 0, 0);
        paint_image(l, 0);
    });
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(unpainted(0, kReadBack), 0);

    std::string alternate;
    for (int f = 0; f < 5; ++f)
        alternate += char('0' + frame([&](CmdList& l) { paint_image(l, 1, paint2.get()); }));
    EXPECT_EQ(alternate, "10101");
    EXPECT_EQ(unpainted(1, kReadBack), 0);
    EXPECT_EQ(log_text().find("mismatch:"), std::string::npos);
}

// A shadow buffer unused for 601 submissions goes at the statistics step; one unused for 600
// stays. The step prints the shadow statistics.
TEST_F(DispatchReplay, IdleShadowsRetireAtTheStatisticsStep) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    std::memset(at(0), 0, kPoolBytes);
    auto submit_one = [&](uint64_t offset) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        dispatch(*l, fill.get(), {{offset, 1024}}, 4);
        std::vector<Ref<CmdList>> lists{l};
        const uint64_t serial = submit(lists);
        EXPECT_TRUE(wait_serial(serial));
        return serial;
    };
    const size_t kept = compute_shadow_buffers();
    const uint64_t first = submit_one(kOut);
    expect_fill(*this, kOut, 0, "first"); // fetched: its shadow holds nothing any more
    submit_one(kOut2);
    expect_fill(*this, kOut2, 0, "second");
    submit_one(kOut3); // held until the CPU reads it
    ASSERT_EQ(compute_shadow_buffers(), kept + 3);
    const std::string before = log_text();
    ASSERT_TRUE(wait_serial(submit_and_wait([&](Frame&) { step_shadow_statistics(first + 601); })));
    EXPECT_EQ(compute_shadow_buffers(), kept + 2) << "only the first is 601 submissions old and idle";
    const std::string lines = log_text().substr(before.size());
    EXPECT_NE(lines.find("compute shadows: "), std::string::npos) << lines;
    EXPECT_NE(lines.find(" bound (0 from the pool copy, "), std::string::npos) << lines;
    EXPECT_NE(lines.find(
                  "compute shadows by reason (a binding copied in and out instead of using the pool copy): "),
              std::string::npos)
        << lines;
    expect_fill(*this, kOut3, 0, "third");
}

// A texture upload over memory that holds compute output of an earlier submission fetches it
// first, without faulting on the armed pages (the upload reads under texture locks).
TEST_F(DispatchReplay, ATextureUploadFetchesHeldOutputUnderItsStorage) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "gpu_untile", "false"},
           {"gfx", "residency", "off"}});
    // A game pool over guest-heap pages (they can be armed), holding one texture.
    nvn_test::Storage heap_storage(0);
    heap_storage.bytes = reinterpret_cast<uint8_t*>(heap_base() + 0x200000);
    heap_storage.size = 0x40000;
    std::memset(heap_storage.bytes, 0, heap_storage.size);
    nvn_test::GameStruct& heap_pool = nvn_test::G();
    ASSERT_EQ(nvn_test::make_pool(c, heap_pool, heap_storage, 0x4),
              1u); // CPU cached: its textures are not write-watched
    nvn_test::GameStruct& t = nvn_test::G();
    ASSERT_EQ(nvn_test::init_texture(c, t, nvn_test::Builder(nvn_test::at(&heap_pool), 0, W, H, 37, 1)), 1u);
    texture_structs.push_back(&t);
    Texture* tex = nvn_test::texture_of(t);
    ASSERT_EQ(tex->host_address, uint64_t(heap_base() + 0x200000));
    const uint64_t bytes = tex->storage_size;
    ASSERT_GE(bytes, uint64_t(W * H * 4));
    const CopyBackCounters before = copy_back_counters();
    run([&](CmdList& l) {
        write_bind_program(l, program_of(red.get()), 1u << 5);
        const BufferRange r{tex->host_address, bytes};
        write_bind_buffers(l, 2, 5, 0, 1, &r);
        write_dispatch(l, uint32_t(bytes / 256), 1, 1);
    });
    ASSERT_GT(copy_back_counters().deferred, before.deferred) << "the output waits on the GPU for its reader";
    // The texture's first use by a program uploads its storage (CPU-written since it was made);
    // a copy of its image then shows what the upload read.
    image(0); // the texture pool
    nvn_test::call(c, "nvnTexturePoolRegisterTexture", {nvn_test::at(&image_pool), 10, nvn_test::at(&t), 0});
    run([&](CmdList& l) {
        write_set_pool(l, kOpSetTexturePool, handle_obj<TexturePool>(nvn_test::at(&image_pool)));
        dispatch(l, sample.get(), {{kCopy, 4}, {kCopy + 0x100, 4}}, 0);
        const uint64_t handle = 10;
        write_bind_textures(l, kOpBindTextures, 5, 0, 1, &handle);
        write_dispatch(l, 1, 1, 1);
    });
    EXPECT_EQ(tex->dirty.load(), 0) << "uploaded";
    run([&](CmdList& l) {
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {tex}, 0, 0, 0);
    });
    int red_pixels = 0;
    for (int p = 0; p < W * H; ++p)
        red_pixels += u32(kReadBack + 4 * p) == 0xFF0000FFu;
    EXPECT_EQ(red_pixels, W * H);
    const CopyBackCounters after = copy_back_counters();
    EXPECT_EQ(after.touch_count, before.touch_count) << "no fault: the upload fetched first";
    EXPECT_EQ(after.invalidate_count, before.invalidate_count + 1);
    nvn_test::finalize_texture(c, t);
    texture_structs.pop_back();
    nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&heap_pool)});
}

// An integer texture behind a float-declared sampler is read through the pipeline variant that
// retypes the sampler (its bits reach the shader); a float texture keeps the plain pipeline.
TEST_F(DispatchReplay, IntegerTexturesBehindFloatSamplersGetTheSampleKindVariant) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    struct Row {
        int32_t format;
        uint32_t bits;
        const char* variant; // the variant's log text, or null for the plain pipeline
    } rows[] = {
        {10, 0x3FC00000u, nullptr},                                          // R32F 1.5
        {11, 7u, "integer sampler variant: set 0 binding 0 (uint)"},         // R32UI
        {12, 0xFFFFFFF9u, "integer sampler variant: set 0 binding 0 (int)"}, // R32I -7
    };
    image(0);                                                             // the texture pool
    run([&](CmdList& l) { dispatch(l, fill.get(), {{kOut, 1024}}, 4); }); // kOut's first word is 1 before
    uint32_t id = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.format);
        const int64_t offset = 0x60000 + 0x4000 * int64_t(id - 10);
        std::memcpy(storage.bytes + offset, &row.bits, 4); // texel (0, 0) whatever the tiling
        nvn_test::Builder b(nvn_test::at(&tex_pool), offset, W, H, row.format, 1);
        for (int32_t k = 0; k < 4; ++k)
            b.put(BuilderOffsets::swizzle + 4 * k, int32_t(2 + k)); // R, G, B, A
        nvn_test::GameStruct& t = nvn_test::G();
        ASSERT_EQ(nvn_test::init_texture(c, t, b), 1u);
        texture_structs.push_back(&t);
        nvn_test::call(c, "nvnTexturePoolRegisterTexture",
                       {nvn_test::at(&image_pool), id, nvn_test::at(&t), 0});
        const std::string before = log_text();
        run([&](CmdList& l) {
            write_set_pool(l, kOpSetTexturePool, handle_obj<TexturePool>(nvn_test::at(&image_pool)));
            dispatch(l, bits.get(), {{kCopy, 4}, {kOut, 4}}, 0);
            const uint64_t handle = id;
            write_bind_textures(l, kOpBindTextures, 5, 0, 1, &handle);
            write_dispatch(l, 1, 1, 1);
        });
        const std::string lines = log_text().substr(before.size());
        EXPECT_EQ(u32(kOut), row.bits) << lines;
        if (row.variant) {
            EXPECT_NE(lines.find(row.variant), std::string::npos) << lines;
        }
        EXPECT_EQ(lines.find("gets the dummy view"), std::string::npos) << lines;
        ++id;
    }
    const std::string log = log_text();
    EXPECT_EQ(log.find("integer sampler variant: set 0 binding 0 (uint)"),
              log.rfind("integer sampler variant: set 0 binding 0 (uint)"))
        << "made once";
}

// A traced frame logs each dispatch and its bindings: the buffer's range and first words, the
// texture it resolved to with its storage words, and "-" for a dispatch without a program. (A
// traced frame after another GPU case in one process once never finished its tear-down.)
TEST_F(DispatchReplay, ATracedFrameLogsDispatchesAndTheirBindings) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0"}});
    std::memset(at(kOut), 0, 1024);
    std::memset(at(kOut), 0xAB, 8);
    image(0);
    const uint32_t seven = 7;
    std::memcpy(storage.bytes + 0x60000, &seven, 4);
    nvn_test::Builder b(nvn_test::at(&tex_pool), 0x60000, W, H, 11, 1);
    nvn_test::GameStruct& t = nvn_test::G();
    EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
    texture_structs.push_back(&t);
    nvn_test::call(c, "nvnTexturePoolRegisterTexture", {nvn_test::at(&image_pool), 10, nvn_test::at(&t), 0});
    auto none = Ref<Program>::adopt(new Program), missing = Ref<Program>::adopt(new Program);
    run([&](CmdList& l) {
        dispatch(l, fill.get(), {{kOut, 1024}}, 4);
        write_set_pool(l, kOpSetTexturePool, handle_obj<TexturePool>(nvn_test::at(&image_pool)));
        dispatch(l, bits.get(), {{kCopy, 4}, {kOut2, 4}}, 0);
        const uint64_t handle = 10;
        write_bind_textures(l, kOpBindTextures, 5, 0, 1, &handle);
        write_dispatch(l, 1, 1, 1);
        write_bind_program(l, none.get(), 1u << 5);
        write_dispatch(l, 2, 3, 4);
        // A program whose compute block the shader cache did not have: named at the bind and
        // at the dispatch that finds no program.
        std::strcpy(missing->missing_blocks, "ce0000000000000f");
        write_bind_program(l, missing.get(), 1u << 5);
        write_dispatch(l, 5, 1, 1);
        const uint32_t push[3] = {1, 2, 3};
        write_push_constants(l, 1, 0, 4, 12, push, 0);
    });
    const std::string log = log_text();
    const uint64_t out = base() + kOut;
    const Texture* tex = nvn_test::texture_of(t);
    char buffer[96], texture[128];
    std::snprintf(buffer, sizeof buffer,
                  "nvn.trace:     cs b0 s0 src 5 slot 0 c0 -1 addr %llx/1024: abababab abababab 00000000",
                  (unsigned long long)out);
    std::snprintf(
        texture, sizeof texture,
        "nvn.trace:     cs b0 tex type 1 -> t%u:R32UI 16x16x1 L1/1 view L-1+-1 A-1+-1 @%p: 00000007 ",
        tex->id, reinterpret_cast<void*>(tex->host_address));
    for (const char* line : std::initializer_list<const char*>{
             "nvn.trace: ---- frame 0 ----", "nvn.trace: dispatch 4 1 1 indirect 0 cs cc00000000000001\n",
             buffer, "nvn.trace: dispatch 1 1 1 indirect 0 cs cc0000000000000a\n", texture,
             "nvn.trace: dispatch 2 3 4 indirect 0 cs -\n",
             "nvn.trace: bind program: compute block(s) ce0000000000000f not in the shader cache\n",
             "nvn.trace: dispatch 5 1 1 indirect 0 cs - missing ce0000000000000f\n",
             "nvn.trace: push constants compute slot 0 offset 4 size 12: 00000001 00000002 00000003\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The first 128 words of the 1 KiB binding.
    const size_t at_buffer = log.find(buffer);
    if (at_buffer != std::string::npos) {
        const size_t words = log.find("/1024:", at_buffer) + 6;
        const std::string row = log.substr(words, log.find('\n', words) - words);
        EXPECT_EQ(std::count(row.begin(), row.end(), ' '), 128) << row;
    }
}

// The counters behind the GPU statistics' per-frame line: the game's barrier commands and those
// the tracked mode left out, image layout barriers, dispatch barriers left out (a disjoint
// dispatch joining the window); and the full mode leaves nothing out.
TEST_F(DispatchReplay, BarrierCountersOfTheGpuStatistics) {
    for (const char* mode : {"tracked", "full"}) {
        const qorn_test::ChildExit e = qorn_test::run_child_case(mode, [&] {
            start({{"nvn", "pipeline_cache", ""},
                   {"nvn", "pipeline_keys", ""},
                   {"nvn", "gpl", "false"},
                   {"nvn", "dispatch_barriers", mode},
                   {"nvn", "game_barriers", mode}});
            image(0);
            const GpuCounterValues before = gpu_counters();
            run([&](CmdList& l) {
                dispatch(l, fill.get(), {{kOut, 1024}}, 4);
                dispatch(l, fill.get(), {{kOut2, 1024}},
                         4);         // disjoint: no barrier between in the tracked mode
                write_barrier(l, 1); // nothing drawn since: left out when tracked
                paint_image(l, 0);   // the image goes to GENERAL
            });
            const GpuCounterValues after = gpu_counters();
            auto diff = [&](GpuCounter c) { return after[c] - before[c]; };
            const bool tracked = std::string(mode) == "tracked";
            EXPECT_EQ(diff(kCntGameBarriers), 1u);
            EXPECT_EQ(diff(kCntGameBarriersSkipped), tracked ? 1u : 0u);
            EXPECT_EQ(diff(kCntDispatchBarriersSkipped), tracked ? 1u : 0u);
            EXPECT_GE(diff(kCntImageBarriers), 1u);
            expect_fill(*this, kOut2, 0, "the second fill");
            finish_case();
            std::fflush(nullptr);
            _exit(testing::UnitTest::GetInstance()->current_test_info()->result()->Failed() ? 1 : 0);
        });
        EXPECT_EQ(e.code, 0) << mode << " (signal " << e.signal << ")";
    }
}

std::atomic<uint64_t> g_report_ns{1000};

TEST_F(DispatchReplay, TheTenSecondReportSaysWhereCopyBacksWentAndWhatIsHeld) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    std::memset(at(0), 0, kPoolBytes);
    set_compute_out_report_clock([] { return g_report_ns.load(); });
    compute_out_report(); // the interval starts on the test's clock
    // One result fetched by a CPU touch, one copied back for a GPU reader (a copy), one held on the GPU.
    run([&](CmdList& list) { dispatch(list, fill.get(), {{kOut, 1024}}, 4); });
    expect_fill(*this, kOut, 0, "a touched result");
    run([&](CmdList& list) {
        dispatch(list, fill.get(), {{kOut2, 1024}}, 4);
        write_copy_buffer_to_buffer(list, base() + kOut2, base() + kReadBack, 1024, 0);
    });
    run([&](CmdList& list) { dispatch(list, fill.get(), {{kOut3, 1024}}, 4); });
    ASSERT_TRUE(mem::ww::page_is_guarded(base() + kOut3)) << "held until the CPU touches it";
    EXPECT_FALSE(compute_out_report()) << "not before 10 s";
    g_report_ns = 1000 + 10'500'000'000ull;
    const std::string before = log_text();
    ASSERT_TRUE(compute_out_report());
    const std::string line = log_text().substr(before.size());
    EXPECT_NE(line.find("compute out (lazy): copied back "), std::string::npos) << line;
    EXPECT_NE(line.find(" over 10.5 s (end of submission "), std::string::npos) << line;
    EXPECT_NE(line.find("for GPU readers 1 KiB in 1 flushes, on demand: CPU touches 1 KiB in 1 copies"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("guard faults 1)"), std::string::npos) << line;
    EXPECT_NE(line.find("held in the copy 1 results, 1 KiB (held 2,"), std::string::npos) << line;
    EXPECT_NE(line.find("compute out: copy-backs by reason (KiB/flushes over 10.5 s): "), std::string::npos)
        << line;
    EXPECT_NE(line.find("(KiB/flushes over 10.5 s): buffer read 1 KiB/1\n"), std::string::npos) << line;
    EXPECT_FALSE(compute_out_report()) << "a new interval";
    expect_fill(*this, kOut3, 0, "the held result");
    set_compute_out_report_clock(nullptr);
}

} // namespace

#include "gfx/nvn/replay/trace/replay_trace.h"
#include "platform/process.h"
#include "support/png_pixels.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

#include <filesystem>

// A traced frame with [nvn] trace_snap_cs: every dispatch of a program with the prefix has the
// image it binds snapshot once, logged with minus the dispatch number, and written at the
// present as "snap_c<n>_<key>_t<id>_<format>.png" holding the painted pixels.
TEST_F(DispatchReplay, TracedDispatchesSnapshotTheirImages) {
    ASSERT_TRUE(zelk::platform::set_current_directory(qorn_test::scratch_dir("trace_cs_").string()));
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0"},
           {"nvn", "trace_snap_cs", "cc000000,zz"}});
    run([&](CmdList& l) {
        paint_image(l, 0);
        paint_image(l, 0);
    });
    run_on_render_thread([] { flush_snapshots(); });
    const std::string text = log_text();
    const std::string id = std::to_string(image(0)->id);
    for (int n : {1, 2}) {
        const std::string png = "snap_c" + std::to_string(n) + "_cc000000_t" + id + "_RGBA8.png";
        EXPECT_EQ(qorn_test::count_of(text, "snapshot after draw -" + std::to_string(n) + ": t" + id +
                                                ":RGBA8 16x16x1 L1/1 -> " + png),
                  1u)
            << text;
        ASSERT_TRUE(std::filesystem::exists(png));
        const qorn_test::PngPixels pixels = qorn_test::read_png_pixels(png);
        ASSERT_EQ(pixels.rgba.size(), 4u * W * H);
        for (int p = 0; p < W * H; ++p)
            ASSERT_EQ(pixels.rgba[size_t(4 * p)], 255) << p;
        EXPECT_EQ(pixels.rgba[1], 128);
        std::filesystem::remove(png);
    }
}
