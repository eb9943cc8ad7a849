// The ASTC storage policy on fake device facts, the settings readings, the texture cache's
// names, keys and header check (against files the tests write and the xxhsum program), the
// cached-format lookup, and the cache bookkeeping.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_dump.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/support/gpu_support.h"
#include "support/child_case.h"

#include <gtest/gtest.h>

#include <xxhash.h>

using namespace zelk::nvn;
using gputest::ScopedSettings;

namespace {
// Heap sizes in the facts are bytes, while the decision's log line prints them in GiB with one
// decimal: 7 * kGiB reads "7.0 GiB".
constexpr uint64_t kGiB = 1ull << 30;

// Writes magic at byte 0, version at 4, key at 8 and format at 16, and leaves bytes 20 to 27 zero.
// A length below 28 cuts the header short; one above 28 would read past h. An existing file is
// replaced, so tests can rewrite the same path.
void write_cache_header(const std::string& path, const char* magic, uint32_t version, uint64_t key,
                        uint32_t format, size_t length = 28) {
    // Cache files lie in a subfolder named after the key, which opening a stream would not create.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    uint8_t h[28] = {};
    std::memcpy(h, magic, 4);
    std::memcpy(h + 4, &version, 4);
    std::memcpy(h + 8, &key, 8);
    std::memcpy(h + 16, &format, 4);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and can be read as soon as the function returns.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(h), std::streamsize(length));
}
} // namespace

TEST(AstcPolicy, StorageDecisionTable) {
    // Each set of facts below changes one fact of its parent, so a different decision can only
    // come from that fact. The three that rule BC1 out start from the 6 GiB card, which would get
    // BC1; the integrated one starts from the 7 GiB card, which would not.
    const AstcBcFacts discrete7{7 * kGiB, false, false, true, true};
    AstcBcFacts discrete6 = discrete7;
    discrete6.largest_local_heap = 6 * kGiB;
    AstcBcFacts native6 = discrete6;
    native6.native_astc = true;
    AstcBcFacts no_encoder = discrete6;
    no_encoder.bc1_encoder = false;
    AstcBcFacts no_bc1 = discrete6;
    no_bc1.bc1_sampleable = false;
    AstcBcFacts integrated = discrete7;
    integrated.integrated = true;
    // A null line leaves the text unchecked. The "yes" rows show that an unknown value warns and
    // is then treated as auto: BC1 at 6 GiB, BC7 at 7 GiB. The "bc1" row on native6 shows that
    // even an explicit request gives way to a GPU that samples ASTC itself.
    struct Case {
        const char* value;
        AstcBcFacts facts;
        bool bc1, warned;
        const char* line;
    } cases[] = {
        {"auto", discrete7, false, false,
         "ASTC storage: BC7 ([gfx] astc_bc = auto; discrete GPU, video memory heap 7.0 GiB)"},
        {"auto", discrete6, true, false,
         "ASTC storage: BC1 for opaque textures, BC7 for the rest ([gfx] astc_bc = auto; discrete GPU, video "
         "memory heap 6.0 GiB): "
         "opaque ASTC textures take half the video memory, at some loss in smooth gradients"},
        {"auto", integrated, true, false, nullptr},
        {"auto", native6, false, false,
         "ASTC storage: BC7 ([gfx] astc_bc = auto; discrete GPU, video memory heap 6.0 GiB) (the GPU samples "
         "ASTC: nothing is transcoded)"},
        {"auto", no_encoder, false, false,
         "ASTC storage: BC7 ([gfx] astc_bc = auto; discrete GPU, video memory heap 6.0 GiB) (this build has "
         "no BC1 encoder: rgbcx was not found)"},
        {"auto", no_bc1, false, false,
         "ASTC storage: BC7 ([gfx] astc_bc = auto; discrete GPU, video memory heap 6.0 GiB) (the GPU does "
         "not sample BC1)"},
        {"BC1", discrete7, true, false, nullptr},
        {"bc1", native6, false, false, nullptr},
        {"off", discrete6, false, false,
         "ASTC storage: BC7 ([gfx] astc_bc = off; discrete GPU, video memory heap 6.0 GiB)"},
        {"bc7", integrated, false, false, nullptr},
        {"0", discrete6, false, false, nullptr},
        {"yes", discrete6, true, true, nullptr},
        {"yes", discrete7, false, true,
         "ASTC storage: BC7 ([gfx] astc_bc = auto; discrete GPU, video memory heap 7.0 GiB)"},
    };
    for (const Case& c : cases) {
        const AstcBcDecision d = decide_astc_bc(c.value, c.facts);
        EXPECT_EQ(d.bc1, c.bc1) << c.value << " " << d.line;
        EXPECT_EQ(d.warned, c.warned) << c.value;
        if (c.line) {
            EXPECT_EQ(d.line, c.line);
        }
    }
}

