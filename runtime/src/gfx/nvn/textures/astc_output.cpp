#include "gfx/nvn/textures/astc_output.h"

#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>

namespace zelk::nvn::be {
namespace {

struct OutputRow {
    AstcOutput kind;
    uint32_t unorm, srgb;
    const char* name;
};
constexpr OutputRow kOutputs[] = {
    {AstcOutput::kBc7, 145, 146, "BC7"},
    {AstcOutput::kBc1, 131, 132, "BC1"},
    {AstcOutput::kRgba8, 37, 43, "RGBA8"},
};

const OutputRow& row_of(AstcOutput kind) { return kOutputs[size_t(kind)]; }

bool stopped(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

} // namespace

bool astc_output_for(uint32_t f, AstcOutput* kind) {
    for (const OutputRow& r : kOutputs)
        if (f == r.unorm || f == r.srgb) {
            if (kind) *kind = r.kind;
            return true;
        }
    return false;
}

uint32_t astc_output_format(AstcOutput kind, bool srgb) { return srgb ? row_of(kind).srgb : row_of(kind).unorm; }
const char* astc_output_name(AstcOutput kind) { return row_of(kind).name; }

std::vector<CacheLevel> astc_output_table(const TextureLayout& layout, AstcOutput kind) {
    if (kind != AstcOutput::kRgba8) return block_level_table(layout, kind == AstcOutput::kBc1 ? 8 : 16);
    std::vector<CacheLevel> out;
    uint64_t offset = 0;
    for (const LevelLayout& l : layout.levels) {
        const uint64_t size = uint64_t(l.width) * l.height * l.depth * 4 * layout.layer_count;
        out.push_back({l.width, l.height, l.depth, offset, size});
        offset += size;
    }
    return out;
}

bool encode_bc7_image(uint32_t width, uint32_t height, const uint8_t* rgba, int preset, uint8_t* out, size_t out_len,
                      const std::atomic<bool>* stop) {
    if (!width || !height || !rgba || !out) return false;
    const size_t row_bytes = size_t((width + 3) / 4) * 16;
    if (out_len < row_bytes * ((height + 3) / 4)) return false;
    for (uint32_t y = 0; y < height; y += 32) {
        if (stopped(stop)) return false;
        const uint32_t rows = std::min(32u, height - y);
        if (bc7_encode_cpu(width, rows, rgba + size_t(y) * width * 4, Bc7Options{preset, 1, 0, 0}, out + (y / 4) * row_bytes,
                           out_len - (y / 4) * row_bytes, nullptr) != kTranscodeOk)
            return false;
    }
    return true;
}

bool astc_to_output(const TextureLayout& layout, const uint8_t* linear, size_t size, const AstcOutputJob& job,
                    std::vector<uint8_t>& out, AstcOutputResult& result) {
    const std::vector<CacheLevel> table = astc_output_table(layout, job.kind);
    out.assign(table.empty() ? 0 : table.back().offset + table.back().size, 0);
    const uint32_t block_bytes = job.kind == AstcOutput::kBc1 ? 8 : 16;
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < layout.levels.size() && i < table.size(); ++i) {
        const LevelLayout& l = layout.levels[i];
        const uint64_t slices = uint64_t(layout.layer_count) * l.depth;
        const uint64_t out_slice = table[i].size / std::max<uint64_t>(slices, 1);
        const uint64_t in_slice = l.linear_size / std::max<uint32_t>(l.depth, 1);
        const uint64_t blocks_slice = uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * block_bytes;
        if (job.kind != AstcOutput::kRgba8 && out_slice != blocks_slice) {
            result.error = job.kind == AstcOutput::kBc1 ? "internal: BC1 slice size mismatch"
                                                        : "internal: BC7 slice size mismatch";
            return false;
        }
        const AstcImageDesc d{job.srgb ? kTfAstcSrgb : kTfAstc, l.width, l.height, layout.block_width, layout.block_height};
        for (uint64_t s = 0; s < slices; ++s) {
            if (stopped(job.stop)) return result.error.clear(), false;
            const uint64_t layer = s / l.depth, slice = s % l.depth;
            const uint64_t at = l.linear_offset + layer * l.linear_size + slice * in_slice;
            if (at + in_slice > size) return result.error = "untile failed", false;
            uint8_t* dst = out.data() + table[i].offset + s * out_slice;
            const char* verb = job.kind == AstcOutput::kBc7 ? "transcode" : "decode";
            uint8_t* texels = dst;
            if (job.kind != AstcOutput::kRgba8) {
                rgba.resize(size_t(l.width) * l.height * 4);
                texels = rgba.data();
            }
            const TranscodeResult r = astc_decode_cpu(&d, linear + at, size_t(in_slice), job.threads, texels, nullptr);
            if (r != kTranscodeOk)
                return result.error = std::string("ASTC ") + verb + " failed: " + transcode_result_text(r), false;
            if (job.kind == AstcOutput::kBc1) {
                for (size_t a = 3; a < rgba.size() && !result.alpha_found; a += 4) result.alpha_found = rgba[a] != 255;
                if (!encode_bc1_image(l.width, l.height, rgba.data(), job.preset, dst, size_t(out_slice), job.threads))
                    return result.error = "BC1 encode failed", false;
            } else if (job.kind == AstcOutput::kBc7) {
                const bool ok = job.threads == 1
                                    ? encode_bc7_image(l.width, l.height, rgba.data(), job.preset, dst, size_t(out_slice), job.stop)
                                    : bc7_encode_cpu(l.width, l.height, rgba.data(), Bc7Options{job.preset, job.threads, 0, 0},
                                                     dst, size_t(out_slice), nullptr) == kTranscodeOk;
                if (!ok) {
                    if (stopped(job.stop)) return result.error.clear(), false;
                    return result.error = "ASTC transcode failed: " + std::string(transcode_result_text(kTranscodeBadArguments)),
                           false;
                }
            }
        }
    }
    return true;
}

} // namespace zelk::nvn::be
