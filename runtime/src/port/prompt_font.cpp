/*
 * Turns a packed game font into a PromptFont and converts between its BC4 sheet and plain 8-bit
 * images. load_prompt_font fetches and unpacks the bytes, then parse_prompt_font checks the
 * blocks, copies the sheet and fills the code map. With that done, glyph_cell_position finds a
 * code point's cell and glyph_cell_region the block-aligned rectangle around it in the flipped
 * texture. Such a rectangle can be decoded, have a cell extracted or pasted, and be encoded again.
 * State passes between the steps in the PromptFont and GlyphCell, so parsing comes first.
 */
#include "port/prompt_font.h"

#include "core/log.h"
#include "port/prompt_glyph_names.h"
#include "services/fs/romfs_image.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.prompts";
// The font header and the embedded texture header number BC4 differently, and parse_prompt_font
// checks both.
constexpr uint32_t kBc4Format = 12, kBrtiBc4 = 0x1D01, kMaxRangeCodes = 65536;

// Little-endian reads; past the end reads as 0.
struct Reader {
    const std::vector<uint8_t>& d;
    uint64_t get(uint64_t at, int n) const {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            if (at + i < d.size()) v |= uint64_t(d[at + i]) << (8 * i);
        return v;
    }
    uint32_t u32(uint64_t at) const { return uint32_t(get(at, 4)); }
    uint16_t u16(uint64_t at) const { return uint16_t(get(at, 2)); }
    uint8_t u8(uint64_t at) const { return uint8_t(get(at, 1)); }
    // The bounds test comes first, so a tag cut off by the end of the data counts as no match.
    bool magic(uint64_t at, const char* m) const {
        return at + 4 <= d.size() && std::memcmp(&d[at], m, 4) == 0;
    }
};

// Steps by 4 bytes, so it finds a tag only at a multiple of 4 from `from`; UINT64_MAX means not
// found.
uint64_t find_magic(const Reader& r, uint64_t from, const char* m) {
    for (uint64_t at = from; at + 4 <= r.d.size(); at += 4)
        if (r.magic(at, m)) return at;
    return UINT64_MAX;
}

uint32_t up4(uint32_t v) {
    return (v + 3) & ~3u;
}

// `body` is the offset just past a map's 8-byte block header: first code, last code, method,
// offset of the next body, then the data at +16. Entries are added to what the map holds, and a
// later body overwrites a code set by an earlier one.
void read_code_map(PromptFont& font, const Reader& r, uint64_t body) {
    // Fonts can come from mods: a chain that points back to a body already read ends there.
    std::set<uint64_t> visited;
    while (body != 0 && body + 16 <= r.d.size() && visited.insert(body).second) {
        const uint32_t first = r.u32(body), last = r.u32(body + 4);
        const uint16_t method = r.u16(body + 8);
        if (method == 0 || method == 1) {
            // The count is taken in 64 bits, so 0 to 0xFFFFFFFF does not wrap to 0; the cap then
            // bounds the work a damaged range can cause. A reversed range gives 0.
            const uint64_t count =
                last >= first ? std::min<uint64_t>(uint64_t(last) - first + 1, kMaxRangeCodes) : 0;
            for (uint64_t i = 0; i < count; ++i) {
                const uint32_t code = first + uint32_t(i);
                if (method == 0) {
                    // Method 0 stores one base glyph for a consecutive run: with first 0x41 and
                    // base 10, code 0x43 maps to glyph 12.
                    font.code_map[code] = uint16_t(r.u16(body + 16) + i);
                } else {
                    const uint64_t at = body + 16 + 2 * i;
                    if (at + 2 > r.d.size()) break;
                    const uint16_t g = r.u16(at);
                    // In a method 1 table 0xFFFF marks a code without a glyph, so it stays
                    // unmapped.
                    if (g != 0xFFFF) font.code_map[code] = g;
                }
            }
        } else {
            // Other methods are read as a list of 8-byte entries, a 32-bit code and a 16-bit
            // glyph. The entry count comes from the file, so the size check in the loop is what
            // ends a list that claims too much.
            const uint32_t entries = r.u32(body + 16);
            for (uint64_t i = 0; i < entries; ++i) {
                const uint64_t at = body + 20 + 8 * i;
                if (at + 6 > r.d.size()) break;
                font.code_map[r.u32(at)] = r.u16(at + 4);
            }
        }
        body = r.u32(body + 12);
    }
}