TEST(AstcPolicy, LavapipeFactsComeFromFormatQueries) {
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    const AstcBcFacts f = astc_bc_facts(*device);
    EXPECT_FALSE(f.native_astc); // lavapipe does not sample ASTC
    EXPECT_TRUE(f.bc1_sampleable);
    EXPECT_TRUE(f.bc1_encoder); // ours
    EXPECT_TRUE(decide_astc_bc("bc1", f).bc1) << "lavapipe samples BC1 and the build encodes it";
    EXPECT_FALSE(f.integrated); // a CPU device counts as discrete
    EXPECT_GT(f.largest_local_heap, 0u);
    // Read after the format queries and before the device is released, so that messages the
    // queries raised are counted.
    const zelk::gfx::ValidationStats v = zelk::gfx::validation_stats(*device);
    EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
    vktest::release(device);
}

TEST(AstcPolicy, QualityReadings) {
    // An empty value and an unknown one both give fast; only the warn flag tells them apart.
    struct Q {
        const char* value;
        AstcQuality want;
        bool warn;
    } qs[] = {{"fast", kAstcFast, false},
              {"HIGH", kAstcHigh, false},
              {"uncompressed", kAstcUncompressed, false},
              {"RGBA8", kAstcUncompressed, false},
              {"", kAstcFast, false},
              {"medium", kAstcFast, true}};
    for (const Q& q : qs) {
        // A fresh flag for each row, so that a warning cannot carry over from the row before.
        bool warn = false;
        EXPECT_EQ(parse_astc_quality(q.value, &warn), q.want) << q.value;
        EXPECT_EQ(warn, q.warn) << q.value;
    }
    // Both ends and the middle of the accepted range come back unchanged, and the warning pointer
    // may be null for them.
    for (int64_t v : {0, 3, 6})
        EXPECT_EQ(parse_bc7_quality(v, nullptr), int(v));
    // One step outside either end. The result is the default 1, not the nearest bound: 7 does not
    // become 6, nor -1 become 0.
    for (int64_t v : {7, -1}) {
        bool warn = false;
        EXPECT_EQ(parse_bc7_quality(v, &warn), 1);
        EXPECT_TRUE(warn);
    }

    // Opened before the settings are read, so that the warnings land in this log.
    const auto log = vktest::open_test_log();
    {
        // Each setting is read twice below because the two differ in how often they warn:
        // astc_quality once, bc7_quality at each read.
        ScopedSettings s{{"gfx", "astc_quality", "medium"}, {"nvn", "bc7_quality", "7"}};
        EXPECT_EQ(read_astc_quality(), kAstcFast);
        EXPECT_EQ(read_astc_quality(), kAstcFast);
        EXPECT_EQ(read_bc7_quality(), 1);
        EXPECT_EQ(read_bc7_quality(), 1);
    }
    const std::string text = vktest::log_text(log);
    const std::string once = "[gfx] astc_quality 'medium' is not fast, high or uncompressed: using fast";
    const size_t first = text.find(once);
    // Has to stop the test here: npos + 1 wraps to 0, and the search for a second warning would
    // start over from the beginning.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(once, first + 1), std::string::npos) << "warned once";
    const std::string every = "[nvn] bc7_quality 7 is outside 0..6: using 1";
    const size_t a = text.find(every);
    ASSERT_NE(a, std::string::npos);
    EXPECT_NE(text.find(every, a + 1), std::string::npos) << "warned at every read";

    // Lookup levels: high quality below the floor looks up the floor first.
    int levels[2] = {};
    {
        ScopedSettings s{{"nvn", "bc7_quality", "1"}};
        // The floor for high quality is 3. A setting of 1 lies below it, so the levels are 3, then
        // 1; fast uses the setting alone, and a setting of 4 is already above the floor and stands
        // alone too.
        EXPECT_EQ(bc7_quality_levels(kAstcHigh, levels), 2);
        EXPECT_EQ(levels[0], 3);
        EXPECT_EQ(levels[1], 1);
        EXPECT_EQ(bc7_quality_levels(kAstcFast, levels), 1);
        EXPECT_EQ(levels[0], 1);
    }
    {
        ScopedSettings s{{"nvn", "bc7_quality", "4"}};
        EXPECT_EQ(bc7_quality_levels(kAstcHigh, levels), 1);
        EXPECT_EQ(levels[0], 4);
    }
}

