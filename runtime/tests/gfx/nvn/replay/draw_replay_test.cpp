// Recorded draws replayed on lavapipe with validation and synchronization validation on: each
// row records a list that clears a 16x16 target, draws, and copies the target into a pool; the
// bytes must equal the image the test computes from pixel centres. The table runs again with
// the lean and rebind switches flipped: identical bytes.
#include "gfx/support/gpu_support.h"
#include "platform/process.h"
#include "support/png_pixels.h"
#include "support/scratch_dir.h"
#include "support/text_count.h"

#include "gfx/support/texture_support.h"
#include <filesystem>
#include <fstream>

#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_teardown.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/replay/draw_prepare.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/trace/replay_trace.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "support/shader_info_kit.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using namespace zelk;
using namespace zelk::nvn;

// The block comes from aligned_alloc with an alignment of 0x10000, which wants a size that is a
// multiple of it: 0x20000 is two such units. The offsets the tests pick, up to a picture of 0x400
// bytes at 0xC000, have to stay below this size.
constexpr uint64_t kPoolBytes = 0x20000;
// With 16 pixels a side, a pixel edge p maps to p / 8 - 1, which a float holds exactly, so the
// expected images need no tolerance for coverage.
constexpr int W = 16, H = 16;
// Offsets into the block. The vertex range of 0x2000 bytes that bind_common binds ends where the
// indices start, and a picture read back takes 4 * 16 * 16 = 0x400 bytes, so 0x4000 to 0x4400. A
// new area must avoid these and the test's own offsets from 0x5800 up.
constexpr uint64_t kVertices = 0x1000, kIndices = 0x3000, kIndirect = 0x3800,
                   kReadBack = 0x4000; // after the vertices: the copy waits for the draws' reads

// Positions go through unchanged with w = 1, so the numbers in the vertex buffer are clip
// coordinates already and rect() alone decides which pixels are covered.
const char* kVs = R"(#version 450
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 col;
layout(location = 0) out vec4 v;
void main() { v = col; gl_Position = vec4(pos, 1.0); })";
const char* kFs = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
void main() { o = v; })";

// Seven floats without padding, 28 bytes. The layout is repeated by hand elsewhere: bind_common
// puts the colour at byte 12 and uses sizeof(Vertex) as the stride, and the compute shader
// kGreenVertices writes seven floats for each vertex. Change them together.
struct Vertex {
    float x, y, z, r, g, b, a;
};
// A rectangle with integer pixel corners as four vertices (a quad) in target pixels.
void rect(std::vector<Vertex>& out, int x0, int y0, int x1, int y1, float z, const float c[4]) {
    // Edge p becomes p / 8 - 1: for W = 16, 2 gives -0.75 and 10 gives 0.25. Corners lie on pixel
    // edges, so no pixel centre falls on the outline and a rectangle from 2 to 10 covers exactly
    // the columns 2 to 9.
    auto nx = [](int p) { return float(p) / (W / 2) - 1.0f; };
    auto ny = [](int p) { return float(p) / (H / 2) - 1.0f; };
    // The corners run round the outline: (x0, y0), (x1, y0), (x1, y1), (x0, y1). Quad draws need
    // this order, and so do the index lists 0 1 2 0 2 3, which split the rectangle along the
    // diagonal from corner 0 to corner 2.
    const float xs[4] = {nx(x0), nx(x1), nx(x1), nx(x0)}, ys[4] = {ny(y0), ny(y0), ny(y1), ny(y1)};
    for (int i = 0; i < 4; ++i)
        out.push_back({xs[i], ys[i], z, c[0], c[1], c[2], c[3]});
}
// The same rectangle as two triangles (six vertices).
void rect_triangles(std::vector<Vertex>& out, int x0, int y0, int x1, int y1, float z, const float c[4]) {
    // Both triangles share the diagonal, and the rasterization rules give a sample on a shared
    // edge to one of them. The XOR row and the sample count rely on that: a pixel covered twice
    // would cancel itself or be counted twice.
    std::vector<Vertex> q;
    rect(q, x0, y0, x1, y1, z, c);
    for (int i : {0, 1, 2, 0, 2, 3})
        out.push_back(q[size_t(i)]);
}

using Image = std::vector<uint8_t>;
// Builds an expected image in the order the draws land: a later call overwrites an earlier one,
// nothing is blended. The values must lie in 0 to 1, as there is no clamp, and the rectangle must
// lie inside the image, as there is no bounds check. 0.2 becomes 0.2 * 255 + 0.5 = 51.5, stored as
// 51.
void paint(Image& img, int x0, int y0, int x1, int y1, const float c[4]) {
    // The ranges are half open like the edges given to rect(): 2, 3, 10, 9 fills 8 columns by 6
    // rows, 48 pixels. The same four numbers can thus be given to both functions.
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int k = 0; k < 4; ++k)
                img[size_t(4 * (y * W + x) + k)] = uint8_t(c[k] * 255.0f + 0.5f);
}

// The channels are 0 or 1, so they become 0 or 255 in eight bits without any rounding to allow
// for.
const float kRed[4] = {1, 0, 0, 1}, kGreen[4] = {0, 1, 0, 1}, kBlue[4] = {0, 0, 1, 1},
            kBlack[4] = {0, 0, 0, 1};

// Fixture shared by the replay tests. SetUp makes what needs no settings; a test then calls
// start() once with its own, creates textures, fills the block through vertices() and records
// lists with run(). Addresses in the lists are plain host addresses inside the block, so a test
// reads results straight from memory after run() returns.
class DrawReplay : public gputest::GpuTest {
  public:
    void SetUp() override {
        GpuTest::SetUp();
        // The pool later uses this memory as both its storage and its GPU address range, so it
        // must exist before start() and be freed after the pool has left the registry.
        block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
        std::memset(block, 0, kPoolBytes);
        vs = qorn_test::glsl_shader_info(kVs, "vert", "aa00000000000001");
        fs = qorn_test::glsl_shader_info(kFs, "frag", "bb00000000000001");
        // A failed assertion here makes gtest skip the test body but still call TearDown, which is
        // why TearDown asks whether start() finished and whether the pool exists.
        ASSERT_TRUE(vs && fs);
        program = Ref<Program>::adopt(new Program);
        // The program keeps bare pointers to the shaders. The fixture owns them through vs and fs,
        // which are declared before program and so are destroyed after it.
        program->stage_shaders[0] = vs.get();
        program->stage_shaders[1] = fs.get();
    }
    // Takes things down in the reverse sense of start(): queued jobs are drained before the job
    // system stops and the device pointer is cleared, and pipelines and shader modules are
    // released while their device is still set. The base class comes after these, and the block,
    // which the pool's addresses point into, goes last.
    void TearDown() override {
        textures.clear();
        // True only when start() ran to its end. Without it there is no job system to drain and no
        // texture pool to finalize.
        if (started) {
            drain_render_jobs();
            set_render_jobs_running(false);
            set_render_device(nullptr);
            nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        }
        // The registry was given a bare pointer, so the entry has to go before the reference is
        // dropped on the next line.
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
    // Brings the back end up with (section, key, value) settings. It makes the pool and the
    // texture pool as well, so it runs once in a test; a test that wants other settings later
    // calls up() and reset_replay_statics() instead. An assertion that fails in here returns from
    // start(), not from the test.
    void start(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings) {
        nvn_test::install_procs();
        up(settings);
        set_pipe_device(device.get());
        set_module_device({device->device, device->shader_float64, device->shader_atomic_float_add});
        reset_replay_statics();
        pool = Ref<MemoryPool>::adopt(new MemoryPool);
        // GPU address and host address are the same number. That is what lets a test record base()
        // + offset and then read or write block + offset for the same bytes.
        pool->storage = pool->gpu_address = base();
        pool->size = kPoolBytes;
        pool_registry_insert(pool.get());
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
        // Set last, so that TearDown undoes the job system and the texture pool only after a
        // complete start.
        started = true;
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(block); }
    // A square texture, or size x height.
    Texture* texture(int32_t format = 37, int32_t size = W, int32_t height = 0) {
        // Storage is handed out in steps of 0x10000 by the number of textures held: the first lies
        // at 0x10000, the second at 0x20000. A texture made without this helper must be added to
        // the vector too, or the next one gets the same storage.
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), size,
                            height ? height : size, format, 1);
        nvn_test::GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        Texture* tex = nvn_test::texture_of(t);
        textures.push_back(Ref<Texture>::share(tex));
        return tex;
    }
    // Records one list, submits it and waits for its serial. Because of the wait, a test may read
    // the block, the counters and the log right afterwards, and may reuse vertex memory for the
    // next list. The write function runs at once, before anything is replayed, so memory it fills
    // is ready for the draws.
    void run(const std::function<void(CmdList&)>& write) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        write(*l);
        std::vector<Ref<CmdList>> lists{l};
        ASSERT_TRUE(wait_serial(submit(lists)));
    }
    // The fixed state a game's defaults give, the program and the vertex layout.
    void bind_common(CmdList& l, uint32_t attribs = 2) {
        // In the colour state the first byte turns blending on (rows that blend set it to 1), the
        // second is the logic operation (6 is XOR in its row) and the third the alpha comparison
        // (5 is GREATER). The blend bytes hold source and destination factors and then the
        // equations: here ONE, ZERO and ADD, which replaces the target.
        const uint8_t polygon[4] = {0, 1, 2, 0}, color[4] = {0, 3, 8, 0}, blend[8] = {0, 2, 1, 2, 1, 1, 1, 0};
        const uint64_t ds =
            0x2ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
        // The writers take the state with its size, 4 bytes for most and 8 for blend and
        // depth-stencil. The depth-stencil word keeps the depth test in bit 0, depth writes in bit
        // 1 and the stencil test in bit 2; here bit 0 is clear, and without a depth test Vulkan
        // writes no depth either.
        write_bind_state(l, kOpBindPolygon, polygon, 4);
        write_bind_state(l, kOpBindColor, color, 4);
        write_bind_state(l, kOpBindBlend, blend, 8);
        write_bind_state(l, kOpBindDepthStencil, &ds, 8);
        // The last argument is a mask of stages, bit n for stage_shaders[n]: 3 binds vertex and
        // fragment. Other tests use 1 << 5 for compute and 0x13 for a program that adds the
        // evaluation stage in slot 4.
        write_bind_program(l, program.get(), 3);
        // The format sits in the low bits and the byte offset starts at bit 14, so 12 << 14 places
        // the colour after the three position floats.
        const uint32_t words[2] = {34u, 46u | (12u << 14)}; // RGB32F position, RGBA32F colour at 12
        write_bind_vertex_attribs(l, attribs, words);
        const uint64_t stream = sizeof(Vertex);
        write_bind_vertex_streams(l, 1, &stream);
        const BufferRange vb{base() + kVertices, 0x2000};
        // The first argument after the list selects the kind of buffer: 0 vertex, 1 uniform, 2
        // storage, 3 transform feedback. The two after it are the stage and the first slot, then
        // the count.
        write_bind_buffers(l, 0, 0, 0, 1, &vb);
    }
    // Copies without a bounds check, so the caller must keep to the room there is. The copy takes
    // effect at once while draws run at submission: filling it twice while recording one list
    // would show the second contents in all of that list's draws.
    void vertices(const std::vector<Vertex>& v) {
        std::memcpy(block + kVertices, v.data(), v.size() * sizeof(Vertex));
    }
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
            // Nothing is recorded between the draws, so each after the first repeats the one
            // before it exactly.
            for (int i = 0; i < draws; ++i)
                write_draw_arrays(l, 4, 0, 6, 0, 1);
        });
        return target;
    }
    // Copies the bytes out, so the picture survives the next list that writes the same place. It
    // means something only after a list whose last step copies the target to kReadBack.
    Image read_back() const { return Image(block + kReadBack, block + kReadBack + 4 * W * H); }

    uint8_t* block = nullptr;
    Ref<MemoryPool> pool;
    std::unique_ptr<ShaderInfo> vs, fs;
    Ref<Program> program;
    GuestContext c{};
    // One MiB for the texture pool. With steps of 0x10000 starting at 0x10000, offset 0xF0000
    // would be the fifteenth texture's; the trace test keeps its uniform words there.
    nvn_test::Storage storage{1 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    std::vector<Ref<Texture>> textures;
    bool started = false;
};

// One line of the table. The test around it binds and clears the targets and copies the picture
// out, so a row holds only what differs between cases.
struct Row {
    const char* name;
    uint32_t depth; // 0 none, 52 depth only, 53 depth and stencil
    // Writes the vertex data and the draw commands; fills the expected image.
    std::function<void(DrawReplay&, CmdList&, Image&)> draw;
};

