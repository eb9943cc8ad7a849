// Command lists: every writer's record decoded by the runtime's decoder and by a Python
// decoder written from the record table, the command-memory books, the handle registry and
// its regions, the initialisers, samplers, and the draw backtrace probe.
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/api/sampler_registry.h"
#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/nvn/record/command_memory.h"
#include "gfx/nvn/record/draw_probe.h"
#include "gfx/support/nvn_support.h"
#include "guest/guest_interface.h"
#include "guest/lifted_functions.h"
#include "platform/vmem.h"
#include "support/gauges.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;
using qorn_test::gauge;

namespace {

// A plain Obj that carries nothing but a type tag. The writers and the registry take object
// pointers, so a tagged Thing stands in for a program, pool, texture, sync, event or DLSS object
// without the setup a real one needs.
struct Thing : Obj {
    explicit Thing(uint32_t type = kTypeProgram) : Obj(type) {}
};

// Reads in binary mode so the bytes compare exactly. A file that can't be opened yields an empty
// string rather than an error, which is why the golden test asserts that the text isn't empty
// before it compares.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Drops the thread's pending request without running callbacks.
void drop_pending() {
    // Taken by reference, so the steps below change the thread's own request. The buffer's
    // reference has to be released before the struct is overwritten, because the overwrite loses
    // the pointer.
    PendingRequest& p = pending_request();
    release_obj(p.buffer);
    p = PendingRequest{};
    // The flag is kept apart from the request, so it needs its own reset. Left set, it would leak
    // into later tests on this thread that expect no callback to be due.
    callback_due() = false;
}

// The four swizzle values all differ (5, 4, 3, 2), as do level 1 and count 3, so a writer or
// decoder that swaps two neighbouring fields changes the decoded text.
TextureViewDesc sample_view() {
    TextureViewDesc v{};
    v.has_levels = v.has_format = v.has_swizzle = 1;
    v.base_level = 1;
    v.num_levels = 3;
    v.format = 37;
    v.swizzle_r = 5;
    v.swizzle_g = 4;
    v.swizzle_b = 3;
    v.swizzle_a = 2;
    v.target = 1;
    return v;
}

// A label for failure messages and a closure that must append exactly one record to the list it is
// given. The loop over the rows checks this by comparing the record's own size with the growth of
// the list.
struct Row {
    const char* what;
    std::function<void(CmdList&)> write;
};

} // namespace

