// Recorded draws replayed on lavapipe with validation and synchronization validation on: each
// row records a list that clears a 16x16 target, draws, and copies the target into a pool; the
// bytes must equal the image the test computes from pixel centres. The table runs again with
// the lean and rebind switches flipped: identical bytes.
#include "gpu_support.h"
#include "platform/process.h"
#include "support/png_pixels.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

#include <filesystem>
#include <fstream>
#include "texture_support.h"

#include "gfx/nvn/be/cmdq.h"
#include "gfx/nvn/be/replay_trace.h"
#include "gfx/nvn/be/cmd_writers.h"
#include "gfx/nvn/be/replay.h"
#include "gfx/nvn/be/replay_draw.h"
#include "gfx/nvn/be/replay_state.h"
#include "gfx/nvn/nvn_device.h"
#include "gfx/nvn/nvn_program.h"
#include "gfx/nvn/pipe/pipe_device.h"
#include "gfx/nvn/pipe/pipeline_teardown.h"
#include "gfx/nvn/pool_registry.h"
#include "gfx/nvn/render_jobs.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "support/shader_info_kit.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace zelk;
using namespace zelk::nvn::be;

// The size is twice the 0x10000 alignment used in SetUp, as aligned_alloc wants a multiple of the
// alignment.
constexpr uint64_t kPoolBytes = 0x20000;
constexpr int W = 16, H = 16;
// Byte offsets into the block. The tests add them to block for CPU access and to base() for the
// addresses written into commands.
constexpr uint64_t kVertices = 0x1000, kIndices = 0x3000, kIndirect = 0x3800, kReadBack = 0x4000; // after the vertices: the copy waits for the draws' reads

// Positions pass through with w = 1, so the x and y that rect() computes are already the final
// clip-space coordinates. Locations 0 and 1 match the order of the attribute words in bind_common.
const char* kVs = R"(#version 450
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 col;
layout(location = 0) out vec4 v;
void main() { v = col; gl_Position = vec4(pos, 1.0); })";
const char* kFs = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
void main() { o = v; })";

// Seven packed floats, 28 bytes, with the colour at byte 12. The attribute words and the stride in
// bind_common describe this layout, and the compute shader kGreenVertices writes it float by
// float, so a change here has to reach both.
struct Vertex {
    float x, y, z, r, g, b, a;
};
// A rectangle with integer pixel corners as four vertices (a quad) in target pixels.
void rect(std::vector<Vertex>& out, int x0, int y0, int x1, int y1, float z, const float c[4]) {
    // Maps a pixel edge to clip space: 0 gives -1, 8 gives 0, 16 gives 1 and 2 gives -0.75.
    // Eighths are exact in a float, and whole-pixel edges stay half a pixel away from the centres,
    // so coverage on a 16x16 target does not hang on rounding.
    auto nx = [](int p) { return float(p) / (W / 2) - 1.0f; };
    auto ny = [](int p) { return float(p) / (H / 2) - 1.0f; };
    const float xs[4] = {nx(x0), nx(x1), nx(x1), nx(x0)}, ys[4] = {ny(y0), ny(y0), ny(y1), ny(y1)};
    for (int i = 0; i < 4; ++i) out.push_back({xs[i], ys[i], z, c[0], c[1], c[2], c[3]});
}
// The same rectangle as two triangles (six vertices).
void rect_triangles(std::vector<Vertex>& out, int x0, int y0, int x1, int y1, float z, const float c[4]) {
    // Both triangles share the diagonal from corner 0 to corner 2. Rasterization gives a pixel
    // centre on a shared edge to one of them, so no pixel is drawn twice; the XOR row and the
    // sample count rely on that.
    std::vector<Vertex> q;
    rect(q, x0, y0, x1, y1, z, c);
    for (int i : {0, 1, 2, 0, 2, 3}) out.push_back(q[size_t(i)]);
}

using Image = std::vector<uint8_t>;
void paint(Image& img, int x0, int y0, int x1, int y1, const float c[4]) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < 4; ++k) img[size_t(4 * (y * W + x) + k)] = uint8_t(c[k] * 255.0f + 0.5f);
}

const float kRed[4] = {1, 0, 0, 1}, kGreen[4] = {0, 1, 0, 1}, kBlue[4] = {0, 0, 1, 1}, kBlack[4] = {0, 0, 0, 1};

// Supplies the memory, shaders and helpers that the draw tests share. SetUp makes what needs no
// device; a test then calls start() with its own settings before it creates textures or runs
// lists. Commands are recorded by the test thread, and run() returns once their replay has
// finished, so results are read straight from block.
class DrawReplay : public gputest::GpuTest {
public:
    void SetUp() override {
        GpuTest::SetUp();
        block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
        std::memset(block, 0, kPoolBytes);
        // The key identifies the shader in logs and labels: the label test expects "fs bb000000",
        // the first eight digits of the key given to fs.
        vs = qorn_test::glsl_shader_info(kVs, "vert", "aa00000000000001");
        fs = qorn_test::glsl_shader_info(kFs, "frag", "bb00000000000001");
        ASSERT_TRUE(vs && fs);
        program = Ref<Program>::adopt(new Program);
        // The index is the stage: 0 vertex and 1 fragment here, 4 tessellation evaluation and 5
        // compute further down. The masks given to write_bind_program use the same numbers as
        // bits, so 3 binds these two.
        program->stage_shaders[0] = vs.get();
        program->stage_shaders[1] = fs.get();
    }
    void TearDown() override {
        textures.clear();
        // TearDown also runs when SetUp failed or the test stopped before start() was done, hence
        // the flag. The pending jobs are drained before the render thread is stopped and its
        // device taken away.
        if (started) {
            drain_render_jobs();
            set_render_jobs_running(false);
            set_render_device(nullptr);
            nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        }
        // The pool leaves the registry while its memory still exists, and the pipelines and
        // modules are released before their device pointers are cleared. The block is freed at the
        // very end because the pool's addresses point into it.
        if (pool) pool_registry_remove(pool.get());
        pool = {};
        release_pipeline_objects();
        release_shader_modules();
        set_pipe_device(nullptr);
        set_module_device({});
        GpuTest::TearDown();
        reset_replay_statics();
        std::free(block);
    }
    // Brings up the device with the given settings, then whatever depends on it. It is meant to
    // run once per test: a later change of settings calls up() and reset_replay_statics() alone,
    // since a second start() would insert another pool and start the render jobs again.
    void start(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings) {
        nvn_test::install_procs();
        up(settings);
        set_pipe_device(device.get());
        set_module_device({device->device, device->shader_float64, device->shader_atomic_float_add});
        reset_replay_statics();
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        // Storage address and GPU address are the same number, so base() plus an offset in a
        // command names the very byte that the test reaches through block plus that offset.
        pool->storage = pool->gpu_address = base();
        pool->size = kPoolBytes;
        pool_registry_insert(pool.get());
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
        started = true;
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(block); }
    // Textures live in their own storage, 0x10000 bytes apart: the first at 0x10000, the second at
    // 0x20000. The offset comes from the number of textures kept so far, so each new texture must
    // be added to the vector, which also holds the reference that keeps it alive.
    Texture* texture(int32_t format = 37, int32_t size = W) {
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), size, size, format, 1);
        nvn_test::GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        Texture* tex = nvn_test::texture_of(t);
        textures.push_back(Ref<Texture>::share(tex));
        return tex;
    }
    // Records one list, submits it and blocks until its serial has completed. After that the CPU
    // may read what the list copied to block, and may overwrite vertices or uniform data for the
    // next list.
    void run(const std::function<void(CmdList&)>& write) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        write(*l);
        std::vector<Ref<CmdList>> lists{l};
        ASSERT_TRUE(wait_serial(submit(lists)));
    }
    // The fixed state a game's defaults give, the program and the vertex layout.
    void bind_common(CmdList& l, uint32_t attribs = 2) {
        // In the colour state, byte 0 becomes 1 in the rows that blend or use a logic op, byte 1
        // is the logic op (6 is XOR) and byte 2 the alpha-test function, where 8 lets everything
        // pass and 5 is GREATER.
        const uint8_t polygon[4] = {0, 1, 2, 0}, color[4] = {0, 3, 8, 0}, blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
        // Bit 0 turns the depth test on, bit 1 depth writes and bit 2 the stencil test. The depth
        // function sits at bit 4, the stencil functions of the two faces at bits 8 and 12, and
        // their three operations each at bits 16 and 28. Rows that need depth or stencil bind a
        // word of their own after this one.
        const uint64_t ds = 0x2ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
        write_bind_state(l, kOpBindPolygon, polygon, 4);
        write_bind_state(l, kOpBindColor, color, 4);
        write_bind_state(l, kOpBindBlend, blend, 8);
        write_bind_state(l, kOpBindDepthStencil, &ds, 8);
        write_bind_program(l, program.get(), 3);
        const uint32_t words[2] = {34u, 46u | (12u << 14)}; // RGB32F position, RGBA32F colour at 12
        // With attribs 1 the colour word is left out, which is how one row gets a vertex shader
        // input that has no attribute.
        write_bind_vertex_attribs(l, attribs, words);
        const uint64_t stream = sizeof(Vertex);
        write_bind_vertex_streams(l, 1, &stream);
        const BufferRange vb{base() + kVertices, 0x2000};
        // The first number picks the kind of buffer: 0 is vertex, and the tests below use 1 for
        // uniform, 2 for storage and 3 for transform feedback. The next two are the stage and the
        // first slot.
        write_bind_buffers(l, 0, 0, 0, 1, &vb);
    }
    // Overwrites from the start of the vertex area each time, while the GPU reads it at replay and
    // not at recording. All draws of one list therefore share the last contents written before
    // run() submits it.
    void vertices(const std::vector<Vertex>& v) { std::memcpy(block + kVertices, v.data(), v.size() * sizeof(Vertex)); }
    // A new target and one list drawing a red rectangle over all of it `draws` times.
    Texture* draw_red(int draws) {
        Texture* target = texture();
        std::vector<Vertex> v;
        rect_triangles(v, 0, 0, W, H, 0.5f, kRed);
        vertices(v);
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            bind_common(l);
            for (int i = 0; i < draws; ++i) write_draw_arrays(l, 4, 0, 6, 0, 1);
        });
        return target;
    }
    // The copied rows are tightly packed, 64 bytes each, so the picture is 1024 bytes and compares
    // directly with an image made by paint().
    Image read_back() const { return Image(block + kReadBack, block + kReadBack + 4 * W * H); }

    uint8_t* block = nullptr;
    Ref<MemoryPool> pool;
    // The programs store bare pointers to these, so they have to stay alive as long as a recorded
    // list may still use the program.
    std::unique_ptr<ShaderInfo> vs, fs;
    Ref<Program> program;
    GuestContext c{};
    nvn_test::Storage storage{1 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    std::vector<Ref<Texture>> textures;
    bool started = false;
};