TEST(TextureCache, NamesAndHeaderCheck) {
    // The subfolder is the key's top byte in hex. Leading zeros are kept in both parts, so this
    // key goes to folder 00 and its name has all 16 digits.
    EXPECT_EQ(bc7_cache_path("cache", 0x00ab0123456789cdull), "cache/00/00ab0123456789cd.bc7");
    EXPECT_EQ(bc7_cache_path("", 1), "");
    {
        // With a null value the setting falls back to its default folder, bc7_cache.
        ScopedSettings s{{"nvn", "bc7_cache", nullptr}};
        EXPECT_EQ(bc7_cache_file(0xfe00000000000001ull), "bc7_cache/fe/fe00000000000001.bc7");
    }
    const auto dir = astc_test::scratch("peek");
    const uint64_t key = 0x1234567890abcdefull;
    const std::string path = bc7_cache_path(dir.string(), key);
    // The first row is a good header; each later row spoils one thing: magic, version, key, or a
    // length one byte short. A want of 0 means the header is refused.
    struct Case {
        const char* magic;
        uint32_t version;
        uint64_t key;
        size_t length;
        uint32_t want;
    } cases[] = {
        {"NXB7", 1, key, 28, 131},   {"NXB6", 1, key, 28, 0}, {"NXB7", 2, key, 28, 0},
        {"NXB7", 1, key + 1, 28, 0}, {"NXB7", 1, key, 27, 0},
    };
    for (const Case& c : cases) {
        // Format 131 is written in each row, so a result of 0 comes from the check and not from
        // the file's format field.
        write_cache_header(path, c.magic, c.version, c.key, 131, c.length);
        EXPECT_EQ(peek_cache_format(path, key), c.want)
            << c.magic << " v" << c.version << " length " << c.length;
    }
    // The good header came first and four refused ones followed for the same key, so a refused
    // header does not erase what was noted.
    EXPECT_EQ(cached_format(key), 131u) << "a good header is noted";
    EXPECT_EQ(peek_cache_format((dir / "missing.bc7").string(), key), 0u);
    EXPECT_EQ(peek_cache_format(dir.string(), key), 0u) << "a folder is not a file";
}