// The rows get the fixture as an argument and capture nothing. The expected image arrives filled
// with zeros, the same as the clear, so a row paints only what its draws should change.
std::vector<Row> rows() {
    return {
        {"triangles", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             std::vector<Vertex> v;
             rect_triangles(v, 2, 3, 10, 9, 0.5f, kRed);
             t.vertices(v);
             t.bind_common(l);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             paint(e, 2, 3, 10, 9, kRed);
         }},
        {"quads by conversion, the trailing two vertices dropped", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // Eight vertices, two quads. The first draw asks for six: one whole quad, and the two
             // vertices left over belong to the blue one and must not show. The second draw starts
             // at vertex 4 and supplies the blue quad in full.
             std::vector<Vertex> v;
             rect(v, 1, 1, 7, 15, 0.5f, kGreen);
             rect(v, 9, 1, 15, 15, 0.5f, kBlue);
             t.vertices(v);
             t.bind_common(l);
             write_draw_arrays(l, 7, 0, 6, 0, 1);
             write_draw_arrays(l, 7, 4, 4, 0, 0); // instance count 0 draws one
             paint(e, 1, 1, 7, 15, kGreen);
             paint(e, 9, 1, 15, 15, kBlue);
         }},
        {"8-bit and 16-bit indices", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // Both draws use the same six index values. The 16-bit draw adds a base vertex of 4,
             // so index 0 becomes vertex 4 and the second rectangle appears; if the base were
             // lost, the red one would be drawn twice and the blue corner would stay empty.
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
             write_draw_elements(l, 4, 1, 6, 1, 4, 0, t.base() + kIndices + 0x100);
             paint(e, 0, 0, 8, 8, kRed);
             paint(e, 8, 8, 16, 16, kBlue);
         }},
        {"a missing input reads (0, 0, 0, 1)", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // The vertices carry red, but only the position is bound. The picture is black with
             // alpha 255 over a cleared alpha of 0, so the fourth component of the default shows
             // even though the other three match the background.
             std::vector<Vertex> v;
             rect_triangles(v, 4, 4, 12, 12, 0.5f, kRed);
             t.vertices(v);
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
             // A record is four words: vertex count, instance count, first vertex, first instance.
             // The counted buffer holds one real record for vertices 6 to 11 and one of zeros that
             // draws nothing, and the count of 2 covers both.
             const uint32_t single[4] = {6, 1, 0, 0}, counted[8] = {6, 1, 6, 0, 0, 0, 0, 0}, n = 2;
             // Vertices 12 to 15 are the blue corners in outline order, placed after the two sets
             // of six triangle vertices.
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
             // A limit above the count in the buffer: the buffer's 2 decides how many records are
             // read. The stride of 16 is the size of one record, so they are packed.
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
             // Red at depth 0.25 is drawn first and green at 0.75 second, against a depth cleared
             // to 1. In the overlap from 6 to 10 green is farther and fails, so red stays;
             // painting green before red gives the same image.
             std::vector<Vertex> v;
             rect_triangles(v, 2, 2, 10, 10, 0.25f, kRed);
             rect_triangles(v, 6, 6, 14, 14, 0.75f, kGreen);
             t.vertices(v);
             t.bind_common(l);
             // The same word as in bind_common except for the low bits: 3 instead of 2 turns the
             // depth test on along with the writes.
             const uint64_t ds =
                 0x3ull | (2ull << 4) | (8ull << 8) | (8ull << 12) | (0x111ull << 16) | (0x111ull << 28);
             write_bind_state(l, kOpBindDepthStencil, &ds, 8);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             write_draw_arrays(l, 4, 6, 6, 0, 1);
             paint(e, 6, 6, 14, 14, kGreen);
             paint(e, 2, 2, 10, 10, kRed);
         }},
        {"upper-left origin flips the viewport", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // The rectangle covers rows 1 to 5 in the usual orientation. Flipped, an edge y
             // becomes 16 - y, so it covers 11 to 15, which is H - 5 to H - 1.
             std::vector<Vertex> v;
             rect_triangles(v, 2, 1, 10, 5, 0.5f, kGreen);
             t.vertices(v);
             // This mode belongs to the device and is not a command in the list. It must still
             // hold while the list is replayed, so the row leaves it set and the test puts it back
             // after run() has returned.
             set_device_modes(1, 1);
             t.bind_common(l);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             paint(e, 2, H - 5, 10, H - 1, kGreen);
         }},
        {"stencil: the second rectangle only where the first wrote 1", 53,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // The stencil starts at 0 from the clear. The red draw writes 1 wherever it lands,
             // and the green draw passes only where it finds 1, so of green's 8 by 8 pixels just
             // the 4 by 4 overlap from 6 to 10 appears.
             std::vector<Vertex> v;
             rect_triangles(v, 2, 2, 10, 10, 0.5f, kRed);
             rect_triangles(v, 6, 6, 14, 14, 0.5f, kGreen);
             t.vertices(v);
             t.bind_common(l);
             // Stencil on, depth off; ALWAYS with REPLACE on pass, then EQUAL keeping.
             const uint64_t write = 0x4ull | (8ull << 8) | (8ull << 12) | (0x311ull << 16) | (0x311ull << 28);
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
             // White times the constant gives the constant itself in columns 0 to 7. The second
             // draw computes target minus source: in columns 4 to 7 that is 0.2 - 1, clamped to 0,
             // then 0.4, 0.6 and alpha 1 - 1 = 0.
             const float white[4] = {1, 1, 1, 1}, constant[4] = {0.2f, 0.4f, 0.6f, 1.0f};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 8, 16, 0.5f, white);
             rect_triangles(v, 4, 0, 12, 16, 0.5f, kRed);
             t.vertices(v);
             t.bind_common(l);
             const uint8_t color[4] = {1, 3, 8, 0};
             // The factors appear twice, for colour and for alpha, so alpha goes through the same
             // arithmetic: 1 * 1 after the first draw.
             const uint8_t by_constant[8] = {0, 97, 1, 97, 1, 1, 1, 0}; // CONSTANT_COLOR, ZERO, ADD
             const uint8_t subtract[8] = {0, 2, 2, 2, 2, 3, 3, 0};      // ONE, ONE, REVERSE_SUBTRACT
             write_bind_state(l, kOpBindColor, color, 4);
             write_bind_state(l, kOpBindBlend, by_constant, 8);
             write_set_blend_color(l, constant);
             write_draw_arrays(l, 4, 0, 6, 0, 1);
             write_bind_state(l, kOpBindBlend, subtract, 8);
             write_draw_arrays(l, 4, 6, 6, 0, 1);
             paint(e, 0, 0, 8, 16, constant);
             const float left[4] = {0, 0.4f, 0.6f, 0}; // constant minus red
             paint(e, 4, 0, 8, 16, left);
             paint(e, 8, 0, 12, 16, kBlack);
             // Columns 8 to 11 held the cleared zeros, and zero minus red clamps to zero in each
             // channel. kBlack has alpha 255, so painting it is not enough and the alpha byte is
             // cleared here.
             for (int y = 0; y < 16; ++y)
                 for (int x = 8; x < 12; ++x)
                     e[size_t(4 * (y * W + x) + 3)] = 0; // black minus red, alpha 0
             for (int y = 0; y < 16; ++y)
                 for (int x = 8; x < 12; ++x)
                     e[size_t(4 * (y * W + x))] = 0;
         }},
        {"logic op XOR: the overlap cancels", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // White is 255 in each channel, and 255 XOR 255 is 0, alpha included. One draw of 12
             // vertices covers both rectangles, so the second must see the result of the first
             // inside the same draw.
             const float white[4] = {1, 1, 1, 1};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 10, 10, 0.5f, white);
             rect_triangles(v, 5, 5, 15, 15, 0.5f, white);
             t.vertices(v);
             t.bind_common(l);
             const uint8_t color[4] = {1, 6, 8, 0};
             write_bind_state(l, kOpBindColor, color, 4);
             write_draw_arrays(l, 4, 0, 12, 0, 1);
             paint(e, 0, 0, 10, 10, white);
             paint(e, 5, 5, 15, 15, white);
             const float none[4] = {0, 0, 0, 0};
             paint(e, 5, 5, 10, 10, none);
         }},
        {"the alpha-test variant drops alpha 0.25 under GREATER 0.5", 0,
         [](DrawReplay& t, CmdList& l, Image& e) {
             // 0.25 is not greater than 0.5, so the red fragments are discarded and their corner
             // keeps the cleared zeros. The blue rectangle, with alpha 1, is in the same draw and
             // shows that the test works per fragment.
             const float faint[4] = {1, 0, 0, 0.25f};
             std::vector<Vertex> v;
             rect_triangles(v, 0, 0, 8, 8, 0.5f, faint);
             rect_triangles(v, 8, 8, 16, 16, 0.5f, kBlue);
             t.vertices(v);
             t.bind_common(l);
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
             // The fields are x, y, width and height: 3 + 5 = 8, so pixels 3 to 7 remain of a
             // rectangle that fills the target.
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
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "replay_threads", "1"}});
    // A thread count of 1 keeps the Vulkan calls on the render thread. The first pass over the
    // rows must run without the worker, or the comparison between the two would mean nothing.
    ASSERT_FALSE(cmdq_running());
    for (size_t s = 0; s < 2; ++s) {
        if (s) {
            // Changes the settings under a fixture that is already running. Calling start() again
            // would insert a second pool and build another texture pool; the textures made in the
            // first pass are kept and used again.
            up({{"nvn", "pipeline_cache", ""},
                {"nvn", "pipeline_keys", ""},
                {"nvn", "gpl", "false"},
                {"nvn", "lean_draws", "true"},
                {"nvn", "ubo_only_rebind", "false"},
                {"nvn", "depth_ro_sticky", "true"},
                {"nvn", "replay_threads", "2"}});
            // Goes with each change of settings in these tests, so that the replay starts the next
            // lists from a fresh state.
            reset_replay_statics();
            // No deferral scope is open between submissions: the worker may start here.
            run_on_render_thread([] { start_cmdq(); });
            ASSERT_TRUE(cmdq_running());
        }
        for (const Row& row : rows()) {
            // The three textures are created in the first row and found again by their index. The
            // order matters: the target must be number 0, the depth texture 1 and the
            // depth-stencil texture 2, in the first pass as well as in the second.
            Texture* target = textures.size() > 0 ? textures[0].get() : texture();
            Texture* depth = textures.size() > 1 ? textures[1].get() : texture(52);
            Texture* depth_stencil = textures.size() > 2 ? textures[2].get() : texture(53);
            Image expect(4 * W * H, 0);
            // Taken before each row, because a skipped draw could leave an image that happens to
            // match; the difference afterwards has to be zero.
            const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
            run([&](CmdList& l) {
                TargetArg t{target, nullptr};
                write_set_render_targets(
                    l, 1, &t,
                    row.depth ? TargetArg{row.depth == 53 ? depth_stencil : depth, nullptr} : TargetArg{});
                const uint32_t clear[4] = {0, 0, 0, 0};
                write_clear_color(l, 0, 0, 0xF, clear);
                // Depth 1 under its mask and stencil 0 under mask 0xFF. Rows without a depth
                // target record no such clear.
                if (row.depth) write_clear_depth_stencil(l, 1.0f, 1, 0, 0xFF);
                row.draw(*this, l, expect);
                write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
            });
            // Undoes the row that flips the origin, for the sake of the rows after it. It stands
            // after run(), since the mode is not stored in the list.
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
    // Fifty rectangles of two triangles make 300 vertices and 100 primitives, the number the first
    // report must give.
    for (int i = 0; i < 50; ++i)
        rect_triangles(v, 0, 0, 1, 1, 0.5f, kRed);
    vertices(v);
    const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_draw_arrays(l, 4, 0, 300, 0, 1);
        // Writes the running primitive count into the block at this point of the list. The second
        // report goes 16 bytes further on, so the two values can be compared.
        write_report(l, kOpReportCounter, 13, base() + 0x8000);
        write_set_render_enable(l, 0);
        write_draw_arrays(l, 4, 0, 3, 0, 1); // rendering disabled: no primitives, skipped
        write_set_render_enable(l, 1);
        // A null program with mask 1 clears the vertex stage alone. The draw after it is not sent,
        // yet its three vertices add one primitive: 100 + 1 = 101.
        write_bind_program(l, nullptr, 1); // no vertex shader: skipped
        write_draw_arrays(l, 4, 0, 3, 0, 1);
        write_report(l, kOpReportCounter, 13, base() + 0x8010);
        // Quads from indices outside every pool: not read on the CPU, the draw is skipped.
        write_bind_program(l, program.get(), 1);
        // Quads must be turned into triangles, which means reading the indices on the CPU, and
        // 0x10 lies in no pool. The draw stands after the second report, so it changes the skip
        // count and the log but not the 101.
        write_draw_elements(l, 7, 1, 8, 1, 0, 0, 0x10);
    });
    uint64_t first, second;
    std::memcpy(&first, block + 0x8000, 8);
    std::memcpy(&second, block + 0x8010, 8);
    EXPECT_EQ(first, 100u);
    EXPECT_EQ(second, 101u) << "the draw without a vertex shader still counts its primitive";
    // Three skipped: rendering disabled, no vertex shader, and indices that cannot be read.
    EXPECT_EQ(gpu_counters()[kCntDrawsSkipped], skipped + 3);
    EXPECT_NE(log_text().find("a draw whose indices are converted on the CPU cannot read them now"),
              std::string::npos);
}

// The Vulkan calls a draw binds with, counted on their way to the driver.
struct BindCounts {
    // Counts for one submission; the test copies and zeroes them after each list while leaving the
    // pointers below in place.
    uint32_t pipelines = 0, viewports = 0, scissors = 0, vertex_buffers = 0;
    PFN_vkCmdBindPipeline bind_pipeline = nullptr;
    PFN_vkCmdSetViewportWithCount viewport = nullptr;
    PFN_vkCmdSetScissorWithCount scissor = nullptr;
    // Vulkan has two calls each for viewports and scissors. Both are wrapped and add to the same
    // counter, so the result does not depend on which one the replay uses.
    PFN_vkCmdSetViewport viewport1 = nullptr;
    PFN_vkCmdSetScissor scissor1 = nullptr;
    PFN_vkCmdBindVertexBuffers2 vertex = nullptr;
} g_binds;