// One case of the table. The callback is called while the list is being recorded, after the clear
// and before the copy to the buffer, so it adds just its own state and draws, and it paints over
// an image that starts as zeros like the cleared target.
struct Row {
    const char* name;
    uint32_t depth; // 0 none, 52 depth only, 53 depth and stencil
    // Writes the vertex data and the draw commands; fills the expected image.
    std::function<void(DrawReplay&, CmdList&, Image&)> draw;
};

std::vector<Row> rows() {
    return {
        {"triangles", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 2, 3, 10, 9, 0.5f, kRed);
             t.vertices(v);
             t.bind_common(l);
             // The arguments after the list are the mode (4 is triangles), the first vertex and
             // the vertex count; the last one is the instance count.
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             paint(e, 2, 3, 10, 9, kRed);
         }},
        {"quads by conversion, the trailing two vertices dropped", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect(v, 1, 1, 7, 15, 0.5f, kGreen);
             rect(v, 9, 1, 15, 15, 0.5f, kBlue);
             t.vertices(v);
             t.bind_common(l);
             // Six vertices hold one whole quad, 0 to 3, and vertices 4 and 5 must be dropped. The
             // next draw starts at vertex 4 and makes the blue quad from 4 to 7.
             write_draw_arrays(l, 7, 0, 6, 0, 1);
             write_draw_arrays(l, 7, 4, 4, 0, 0); // instance count 0 draws one
             paint(e, 1, 1, 7, 15, kGreen);
             paint(e, 9, 1, 15, 15, kBlue);
         }},
        {"8-bit and 16-bit indices", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect(v, 0, 0, 8, 8, 0.5f, kRed);
             rect(v, 8, 8, 16, 16, 0.5f, kBlue);
             t.vertices(v);
             const uint8_t i8[6] = {0, 1, 2, 0, 2, 3};
             const uint16_t i16[6] = {0, 1, 2, 0, 2, 3};
             std::memcpy(t.block + kIndices, i8, 6);
             std::memcpy(t.block + kIndices + 0x100, i16, 12);
             t.bind_common(l);
             write_draw_elements(l, 4, 0, 6, 1, 0, 0, t.base() + kIndices);
             // The indices are again 0 to 3, but the base vertex 4 moves them to vertices 4 to 7,
             // the blue rectangle. The second argument after the list is the index size: 0 for
             // 8-bit, 1 for 16-bit.
             write_draw_elements(l, 4, 1, 6, 1, 4, 0, t.base() + kIndices + 0x100);
             paint(e, 0, 0, 8, 8, kRed);
             paint(e, 8, 8, 16, 16, kBlue);
         }},
        {"a missing input reads (0, 0, 0, 1)", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 4, 4, 12, 12, 0.5f, kRed);
             t.vertices(v);
             // The buffer still holds red colours. Red in the result would mean that the colour
             // was fetched although no attribute describes it; black with alpha 1 is the default
             // value.
             t.bind_common(l, 1);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             paint(e, 4, 4, 12, 12, kBlack);
         }},
        {"single and counted indirect draws against their direct twins", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 5, 16, 0.5f, kRed);
             rect_triangles(v, 6, 0, 11, 16, 0.5f, kGreen);
             rect(v, 12, 0, 16, 16, 0.5f, kBlue);
             t.vertices(v);
             // A record is vertex count, instance count, first vertex and one more word. The
             // counted buffer has two of them: the first draws vertices 6 to 11, the second has
             // zero vertices and adds nothing, yet the count n includes it.
             const uint32_t single[4] = {6, 1, 0, 0}, counted[8] = {6, 1, 6, 0, 0, 0, 0, 0}, n = 2;
             const uint32_t quads[4] = {4, 1, 12, 0};
             std::memcpy(t.block + kIndirect, single, 16);
             std::memcpy(t.block + kIndirect + 0x40, counted, 32);
             std::memcpy(t.block + kIndirect + 0x80, &n, 4);
             std::memcpy(t.block + kIndirect + 0xC0, quads, 16);
             t.bind_common(l);
             IndirectDraw d;
             d.mode = 4;
             d.indirect_buffer = t.base() + kIndirect;
             write_draw_indirect(l, d);
             d.count_from_buffer = 1;
             // The limit of 4 is above the 2 read from the count buffer, so two records are used.
             // The stride of 16 is the size of one record.
             d.max_draws = 4;
             d.stride = 16;
             d.indirect_buffer = t.base() + kIndirect + 0x40;
             d.count_buffer = t.base() + kIndirect + 0x80;
             write_draw_indirect(l, d);
             IndirectDraw q;
             q.mode = 7; // quads, converted on the CPU
             q.indirect_buffer = t.base() + kIndirect + 0xC0;
             write_draw_indirect(l, q);
             paint(e, 0, 0, 5, 16, kRed);
             paint(e, 6, 0, 11, 16, kGreen);
             paint(e, 12, 0, 16, 16, kBlue);
         }},
        {"depth test", 52,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 2, 2, 10, 10, 0.25f, kRed);
             rect_triangles(v, 6, 6, 14, 14, 0.75f, kGreen);
             t.vertices(v);
             t.bind_common(l);
             // Adds the test bit to the common word, whose function 2 is LESS. The target was
             // cleared to depth 1, so red passes at 0.25, and green at 0.75 then fails where the
             // two overlap.
             const uint64_t ds = 0x3ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
             write_bind_state(l, kOpBindDepthStencil, &ds, 8);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             write_draw_arrays(l, 4, 6, 6, 0, 1);
             // Painted in the opposite order of the draws, because the nearer red keeps the
             // overlap from 6 to 10 although green comes later.
             paint(e, 6, 6, 14, 14, kGreen);
             paint(e, 2, 2, 10, 10, kRed);
         }},
        {"upper-left origin flips the viewport", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 2, 1, 10, 5, 0.5f, kGreen);
             t.vertices(v);
             // The mode stays set after recording. The table test puts it back once run() has
             // returned, when the replay no longer needs it.
             set_device_modes(1, 1);
             t.bind_common(l);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             // Rows y0 to y1 turn into H - y1 to H - y0, so 1 to 5 lands on rows 11 to 15.
             paint(e, 2, H - 5, 10, H - 1, kGreen);
         }},
        {"stencil: the second rectangle only where the first wrote 1", 53,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 2, 2, 10, 10, 0.5f, kRed);
             rect_triangles(v, 6, 6, 14, 14, 0.5f, kGreen);
             t.vertices(v);
             t.bind_common(l);
             // Stencil on, depth off; ALWAYS with REPLACE on pass, then EQUAL keeping.
             const uint64_t write = 0x4ull | (8ull << 8) | (8ull << 12) | (0x311ull << 16) | (0x311ull << 28);
             // Function 3 is EQUAL, and the operations go back to 0x111, which keeps the stored
             // value. The stencil was cleared to 0 and the first draw replaced it with the
             // reference 1, so green survives just in the overlap from 6 to 10.
             const uint64_t test = 0x4ull | (3ull << 8) | (3ull << 12) | (0x111ull << 16) | (0x111ull << 28);
             write_set_stencil(l, 0, 3, 1);
             write_bind_state(l, kOpBindDepthStencil, &write, 8);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             write_bind_state(l, kOpBindDepthStencil, &test, 8);
             write_draw_arrays(l, 4, 6, 6, 0, 1);
             paint(e, 2, 2, 10, 10, kRed);
             paint(e, 6, 6, 10, 10, kGreen);
         }},
        {"blend equations and constants", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             const float white[4] = {1, 1, 1, 1}, constant[4] = {0.2f, 0.4f, 0.6f, 1.0f};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 8, 16, 0.5f, white);
             rect_triangles(v, 4, 0, 12, 16, 0.5f, kRed);
             t.vertices(v);
             t.bind_common(l);
             const uint8_t color[4] = {1, 3, 8, 0};
             const uint8_t by_constant[8] = {0, 97, 1, 97, 1, 1, 1, 0}; // CONSTANT_COLOR, ZERO, ADD
             const uint8_t subtract[8] = {0, 2, 2, 2, 2, 3, 3, 0};      // ONE, ONE, REVERSE_SUBTRACT
             write_bind_state(l, kOpBindColor, color, 4);
             write_bind_state(l, kOpBindBlend, by_constant, 8);
             write_set_blend_color(l, constant);
             // White times the constant plus nothing of the target gives the constant itself,
             // stored as 51, 102, 153 and 255.
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             // The target minus the source, clamped at 0. In the overlap 0.2 - 1 becomes 0, 0.4
             // and 0.6 stay, and alpha 1 - 1 becomes 0. Over cleared pixels each channel ends at
             // 0, alpha included.
             write_bind_state(l, kOpBindBlend, subtract, 8);
             write_draw_arrays(l, 4, 6, 6, 0, 1);
             paint(e, 0, 0, 8, 16, constant);
             const float left[4] = {0, 0.4f, 0.6f, 0}; // constant minus red
             paint(e, 4, 0, 8, 16, left);
             paint(e, 8, 0, 12, 16, kBlack);
             for (int y = 0; y < 16; ++y)
                 for (int x = 8; x < 12; ++x) e[size_t(4 * (y * W + x) + 3)] = 0; // black minus red, alpha 0
             for (int y = 0; y < 16; ++y)
                 for (int x = 8; x < 12; ++x) e[size_t(4 * (y * W + x))] = 0;
         }},
        {"logic op XOR: the overlap cancels", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             const float white[4] = {1, 1, 1, 1};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 10, 10, 0.5f, white);
             rect_triangles(v, 5, 5, 15, 15, 0.5f, white);
             t.vertices(v);
             t.bind_common(l);
             const uint8_t color[4] = {1, 6, 8, 0};
             write_bind_state(l, kOpBindColor, color, 4);
             // Both rectangles go in one draw, so the order inside the draw counts: the first pass
             // over a cleared pixel gives 255, a second one 255 XOR 255 = 0. A pixel covered twice
             // along a triangle diagonal would cancel too and show as a hole.
             write_draw_arrays(l, 4, 0, 12, 0, 1);
             paint(e, 0, 0, 10, 10, white);
             paint(e, 5, 5, 15, 15, white);
             const float none[4] = {0, 0, 0, 0};
             paint(e, 5, 5, 10, 10, none);
         }},
        {"the alpha-test variant drops alpha 0.25 under GREATER 0.5", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             const float faint[4] = {1, 0, 0, 0.25f};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 8, 8, 0.5f, faint);
             rect_triangles(v, 8, 8, 16, 16, 0.5f, kBlue);
             t.vertices(v);
             t.bind_common(l);
             // Function 5 keeps fragments whose alpha is above the reference. Blending is off, so
             // without the test the faint rectangle would be stored as red with alpha 64; with it
             // the pixels keep the clear value and blue, alpha 1, passes.
             const uint8_t color[4] = {0, 3, 5, 0};
             write_bind_state(l, kOpBindColor, color, 4);
             write_float(l, kOpSetAlphaRef, 0.5f);
             write_draw_arrays(l, 4, 0, 12, 0, 1);
             paint(e, 8, 8, 16, 16, kBlue);
         }},
        {"scissor", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 16, 16, 0.5f, kGreen);
             t.vertices(v);
             t.bind_common(l);
             // An origin and a size, not two corners: columns and rows 3 to 7 remain, which
             // paint() writes as 3 to 8.
             const Scissor sc{3, 3, 5, 5};
             write_set_scissors(l, 0, 1, &sc);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             paint(e, 3, 3, 8, 8, kGreen);
         }},
    };
}