TEST(TextureCache, SourceHashEqualsXxhsum) {
    const auto dir = astc_test::scratch("hash");
    // XXH64 works in 32-byte stripes. 100003 is 3125 * 32 + 3, so the bytes left after the last
    // full stripe are hashed too.
    std::vector<uint8_t> data(100003);
    // i * 31 alone would repeat every 256 bytes; the shifted term makes each repeat differ from
    // the one before.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 31 + (i >> 7));
    std::ofstream(dir / "d.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    FILE* p = popen(("xxhsum -H64 " + (dir / "d.bin").string()).c_str(), "r");
    ASSERT_TRUE(p);
    char line[256] = {};
    ASSERT_TRUE(fgets(line, sizeof line, p));
    pclose(p);
    AstcSource s;
    s.data = data.data();
    s.size = data.size();
    uint64_t h = 0;
    ASSERT_TRUE(source_content_hash(s, &h));
    // 16 hex digits and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
    // xxhsum prints the digest first and the file name after it. The digest is zero-padded to 16
    // digits, hence the %016llx above.
    EXPECT_EQ(std::string(line).substr(0, 16), hex) << line;
    // Without a host copy the piecewise hash stands in; without either there is none.
    AstcSource pieces;
    pieces.has_pieces = true;
    pieces.piece_hash = 77;
    ASSERT_TRUE(source_content_hash(pieces, &h));
    EXPECT_EQ(h, 77u);
    EXPECT_FALSE(source_content_hash(AstcSource{}, &h));
}

TEST(TextureCache, NoteCacheFormatCountsNonBc7Keys) {
    // The count is shared by the whole process and other tests note formats as well, so the steps
    // are measured from its present value.
    const uint32_t start = non_bc7_cache_entries();
    const uint64_t k = 0xabcdef0000000001ull;
    // The steps build on each other and their order matters: count is the total after the step,
    // not the step's own change. Key k goes from BC1 (1) to BC7 (0) to RGBA8 (1), then k + 1 adds
    // a second entry.
    struct Step {
        uint64_t key;
        uint32_t format;
        int count; // relative to the start
    } steps[] = {
        {k, 0, 0},       // format 0 is ignored
        {k, 131, 1},     // BC1: one more
        {k, 131, 1},     // the same again: nothing
        {k, 146, 0},     // now BC7: one less
        {k, 145, 0},     // BC7 to BC7: nothing
        {k, 37, 1},      // RGBA8
        {k + 1, 141, 2}, // another key, BC5
        {k + 2, 145, 2}, // BC7 keys are not counted
    };
    for (const Step& s : steps) {
        note_cache_format(s.key, s.format);
        // The unsigned difference is turned into an int, so a count that fell below the start
        // shows as a negative number.
        EXPECT_EQ(int(non_bc7_cache_entries() - start), s.count)
            << std::hex << s.key << " " << std::dec << s.format;
    }
    // The last format noted for a key wins; a key that was never noted gives 0.
    EXPECT_EQ(cached_format(k), 37u);
    EXPECT_EQ(cached_format(k + 3), 0u);
}

// The non-default storage format found in cache files the test writes.
TEST(TextureCache, CachedStorageFormat) {
    const auto dir = astc_test::scratch("storage");
    TextureDesc desc;
    desc.target = kTarget2D;
    desc.format = 121; // ASTC 4x4
    desc.width = 64;
    desc.height = 64;
    desc.depth = 1;
    desc.levels = 1;
    const TextureLayout layout = compute_texture_layout(desc);
    ASSERT_TRUE(layout.valid);
    std::vector<uint8_t> data(layout.storage_size);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 13);
    AstcSource src;
    src.data = data.data();
    src.size = data.size();
    src.desc = desc;
    // The variant is a quality level or kCacheVariantBc1, so one texture has a separate key and
    // file for each way of storing it.
    auto key = [&](int variant) { return texture_cache_key(data.data(), data.size(), layout, 121, variant); };
    auto file = [&](int variant) { return bc7_cache_path(dir.string(), key(variant)); };

    // High quality with a setting of 1 makes the lookup try level 3 first and level 1 second; the
    // files below are written to suit that order.
    ScopedSettings s{{"nvn", "bc7_cache", dir.string().c_str()},
                     {"gfx", "astc_quality", "high"},
                     {"nvn", "bc7_quality", "1"}};
    // The first flag allows BC1 and the last allows BC5. A result of 0 stands for BC7, the
    // default.
    EXPECT_EQ(astc_cached_storage_format(src, false, false, false), 0u) << "nothing cached: BC7";
    // Missing under the first lookup level (3), RGBA8 under the second (1).
    write_cache_header(file(1), "NXB7", 1, key(1), 37);
    EXPECT_EQ(astc_cached_storage_format(src, false, false, false), 37u);
    // BC5 only when allowed (the format is not sRGB).
    write_cache_header(file(3), "NXB7", 1, key(3), 141);
    EXPECT_EQ(astc_cached_storage_format(src, false, false, true), 141u);
    EXPECT_EQ(astc_cached_storage_format(src, false, false, false), 37u) << "BC5 not allowed: next level";
    // BC7 under the first level ends the search.
    write_cache_header(file(3), "NXB7", 1, key(3), 145);
    // Level 1 still holds the RGBA8 file, so 0 shows that the search stopped at level 3.
    EXPECT_EQ(astc_cached_storage_format(src, false, false, false), 0u);
    // BC1 allowed: the BC1 entry answers; without it the alpha analysis decides.
    write_cache_header(file(kCacheVariantBc1), "NXB7", 1, key(kCacheVariantBc1), 131);
    // The BC7 file under level 3 is still there, so the BC1 entry takes precedence over it once
    // BC1 is allowed.
    EXPECT_EQ(astc_cached_storage_format(src, true, false, false), 131u);
    // The same BC1 file is on disk, but it no longer answers for a texture whose data the host has
    // edited.
    src.host_edited = true;
    EXPECT_EQ(astc_cached_storage_format(src, true, false, false), 0u);
    src.host_edited = false;
    {
        ScopedSettings u{{"gfx", "astc_quality", "uncompressed"}};
        // The BC7 file under level 3, which gave 0 at high quality, has no say when the quality is
        // uncompressed.
        EXPECT_EQ(astc_cached_storage_format(src, false, false, false), 37u);
    }
    // Without the host's bytes the answer is 0, even with BC1 allowed and a BC1 file present.
    AstcSource none = src;
    none.data = nullptr;
    EXPECT_EQ(astc_cached_storage_format(none, true, false, false), 0u);
    // The key is the published XXH64 of the data seeded with that of the layout record.
    uint8_t record[80] = {};
    // Ten 64-bit words, 80 bytes in all, with the format second and the variant last (3, to match
    // key(3)). Changing a word or its place changes the keys, and cache files already on disk
    // would no longer be found.
    const uint64_t words[10] = {1, 121, 64, 64, 1, 1, 1, layout.levels[0].gob_block_height, 0, 3};
    for (int w = 0; w < 10; ++w)
        std::memcpy(record + w * 8, &words[w], 8);
    EXPECT_EQ(key(3), XXH64(data.data(), data.size(), XXH64(record, 80, 0)));
}

