// The texture cache's NXB7 files: written and read back, the header and key checked by
// Python's struct and xxhash modules, and the size, mismatch and failed-write cases.
#include "astc_tool_support.h"
#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture_cache_file.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "gfx/support/gpu_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace zelk::nvn;
namespace fs = std::filesystem;

namespace {

TextureLayout bc1_layout(int32_t w, int32_t h, int32_t levels, int32_t layers) {
    TextureDesc desc;
    desc.target = layers > 1 ? kTarget2DArray : kTarget2D;
    desc.format = 65; // RGB_DXT1
    desc.width = w;
    desc.height = h;
    desc.depth = layers;
    desc.levels = levels;
    return compute_texture_layout(desc);
}

CacheContent content_for(const TextureLayout& layout, uint32_t format, uint32_t block_bytes) {
    CacheContent c;
    c.format = format;
    c.layers = layout.layer_count;
    c.levels = block_level_table(layout, block_bytes);
    const uint64_t n = c.levels.empty() ? 0 : c.levels.back().offset + c.levels.back().size;
    for (uint64_t i = 0; i < n; ++i)
        c.data.push_back(uint8_t(i * 7 + 3));
    return c;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
std::vector<uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
bool has_temp_files(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().string().find(".tmp.") != std::string::npos) return true;
    return false;
}

} // namespace

TEST(CacheFile, LevelTableOfBlockData) {
    const TextureLayout l = bc1_layout(10, 10, 1, 6);
    ASSERT_TRUE(l.valid);
    const auto t = block_level_table(l, 8);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].size, 432u) << "3 x 3 blocks x 8 bytes x 6 layers";
    const auto m = block_level_table(bc1_layout(37, 20, 3, 1), 16);
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[1].offset, m[0].size);
    EXPECT_EQ(m[1].size, 5u * 3 * 16) << "18x10 texels";
    EXPECT_EQ(m[2].offset, m[0].size + m[1].size);
}

// The file as Python's struct reads it, and the key as Python's xxhash recomputes it from the
// 80-byte layout record and the game's data.
TEST(CacheFile, WrittenFileReadsBackAndMatchesPython) {
    const fs::path dir = astc_test::scratch("nxb7");
    const TextureLayout layout = bc1_layout(40, 24, 3, 2);
    ASSERT_TRUE(layout.valid);
    std::vector<uint8_t> guest(layout.storage_size);
    for (size_t i = 0; i < guest.size(); ++i)
        guest[i] = uint8_t(i * 31 + (i >> 8));
    const uint64_t key = texture_cache_key(guest.data(), guest.size(), layout, 65, kCacheVariantBc1);
    const std::string path = bc7_cache_path(dir.string(), key);
    const CacheContent c = content_for(layout, 131, 8);
    ASSERT_TRUE(write_cache_file(path, key, c));
    EXPECT_EQ(cached_format(key), 131u);
    EXPECT_FALSE(has_temp_files(dir));
    write_bytes(dir / "guest.bin", guest);

    const std::string script = R"PY(
import struct, sys, xxhash, os
path, guest, w, h, levels, layers, gobs = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:8])
b = open(path, 'rb').read()
magic, version, key, fmt, nlev, nlay = struct.unpack_from('<4sIQIII', b, 0)
entries = [struct.unpack_from('<IIIQQ', b, 28 + 28 * i) for i in range(nlev)]
end = entries[-1][3] + entries[-1][4]
assert len(b) == 28 + 28 * nlev + end + 8, 'size'
data = b[28 + 28 * nlev:28 + 28 * nlev + end]
assert struct.unpack_from('<Q', b, len(b) - 8)[0] == xxhash.xxh64(data, seed=0).intdigest(), 'checksum'
assert all(entries[i][3] == entries[i - 1][3] + entries[i - 1][4] for i in range(1, nlev)), 'offsets'
record = struct.pack('<10Q', 1, 65, w, h, 1, levels, layers, gobs, 0, 261)
seed = xxhash.xxh64(record, seed=0).intdigest()
want = xxhash.xxh64(open(guest, 'rb').read(), seed=seed).intdigest()
name = '%016x' % want
assert path.endswith(os.path.join(name[:2], name + '.bc7')), 'path'
print(magic.decode(), version, key == want, fmt, nlev, nlay, ' '.join('%dx%dx%d@%d+%d' % e for e in entries))
)PY";
    write_bytes(dir / "check.py", std::vector<uint8_t>(script.begin(), script.end()));
    char args[128];
    std::snprintf(args, sizeof args, " 40 24 3 2 %u", layout.levels[0].gob_block_height);
    const std::string out = run("/usr/bin/python3 " + (dir / "check.py").string() + " " + path + " " +
                                (dir / "guest.bin").string() + args + " 2>&1");
    char want[256];
    std::snprintf(want, sizeof want,
                  "NXB7 1 True 131 3 2 40x24x1@0+%llu 20x12x1@%llu+%llu 10x6x1@%llu+%llu\n",
                  (unsigned long long)c.levels[0].size, (unsigned long long)c.levels[1].offset,
                  (unsigned long long)c.levels[1].size, (unsigned long long)c.levels[2].offset,
                  (unsigned long long)c.levels[2].size);
    EXPECT_EQ(out, want);

    CacheContent back = content_for(layout, 131, 8);
    back.data.clear();
    ASSERT_TRUE(read_cache_file(path, key, back));
    EXPECT_EQ(back.data, c.data);

    // One byte of the game's data, the variant or the pitch changes the key and the name.
    std::vector<uint8_t> edited = guest;
    edited[17] ^= 1;
    EXPECT_NE(texture_cache_key(edited.data(), edited.size(), layout, 65, kCacheVariantBc1), key);
    EXPECT_NE(texture_cache_key(guest.data(), guest.size(), layout, 65, 1), key);
    TextureLayout pitched = layout;
    pitched.block_linear = 0;
    pitched.row_pitch = 256;
    EXPECT_NE(texture_cache_key(guest.data(), guest.size(), pitched, 65, kCacheVariantBc1), key);
}