bool read_romfs_file(const std::string& path, std::vector<uint8_t>* out, uint64_t limit) {
    out->clear();
    const std::shared_ptr<services::fs::RomfsImage> image = services::fs::romfs_image();
    if (!image) return false;
    const auto extent = image->find_file(path);
    // The size is checked before the resize, so an oversized file costs no allocation.
    if (!extent || extent->size > limit) return false;
    out->resize(extent->size);
    uint64_t got = 0;
    // A short read counts as a failure and empties the output. An empty file skips the read and
    // succeeds with no bytes.
    if (extent->size &&
        (!image->read(extent->offset, out->data(), extent->size, &got) || got != extent->size)) {
        out->clear();
        return false;
    }
    return true;
}

bool read_host_file_zstd(const std::filesystem::path& path, std::vector<uint8_t>* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), {});
    return zstd_decompress_frame(raw.data(), raw.size(), out);
}

} // namespace

// The output is allocated from the size the frame declares, so a frame without one is refused, as
// is one above `limit`. On failure `out` is left empty.
bool zstd_decompress_frame(const uint8_t* data, size_t size, std::vector<uint8_t>* out, size_t limit) {
    out->clear();
    const unsigned long long content = ZSTD_getFrameContentSize(data, size);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > limit)
        return false;
    out->resize(size_t(content));
    const size_t got = ZSTD_decompress(out->data(), out->size(), data, size);
    // The decompressed length must match the declared size exactly, or the tail of the buffer
    // would be zeros taken for data.
    if (ZSTD_isError(got) || got != out->size()) {
        out->clear();
        return false;
    }
    return true;
}

// Expects a fresh PromptFont: the code map is added to, not cleared, and a failed parse can leave
// some fields filled. `loaded` is set as the last step, after the checks have passed.
bool parse_prompt_font(PromptFont& font, const std::vector<uint8_t>& data, const std::string& host_path) {
    const Reader r{data};
    if (data.size() < 64 || !r.magic(0, "FFNT")) {
        log_message(LOG_WARN, kCat, "%s: cannot read the font", host_path.c_str());
        return false;
    }
    const uint64_t finf = r.u16(6);
    if (!r.magic(finf, "FINF")) return false;
    const uint64_t tglp_field = r.u32(finf + 20), cmap = r.u32(finf + 28);
    // The stored offset points 8 bytes past the block's tag, so a value below 8 would underflow in
    // the subtraction.
    if (tglp_field < 8) return false;
    const uint64_t tglp = tglp_field - 8;
    if (tglp + 32 > data.size() || !r.magic(tglp, "TGLP")) return false;
    font.cell_width = r.u8(tglp + 8);
    font.cell_height = r.u8(tglp + 9);
    const uint32_t format = r.u16(tglp + 18);
    font.cells_per_row = r.u16(tglp + 20);
    font.cells_per_column = r.u16(tglp + 22);
    font.sheet_width = r.u16(tglp + 24);
    font.sheet_height = r.u16(tglp + 26);
    const uint64_t sheet_data = r.u32(tglp + 28);
    if (format != kBc4Format || font.cells_per_row == 0 || font.cells_per_column == 0) {
        log_message(LOG_WARN, kCat, "%s: sheet format %u, expected BC4 (12)", font.file_name.c_str(), format);
        return false;
    }
    const uint64_t brti = find_magic(r, sheet_data, "BRTI"), brtd = find_magic(r, sheet_data, "BRTD");
    if (brti == UINT64_MAX || brtd == UINT64_MAX) return false;
    const uint32_t tex_format = r.u32(brti + 28), width = r.u32(brti + 36), height = r.u32(brti + 40),
                   layers = r.u32(brti + 48);
    // The texture must agree with the sheet size in the font header, because the cell positions
    // are computed from the header and applied to the texture.
    if (tex_format != kBrtiBc4 || width != font.sheet_width || height != font.sheet_height || layers == 0) {
        log_message(LOG_WARN, kCat, "%s: unexpected texture %#x %ux%u", font.file_name.c_str(), tex_format,
                    width, height);
        return false;
    }
    font.sheet_count = layers;
    // BC4 packs 16 texels in 8 bytes, half a byte per texel: a 1024x512 sheet takes 262144 bytes.
    // Both sides were read as 16-bit values, so the product fits in 32 bits.
    font.bytes_per_sheet = font.sheet_width * font.sheet_height / 2;
    // 64-bit: a large layer count times the sheet size must not wrap past the length check.
    const uint64_t total = uint64_t(font.sheet_count) * font.bytes_per_sheet;
    const uint64_t start = brtd + 16;
    // Testing `start` first keeps the subtraction from wrapping.
    if (start > data.size() || data.size() - start < total) return false;
    font.sheet_bytes.assign(data.begin() + ptrdiff_t(start), data.begin() + ptrdiff_t(start + total));
    read_code_map(font, r, cmap);
    // One unmapped slot rejects the whole font. This proves that the code has a glyph number, not
    // that its cell lies inside the sheet; glyph_cell_position tests that.
    for (int slot = 0; slot < kGlyphSlots; ++slot) {
        const uint32_t cp = glyph_slot(slot).code_point;
        if (!font.code_map.count(cp)) {
            log_message(LOG_WARN, kCat, "%s: no glyph U+%04X", font.file_name.c_str(), cp);
            return false;
        }
    }
    log_message(LOG_INFO, kCat, "%s: %ux%u x%u BC4 sheet, cells %ux%u (%u x %u), %zu codes",
                font.file_name.c_str(), font.sheet_width, font.sheet_height, font.sheet_count,
                font.cell_width, font.cell_height, font.cells_per_row, font.cells_per_column,
                font.code_map.size());
    font.loaded = true;
    return true;
}