// The upscaler binds pipelines and state of its own: the draw after an evaluation binds its
// pipeline, vertex buffers, viewports and scissors again; the same draw after a draw binds none.
TEST_F(DrawReplay, TheDrawAfterAnEvaluationBindsEverythingAgain) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "replay_threads", "1"}});
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, 4, 4, 0.5f, kRed);
    vertices(v);
    auto& vk = gfx::vk_entry_points;
    // Saves the driver's entries with the counters at zero. The values follow the declaration
    // order of the fields, where the two calls without a count come before the vertex buffer one;
    // a field added in the middle shifts them.
    g_binds = {0,
               0,
               0,
               0,
               vk.vkCmdBindPipeline,
               vk.vkCmdSetViewportWithCount,
               vk.vkCmdSetScissorWithCount,
               vk.vkCmdSetViewport,
               vk.vkCmdSetScissor,
               vk.vkCmdBindVertexBuffers2};
    // A Vulkan entry is a plain function pointer, so the replacement can capture nothing and
    // reaches the saved entry through the global. Binds for other bind points, such as compute,
    // pass through without being counted.
    vk.vkCmdBindPipeline = [](VkCommandBuffer c, VkPipelineBindPoint p, VkPipeline pl) {
        g_binds.pipelines += p == VK_PIPELINE_BIND_POINT_GRAPHICS;
        g_binds.bind_pipeline(c, p, pl);
    };
    vk.vkCmdSetViewportWithCount = [](VkCommandBuffer c, uint32_t n, const VkViewport* v) {
        g_binds.viewports += 1;
        g_binds.viewport(c, n, v);
    };
    vk.vkCmdSetScissorWithCount = [](VkCommandBuffer c, uint32_t n, const VkRect2D* r) {
        g_binds.scissors += 1;
        g_binds.scissor(c, n, r);
    };
    vk.vkCmdSetViewport = [](VkCommandBuffer c, uint32_t first, uint32_t n, const VkViewport* v) {
        g_binds.viewports += 1;
        g_binds.viewport1(c, first, n, v);
    };
    vk.vkCmdSetScissor = [](VkCommandBuffer c, uint32_t first, uint32_t n, const VkRect2D* r) {
        g_binds.scissors += 1;
        g_binds.scissor1(c, first, n, r);
    };
    vk.vkCmdBindVertexBuffers2 = [](VkCommandBuffer c, uint32_t first, uint32_t n, const VkBuffer* b,
                                    const VkDeviceSize* o, const VkDeviceSize* sz, const VkDeviceSize* st) {
        g_binds.vertex_buffers += 1;
        g_binds.vertex(c, first, n, b, o, sz, st);
    };
    auto eval = Ref<DlssEval>::adopt(new DlssEval); // without a network the upscaler does nothing
    BindCounts after[2];
    // The first turn is the baseline without an evaluation, the second puts one between the same
    // two draws. State and draws are otherwise identical, so any difference comes from the
    // evaluation.
    for (int with_eval = 0; with_eval < 2; ++with_eval) {
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            bind_common(l);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            if (with_eval) write_evaluate_dlss(l, eval.get());
            write_draw_arrays(l, 4, 0, 6, 0, 1);
        });
        // Read after run() has waited, when no more calls for this list can come in.
        after[with_eval] = g_binds;
        g_binds.pipelines = g_binds.viewports = g_binds.scissors = g_binds.vertex_buffers = 0;
    }
    // Puts the driver's entries back before the checks. A failed assertion in run() leaves only
    // run(), so these lines are reached even then, and later tests do not call through the
    // wrappers.
    vk.vkCmdBindPipeline = g_binds.bind_pipeline;
    vk.vkCmdSetViewportWithCount = g_binds.viewport;
    vk.vkCmdSetScissorWithCount = g_binds.scissor;
    vk.vkCmdSetViewport = g_binds.viewport1;
    vk.vkCmdSetScissor = g_binds.scissor1;
    vk.vkCmdBindVertexBuffers2 = g_binds.vertex;
    const char* const names[] = {"pipelines", "viewports", "scissors", "vertex buffers"};
    int i = 0;
    // Compares the fields through pointers to members: with the evaluation, each of the four has
    // exactly one more call than the baseline.
    for (auto field :
         {&BindCounts::pipelines, &BindCounts::viewports, &BindCounts::scissors, &BindCounts::vertex_buffers})
        EXPECT_EQ(after[1].*field, after[0].*field + 1) << names[i++];
    EXPECT_EQ(after[0].pipelines, 1u) << "the second draw without an evaluation binds nothing";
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
// The inputs are swapped against the capturing shader because the capture stores its outputs by
// location: colour at location 0 in the first 16 bytes, position at location 1 in the next 16.
const char* kCapturedVs = R"(#version 450
layout(location = 0) in vec4 col;
layout(location = 1) in vec4 pos;
layout(location = 0) out vec4 v;
void main() { v = col; gl_Position = pos; })";

// Adds nothing to the fixture's state; it gives the feedback case its own suite name and keeps the
// body in a member function.
class Feedback : public DrawReplay {
  public:
    void run_case();
};

void Feedback::run_case() {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    // The device is known only after start(), so the question comes here. The skip returns from
    // run_case(), and the test that calls it has nothing after the call.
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
    // The capture gets 0x1000 bytes, far more than the 12 vertices of 32 bytes, 384 in all. The
    // control record, the second picture, the counter at 0xB000 and the first picture at 0xC000
    // follow without overlap.
    constexpr uint64_t kCapture = 0x8000, kControl = 0x9000, kSecond = 0xA000;
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        bind_common(l);
        // Replaces the program bind_common has just bound; the rest of that state is kept for the
        // capturing draws.
        write_bind_program(l, a.get(), 3);
        const BufferRange xfb{base() + kCapture, 0x1000};
        write_bind_buffers(l, 3, 0, 0, 1, &xfb);
        // The section stays open across the state changes below. The second draw therefore has to
        // append after the first draw's six vertices, at byte 6 * 32 = 192, instead of starting at
        // 0 again.
        write_xfb(l, kOpBeginXfb, base() + kControl);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        const uint8_t mask_blue_off[4] = {0xFB, 0xFF, 0xFF, 0xFF}; // another pipeline: no blue writes...
        const uint8_t all[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        write_bind_state(l, kOpBindChannelMask, mask_blue_off, 4);
        write_bind_state(l, kOpBindChannelMask, all, 4); // ...and back: one more pipeline change
        const uint8_t polygon_cw[4] = {0, 0, 2, 0};
        write_bind_state(l, kOpBindPolygon, polygon_cw, 4);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_xfb(l, kOpEndXfb, base() + kControl);
        write_report(l, kOpReportCounter, 14, base() + 0xB000);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xC000, {target}, 0, 0, 0);
        // The capture drawn back: colour at 0, position at 16, 32 bytes a vertex.
        write_clear_color(l, 0, 0, 0xF, clear);
        write_bind_program(l, b.get(), 3);
        // Both attributes have four components now, so the second begins at byte 16 and the stride
        // is 32, in place of the 28 bytes of Vertex.
        const uint32_t words[2] = {46u, 46u | (16u << 14)};
        write_bind_vertex_attribs(l, 2, words);
        const uint64_t stream = 32;
        write_bind_vertex_streams(l, 1, &stream);
        const BufferRange vb{base() + kCapture, 0x1000};
        write_bind_buffers(l, 0, 0, 0, 1, &vb);
        // Takes no vertex count: it comes from the control record that the end of the section
        // wrote. The target was cleared again before this, so the picture can only come from the
        // captured vertices.
        write_draw_xfb(l, 4, base() + kControl);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kSecond, {target}, 0, 0, 0);
    });
    EXPECT_EQ(Image(block + 0xC000, block + 0xC000 + 4 * W * H), expect) << "drawn while capturing";
    EXPECT_EQ(Image(block + kSecond, block + kSecond + 4 * W * H), expect) << "DrawXfb of the capture";
    uint64_t written;
    std::memcpy(&written, block + 0xB000, 8);
    // Two rectangles of two triangles, captured by two draws.
    EXPECT_EQ(written, 4u);
    float first_pos[4];
    // Skips the 16 bytes of colour of vertex 0. Its x edge is 1, so the position is 1 / 8 - 1 =
    // -0.875.
    std::memcpy(first_pos, block + kCapture + 16, 16);
    EXPECT_FLOAT_EQ(first_pos[0], -1.0f + 1.0f / 8);
    float second_col[4];
    // Vertex 6 is the first of the second draw and its third component is the blue of that
    // rectangle. A section that started again at 0 would have put it in the place of vertex 0.
    std::memcpy(second_col, block + kCapture + 6 * 32, 16);
    EXPECT_EQ(second_col[2], 1.0f) << "the second pipeline's vertices follow the first's";
}

// The picture drawn while capturing is checked too: capturing pipelines once lacked their
// fragment shader.
TEST_F(Feedback, AcrossTwoPipelinesThenDrawXfb) {
    run_case();
}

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
    // Draws one picture from a cleared target with the same starting state, so that two results
    // differ only by the commands passed in. Program changes made by those commands end with the
    // list.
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
    // The fifth point repeats the first. The loop uses four vertices and closes itself, while the
    // strip needs all five to draw the same four sides.
    const float xs[5] = {at(2), at(12), at(12), at(2), at(2)}, ys[5] = {at(3), at(3), at(11), at(11), at(3)};
    std::vector<Vertex> v;
    for (int i = 0; i < 5; ++i)
        v.push_back({xs[i], ys[i], 0.5f, 1, 1, 1, 1});
    vertices(v);
    const Image loop = picture([](CmdList& l) { write_draw_arrays(l, 2, 0, 4, 0, 1); });
    const Image strip = picture([](CmdList& l) { write_draw_arrays(l, 3, 0, 5, 0, 1); });
    EXPECT_EQ(loop, strip);
    EXPECT_NE(loop, Image(4 * W * H, 0)) << "the lines drew something";

    auto tes = qorn_test::glsl_shader_info(kTes, "tese", "ab00000000000001");
    ASSERT_TRUE(tes);
    auto tess = Ref<Program>::adopt(new Program);
    tess->stage_shaders[0] = vs.get();
    tess->stage_shaders[1] = fs.get();
    // There is no control shader: slot 4 holds only the evaluation stage, and the replay has to
    // supply the stage between it and the vertex shader.
    tess->stage_shaders[4] = tes.get();
    v.clear();
    rect_triangles(v, 2, 2, 14, 12, 0.5f, kGreen);
    vertices(v);
    const Image direct = picture([](CmdList& l) { write_draw_arrays(l, 4, 0, 6, 0, 1); });
    const uint64_t skipped = gpu_counters()[kCntDrawsSkipped];
    const Image patches = picture([&](CmdList& l) {
        write_bind_program(l, tess.get(), 0x13);
        // Three vertices a patch make the six vertices into two patches. With levels of 1 a patch
        // is not subdivided and gives back one triangle, which is why the picture can equal the
        // direct draw.
        write_word(l, kOpSetPatchSize, 3);
        const float outer[4] = {1, 1, 1, 1}, inner[2] = {1, 1};
        write_set_tess_levels(l, 1, outer);
        write_set_tess_levels(l, 0, inner);
        write_draw_arrays(l, 14, 0, 6, 0, 1);
        write_draw_arrays(l, 4, 0, 6, 0, 1); // a tessellation program without PATCHES: skipped
    });
    EXPECT_EQ(patches, direct);
    // The one skipped draw is the last of the list. It would have covered the same pixels, so the
    // counter and the log have to show that it did not run.
    EXPECT_EQ(gpu_counters()[kCntDrawsSkipped], skipped + 1);
    EXPECT_NE(log_text().find("tessellation draw: tessellation program drawn without patches"),
              std::string::npos);
}

// The frame slots reuse their command buffers: a draw recorded into one again, after submissions
// without draws, binds its pipeline again however the last draw left the handle (it drew with no
// pipeline bound, and the driver read a stale one).
TEST_F(DrawReplay, ADrawInACommandBufferRecordedAgainBindsItsPipelineAgain) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 2, 3, 10, 9, 0.5f, kRed);
    vertices(v);
    auto picture = [&](bool draw) {
        // Fills the result with a pattern first. A list whose copy did not arrive would then show
        // 0x5A bytes and not the correct picture left by an earlier list.
        std::memset(block + kReadBack, 0x5A, 4 * W * H);
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            const uint32_t clear[4] = {0, 0, 0, 0};
            write_clear_color(l, 0, 0, 0xF, clear);
            if (draw) {
                bind_common(l);
                write_draw_arrays(l, 4, 0, 6, 0, 1);
            }
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
        return read_back();
    };
    const Image first = picture(true);
    const VkCommandBuffer first_cmd = draw_state().cmd;
    // The first picture took one slot; kSubmitSlots - 1 submissions without a draw use up the
    // others, so the next list gets the first slot and its command buffer again. The assertion on
    // the command buffer below checks this.
    for (uint32_t i = 0; i + 1 < kSubmitSlots; ++i)
        picture(false);
    const int64_t binds = vktest::gauge("nvn.cnt.pipeline_binds");
    const Image again = picture(true);
    ASSERT_EQ(draw_state().cmd, first_cmd) << "the draw's slot came round again";
    // Exactly one bind: the pipeline object is the same as before, but a command buffer that is
    // recorded anew has no pipeline bound.
    EXPECT_EQ(vktest::gauge("nvn.cnt.pipeline_binds"), binds + 1) << "bound in the new recording";
    EXPECT_EQ(again, first);
    Image expected(4 * W * H, 0);
    paint(expected, 2, 3, 10, 9, kRed);
    EXPECT_EQ(again, expected);
}

