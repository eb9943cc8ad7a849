/*
 * Serialises transcoded textures to cache files and reads them back. A file is a header with the
 * level table, the data, and a checksum, all integers little-endian. Writing and reading build the
 * header with the same function, so the reader compares bytes with what the caller expects instead
 * of parsing. The writer goes through a temporary file and a rename, and both directions report
 * the stored format to the format index.
 */
#include "gfx/nvn/textures/texture_cache_file.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "gfx/nvn/textures/texture_cache_index.h"
#include "platform/thread_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <xxhash.h>

namespace zelk::nvn {
namespace {

std::atomic<uint64_t> g_temp_counter{0};

// The fixed part is 4 magic bytes, a 4-byte version, the 8-byte key and three 4-byte fields, 28
// bytes in all; each level adds 3 * 4 + 2 * 8 = 28. Three levels thus give 112 bytes.
// read_cache_file relies on these positions, so a change of order or width has to be made there
// too.
std::vector<uint8_t> header_bytes(uint64_t key, const CacheContent& c) {
    static constexpr uint8_t kMagic[4] = {'N', 'X', 'B', '7'};
    std::vector<uint8_t> h(kMagic, kMagic + 4);
    h.reserve(kCacheHeaderBytes + kCacheEntryBytes * c.levels.size());
    put_u32le(h, 1);
    put_u64le(h, key);
    put_u32le(h, c.format);
    put_u32le(h, uint32_t(c.levels.size()));
    put_u32le(h, c.layers);
    for (const CacheLevel& l : c.levels) {
        put_u32le(h, l.width);
        put_u32le(h, l.height);
        put_u32le(h, l.depth);
        put_u64le(h, l.offset);
        put_u64le(h, l.size);
    }
    return h;
}

// The data's checksum, stored in the 8 bytes after it: flipped, zeroed or swapped data behind a
// valid header is found instead of being uploaded. A file without it (an older one) has the
// wrong size and is made again.
uint64_t data_checksum(const uint8_t* data, size_t size) {
    return XXH64(data, size, 0);
}

// A damaged file is removed: the texture is made again and written anew.
void drop_damaged(const std::string& path, const char* what) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    log_message(LOG_WARN, "nvn.tex", "cache file %s %s: removed, the texture is made again", path.c_str(),
                what);
}

// The end of the last level is the size of the whole data area, which holds because the levels lie
// back to back in ascending order.
uint64_t expected_data(const CacheContent& c) {
    return c.levels.empty() ? 0 : c.levels.back().offset + c.levels.back().size;
}

// Distinct per writing thread and per write, so two writers of one key never share a file.
std::string temp_name(const std::string& path) {
    // FNV-1a over the four bytes of the thread id; the counter then separates successive writes of
    // one thread.
    const uint32_t id = uint32_t(platform::current_thread_id());
    uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < 4; ++i)
        h = (h ^ ((id >> (8 * i)) & 0xff)) * 1099511628211ull;
    return path + ".tmp." + std::to_string(h) + "." + std::to_string(g_temp_counter.fetch_add(1));
}

} // namespace

void put_u32le(std::vector<uint8_t>& bytes, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes.push_back(uint8_t(v >> (8 * i)));
}
void put_u64le(std::vector<uint8_t>& bytes, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes.push_back(uint8_t(v >> (8 * i)));
}

// Sizes round up to whole 4x4 blocks. With 16-byte blocks and one layer, a 10x6 level takes 3 * 2
// blocks, 96 bytes at offset 0, and a following 5x3 level takes 2 * 1 blocks, 32 bytes at offset
// 96.
std::vector<CacheLevel> block_level_table(const TextureLayout& layout, uint32_t block_bytes) {
    std::vector<CacheLevel> out;
    uint64_t offset = 0;
    for (const LevelLayout& l : layout.levels) {
        const uint64_t size =
            uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * l.depth * block_bytes * layout.layer_count;
        out.push_back({l.width, l.height, l.depth, offset, size});
        offset += size;
    }
    return out;
}

bool write_cache_file(const std::string& path, uint64_t key, const CacheContent& content) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    // create_directories returns false when the directory already exists, so the error code
    // decides, not the result.
    if (!parent.empty() && (fs::create_directories(parent, ec), ec)) return false;
    const std::vector<uint8_t> header = header_bytes(key, content);
    const std::string temp = temp_name(path);
    {
        // The stream lives in its own scope so that it is closed before the rename.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        out.write(reinterpret_cast<const char*>(content.data.data()), std::streamsize(content.data.size()));
        std::vector<uint8_t> trailer;
        put_u64le(trailer, data_checksum(content.data.data(), content.data.size()));
        out.write(reinterpret_cast<const char*>(trailer.data()), std::streamsize(trailer.size()));
        // Buffered bytes may fail only when they reach the file, so the flush comes before the
        // state is tested.
        out.flush();
        if (!out) {
            out.close();
            fs::remove(temp, ec);
            return false;
        }
    }
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    // Noted only after the rename, so the index does not announce a file that was never put in
    // place.
    note_cache_format(key, content.format);
    return true;
}

bool read_cache_file(const std::string& path, uint64_t key, CacheContent& content) {
    // Opened at the end, so that tellg gives the file size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const uint64_t data_bytes = expected_data(content);
    const std::vector<uint8_t> want = header_bytes(key, content);
    const std::streamoff size = in.tellg();
    // The size is checked before the data buffer is allocated or filled; it also rejects files
    // that end early or carry extra bytes.
    if (size < 0 || uint64_t(size) != want.size() + data_bytes + kCacheChecksumBytes) {
        log_message(LOG_WARN, "nvn.tex", "cache file %s has the wrong size (truncated?): ignored",
                    path.c_str());
        return false;
    }
    std::vector<uint8_t> got(want.size());
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(got.data()), std::streamsize(got.size()))) return false;
    // The format is at byte 16, after magic, version and key. It is noted even if the full
    // comparison below fails, so a file of this key in another format still tells the index what
    // it holds.
    if (std::memcmp(got.data(), "NXB7", 4) == 0 && load_le32(got.data() + 4) == 1 &&
        load_le64(got.data() + 8) == key)
        note_cache_format(key, load_le32(got.data() + 16));
    if (got != want) {
        log_message(LOG_WARN, "nvn.tex", "cache file %s does not match its key or the texture: ignored",
                    path.c_str());
        return false;
    }
    content.data.resize(data_bytes);
    uint8_t trailer[kCacheChecksumBytes];
    if (!in.read(reinterpret_cast<char*>(content.data.data()), std::streamsize(data_bytes)) ||
        !in.read(reinterpret_cast<char*>(trailer), sizeof trailer)) {
        content.data.clear();
        return false;
    }
    if (load_le64(trailer) != data_checksum(content.data.data(), content.data.size())) {
        // The caller must not find rejected bytes in content.data.
        content.data.clear();
        // Closed first because some platforms refuse to remove an open file.
        in.close();
        drop_damaged(path, "does not match its checksum (damaged data)");
        return false;
    }
    return true;
}

} // namespace zelk::nvn
