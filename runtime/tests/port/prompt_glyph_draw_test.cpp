// Drawing prompt glyphs and writing them into a glyph sheet: the stroke font and text layout,
// keycaps, the position dots' quarters, the D-pad's arms, and the cell write through a texture
// held in memory (the empty name puts the game's blocks back byte for byte, a neighbour's texels
// stay), with the PGM dumps read back by Python.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "port/prompt_glyph_draw.h"
#include "port/prompt_glyphs.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::port;

namespace {

GlyphImage filled(uint32_t w, uint32_t h, uint8_t v) {
    return {w, h, std::vector<uint8_t>(size_t(w) * h, v)};
}

// A cell with a white ring button (its label hole enclosed) on an empty background.
GlyphImage button(uint32_t n) {
    GlyphImage g = filled(n, n, 0);
    const float c = n / 2.f;
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            const float d = std::hypot(x + 0.5f - c, y + 0.5f - c);
            if (d < c - 1 && d > c / 3) g.pixels[y * n + x] = 255;
        }
    return g;
}

} // namespace

TEST(PromptGlyphDraw, TheStrokeFontAndTextLayout) {
    int glyphs = 0;
    for (int c = 0; c < 128; ++c)
        glyphs += stroke_glyph(char(c)) != nullptr;
    EXPECT_EQ(glyphs, 44);
    EXPECT_EQ(stroke_glyph('a'), nullptr);
    EXPECT_EQ(stroke_glyph('M')->advance, 5);
    // A label too long for its box is scaled by the tighter ratio; the half-width keeps 0.7.
    hid::GlyphStrokes s;
    layout_prompt_text(s, "F10", 20, 20, 6, 100, 0.55f);
    const float tw = 2 * 1.5f + 4 + 3 + 4, scale = 6 / (tw + 2 * 0.55f);
    EXPECT_FLOAT_EQ(s.segment_half_width, 0.7f);
    float min_x = 1e9f, max_x = -1e9f;
    for (const auto& seg : s.segments)
        min_x = std::min({min_x, seg.x0, seg.x1}), max_x = std::max({max_x, seg.x0, seg.x1});
    EXPECT_NEAR(min_x, 20 - tw * scale / 2, 1e-4);
    EXPECT_LE(max_x - min_x, tw * scale + 1e-4);
    hid::GlyphStrokes none;
    layout_prompt_text(none, "abc", 0, 0, 10, 10, 0.6f);
    EXPECT_TRUE(none.segments.empty());
}

TEST(PromptGlyphDraw, KeycapsCentreAndBounds) {
    const GlyphImage cap = draw_keycap(20, 20, 4, 4, 16, 16, 2);
    EXPECT_EQ(cap.pixels[10 * 20 + 10], 255);
    EXPECT_EQ(cap.pixels[0], 0);
    EXPECT_LT(cap.pixels[4 * 20 + 4], 255); // the rounded corner
    const InkBox b = glyph_bounds(cap);
    EXPECT_EQ(b.x0, 4);
    EXPECT_EQ(b.x1, 16);
    GlyphImage src = filled(20, 4, 0);
    src.pixels[1 * 20 + 2] = 200;
    const GlyphImage moved = center_glyph_image(src, InkBox{10, 0, 14, 4});
    EXPECT_EQ(moved.pixels[1 * 20 + 12], 200);
    EXPECT_EQ(moved.pixels[1 * 20 + 2], 0);
    EXPECT_TRUE(glyph_bounds(filled(4, 4, 15)).empty());
}

TEST(PromptGlyphDraw, DotsTakeEachQuarterFromTheMarkedOrUnmarkedCell) {
    PromptFont font;
    // Cells 12 (top), 10 (right), 11 (bottom), 13 (left) each filled with their own value.
    const std::pair<int, uint8_t> cells[] = {{12, 40}, {10, 80}, {11, 120}, {13, 160}};
    for (const auto& [slot, v] : cells)
        font.cells[slot].image = filled(9, 9, v);
    GlyphImage out;
    ASSERT_TRUE(draw_prompt_glyph(font, 12, "dots/5", &out)); // the top cell has ink everywhere
    auto at = [&](int x, int y) { return out.pixels[y * 9 + x]; };
    EXPECT_EQ(at(4, 0), 40);  // top: marked, from slot 12
    EXPECT_EQ(at(4, 8), 120); // bottom: marked, from slot 11
    EXPECT_EQ(at(8, 4), 160); // right: unmarked, the left cell shows it so
    EXPECT_EQ(at(0, 4), 80);  // left: unmarked, from the right cell
    EXPECT_EQ(at(0, 0), 40);  // a diagonal belongs to the top
    EXPECT_EQ(at(8, 8), 120);
}

TEST(PromptGlyphDraw, DpadArmsShareTheOutline) {
    PromptFont font;
    font.cells[10].image = button(24);
    GlyphImage left, right;
    ASSERT_TRUE(draw_prompt_glyph(font, 10, "dpad/left", &left));
    ASSERT_TRUE(draw_prompt_glyph(font, 10, "dpad/right", &right));
    int differ = 0;
    for (size_t i = 0; i < left.pixels.size(); ++i)
        differ += left.pixels[i] != right.pixels[i];
    EXPECT_GT(differ, 0);
    // Mirror the left one: it equals the right one.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
            EXPECT_NEAR(left.pixels[y * 24 + x], right.pixels[y * 24 + 23 - x], 1) << x << "," << y;
    // Names without a drawing.
    for (const char* name : {"xbox/dpad", "ps/dpad", "ps/l3", "nope/a", "kbm/"})
        EXPECT_FALSE(draw_prompt_glyph(font, 10, name, &left)) << name;
    EXPECT_FALSE(draw_prompt_glyph(font, 10, "kbm/mouse1", &left)); // the font has no mouse glyph
    // Pad glyphs are cut out of the button with its label hole closed: the centre is ink again
    // except where the cross runs.
    ASSERT_TRUE(draw_prompt_glyph(font, 10, "ps/square", &left));
    EXPECT_EQ(left.pixels[12 * 24 + 12], 255);
    ASSERT_TRUE(draw_prompt_glyph(font, 10, "ps/cross", &left));
    EXPECT_LT(left.pixels[12 * 24 + 12], 128);
    ASSERT_TRUE(draw_prompt_glyph(font, 10, "kbm/f10", &left)); // a keycap with its label cut out
    EXPECT_LT(glyph_bounds(left).x1 - glyph_bounds(left).x0, 25);
}