TEST(CacheFile, BadFilesAreRefusedWithTheirMessages) {
    const fs::path dir = astc_test::scratch("nxb7bad");
    const auto log = vktest::open_test_log();
    const TextureLayout layout = bc1_layout(16, 16, 2, 1);
    const uint64_t key = 0x0123456789abcdefull;
    const std::string path = bc7_cache_path(dir.string(), key);
    EXPECT_NE(path.find("/01/0123456789abcdef.bc7"), std::string::npos);
    const CacheContent c = content_for(layout, 145, 16);
    ASSERT_TRUE(write_cache_file(path, key, c));
    const std::vector<uint8_t> good = read_bytes(path);

    const char* kSize = "has the wrong size (truncated?): ignored";
    const char* kMismatch = "does not match its key or the texture: ignored";
    struct Case {
        const char* what;
        int size_change; // bytes added (or removed) at the end
        size_t poke;     // header byte flipped, or 0
        uint32_t expect_layers, expect_format;
        const char* message;
        uint32_t noted; // format recorded for the key by the read, 0 none
    } cases[] = {
        {"one byte short", -1, 0, 1, 145, kSize, 0},
        {"one byte long", 1, 0, 1, 145, kSize, 0},
        {"foreign magic", 0, 1, 1, 145, kMismatch, 0},
        {"other version", 0, 4, 1, 145, kMismatch, 0},
        {"other key", 0, 9, 1, 145, kMismatch, 0},
        {"level width", 0, 28, 1, 145, kMismatch, 145},
        {"texture wants two layers", 0, 0, 2, 145, kMismatch, 145},
        {"texture wants sRGB", 0, 0, 1, 146, kMismatch, 145},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<uint8_t> b = good;
        if (k.size_change < 0) b.resize(b.size() - 1);
        if (k.size_change > 0) b.push_back(0);
        if (k.poke) b[k.poke] ^= 0x40;
        write_bytes(path, b);
        note_cache_format(key, 1); // a mark the read replaces only when it records the format
        CacheContent want = content_for(layout, k.expect_format, 16);
        want.layers = k.expect_layers;
        want.data.clear();
        const size_t before = vktest::log_text(log).size();
        EXPECT_FALSE(read_cache_file(path, key, want));
        EXPECT_TRUE(want.data.empty());
        const std::string added = vktest::log_text(log).substr(before);
        EXPECT_NE(added.find(path + " " + k.message), std::string::npos) << added;
        EXPECT_EQ(cached_format(key), k.noted ? k.noted : 1u);
    }
    // Data behind a valid header that does not match the checksum after it: zeroed, flipped, two
    // blocks swapped. The file is removed (it used to be uploaded as it was, at every start).
    const size_t data_at = 28 + 28 * c.levels.size();
    for (const char* damage : {"zeroed", "flipped", "swapped"}) {
        SCOPED_TRACE(damage);
        std::vector<uint8_t> b = good;
        const std::string d = damage;
        if (d == "zeroed") std::fill(b.begin() + long(data_at), b.begin() + long(data_at + 64), 0);
        if (d == "flipped") b[data_at + 5] ^= 0x10;
        if (d == "swapped")
            std::swap_ranges(b.begin() + long(data_at), b.begin() + long(data_at + 16),
                             b.begin() + long(data_at + 16));
        write_bytes(path, b);
        CacheContent want = content_for(layout, 145, 16);
        want.data.clear();
        const size_t at = vktest::log_text(log).size();
        EXPECT_FALSE(read_cache_file(path, key, want));
        EXPECT_TRUE(want.data.empty());
        EXPECT_NE(
            vktest::log_text(log).substr(at).find(
                path + " does not match its checksum (damaged data): removed, the texture is made again"),
            std::string::npos);
        EXPECT_FALSE(fs::exists(path));
    }
    // A missing file is refused silently; an entry with no levels is a 28-byte file.
    const size_t before = vktest::log_text(log).size();
    CacheContent none;
    EXPECT_FALSE(read_cache_file((dir / "missing.bc7").string(), key, none));
    EXPECT_EQ(vktest::log_text(log).size(), before);
    none.format = 145;
    ASSERT_TRUE(write_cache_file((dir / "empty.bc7").string(), 5, none));
    EXPECT_EQ(fs::file_size(dir / "empty.bc7"), 28u + kCacheChecksumBytes);
    EXPECT_TRUE(read_cache_file((dir / "empty.bc7").string(), 5, none));
}