bool load_prompt_font(PromptFont& font, const std::filesystem::path& romfs_root) {
    std::vector<uint8_t> packed, data;
    // The host file is tried when the image has no usable copy, including one that does not
    // decompress. A copy that decompresses but fails to parse does not fall back.
    const bool from_image = read_romfs_file("/Font/" + font.file_name, &packed, kFontFileLimit) &&
                            zstd_decompress_frame(packed.data(), packed.size(), &data);
    const std::filesystem::path host = romfs_root / "Font" / font.file_name;
    if (!from_image && !read_host_file_zstd(host, &data)) {
        log_message(LOG_WARN, kCat, "%s: cannot read the font", host.string().c_str());
        return false;
    }
    return parse_prompt_font(font, data, host.string());
}

// Cells are numbered row by row, sheet after sheet, with a one-texel gap before each row and
// column. With 24x32 cells, 10 per row and 5 per column, glyph 73 is on layer 1 as cell 23, column
// 3 and row 2, so x = 3 * 25 + 1 = 76 and y = 2 * 33 + 1 = 67. The outputs are untouched on false.
bool glyph_cell_position(const PromptFont& font, uint32_t code_point, uint32_t* layer, uint32_t* x,
                         uint32_t* y) {
    const auto it = font.code_map.find(code_point);
    const uint64_t per_sheet = uint64_t(font.cells_per_row) * font.cells_per_column;
    if (it == font.code_map.end() || per_sheet == 0) return false;
    const uint64_t g = it->second, i = g % per_sheet;
    const uint64_t cx = (i % font.cells_per_row) * (uint64_t(font.cell_width) + 1) + 1;
    const uint64_t cy = (i / font.cells_per_row) * (uint64_t(font.cell_height) + 1) + 1;
    if (g / per_sheet >= font.sheet_count || cx + font.cell_width > font.sheet_width ||
        cy + font.cell_height > font.sheet_height)
        return false;
    *layer = uint32_t(g / per_sheet);
    *x = uint32_t(cx);
    *y = uint32_t(cy);
    return true;
}

// Widens the cell outward to whole 4x4 blocks, with y counted from the other end because the
// texture is flipped. For a 24x32 cell at (76, 67) in a 512-high sheet, rows 413 to 445 become
// region_y 412 and height 36. The cell must lie inside the sheet, or the unsigned subtraction
// wraps. `layer` is left to the caller.
void glyph_cell_region(const PromptFont& font, uint32_t x, uint32_t y, GlyphCell* cell) {
    cell->x = x;
    cell->y = y;
    cell->region_x = x & ~3u;
    cell->region_y = (font.sheet_height - y - font.cell_height) & ~3u;
    cell->region_width = up4(x + font.cell_width) - cell->region_x;
    cell->region_height = up4(font.sheet_height - y) - cell->region_y;
}