TEST_F(DrawReplay, RowsEqualTheImagesOfTheirPixelCentres) {
    // The second pass flips the lean and rebind switches, and moves the Vulkan calls from the
    // render thread to the worker; the bytes stay the same.
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "replay_threads", "1"}});
    // With one replay thread the Vulkan calls stay on the render thread, so the first pass must
    // find no worker running.
    ASSERT_FALSE(cmdq_running());
    for (size_t s = 0; s < 2; ++s) {
        if (s) {
            up({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"},
                {"nvn", "lean_draws", "true"}, {"nvn", "ubo_only_rebind", "false"}, {"nvn", "depth_ro_sticky", "true"},
                {"nvn", "replay_threads", "2"}});
            // Forgets what the replay remembered under the first settings, so that the second pass
            // starts from the state a first submission sees.
            reset_replay_statics();
            // No deferral scope is open between submissions: the worker may start here.
            run_on_render_thread([] { start_cmdq(); });
            ASSERT_TRUE(cmdq_running());
        }
        for (const Row& row : rows()) {
            // The three textures are made by the first row and shared by the rest, found again by
            // position: 0 colour, 1 depth, 2 depth with stencil. Their order of creation must not
            // change, and the clears below are needed to remove the picture of the row before.
            Texture* target = textures.size() > 0 ? textures[0].get() : texture();
            Texture* depth = textures.size() > 1 ? textures[1].get() : texture(52);
            Texture* depth_stencil = textures.size() > 2 ? textures[2].get() : texture(53);
            Image expect(4 * W * H, 0);
            // Taken before the list so that a draw dropped by the replay fails the row by name,
            // even where the picture alone would not reveal it.
            const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
            run([&](CmdList& l) {
                TargetArg t{target, nullptr};
                write_set_render_targets(l, 1, &t, row.depth ? TargetArg{row.depth == 53 ? depth_stencil : depth, nullptr} : TargetArg{});
                const uint32_t clear[4] = {0, 0, 0, 0};
                write_clear_color(l, 0, 0, 0xF, clear);
                if (row.depth) write_clear_depth_stencil(l, 1.0f, 1, 0, 0xFF);
                row.draw(*this, l, expect);
                write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
            });
            // One row switches the origin. The reset comes after run(), which waits for the
            // replay, and before the next row records.
            set_device_modes(0, 0);
            EXPECT_EQ(gpu_counters()[kCntDrawsSkipped], skipped) << row.name;
            EXPECT_EQ(read_back(), expect) << row.name << ", switches " << s;
        }
    }
}