TEST_F(DrawReplay, SamplesPassedOfAFullTargetRectangle) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    // 64 by 64 pixels, so a full cover passes 4096 samples. The rectangle is still given in 16
    // units a side, because rect() turns them into clip space, which fits a target of any size.
    Texture* target = texture(37, 64);
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, H, 0.5f, kRed); // the whole target in clip space
    vertices(v);
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        // The reset stands directly before the draw, so the report holds this draw's samples
        // alone.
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

// Draws with nothing between them reuse the first one's preparation (the later ones only draw);
// an indexed draw, and any command between two draws, prepare in full again.
// Draws that repeat the one before them, arrays and indexed, are drawn, numbered and counted
// as the prepared ones are.
TEST_F(DrawReplay, RepeatedDrawsGiveTheSamePictureAsPreparedOnes) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = texture();
    std::vector<Vertex> v;
    // Six rectangles of six vertices. The array draws take vertices 0, 6 and 12, the indexed ones
    // 18 and 30, and the last array draw 24, so a repeated draw that kept the previous first
    // vertex or index address would leave a gap in the picture.
    rect_triangles(v, 0, 0, 8, 8, 0.5f, kRed);
    rect_triangles(v, 8, 0, 16, 8, 0.5f, kGreen);
    rect_triangles(v, 0, 8, 8, 16, 0.5f, kBlue);
    rect_triangles(v, 8, 8, 16, 16, 0.5f, kBlack);
    rect_triangles(v, 4, 4, 12, 12, 0.5f, kGreen);
    rect_triangles(v, 12, 12, 16, 16, 0.5f, kRed);
    vertices(v);
    // Two runs of six 32-bit indices. The second starts 24 bytes in, at 0x7018, so the two indexed
    // draws differ only in their address.
    const uint32_t indices[12] = {18, 19, 20, 21, 22, 23, 30, 31, 32, 33, 34, 35};
    std::memcpy(block + 0x7000, indices, sizeof indices);
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, 8, 8, kRed);
    paint(expect, 8, 0, 16, 8, kGreen);
    paint(expect, 0, 8, 8, 16, kBlue);
    paint(expect, 8, 8, 16, 16, kBlack);
    paint(expect, 12, 12, 16, 16, kRed);
    // The green square in the middle overlaps the four quarters and is drawn last, so it is
    // painted last.
    paint(expect, 4, 4, 12, 12, kGreen);
    // The state and the counters run on through the whole test, so only the differences are
    // compared.
    const uint64_t keys = draw_state().keys_built;
    const uint64_t draws = gpu_counters()[kCntDraws];
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_draw_arrays(l, 4, 12, 6, 0, 1);
        write_draw_elements(l, 4, 2, 6, 1, 0, 0, base() + 0x7000);
        write_draw_elements(l, 4, 2, 6, 1, 0, 0, base() + 0x7018);
        // A command between two draws ends the run of repeats and makes the next one prepare in
        // full. The key count below must stay at one all the same, as the pipeline needed is the
        // same.
        write_float(l, kOpSetPointSize, 2);
        write_draw_arrays(l, 4, 24, 6, 0, 1);
        write_report(l, kOpReportCounter, 13, base() + 0x8000);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    EXPECT_EQ(read_back(), expect);
    EXPECT_EQ(draw_state().keys_built - keys, 1u) << "one pipeline key for the six draws";
    EXPECT_EQ(gpu_counters()[kCntDraws] - draws, 6u);
    uint64_t primitives = 0;
    std::memcpy(&primitives, block + 0x8000, 8);
    // Six draws of two triangles. A repeated draw that went past the counter would leave fewer
    // than 12.
    EXPECT_EQ(primitives, 12u);
}

// A per-draw hook that is on sees every draw of a run of repeated ones: here the draw log.
TEST_F(DrawReplay, RepeatedDrawsEachReachTheDrawLog) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "draw_log_vs", "aa"}});
    // The filter aa begins the key that SetUp gives the vertex shader. Of the four draws three are
    // repeats, and a path that went round the log would leave a single line.
    draw_red(4);
    const std::string log = log_text();
    size_t lines = 0;
    // Moves on one character after each hit, which is enough here because the text cannot overlap
    // itself.
    for (size_t at = log.find("arrays count 6"); at != std::string::npos;
         at = log.find("arrays count 6", at + 1))
        ++lines;
    EXPECT_EQ(lines, 4u) << log;
}

TEST_F(DrawReplay, UniformRebindsGiveTheSamePicture) {
    auto tint = qorn_test::glsl_shader_info(kFsTint, "frag", "cd00000000000001");
    ASSERT_TRUE(tint);
    // The rest of the test assumes that the block at binding 1 is the shader's one binding and is
    // seen as a uniform slot, so this is settled before anything is drawn.
    ASSERT_EQ(tint->reflection.bindings.size(), 1u);
    ASSERT_EQ(tint->reflection.bindings[0].binding_class, gfx::spirv::BindingClass::uniform_slot);
    auto p = Ref<Program>::adopt(new Program);
    p->stage_shaders[0] = vs.get();
    p->stage_shaders[1] = tint.get();
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, 8, 16, kRed);
    paint(expect, 8, 0, 16, 16, kBlue);
    // The two low bits of s give the four combinations: bit 0 is the lean switch, bit 1 the
    // uniform rebind switch. Only the first turn calls start().
    for (int s = 0; s < 4; ++s) {
        const char* lean = s & 1 ? "true" : "false";
        const char* ubo = s & 2 ? "true" : "false";
        if (!s)
            start({{"nvn", "pipeline_cache", ""},
                   {"nvn", "pipeline_keys", ""},
                   {"nvn", "gpl", "false"},
                   {"nvn", "lean_draws", lean},
                   {"nvn", "ubo_only_rebind", ubo}});
        else {
            up({{"nvn", "pipeline_cache", ""},
                {"nvn", "pipeline_keys", ""},
                {"nvn", "gpl", "false"},
                {"nvn", "lean_draws", lean},
                {"nvn", "ubo_only_rebind", ubo}});
            reset_replay_statics();
        }
        Texture* target = textures.empty() ? texture() : textures[0].get();
        std::vector<Vertex> v;
        // The vertices are green, a colour the expected image does not contain. A picture made
        // with the fixture's own fragment shader would be noticed at once.
        rect_triangles(v, 0, 0, 8, 16, 0.5f, kGreen);
        rect_triangles(v, 8, 0, 16, 16, 0.5f, kGreen);
        vertices(v);
        std::memcpy(block + 0x6000, kRed, 16);
        // The two tints lie 256 bytes apart, which meets the largest offset alignment Vulkan lets
        // a device ask for uniform buffers.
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
            // The only command between the two draws, and it changes just this slot. That is the
            // case the rebind switch is about.
            write_bind_buffers(l, 1, 1, 0, 1, &blue);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
        EXPECT_EQ(read_back(), expect) << "lean " << lean << ", uniform-only rebinds " << ubo;
        const DrawState& ds = draw_state();
        // The count is compared as it stands, not as a difference, so each turn relies on starting
        // with the replay state reset.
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
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "dispatch_barriers", "tracked_draws"},
           {"nvn", "compute_out_lazy", "false"},
           {"nvn", "compute_shadows", "false"}});
    auto cs = qorn_test::glsl_shader_info(kGreenVertices, "comp", "ce00000000000001");
    ASSERT_TRUE(cs);
    // Type 7 is Vulkan's storage buffer descriptor. The reflection of a shader compiled here does
    // not carry the class and slot that the replay looks up, so they are filled in by hand.
    for (auto& b : cs->reflection.bindings) // storage slot 0, as the shader cache's records say
        if (b.descriptor_type == 7)
            b.binding_class = gfx::spirv::BindingClass::bound_storage, b.class_index = b.storage_slot = 0;
    auto compute = Ref<Program>::adopt(new Program);
    compute->stage_shaders[5] = cs.get();
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 1, 1, 6, 6, 0.5f, kRed);
    vertices(v);
    constexpr uint64_t kWritten = 0x6000;
    // A copy of the whole state, not a reference, so that the counts after the list can be
    // compared with it.
    const DrawState before = draw_state();
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        const uint32_t clear[4] = {0, 0, 0, 0};
        write_clear_color(l, 0, 0, 0xF, clear);
        write_bind_program(l, compute.get(), 1u << 5);
        // Six vertices of 28 bytes, the same layout the shader writes. This one range is bound
        // first as the dispatch's storage and later as the vertex buffer.
        const BufferRange out{base() + kWritten, 6 * sizeof(Vertex)};
        write_bind_buffers(l, 2, 5, 0, 1, &out);
        // One group is enough, as its local size of 6 gives one invocation for each vertex.
        write_dispatch(l, 1, 1, 1);
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1); // the CPU's vertices: no barrier
        // From here the draw reads what the dispatch wrote, so it has to wait. Without the barrier
        // it could fetch the zeros the block was filled with.
        write_bind_buffers(l, 0, 0, 0, 1, &out);
        write_draw_arrays(l, 4, 0, 6, 0, 1); // the dispatch's: the barrier first
        // Again, and a copy closes the window that a draw kept open inside its pass.
        write_bind_program(l, compute.get(), 1u << 5);
        write_bind_buffers(l, 2, 5, 0, 1, &out);
        write_dispatch(l, 1, 1, 1);
        // Binds the CPU's vertices again, so the third draw has nothing to do with the second
        // dispatch and its barrier is put off too.
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    Image expect(4 * W * H, 0);
    paint(expect, 1, 1, 6, 6, kRed);
    paint(expect, 10, 10, 14, 14, kGreen);
    EXPECT_EQ(read_back(), expect);
    // Avoided by the first and the third draw, taken by the second. The copy at the end closes its
    // window without adding to either count.
    EXPECT_EQ(draw_state().compute_barriers_avoided - before.compute_barriers_avoided, 2u);
    EXPECT_EQ(draw_state().compute_barriers_taken - before.compute_barriers_taken, 1u);
}

// A traced frame: its draws numbered from 1, the snapshot after draw 2 written at the present
// with the target's pixels (read by the test's own PNG decoder), and indices at an address
// that is no guest memory reported, not read.
TEST_F(DrawReplay, TracedFrameSnapshotsTheTargetAfterItsDraw) {
    // Snapshots go to the working folder: each case has its own, as cases run side by side.
    ASSERT_TRUE(zelk::platform::set_current_directory(qorn_test::scratch_dir("trace_").string()));
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0,7"},
           {"nvn", "trace_snap", "2"}});
    Texture* target = texture();
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, W, H, 0.5f, kRed);
    rect_triangles(v, 2, 3, 9, 12, 0.5f, kGreen);
    vertices(v);
    // Both submissions belong to frame 0, since no present comes between them. Most log lines are
    // therefore expected twice, and the draw numbers start at 1 in each.
    for (int submission = 0; submission < 2; ++submission)
        run([&](CmdList& l) {
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            bind_common(l);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            write_draw_elements(l, 4, 2, 3, 1, 0, 0, 0x10); // indices at 0x10: not read, skipped
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
    // The file name holds the draw number and the texture's id, which is known only at run time.
    const std::string png = "snap_d2_t" + std::to_string(target->id) + "_RGBA8.png";
    const std::string dumped = "trace_t" + std::to_string(target->id) + "_RGBA8.png";
    EXPECT_FALSE(std::filesystem::exists(png)) << "written at the present, not before";
    // Stands in for the present: pending snapshots are written on the render thread, and
    // run_on_render_thread is what the checks below rely on to have finished.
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
    // Stops the test before the pixel comparison when the file did not decode to four bytes for
    // each of the 256 pixels.
    ASSERT_EQ(snapshot.rgba.size(), 4u * W * H);
    // Draw 2 is the last that reaches the target, because draw 3 has no readable indices. The
    // snapshot after it must therefore equal the copy made at the end of the list.
    EXPECT_EQ(snapshot.rgba, read_back()) << "the snapshot after the last draw is the final picture";
    // The traced draws' target is dumped once at the present, with its statistics.
    EXPECT_EQ(qorn_test::count_of(text, "target t" + std::to_string(target->id) + ":RGBA8 16x16x1 L1/1 -> " +
                                            dumped + ": min 0 0 0 1 max 1 1 0 1 mean "),
              1u)
        << text;
    ASSERT_TRUE(std::filesystem::exists(dumped));
    EXPECT_EQ(qorn_test::read_png_pixels(dumped).rgba, snapshot.rgba);
    // Clears up after the comparisons; the scratch folder is the working folder at this point, so
    // the bare names are enough.
    std::filesystem::remove(dumped);
    std::filesystem::remove(png);
}

// The game still holds its textures when the back end goes: their images go with the device
// (none is left for vkDestroyDevice), and the textures themselves stay usable.
TEST_F(DrawReplay, TearDownTakesBackTheImagesOfTexturesTheGameKept) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    Texture* target = draw_red(1);
    ASSERT_NE(target->gpu, nullptr);
    EXPECT_GT(gpu::live_tex_gpu_count(), 0u);
    // Called in the middle of the test, while the fixture's vector still holds the texture. That
    // reference is why target can be read on the following lines.
    tear_down_gpu_context();
    EXPECT_EQ(target->gpu, nullptr);
    EXPECT_EQ(gpu::live_tex_gpu_count(), 0u) << "every image record went with the device";
    EXPECT_EQ(target->dirty.load(), 1) << "a later device uploads its storage again";
}

