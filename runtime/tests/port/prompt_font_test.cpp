// The extension font reader on fonts from an independent Python writer, compressed by the zstd
// tool: the layout and code map read, each refusal (among them a code-map chain that loops and
// a sheet count whose byte size wraps in 32 bits), the cell geometry, and BC4 against the
// Python decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "port/prompt_font.h"
#include "support/run_command.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace zelk::port;

namespace {

std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes the case's font as <root>/Font/<name>, compressed by the zstd tool (streamed from a
// pipe when `no_size`, so that the frame has no content size).
fs::path write_font(const char* test_case, const char* name, bool no_size = false) {
    const fs::path root = qorn_test::scratch_dir("prompt_font");
    fs::create_directories(root / "Font");
    const fs::path raw = root / "font.bin", packed = root / "Font" / name;
    int status = 0;
    const std::string zstd = no_size ? "cat '" + raw.string() + "' | zstd -q -c > '" + packed.string() + "'"
                                     : "zstd -q -f '" + raw.string() + "' -o '" + packed.string() + "'";
    qorn_test::run(std::string("python3 '") + BFFNT_TOOL + "' font " + test_case + " '" + raw.string() +
                       "' && " + zstd,
                   &status);
    EXPECT_EQ(status, 0);
    return root;
}

} // namespace

TEST(PromptFont, AFontFromThePythonWriterIsReadWithItsCodeMap) {
    const fs::path root = write_font("ok", "__sys_ext_003.bffnt.zst");
    PromptFont font;
    font.file_name = "__sys_ext_003.bffnt.zst";
    ASSERT_TRUE(load_prompt_font(font, root));
    EXPECT_EQ(font.sheet_width, 64u);
    EXPECT_EQ(font.sheet_count, 1u);
    EXPECT_EQ(font.bytes_per_sheet, 2048u);
    EXPECT_EQ(font.sheet_bytes.size(), 2048u);
    EXPECT_EQ(font.cells_per_row, 9u);
    // Scan entries, the table (its 0xFFFF entries unmapped) and the direct range.
    EXPECT_EQ(font.code_map.at(0xE0E0), 0);
    EXPECT_EQ(font.code_map.at(0xE0F0), 9);
    EXPECT_EQ(font.code_map.at(0xE0AB), 10);
    EXPECT_EQ(font.code_map.count(0xE0AF), 0u);
    EXPECT_EQ(font.code_map.at(0xE0CF), 19);
    EXPECT_EQ(font.code_map.at(0xE11C), 22);
    EXPECT_EQ(font.code_map.size(), 23u);
    // Glyph 10 is the second row's first cell; the sheet's top rows are the texture's bottom.
    uint32_t layer = 9, x = 0, y = 0;
    ASSERT_TRUE(glyph_cell_position(font, 0xE0AB, &layer, &x, &y));
    EXPECT_EQ(layer, 0u);
    EXPECT_EQ(x, 8u);
    EXPECT_EQ(y, 8u);
    GlyphCell cell;
    glyph_cell_region(font, x, y, &cell);
    EXPECT_EQ(cell.region_x, 8u);
    EXPECT_EQ(cell.region_y, 48u); // 64 - 8 - 6 = 50, down to 48
    EXPECT_EQ(cell.region_width, 8u);
    EXPECT_EQ(cell.region_height, 8u);
    glyph_cell_region(font, 1, 1, &cell);
    EXPECT_EQ(cell.region_y, 56u);
    EXPECT_EQ(cell.region_height, 8u);
}

TEST(PromptFont, BrokenFontsAreRefusedWithoutHanging) {
    struct Case {
        const char* name;
        bool no_size;
    };
    for (const Case c :
         {Case{"cycle", false}, Case{"overflow", false}, Case{"missing", false}, Case{"format", false},
          Case{"brti", false}, Case{"short", false}, Case{"ok", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path root = write_font(c.name, "f.bffnt.zst", c.no_size);
        PromptFont font;
        font.file_name = "f.bffnt.zst";
        EXPECT_FALSE(load_prompt_font(font, root));
        EXPECT_FALSE(font.loaded);
    }
    PromptFont none;
    none.file_name = "absent.bffnt.zst";
    EXPECT_FALSE(load_prompt_font(none, qorn_test::scratch_dir("prompt_font")));
}

TEST(PromptFont, Bc4DecodesAsThePythonDecoderAndEncodesWithinItsPalette) {
    const fs::path dir = qorn_test::scratch_dir("bc4");
    for (int seed : {1, 2, 3}) {
        int status = 0;
        qorn_test::run(std::string("python3 '") + BFFNT_TOOL + "' bc4 " + std::to_string(seed) + " '" +
                           (dir / "b").string() + "'",
                       &status);
        ASSERT_EQ(status, 0);
        const std::vector<uint8_t> data = slurp(dir / "b");
        ASSERT_EQ(data.size(), 64u + 128u);
        const std::vector<uint8_t> texels(data.begin() + 64, data.end());
        EXPECT_EQ(decode_bc4(data.data(), 8, 16), texels) << seed;
        // Our encoder: decoded again, each texel is within half a palette step of the input.
        const std::vector<uint8_t> blocks = encode_bc4(texels.data(), 8, 16);
        const std::vector<uint8_t> back = decode_bc4(blocks.data(), 8, 16);
        for (size_t i = 0; i < texels.size(); ++i) {
            const size_t block = (i / 8 / 4) * 2 + (i % 8) / 4;
            const int span = blocks[8 * block] - blocks[8 * block + 1];
            EXPECT_LE(std::abs(int(back[i]) - int(texels[i])), span / 14 + 1) << i;
        }
    }
    // A flat block: a0 = a1 and all indices 0.
    const std::vector<uint8_t> flat(16, 77);
    const std::vector<uint8_t> b = encode_bc4(flat.data(), 4, 4);
    EXPECT_EQ(b, (std::vector<uint8_t>{77, 77, 0, 0, 0, 0, 0, 0}));
}