TEST_F(DrawReplay, CountersOfPrimitivesAndSkippedDraws) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    std::vector<Vertex> v;
    // Fifty rectangles of two triangles make the 300 vertices and 100 primitives that the first
    // report must show.
    for (int i = 0; i < 50; ++i) rect_triangles(v, 0, 0, 1, 1, 0.5f, kRed);
    vertices(v);
    const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_draw_arrays(l, 4, 0, 300, 0, 1);
        write_report(l, kOpReportCounter, 13, base() + 0x8000);
        // Nothing resets the counter between the reports, so the second value continues from 100:
        // the disabled draw adds nothing and the one without a vertex shader adds its single
        // triangle, which gives 101.
        write_set_render_enable(l, 0);
        write_draw_arrays(l, 4, 0, 3, 0, 1); // rendering disabled: no primitives, skipped
        write_set_render_enable(l, 1);
        // Mask 1 touches the vertex stage alone. The fragment shader stays bound, so binding the
        // program with mask 1 further down makes it complete again.
        write_bind_program(l, nullptr, 1); // no vertex shader: skipped
        write_draw_arrays(l, 4, 0, 3, 0, 1);
        write_report(l, kOpReportCounter, 13, base() + 0x8010);
        // Quads from indices outside every pool: not read on the CPU, the draw is skipped.
        write_bind_program(l, program.get(), 1);
        // Vulkan has no quads, so mode 7 needs its indices converted on the CPU, which has to read
        // them first. Address 0x10 belongs to no pool, and this becomes the third skipped draw.
        write_draw_elements(l, 7, 1, 8, 1, 0, 0, 0x10);
    });
    uint64_t first, second;
    std::memcpy(&first, block + 0x8000, 8);
    std::memcpy(&second, block + 0x8010, 8);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(second, 101u) << "the draw without a vertex shader still counts its primitive";
    EXPECT_EQ(gpu_counters()[kCntDrawsSkipped], skipped + 3);
    EXPECT_NE(log_text().find("a draw whose indices are converted on the CPU cannot read them now"), std::string::npos);
}

} // namespace

namespace {

// Captures position and colour of two rectangles across two pipelines under one BeginXfb, then
// draws the capture with DrawXfb through a second program: the same picture, and the feedback
// counter reports the captured primitives.
const char* kCaptureVs = R"(#version 450
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 col;
layout(location = 0) out vec4 v;
layout(location = 1) out vec4 p;
void main() { v = col; p = vec4(pos, 1.0); gl_Position = p; })";
// Takes its inputs in the order of the capture: the colour from location 0 of the capturing shader
// comes first, the position from location 1 second. The position is already a full vec4 and is
// used as it is.
const char* kCapturedVs = R"(#version 450
layout(location = 0) in vec4 col;
layout(location = 1) in vec4 pos;
layout(location = 0) out vec4 v;
void main() { v = col; gl_Position = pos; })";

class Feedback : public DrawReplay {
public:
    void run_case();
};

void Feedback::run_case() {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    // The feature is known after start() has made the device, so the skip comes here. TearDown
    // still stops the render jobs because started is set by then.
    if (!device->transform_feedback) GTEST_SKIP() << "no transform feedback on this device";
    auto capture = qorn_test::glsl_shader_info(kCaptureVs, "vert", "cc00000000000001");
    auto captured = qorn_test::glsl_shader_info(kCapturedVs, "vert", "dd00000000000001");
    ASSERT_TRUE(capture && captured);
    auto a = Ref<Program>::adopt(new Program), b = Ref<Program>::adopt(new Program);
    a->stage_shaders[0] = capture.get();
    a->stage_shaders[1] = fs.get();
    b->stage_shaders[0] = captured.get();
    b->stage_shaders[1] = fs.get();
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 1, 1, 7, 15, 0.5f, kRed);
    rect_triangles(v, 9, 1, 15, 15, 0.5f, kBlue);
    vertices(v);
    Image expect(4 * W * H, 0);
    paint(expect, 1, 1, 7, 15, kRed);
    paint(expect, 9, 1, 15, 15, kBlue);
    // Twelve captured vertices of 32 bytes fill 384 bytes at kCapture. kControl gets what EndXfb
    // leaves for DrawXfb, and the two pictures are copied to 0xC000 and kSecond, so the second
    // does not replace the first.
    constexpr uint64_t kCapture = 0x8000, kControl = 0x9000, kSecond = 0xA000;
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        bind_common(l);
        write_bind_program(l, a.get(), 3);
        const BufferRange xfb{base() + kCapture, 0x1000};
        write_bind_buffers(l, 3, 0, 0, 1, &xfb);
        write_xfb(l, kOpBeginXfb, base() + kControl);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        const uint8_t mask_blue_off[4] = {0xFB, 0xFF, 0xFF, 0xFF}; // another pipeline: no blue writes...
        const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        write_bind_state(l, kOpBindChannelMask, mask_blue_off, 4);
        write_bind_state(l, kOpBindChannelMask, all, 4); // ...and back: one more pipeline change
        // Byte 1 differs from the polygon state of bind_common, so the second draw needs another
        // pipeline while the capture is still open. Nothing is culled in either state, so the
        // picture does not change.
        const uint8_t polygon_cw[4] = {0, 0, 2, 0};
        write_bind_state(l, kOpBindPolygon, polygon_cw, 4);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_xfb(l, kOpEndXfb, base() + kControl);
        write_report(l, kOpReportCounter, 14, base() + 0xB000);
        // Copied before the clear, so it proves that the capturing pipelines also rasterize. The
        // clear that follows makes the second picture depend on DrawXfb alone.
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xC000, {target}, 0, 0, 0);
        // The capture drawn back: colour at 0, position at 16, 32 bytes a vertex.
        write_clear_color(l, 0, 0, 0xF, clear);
        write_bind_program(l, b.get(), 3);
        const uint32_t words[2] = {46u, 46u | (16u << 14)};
        write_bind_vertex_attribs(l, 2, words);
        const uint64_t stream = 32;
        write_bind_vertex_streams(l, 1, &stream);
        const BufferRange vb{base() + kCapture, 0x1000};
        write_bind_buffers(l, 0, 0, 0, 1, &vb);
        // No vertex count is passed: it has to come from the control area that EndXfb wrote. The
        // buffer bound as vertex stream 0 is the capture itself.
        write_draw_xfb(l, 4, base() + kControl);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kSecond, {target}, 0, 0, 0);
    });
    EXPECT_EQ(Image(block + 0xC000, block + 0xC000 + 4 * W * H), expect) << "drawn while capturing";
    EXPECT_EQ(Image(block + kSecond, block + kSecond + 4 * W * H), expect) << "DrawXfb of the capture";
    uint64_t written;
    std::memcpy(&written, block + 0xB000, 8);
    // Two rectangles of two triangles each, counted across both pipelines.
    EXPECT_EQ(written, 4u);
    float first_pos[4];
    std::memcpy(first_pos, block + kCapture + 16, 16);
    // The left edge is pixel 1, so x is 1/8 - 1 = -0.875. The position starts at byte 16 of a
    // captured vertex, behind the colour.
    EXPECT_FLOAT_EQ(first_pos[0], -1.0f + 1.0f / 8);
    float second_col[4];
    // The first draw wrote six vertices, so vertex 6 at byte 192 is the first of the blue
    // rectangle. Had the second pipeline started again at the beginning of the buffer, this place
    // would still be zero.
    std::memcpy(second_col, block + kCapture + 6 * 32, 16);
    EXPECT_EQ(second_col[2], 1.0f) << "the second pipeline's vertices follow the first's";
}

// The picture drawn while capturing is checked too: capturing pipelines once lacked their
// fragment shader.
TEST_F(Feedback, AcrossTwoPipelinesThenDrawXfb) { run_case(); }

// Draws Vulkan lacks against twins it has, both replayed: a line loop against the closed line
// strip; a program without a control shader (the pass-through one) against the triangles.
const char* kTes = R"(#version 450
layout(triangles, equal_spacing, ccw) in;
layout(location = 0) in vec4 v_in[];
layout(location = 0) out vec4 v;
void main() {
    v = v_in[0];
    gl_Position = gl_TessCoord.x * gl_in[0].gl_Position + gl_TessCoord.y * gl_in[1].gl_Position +
                  gl_TessCoord.z * gl_in[2].gl_Position;
})";

