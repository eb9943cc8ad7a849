// Loading game shaders by code key from a cache folder: keys against sha1sum, control
// sections, results.tsv and its resources records, edited modules, dumps and the program's
// stage slots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config.h"
#include "gfx/nvn/api/nvn_program.h"
#include "gfx/nvn/shaders/program_procs.h"
#include "gfx/nvn/shaders/program_stages.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_fixture.h"
#include "gfx/vulkan/gpu_vendor.h"
#include "support/gauges.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"
#include "support/spirv_kit.h"

using namespace zelk::nvn;
using namespace shader_test;
namespace fs = std::filesystem;
using qorn_test::LogCapture;

namespace {

// The storage buffer sits at set 0, binding 2 because the record "sb[c0+0x48]=s0b2" used with this
// module names that place; moving it would make the record and the SPIR-V disagree. Only
// local_size_x is given, so GLSL makes the workgroup 8 x 1 x 1.
const char* kCompute = R"(#version 450
layout(local_size_x = 8) in;
layout(set = 0, binding = 2) buffer Out { uint v[]; } outb;
void main() { outb.v[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x; })";

// This module has no descriptors at all, so it loads with an empty resources field, while a record
// such as "cb3=s0b1" cannot match it.
const char* kVertex = R"(#version 450
layout(location = 0) in vec4 p;
void main() { gl_Position = p; })";

// Hashes the block with the system's sha1sum, so that code_key is compared with an independent
// result. The ofstream is a temporary and is closed at the end of its statement, so the bytes are
// on disk before the command reads the file.
std::string sha1sum16(const std::vector<uint8_t>& bytes, const fs::path& dir) {
    fs::path f = dir / "block.bin";
    std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out = qorn_test::run("sha1sum " + f.string() + " | cut -c1-16");
    // The command's output ends with a line break, which must go before the text can equal a bare
    // 16-digit key.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// A cache folder: results.tsv with the given header and lines, and .spv files.
struct CacheFolder {
    fs::path dir;
    // The two levels below the scratch folder matter: the parent of dir is shader_cache, where the
    // test of edited modules puts its "edited" folder beside "spirv".
    explicit CacheFolder(const std::string& name)
        : dir(qorn_test::scratch_dir(name) / "shader_cache" / "spirv") {
        fs::create_directories(dir);
    }
    void results(const std::string& text) const { qorn_test::write_text(dir / "results.tsv", text); }
    void spv(const std::string& key, const std::vector<uint32_t>& words) const {
        qorn_test::write_words(dir / (key + ".spv"), words);
    }
};

class ShaderLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        // From here an address counts as mapped only if map_bytes has registered its range. Those
        // ranges live in a process-wide list and are not removed when their buffers are freed, so
        // a test that needs an unmapped address must not take it from the heap.
        install_range_check();
        zelk::set_setting("nvn", "shader_order", ""); // no order file, preload or pack threads here
    }
};

} // namespace

// The digest is cut to its first 16 hex digits, which fit one 64-bit number, so key_text and
// key_number convert between the two forms. The block sizes are 1 byte and 0x1000000 bytes, the
// smallest and largest code sizes a control section may state.
TEST_F(ShaderLoad, CodeKeysAreTheFirstSixteenDigitsOfSha1sum) {
    fs::path dir = qorn_test::scratch_dir("key");
    for (uint32_t size : {1u, 0x1000000u}) {
        std::vector<uint8_t> block = code_block(size, size);
        EXPECT_EQ(code_key(block.data(), block.size()), sha1sum16(block, dir)) << size;
    }
    EXPECT_EQ(key_number("00000000000000ff"), 255u);
    EXPECT_EQ(key_text(255), "00000000000000ff");
    EXPECT_EQ(key_number("00000000000000FF"), 255u);
    EXPECT_EQ(key_number("000000000000000g"), 0u);
    // is_code_key is stricter than key_number: upper-case digits convert to a number but are not
    // accepted as a key. Since a key becomes part of a file name, path characters and wrong
    // lengths are refused too.
    for (const char* bad :
         {"../x", "00000000000000FF", "0000000000000000a", "000000000000000", "/00000000000000"})
        EXPECT_FALSE(is_code_key(bad)) << bad;
    EXPECT_TRUE(is_code_key("0123456789abcdef"));
}