// An ASTC texture from astcenc: opaque or not, as its texels are. With BC1 allowed, an opaque
// texture is stored as BC1 and one with alpha that follows it as BC7 (the decision is per texture).
TEST(TextureCache, OpacityScanOfAstcencBlocks) {
    const auto dir = astc_test::scratch("opacity");
    astc_test::draw_images(dir, {"64x64"});
    ScopedSettings s{{"nvn", "bc7_cache", ""}, {"gfx", "astc_quality", "high"}};
    // Opaque comes round again after alpha to show that one texture's result does not stick to the
    // next.
    for (const char* kind : {"opaque", "alpha", "opaque"}) {
        SCOPED_TRACE(kind);
        const bool opaque = std::string(kind) == "opaque";
        const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
        ASSERT_TRUE(
            astc_test::astcenc_round(dir / (std::string(kind) + "_64x64.tga"), astc, ktx, "4x4", false));
        const auto f = astc_test::read_astc(astc);
        AstcSource src;
        src.desc.target = kTarget2D;
        src.desc.format = 121; // ASTC 4x4: 16x16 blocks fill the block-linear storage exactly
        src.desc.width = src.desc.height = 64;
        src.desc.depth = src.desc.levels = 1;
        src.data = f.blocks.data();
        src.size = f.blocks.size();
        // Both sides are 16 * 16 blocks of 16 bytes, 4096 in all. astcenc's plain row order can
        // stand in for the block-linear order because whether all texels are opaque does not
        // depend on where the blocks lie.
        ASSERT_EQ(compute_texture_layout(src.desc).storage_size, src.size);
        EXPECT_EQ(astc_cached_storage_format(src, true, false, false), opaque ? 131u : 0u);
    }
}