TEST_F(DrawReplay, NoTraceKeyNoTraceLineAndNoFile) {
    // Snapshots go to the working folder: each case has its own, as cases run side by side.
    ASSERT_TRUE(zelk::platform::set_current_directory(qorn_test::scratch_dir("trace_").string()));
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    draw_red(1);
    run_on_render_thread([] { flush_snapshots(); });
    EXPECT_EQ(log_text().find("nvn.trace"), std::string::npos);
    // rfind with position 0 tests for a prefix: it returns 0 for a name that starts with snap_ and
    // npos for others.
    for (const auto& e : std::filesystem::directory_iterator("."))
        EXPECT_NE(e.path().filename().string().rfind("snap_", 0), 0u) << e.path();
}

#include "gfx/nvn/api/sampler_pool.h"
#include "gfx/nvn/bind/draw_targets.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/textures/texture_pool.h"
#include "gfx/nvn/textures/texture_snapshots.h"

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
// Puts the sampled depth into red with alpha 1, so the picture itself records which depth each
// draw saw.
const char* kFsDepthAsRed = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
void main() { o = vec4(texelFetch(tex_tcb_8, ivec2(gl_FragCoord.xy), 0).r, 0.0, 0.0, 1.0); })";

// Adds a texture pool and shaders of the test's own to the fixture, for draws that sample. The
// helpers keep owning references here, since programs hold bare shader pointers.
class DrawTargets : public DrawReplay {
  public:
    // The texture as pool entry `id`, bound to fragment texture slots 0 and 1.
    void sample(CmdList& l, Texture* t, uint32_t id) {
        const int32_t rgba[4] = {2, 3, 4, 5}; // the builder leaves zero swizzles
        std::copy(rgba, rgba + 4, t->desc.swizzle);
        // Made on first use and then kept for the whole test, with eight empty entries. Later
        // calls fill further entries and leave the earlier ones alone.
        if (!tpool) {
            tpool = Ref<TexturePool>::adopt(new TexturePool);
            tpool->entries.resize(8);
            tpool->count = 8;
        }
        tpool->entries[id].texture = Ref<Texture>::share(t);
        tpool->entries[id].view = default_view();
        tpool->entries[id].registered = 1;
        write_set_pool(l, kOpSetTexturePool, tpool.get());
        // A handle has the texture's id in its low bits; the trace test also sets a sampler id
        // from bit 20 up. Both slots get the same texture, which suits shaders that declare one or
        // two samplers.
        const uint64_t handles[2] = {id, id};
        write_bind_textures(l, kOpBindTextures, 1, 0, 2, handles);
    }
    Ref<Program> program_with(const char* fs_source, const char* key) {
        // The vector owns the shader and the program points at it. As the elements are
        // unique_ptrs, growth of the vector moves the pointers and not the shaders.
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
    // The vertex colours play no part, since the shader takes its output from the sampled target
    // alone.
    rect_triangles(v, 2, 2, 10, 10, 0.5f, kBlack);
    rect_triangles(v, 6, 6, 14, 14, 0.5f, kBlack);
    vertices(v);
    const FeedbackStats before = feedback_stats();
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        // The clear takes raw 32-bit words, so the floats are copied bit by bit; a conversion to
        // integers would clear to another value.
        uint32_t red[4];
        std::memcpy(red, kRed, 16);
        write_clear_color(l, 0, 0, 0xF, red);
        bind_common(l);
        write_bind_program(l, swizzle.get(), 3);
        sample(l, target, 1);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        // The overlap shows whether the copy is fresh. There the first draw turned red into blue,
        // and the swizzle turns blue into green; with an old copy the second draw would read red
        // and write blue.
        write_draw_arrays(l, 4, 6, 6, 0, 1); // reads what the first draw wrote
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    // red.gbra is blue, blue.gbra is green.
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, W, H, kRed);
    paint(expect, 2, 2, 10, 10, kBlue);
    paint(expect, 6, 6, 14, 14, kBlue);
    paint(expect, 6, 6, 10, 10, kGreen);
    EXPECT_EQ(read_back(), expect);
    EXPECT_EQ(feedback_stats().copies - before.copies, 2u)
        << "one copy a draw, though two bindings sample the target";
    EXPECT_EQ(feedback_stats().made - before.made, 1u) << "the second draw reuses the copy texture";
}

// Each row: the sticky switch, then the passes the list opens. A draw sampling the depth target
// (A) gets a read-only pass; the next draw writes depth with the same state (C): the pass
// reopens writable and C's depth lands; sampling again (D1) reads it through a read-only pass,
// which a draw that tests but does not write depth (B) keeps only when sticky, so that the
// next sampling draw (D2) needs no new pass.
TEST_F(DrawTargets, SampledDepthGetsAReadOnlyPassAndTheNextDepthWriteReopensIt) {
    // The two extra passes without the sticky switch are the ones B and D2 cause: B leaves the
    // read-only pass and D2 has to enter it again.
    for (const auto& [sticky, passes] : {std::pair{"true", 4u}, std::pair{"false", 6u}}) {
        // Kept in an array because both start() and up() need the same list, and only the last
        // value changes between the turns.
        std::tuple<const char*, const char*, const char*> keys[] = {{"nvn", "pipeline_cache", ""},
                                                                    {"nvn", "pipeline_keys", ""},
                                                                    {"nvn", "gpl", "false"},
                                                                    {"nvn", "depth_ro_sticky", sticky}};
        if (!started)
            start({keys[0], keys[1], keys[2], keys[3]});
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
            // The depth starts at 0.25, a value none of the rectangles has. With the comparison at
            // ALWAYS the test rejects nothing, so a depth that changed was written and one that
            // did not was left alone.
            write_clear_depth_stencil(l, 0.25f, 1, 0, 0);
            bind_common(l);
            const uint64_t test_only = 0x1ull | (8ull << 4), test_and_write = 0x3ull | (8ull << 4); // ALWAYS
            // A samples depth with writes switched on in its state. Its rectangle is at 0.5, so a
            // write by it would show in the depth read back.
            write_bind_state(l, kOpBindDepthStencil, &test_and_write, 8);
            write_bind_program(l, depth_as_red.get(), 3);
            sample(l, depth, 2);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            // Only the program changes here, the depth state stays. The replay has to notice from
            // the program that depth is no longer sampled and that C may write.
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
            // The depth values go to a place of their own, beside the colour picture, as one float
            // a pixel.
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0x8000, {depth}, 0, 0, 0);
        });
        EXPECT_EQ(gpu_counters()[kCntPasses] - opened, passes) << "sticky " << sticky;
        std::vector<float> depths(W * H);
        std::memcpy(depths.data(), block + 0x8000, 4 * W * H);
        // Pixel (0, 0) belongs to A and pixel (0, 8) to B; both must still hold the cleared depth.
        // Pixel (8, 0) belongs to C, the one draw expected to write.
        EXPECT_EQ(depths[0], 0.25f) << "A and B wrote no depth";
        EXPECT_EQ(depths[8 * W], 0.25f);
        EXPECT_NE(depths[8], 0.25f) << "C wrote depth after the read-only pass";
        Image expect(4 * W * H, 0);
        paint(expect, 0, 8, 8, 16, kGreen);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // Everywhere but in B's green quarter the expected red is the depth read back from
                // the same pixel. 0.25 gives 64, so the picture is checked against what the depth
                // texture holds and not against assumed values.
                if (x >= 8 || y < 8) {
                    const float red[4] = {depths[size_t(y * W + x)], 0, 0, 1};
                    paint(expect, x, y, x + 1, y + 1, red);
                }
            }
        EXPECT_EQ(read_back(), expect) << "sticky " << sticky;
    }
}

// A traced frame's lines against the state the list bound: the full draw line of a blended
// indexed draw, its uniform buffers (words only where guest memory is mapped), storage buffer,
// viewport and scissor, target, the sampled texture with its sampler, the clears, the push
// constants and the feedback commands. A deferred push constant at an unmapped address is
// dropped, not read.
const char* kFsSampled = R"(#version 450
layout(location = 0) in vec4 v;
layout(location = 0) out vec4 o;
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
void main() { o = v + texture(tex_tcb_8, vec2(0.5)); })";