TEST_F(ShaderLoad, ControlSectionsAreCheckedAndABadOneIsReportedOncePerAddress) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    CacheFolder folder("ctrl");
    folder.results("key\tresources\n");
    auto cache = make_shader_cache();
    ASSERT_TRUE(open_shader_cache(*cache, folder.dir.string()));
    // Both layouts share the same limits: code sizes from 1 to 0x1000000 are good, while 0 and
    // 0x1000001 lie just outside. Each edge is tried with version 201 (compact) and version 200
    // (long).
    struct Case {
        uint32_t version, code_size;
        bool good;
    } cases[] = {{201, 0, false}, {201, 1, true}, {201, 0x1000000, true}, {201, 0x1000001, false},
                 {200, 0, false}, {200, 1, true}, {200, 0x1000000, true}, {200, 0x1000001, false}};
    // One mapped block of the largest permitted size serves as the code for each case. The code
    // address is therefore valid throughout, and a "bad section" report can only come from the
    // control section.
    std::vector<uint8_t> big(0x1000000);
    uint64_t big_address = map_bytes(big);
    // If a section were freed, the next one could get the same address. A good section would then
    // find the report of an earlier bad one under its own address, and the counts below would be
    // wrong.
    std::vector<std::vector<uint8_t>> controls; // kept alive: each address is its own section
    controls.reserve(std::size(cases));
    for (const Case& c : cases) {
        ControlFields f;
        f.version = c.version;
        f.code_size = c.code_size;
        std::vector<uint8_t>& control = controls.emplace_back(control_section(f));
        uint64_t address = map_bytes(control);
        StageInfo si = ctrl_section_info(address);
        EXPECT_TRUE(si.magic_ok);
        EXPECT_EQ(si.compact, c.version == 201);
        EXPECT_EQ(si.code_size, c.code_size);
        EXPECT_EQ(checked_code_size(address), c.good ? c.code_size : 0u) << c.version << " " << c.code_size;
        // The address is part of the expected message, so the count covers this section alone and
        // not the bad ones of earlier rounds.
        char text[64];
        std::snprintf(text, sizeof text, "shader control %p: bad section", reinterpret_cast<void*>(address));
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(load_shader(*cache, big_address, address), nullptr);
        // Good sections find no translation; bad ones are reported once, by address.
        EXPECT_EQ(log.count(text), c.good ? 0u : 1u) << c.version << " " << c.code_size;
    }
    // The version-201 offset and the long layout's offset are distinct fields.
    ControlFields f;
    // The buffer has the long layout's 2176 bytes but is filled in the compact layout, so 40 is
    // stored at offset 68. The 99 written at offset 1796 is where the long layout keeps its code
    // size. Version 201 must read 40; once the version word at offset 4 becomes 200, the same
    // bytes must read 99.
    f.version = 201;
    f.code_size = 40;
    std::vector<uint8_t> control = control_section(f, 2176);
    put<uint32_t>(control, 1796, 99);
    EXPECT_EQ(ctrl_section_info(map_bytes(control)).code_size, 40u);
    put<uint32_t>(control, 4, 200);
    EXPECT_EQ(ctrl_section_info(reinterpret_cast<uint64_t>(control.data())).code_size, 99u);
    // A section in unmapped memory, or whose long fields run past the mapping, is bad.
    // Static storage never overlaps the heap buffers mapped above.
    static uint8_t unmapped_bytes[512];
    // The section's contents are valid and are copied into memory that was never registered, so
    // only the range check can be the reason for a code size of 0.
    std::vector<uint8_t> section = control_section(f);
    std::memcpy(unmapped_bytes, section.data(), sizeof unmapped_bytes);
    struct {
        uint8_t* data() { return unmapped_bytes; }
    } unmapped;
    EXPECT_EQ(checked_code_size(reinterpret_cast<uint64_t>(unmapped.data())), 0u);
    ControlFields lf;
    lf.version = 200;
    std::vector<uint8_t> short_long = control_section(lf, 1024);
    EXPECT_EQ(checked_code_size(map_bytes(short_long)), 0u);
    EXPECT_EQ(load_shader(*cache, big_address, reinterpret_cast<uint64_t>(unmapped.data())), nullptr);
    EXPECT_EQ(load_shader(*cache, big_address, reinterpret_cast<uint64_t>(unmapped.data())), nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "shader control %p: bad section", static_cast<void*>(unmapped.data()));
    EXPECT_EQ(log.count(text), 1u);
    // A code block that is not mapped is a bad section too, never read.
    static uint8_t unmapped_code[64];
    // This control section is good and mapped, which leaves the code address as the only cause of
    // the failure. The 0x40 in the message is the default code_size of 64, a size no earlier
    // section in this test uses.
    std::vector<uint8_t> c64 = control_section(ControlFields{});
    EXPECT_EQ(load_shader(*cache, reinterpret_cast<uint64_t>(unmapped_code), map_bytes(c64)), nullptr);
    EXPECT_EQ(log.count("bad section (code size 0x40)"), 1u);
}

