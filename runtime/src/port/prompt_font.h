#pragma once
// The game's extension fonts (BFFNT, zstd-compressed, from the RomFS): where each glyph cell
// sits in the BC4 glyph sheet, the sheet bytes to recognise the game's textures by, the cells'
// block regions in the texture (which holds the sheet upside down), and BC4 decoding and
// encoding of those regions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelk::port {

struct GlyphImage {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels; // row-major, row 0 at the top; 0 empty, 255 full ink
};

struct GlyphCell {
    uint32_t layer = 0;
    uint32_t region_x = 0, region_y = 0, region_width = 0,
             region_height = 0;  // texture texels, multiples of 4
    std::vector<uint8_t> blocks; // the game's BC4 blocks of the region, top block row first
    GlyphImage image;            // the game's cell, sheet orientation
    uint32_t x = 0, y = 0;       // cell's top-left in the sheet
};

struct GlyphSheetTexture {
    uint32_t id = 0;
    std::string shown[20]; // the glyph each slot shows now ("" the game's)
};

struct PromptFont {
    std::string file_name;
    bool loaded = false;
    std::vector<uint8_t> sheet_bytes;
    uint32_t sheet_width = 0, sheet_height = 0, sheet_count = 1, bytes_per_sheet = 0;
    uint32_t cell_width = 0, cell_height = 0, cells_per_row = 0, cells_per_column = 0;
    std::map<uint32_t, uint16_t> code_map;
    bool cells_read = false;
    GlyphCell cells[20];
    std::map<uint32_t, GlyphImage> extra; // the mouse glyphs U+E11A..U+E11C
    std::vector<uint32_t> known_ids;
    std::vector<GlyphSheetTexture> textures;
};

inline constexpr size_t kFontFileLimit = 0x4000000; // 64 MiB

// One zstd frame with its content size (at most `limit`), decompressed in one call.
bool zstd_decompress_frame(const uint8_t* data, size_t size, std::vector<uint8_t>* out,
                           size_t limit = kFontFileLimit);

// Parses the decompressed font into `font` (logs its warnings under "qorn.prompts"; `host_path`
// names the file in the "cannot read" line).
bool parse_prompt_font(PromptFont& font, const std::vector<uint8_t>& data, const std::string& host_path);
// Reads "/Font/<name>" from the RomFS image, else <romfs_root>/Font/<name>, and parses it.
bool load_prompt_font(PromptFont& font, const std::filesystem::path& romfs_root);

// The sheet layer and the cell's top-left of a code point; false when unmapped or outside.
bool glyph_cell_position(const PromptFont& font, uint32_t code_point, uint32_t* layer, uint32_t* x,
                         uint32_t* y);
// The block region (x, y, width, height) of the cell at sheet (x, y).
void glyph_cell_region(const PromptFont& font, uint32_t x, uint32_t y, GlyphCell* cell);

std::vector<uint8_t> decode_bc4(const uint8_t* blocks, uint32_t width, uint32_t height);
std::vector<uint8_t> encode_bc4(const uint8_t* texels, uint32_t width, uint32_t height);
// The cell image out of a decoded region, and a cell image pasted into one.
GlyphImage extract_glyph_cell(const PromptFont& font, const std::vector<uint8_t>& region,
                              const GlyphCell& cell);
void paste_glyph_cell(const PromptFont& font, std::vector<uint8_t>& region, const GlyphCell& cell,
                      const GlyphImage& image);

} // namespace zelk::port