TEST_F(DrawTargets, ATracedFrameLogsEachCommandsState) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0"},
           {"nvn", "trace_ubo_bytes", "8"}});
    Texture* target = texture();
    Texture* depth = texture(52);
    Texture* sampled = texture();
    const Ref<Program> sampling = program_with(kFsSampled, "fa00000000000001");
    auto spool = Ref<SamplerPool>::adopt(new SamplerPool);
    spool->entries.resize(4);
    spool->registered.assign(4, 0);
    spool->count = 4;
    // The fields are set to values that differ from one another where it matters, so that a mix-up
    // of two of them would show in the sampler part of the log line.
    SamplerRecord& sr = spool->entries[3];
    sr = default_sampler_key();
    sr.min_filter = 1, sr.mag_filter = 1, sr.wrap_s = 2, sr.wrap_t = 3, sr.wrap_r = 4, sr.min_lod = 0.5f,
    sr.max_lod = 4, sr.lod_bias = 0.25f;
    spool->registered[3] = 1;
    std::vector<Vertex> v;
    rect(v, 0, 0, W, H, 0.5f, kBlack);
    vertices(v);
    const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    std::memcpy(block + kIndices, indices, sizeof indices);
    // The uniform words in guest memory (the texture pool's storage), the storage buffer in the
    // test's pool.
    constexpr uint64_t kSsbo = 0x5800, kUnmapped = 0x10;
    // Placed in the texture pool's storage, well above the three textures, which end at 0x40000.
    // The trace prints uniform words only from guest memory it can find.
    uint8_t* ubo_bytes = storage.bytes + 0xF0000;
    const uint32_t words[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    std::memcpy(ubo_bytes, words, sizeof words);
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{depth, nullptr});
        const float grey[4] = {0.5f, 0.25f, 0, 1};
        uint32_t value[4];
        std::memcpy(value, grey, 16);
        write_clear_color(l, 0, 0, 0xF, value);
        write_clear_depth_stencil(l, 0.75f, 1, 0, 0);
        bind_common(l);
        write_bind_program(l, sampling.get(), 3);
        const uint8_t color[4] = {1, 3, 8, 0}, blend[8] = {0, 6, 7, 2, 1, 1, 1, 0};
        write_bind_state(l, kOpBindColor, color, 4);
        write_bind_state(l, kOpBindBlend, blend, 8);
        const BufferRange ubo{reinterpret_cast<uint64_t>(ubo_bytes), 256}, outside{kUnmapped, 64},
            ssbo{base() + kSsbo, 128};
        write_bind_buffers(l, 1, 0, 0, 1, &ubo);
        // The same kind of binding with an address in no pool. Its line must appear with the
        // address and size, and without words.
        write_bind_buffers(l, 1, 1, 2, 1, &outside);
        write_bind_buffers(l, 2, 1, 0, 1, &ssbo);
        const Viewport vp{1, 2, 12, 13};
        const Scissor sc{3, 4, 10, 11};
        const DepthRange dr{0.25f, 0.75f};
        write_set_viewports(l, 0, 1, &vp);
        write_set_scissors(l, 0, 1, &sc);
        write_set_depth_ranges(l, 0, 1, &dr);
        const uint32_t push[2] = {0xdeadbeef, 0x12345678};
        write_push_constants(l, 0, 1, 8, 8, push, 0);
        // With a null pointer the data is to be fetched from the address at replay. Since 0x10 is
        // not mapped, the command must drop out and leave no line for slot 2.
        write_push_constants(l, 0, 2, 0, 16, nullptr, kUnmapped);
        sample(l, sampled, 1);
        write_set_pool(l, kOpSetSamplerPool, spool.get());
        // Texture id 1 in the low bits and sampler id 3 from bit 20 up, which picks the record
        // filled in above.
        const uint64_t handle = 1 | (3u << 20);
        write_bind_textures(l, kOpBindTextures, 1, 0, 1, &handle);
        write_draw_elements(l, 4, 2, 6, 1, 0, 0, base() + kIndices);
        // These control addresses are plain numbers without base(), so they come out in the log
        // exactly as written here.
        write_xfb(l, kOpPauseXfb, 0x9000);
        write_xfb(l, kOpResumeXfb, 0x9000);
        write_draw_xfb(l, 4, 0xA000);
    });
    const std::string text = log_text();
    const std::string rt = describe_texture(target), ds = describe_texture(depth);
    char ubo_address[32], addresses[64];
    std::snprintf(ubo_address, sizeof ubo_address, "%llx/256",
                  (unsigned long long)reinterpret_cast<uint64_t>(ubo_bytes));
    std::snprintf(addresses, sizeof addresses, "%llx/128", (unsigned long long)(base() + kSsbo));
    // Pieces of the log, searched for one by one, so the parts between them, such as memory
    // addresses, need not be known. Where a line must end after a certain word, the newline is
    // part of the piece.
    const std::string expected[] = {
        "clear color rt0 mask f kind 0 " + rt + " value 0.5 0.25 0 1 rect 0 0 16 16",
        "clear depth/stencil d 0.75 (mask 1) s 0 (mask 0)",
        "push constants graphics slot 1 offset 8 size 8: deadbeef 12345678",
        "draw #1 vs aa00000000000001 fs fa00000000000001 gs - mode 4 idx 1 | rt " + rt + " ds " + ds +
            " | blend 1 mask f depth t0 w1 f2 cull 0 | ubo0 " + ubo_address,
        "    poly mode 2 offset 0 factor 0 units 0 clamp 0 | depth mode ",
        "    blend rt0 rgb 6,7,1 a 2,1,1 (nvn enums src,dst,eq)",
        std::string("    vs ubo0 ") + ubo_address +
            ": 11111111 22222222 33333333 44444444\n", // 8 bytes asked: 16 at least
        "    fs ubo2 10/64 (outside every pool):\n",
        std::string("    fs ssbo0 ") + addresses,
        "    viewport 1: 1 2 12 13 depth 0.25..0.75 scissor 1: 3 4 10 11",
        "    rt0 t" + std::to_string(target->id) + " mem ",
        " view level 0 layer 0 layers 1 format RGBA8",
        "    fs set2 b0 tex_tcb_8 -> " + describe_texture(sampled) + " @",
        " mem 0% | sampler min 1 mag 1 wrap 2,3,4 lod 0.5..4 bias 0.25 aniso 1 cmp 0 func 0",
        "    indexed: count 6 type 2 instances 1 base_vertex 0 base_instance 0 index address ",
        "PauseXfb control 9000",
        "ResumeXfb control 9000",
        "DrawTransformFeedback control a000: the section wrote nothing",
    };
    for (const std::string& e : expected)
        EXPECT_NE(text.find(e), std::string::npos) << e << "\n" << text;
    EXPECT_EQ(text.find("push constants graphics slot 2"), std::string::npos)
        << "an unmapped deferred source is not read";
    // Compares positions in the log, as the searches above say nothing about order.
    EXPECT_LT(text.find("clear depth/stencil"), text.find("draw #1 "));
    EXPECT_LT(text.find("draw #1 "), text.find("    indexed: count 6"))
        << "the draw's state comes before its indices";

    // 1000 bytes asked: 768 on the line (the log cuts longer ones), the other 232 on a line of their own.
    up({{"nvn", "pipeline_cache", ""},
        {"nvn", "pipeline_keys", ""},
        {"nvn", "gpl", "false"},
        {"nvn", "trace_frame", "0"},
        {"nvn", "trace_ubo_bytes", "1000"}});
    reset_replay_statics();
    // The log only grows, so cutting at its old length leaves just what the second list wrote.
    const size_t before = text.size();
    run([&](CmdList& l) {
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        const BufferRange ubo{reinterpret_cast<uint64_t>(ubo_bytes), 1024};
        write_bind_buffers(l, 1, 0, 0, 1, &ubo);
        write_draw_arrays(l, 4, 0, 3, 0, 1);
    });
    const std::string more = log_text().substr(before);
    // Counts the words printed after a heading. A space comes before each word, so the number of
    // spaces up to the end of the line is the number of words; -1 means the heading was not found.
    auto words_after = [&](const std::string& head) {
        const size_t at = more.find(head);
        if (at == std::string::npos) return -1;
        const std::string row = more.substr(at + head.size(), more.find('\n', at) - at - head.size());
        return int(std::count(row.begin(), row.end(), ' '));
    };
    std::snprintf(ubo_address, sizeof ubo_address,
                  "%llx/1024:", (unsigned long long)reinterpret_cast<uint64_t>(ubo_bytes));
    // 768 bytes are 192 words of four bytes, and the remaining 1000 - 768 = 232 bytes are 58.
    EXPECT_EQ(words_after(std::string("    vs ubo0 ") + ubo_address), 192) << more;
    EXPECT_EQ(words_after("    vs ubo0 +768:"), 58) << more;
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
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "trace_frame", "0"}});
    Texture* target = texture();
    Texture* flat = texture(); // a 2D texture: its storage read as texels
    // Built by hand because texture() makes 2D textures only. The offset follows the same rule as
    // there, and the push below keeps the count right for the next one.
    nvn_test::Builder bb(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), W, 1, 37, 10);
    nvn_test::GameStruct& bt = nvn_test::G();
    ASSERT_EQ(nvn_test::init_texture(c, bt, bb), 1u);
    Texture* buffer = nvn_test::texture_of(bt);
    textures.push_back(Ref<Texture>::share(buffer));
    ASSERT_TRUE(buffer->host_address && flat->host_address);
    // Sixteen texels of four bytes, each byte different from its neighbours. The products wrap at
    // 256: byte 52 is 260, stored as 4; the expected image uses the same casts.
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
        // Another pool id than the first texture, because the entries are read when the list is
        // replayed.
        sample(l, flat, 4);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    // The shader picks the texel by column alone, so the same 64 bytes repeat in each row: the
    // buffer's in the upper eight, the 2D texture's in the lower.
    Image expect(4 * W * H);
    for (int y = 0; y < H; ++y)
        for (int i = 0; i < 4 * W; ++i)
            expect[size_t(4 * W * y + i)] = y < 8 ? uint8_t(i * 5) : uint8_t(255 - i * 3);
    EXPECT_EQ(read_back(), expect);
    EXPECT_EQ(
        qorn_test::count_of(log_text(), "is read as a texel buffer by ed00000000000001 binding tex_tcb_8"),
        1u)
        << "only the 2D texture is noted";
    EXPECT_EQ(log_text().find("a dummy buffer view is bound"), std::string::npos);
    // The traced draw's texel binding: the range its view covers and the first words there.
    char line[160];
    // The words follow from the byte pattern: 0, 5, 10, 15 read as a little-endian word is
    // 0f0a0500, and 20, 25, 30, 35 is 231e1914. The size is 16 texels of four bytes, 64.
    std::snprintf(line, sizeof line,
                  "    texel set2 b0 -> t%u RGBA8 width 16 @%p view - addr %llx bytes 64 view-format -: "
                  "0f0a0500 231e1914 ",
                  buffer->id, reinterpret_cast<void*>(buffer->host_address),
                  (unsigned long long)buffer->host_address);
    EXPECT_EQ(qorn_test::count_of(log_text(), line), 1u) << line << "\n" << log_text();
}

} // namespace

#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/upscale/hudless_facts.h"
#include "gfx/upscale/scene_draws.h"
#include "gfx/upscale/scene_temporal.h"

#include "gfx/nvn/replay/draw_scene.h"
#include "gfx/nvn/replay/scale_blocks.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_rescale.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/output/spatial.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/hudless_handoff.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/vulkan/vk_device.h"
#include <algorithm>
#include <cmath>

namespace {

// The support block as the translated shaders read it: the fragment shader's texture count at
// byte 176, the 73 scale factors at 192 + 16 i.
#define SUPPORT_BLOCK                                                                                        \
    "layout(set = 0, binding = 0, std140) uniform SB { layout(offset = 176) uint count; layout(offset = "    \
    "192) vec4 "                                                                                             \
    "scales[73]; } support_buffer;\n"
// Writes the pass's scale (entry 0) halved in red.
const char* kFsPassScale = "#version 450\n" SUPPORT_BLOCK R"(
layout(location = 0) out vec4 o;
void main() { o = vec4(support_buffer.scales[0].x / 2.0, 0.0, 0.0, 1.0); })";
// Samples the texture at binding 70 (entry 7): |factor| / 2 in red, green when it is negated (the
// same aspect ratio as the target), the texture's red in blue, the texture count / 4 in alpha.
const char* kFsTextureScale = "#version 450\n" SUPPORT_BLOCK R"(
layout(set = 2, binding = 70) uniform sampler2D tex_tcb_8;
layout(location = 0) out vec4 o;
void main() {
    const float e = support_buffer.scales[7].x;
    o = vec4(abs(e) / 2.0, e < 0.0 ? 1.0 : 0.0, texture(tex_tcb_8, vec2(0.5)).r, float(support_buffer.count) / 4.0);
})";
// The compute side: the factor of the texture at binding 3 (entry 4), the count (0 for a
// dispatch) and the texture's image size.
const char* kCsTextureScale = R"(#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 1, std140) uniform SB { layout(offset = 176) uint count; layout(offset = 192) vec4 scales[73]; } support_buffer;
layout(set = 2, binding = 3) uniform sampler2D tex_tcb_8;
layout(set = 0, binding = 0, std430) buffer S0 { vec4 v[]; } s0;
void main() { s0.v[0] = vec4(support_buffer.scales[4].x, float(support_buffer.count), vec2(textureSize(tex_tcb_8, 0))); })";
// A tone-map pass: the scene texture (slot 0) mapped through a 3D lookup (slot 1, left unbound:
// the dummy reads 0), so the picture is the scene as sampled.
const char* kFsToneMap = R"(#version 450
layout(set = 2, binding = 0) uniform sampler2D tex_tcb_8;
layout(set = 2, binding = 1) uniform sampler3D tex_tcb_a;
layout(location = 0) out vec4 o;
void main() {
    vec3 scene = texture(tex_tcb_8, gl_FragCoord.xy / 16.0).rgb;
    vec3 r = texture(tex_tcb_a, vec3(fma(scene.x, 0.25, 0.5), fma(scene.y, 0.25, 0.5), fma(scene.z, 0.25, 0.5))).rgb;
    o = vec4(scene + r, 1.0);
})";

// Decodes a finite half float without library help. For a normal number the hidden bit makes the
// mantissa m + 1024, scaled by 2 to the power e - 25: 0x3C00 has e = 15 and m = 0, so 1024 / 1024
// = 1. Exponent 0 has no hidden bit and the fixed scale 2 to the power -24.
float half_to_float(uint16_t h) {
    const uint32_t e = (h >> 10) & 31, m = h & 1023;
    const float v = e == 0 ? std::ldexp(float(m), -24) : std::ldexp(float(m | 1024), int(e) - 25);
    return h & 0x8000 ? -v : v;
}

// Adds the render scale to the sampling fixture. The tests here set the scale through the
// settings, then call reset_render_scale() so that the new value is picked up.
class RenderScaleDraws : public DrawTargets {
  public:
    // The scale is global, so it is reset while the fixture is still up and the next test does not
    // inherit it.
    void TearDown() override {
        reset_render_scale();
        DrawTargets::TearDown();
    }
    Texture* texture_wh(int32_t w, int32_t h, int32_t format = 37) { return texture(format, w, h); }
    // The bytes of a colour image the replay left in GENERAL.
    std::vector<uint8_t> read_image(VkImage image, uint32_t w, uint32_t h, uint32_t texel) {
        gfx::Buffer rb;
        EXPECT_EQ(gfx::alloc_buffer(*device, uint64_t(w) * h * texel, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                    gfx::BUFFER_READBACK, rb),
                  0);
        // Deliberately wide: all commands and all memory access, as the test does not know which
        // pass wrote the image last.
        const gfx::BarrierPoint any{VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                                    VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT};
        const gfx::BarrierPoint src{VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                                    VK_ACCESS_2_TRANSFER_READ_BIT};
        EXPECT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            gfx::image_barrier(cmd, image, any, src);
            VkBufferImageCopy r{};
            // Level 0 and one layer. The row length and image height stay 0, which in Vulkan means
            // the texels are tightly packed, as the size of the buffer assumes.
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageExtent = {w, h, 1};
            gfx::vk_entry_points.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                        rb.buffer, 1, &r);
            gfx::image_barrier(cmd, image, src, any);
        }));
        // Needed before the CPU reads, because readback memory need not be coherent. The bytes are
        // then copied out, since the buffer is freed before returning.
        gfx::invalidate_buffer(*device, rb);
        const auto* b = static_cast<const uint8_t*>(rb.mapped);
        std::vector<uint8_t> out(b, b + size_t(w) * h * texel);
        gfx::free_buffer(*device, rb);
        return out;
    }
    // The texture as pool entry `id` in one texture slot of a stage.
    void bind_texture(CmdList& l, Texture* t, uint32_t id, uint32_t stage = 1, uint32_t slot = 0) {
        sample(l, t, id); // registers it (and fills fragment slots 0 and 1)
        const uint64_t handle = id;
        if (stage != 1 || slot != 0) write_bind_textures(l, kOpBindTextures, stage, slot, 1, &handle);
        if (stage == 1) {
            // Entry 7 is never filled by these tests, and has to stay so for the dummy to be
            // bound. Slot 1 must not keep the scene texture that sample() left there.
            const uint64_t none = 7; // an empty pool entry: slot 1 reads the dummy
            write_bind_textures(l, kOpBindTextures, 1, 1, 1, &none);
        }
    }
    // The texture as the only colour target, cleared to blue.
    void cleared_blue(CmdList& l, Texture* t) {
        TargetArg target{t, nullptr};
        write_set_render_targets(l, 1, &target, TargetArg{});
        uint32_t blue[4];
        std::memcpy(blue, kBlue, 16);
        write_clear_color(l, 0, 0, 0xF, blue);
    }
    // The 16 units are the whole of clip space, so these six vertices cover a target of any size,
    // scaled or not.
    void full_screen() {
        std::vector<Vertex> v;
        rect_triangles(v, 0, 0, 16, 16, 0.5f, kBlack);
        vertices(v);
    }
};