// Columns are found by their names in the first line, so their order is free and a column that is
// absent gets the index -1.
TEST_F(ShaderLoad, ResultsTsvColumnsLineEndsAndDuplicateKeys) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    // Expected indices count from 0. In the second case the lines end in "\r\n", one line is empty
    // and the key of a's comes twice, which leaves 2 keys. In the third the last line has neither
    // a line break nor a resources field, yet its key still counts.
    struct Case {
        const char* text;
        int resources, spv_bytes;
        size_t keys;
    } cases[] = {
        {"key\tspv_bytes\tresources\naaaaaaaaaaaaaaaa\t8\tcb0=s0b0\n", 2, 1, 1},
        {"key\tresources\tspv_bytes\r\naaaaaaaaaaaaaaaa\tcb1=s0b1\t8\r\nbbbbbbbbbbbbbbbb\t\t4\r\n\r\n"
         "aaaaaaaaaaaaaaaa\tcb2=s0b2\t9\r\n",
         1, 2, 2},
        {"key\tresources\naaaaaaaaaaaaaaaa\tcb1=s0b1\naaaaaaaaaaaaaaaa\tcb2=s0b2\nbbbbbbbbbbbbbbbb", 1, -1,
         2},
    };
    // Each table needs a new cache object, because a cache that has been opened refuses a second
    // open, as the end of the loop checks.
    for (const Case& c : cases) {
        CacheFolder folder("tsv");
        folder.results(c.text);
        auto cache = make_shader_cache();
        ASSERT_TRUE(open_shader_cache(*cache, folder.dir.string()));
        EXPECT_EQ(cache->resources_column, c.resources);
        EXPECT_EQ(cache->spv_bytes_column, c.spv_bytes);
        EXPECT_EQ(cache->results_index.size(), c.keys);
        // The first line of a key counts; "\r" is not part of a field.
        if (c.resources == 1) {
            EXPECT_EQ(cache->resources_of("aaaaaaaaaaaaaaaa"), "cb1=s0b1");
        }
        EXPECT_FALSE(open_shader_cache(*cache, folder.dir.string())); // opened once
    }
    // A table without its resources column, or one that is not text: what is wrong is said, and
    // the modules are still used by their names (they were all dropped with the table).
    const std::pair<std::string, std::string> damaged[] = {
        {"key\tspv_bytes\naaaaaaaaaaaaaaaa\t8\n",
         "results.tsv has no \"resources\" column in its first line, so its 1 records"},
        {std::string("\x13\x88\0\x01garbage\nbbbbbbbbbbbbbbbb\t\n", 30),
         "results.tsv is not text (it holds control bytes), so its 1 records"},
    };
    auto words = qorn_test::glsl(kVertex, "vert", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(words.empty());
    // Opening still succeeds with a damaged table, but its index stays empty. The key of the
    // shader loaded here is in neither table, so the load shows that the module is found by its
    // file name alone.
    for (const auto& [text, message] : damaged) {
        CacheFolder folder("tsv_damaged");
        folder.results(text);
        GameShader kept(21);
        folder.spv(kept.key, words);
        auto cache = make_shader_cache();
        EXPECT_TRUE(open_shader_cache(*cache, folder.dir.string()));
        EXPECT_TRUE(cache->cache_open);
        EXPECT_TRUE(log.has(message)) << log.text();
        EXPECT_TRUE(cache->results_index.empty());
        EXPECT_NE(load_shader(*cache, kept.code_address, kept.control_address), nullptr);
    }
    auto cache = make_shader_cache();
    CacheFolder folder("tsv_none");
    // A folder that does not exist makes the open fail, unlike a damaged table in a folder that
    // does.
    EXPECT_FALSE(open_shader_cache(*cache, (folder.dir / "nowhere").string()));
    EXPECT_TRUE(log.has("no readable results.tsv"));
}