// A write that cannot finish leaves the old file whole and no temporary file behind; a
// writer that died before its rename left only its temporary, which readers never see.
TEST(CacheFile, FailedOrInterruptedWritesKeepTheOldFile) {
    const fs::path dir = astc_test::scratch("nxb7atomic");
    const TextureLayout layout = bc1_layout(16, 16, 1, 1);
    const CacheContent c = content_for(layout, 145, 16);
    const std::string path = (dir / "ab" / "file.bc7").string();
    ASSERT_TRUE(write_cache_file(path, 7, c));
    const auto old_bytes = read_bytes(path);

    // The path's folder is a file: no folder can be made.
    write_bytes(dir / "plain", {1});
    EXPECT_FALSE(write_cache_file((dir / "plain" / "x.bc7").string(), 7, c));
    // The path is a non-empty folder: the rename fails and the temporary goes.
    fs::create_directories(dir / "taken.bc7" / "inside");
    EXPECT_FALSE(write_cache_file((dir / "taken.bc7").string(), 7, c));
    EXPECT_FALSE(has_temp_files(dir));

    // A writer killed mid-write: its partial temporary sits beside the file.
    std::vector<uint8_t> partial(old_bytes.begin(), old_bytes.begin() + 40);
    write_bytes(path + ".tmp.1.0", partial);
    CacheContent back = content_for(layout, 145, 16);
    back.data.clear();
    ASSERT_TRUE(read_cache_file(path, 7, back));
    EXPECT_EQ(back.data, c.data);
    EXPECT_EQ(read_bytes(path), old_bytes);
}