namespace {

// A BC4 texture in memory, linear blocks, one layer.
struct MemTexture {
    uint32_t w = 64, h = 64;
    std::vector<uint8_t> blocks;
    int writes = 0;
};
MemTexture g_tex;

bool mem_read(uint32_t, uint32_t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::vector<uint8_t>* out) {
    out->clear();
    for (uint32_t by = y / 4; by < (y + h) / 4; ++by)
        for (uint32_t bx = x / 4; bx < (x + w) / 4; ++bx)
            out->insert(out->end(), g_tex.blocks.begin() + 8 * (by * 16 + bx),
                        g_tex.blocks.begin() + 8 * (by * 16 + bx) + 8);
    return true;
}
bool mem_write(uint32_t, uint32_t, uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint8_t* blocks,
               size_t size) {
    if (size < size_t(w / 4) * (h / 4) * 8) return false;
    ++g_tex.writes;
    size_t i = 0;
    for (uint32_t by = y / 4; by < (y + h) / 4; ++by)
        for (uint32_t bx = x / 4; bx < (x + w) / 4; ++bx, i += 8)
            std::copy(blocks + i, blocks + i + 8, g_tex.blocks.begin() + 8 * (by * 16 + bx));
    return true;
}

} // namespace

TEST(PromptGlyphDraw, CellWritesKeepTheGameBlocksAndTheNeighboursAndDumpsReadInPython) {
    const fs::path root = qorn_test::scratch_dir("glyph_write");
    fs::create_directories(root / "Font");
    int status = 0;
    qorn_test::run(std::string("python3 '") + BFFNT_TOOL + "' font ok '" + (root / "f.bin").string() +
                       "' && zstd -q -f '" + (root / "f.bin").string() + "' -o '" +
                       (root / "Font" / "x.bffnt.zst").string() + "'",
                   &status);
    ASSERT_EQ(status, 0);
    PromptFont font;
    font.file_name = "x.bffnt.zst";
    ASSERT_TRUE(load_prompt_font(font, root));
    g_tex.blocks = font.sheet_bytes; // the game's sheet, linear here
    set_glyph_texture_ops({nullptr, mem_read, mem_write});
    ASSERT_TRUE(read_glyph_cells(font, 7));
    EXPECT_EQ(font.extra.size(), 3u);
    const std::vector<uint8_t> before = g_tex.blocks;
    const std::vector<uint8_t> texels_before = decode_bc4(before.data(), 64, 64);
    // A drawn glyph changes only texels of the slot's own cell.
    ASSERT_TRUE(build_prompt_glyphs(font, 7, 0, "ps/cross"));
    const std::vector<uint8_t> texels_after = decode_bc4(g_tex.blocks.data(), 64, 64);
    const GlyphCell& c = font.cells[0];
    for (uint32_t row = 0; row < 64; ++row)
        for (uint32_t col = 0; col < 64; ++col) {
            const bool in_cell = col >= c.x && col < c.x + font.cell_width && row <= 63 - c.y &&
                                 row > 63 - c.y - font.cell_height;
            const bool in_region = col >= c.region_x && col < c.region_x + c.region_width &&
                                   row >= c.region_y && row < c.region_y + c.region_height;
            if (!in_region) {
                EXPECT_EQ(texels_after[row * 64 + col], texels_before[row * 64 + col]) << col << "," << row;
            } else if (!in_cell) {
                // The neighbours' texels in the shared blocks, re-encoded within a palette step.
                EXPECT_NEAR(texels_after[row * 64 + col], texels_before[row * 64 + col], 19)
                    << col << "," << row;
            }
        }
    // The empty name writes the game's blocks back byte for byte.
    ASSERT_TRUE(build_prompt_glyphs(font, 7, 0, ""));
    EXPECT_EQ(g_tex.blocks, before);
    // A write the texture refuses reads as a texture that is gone.
    set_glyph_texture_ops({nullptr, mem_read,
                           [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const uint8_t*,
                              size_t) { return false; }});
    EXPECT_FALSE(build_prompt_glyphs(font, 7, 0, "xbox/menu"));
    set_glyph_texture_ops({});

    // Dumps: Python reads the PGM back.
    const fs::path dumps = root / "dumps";
    GlyphImage img{5, 3, {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 250, 251, 252, 253, 255}};
    ASSERT_TRUE(write_glyph_dump(dumps.string(), "cell", img));
    const std::string out =
        qorn_test::run("python3 -c \"import sys; d=open(sys.argv[1],'rb').read(); h=d.split(b'\\n',3); "
                       "w,hh=map(int,h[1].split()); "
                       "assert h[0]==b'P5' and h[2]==b'255'; px=h[3]; print(w,hh,len(px),px[5],px[14])\" '" +
                           (dumps / "cell.pgm").string() + "'",
                       &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "5 3 15 10 255\n");
}