TEST_F(ShaderLoad, ResourcesRecordsSetBindingClasses) {
    using namespace zelk::gfx::spirv;
    // The class depends on the stage as well as on the record: "sb[c0+0x48]" is bound_storage 1 in
    // a vertex shader but has no class in a compute shader, where c0+0x84 gives
    // compute_bound_storage 0. The descriptor types are Vulkan's: 1 combined image sampler, 3
    // storage image, 6 uniform buffer, 7 storage buffer. A record can match and still get no
    // class, as handle offset 75 of an image does, while 74 gives bound_image 1.
    struct Case {
        uint8_t stage;
        const char* record;
        uint32_t descriptor_type;
        bool matches;
        BindingClass cls;
        int32_t index, cbuf_slot, handle_offset;
        // This is 1 for the record that writes its slot as c-1. The slot is then resolved to 2,
        // and the handle offset 8 is kept as written.
        uint8_t via_texture_cbuf;
    } cases[] = {
        {STAGE_VERTEX, "sb[c0+0x48]=s0b2", 7, true, BindingClass::bound_storage, 1, -1, -1, 0},
        {STAGE_COMPUTE, "sb[c0+0x48]=s0b2", 7, true, BindingClass::none, -1, -1, -1, 0},
        {STAGE_COMPUTE, "sb[c0+0x84]=s0b2", 7, true, BindingClass::compute_bound_storage, 0, -1, -1, 0},
        {STAGE_FRAGMENT, "sb[c0+0x144]=s0b2", 7, true, BindingClass::bound_storage, 0, -1, -1, 0},
        {STAGE_VERTEX, "sb[c1+0x48]=s0b2", 7, false, BindingClass::none, -1, -1, -1, 0},
        {STAGE_VERTEX, "sb[c0+0x48]=s0b2", 6, false, BindingClass::none, -1, -1, -1, 0},
        {STAGE_FRAGMENT, "texSampler2D[c-1:8]=s1b0", 1, true, BindingClass::bound_texture, 0, 2, 8, 1},
        {STAGE_FRAGMENT, "img2D[c2:75]=s0b4", 3, true, BindingClass::none, -1, 2, 75, 0},
        {STAGE_FRAGMENT, "img2D[c2:74]=s0b4", 3, true, BindingClass::bound_image, 1, 2, 74, 0},
        {STAGE_FRAGMENT, "tex2D[c5:3]=s0b4", 1, true, BindingClass::cbuf_texture, 2, 5, 3, 0},
        {STAGE_FRAGMENT, "cb3=s0b1", 6, false, BindingClass::none, -1, -1, -1, 0},
    };
    for (const Case& c : cases) {
        ShaderReflection r;
        r.stage = c.stage;
        ShaderBinding b;
        std::vector<ResourceEntry> items;
        ASSERT_TRUE(parse_resources(c.record, items)) << c.record;
        b.orig_set = items[0].set;
        // The cb3 record says binding 1, but the reflection is given binding 9. The descriptor
        // type is right for a constant buffer, so the mismatch comes from the place alone.
        b.orig_binding = std::string(c.record).rfind("cb3", 0) == 0 ? 9 : items[0].binding;
        b.descriptor_type = c.descriptor_type;
        r.bindings.push_back(b);
        // resources_match does two things: it compares the record with the reflection and writes
        // the class, slot and handle offset into the reflection's bindings. The checks on got must
        // therefore come after this call.
        EXPECT_EQ(resources_match(r, items), c.matches) << c.record;
        const ShaderBinding& got = r.bindings[0];
        EXPECT_EQ(got.binding_class, c.cls) << c.record;
        EXPECT_EQ(got.class_index, c.index) << c.record;
        EXPECT_EQ(got.cbuf_slot, c.cbuf_slot) << c.record;
        EXPECT_EQ(got.handle_offset, c.handle_offset) << c.record;
        EXPECT_EQ(got.via_texture_cbuf, c.via_texture_cbuf) << c.record;
    }
    std::vector<ResourceEntry> items;
    // A record needs a slot number after "cb" and both a set and a binding in its target; each of
    // these two lacks one of them.
    EXPECT_FALSE(parse_resources("cb=s0b1", items));
    EXPECT_FALSE(parse_resources("cb3=s0", items));
}