TEST_F(DrawReplay, EmulatedDrawsEqualTheirTwins) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    // Clears, draws and reads back on the same target, so two pictures differ only by the commands
    // that the caller passes in.
    auto picture = [&](const std::function<void(CmdList&)>& draw) {
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            const uint32_t clear[4] = {0, 0, 0, 0};
            write_clear_color(l, 0, 0, 0xF, clear);
            bind_common(l);
            draw(l);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
        return read_back();
    };
    // Corners on pixel centres.
    auto at = [](float p) { return (p + 0.5f) / (W / 2) - 1.0f; };
    // The fifth point repeats the first. The loop draws four vertices and closes itself, while the
    // strip needs the fifth to reach the start again, so both cover the same four edges.
    const float xs[5] = {at(2), at(12), at(12), at(2), at(2)}, ys[5] = {at(3), at(3), at(11), at(11), at(3)};
    std::vector<Vertex> v;
    for (int i = 0; i < 5; ++i) v.push_back({xs[i], ys[i], 0.5f, 1, 1, 1, 1});
    vertices(v);
    const Image loop = picture([](CmdList& l) { write_draw_arrays(l, 2, 0, 4, 0, 1); });
    const Image strip = picture([](CmdList& l) { write_draw_arrays(l, 3, 0, 5, 0, 1); });
    EXPECT_EQ(loop, strip);
    // Guards the comparison above, which two empty pictures would pass as well.
    EXPECT_NE(loop, Image(4 * W * H, 0)) << "the lines drew something";

    auto tes = qorn_test::glsl_shader_info(kTes, "tese", "ab00000000000001");
    ASSERT_TRUE(tes);
    auto tess = Ref<Program>::adopt(new Program);
    tess->stage_shaders[0] = vs.get();
    tess->stage_shaders[1] = fs.get();
    // Stage 4 is set without a control shader, the case under test. The mask 0x13 used below has
    // bits 0, 1 and 4: vertex, fragment and evaluation.
    tess->stage_shaders[4] = tes.get();
    v.clear();
    rect_triangles(v, 2, 2, 14, 12, 0.5f, kGreen);
    vertices(v);
    const Image direct = picture([](CmdList& l) { write_draw_arrays(l, 4, 0, 6, 0, 1); });
    const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
    const Image patches = picture([&](CmdList& l) {
        write_bind_program(l, tess.get(), 0x13);
        write_word(l, kOpSetPatchSize, 3);
        const float outer[4] = {1, 1, 1, 1}, inner[2] = {1, 1};
        // With the patch size at 3 and the levels at 1 a patch becomes one triangle with its own
        // corners, and the evaluation shader takes the colour of the first corner. The six
        // vertices then give the same two triangles as the direct draw.
        write_set_tess_levels(l, 1, outer);
        write_set_tess_levels(l, 0, inner);
        write_draw_arrays(l, 14, 0, 6, 0, 1);
        // Comes after the patches and must leave no trace in the picture; the counter below
        // expects exactly this one skip.
        write_draw_arrays(l, 4, 0, 6, 0, 1); // a tessellation program without PATCHES: skipped
    });
    EXPECT_EQ(patches, direct);
    EXPECT_EQ(gpu_counters()[kCntDrawsSkipped], skipped + 1);
    EXPECT_NE(log_text().find("tessellation draw: tessellation program drawn without patches"), std::string::npos);
}

TEST_F(DrawReplay, SamplesPassedOfAFullTargetRectangle) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    // The rectangle is built for 16 pixels but spans clip space from -1 to 1, so it covers this
    // target as well: 64 x 64 = 4096 samples. The reset before the draw drops earlier counts, and
    // a pixel counted twice on the diagonal would exceed the number.
    Texture* target = texture(37, 64);
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, H, 0.5f, kRed); // the whole target in clip space
    vertices(v);
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_report(l, kOpResetCounter, 1, 0);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_report(l, kOpReportCounter, 1, base() + 0x8000);
    });
    uint64_t samples;
    std::memcpy(&samples, block + 0x8000, 8);
    EXPECT_EQ(samples, 4096u);
}

// A fragment shader reading uniform buffer slot 0: two draws with the slot moved between them,
// under each rebind switch, give the same picture.
const char* kFsTint = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 0, binding = 1) uniform Tint { vec4 tint; } c3;
void main() { o = c3.tint; })";

TEST_F(DrawReplay, UniformRebindsGiveTheSamePicture) {
    auto tint = qorn_test::glsl_shader_info(kFsTint, "frag", "cd00000000000001");
    ASSERT_TRUE(tint);
    // Checks the reflection first: if the shader's buffer were not classed as a uniform slot, the
    // buffers bound to slot 0 below would not be what it reads.
    ASSERT_EQ(tint->reflection.bindings.size(), 1u);
    ASSERT_EQ(tint->reflection.bindings[0].binding_class, gfx::spirv::BindingClass::uniform_slot);
    auto p = Ref<Program>::adopt(new Program);
    p->stage_shaders[0] = vs.get();
    p->stage_shaders[1] = tint.get();
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, 8, 16, kRed);
    paint(expect, 8, 0, 16, 16, kBlue);
    // Bit 0 of s is the lean switch and bit 1 the uniform-only one, so the four rounds cover all
    // combinations. The first round starts the device; the others change just the settings and
    // clear the replay's statics, which also sets the counters checked below back to zero.
    for (int s = 0; s < 4; ++s) {
        const char* lean = s & 1 ? "true" : "false";
        const char* ubo = s & 2 ? "true" : "false";
        if (!s) start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "lean_draws", lean}, {"nvn", "ubo_only_rebind", ubo}});
        else {
            up({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "lean_draws", lean}, {"nvn", "ubo_only_rebind", ubo}});
            reset_replay_statics();
        }
        Texture* target = textures.empty() ? texture() : textures[0].get();
        std::vector<Vertex> v;
        // The vertices are green, but the fragment shader ignores their colour. Green in the
        // result would mean that the tint was never used.
        rect_triangles(v, 0, 0, 8, 16, 0.5f, kGreen);
        rect_triangles(v, 8, 0, 16, 16, 0.5f, kGreen);
        vertices(v);
        std::memcpy(block + 0x6000, kRed, 16);
        std::memcpy(block + 0x6100, kBlue, 16);
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            const uint32_t clear[4] = {0, 0, 0, 0};
            write_clear_color(l, 0, 0, 0xF, clear);
            bind_common(l);
            write_bind_program(l, p.get(), 3);
            const BufferRange red{base() + 0x6000, 16}, blue{base() + 0x6100, 16};
            write_bind_buffers(l, 1, 1, 0, 1, &red);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            // Nothing but the uniform slot changes between the two draws, which is the situation
            // that ubo_only_rebind treats separately. If the second draw kept the old range, the
            // right half would be red.
            write_bind_buffers(l, 1, 1, 0, 1, &blue);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
        EXPECT_EQ(read_back(), expect) << "lean " << lean << ", uniform-only rebinds " << ubo;
        const DrawState& ds = draw_state();
        EXPECT_EQ(ds.uniform_only_rebinds, s & 2 ? 1u : 0u) << "the second draw rebinds set 0 alone";
        EXPECT_EQ(ds.pushes_full, 2u) << "the uniform set travels as push descriptors";
    }
}

} // namespace

// A dispatch writes the vertices of a green rectangle; with dispatch_barriers tracked_draws a
// draw over other vertices runs inside the dispatch's open window, and the draw over the
// written ones closes it first; a copy after a draw inside the window closes it outside the
// draw's pass (synchronization validation sees the order).
const char* kGreenVertices = R"(#version 450
layout(local_size_x = 6) in;
layout(set = 0, binding = 0, std430) buffer S0 { float v[]; } s0;
const vec2 p[6] = vec2[](vec2(10, 10), vec2(14, 10), vec2(14, 14), vec2(10, 10), vec2(14, 14), vec2(10, 14));
void main() {
    uint i = gl_GlobalInvocationID.x;
    vec2 n = p[i] / 8.0 - 1.0;
    float o[7] = float[](n.x, n.y, 0.5, 0.0, 1.0, 0.0, 1.0);
    for (int k = 0; k < 7; ++k) s0.v[i * 7u + uint(k)] = o[k];
})";