// Clamps and rounds to the nearest step, unlike paint(), as shader results may lie outside 0 to 1.
// 0.25 gives 63.75, so 64.
uint8_t unorm(float v) {
    return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// A 48x48 target (rendered at scale) is drawn with its pass scale, then sampled by draws into
// native targets of the same (16x16) and another (16x8) aspect ratio: the factors the shaders read
// from the support block, the image size, and one upload per distinct block and submission.
TEST_F(RenderScaleDraws, ScaledTargetsAndTheFactorsTheirShadersRead) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    const Ref<Program> pass_scale = program_with(kFsPassScale, "f100000000000001");
    const Ref<Program> texture_scale = program_with(kFsTextureScale, "f100000000000002");
    Texture* scaled = texture_wh(48, 48);
    Texture* square = texture_wh(16, 16);
    Texture* wide = texture_wh(16, 8);
    full_screen();
    // One scale below native, one above and native itself, for which no block should be uploaded
    // at all.
    for (const char* text : {"0.5", "1.5", "1"}) {
        gputest::ScopedSettings key({{"gfx", "render_scale", text}});
        // The setting alone is not enough: the scale in use is kept until this call.
        reset_render_scale();
        const float s = render_scale();
        const uint64_t before = scale_blocks_uploaded();
        auto frame = [&] {
            run([&](CmdList& l) {
                TargetArg t{scaled, nullptr};
                write_set_render_targets(l, 1, &t, TargetArg{});
                bind_common(l);
                write_bind_program(l, pass_scale.get(), 3);
                write_draw_arrays(l, 4, 0, 6, 0, 1);
                // The square target has the same aspect ratio as the 48 by 48 texture and the wide
                // one has not. That decides the sign of the factor, which the shader shows in
                // green.
                for (Texture* n : {square, wide}) {
                    TargetArg nt{n, nullptr};
                    write_set_render_targets(l, 1, &nt, TargetArg{});
                    write_bind_program(l, texture_scale.get(), 3);
                    bind_texture(l, scaled, 1);
                    write_draw_arrays(l, 4, 0, 6, 0, 1);
                    write_bind_program(l, texture_scale.get(), 3); // a second full bind, the same factors
                    write_draw_arrays(l, 4, 0, 6, 0, 1);
                    write_copy_buffer_texture(l, kOpCopyTextureToBuffer,
                                              base() + (n == square ? kReadBack : 0x8000), {n}, 0, 0, 0);
                }
            });
        };
        frame();
        ASSERT_TRUE(scaled->gpu);
        // 48 becomes 24 at 0.5 and 72 at 1.5. The texture's description stays at 48; only the
        // image behind it changes size.
        EXPECT_EQ(scaled->gpu->width, uint32_t(std::lround(48 * s))) << text;
        EXPECT_EQ(scaled->gpu->render_scale, s);
        const uint64_t per_frame = scale_blocks_uploaded() - before;
        // Three different blocks: one for the pass into the scaled target and one for each of the
        // two aspect ratios. The second bind with the same factors must not add a fourth.
        EXPECT_EQ(per_frame, s == 1.0f ? 0u : 3u) << text << ": the pass's, and one per aspect ratio";
        frame();
        EXPECT_EQ(scale_blocks_uploaded() - before, 2 * per_frame)
            << "the next submission uploads them again";
        for (Texture* n : {square, wide}) {
            const uint8_t* px = block + (n == square ? kReadBack : 0x8000);
            // Red is the factor halved: 64 at scale 0.5 and 191 at 1.5. Blue is what the pass
            // itself wrote, the same number. Alpha is one texture out of four, 64, or 0 at native
            // scale, where the count reads as 0.
            const uint8_t expect[4] = {unorm(s / 2), uint8_t(n == square && s != 1.0f ? 255 : 0),
                                       unorm(s / 2), uint8_t(s == 1.0f ? 0 : 64)};
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(px[k], expect[k], 1)
                    << text << " channel " << k << (n == square ? " square" : " wide");
        }
    }
}

// A dispatch sampling a target rendered at 0.5 reads the factor at 1 + binding (count 0).
TEST_F(RenderScaleDraws, ADispatchReadsTheScaleOfTheTextureItSamples) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "compute_shadows", "false"},
           {"nvn", "compute_out_lazy", "false"},
           {"gfx", "render_scale", "0.5"}});
    // The scale came in with the settings of start(), so it is picked up from here on.
    reset_render_scale();
    auto cs = qorn_test::glsl_shader_info(kCsTextureScale, "comp", "ce00000000000002");
    ASSERT_TRUE(cs);
    for (auto& b : cs->reflection.bindings)
        if (b.descriptor_type == 7)
            b.binding_class = gfx::spirv::BindingClass::bound_storage, b.class_index = b.storage_slot = 0;
    auto compute = Ref<Program>::adopt(new Program);
    compute->stage_shaders[5] = cs.get();
    const Ref<Program> pass_scale = program_with(kFsPassScale, "f100000000000001");
    Texture* scaled = texture_wh(48, 32);
    full_screen();
    constexpr uint64_t kOut = 0x6000;
    // Cleared first, so that values in the result can come only from this dispatch.
    std::memset(block + kOut, 0, 16);
    run([&](CmdList& l) {
        TargetArg t{scaled, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_bind_program(l, pass_scale.get(), 3);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_bind_program(l, compute.get(), 1u << 5);
        // Stage 5 is compute. The shader declares the texture at binding 3 while the test binds
        // slot 0; the factor is then found at entry 1 + 3.
        bind_texture(l, scaled, 1, 5, 0);
        const BufferRange out{base() + kOut, 16};
        write_bind_buffers(l, 2, 5, 0, 1, &out);
        write_dispatch(l, 1, 1, 1);
    });
    float got[4];
    std::memcpy(got, block + kOut, 16);
    EXPECT_EQ(got[0], 0.5f) << "entry 1 + 3";
    EXPECT_EQ(got[1], 0.0f) << "a dispatch's block has no texture count";
    // The size of the image as rendered: 48 and 32 halved. A shader that uses textureSize sees the
    // scaled image and needs the factor to get back to native.
    EXPECT_EQ(got[2], 24.0f);
    EXPECT_EQ(got[3], 16.0f);
}

// A target rendered at 0.5 and then bound as a storage image by a dispatch is remade native and
// stays native: the next pass into it at the same render scale keeps its 48x32 image.
const char* kCsStore = R"(#version 450
layout(local_size_x = 1) in;
layout(rgba8, set = 0, binding = 0) uniform writeonly image2D img_tcb_48;
void main() { imageStore(img_tcb_48, ivec2(0), vec4(1.0)); })";

TEST_F(RenderScaleDraws, AStorageImageBindPinsItsTargetNative) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "compute_shadows", "false"},
           {"gfx", "render_scale", "0.5"}});
    reset_render_scale();
    auto cs = qorn_test::glsl_shader_info(kCsStore, "comp", "ce00000000000003");
    ASSERT_TRUE(cs);
    auto compute = Ref<Program>::adopt(new Program);
    compute->stage_shaders[5] = cs.get();
    const Ref<Program> pass_scale = program_with(kFsPassScale, "f100000000000001");
    Texture* scaled = texture_wh(48, 32);
    full_screen();
    // Recorded twice, before and after the storage bind, so that the only difference between the
    // two passes is what happened to the texture meanwhile.
    auto draw_into = [&](CmdList& l) {
        TargetArg t{scaled, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        bind_common(l);
        write_bind_program(l, pass_scale.get(), 3);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
    };
    run([&](CmdList& l) { draw_into(l); });
    ASSERT_TRUE(scaled->gpu);
    EXPECT_EQ(scaled->gpu->width, 24u);
    run([&](CmdList& l) {
        write_bind_program(l, compute.get(), 1u << 5);
        bind_texture(l, scaled, 1, 5, 0); // registers it as pool entry 1
        const uint64_t handle = 1;
        // The bind of the image, not the texture bind before it, is what forces the native size: a
        // store addresses pixels by their native position.
        write_bind_textures(l, kOpBindImages, 5, 0, 1, &handle);
        write_dispatch(l, 1, 1, 1);
    });
    EXPECT_EQ(scaled->gpu->width, 48u);
    EXPECT_TRUE(scaled->gpu->native_pin);
    run([&](CmdList& l) { draw_into(l); });
    // The render scale is still 0.5, so without the pin this pass would have shrunk the image to
    // 24 again.
    EXPECT_EQ(scaled->gpu->width, 48u) << "pinned native for good";
    EXPECT_EQ(scaled->gpu->render_scale, 1.0f);
    // One message for the change, and none for the later pass that finds the texture pinned.
    EXPECT_EQ(qorn_test::count_of(log_text(), "now rendered at 48x32 (bound as a storage image)"), 1u);
}

// In nis mode a tone-map draw into a 16x16 target samples its 8x8 scene upscaled: the picture is
// the upscaler's output; a scene of the target's size is sampled as it is.
TEST_F(RenderScaleDraws, AToneMapDrawSamplesTheUpscaledScene) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    const Ref<Program> tone_map = program_with(kFsToneMap, "f100000000000003");
    // The replay recognises the pass by the shader's code. If this shader did not qualify, the
    // draw would be treated as an ordinary one and the checks below would fail for a reason hard
    // to see.
    ASSERT_TRUE(tonemap_capable(shaders.back()->words, shaders.back()->key))
        << "the test shader has a tone-map's shape";
    // The output settings are global; the last line of the test puts the defaults back.
    gfx::OutputSettings out;
    out.upscale_mode = gfx::kUpscaleNis;
    gfx::apply_output_settings(out);
    Texture* small = texture_wh(8, 8);
    Texture* same = texture_wh(16, 16);
    Texture* target = texture_wh(16, 16);
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, 16, 16, 0.5f, kBlack);
    // Half of clip space, so it covers 4 columns of the small scene and 8 of the one with the
    // target's size.
    rect_triangles(v, 0, 0, 8, 16, 0.5f, kRed); // the scene's left half
    vertices(v);
    for (Texture* scene : {small, same}) {
        const uint64_t upscales = scene_counters().spatial_upscales;
        run([&](CmdList& l) {
            cleared_blue(l, scene);
            bind_common(l);
            write_draw_arrays(l, 4, 6, 6, 0, 1);
            TargetArg t{target, nullptr};
            write_set_render_targets(l, 1, &t, TargetArg{});
            write_bind_program(l, tone_map.get(), 3);
            bind_texture(l, scene, 1);
            write_draw_arrays(l, 4, 0, 6, 0, 1);
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
        });
        if (scene == same) {
            EXPECT_EQ(scene_counters().spatial_upscales, upscales) << "equal sizes: nothing upscaled";
            Image expect(4 * W * H, 0);
            paint(expect, 0, 0, W, H, kBlue);
            paint(expect, 0, 0, 8, 16, kRed);
            EXPECT_EQ(read_back(), expect);
            continue;
        }
        EXPECT_EQ(scene_counters().spatial_upscales, upscales + 1);
        // Asks for the upscaler by the same pair of sizes as the draw used, to get at its output
        // image. The cast gives null if another kind of upscaler is active.
        auto* nis =
            dynamic_cast<gfx::output::NisSpatial*>(gfx::output::scene_upscaler(*device, {8, 8}, {16, 16}));
        ASSERT_TRUE(nis && nis->out.image.image);
        // Eight bytes a texel: four half floats, decoded below. The picture is compared with this
        // output within one step of 255, which allows for rounding.
        const std::vector<uint8_t> upscaled = read_image(nis->out.image.image, 16, 16, 8);
        const Image got = read_back();
        int differing = 0;
        for (size_t i = 0; i < size_t(W * H); ++i)
            for (int k = 0; k < 3; ++k) {
                uint16_t h;
                std::memcpy(&h, &upscaled[8 * i + 2 * size_t(k)], 2);
                EXPECT_NEAR(got[4 * i + size_t(k)], unorm(half_to_float(h)), 1)
                    << "pixel " << i << " channel " << k;
                // Counts channels that differ from a hard edge: pure red in the left eight columns
                // and pure blue in the right. Zero would mean the scene had been stretched without
                // filtering, and the comparison above could not tell.
                differing += got[4 * i + size_t(k)] != (k == 0   ? (i % W < 8 ? 255 : 0)
                                                        : k == 2 ? (i % W < 8 ? 0 : 255)
                                                                 : 0);
            }
        EXPECT_GT(differing, 0) << "the upscaler's edge differs from the scene sampled as it is";
    }
    gfx::apply_output_settings(gfx::OutputSettings{});
}