TEST_F(ShaderLoad, LoadsPublishOnceAndFailuresAreReportedOncePerKey) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    // The constants are 0x10 bytes from offset 0x20 of the 64-byte code block, so bytes 0x20 to
    // 0x2f must end up in the loaded shader. wg_y and wg_z stay 0 here and are expected as 1 after
    // the load.
    ControlFields cf;
    cf.nvn_stage = 5;
    cf.wg_x = 8;
    cf.constant_size = 0x10;
    cf.constant_offset = 0x20;
    GameShader compute(1, cf), vertex(2), missing(3), mismatched(4),
        wrapping(5,
                 [] {
                     // Added in 32 bits, 0xFFFFFFF0 + 0x20 gives 0x10, which would look like an
                     // end inside the 64-byte block. The bounds check has to refuse the range
                     // although this sum is small.
                     ControlFields w;
                     w.constant_size = 0x20;
                     w.constant_offset = 0xFFFFFFF0u; // wraps in 32 bits
                     return w;
                 }()),
        outside(6, [] {
            // The constants start inside the 0x110-byte block but end at 0x100 + 0x20 = 0x120, so
            // a check of the start offset alone would let them through.
            ControlFields w;
            w.code_size = 0x110;
            w.constant_size = 0x20;
            w.constant_offset = 0x100;
            return w;
        }());
    CacheFolder folder("load");
    // Each failing shader gets exactly one defect. missing has neither a record nor a module,
    // mismatched has a record its module cannot satisfy, and wrapping and outside have usable
    // modules and empty records, so only their constants can fail.
    folder.results("key\tresources\n" + compute.key + "\tsb[c0+0x48]=s0b2\n" + vertex.key + "\t\n" +
                   mismatched.key + "\tcb3=s0b1\n" + wrapping.key + "\t\n" + outside.key + "\t\n");
    auto comp_words = qorn_test::glsl(kCompute, "comp", qorn_test::SpvEnv::v13);
    auto vert_words = qorn_test::glsl(kVertex, "vert", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(comp_words.empty());
    ASSERT_FALSE(vert_words.empty());
    folder.spv(compute.key, comp_words);
    folder.spv(vertex.key, vert_words);
    folder.spv(mismatched.key, vert_words);
    folder.spv(wrapping.key, vert_words);
    folder.spv(outside.key, vert_words);
    // The setting names the folder, so it has to be in place before shader_cache_instance is
    // called for the open cache.
    zelk::set_setting("nvn", "shader_cache", folder.dir.string());
    ShaderCache& cache = shader_cache_instance();
    ASSERT_TRUE(cache.cache_open);

    ShaderInfo* c = load_shader(cache, compute.code_address, compute.control_address);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->stage, zelk::gfx::spirv::STAGE_COMPUTE);
    EXPECT_EQ(c->workgroup[0], 8u);
    EXPECT_EQ(c->workgroup[1], 1u);
    EXPECT_EQ(c->workgroup[2], 1u);
    EXPECT_EQ(c->constants, std::vector<uint8_t>(compute.code.begin() + 0x20, compute.code.begin() + 0x30));
    // A repeated load returns the same pointer, so the shader is built and published only once.
    // The counts further down rely on this.
    EXPECT_EQ(load_shader(cache, compute.code_address, compute.control_address), c);
    ShaderInfo* v = load_shader(cache, vertex.code_address, vertex.control_address);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->workgroup[0], 1u);
    // The total is 1 because the line is written at the first load; the vertex shader's load
    // follows within the 10 seconds and adds no second line.
    EXPECT_TRUE(log.has("shader loads by the game: 1 (+1 in the last 10 s)"));
    EXPECT_EQ(log.count("shader loads by the game:"), 1u); // at most once per 10 s

    struct Fail {
        GameShader* shader;
        std::string reason;
    } fails[] = {{&missing, "no usable " + folder.dir.string() + "/" + missing.key + ".spv"},
                 {&mismatched, "resources record does not match the SPIR-V"},
                 {&wrapping, "constant data outside the code block"},
                 {&outside, "constant data outside the code block"}};
    // The second attempt must fail like the first but stay silent. The count looks for the key
    // with its message prefix, so a repeat under another reason would be noticed too.
    for (const Fail& f : fails) {
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(load_shader(cache, f.shader->code_address, f.shader->control_address), nullptr);
        EXPECT_EQ(log.count("shader " + f.shader->key + " (code"), 1u) << f.reason;
        EXPECT_TRUE(log.has(f.reason)) << f.reason;
    }
    // Two shaders loaded, compute and vertex, and four failed. The repeated calls raise none of
    // these counts, and the compute shader's second load does not read its file again.
    EXPECT_EQ(qorn_test::gauge("nvn.shaders.loaded"), 2);
    EXPECT_EQ(qorn_test::gauge("nvn.shaders.missing"), 4);
    EXPECT_EQ(cache.load_stats.by_source[kSpvFile].load(), 2u);

    // By key, for the pipeline side: no control section, no messages.
    ShaderInfo* by_key = shader_for_key(cache, vertex.key);
    ASSERT_NE(by_key, nullptr);
    EXPECT_EQ(by_key->stage, zelk::gfx::spirv::STAGE_VERTEX);
    // Lookups by key give a stable pointer as well, and a text that is not a key yields null just
    // as a missing shader does.
    EXPECT_EQ(shader_for_key(cache, vertex.key), by_key);
    EXPECT_EQ(shader_for_key(cache, missing.key), nullptr);
    EXPECT_EQ(shader_for_key(cache, "../../etc/passw"), nullptr);
}

