// One prompt glyph cell drawn, BC4-encoded and written into a registered glyph sheet texture
// (untile of the layer, block rows in, tile back, write notice), against the untile of that
// layer alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "port/glyph_textures.h"
#include "port/prompt_glyphs.h"

namespace {

using namespace zelk;
using namespace zelk::nvn;

// The sheet and cell are in pixels. The id is used both to register the texture and in the glyph
// calls, so the two must match.
constexpr uint32_t kSheet = 512, kCellW = 30, kCellH = 34, kId = 4242;

// Everything both benchmarks need, built in one pass. The layout sizes the storage, and the
// texture then holds the storage's raw address, so the vector must not be resized after the
// constructor.
struct Sheet {
    std::vector<uint8_t> storage;
    Texture* texture = new Texture;
    TextureLayout layout;
    port::PromptFont font;
    Sheet() {
        TextureDesc& d = texture->desc;
        d.target = kTarget2D, d.width = d.height = int32_t(kSheet), d.depth = 1, d.format = 73, d.levels = 1;
        layout = compute_texture_layout(d);
        storage.resize(layout.storage_size);
        // The fixed seed gives the same sheet bytes in every run.
        std::mt19937 rng(1);
        for (auto& b : storage)
            b = uint8_t(rng());
        texture->format_row = nvn_format_info(73);
        texture->host_address = reinterpret_cast<uint64_t>(storage.data());
        texture->storage_size = storage.size();
        texture->block_linear = 1;
        texture->id = kId;
        register_texture_storage(texture);
        port::set_glyph_texture_ops(port::texture_glyph_ops());
        font.sheet_width = font.sheet_height = kSheet;
        font.cell_width = kCellW, font.cell_height = kCellH;
        port::GlyphCell& cell = font.cells[0];
        // The region comes first: read_blocks takes its position and size from it to fetch the
        // blocks already in the sheet.
        port::glyph_cell_region(font, 62, 40, &cell);
        port::texture_glyph_ops().read_blocks(kId, 0, cell.region_x, cell.region_y, cell.region_width,
                                              cell.region_height, &cell.blocks);
        // The game's glyph: a filled ring, as a face button's cell holds.
        cell.image.width = kCellW, cell.image.height = kCellH;
        cell.image.pixels.resize(size_t(kCellW) * kCellH);
        // The centre lies between pixels, in the middle of the 30x34 cell. Pixel (14, 16) is 0.7
        // away and gets 255; corner (0, 0) is about 22 away and gets 0.
        for (uint32_t j = 0; j < kCellH; ++j)
            for (uint32_t k = 0; k < kCellW; ++k)
                cell.image.pixels[j * kCellW + k] = std::hypot(k - 14.5, j - 16.5) < 13 ? 255 : 0;
    }
};

// Built on the first call, before either timed loop starts.
Sheet& sheet() {
    static Sheet s;
    return s;
}

void BM_UntileGlyphLayer(benchmark::State& state) {
    Sheet& s = sheet();
    std::vector<uint8_t> linear(s.layout.levels[0].linear_size);
    for (auto _ : state) {
        untile_block_linear(s.layout, s.layout.levels[0], s.storage.data(), linear.data());
        benchmark::DoNotOptimize(linear.data());
    }
}
BENCHMARK(BM_UntileGlyphLayer);

void BM_GlyphCellDrawnEncodedWritten(benchmark::State& state) {
    Sheet& s = sheet();
    // One build ahead of the loop, so that a failing call is reported and not timed as a quick
    // one.
    if (!port::build_prompt_glyphs(s.font, kId, 0, "ps/cross"))
        return state.SkipWithError("the cell was not written");
    for (auto _ : state)
        benchmark::DoNotOptimize(port::build_prompt_glyphs(s.font, kId, 0, "ps/cross"));
}
BENCHMARK(BM_GlyphCellDrawnEncodedWritten);

} // namespace

BENCHMARK_MAIN();