TEST_F(DrawReplay, DrawsAfterADispatchWaitForItOnlyWhenTheyBindWhatItWrote) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"},
           {"nvn", "dispatch_barriers", "tracked_draws"}, {"nvn", "compute_out_lazy", "false"},
           {"nvn", "compute_shadows", "false"}});
    auto cs = qorn_test::glsl_shader_info(kGreenVertices, "comp", "ce00000000000001");
    ASSERT_TRUE(cs);
    // Type 7 is Vulkan's storage buffer. The class and slot are filled in by hand so that the
    // range tracking can find the buffer bound to storage slot 0 of the compute stage.
    for (auto& b : cs->reflection.bindings) // storage slot 0, as the shader cache's records say
        if (b.descriptor_type == 7) b.binding_class = gfx::spirv::BindingClass::bound_storage, b.class_index = b.storage_slot = 0;
    auto compute = Ref<Program>::adopt(new Program);
    compute->stage_shaders[5] = cs.get();
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 1, 1, 6, 6, 0.5f, kRed);
    vertices(v);
    constexpr uint64_t kWritten = 0x6000;
    // A copy, not a reference, so the counters can be compared as differences after the list has
    // run.
    const DrawState before = draw_state();
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        write_bind_program(l, compute.get(), 1u << 5);
        // Six vertices of 28 bytes, 168 in all, starting at 0x6000. The CPU's vertex range ends at
        // 0x3000, so the two never touch.
        const BufferRange out{base() + kWritten, 6 * sizeof(Vertex)};
        write_bind_buffers(l, 2, 5, 0, 1, &out);
        write_dispatch(l, 1, 1, 1);
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1); // the CPU's vertices: no barrier
        write_bind_buffers(l, 0, 0, 0, 1, &out);
        write_draw_arrays(l, 4, 0, 6, 0, 1); // the dispatch's: the barrier first
        // Again, and a copy closes the window that a draw kept open inside its pass.
        write_bind_program(l, compute.get(), 1u << 5);
        write_bind_buffers(l, 2, 5, 0, 1, &out);
        write_dispatch(l, 1, 1, 1);
        // Also moves vertex stream 0 back to the CPU's vertices, which an earlier bind had pointed
        // at the dispatch's output. Without it the next draw would need the barrier, and the copy
        // would find the window closed already.
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    Image expect(4 * W * H, 0);
    paint(expect, 1, 1, 6, 6, kRed);
    paint(expect, 10, 10, 14, 14, kGreen);
    EXPECT_EQ(read_back(), expect);
    // The two draws over the CPU's vertices avoid a barrier and the draw over the written ones
    // takes one. The window that the copy closes adds to neither number.
    EXPECT_EQ(draw_state().compute_barriers_avoided - before.compute_barriers_avoided, 2u);
    EXPECT_EQ(draw_state().compute_barriers_taken - before.compute_barriers_taken, 1u);
}

// A traced frame: its draws numbered from 1, the snapshot after draw 2 written at the present
// with the target's pixels (read by the test's own PNG decoder), and indices at an address
// that is no guest memory reported, not read.
TEST_F(DrawReplay, TracedFrameSnapshotsTheTargetAfterItsDraw) {
    // Snapshots go to the working folder: each case has its own, as cases run side by side.
    ASSERT_TRUE(zelk::platform::set_current_directory(qorn_test::scratch_dir("trace_").string()));
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0,7"}, {"nvn", "trace_snap", "2"}});
    // Both submissions below fall into frame 0, because no present comes between them. The frame
    // line and each draw number are therefore expected twice in the log.
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, H, 0.5f, kRed);
    rect_triangles(v, 2, 3, 9, 12, 0.5f, kGreen);
    vertices(v);
    for (int submission = 0; submission < 2; ++submission)
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            bind_common(l);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            // The draw still receives number 3, but as it is skipped the target stays as draw 2
            // left it. That is why the snapshot after draw 2 can be compared with the final
            // read-back.
            write_draw_elements(l, 4, 2, 3, 1, 0, 0, 0x10); // indices at 0x10: not read, skipped
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
    const std::string png = "snap_d2_t" + std::to_string(target->id) + "_RGBA8.png";
    const std::string dumped = "trace_t" + std::to_string(target->id) + "_RGBA8.png";
    EXPECT_FALSE(std::filesystem::exists(png)) << "written at the present, not before";
    // Does the work of a present on the render thread. The files must not exist before this call
    // and must exist right after it.
    run_on_render_thread([] { flush_snapshots(); });
    const std::string text = log_text();
    EXPECT_EQ(qorn_test::count_of(text, "---- frame 0 ----"), 2u) << text;
    EXPECT_EQ(qorn_test::count_of(text, "draw #1 vs "), 2u);
    EXPECT_EQ(qorn_test::count_of(text, "draw #3 vs "), 2u) << "the indexed draw is numbered too";
    EXPECT_EQ(qorn_test::count_of(text, "    vertices 6 instances 1 first 6"), 2u);
    EXPECT_EQ(qorn_test::count_of(text, "      index 0: (not in mapped guest memory)"), 2u) << text;
    EXPECT_EQ(qorn_test::count_of(text, "snapshot after draw 2: "), 2u) << text;
    ASSERT_TRUE(std::filesystem::exists(png)) << text;
    const qorn_test::PngPixels snapshot = qorn_test::read_png_pixels(png);
    ASSERT_EQ(snapshot.rgba.size(), 4u * W * H);
    EXPECT_EQ(snapshot.rgba, read_back()) << "the snapshot after the last draw is the final picture";
    // The traced draws' target is dumped once at the present, with its statistics.
    EXPECT_EQ(qorn_test::count_of(text, "target t" + std::to_string(target->id) + ":RGBA8 16x16x1 L1/1 -> " + dumped +
                                            ": min 0 0 0 1 max 1 1 0 1 mean "),
              1u)
        << text;
    ASSERT_TRUE(std::filesystem::exists(dumped));
    EXPECT_EQ(qorn_test::read_png_pixels(dumped).rgba, snapshot.rgba);
    std::filesystem::remove(dumped);
    std::filesystem::remove(png);
}

TEST_F(DrawReplay, NoTraceKeyNoTraceLineAndNoFile) {
    // Snapshots go to the working folder: each case has its own, as cases run side by side.
    ASSERT_TRUE(zelk::platform::set_current_directory(qorn_test::scratch_dir("trace_").string()));
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    draw_red(1);
    // Flushes although nothing was asked for, so the test also covers the point where files would
    // be written.
    run_on_render_thread([] { flush_snapshots(); });
    EXPECT_EQ(log_text().find("nvn.trace"), std::string::npos);
    // rfind with position 0 matches at the start of the name alone, so it returns 0 just for names
    // that begin with the prefix.
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_NE(e.path().filename().string().rfind("snap_", 0), 0u) << e.path();
}

#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/texture_pool.h"

namespace {

// Draws that sample their own render targets: a colour target is read from a copy made just
// before each draw; a depth target is bound read-only while it is sampled.
const char* kFsSwizzleOwn = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
layout(set = 2, binding = 1) uniform sampler2D tex_tcb_a;
void main() {
    const ivec2 p = ivec2(gl_FragCoord.xy);
    o = max(texelFetch(tex_tcb_8, p, 0), texelFetch(tex_tcb_a, p, 0)).gbra;
})";
// Stores the sampled depth in the red channel, where the test can compare it with the depth
// texture copied out separately.
const char* kFsDepthAsRed = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
void main() { o = vec4(texelFetch(tex_tcb_8, ivec2(gl_FragCoord.xy), 0).r, 0.0, 0.0, 1.0); })";