// A .spv that is a folder, a device or has a damaged header never reaches a driver: the load fails
// with the file named (a folder ended in std::terminate, a bound of 0x7FFFFFFF crashed the driver).
TEST_F(ShaderLoad, DamagedOrNonFileModulesAreRefusedByName) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    GameShader folder_shader(11), device_shader(12), bound_shader(13), good_shader(14);
    CacheFolder folder("refused");
    folder.results("key\tresources\n" + folder_shader.key + "\t\n" + device_shader.key + "\t\n" +
                   bound_shader.key + "\t\n" + good_shader.key + "\t\n");
    auto words = qorn_test::glsl(kVertex, "vert", qorn_test::SpvEnv::v13);
    ASSERT_FALSE(words.empty());
    // The folder bears the module's exact file name, so testing that the path exists is not enough
    // to reject it.
    fs::create_directories(folder.dir / (folder_shader.key + ".spv"));
    // Reading /dev/zero never reaches an end, so a loader that tried to read the whole file would
    // not return.
    fs::create_symlink("/dev/zero", folder.dir / (device_shader.key + ".spv"));
    auto damaged = words;
    // Word 3 of a SPIR-V header is the id bound. The rest of the module is an unchanged copy, so
    // the bound alone must cause the refusal: 0x7FFFFFFF is 2147483647, far above the limit of
    // 4194303.
    damaged[3] = 0x7FFFFFFF;
    folder.spv(bound_shader.key, damaged);
    folder.spv(good_shader.key, words);
    zelk::set_setting("nvn", "shader_cache", folder.dir.string());
    ShaderCache& cache = shader_cache_instance();
    ASSERT_TRUE(cache.cache_open);
    EXPECT_EQ(load_shader(cache, folder_shader.code_address, folder_shader.control_address), nullptr);
    EXPECT_TRUE(log.has(folder_shader.key + ".spv is a folder; not read")) << log.text();
    EXPECT_EQ(load_shader(cache, device_shader.code_address, device_shader.control_address), nullptr);
    EXPECT_TRUE(log.has(device_shader.key + ".spv is a device; not read")) << log.text();
    EXPECT_EQ(load_shader(cache, bound_shader.code_address, bound_shader.control_address), nullptr);
    // The refusal names the file as well as the key.
    EXPECT_TRUE(log.has("shader " + bound_shader.key + " (code 0x") &&
                log.has("id bound 2147483647 is past the limit of 4194303: " +
                        (folder.dir / (bound_shader.key + ".spv")).string() + " is not used"))
        << log.text();
    // The intact module comes last to show that the three refusals leave the cache usable.
    EXPECT_NE(load_shader(cache, good_shader.code_address, good_shader.control_address), nullptr);
}

