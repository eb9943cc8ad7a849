// PNG files for the Windows build: Debian has no mingw libpng, so screenshots are written here
// with deflate's stored blocks (valid PNG files, larger than compressed ones).
#include "gfx/output/picture/png_file.h"

#include <cstdio>

namespace zelk::gfx {
namespace {

// Runs one byte value through eight steps of the reflected CRC-32 polynomial. For n = 128 seven
// shifts bring it down to 1, and the eighth step gives 0xEDB88320.
uint32_t crc_table_entry(uint32_t n) {
    for (int k = 0; k < 8; ++k)
        n = n & 1 ? 0xEDB88320u ^ (n >> 1) : n >> 1;
    return n;
}

// Returns the running value without the final inversion, so a caller must XOR it with 0xFFFFFFFF,
// as chunk does. The table is filled once, by the initialiser of a static local, before the first
// lookup.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0xFFFFFFFFu) {
    static uint32_t table[256];
    static bool made = [] {
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = crc_table_entry(i);
        return true;
    }();
    (void)made;
    for (size_t i = 0; i < n; ++i)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

// The length counts the data alone, while the CRC covers the type and the data but not the length.
// That is why start is taken after the length is written.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, crc32(out.data() + start, out.size() - start) ^ 0xFFFFFFFFu);
}

// channels 4: RGBA as given; 3: RGB with alpha dropped.
bool write_stored_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                      int channels) {
    std::vector<uint8_t> raw;
    raw.reserve((size_t(width) * channels + 1) * height);
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0); // no filter
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = rgba + (size_t(y) * width + x) * 4;
            // Source pixels are 4 bytes apart in both cases; with 3 channels the copy just stops
            // before alpha.
            raw.insert(raw.end(), p, p + channels);
        }
    }
    // The zlib header: deflate, with the pair 0x7801 = 30721 divisible by 31 as zlib requires.
    std::vector<uint8_t> z{0x78, 0x01};
    uint32_t a = 1, b = 0;
    // Adler-32 over the unpacked bytes, filter bytes included. A single 0 byte gives a = 1 and b =
    // 1, stored as 00 01 00 01.
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes, its length and the complement low byte first. For
    // 70000 bytes the first block is 00 FF FF 00 00 and the last, with 4465 bytes, is 01 71 11 8E
    // EE.
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        z.push_back(at + n >= raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        if (raw.empty()) break;
    }
    put32(z, (b << 16) | a);
    std::vector<uint8_t> ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0}); // 8-bit RGBA or RGB
    std::vector<uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(file, "IHDR", ihdr);
    chunk(file, "IDAT", z);
    chunk(file, "IEND", {});
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // The file is closed even after a short write, and a failing close counts as a failure because
    // buffered bytes may only reach the disk then.
    if (f) ok = std::fclose(f) == 0 && ok;
    return ok;
}

} // namespace

bool save_png(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height) {
    return write_stored_png(path, rgba, width, height, 4); // the screenshot writer logs a failed file
}

bool save_png_rgb(const std::string& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                  std::string* error) {
    if (write_stored_png(path, rgba, width, height, 3)) return true;
    if (error) *error = "fwrite failed (could not write the file)";
    // Removes whatever a failed write left, so no truncated picture stays under this name.
    std::remove(path.c_str());
    return false;
}

} // namespace zelk::gfx