class DrawTargets : public DrawReplay {
public:
    // The texture as pool entry `id`, bound to fragment texture slots 0 and 1.
    void sample(CmdList& l, Texture* t, uint32_t id) {
        // Changes the texture itself and the pool entry at recording time, not at replay. Two
        // textures sampled in one list therefore need different ids, or the later call would
        // replace the entry that the earlier draw still has to read. The pool has 8 entries, so id
        // must stay below 8.
        const int32_t rgba[4] = {2, 3, 4, 5}; // the builder leaves zero swizzles
        std::copy(rgba, rgba + 4, t->desc.swizzle);
        if (!tpool) {
            tpool = Ref<TexturePool>::adopt(new TexturePool);
            tpool->entries.resize(8);
            tpool->count = 8;
        }
        tpool->entries[id].texture = Ref<Texture>::share(t);
        tpool->entries[id].view = default_view();
        tpool->entries[id].registered = 1;
        write_set_pool(l, kOpSetTexturePool, tpool.get());
        // The same entry goes to both fragment slots; a shader with a single sampler simply leaves
        // the second unused.
        const uint64_t handles[2] = {id, id};
        write_bind_textures(l, kOpBindTextures, 1, 0, 2, handles);
    }
    Ref<Program> program_with(const char* fs_source, const char* key) {
        // The vector owns the shader because the program keeps a bare pointer to it. Growing the
        // vector moves the owners, not the shader objects, so programs made earlier stay valid.
        shaders.push_back(qorn_test::glsl_shader_info(fs_source, "frag", key));
        EXPECT_TRUE(shaders.back());
        auto p = Ref<Program>::adopt(new Program);
        p->stage_shaders[0] = vs.get();
        p->stage_shaders[1] = shaders.back().get();
        return p;
    }
    Ref<TexturePool> tpool;
    std::vector<std::unique_ptr<ShaderInfo>> shaders;
};

TEST_F(DrawTargets, ADrawSamplingItsColourTargetReadsACopyMadeBeforeIt) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    const Ref<Program> swizzle = program_with(kFsSwizzleOwn, "ee00000000000001");
    std::vector<Vertex> v;
    rect_triangles(v, 2, 2, 10, 10, 0.5f, kBlack);
    rect_triangles(v, 6, 6, 14, 14, 0.5f, kBlack);
    vertices(v);
    const FeedbackStats before = feedback_stats();
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        uint32_t red[4];
        // The clear command takes the bits of the four channel values, so the floats are copied
        // and not converted.
        std::memcpy(red, kRed, 16);
        write_clear_color(l, 0, 0, 0xF, red);
        bind_common(l);
        write_bind_program(l, swizzle.get(), 3);
        sample(l, target, 1);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_draw_arrays(l, 4, 6, 6, 0, 1); // reads what the first draw wrote
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    // red.gbra is blue, blue.gbra is green.
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, W, H, kRed);
    paint(expect, 2, 2, 10, 10, kBlue);
    paint(expect, 6, 6, 14, 14, kBlue);
    // The overlap went through the shader twice, from red to blue to green. It would stay blue if
    // the second draw read the copy made for the first.
    paint(expect, 6, 6, 10, 10, kGreen);
    EXPECT_EQ(read_back(), expect);
    EXPECT_EQ(feedback_stats().copies - before.copies, 2u) << "one copy a draw, though two bindings sample the target";
    EXPECT_EQ(feedback_stats().made - before.made, 1u) << "the second draw reuses the copy texture";
}

// Each row: the sticky switch, then the passes the list opens. A draw sampling the depth target
// (A) gets a read-only pass; the next draw writes depth with the same state (C): the pass
// reopens writable and C's depth lands; sampling again (D1) reads it through a read-only pass,
// which a draw that tests but does not write depth (B) keeps only when sticky, so that the
// next sampling draw (D2) needs no new pass.
TEST_F(DrawTargets, SampledDepthGetsAReadOnlyPassAndTheNextDepthWriteReopensIt) {
    for (const auto& [sticky, passes] : {std::pair{"true", 4u}, std::pair{"false", 6u}}) {
        std::tuple<const char*, const char*, const char*> keys[] = {
            {"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "depth_ro_sticky", sticky}};
        // The device is started in the first round alone. The second changes the sticky setting
        // and clears the replay's statics, and keeps the textures of the first.
        if (!started) start({keys[0], keys[1], keys[2], keys[3]});
        else {
            up({keys[0], keys[1], keys[2], keys[3]});
            reset_replay_statics();
        }
        Texture* target = textures.size() > 0 ? textures[0].get() : texture();
        Texture* depth = textures.size() > 1 ? textures[1].get() : texture(52);
        const Ref<Program> depth_as_red = program_with(kFsDepthAsRed, "ef00000000000001");
        std::vector<Vertex> v;
        rect_triangles(v, 0, 0, 8, 8, 0.5f, kBlack);   // A
        rect_triangles(v, 8, 0, 16, 8, 0.75f, kBlue);  // C
        rect_triangles(v, 8, 0, 16, 8, 0.5f, kBlack);  // D1
        rect_triangles(v, 0, 8, 8, 16, 0.5f, kGreen);  // B
        rect_triangles(v, 8, 8, 16, 16, 0.5f, kBlack); // D2
        vertices(v);
        const uint64_t opened = gpu_counters()[kCntPasses];
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{depth, nullptr});
            const uint32_t clear[4] = {0, 0, 0, 0};
            write_clear_color(l, 0, 0, 0xF, clear);
            write_clear_depth_stencil(l, 0.25f, 1, 0, 0);
            bind_common(l);
            // With ALWAYS the depth test rejects nothing, so the picture depends on which depth
            // values were stored and sampled, not on the order of the rectangles in depth.
            const uint64_t test_only = 0x1ull | (8ull << 4), test_and_write = 0x3ull | (8ull << 4); // ALWAYS
            write_bind_state(l, kOpBindDepthStencil, &test_and_write, 8);
            write_bind_program(l, depth_as_red.get(), 3);
            sample(l, depth, 2);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            write_bind_program(l, program.get(), 3);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            write_bind_program(l, depth_as_red.get(), 3);
            write_draw_arrays(l, 4, 12, 6, 0, 1);
            write_bind_program(l, program.get(), 3);
            write_bind_state(l, kOpBindDepthStencil, &test_only, 8);
            write_draw_arrays(l, 4, 18, 6, 0, 1);
            write_bind_program(l, depth_as_red.get(), 3);
            write_draw_arrays(l, 4, 24, 6, 0, 1);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x8000, {depth}, 0, 0, 0);
        });
        // The two rounds differ by two passes: without sticky, B leaves the read-only pass and D2
        // has to open another one.
        EXPECT_EQ(gpu_counters()[kCntPasses] - opened, passes) << "sticky " << sticky;
        std::vector<float> depths(W * H);
        std::memcpy(depths.data(), block + 0x8000, 4 * W * H);
        // A was drawn with the writing state at another depth, so the clear value 0.25 here shows
        // that its pass was read-only.
        EXPECT_EQ(depths[0], 0.25f) << "A and B wrote no depth";
        EXPECT_EQ(depths[8 * W], 0.25f);
        EXPECT_NE(depths[8], 0.25f) << "C wrote depth after the read-only pass";
        Image expect(4 * W * H, 0);
        paint(expect, 0, 8, 8, 16, kGreen);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Everything outside B's quarter was drawn by a sampling draw and must show the
                // stored depth as red. The expected value comes from the copied depth, so the test
                // need not know how a vertex z of 0.75 is mapped to depth.
                if (x >= 8 || y < 8) {
                    const float red[4] = {depths[size_t(y * W + x)], 0, 0, 1};
                    paint(expect, x, y, x + 1, y + 1, red);
                }
            }
        EXPECT_EQ(read_back(), expect) << "sticky " << sticky;
    }
}

} // namespace

namespace {

// Texel buffers: a buffer texture, and a 2D texture read as one (its storage bytes as elements),
// each drawn over half of the target, one texel per column.
const char* kFsTexels = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 2, binding = 0) uniform samplerBuffer tex_tcb_8;
void main() { o = texelFetch(tex_tcb_8, int(gl_FragCoord.x)); })";