TEST_F(ShaderLoad, ProgramsLinkWhenEveryStageHasATranslation) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC);
    GameShader vertex(10), missing(11);
    CacheFolder folder("program");
    folder.results("key\tresources\n" + vertex.key + "\t\n");
    folder.spv(vertex.key, qorn_test::glsl(kVertex, "vert", qorn_test::SpvEnv::v13));
    zelk::set_setting("nvn", "shader_cache", folder.dir.string());
    // These 64 bytes play the game's program object. Its address is the handle that a Program is
    // attached to, and the calls below find the Program through it.
    std::vector<uint8_t> handle(64);
    uint64_t h = reinterpret_cast<uint64_t>(handle.data());
    attach_obj(h, new Program());
    Program* p = handle_obj<Program>(h);

    StageAddresses ok[] = {{vertex.code_address, vertex.control_address}};
    EXPECT_TRUE(set_program_shaders(h, 1, ok));
    EXPECT_TRUE(p->linked);
    EXPECT_EQ(p->stage_keys[0], key_number(vertex.key));
    ASSERT_NE(p->stage_shaders[0], nullptr);
    // Without a running GPU side the pipelines are not asked for anything.
    EXPECT_GE(program_link_calls(3), 1u);
    EXPECT_EQ(program_link_calls(1), 0u);
    EXPECT_EQ(program_link_calls(2), 0u);

    StageAddresses with_missing[] = {{vertex.code_address, vertex.control_address},
                                     {missing.code_address, missing.control_address}};
    // The return value and the link state are separate: the call is accepted, but linked turns
    // false and missing_blocks names the key without a translation. The generation is 2 because
    // this is the second accepted set of shaders.
    EXPECT_TRUE(set_program_shaders(h, 2, with_missing)); // unlinked is accepted by default
    EXPECT_FALSE(p->linked);
    EXPECT_EQ(std::string(p->missing_blocks), missing.key);
    EXPECT_EQ(p->shaders_generation, 2u);
    EXPECT_TRUE(log.has("no translated shader for block " + missing.key));

    StageAddresses null_stage[] = {{vertex.code_address, 0}};
    EXPECT_FALSE(set_program_shaders(h, 1, null_stage));
    EXPECT_TRUE(log.has("a stage has no code or control address"));
    // No stages at all is a valid program and sets linked again, and the array pointer may then be
    // null. With a count of 1, a null array is refused.
    EXPECT_TRUE(set_program_shaders(h, 0, nullptr));
    EXPECT_TRUE(p->linked);
    EXPECT_FALSE(set_program_shaders(h, 1, nullptr));
    // The 24-byte form: 7 stages are refused with a warning; 0 stages link.
    // The stage array is the game's: guest memory (an array elsewhere is refused).
    const uint64_t host_ext[3] = {vertex.code_address, vertex.control_address, 0};
    EXPECT_FALSE(set_program_shaders_ext(h, 1, reinterpret_cast<uint64_t>(host_ext)));
    // The buffer has room for 7 entries of three 64-bit words, 168 bytes, so the call with 7
    // stages is refused for its count and not for an array that runs past the mapping. Only the
    // first entry is filled, which is enough for the call with 1 stage.
    std::vector<uint8_t> ext_bytes(3 * 7 * 8, 0);
    std::memcpy(ext_bytes.data(), host_ext, sizeof host_ext);
    const uint64_t ext = map_bytes(ext_bytes);
    EXPECT_FALSE(set_program_shaders_ext(h, 7, ext));
    EXPECT_TRUE(log.has("nvnProgramSetShadersExt: 7 stages (at most 6)"));
    EXPECT_FALSE(set_program_shaders_ext(h, -1, ext));
    EXPECT_TRUE(set_program_shaders_ext(h, 1, ext));
    EXPECT_TRUE(p->linked);
    EXPECT_TRUE(set_program_shaders_ext(h, 0, 0));
    // This buffer never had a Program attached, so even an empty set of stages is refused.
    std::vector<uint8_t> other(64);
    EXPECT_FALSE(set_program_shaders(reinterpret_cast<uint64_t>(other.data()), 0, nullptr));
    detach_obj(h);
}

TEST_F(ShaderLoad, EditedModulesFollowTheSettingAndTheGpu) {
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    auto vert_words = qorn_test::glsl(kVertex, "vert", qorn_test::SpvEnv::v13);
    auto comp_words = qorn_test::glsl(kCompute, "comp", qorn_test::SpvEnv::v13);
    const std::string a = "aaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbb", stray = "cccccccccccccccc";
    // The setting outranks the GPU: "Yes" is tried with the vendor for which "auto" says no, and
    // "OFF" with the one for which it says yes. "auto" uses the edits for 0x10DE but not for
    // 0x1002 or for vendor 0. The mixed spelling shows that upper and lower case are both
    // accepted.
    struct Case {
        const char* setting;
        uint32_t vendor;
        bool edited_used;
    } cases[] = {{"Yes", 0x1002, true},
                 {"OFF", 0x10DE, false},
                 {"auto", 0x1002, false},
                 {"auto", 0x10DE, true},
                 {"auto", 0, false}};
    for (const Case& c : cases) {
        CacheFolder folder("edited");
        fs::path edited = folder.dir.parent_path() / "edited";
        fs::create_directories(edited);
        folder.results("key\tresources\n" + a + "\t\n" + b + "\t\n");
        folder.spv(a, vert_words);
        folder.spv(b, vert_words);
        // The edit of a is a compute module in place of a vertex one, so the number of bytes
        // returned tells which file was read. The edit of b is shorter than the five-word SPIR-V
        // header, and stray has no record in results.tsv.
        qorn_test::write_words(edited / (a + ".spv"), comp_words);
        qorn_test::write_words(edited / (b + ".spv"), {0x07230203u, 0, 0, 0}); // 16 bytes
        qorn_test::write_words(edited / (stray + ".spv"), comp_words);
        // Setting and vendor are both set before the cache is opened, because edited_names is
        // already filtered when the open returns.
        zelk::set_setting("nvn", "edited_shaders", c.setting);
        zelk::gfx::set_gpu_vendor(c.vendor);
        auto cache = make_shader_cache();
        ASSERT_TRUE(open_shader_cache(*cache, folder.dir.string()));
        EXPECT_EQ(cache->edited_names.count(stray), 0u);
        std::vector<uint8_t> bytes;
        // source starts with a value the call should not give, so the check below proves that it
        // was written. An edited module counts as kSpvFile, just like a translated one.
        LoadSource source = kPreloaded;
        ASSERT_TRUE(use_edited_shader(*cache, a, bytes, &source));
        EXPECT_EQ(source, kSpvFile);
        EXPECT_EQ(bytes.size(), (c.edited_used ? comp_words : vert_words).size() * 4) << c.setting;
        ASSERT_TRUE(use_edited_shader(*cache, b, bytes, &source));
        EXPECT_EQ(bytes.size(), vert_words.size() * 4); // the broken edit falls back
    }
    // Only the "auto" case with vendor 0x1002 gives this notice. The broken edit of b is reported
    // twice because two of the five cases use edits at all: "Yes", and "auto" with 0x10DE.
    EXPECT_EQ(log.count("edited shaders: not used on this GPU (vendor 1002"), 1u);
    EXPECT_EQ(log.count("is not a SPIR-V module; the translated shader is used"), 2u);
}