// [nvn] dump_astc (read once per process, so each reading runs in a child): level 0 of an
// astcenc-made texture is written under its name as the raw blocks, once; [nvn] dump_astc_w
// keeps only textures of that width.
TEST(AstcDump, LevelZeroIsWrittenOnceAndOnlyAtTheChosenWidth) {
    const auto dir = astc_test::scratch("dump");
    astc_test::draw_images(dir, {"96x64"});
    const auto astc = dir / "t.astc", ktx = dir / "t.ktx";
    ASSERT_TRUE(astc_test::astcenc_round(dir / "opaque_96x64.tga", astc, ktx, "8x8", false));
    const auto file = astc_test::read_astc(astc);
    auto texture_of = [](uint32_t id, uint32_t width) {
        Ref<Texture> t = Ref<Texture>::adopt(new Texture);
        t->id = id;
        t->desc.target = kTarget2D;
        t->desc.format = 128; // ASTC 8x8
        t->desc.width = width;
        t->desc.height = 64;
        t->desc.depth = t->desc.levels = 1;
        return t;
    };
    // Width 0 sets no filter; 256 lets only the wide texture through.
    for (const char* width : {"0", "256"}) {
        SCOPED_TRACE(width);
        // Each reading has its own folder, so a file left by the first child can neither block nor
        // satisfy the second.
        const auto folder = dir / (std::string("dump_w") + width);
        const qorn_test::ChildExit e = qorn_test::run_child_case(std::string("dump_w") + width, [&] {
            ScopedSettings s{{"nvn", "dump_astc", folder.string().c_str()}, {"nvn", "dump_astc_w", width}};
            const Ref<Texture> narrow = texture_of(7, 96), wide = texture_of(8, 256);
            const TextureLayout nl = compute_texture_layout(narrow->desc),
                                wl = compute_texture_layout(wide->desc);
            std::vector<uint8_t> zeros(size_t(wl.levels[0].linear_size));
            int code = 0;
            // The child reports through its exit code, one bit per dump written. At width 0 the
            // first and third calls write and the second finds its file already there, giving 1 |
            // 4 = 5; at width 256 only the third writes, giving 4.
            if (dump_astc_level0(*narrow, nl, file.blocks.data(), file.blocks.size(), 0x1234)) code |= 1;
            if (dump_astc_level0(*narrow, nl, file.blocks.data(), file.blocks.size(), 0x1234))
                code |= 2; // exists
            if (dump_astc_level0(*wide, wl, zeros.data(), zeros.size(), 0)) code |= 4;
            // _exit does not flush C streams, so that is done here. It also skips static
            // destructors, among them the one in scratch() that removes the test folders, which
            // the parent has yet to look into.
            std::fflush(nullptr);
            _exit(code);
        });
        const bool any = std::string(width) == "0";
        EXPECT_EQ(e.code, any ? 1 | 4 : 4);
        // The name carries the texture's id, the hash padded to 16 hex digits, the image size and
        // the block size.
        const auto narrow = folder / "astc_t7_0000000000001234_96x64_8x8_0.bin";
        EXPECT_EQ(std::filesystem::exists(narrow), any);
        if (any) {
            // The dump has no header: it equals the blocks that read_astc returned after dropping
            // the .astc file's 16 header bytes.
            EXPECT_EQ(astc_test::read_bytes(narrow), file.blocks);
        }
        EXPECT_TRUE(std::filesystem::exists(folder / "astc_t8_0000000000000000_256x64_8x8_0.bin"));
    }
}