TEST_F(DrawTargets, TexelBuffersReadTheTexturesStorage) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    Texture* flat = texture(); // a 2D texture: its storage read as texels
    // Built like the textures of texture(), but W texels wide, one high and with 10 as its kind,
    // the buffer texture. It follows the same offset rule, so it too has to join the vector
    // afterwards.
    nvn_test::Builder bb(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), W, 1, 37, 10);
    nvn_test::GameStruct& bt = nvn_test::G();
    ASSERT_EQ(nvn_test::init_texture(c, bt, bb), 1u);
    Texture* buffer = nvn_test::texture_of(bt);
    textures.push_back(Ref<Texture>::share(buffer));
    ASSERT_TRUE(buffer->host_address && flat->host_address);
    // Writes the 16 texels that the shader can reach, 64 bytes in each storage. The first pattern
    // wraps past 255, for example 52 * 5 = 260 becomes 4, and the expected image repeats the same
    // cast. The two patterns differ, so reading the wrong storage shows.
    for (int i = 0; i < 4 * W; ++i) {
        reinterpret_cast<uint8_t*>(buffer->host_address)[i] = uint8_t(i * 5);
        reinterpret_cast<uint8_t*>(flat->host_address)[i] = uint8_t(255 - i * 3);
    }
    const Ref<Program> texels = program_with(kFsTexels, "ed00000000000001");
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, 8, 0.5f, kBlack);
    rect_triangles(v, 0, 8, W, H, 0.5f, kBlack);
    vertices(v);
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_bind_program(l, texels.get(), 3);
        sample(l, buffer, 3);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        // A new id, because entry 3 must still hold the buffer texture when the first draw is
        // replayed.
        sample(l, flat, 4);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    Image expect(4 * W * H);
    // The shader looks at the column alone, so the rows within each half are identical: the buffer
    // texture above, the 2D texture's bytes below.
    for (int y = 0; y < H; ++y)
        for (int i = 0; i < 4 * W; ++i) expect[size_t(4 * W * y + i)] = y < 8 ? uint8_t(i * 5) : uint8_t(255 - i * 3);
    EXPECT_EQ(read_back(), expect);
    EXPECT_EQ(qorn_test::count_of(log_text(), "is read as a texel buffer by ed00000000000001 binding tex_tcb_8"), 1u)
        << "only the 2D texture is noted";
    EXPECT_EQ(log_text().find("a dummy buffer view is bound"), std::string::npos);
}

} // namespace

#include "gfx/nvn/be/draw_watch.h"
#include "gfx/nvn/be/replay_census.h"

namespace {

// The labels the replay opens and how many it closes, recorded in front of the driver's entries.
struct LabelLog {
    // Static because the Vulkan entries are plain function pointers and carry no object. The list
    // has no lock: it is filled during run() and read after it has returned.
    static inline std::vector<std::string> opened;
    static inline int closed = 0;
    static inline PFN_vkCmdBeginDebugUtilsLabelEXT begin = nullptr;
    static inline PFN_vkCmdEndDebugUtilsLabelEXT end = nullptr;
    static VKAPI_ATTR void VKAPI_CALL on_begin(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
        // Stores a copy of the name, since the label structure need only stay valid during the
        // call, and then passes the call on so that the validation layer still sees it.
        opened.push_back(label->pLabelName);
        begin(cmd, label);
    }
    static VKAPI_ATTR void VKAPI_CALL on_end(VkCommandBuffer cmd) {
        ++closed;
        end(cmd);
    }
};

} // namespace

// [nvn] pass_labels 2: consecutive draws of one fragment program share one "fs" label inside
// the pass label, a change of program closes it and opens the next, and the pass end closes
// both (the validation layer checks the nesting of the command buffer's labels).
TEST_F(DrawReplay, FragmentShaderLabelsNestInThePassLabel) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "pass_labels", "2"},
           {"nvn", "replay_threads", "1"}});
    // The same source as fs under another key, so the picture is unaffected and the programs
    // differ just in what the label shows.
    auto fs2 = qorn_test::glsl_shader_info(kFs, "frag", "cc00000000000002");
    ASSERT_TRUE(fs2);
    auto second = Ref<Program>::adopt(new Program);
    second->stage_shaders[0] = vs.get();
    second->stage_shaders[1] = fs2.get();
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, H, 0.5f, kRed);
    vertices(v);
    auto& vk = gfx::vk_entry_points;
    ASSERT_TRUE(vk.vkCmdBeginDebugUtilsLabelEXT && vk.vkCmdEndDebugUtilsLabelEXT);
    LabelLog::opened.clear();
    LabelLog::closed = 0;
    // Swaps the table's entry for the recording function and keeps the old one, which the recorder
    // calls in turn. It happens while no list is in flight.
    LabelLog::begin = std::exchange(vk.vkCmdBeginDebugUtilsLabelEXT, &LabelLog::on_begin);
    LabelLog::end = std::exchange(vk.vkCmdEndDebugUtilsLabelEXT, &LabelLog::on_end);
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_bind_program(l, second.get(), 3);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    // The entries are shared by the whole process, so they are put back before the first assertion
    // that could end the test early.
    vk.vkCmdBeginDebugUtilsLabelEXT = LabelLog::begin;
    vk.vkCmdEndDebugUtilsLabelEXT = LabelLog::end;
    // Four labels would mean that the second draw of the first program opened its own. Expected
    // are the pass, one label for the first two draws and one for the third.
    ASSERT_EQ(LabelLog::opened.size(), 3u);
    EXPECT_EQ(LabelLog::opened[0].rfind("p000 16x16 c1:37", 0), 0u) << LabelLog::opened[0];
    EXPECT_EQ(LabelLog::opened[1], "fs bb000000");
    EXPECT_EQ(LabelLog::opened[2], "fs cc000000");
    EXPECT_EQ(LabelLog::closed, 3);
    EXPECT_EQ(open_fs_label(), nullptr);
}

// The leading number is 99999999999 minus the area: 1920 x 1080 = 2073600 gives 99997926399, while
// 16 x 16 gives 99999999743. Both have eleven digits, so plain string order puts the larger pass
// first, and the printed line leaves the number out.
TEST(ReplayCensus, DrawEntriesSortLargerPassesFirstAndPrintWithoutTheirSortNumber) {
    const std::string big = census_draw_key(1920, 1080, 1, 37, 0, nullptr);
    EXPECT_EQ(big, "99997926399  1920x1080  c1:37  d0   fs -");
    const std::string small = census_draw_key(16, 16, 2, 44, 126, nullptr);
    EXPECT_LT(big, small) << "the larger pass sorts first";
    // The second argument is the pass number. The small key is counted twice in pass 0 and once in
    // pass 1, hence 3 draws in 2 passes. The two dispatches add 12 and 0 groups.
    census_count_draw(small, 0);
    census_count_draw(small, 0);
    census_count_draw(small, 1);
    census_count_draw(big, 1);
    census_count_dispatch(nullptr, 12);
    census_count_dispatch(nullptr, 0);
    const auto log = vktest::open_test_log();
    // The arguments are the frame, its passes and its texture copies. The draw and dispatch totals
    // in the heading come from the entries counted above.
    print_census(42, 2, 1);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("---- frame 42: 4 draws in 2 passes, 2 dispatches, 1 texture copies ----"), std::string::npos) << text;
    const size_t b = text.find("   1920x1080  c1:37  d0   fs -: 1 draws in 1 passes");
    const size_t s = text.find("     16x16    c2:44  d126 fs -: 3 draws in 2 passes");
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(s, std::string::npos) << text;
    EXPECT_LT(b, s);
    EXPECT_NE(text.find("  cs -: 2 dispatches, 12 groups"), std::string::npos) << text;
    print_census(43, 0, 0);
    EXPECT_NE(vktest::log_text(log).find("---- frame 43: 0 draws in 0 passes, 0 dispatches, 0 texture copies ----"), std::string::npos)
        << "printing empties the entries";
}

#include "gfx/nvn/be/replay_stats.h"

// [nvn] replay_stats on: a draw's preparation fills each of the eight buckets in turn, its draw
// call the call bucket, and the refresh and program-change counts move.
TEST_F(DrawReplay, ReplayStatisticsFillEveryDrawBucket) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}, {"nvn", "replay_stats", "1000"}});
    // Two identical draws with no binding between them: the first refreshes the descriptors and
    // changes the program, the second does neither, so both counts stay at 1.
    draw_red(2);
    const ReplayStats& s = replay_stats_record();
    // Walks the counters by number, so the tick buckets have to stay next to each other from the
    // head bucket to the call bucket.
    for (int c = kRsHeadTicks; c <= kRsCallTicks; ++c) EXPECT_GT(s.c[c], 0u) << "bucket " << c;
    EXPECT_EQ(s.c[kRsDescRefreshes], 1u) << "the second draw binds nothing new";
    EXPECT_EQ(s.c[kRsProgramChanges], 1u);
    // At least eleven clock reads for each of the two draws, 22 in total; more are accepted.
    EXPECT_GE(s.c[kRsTscReads], 2u * (9u + 2u));
}