// One row per writer (every opcode), recorded into one list and decoded twice.
TEST(CmdListStream, GoldenDecodeOfEveryWriterAgreesWithThePythonDecoder) {
    auto list = Ref<CmdList>::adopt(new CmdList());
    Thing program, pool, sampler_pool, tex_a(kTypeTexture), tex_b(kTypeTexture), sync(kTypeSync),
        event(kTypeEvent), dlss(kTypeDlss);
    const TextureViewDesc view = sample_view();
    // Used by the clear and copy rows, alone or together with a view, so that the optional parts
    // of a target are recorded both present and null.
    const CopyRegion region{1, 2, 0, 10, 10, 1};
    const uint8_t state8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t state24[24] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    const BufferRange ranges[2] = {{0x10000, 0x100}, {0x20000, 0x40}};
    // Both halves of each handle are non-zero and 0x100000001 differs from the next in each half,
    // so cutting a value to 32 bits or reading the wrong element shows in the text.
    const uint64_t handles[3] = {0x100000001, 0x200000002, 0x300000003};
    const uint32_t attribs[3] = {0x11, 0x22, 0x33};
    const uint64_t streams[2] = {0x1000000010, 0x2000000020};
    const Viewport viewports[2] = {{0, 0, 1280, 720}, {0.5f, 0.25f, 64, 32}};
    // The second entry has a negative origin, so the decoders must read that field as signed. An
    // unsigned reading would print a huge number instead of -4.
    const Scissor scissors[3] = {{0, 0, 1280, 720}, {-4, 8, 16, 16}, {1, 2, 3, 4}};
    const DepthRange depths[1] = {{0.0f, 1.0f}};
    const float blend[4] = {0.25f, 0.5f, 0.75f, 1};
    const float tess[4] = {1.5f, 2.5f, 3.5f, 4.5f};
    // Sixteenths are exact in binary floating point, so the printed values don't depend on
    // rounding.
    float modulation[16];
    for (int i = 0; i < 16; ++i)
        modulation[i] = i / 16.0f;
    const uint32_t color[4] = {0x3F800000, 0, 0x3F000000, 0x3F800000};
    const float dst[4] = {0, 0, 100, 50}, src[4] = {0.5f, 0.5f, 10, 5};
    const uint8_t uniform[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    // Longer than the 256 bytes that one push-constant record keeps. The cast wraps at 256, so a
    // full record holds each byte value from 0 to 255 once, in order.
    uint8_t constants[300];
    for (int i = 0; i < 300; ++i)
        constants[i] = static_cast<uint8_t>(i);
    // Longer than the 255 characters a debug label keeps, to exercise the cut.
    const std::string long_label(300, 'L');
    // Only the first two entries are given; the other ten are empty. The array really has 12
    // elements, so the row that passes a count of 12 stays within its bounds even if a writer
    // looks at them all.
    const TargetArg colors[12] = {{&tex_a, &view}, {&tex_b, nullptr}};
    IndirectDraw indirect;
    indirect.mode = 4;
    indirect.indirect_buffer = 0x70000;
    // Eight different values, where the draw above sets only the mode and one address, so the pair
    // covers both the counted and the uncounted form of the record.
    IndirectDraw counted{5, 2, 1, 16, 20, 0x60000, 0x70000, 0x80000};

    // The order matters. The size check reads the first row's record, the corruption loop relies
    // on that record being 16 bytes long, and the golden text lists the records in this order. A
    // new row belongs at the end or together with a new golden file, and a new draw row also
    // changes the expected draw count.
    const std::vector<Row> rows = {
        {"size1 5 gives 16 bytes",
         [&](CmdList& l) { append(l, kOpSetSampleMask, "\x01\x02\x03\x04\x05", 5, nullptr, 0); }},
        {"bind program", [&](CmdList& l) { write_bind_program(l, &program, 0x1F); }},
        {"bind program, no program", [&](CmdList& l) { write_bind_program(l, nullptr, 1); }},
        {"uniform buffers", [&](CmdList& l) { write_bind_buffers(l, 1, 4, 2, 2, ranges); }},
        {"vertex buffers drop the stage", [&](CmdList& l) { write_bind_buffers(l, 0, 4, 0, 1, ranges); }},
        {"textures", [&](CmdList& l) { write_bind_textures(l, kOpBindTextures, 4, 1, 3, handles); }},
        {"images", [&](CmdList& l) { write_bind_textures(l, kOpBindImages, 5, 0, 1, handles + 2); }},
        {"vertex attributes", [&](CmdList& l) { write_bind_vertex_attribs(l, 3, attribs); }},
        {"vertex streams", [&](CmdList& l) { write_bind_vertex_streams(l, 2, streams); }},
        {"blend", [&](CmdList& l) { write_bind_state(l, kOpBindBlend, state8, 8); }},
        {"colour", [&](CmdList& l) { write_bind_state(l, kOpBindColor, state8, 4); }},
        {"channel mask", [&](CmdList& l) { write_bind_state(l, kOpBindChannelMask, state8 + 4, 4); }},
        {"depth stencil", [&](CmdList& l) { write_bind_state(l, kOpBindDepthStencil, state8, 8); }},
        {"polygon", [&](CmdList& l) { write_bind_state(l, kOpBindPolygon, state8, 4); }},
        {"multisample", [&](CmdList& l) { write_bind_state(l, kOpBindMultisample, state24, 24); }},
        {"texture pool", [&](CmdList& l) { write_set_pool(l, kOpSetTexturePool, &pool); }},
        {"sampler pool", [&](CmdList& l) { write_set_pool(l, kOpSetSamplerPool, &sampler_pool); }},
        {"viewports", [&](CmdList& l) { write_set_viewports(l, 0, 2, viewports); }},
        {"scissors", [&](CmdList& l) { write_set_scissors(l, 1, 3, scissors); }},
        {"depth ranges", [&](CmdList& l) { write_set_depth_ranges(l, 0, 1, depths); }},
        {"depth bounds", [&](CmdList& l) { write_set_depth_bounds(l, true, 0.125f, 0.875f); }},
        {"stencil ref", [&](CmdList& l) { write_set_stencil(l, 0, 3, 0x7F); }},
        {"blend colour", [&](CmdList& l) { write_set_blend_color(l, blend); }},
        {"point size", [&](CmdList& l) { write_float(l, kOpSetPointSize, 2.5f); }},
        {"line width", [&](CmdList& l) { write_float(l, kOpSetLineWidth, 1.25f); }},
        {"polygon offset", [&](CmdList& l) { write_set_polygon_offset_clamp(l, 1.5f, -2, 0.25f); }},
        {"alpha ref", [&](CmdList& l) { write_float(l, kOpSetAlphaRef, 0.5f); }},
        {"sample mask", [&](CmdList& l) { write_word(l, kOpSetSampleMask, 0xFFFF); }},
        {"rasterizer discard", [&](CmdList& l) { write_word(l, kOpSetRasterizerDiscard, 1); }},
        {"depth clamp", [&](CmdList& l) { write_word(l, kOpSetDepthClamp, 2); }},
        {"primitive restart", [&](CmdList& l) { write_set_primitive_restart(l, true, 0xFFFF); }},
        {"patch size", [&](CmdList& l) { write_word(l, kOpSetPatchSize, 3); }},
        {"inner tessellation fills two", [&](CmdList& l) { write_set_tess_levels(l, 0, tess); }},
        {"outer tessellation fills four", [&](CmdList& l) { write_set_tess_levels(l, 1, tess); }},
        {"render enable, 16 bytes", [&](CmdList& l) { write_set_render_enable(l, true); }},
        {"render enable conditional, 24 bytes",
         [&](CmdList& l) { write_set_render_enable_conditional(l, 1, 0x90000); }},
        {"12 targets give 8",
         [&](CmdList& l) {
             // Asks for more colour targets than the 8 the label allows, so the record must be
             // cut, while the separate last target still has to be written in full.
             write_set_render_targets(l, 12, colors, {&tex_b, &view});
         }},
        {"-1 targets give 0", [&](CmdList& l) { write_set_render_targets(l, -1, colors, {}); }},
        {"coverage modulation", [&](CmdList& l) { write_set_coverage_modulation_table(l, modulation); }},
        {"conservative raster", [&](CmdList& l) { write_word(l, kOpSetConservativeRaster, 1); }},
        {"draw arrays", [&](CmdList& l) { write_draw_arrays(l, 4, 0, 3, 0, 1); }},
        {"draw elements", [&](CmdList& l) { write_draw_elements(l, 4, 2, 6, 2, -3, 1, 0x50000); }},
        {"indirect array draw", [&](CmdList& l) { write_draw_indirect(l, indirect); }},
        {"counted indirect draw", [&](CmdList& l) { write_draw_indirect(l, counted); }},
        {"draw texture", [&](CmdList& l) { write_draw_texture(l, 0x300005, dst, src); }},
        {"draw texture without a source", [&](CmdList& l) { write_draw_texture(l, 0x300005, dst, nullptr); }},
        {"clear colour", [&](CmdList& l) { write_clear_color(l, 1, 0, 0xF, color); }},
        {"clear depth stencil", [&](CmdList& l) { write_clear_depth_stencil(l, 1, 1, 0x80, 0xFF); }},
        {"clear texture, view and region",
         [&](CmdList& l) {
             write_clear_texture(l, {&tex_a, &view, &region}, 2, 7, color);
         }},
        {"clear texture, no view",
         [&](CmdList& l) {
             write_clear_texture(l, {&tex_a, nullptr, nullptr}, 1, 15, color);
         }},
        {"clear buffer", [&](CmdList& l) { write_clear_buffer(l, 0xA0000, 0x400, 0xDEADBEEF); }},
        {"copy buffer to buffer",
         [&](CmdList& l) { write_copy_buffer_to_buffer(l, 0xA0000, 0xB0000, 0x800, 1); }},
        {"copy buffer to texture",
         [&](CmdList& l) {
             // A region but no view here, and a view but no region in the opposite copy below, so
             // each optional part of the texture is seen both present and null for this record
             // shape.
             write_copy_buffer_texture(l, kOpCopyBufferToTexture, 0xC0000, {&tex_a, nullptr, &region}, 0, 256,
                                       65536);
         }},
        {"copy texture to buffer",
         [&](CmdList& l) {
             // The -1 checks that a negative argument survives the trip through both decoders with
             // its sign.
             write_copy_buffer_texture(l, kOpCopyTextureToBuffer, 0xD0000, {&tex_b, &view, nullptr}, 2, -1,
                                       0);
         }},
        {"copy texture to texture",
         [&](CmdList& l) {
             // The source has a view and a region while the destination has only a region, so
             // mixing up the two sides changes the decoded text.
             write_copy_texture_to_texture(l, {&tex_a, &view, &region}, {&tex_b, nullptr, &region}, 3);
         }},
        {"downsample with views", [&](CmdList& l) { write_downsample(l, &tex_a, &tex_b, &view, nullptr); }},
        {"downsample without views",
         [&](CmdList& l) { write_downsample(l, &tex_a, &tex_b, nullptr, nullptr); }},
        {"uniform update of 6 bytes",
         [&](CmdList& l) { write_update_uniform_buffer(l, 0xE0000, 0x100, 0x10, 6, uniform); }},
        {"dispatch", [&](CmdList& l) { write_dispatch(l, 8, 4, 1); }},
        {"dispatch indirect", [&](CmdList& l) { write_dispatch_indirect(l, 0xF0000); }},
        {"report counter", [&](CmdList& l) { write_report(l, kOpReportCounter, 2, 0xF1000); }},
        {"report value", [&](CmdList& l) { write_report(l, kOpReportValue, 77, 0xF2000); }},
        {"reset counter keeps no address", [&](CmdList& l) { write_report(l, kOpResetCounter, 3, 0xF3000); }},
        {"barrier", [&](CmdList& l) { write_barrier(l, 0x80000003u); }},
        {"fence sync", [&](CmdList& l) { write_fence_sync(l, &sync, 0, 1); }},
        {"wait sync", [&](CmdList& l) { write_wait_sync(l, &sync); }},
        {"signal event", [&](CmdList& l) { write_signal_event(l, &event, 1, 2, 3, 99); }},
        {"wait event", [&](CmdList& l) { write_wait_event(l, &event, 1, 99); }},
        {"call commands", [&](CmdList& l) { write_call_commands(l, 2, handles); }},
        {"discard colour", [&](CmdList& l) { write_word(l, kOpDiscardColor, 3); }},
        {"discard depth stencil", [&](CmdList& l) { write_empty(l, kOpDiscardDepthStencil); }},
        {"resolve depth", [&](CmdList& l) { write_empty(l, kOpResolveDepth); }},
        {"begin xfb", [&](CmdList& l) { write_xfb(l, kOpBeginXfb, 0x91000); }},
        {"end xfb", [&](CmdList& l) { write_xfb(l, kOpEndXfb, 0x91000); }},
        {"pause xfb", [&](CmdList& l) { write_xfb(l, kOpPauseXfb, 0x91000); }},
        {"resume xfb", [&](CmdList& l) { write_xfb(l, kOpResumeXfb, 0x91000); }},
        {"draw xfb", [&](CmdList& l) { write_draw_xfb(l, 1, 0x91000); }},
        {"debug group", [&](CmdList& l) { write_push_debug_group(l, 7, "shadow pass"); }},
        {"300-character label gives 255",
         [&](CmdList& l) { write_push_debug_group(l, 0, long_label.c_str()); }},
        {"pop debug group", [&](CmdList& l) { write_pop_debug_group(l, 7); }},
        {"evaluate dlss", [&](CmdList& l) { write_evaluate_dlss(l, &dlss); }},
        {"push constants 6 give 4", [&](CmdList& l) { write_push_constants(l, 0, 9, 260, 6, constants, 0); }},
        {"push constants 300 give 256",
         [&](CmdList& l) { write_push_constants(l, 1, 1, 0, 300, constants, 0); }},
        {"deferred push constants",
         [&](CmdList& l) { write_push_constants(l, 0, 2, 16, 64, nullptr, 0x7800001000); }},
    };
    // Indexed by opcode and filled by the loop, so that an opcode without a row is reported by
    // name afterwards.
    std::vector<uint32_t> seen(kOpCount, 0);
    std::vector<uint32_t> sizes;
    for (const Row& r : rows) {
        // The new record starts at this offset, which lets the loop read its header and measure
        // its length without decoding the records before it.
        const size_t before = list->bytes.size();
        r.write(*list);
        // An assertion rather than an expectation: if the writer appended nothing, the header copy
        // below would read past the end of the bytes.
        ASSERT_EQ(list->bytes.size() > before, true) << r.what;
        RecordHeader h;
        // Copied out instead of cast, so the read doesn't depend on the alignment of the byte
        // buffer.
        std::memcpy(&h, list->bytes.data() + before, sizeof h);
        // The header's size must cover the padding as well as the payload, since a reader steps
        // from record to record by it. If a writer appended two records, the first size would be
        // smaller than the growth and this would fail.
        ASSERT_EQ(h.size, list->bytes.size() - before) << r.what << ": one record a row";
        seen[h.opcode] = 1;
        sizes.push_back(h.size);
    }
    // Starts at 1, as opcode 0 has no writer. Adding an opcode makes this fail until a row for it
    // exists.
    for (uint32_t op = 1; op < kOpCount; ++op)
        EXPECT_TRUE(seen[op]) << "no writer row for " << opcode_name(op);
    // The first row passes 5 payload bytes, so this shows that the header plus an odd-sized
    // payload is padded, here to 16.
    EXPECT_EQ(sizes[0], 16u) << "size1 5";
    EXPECT_EQ(list->command_count, rows.size());
    // Clears, copies and dispatches are in the table too but leave the count alone: only these
    // seven rows raise it.
    EXPECT_EQ(list->draw_count, 7u) << "arrays, elements, two indirect, two texture draws, xfb";
    // A number without a name gives a placeholder string, not a null pointer, so callers can print
    // the result directly.
    EXPECT_STREQ(opcode_name(72), "?");

    // Both decoders against the committed text.
    const auto dir = qorn_test::scratch_dir("cmdlist_");
    {
        // The enclosing block closes both files, which flushes them before the Python process
        // opens them.
        std::ofstream bin(dir / "stream.bin", std::ios::binary);
        bin.write(reinterpret_cast<const char*>(list->bytes.data()),
                  static_cast<std::streamsize>(list->bytes.size()));
        // The objects' addresses change from run to run but the golden text doesn't, so the Python
        // decoder gets the addresses the list refers to, in the order the list holds them, along
        // with the raw stream.
        std::ofstream refs(dir / "refs.txt");
        for (const Ref<Obj>& r : list->refs)
            refs << std::hex << reinterpret_cast<uint64_t>(r.get()) << "\n";
    }
    const std::string ours = decode_cmd_list(*list);
    // Setting CMDLIST_GOLDEN_OUT to a path saves the current text there. It happens before the
    // comparison, so the file is written even when the golden text no longer matches, which is
    // when it is needed to renew it.
    if (const char* out = std::getenv("CMDLIST_GOLDEN_OUT")) std::ofstream(out) << ours;
    const std::string golden = read_file(std::string(QORN_TEST_DIR) + "/cmdlist_golden.txt");
    // Stops here if the golden file is missing or empty, instead of printing a long and misleading
    // difference.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(ours, golden);
    // Starts as a failure, so the check below can only pass if the run reports success itself.
    int status = -1;
    const std::string theirs =
        qorn_test::run("python3 " + std::string(QORN_TEST_DIR) + "/cmdlist_decode.py " +
                           (dir / "stream.bin").string() + " " + (dir / "refs.txt").string(),
                       &status);
    EXPECT_EQ(status, 0);
    // Both decoders are held to the same committed text and not merely to each other, so an error
    // they share still shows as a change from the golden file.
    EXPECT_EQ(theirs, golden);

    // The Python decoder is a checker too: a reserved field that is not zero, or a fixed record
    // of another size, fails it.
    for (size_t at : {size_t{2}, size_t{0x10 + 4}}) {
        // A fresh copy each time, so exactly one byte differs from the good stream in each run.
        std::vector<uint8_t> bad(list->bytes.begin(), list->bytes.end());
        // Index 2 lies in the first record's header. The first record is 16 bytes, so 0x10 + 4 is
        // byte 4 of the second one, the program binding. Flipping bit 3 moves either byte by 8.
        bad[at] ^= 0x08;
        std::ofstream(dir / "bad.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
        // The decoder's error output is discarded because the failure is expected; the exit status
        // alone decides. It was 0 after the good run, so a non-zero value must come from this one.
        qorn_test::run("python3 " + std::string(QORN_TEST_DIR) + "/cmdlist_decode.py " +
                           (dir / "bad.bin").string() + " " + (dir / "refs.txt").string() + " 2>/dev/null",
                       &status);
        EXPECT_NE(status, 0) << "byte " << at << " changed";
    }
}

// The results follow the larger of what was just used and three quarters of the old hint, limited
// by the cap. A single big list therefore raises the hint at once, and smaller ones bring it down
// gradually.
TEST(CmdListStream, SizeHintsDecayByAQuarterAndAreCapped) {
    constexpr uint64_t MiB = 1ull << 20;
    uint64_t h = 0;
    h = next_hint(h, 10 * MiB, kByteHintCap);
    EXPECT_EQ(h, 10 * MiB);
    h = next_hint(h, 1 * MiB, kByteHintCap);
    // Three quarters of 10 MiB is 7.5 MiB, which wins over the 1 MiB just used. The next step
    // gives 7.5 * 3/4 = 5.625 MiB, or 5 and 5/8.
    EXPECT_EQ(h, 7 * MiB + MiB / 2);
    h = next_hint(h, 1 * MiB, kByteHintCap);
    EXPECT_EQ(h, 5 * MiB + 5 * MiB / 8);
    // 100 MiB is cut to the 64 MiB cap for bytes, and 2,000,000 to the cap of 1,048,576 for
    // references.
    EXPECT_EQ(next_hint(0, 100 * MiB, kByteHintCap), 64 * MiB);
    EXPECT_EQ(next_hint(0, 2'000'000, kRefHintCap), 1u << 20);
}

namespace {

// A command buffer made through its initialiser, with the game's struct it lives on.
struct Buffer {
    // The memory the handle is stored in. It has to live as long as the command buffer, so both
    // belong to this fixture and end together.
    GameStruct s;
    CommandBuffer* cb = nullptr;
    Buffer() {
        // An expectation, since a GoogleTest assertion can't be used in a constructor. The object
        // can be fetched from the struct only after this call has attached it.
        EXPECT_TRUE(initialize_command_buffer(at(&s), 0));
        cb = handle_obj<CommandBuffer>(at(&s));
    }
    // The pending request goes first because it holds a reference to the command buffer and would
    // carry over into the next test or case. The handle is checked so that a test may finalize the
    // buffer itself.
    ~Buffer() {
        drop_pending();
        if (handle_obj<CommandBuffer>(at(&s))) finalize_command_buffer(at(&s));
    }
    // Reads the buffer's current list on each call, with no null check. The tests use it between
    // begin_recording and end_recording; a reference kept from one recording isn't the list of the
    // next.
    CmdList& list() { return *cb->list; }
};

} // namespace

TEST(CommandMemory, CostsRequestsAndFallbacks) {
    // A command costs 8 bytes plus its payload rounded up to a multiple of 4. Three 16-byte
    // scissors give 8 + 48 = 56, and the 6-byte update below gives 8 + 8 = 16.
    EXPECT_EQ(command_cost(kOpSetScissors, 3 * 16), 56u);
    EXPECT_EQ(command_cost(kOpUpdateUniformBuffer, 6), 16u);
    EXPECT_EQ(command_cost(kOpBindBlend, 0), 8u);
    // The payload isn't counted for every opcode: the label's 200 characters are free, and calling
    // other command lists costs nothing at all.
    EXPECT_EQ(command_cost(kOpPushDebugGroup, 200), 8u);
    EXPECT_EQ(command_cost(kOpCallCommands, 16), 0u);

    // A 40-byte record (a 32-byte uniform update) against a 100-byte chunk.
    struct Case {
        const char* what;
        // Any non-zero address means that the game has set a callback. It is never run here,
        // because the test doesn't call run_memory_callbacks.
        uint64_t callback;
        // The position in the 100-byte chunk before the write.
        uint64_t used;
        // What the books show afterwards. An asked value of 0 means that no request was made.
        uint64_t used_after, pending_after, asked;
        bool on_host;
        int64_t fallbacks;
    };
    // From position 0 the 40 bytes fit. From 70 they would end at 110, past the chunk's 100, so
    // the position stays at 70 and the record is either left pending for the callback or moved to
    // host accounting. The request is for at least 512 bytes even though only 40 are missing.
    const Case cases[] = {
        {"100 left: charged", 0x7176000000, 0, 40, 0, 0, false, 0},
        {"30 left with a callback: pending, asks 512", 0x7176000000, 70, 70, 40, 512, false, 0},
        {"30 left without a callback: host accounting", 0, 70, 70, 0, 0, true, 1},
    };
    for (const Case& k : cases) {
        // Made anew for each case. Its destructor drops the pending request, so the next case
        // doesn't inherit this one's size or flag.
        Buffer b;
        add_command_memory(*b.cb, 0x10000, 0, 100);
        b.cb->memory_callback = k.callback;
        begin_recording(*b.cb);
        // Set by hand to leave 30 of the 100 bytes, which avoids recording 70 bytes of other
        // commands first.
        b.cb->command_used = k.used;
        // The gauge covers the whole process, so only its change during this case means anything.
        const int64_t fallbacks = gauge("nvn.cmdmem_fallbacks", 0);
        const uint8_t data[32] = {};
        write_update_uniform_buffer(b.list(), 0, 0, 0, 32, data);
        EXPECT_EQ(b.list().command_memory, 40u) << k.what << ": the list is charged whatever the books say";
        EXPECT_EQ(b.cb->command_used, k.used_after) << k.what;
        EXPECT_EQ(b.cb->command_pending, k.pending_after) << k.what;
        EXPECT_EQ(pending_request().pending_command_min, k.asked) << k.what;
        EXPECT_EQ(callback_due(), k.asked != 0) << k.what;
        EXPECT_EQ(b.cb->command_on_host, k.on_host) << k.what;
        EXPECT_EQ(gauge("nvn.cmdmem_fallbacks", 0) - fallbacks, k.fallbacks) << k.what;
        if (k.on_host) {
            write_dispatch(b.list(), 1, 1, 1);
            EXPECT_EQ(b.cb->command_used, k.used_after) << k.what << ": charges nothing until new memory";
            // New memory ends host accounting and starts again at position 0. The dispatch before
            // it left no debt behind, so only the one after it appears, as 8 bytes.
            add_command_memory(*b.cb, 0x20000, 0, 64);
            write_dispatch(b.list(), 1, 1, 1);
            EXPECT_EQ(b.cb->command_used, 8u) << k.what;
        }
    }
}

// [nvn] cmdmem_callback off: even with a callback, the first overflow goes to host accounting.
TEST(CommandMemory, TheSettingOffFallsBackAtOnce) {
    // In this style the child process runs the test binary afresh instead of continuing a fork, so
    // the environment variable is set before anything in that process has looked at the setting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 8-byte chunk holds the first dispatch and the second overflows it. The child reports
    // through its exit code, which is 0 only if the buffer is on host accounting, no callback is
    // due and there was exactly one fallback. The gauge can be compared with 1 directly because
    // the process is new.
    EXPECT_EXIT(
        {
            setenv("ZELK_NVN_CMDMEM_CALLBACK", "0", 1);
            Buffer b;
            add_command_memory(*b.cb, 0x10000, 0, 8);
            b.cb->memory_callback = 0x7176000000;
            begin_recording(*b.cb);
            write_dispatch(b.list(), 1, 1, 1);
            write_dispatch(b.list(), 1, 1, 1);
            std::exit(b.cb->command_on_host && !callback_due() && gauge("nvn.cmdmem_fallbacks", 0) == 1 ? 0
                                                                                                        : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CommandMemory, ExactPendingAndRequestFromTheParts) {
    // 30 bytes left, a 40-byte record, a callback: pending 40, request 512.
    Buffer b;
    add_command_memory(*b.cb, 0x10000, 0, 100);
    b.cb->memory_callback = 0x7176000000;
    begin_recording(*b.cb);
    b.cb->command_used = 70;
    b.cb->mark = 70;
    uint8_t data[32] = {};
    // A record is never split across chunks: all 40 bytes become pending, not just the 10 that
    // don't fit, and the 30 bytes left in the chunk stay unused.
    write_update_uniform_buffer(b.list(), 0, 0, 0, 32, data); // 8 + 32
    EXPECT_EQ(b.cb->command_used, 70u);
    EXPECT_EQ(b.cb->command_pending, 40u);
    EXPECT_EQ(pending_request().pending_command_min, 512u);
    // The request names the buffer it is for and holds a reference to it, which the fixture's
    // drop_pending gives back.
    EXPECT_EQ(pending_request().buffer, b.cb);
}

TEST(CommandMemory, ControlChunksSegmentsAndFenceSyncs) {
    Buffer b;
    // The last 16 bytes of a control chunk can't be used, so 64 bytes hold 48. The two charges
    // below land exactly on that limit and then one byte past it.
    add_control_memory(*b.cb, 64);
    charge_control_bytes(*b.cb, 48);
    EXPECT_EQ(b.cb->control_used, 48u) << "a 64-byte control chunk takes 48";
    EXPECT_FALSE(b.cb->control_on_host);
    charge_control_bytes(*b.cb, 1);
    EXPECT_TRUE(b.cb->control_on_host) << "no callback: the 49th byte goes to host accounting";

    // FenceSync after other commands: 32 + 16 control bytes, then 8 command bytes; again 48.
    Buffer f;
    add_command_memory(*f.cb, 0x40000, 0, 4096);
    add_control_memory(*f.cb, 4096);
    begin_recording(*f.cb);
    // Beginning a recording charges control memory before any command is written, so the later
    // figures are taken as differences from a saved value.
    EXPECT_EQ(f.cb->control_used, 16u) << "recording start";
    Thing sync(kTypeSync);
    write_barrier(f.list(), 1);
    const uint64_t c0 = f.cb->control_used;
    // The barrier has left command bytes that no segment covers yet. The fence closes them into a
    // segment for 32 bytes and adds 16 for itself.
    write_fence_sync(f.list(), &sync, 0, 0);
    EXPECT_EQ(f.cb->control_used - c0, 48u);
    // Costs 48 again because the previous fence put its own 8 command bytes after the segment it
    // closed, so there is something new to close.
    write_fence_sync(f.list(), &sync, 0, 0);
    EXPECT_EQ(f.cb->control_used - c0, 96u);
    // 8 bytes for the barrier and 8 for each of the two fences.
    EXPECT_EQ(f.cb->command_used, 24u);
    // An empty recording costs 16 + 8 control bytes and no segment.
    end_recording(*f.cb);
    // Read after the previous recording has ended, so that its closing cost isn't counted against
    // the empty one.
    const uint64_t c1 = f.cb->control_used;
    begin_recording(*f.cb);
    end_recording(*f.cb);
    EXPECT_EQ(f.cb->control_used - c1, 24u);

    // Without command memory, used never moves: each FenceSync charges 16.
    Buffer n;
    add_control_memory(*n.cb, 4096);
    begin_recording(*n.cb);
    const uint64_t c2 = n.cb->control_used;
    // With no command bytes there is nothing to close, so the 32-byte segment charge doesn't
    // apply: 2 * 16 = 32.
    write_fence_sync(n.list(), &sync, 0, 0);
    write_fence_sync(n.list(), &sync, 0, 0);
    EXPECT_EQ(n.cb->control_used - c2, 32u);
}

TEST(CommandMemory, ARequestInsideACallbackFallsBack) {
    Buffer b;
    add_command_memory(*b.cb, 0x10000, 0, 8);
    b.cb->memory_callback = 0x7176000000;
    begin_recording(*b.cb);
    // A reference, so setting the bit changes the real state. The old value is saved and put back,
    // as otherwise later tests would appear to run inside a callback.
    uint32_t& state = zelk::nvn_callback_state();
    const uint32_t saved = state;
    state |= kInMemoryCallback;
    const int64_t fallbacks = gauge("nvn.cmdmem_fallbacks", 0);
    // The first dispatch fills the 8-byte chunk and the second overflows it. A callback is set,
    // but a new request can't be made while one is being served, so the overflow goes straight to
    // host accounting.
    write_dispatch(b.list(), 1, 1, 1);
    write_dispatch(b.list(), 1, 1, 1);
    state = saved;
    EXPECT_TRUE(b.cb->command_on_host);
    EXPECT_FALSE(callback_due());
    EXPECT_EQ(gauge("nvn.cmdmem_fallbacks", 0) - fallbacks, 1);
}

namespace {

// A lifted function is a plain function pointer that can't capture anything, so the test passes it
// the buffer and the amount, and reads the call count, through these globals.
CommandBuffer* g_cb = nullptr;
// Zero makes the callback return without adding any memory.
uint64_t g_add_bytes = 0;
int g_callbacks = 0;
// Plays the game's part. It checks that the data value the test stored on the buffer arrives in
// x3, then adds a chunk from inside the callback, the way a game answers the request.
void game_callback(GuestContext* c) {
    ++g_callbacks;
    EXPECT_EQ(c->x[1], 0u);
    EXPECT_EQ(c->x[3], 0xDA7Au);
    if (g_add_bytes) add_command_memory(*g_cb, 0x80000, 0, g_add_bytes);
}
// Registers the function on the first call only and returns the same guest address every time, so
// the loop in the test can ask for it in each round.
uint64_t lifted_callback() {
    static const uint64_t a = [] {
        zelk::register_lifted_function(0x7177000000ull, game_callback);
        return 0x7177000000ull;
    }();
    return a;
}

} // namespace

// The three amounts are enough memory, none, and some but too little: 16 bytes can't hold the
// 24-byte record that is waiting.
TEST(CommandMemory, TheGamesCallbackAddsMemoryOrTheKindFallsBack) {
    for (uint64_t added : {4096ull, 0ull, 16ull}) {
        Buffer b;
        g_cb = b.cb;
        g_add_bytes = added;
        g_callbacks = 0;
        // Exactly two 8-byte dispatches fit, so the update that follows is the command that
        // overflows.
        add_command_memory(*b.cb, 0x10000, 0, 16);
        b.cb->memory_callback = lifted_callback();
        b.cb->callback_data = 0xDA7A;
        begin_recording(*b.cb);
        write_dispatch(b.list(), 1, 1, 1);
        write_dispatch(b.list(), 1, 1, 1);
        {
            // Held only for the write. The block ends before run_memory_callbacks, so the game's
            // callback, which adds memory to this same buffer, doesn't run under the lock.
            SpinGuard g(b.cb->lock);
            const uint8_t d[16] = {};
            write_update_uniform_buffer(b.list(), 0, 0, 0, 16, d); // 24 bytes: overflows
        }
        const int64_t added_before = gauge("nvn.cmdmem_callbacks_added", 0);
        GuestContext c{};
        run_memory_callbacks(&c);
        // One call even when the answer was too small: the runtime falls back instead of asking a
        // second time.
        EXPECT_EQ(g_callbacks, 1);
        if (added == 4096) {
            // The position is 24 and not 16 + 24, as the waiting record moves whole into the new
            // chunk.
            EXPECT_EQ(b.cb->command_used, 24u) << "the deficit is charged at the new chunk's start";
            EXPECT_EQ(gauge("nvn.cmdmem_callbacks_added", 0) - added_before, 1);
            EXPECT_FALSE(b.cb->command_on_host);
        } else {
            EXPECT_TRUE(b.cb->command_on_host) << added << " bytes added";
        }
    }
}

namespace {

// Registers a list with a chosen region directly, without recording anything, so a test can set up
// any overlap. The reference is moved into the registry, and the caller keeps just the handle.
uint64_t register_region(uint64_t start, uint64_t end) {
    auto l = Ref<CmdList>::adopt(new CmdList());
    l->region_start = start;
    l->region_end = end;
    return register_handle(std::move(l));
}
// Looks a handle up and also checks the failure counter, which must rise by one for a missing
// handle and not at all for a found one. Each call on a dead handle therefore adds to that
// counter.
bool live(uint64_t h) {
    const uint64_t failed = failed_handle_lookups();
    const bool found = static_cast<bool>(lookup_handle(h));
    EXPECT_EQ(failed_handle_lookups() - failed, found ? 0u : 1u);
    return found;
}
// Removing a handle is done with the registry's mutex held by the caller, so every direct use of
// forget_command_handle in these tests takes the lock first.
void forget(uint64_t h) {
    std::lock_guard<std::mutex> lock(handle_registry_mutex());
    forget_command_handle(h);
}

} // namespace

TEST(HandleRegistry, OverlapDisplacesOlderRegionsAndEmptyOnesStay) {
    struct Case {
        const char* what;
        uint64_t first_start, first_end, second_start, second_end;
        bool first_survives;
    };
    // Regions are half-open and the newer one wins. A region starting at 0x5000 cuts into
    // [0x4000,0x5800) and displaces it, while one starting at 0x5800 shares no byte with it, so
    // both stay. A region whose start equals its end covers nothing and takes no part in this.
    const Case cases[] = {
        {"[0x5000,0x6000) after [0x4000,0x5800): overlaps from below", 0x4000, 0x5800, 0x5000, 0x6000, false},
        {"[0x5800,0x6000) after [0x4000,0x5800): touches only", 0x4000, 0x5800, 0x5800, 0x6000, true},
        {"same start", 0x4000, 0x5000, 0x4000, 0x4100, false},
        {"inside", 0x4000, 0x5000, 0x4800, 0x4900, false},
        {"covering from before", 0x4800, 0x4900, 0x4000, 0x5000, false},
        {"an empty region is never displaced", 0x4000, 0x4000, 0x3000, 0x6000, true},
        {"an empty region displaces nothing", 0x4000, 0x5000, 0x4800, 0x4800, true},
    };
    for (const Case& k : cases) {
        // The registry is shared by the whole process and may hold handles from earlier tests, so
        // all counts are compared with this state.
        const HandleCounts before = handle_counts();
        // The shift lifts the regions above the low addresses that the other tests give their
        // chunks, so the only overlap is the one between the two.
        const uint64_t a = register_region(k.first_start + 0x100000000, k.first_end + 0x100000000);
        const uint64_t b = register_region(k.second_start + 0x100000000, k.second_end + 0x100000000);
        EXPECT_EQ(b, a + 8);
        EXPECT_EQ(live(a), k.first_survives) << k.what;
        EXPECT_TRUE(live(b)) << k.what;
        const HandleCounts after = handle_counts();
        EXPECT_EQ(after.handles - before.handles, k.first_survives ? 2 : 1) << k.what;
        // The first handle may already have been displaced. Forgetting it again has to leave the
        // counts right, which the two checks below confirm.
        forget(a);
        forget(b);
        EXPECT_EQ(handle_counts().handles, before.handles);
        EXPECT_EQ(handle_counts().regions, before.regions) << k.what;
    }
    // Empty regions count as unbacked; so do synthetic ones.
    const HandleCounts before = handle_counts();
    const uint64_t e = register_region(0x9000, 0x9000);
    // This region isn't empty and so does enter the region map, but its address is in the
    // synthetic range, which makes it unbacked like the empty one: two unbacked handles, one
    // region.
    const uint64_t s = register_region(kSyntheticRegionBase + 0x10, kSyntheticRegionBase + 0x20);
    EXPECT_EQ(handle_counts().unbacked - before.unbacked, 2);
    EXPECT_EQ(handle_counts().regions - before.regions, 1) << "the empty region is in no region map";
    EXPECT_EQ(gauge("nvn.handles_unbacked"), handle_counts().unbacked);
    forget(e);
    forget(s);
}

TEST(HandleRegistry, FinalizeForgetsUnbackedHandlesAndPoolsForgetTheirRange) {
    // Backed: the buffer has command memory; unbacked: a buffer without.
    uint64_t backed, unbacked;
    {
        Buffer with, without;
        // The region's start is the chunk's base plus its offset, 0x30000000 + 0x100, and the
        // barrier's 8 bytes put the end at 0x30000108.
        add_command_memory(*with.cb, 0x30000000, 0x100, 4096);
        begin_recording(*with.cb);
        write_barrier(with.list(), 1);
        backed = end_recording(*with.cb);
        begin_recording(*without.cb);
        write_barrier(without.list(), 1);
        unbacked = end_recording(*without.cb);
        ASSERT_TRUE(live(backed));
        ASSERT_TRUE(live(unbacked));
        Ref<CmdList> l = lookup_handle(backed);
        EXPECT_EQ(l->region_start, 0x30000100u);
        EXPECT_EQ(l->region_end, 0x30000108u);
        // Without a chunk there is no guest address to use, so the list gets one from the
        // synthetic range, which belongs to the command buffer and goes away with it.
        EXPECT_GE(lookup_handle(unbacked)->region_start, kSyntheticRegionBase);
    } // both finalized
    EXPECT_TRUE(live(backed)) << "handles of game memory outlive their command buffer";
    EXPECT_FALSE(live(unbacked));
    // The pool over [0x30000000, +1 MiB) goes: every handle starting inside it goes too.
    {
        // One lock covers both the search and the removals, so no other thread can register a
        // handle in the range between the two steps.
        std::lock_guard<std::mutex> lock(handle_registry_mutex());
        for (uint64_t h : handles_starting_in(0x30000000, 0x30100000))
            forget_command_handle(h);
    }
    EXPECT_FALSE(live(backed));
}

TEST(HandleRegistry, RegionFormsOfGameMemoryAndTheSyntheticWindow) {
    Buffer b;
    add_command_memory(*b.cb, 0x40000000, 0, 64);
    begin_recording(*b.cb);
    // A length of 0 would make this an empty region, kept out of the region map and counted as
    // unbacked. One byte keeps it tied to the game's memory, so it can be displaced like any
    // other.
    const uint64_t empty = end_recording(*b.cb);
    EXPECT_EQ(lookup_handle(empty)->region_end - lookup_handle(empty)->region_start, 1u)
        << "an empty recording: length 1";
    // Recording into the same chunk again, from where the first began: the first goes.
    begin_recording(*b.cb);
    write_barrier(b.list(), 1);
    const uint64_t first = end_recording(*b.cb);
    // Rewinds the chunk by hand, as a game does when it reuses its command memory. The next
    // recording starts at the same address, and its region displaces the first.
    b.cb->command_used = 0;
    const int64_t handles_before = gauge("nvn.handles");
    begin_recording(*b.cb);
    write_barrier(b.list(), 1);
    const uint64_t second = end_recording(*b.cb);
    EXPECT_FALSE(live(first));
    EXPECT_TRUE(live(second));
    // One handle came and one went, so the number stays the same when memory is reused.
    EXPECT_EQ(gauge("nvn.handles"), handles_before);
    // A chunk added during the recording, which began inside the old chunk: [S, E0).
    begin_recording(*b.cb);
    write_barrier(b.list(), 1);
    // Saved now, because the chunk added next changes where the buffer is writing but must not
    // change where this recording is said to begin.
    const uint64_t start = b.cb->start_address;
    add_command_memory(*b.cb, 0x50000000, 0, 64);
    write_barrier(b.list(), 1);
    Ref<CmdList> split = lookup_handle(end_recording(*b.cb));
    EXPECT_EQ(split->region_start, start);
    // The old chunk's end, 0x40000000 + 64, not the end of what was used in it. The part recorded
    // at 0x50000000 isn't included in the region.
    EXPECT_EQ(split->region_end, 0x40000040u);
    // Synthetic: two 10-byte lists follow each other in one window; wrapping restarts at 0.
    Buffer s;
    begin_recording(*s.cb);
    // Charges bytes directly without writing a record: 8 + 2, rounded up to a multiple of 4, is
    // the 12 checked below.
    charge_command_memory(*s.cb, kOpBarrier, 2);
    const uint64_t h1 = end_recording(*s.cb);
    begin_recording(*s.cb);
    charge_command_memory(*s.cb, kOpBarrier, 2);
    Ref<CmdList> l2 = lookup_handle(end_recording(*s.cb));
    Ref<CmdList> l1 = lookup_handle(h1);
    EXPECT_EQ(l1->region_end - l1->region_start, 12u);
    // The second list starts where the first ended, so lists of one buffer don't displace each
    // other until the window wraps.
    EXPECT_EQ(l2->region_start, l1->region_end);
    // Leaves 4 bytes of the 1 MiB window, too few for the next 12-byte list, so it must start
    // again at the beginning.
    s.cb->synthetic_offset = (1u << 20) - 4;
    begin_recording(*s.cb);
    charge_command_memory(*s.cb, kOpBarrier, 2);
    Ref<CmdList> l3 = lookup_handle(end_recording(*s.cb));
    EXPECT_EQ(l3->region_start, s.cb->synthetic_base) << "past the window: offset 0 again";
    // l1 still holds a reference to the list, yet its handle is gone: being displaced ends the
    // lookup, not the life of an object that someone else keeps.
    EXPECT_FALSE(live(h1)) << "the wrapped list displaced the first of its own window";
}

// Handles count from 0x1000 in steps of 8 (a fresh process: the counter is process-wide).
TEST(HandleRegistry, TheThousandthHandleIs0x2F38) {
    // The style that starts a new process matters here, since handles made by earlier tests would
    // have moved the counter on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The thousandth handle is 0x1000 + 999 * 8 = 4096 + 7992 = 12088 = 0x2F38. The regions are
    // empty, so none of the lists displaces another.
    EXPECT_EXIT(
        {
            uint64_t h = 0;
            for (int i = 0; i < 1000; ++i)
                h = register_region(0, 0);
            std::exit(h == 0x2F38 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// More command buffers than window numbers have been made, yet no live buffer shares its
// window with another: the first buffer's list survives the 2^20 + 1st buffer's.
TEST(HandleRegistry, MoreThanAMillionCommandBuffersKeepEveryLiveList) {
    Buffer first;
    begin_recording(*first.cb);
    write_barrier(first.list(), 1);
    const uint64_t kept = end_recording(*first.cb);
    // Goes through as many buffers as there are window numbers. Each is finalized in its own turn,
    // so only the first buffer is live throughout and its number must be passed over when numbers
    // are reused.
    for (uint64_t i = 0; i < kSyntheticWindows; ++i) {
        GameStruct s;
        initialize_command_buffer(at(&s), 0);
        CommandBuffer* cb = handle_obj<CommandBuffer>(at(&s));
        begin_recording(*cb);
        write_barrier(*cb->list, 1);
        end_recording(*cb);
        finalize_command_buffer(at(&s));
    }
    Buffer last;
    begin_recording(*last.cb);
    write_barrier(last.list(), 1);
    const uint64_t newest = end_recording(*last.cb);
    EXPECT_TRUE(live(kept));
    EXPECT_TRUE(live(newest));
    // Each buffer's first list starts at the beginning of its window, so equal starts would mean a
    // shared window, and the newer list would have displaced the older.
    EXPECT_NE(lookup_handle(kept)->region_start, lookup_handle(newest)->region_start);
}

TEST(Recording, CopyCommandsCopiesTheValidListsAndChargesTheirMemory) {
    Buffer src;
    Thing sync(kTypeSync);
    begin_recording(*src.cb);
    write_draw_arrays(src.list(), 4, 0, 3, 0, 1);
    write_fence_sync(src.list(), &sync, 0, 0);
    const uint64_t h = end_recording(*src.cb);
    Ref<CmdList> found = lookup_handle(h);
    // Taken before the copy, to show later that copying out of a finished list doesn't alter it.
    const std::string src_text = decode_cmd_list(*found);

    Buffer dst;
    add_command_memory(*dst.cb, 0x60000000, 0, 4096);
    begin_recording(*dst.cb);
    // The middle handle was never registered and is skipped without stopping the copy. The same
    // handle given twice is copied twice.
    const uint64_t handles[3] = {h, 0xDEAD0, h};
    copy_commands(*dst.cb, 3, handles);
    // Two valid handles times two commands, the draw and the fence. The same doubling gives 2
    // draws and 2 references, as each copy of the fence adds a reference to the sync of its own.
    EXPECT_EQ(dst.list().command_count, 4u);
    EXPECT_EQ(dst.list().draw_count, 2u);
    EXPECT_EQ(dst.list().command_memory, 2 * found->command_memory);
    // The source had no command memory, but its list still kept what its commands cost, and that
    // amount is charged to the destination's chunk.
    EXPECT_EQ(dst.cb->command_used, 2 * found->command_memory);
    EXPECT_EQ(dst.list().refs.size(), 2u);
    EXPECT_EQ(decode_cmd_list(*found), src_text) << "the finished list is unchanged";
    // A count of zero and a null array both do nothing, even when the other argument is valid.
    copy_commands(*dst.cb, 0, handles);
    copy_commands(*dst.cb, 1, nullptr);
    EXPECT_EQ(dst.list().command_count, 4u);
    // Ending when nothing is being recorded returns 0 instead of a handle, and 0 is never a valid
    // one since handles start at 0x1000.
    EXPECT_EQ(end_recording(*src.cb), 0u) << "not recording";
}

TEST(Recording, HandleVectorKeepsAtMost4096) {
    Buffer b;
    for (int i = 0; i < 4097; ++i) {
        begin_recording(*b.cb);
        end_recording(*b.cb);
    }
    // The vector is cut to half when it is full, not by one entry each time: 4096 handles become
    // 2048, and the 4097th makes 2049.
    EXPECT_EQ(b.cb->handles.size(), 2049u);
}

TEST(Initialisers, CommandBuffersSyncsWindowsAndGauges) {
    // Makes the entry points callable by name, so the calls below go through the same functions a
    // game reaches, with arguments and result passed by way of the guest context.
    nvn_test::install_procs();
    GuestContext c{};
    GameStruct cb, device;
    const int64_t buffers = gauge("nvn.command_buffers", 0);
    EXPECT_EQ(nvn_test::call(c, "nvnCommandBufferInitialize", {0, 0}), 0u);
    EXPECT_EQ(nvn_test::call(c, "nvnCommandBufferInitialize", {at(&cb), 0}), 1u);
    const int64_t bytes = gauge("nvn.command_memory.bytes", 0);
    add_command_memory(*handle_obj<CommandBuffer>(at(&cb)), 0, 0x1000, 4096);
    EXPECT_EQ(gauge("nvn.command_memory.bytes") - bytes, 4096);
    // The struct is initialised again without being finalized, as games may do. The old buffer has
    // to be let go first, or both gauges checked below would drift upwards.
    EXPECT_EQ(nvn_test::call(c, "nvnCommandBufferInitialize", {at(&cb), at(&device)}), 1u);
    EXPECT_EQ(gauge("nvn.command_buffers", 0) - buffers, 1) << "initialised twice, counted once";
    EXPECT_EQ(gauge("nvn.command_memory.bytes"), bytes) << "the old buffer's chunks left the count";
    finalize_command_buffer(at(&cb));
    EXPECT_EQ(gauge("nvn.command_buffers", 0), buffers);

    // Windows keep at most 4 textures, only texture handles.
    GameStruct textures[6];
    for (auto& t : textures)
        attach_obj(at(&t), new Thing(kTypeTexture));
    GameStruct not_texture;
    // A valid object of the wrong type, so the window has to look at the type and not only at
    // whether the handle resolves.
    attach_obj(at(&not_texture), new Thing(kTypeSync));
    struct Case {
        int32_t count;
        bool one_wrong;
        int64_t kept;
    };
    // A count of 6 is cut to the window's 4, and -2 is treated as 0. With 3 textures and a sync in
    // the second place, that one is skipped and 2 remain.
    for (const Case& k : {Case{6, false, 4}, Case{0, false, 0}, Case{3, true, 2}, Case{-2, false, 0}}) {
        WindowBuilder b{};
        b.texture_count = k.count;
        // Four slots are filled whatever the count says, so the cases with 0 and -2 show that the
        // count decides and not the contents of the array.
        for (int i = 0; i < 4; ++i)
            b.textures[i] = at(&textures[i]);
        if (k.one_wrong) b.textures[1] = at(&not_texture);
        // Different from 1, the interval a window gets without a builder, so the second
        // initialisation below visibly resets it.
        b.present_interval = 2;
        GameStruct w;
        const int64_t windows = gauge("nvn.windows", 0), held = gauge("nvn.window_textures", 0);
        EXPECT_EQ(nvn_test::call(c, "nvnWindowInitialize", {at(&w), at(&b)}), 1u);
        EXPECT_EQ(gauge("nvn.window_textures") - held, k.kept) << k.count;
        EXPECT_EQ(handle_obj<Window>(at(&w))->present_interval, 2);
        // Initialising the same struct again drops the textures the first window held, and the
        // window is still counted once.
        EXPECT_EQ(nvn_test::call(c, "nvnWindowInitialize", {at(&w), 0}), 1u) << "again, without a builder";
        EXPECT_EQ(gauge("nvn.windows") - windows, 1);
        EXPECT_EQ(gauge("nvn.window_textures"), held);
        EXPECT_EQ(handle_obj<Window>(at(&w))->present_interval, 1);
        // Has to come before detach_obj, because the window is reached through the handle that
        // detaching removes.
        uncount_window(*handle_obj<Window>(at(&w)));
        detach_obj(at(&w));
    }
    EXPECT_EQ(nvn_test::call(c, "nvnWindowInitialize", {0, 0}), 0u);
    for (auto& t : textures)
        detach_obj(at(&t));
    detach_obj(at(&not_texture));
}

TEST(Samplers, InitialiseCopies48BytesAndTheRegistryCountsAddresses) {
    nvn_test::install_procs();
    GuestContext c{};
    // The two builders share no byte value, 0 to 63 against 0x80 to 0xBF, and neither contains the
    // 0xEE fill, so each byte in the sampler shows where it came from. The sampler array is larger
    // than the 48 bytes copied, to catch a write past them.
    uint8_t builder[64], other[64], sampler[96];
    for (int i = 0; i < 64; ++i)
        builder[i] = static_cast<uint8_t>(i), other[i] = static_cast<uint8_t>(0x80 + i);
    std::memset(sampler, 0xEE, sizeof sampler);
    const int64_t before = gauge("nvn.samplers", 0);
    // A null on either side returns 0, counts nothing and leaves the sampler's memory alone, as
    // the checks that follow show.
    EXPECT_EQ(nvn_test::call(c, "nvnSamplerInitialize", {0, at(builder)}), 0u);
    EXPECT_EQ(nvn_test::call(c, "nvnSamplerInitialize", {at(sampler), 0}), 0u);
    EXPECT_EQ(gauge("nvn.samplers", 0), before);
    EXPECT_EQ(sampler[0], 0xEE);
    EXPECT_EQ(nvn_test::call(c, "nvnSamplerInitialize", {at(sampler), at(builder)}), 1u);
    // The copied state is the builder's bytes 8 to 55; its first 8 bytes are left out.
    EXPECT_EQ(std::memcmp(sampler, builder + 8, 48), 0);
    for (int i = 48; i < 96; ++i)
        ASSERT_EQ(sampler[i], 0xEE) << "byte " << i << " is past the sampler's state";
    EXPECT_EQ(nvn_test::call(c, "nvnSamplerInitialize", {at(sampler), at(other)}), 1u);
    EXPECT_EQ(std::memcmp(sampler, other + 8, 48), 0) << "re-initialised from another builder";
    // The registry goes by address, so initialising the same sampler twice counts it once and a
    // single Finalize brings the gauge back.
    EXPECT_EQ(gauge("nvn.samplers") - before, 1);
    nvn_test::call(c, "nvnSamplerFinalize", {at(sampler)});
    EXPECT_EQ(gauge("nvn.samplers", 0), before);
    EXPECT_EQ(std::memcmp(sampler, other + 8, 48), 0) << "Finalize leaves the memory";
}

TEST(DrawProbe, WalksMappedFrameRecordsLogsOnceAndStopsAtSixty) {
    // The log's own limit on repeated lines is turned off, so a missing line can only be the work
    // of the probe.
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT, "drawbt");
    // A synthetic guest stack: frame 0 -> frame 1 (whose saved return address is the text-box
    // site, and which holds the text box at +40) -> frame 2 -> unmapped memory.
    constexpr uint64_t kStack = 0x7A00000000ull;
    // The range is reserved at twice the size that is committed. The second half has an address
    // but no readable memory, which the last part of the test needs.
    ASSERT_TRUE(zelk::platform::vmem_reserve(kStack, 0x20000));
    ASSERT_TRUE(zelk::platform::vmem_commit(kStack, 0x10000, zelk::platform::PageProt::read_write));
    auto* stack = reinterpret_cast<uint64_t*>(kStack);
    auto* textbox = reinterpret_cast<uint64_t*>(kStack + 0x8000);
    textbox[kTextBoxBufferOffset / 8] = 0xB0FFE4;
    const uint64_t f0 = at(&stack[0]), f1 = at(&stack[16]), f2 = at(&stack[32]);
    // Each frame record is two words, the address of the next record and then the saved return
    // address, as on AArch64. The frames are 16 words apart, which leaves room for the text box
    // pointer inside frame 1.
    stack[0] = f1, stack[1] = 0x7100000010;
    stack[16] = f2, stack[17] = kTextBoxDrawSite, stack[16 + kTextBoxFrameOffset / 8] = at(textbox);
    stack[32] = 0x10, stack[33] = 0x7100000030; // the next record is below: the walk ends
    GuestContext c{};
    // x29 starts the walk and x30 gives the first address of the line, before any frame record is
    // read.
    c.x[29] = f0;
    c.x[30] = 0x7100000001;

    probe_draw_with(true, &c, 6, 13);
    probe_draw_with(true, &c, 6, 13); // a repeat: no line
    // The line always has six addresses. Here they are x30 and the return addresses of three
    // frames, with zeros for the two places the walk didn't reach.
    EXPECT_EQ(log.lines("nvn.drawbt").size(), 1u);
    EXPECT_EQ(
        log.lines("nvn.drawbt")[0],
        "instances 13: lr 7100000001 7100000010 710059ccc4 7100000030 0 0 | textbox " +
            [&] {
                char b[32];
                snprintf(b, sizeof b, "%llx", (unsigned long long)at(textbox));
                return std::string(b);
            }() +
            " buffer b0ffe4");
    TextBoxSnapshot snap = textbox_snapshot();
    EXPECT_EQ(snap.textbox, at(textbox));
    EXPECT_EQ(snap.buffer, 0xB0FFE4u);
    EXPECT_EQ(snap.instances, 13u);

    for (uint32_t n : {5u, 7u})
        probe_draw_with(true, &c, n, 20); // other counts: never probed
    // With a count of 6, the instance numbers 1 and 401 fall outside what is probed, while 3 and
    // 300 elsewhere in this test are inside. The call after these has the probe switched off.
    probe_draw_with(true, &c, 6, 1);
    probe_draw_with(true, &c, 6, 401);
    probe_draw_with(false, &c, 6, 30);
    EXPECT_EQ(log.lines("nvn.drawbt").size(), 1u);

    // A chain into unmapped memory stops cleanly.
    c.x[29] = 0x10;
    probe_draw_with(true, &c, 6, 3);
    EXPECT_EQ(log.lines("nvn.drawbt").back(), "instances 3: lr 7100000001 0 0 0 0 0 | textbox 0 buffer 0");

    // No 61st line, but the snapshot still moves.
    c.x[29] = f0;
    // A line is left out only if it repeats the one before it, so switching between 14 and 15
    // makes each call a new line. The two lines already logged and these calls reach the limit of
    // 60 well before the loop ends.
    for (uint32_t i = 0; i < 100; ++i)
        probe_draw_with(true, &c, 6, 14 + (i % 2));
    EXPECT_EQ(log.lines("nvn.drawbt").size(), kProbeLineLimit);
    // The last turn has i = 99 and so passes 15, which shows that the snapshot went on changing
    // after the log had stopped.
    EXPECT_EQ(textbox_snapshot().instances, 15u);

    // A frame record in reserved but uncommitted memory ends the walk too.
    stack[32] = kStack + 0x10000;
    // Without the text box's return address in the chain there is nothing to take a snapshot of,
    // so the values from the loop above must stay.
    stack[16 + 1] = 0x7100000020; // not the site: frame 1 is ordinary now
    c.x[29] = f0;
    probe_draw_with(true, &c, 6, 300);
    // Still 15 and not 300. That the call returned at all shows that the walk checks whether a
    // record's memory is readable before it reads it.
    EXPECT_EQ(textbox_snapshot().instances, 15u);
    zelk::platform::vmem_release(kStack);
}