// With frame generation's HUD-less capture on, a blended draw (the HUD) over the scene a plain
// draw made captures the scene first: the copy equals the picture before the HUD draw.
TEST_F(RenderScaleDraws, TheHudlessCaptureIsTheSceneBeforeTheHudDraw) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"dlss", "frame_gen_hudless", "true"}});
    // Makes the replay believe that frame generation runs. It is global state and is taken back
    // right after the list, before any check can end the test.
    gfx::upscale::note_presence(gfx::upscale::Presence::FrameGenRunning, true);
    Texture* target = texture_wh(16, 16);
    gfx::upscale::HudlessFacts facts;
    // Describes the window the capture is for. Format and size are those of the target below, so
    // that the target passes for the picture that will be presented.
    facts.frame.window_presented = true;
    facts.frame.window_nvn_format = 37;
    facts.frame.window_vk_format = facts.frame.window_table_vk_format = VK_FORMAT_R8G8B8A8_UNORM;
    facts.frame.region_width = facts.frame.region_height = 16;
    gfx::upscale::publish_hudless_facts(facts);
    std::vector<Vertex> v;
    rect_triangles(v, 2, 2, 14, 14, 0.5f, kRed);    // the scene
    rect_triangles(v, 0, 12, 16, 16, 0.5f, kGreen); // the HUD
    vertices(v);
    const uint64_t taken = scene_counters().hudless_taken;
    run([&](CmdList& l) {
        cleared_blue(l, target);
        bind_common(l);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        // Only the enable byte differs from the state before. The factors are still ONE and ZERO,
        // so the green replaces what is under it and the expected picture needs no arithmetic; the
        // draw counts as HUD because blending is on.
        const uint8_t blending[4] = {1, 3, 8, 0};
        write_bind_state(l, kOpBindColor, blending, 4);
        write_draw_arrays(l, 4, 6, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    gfx::upscale::note_presence(gfx::upscale::Presence::FrameGenRunning, false);
    EXPECT_EQ(scene_counters().hudless_taken, taken + 1);
    const gfx::upscale::HudlessCapture& cap = gfx::upscale::hudless_capture();
    EXPECT_EQ(cap.texture_id, target->id);
    Image scene(4 * W * H, 0);
    paint(scene, 0, 0, W, H, kBlue);
    paint(scene, 2, 2, 14, 14, kRed);
    Image with_hud = scene;
    paint(with_hud, 0, 12, 16, 16, kGreen);
    EXPECT_EQ(read_back(), with_hud);
    const gfx::upscale::Img& copy = gfx::upscale::hudless_capture_copy();
    ASSERT_TRUE(copy.image.image);
    // Compared without tolerance: the capture is a copy in the target's own format, and must not
    // contain the green strip in rows 12 to 15.
    EXPECT_EQ(read_image(copy.image.image, 16, 16, 4), scene);
    gfx::upscale::publish_hudless_facts({});
}

// In a temporal mode the G-buffer draw (four colour targets and a depth target) hands its vertex
// camera block over and keeps its depth target; the tone-map draw after it is intercepted and
// consumes the camera. With no temporal back end on this machine the scene is sampled as it is.
TEST_F(RenderScaleDraws, TheGBufferCameraReachesTheToneMapDraw) {
    start({{"nvn", "pipeline_cache", ""}, {"nvn", "pipeline_keys", ""}, {"nvn", "gpl", "false"}});
    const Ref<Program> tone_map = program_with(kFsToneMap, "f100000000000004");
    gfx::OutputSettings out;
    out.upscale_mode = 3; // dlss
    gfx::apply_output_settings(out);
    Texture* gbuffer[4] = {texture_wh(16, 16), texture_wh(16, 16), texture_wh(16, 16), texture_wh(16, 16)};
    Texture* depth = texture_wh(16, 16, 52);
    Texture* target = texture_wh(16, 16);
    float camera[68] = {};
    // Sixty-eight floats are 272 bytes. The projection starts at float 0, the view at float 52;
    // its ones stand at 52, 57, 62 and 67, the diagonal of a 4 by 4 matrix.
    camera[0] = 1.5f, camera[5] = 2.0f, camera[10] = -1.0002f, camera[11] = -1.0f,
    camera[14] = -0.2f;                                       // a perspective
    camera[52] = camera[57] = camera[62] = camera[67] = 1.0f; // the view
    constexpr uint64_t kCamera = 0x6000;
    std::memcpy(block + kCamera, camera, sizeof camera);
    std::vector<Vertex> v;
    rect_triangles(v, 0, 0, 16, 16, 0.5f, kRed);
    vertices(v);
    // The camera lives outside the fixture. One left over from elsewhere would make the check
    // after the list say nothing.
    ASSERT_FALSE(gfx::upscale::camera_found());
    run([&](CmdList& l) {
        TargetArg g[4] = {
            {gbuffer[0], nullptr}, {gbuffer[1], nullptr}, {gbuffer[2], nullptr}, {gbuffer[3], nullptr}};
        write_set_render_targets(l, 4, g, TargetArg{depth, nullptr});
        bind_common(l);
        const BufferRange cam{base() + kCamera, sizeof camera};
        // Slot 0 of the vertex stage as a uniform buffer, which is where the replay finds the
        // camera during the G-buffer draw.
        write_bind_buffers(l, 1, 0, 0, 1, &cam);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        TargetArg t{target, nullptr};
        write_set_render_targets(l, 1, &t, TargetArg{});
        write_bind_program(l, tone_map.get(), 3);
        // The scene is the first G-buffer texture, which the draw before filled with red. Sampled
        // as it is, it must give a red target.
        bind_texture(l, gbuffer[0], 1);
        write_draw_arrays(l, 4, 0, 6, 0, 1);
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + kReadBack, {target}, 0, 0, 0);
    });
    gfx::apply_output_settings(gfx::OutputSettings{});
    EXPECT_EQ(gfx::upscale::scene_depth_texture(), depth);
    // Found during the first draw and used up by the second; the log line about the G-buffer block
    // shows that it was there in between.
    EXPECT_FALSE(gfx::upscale::camera_found()) << "the tone-map draw took the frame's camera";
    EXPECT_EQ(scene_counters().tone_map_draws, 1u);
    EXPECT_EQ(qorn_test::count_of(log_text(),
                                  "temporal: tone-map draw f100000000000004 intercepted (target 16x16)"),
              1u);
    EXPECT_EQ(qorn_test::count_of(log_text(), "camera from the G-buffer uniform block"), 1u);
    Image expect(4 * W * H, 0);
    paint(expect, 0, 0, W, H, kRed);
    EXPECT_EQ(read_back(), expect);
}

} // namespace

namespace {

TEST(RenderScale, SettledValues) {
    // Values are held between 0.25 and 4, so 0.2 becomes 0.25 and 9 becomes 4. Values very near 1,
    // such as 0.995 and 1.005, become 1 exactly. Zero and negative numbers count as no choice and
    // give 1, not the lower bound.
    const std::pair<double, float> rows[] = {
        {0.75, 0.75f}, {0.2, 0.25f}, {1.005, 1.0f}, {9, 4.0f},  {0.7, float(756.0 / 1080.0)},
        {0.995, 1.0f}, {0.1, 0.25f}, {0, 1.0f},     {-2, 1.0f}, {1.5, 1.5f}};
    for (const auto& [v, want] : rows)
        EXPECT_EQ(settle_render_scale(v), want) << v;
}

TEST(RenderScale, SourcesAndTheTargetsRenderedAtScale) {
    reset_render_scale();
    set_play_render_scale(0);
    EXPECT_EQ(render_scale(), 1.0f) << "automatic play settings leave it unknown";
    // Given in percent, where the settings file has a factor: 75 stands for 0.75.
    set_play_render_scale(75);
    reset_render_scale();
    EXPECT_EQ(render_scale(), 0.75f) << "play settings";
    set_play_render_scale(0);
    {
        // Text that is not a number falls back to native scale.
        gputest::ScopedSettings text({{"gfx", "render_scale", "no number"}});
        reset_render_scale();
        EXPECT_EQ(render_scale(), 1.0f);
    }
    gputest::ScopedSettings half({{"gfx", "render_scale", "0.5"}});
    reset_render_scale();
    // The first row is the ordinary case at scale; the others change one thing at a time from it
    // or try another size. A 256 square and a width of 31 stay native while a 48 square is scaled,
    // so neither shape nor size alone decides.
    struct Row {
        int32_t w, h, target, flags, format;
        float want;
    } rows[] = {{1280, 720, 1, 0, 37, 0.5f},    {256, 256, 1, 0, 37, 1.0f},
                {31, 720, 1, 0, 37, 1.0f},      {48, 48, 1, 0, 37, 0.5f},
                {1280, 720, 2, 0, 37, 1.0f},    {1280, 720, 1, 0x10, 37, 1.0f},
                {1280, 720, 1, 0x02, 37, 1.0f}, {1280, 720, 1, 0, 66 /* BC1 */, 1.0f}};
    for (const Row& r : rows) {
        // A bare description without storage or image is enough, as the decision is made from its
        // fields and the format row.
        auto t = Ref<Texture>::adopt(new Texture);
        t->desc.width = r.w;
        t->desc.height = r.h;
        t->desc.target = r.target;
        t->desc.flags = r.flags;
        t->format_row = nvn_format_info(r.format);
        EXPECT_EQ(rt_scale_for(t.get()), r.want)
            << r.w << "x" << r.h << " target " << r.target << " flags " << r.flags;
    }
    reset_render_scale();
}

} // namespace
#include "gfx/nvn/replay/trace/draw_watch.h"
#include "gfx/nvn/replay/trace/replay_census.h"

namespace {

// The labels the replay opens and how many it closes, recorded in front of the driver's entries.
struct LabelLog {
    // Static, because the two replacements are plain functions for Vulkan and get no pointer to an
    // object. The list is not locked; the test reads it only after its submission has finished.
    static inline std::vector<std::string> opened;
    static inline int closed = 0;
    static inline PFN_vkCmdBeginDebugUtilsLabelEXT begin = nullptr;
    static inline PFN_vkCmdEndDebugUtilsLabelEXT end = nullptr;
    static VKAPI_ATTR void VKAPI_CALL on_begin(VkCommandBuffer cmd, const VkDebugUtilsLabelEXT* label) {
        // The text is copied, since the label structure need only live for the duration of the
        // call. The call is then passed on, so that the validation layer still sees the nesting.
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
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "pass_labels", "2"},
           {"nvn", "replay_threads", "1"}});
    // The same source under another key. To the replay it is another fragment program, although
    // the picture does not change.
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
    // Static members keep their contents between tests, so they are emptied before the
    // replacements go in.
    LabelLog::opened.clear();
    LabelLog::closed = 0;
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
    // Restored before the first assertion, which would otherwise leave the test with the
    // replacements still in place.
    vk.vkCmdBeginDebugUtilsLabelEXT = LabelLog::begin;
    vk.vkCmdEndDebugUtilsLabelEXT = LabelLog::end;
    // Three labels for three draws: the pass, one for the two draws of the first program and one
    // for the second. The fs label shows the first eight digits of the shader's key.
    ASSERT_EQ(LabelLog::opened.size(), 3u);
    EXPECT_EQ(LabelLog::opened[0].rfind("p000 16x16 c1:37", 0), 0u) << LabelLog::opened[0];
    EXPECT_EQ(LabelLog::opened[1], "fs bb000000");
    EXPECT_EQ(LabelLog::opened[2], "fs cc000000");
    EXPECT_EQ(LabelLog::closed, 3);
    EXPECT_EQ(open_fs_label(), nullptr);
}

TEST(ReplayCensus, DrawEntriesSortLargerPassesFirstAndPrintWithoutTheirSortNumber) {
    const std::string big = census_draw_key(1920, 1080, 1, 37, 0, nullptr);
    // The leading number is 99999999999 minus the pixel count: 1920 * 1080 = 2073600 leaves
    // 99997926399. A larger pass thus gets a smaller number, and plain string order lists it
    // first. The 16 by 16 pass gets 99999999743.
    EXPECT_EQ(big, "99997926399  1920x1080  c1:37  d0   fs -");
    const std::string small = census_draw_key(16, 16, 2, 44, 126, nullptr);
    EXPECT_LT(big, small) << "the larger pass sorts first";
    census_count_draw(small, 0);
    census_count_draw(small, 0);
    // The second argument tells passes apart: three draws of the small kind with the values 0, 0
    // and 1 are reported as 3 draws in 2 passes.
    census_count_draw(small, 1);
    census_count_draw(big, 1);
    census_count_dispatch(nullptr, 12);
    // A dispatch of no groups still counts as a dispatch, but adds nothing to the 12 groups.
    census_count_dispatch(nullptr, 0);
    const auto log = vktest::open_test_log();
    // The numbers of passes and copies in the heading are the arguments given here, while draws
    // and dispatches come from the entries.
    print_census(42, 2, 1);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("---- frame 42: 4 draws in 2 passes, 2 dispatches, 1 texture copies ----"),
              std::string::npos)
        << text;
    // Printed without the sort number, but still in its order, as the comparison of the two
    // positions shows.
    const size_t b = text.find("   1920x1080  c1:37  d0   fs -: 1 draws in 1 passes");
    const size_t s = text.find("     16x16    c2:44  d126 fs -: 3 draws in 2 passes");
    ASSERT_NE(b, std::string::npos) << text;
    ASSERT_NE(s, std::string::npos) << text;
    EXPECT_LT(b, s);
    EXPECT_NE(text.find("  cs -: 2 dispatches, 12 groups"), std::string::npos) << text;
    // Nothing was counted since the last print, so anything other than zeros would be left over
    // from frame 42.
    print_census(43, 0, 0);
    EXPECT_NE(
        vktest::log_text(log).find("---- frame 43: 0 draws in 0 passes, 0 dispatches, 0 texture copies ----"),
        std::string::npos)
        << "printing empties the entries";
}

#include "gfx/nvn/replay/replay_stats.h"

// [nvn] replay_stats on: a draw's preparation fills each of the eight buckets in turn, its draw
// call the call bucket, and the refresh and program-change counts move.
TEST_F(DrawReplay, ReplayStatisticsFillEveryDrawBucket) {
    start({{"nvn", "pipeline_cache", ""},
           {"nvn", "pipeline_keys", ""},
           {"nvn", "gpl", "false"},
           {"nvn", "replay_stats", "1000"}});
    draw_red(2);
    const ReplayStats& s = replay_stats_record();
    // Walks the buckets by their position, so the constants from the first to the call bucket must
    // stay next to each other.
    for (int c = kRsHeadTicks; c <= kRsCallTicks; ++c)
        EXPECT_GT(s.c[c], 0u) << "bucket " << c;
    EXPECT_EQ(s.c[kRsDescRefreshes], 1u) << "the second draw binds nothing new";
    EXPECT_EQ(s.c[kRsProgramChanges], 1u);
    // At least 22 readings, eleven for each of the two draws. Eight buckets filled one after
    // another need nine readings to bound them. It is a lower limit, so further readings do no
    // harm.
    EXPECT_GE(s.c[kRsTscReads], 2u * (9u + 2u));
}