// Expects 8 bytes per block, block rows in order, and sides that are multiples of 4; leftover
// texels stay 0.
std::vector<uint8_t> decode_bc4(const uint8_t* blocks, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(size_t(width) * height, 0);
    const uint32_t bw = width / 4, bh = height / 4;
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            const uint8_t* b = blocks + 8 * (size_t(by) * bw + bx);
            const int a0 = b[0], a1 = b[1];
            int p[8] = {a0, a1};
            // The order of the two endpoints picks the palette. 200 and 60 give six steps between
            // them, 180 down to 80; 50 and 100 give four steps, 60 to 90, plus fixed 0 and 255.
            if (a0 > a1) {
                for (int i = 1; i < 7; ++i)
                    p[i + 1] = ((7 - i) * a0 + i * a1) / 7;
            } else {
                for (int i = 1; i < 5; ++i)
                    p[i + 1] = ((5 - i) * a0 + i * a1) / 5;
                p[6] = 0;
                p[7] = 255;
            }
            uint64_t bits = 0;
            for (int i = 0; i < 6; ++i)
                bits |= uint64_t(b[2 + i]) << (8 * i);
            // Indices are 3 bits each, lowest bits first and row by row: texel 5 uses bits 15 to
            // 17 and lands in row 1, column 1.
            for (int t = 0; t < 16; ++t)
                out[size_t(by * 4 + t / 4) * width + bx * 4 + t % 4] = uint8_t(p[(bits >> (3 * t)) & 7]);
        }
    return out;
}

std::vector<uint8_t> encode_bc4(const uint8_t* texels, uint32_t width, uint32_t height) {
    const uint32_t bw = width / 4, bh = height / 4;
    std::vector<uint8_t> out(size_t(bw) * bh * 8, 0);
    for (uint32_t by = 0; by < bh; ++by)
        for (uint32_t bx = 0; bx < bw; ++bx) {
            uint8_t v[16];
            for (int t = 0; t < 16; ++t)
                v[t] = texels[size_t(by * 4 + t / 4) * width + bx * 4 + t % 4];
            // Putting the maximum first selects the eight-value palette in any block that is not
            // flat.
            const int a0 = *std::max_element(v, v + 16), a1 = *std::min_element(v, v + 16);
            uint8_t* b = &out[8 * (size_t(by) * bw + bx)];
            b[0] = uint8_t(a0);
            b[1] = uint8_t(a1);
            // In a flat block the zeroed index bytes already pick entry 0, which is the value
            // itself.
            if (a0 == a1) continue;
            int p[8] = {a0, a1};
            for (int i = 1; i < 7; ++i)
                p[i + 1] = ((7 - i) * a0 + i * a1) / 7;
            uint64_t bits = 0;
            for (int t = 0; t < 16; ++t) {
                int best = 0;
                for (int i = 1; i < 8; ++i)
                    if (std::abs(p[i] - v[t]) < std::abs(p[best] - v[t])) best = i;
                // The strict comparison keeps the lower index on a tie: with endpoints 200 and 60,
                // a texel of 190 is 10 away from both 200 and 180 and takes index 0.
                bits |= uint64_t(best) << (3 * t);
            }
            for (int i = 0; i < 6; ++i)
                b[2 + i] = uint8_t(bits >> (8 * i));
        }
    return out;
}

GlyphImage extract_glyph_cell(const PromptFont& font, const std::vector<uint8_t>& region,
                              const GlyphCell& cell) {
    GlyphImage img;
    img.width = font.cell_width;
    img.height = font.cell_height;
    img.pixels.assign(size_t(img.width) * img.height, 0);
    for (uint32_t j = 0; j < img.height; ++j)
        for (uint32_t k = 0; k < img.width; ++k) {
            const int64_t col = int64_t(cell.x) + k - cell.region_x;
            // Undoes the flip, so the image comes out with row 0 at the top. With sheet height
            // 512, y 67 and region_y 412, image row 0 reads region row 32 and row 31 reads region
            // row 1. The signed type lets the test below catch positions before the region.
            const int64_t row = int64_t(font.sheet_height) - 1 - cell.y - j - cell.region_y;
            if (col >= 0 && row >= 0 && col < cell.region_width && row < cell.region_height)
                img.pixels[size_t(j) * img.width + k] = region[size_t(row) * cell.region_width + size_t(col)];
        }
    return img;
}

// Writes just the cell's own texels, so neighbours that share its border blocks keep their decoded
// values. An image smaller than the cell leaves the rest of the cell as it was.
void paste_glyph_cell(const PromptFont& font, std::vector<uint8_t>& region, const GlyphCell& cell,
                      const GlyphImage& image) {
    for (uint32_t j = 0; j < std::min(image.height, font.cell_height); ++j)
        for (uint32_t k = 0; k < std::min(image.width, font.cell_width); ++k) {
            const int64_t col = int64_t(cell.x) + k - cell.region_x;
            const int64_t row = int64_t(font.sheet_height) - 1 - cell.y - j - cell.region_y;
            if (col >= 0 && row >= 0 && col < cell.region_width && row < cell.region_height)
                region[size_t(row) * cell.region_width + size_t(col)] =
                    image.pixels[size_t(j) * image.width + k];
        }
}

} // namespace zelk::port