// A shader without a translation leaves its code block, its control section and one manifest line
// in the dump folder, all named by its key. Loading it again must add nothing.
TEST_F(ShaderLoad, MissingShadersAreDumpedOnce) {
    fs::path dumps = qorn_test::scratch_dir("dumps") / "out";
    zelk::set_setting("nvn", "dump_missing", dumps.string());
    CacheFolder folder("dump");
    folder.results("key\tresources\n");
    auto cache = make_shader_cache();
    ASSERT_TRUE(open_shader_cache(*cache, folder.dir.string()));
    // A compact section is dumped with its stated length, but with at least 216 bytes and at most
    // what is mapped: 100 gives 216, 400 stays 400, and 1000000 gives the 512 bytes of the buffer.
    // The long layout is written as its full 2176 bytes.
    struct Case {
        uint32_t version, dump_size, written;
        const char* stage;
    } cases[] = {{201, 100, 216, "compute"},
                 {201, 400, 400, "compute"},
                 {200, 0, 2176, "compute"},
                 {201, 1000000, 512, "compute"}};
    std::vector<std::unique_ptr<GameShader>> shaders;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ControlFields f;
        f.version = cases[i].version;
        f.dump_size = cases[i].dump_size;
        f.nvn_stage = 5;
        // A seed for each case gives each shader its own bytes and so its own key; with equal keys
        // the later cases would not be dumped.
        shaders.push_back(std::make_unique<GameShader>(100 + uint32_t(i), f));
        GameShader& s = *shaders.back();
        for (int k = 0; k < 2; ++k)
            EXPECT_EQ(load_shader(*cache, s.code_address, s.control_address), nullptr);
        // The helper's block.bin goes into the parent folder, so the dump folder holds only what
        // the loader wrote.
        EXPECT_EQ(sha1sum16(s.code, dumps.parent_path()), s.key);
        fs::path code = dumps / ("code_" + s.key + ".bin"), ctrl = dumps / ("ctrl_" + s.key + ".bin");
        // Hashing the dumped file must give the key back, which proves that the whole block was
        // written unchanged.
        EXPECT_EQ(qorn_test::run("sha1sum " + code.string() + " | cut -c1-16"), s.key + "\n");
        // The stated length is capped to the mapped bytes (the section is 512 bytes here).
        EXPECT_EQ(fs::file_size(ctrl), cases[i].written) << i;
    }
    std::ifstream in(dumps / "manifest.tsv");
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    // One header and one line for each of the four shaders, although each was loaded twice.
    ASSERT_EQ(lines.size(), 1 + std::size(cases));
    EXPECT_EQ(lines[0].rfind("id\tstage\tcode_off\tcode_size", 0), 0u);
    // 0x40 is the 64-byte code block and 0xd8 the 216 bytes written for the first case's control
    // section, so the manifest gives the dumped length and not the stated 100.
    EXPECT_EQ(lines[1], "run_" + shaders[0]->key + "\tcompute\t0x0\t0x40\t0x0\t0xd8\t0x0\t0x0\t0x0\t0x0\t" +
                            shaders[0]->key + "\tcode_" + shaders[0]->key + ".bin\tctrl_" + shaders[0]->key +
                            ".bin");
}
