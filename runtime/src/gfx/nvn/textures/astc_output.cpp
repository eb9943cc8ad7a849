#include "gfx/nvn/textures/astc_output.h"

#include "core/config.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

struct OutputRow {
    AstcOutput kind;
    uint32_t unorm, srgb;
    const char* name;
};
// Indexed by the enum's value, so the rows must stay in the order of AstcOutput. A zero in the
// srgb column means the kind has no sRGB form.
constexpr OutputRow kOutputs[] = {
    {AstcOutput::kBc7, 145, 146, "BC7"},
    {AstcOutput::kBc1, 131, 132, "BC1"},
    {AstcOutput::kRgba8, 37, 43, "RGBA8"},
    {AstcOutput::kBc5, 141, 0, "BC5"},
};

const OutputRow& row_of(AstcOutput kind) {
    return kOutputs[size_t(kind)];
}

bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

} // namespace

bool astc_output_for(uint32_t f, AstcOutput* kind) {
    // The test for a nonzero f keeps format 0 from matching the empty sRGB entry of BC5.
    for (const OutputRow& r : kOutputs)
        if (f && (f == r.unorm || f == r.srgb)) {
            if (kind) *kind = r.kind;
            return true;
        }
    return false;
}

uint32_t astc_output_format(AstcOutput kind, bool srgb) {
    // Gives 0 for BC5 with srgb set, as that row has no sRGB format.
    return srgb ? row_of(kind).srgb : row_of(kind).unorm;
}
const char* astc_output_name(AstcOutput kind) {
    return row_of(kind).name;
}

std::vector<CacheLevel> astc_output_table(const TextureLayout& layout, AstcOutput kind) {
    if (kind != AstcOutput::kRgba8) return block_level_table(layout, kind == AstcOutput::kBc1 ? 8 : 16);
    std::vector<CacheLevel> out;
    uint64_t offset = 0;
    for (const LevelLayout& l : layout.levels) {
        // A level's size covers all its slices and layers, and levels follow each other without
        // gaps. With two layers, an 8x8 level takes 8 * 8 * 4 * 2 = 512 bytes, so the 4x4 level
        // after it starts at 512.
        const uint64_t size = uint64_t(l.width) * l.height * l.depth * 4 * layout.layer_count;
        out.push_back({l.width, l.height, l.depth, offset, size});
        offset += size;
    }
    return out;
}

bool encode_bc7_image(uint32_t width, uint32_t height, const uint8_t* rgba, int preset, uint8_t* out,
                      size_t out_len, const std::atomic<bool>* stop) {
    if (!width || !height || !rgba || !out) return false;
    const size_t row_bytes = size_t((width + 3) / 4) * 16;
    if (out_len < row_bytes * ((height + 3) / 4)) return false;
    // Strips start at multiples of 32 rows, which are also multiples of 4, so no block is cut in
    // two and the result goes to block row y / 4. A height of 70 gives strips of 32, 32 and 6
    // rows, the last one written from block row 16. On a stop or failure the strips already
    // written stay in out.
    for (uint32_t y = 0; y < height; y += 32) {
        if (stopped(stop)) return false;
        const uint32_t rows = std::min(32u, height - y);
        if (bc7_encode_cpu(width, rows, rgba + size_t(y) * width * 4, Bc7Options{preset, 1, 0, 0},
                           out + (y / 4) * row_bytes, out_len - (y / 4) * row_bytes, nullptr) != kTranscodeOk)
            return false;
    }
    return true;
}

bool astc_to_output(const TextureLayout& layout, const uint8_t* linear, size_t size, const AstcOutputJob& job,
                    std::vector<uint8_t>& out, AstcOutputResult& result) {
    if (job.kind == AstcOutput::kBc5)
        return result.error = "internal: BC5 content is only read from the cache", false;
    const std::vector<CacheLevel> table = astc_output_table(layout, job.kind);
    // Sized for the whole table even when first_level skips levels, so offsets stay valid and a
    // caller can fill the zeroed part itself.
    out.assign(table.empty() ? 0 : table.back().offset + table.back().size, 0);
    const uint32_t block_bytes = job.kind == AstcOutput::kBc1 ? 8 : 16;
    std::vector<uint8_t> rgba;
    for (size_t i = job.first_level; i < layout.levels.size() && i < table.size(); ++i) {
        const LevelLayout& l = layout.levels[i];
        const uint64_t slices = uint64_t(layout.layer_count) * l.depth;
        // The table's size spans every layer and depth slice, whereas linear_size below spans the
        // depth slices of a single layer; hence the different divisors.
        const uint64_t out_slice = table[i].size / std::max<uint64_t>(slices, 1);
        const uint64_t in_slice = l.linear_size / std::max<uint32_t>(l.depth, 1);
        const uint64_t blocks_slice = uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * block_bytes;
        // Guards the encoders' destination: a table that disagrees with the 4x4 block count would
        // put slices at wrong places.
        if (job.kind != AstcOutput::kRgba8 && out_slice != blocks_slice) {
            result.error = job.kind == AstcOutput::kBc1 ? "internal: BC1 slice size mismatch"
                                                        : "internal: BC7 slice size mismatch";
            return false;
        }
        const AstcImageDesc d{job.srgb ? kTfAstcSrgb : kTfAstc, l.width, l.height, layout.block_width,
                              layout.block_height};
        for (uint64_t s = 0; s < slices; ++s) {
            // An empty error text is how callers tell a stop from a failure.
            if (stopped(job.stop)) return result.error.clear(), false;
            // Slices run through the depth of one layer before the next layer. With a depth of 4,
            // s = 6 is slice 2 of layer 1. A depth of 0 makes slices 0, so this division is not
            // reached.
            const uint64_t layer = s / l.depth, slice = s % l.depth;
            const uint64_t at = l.linear_offset + layer * l.linear_size + slice * in_slice;
            if (at + in_slice > size) return result.error = "untile failed", false;
            uint8_t* dst = out.data() + table[i].offset + s * out_slice;
            const char* verb = job.kind == AstcOutput::kBc7 ? "transcode" : "decode";
            // RGBA8 is decoded straight into the output; the block formats go through the scratch
            // image, which is reused between slices.
            uint8_t* texels = dst;
            if (job.kind != AstcOutput::kRgba8) {
                rgba.resize(size_t(l.width) * l.height * 4);
                texels = rgba.data();
            }
            const TranscodeResult r =
                astc_decode_cpu(&d, linear + at, size_t(in_slice), job.threads, texels, nullptr);
            if (r != kTranscodeOk)
                return result.error = std::string("ASTC ") + verb + " failed: " + transcode_result_text(r),
                       false;
            if (job.kind == AstcOutput::kBc1) {
                // The flag is not reset between slices or levels, so one texel with alpha under
                // 255 marks the entire result and ends the scanning.
                for (size_t a = 3; a < rgba.size() && !result.alpha_found; a += 4)
                    result.alpha_found = rgba[a] != 255;
                if (!encode_bc1_image(l.width, l.height, rgba.data(), job.preset, dst, size_t(out_slice),
                                      job.threads))
                    return result.error = "BC1 encode failed", false;
            } else if (job.kind == AstcOutput::kBc7) {
                // One thread takes the strip encoder, which can stop in the middle of a slice;
                // other thread counts encode the slice in one call and notice a stop only before
                // the next slice.
                const bool ok = job.threads == 1
                                    ? encode_bc7_image(l.width, l.height, rgba.data(), job.preset, dst,
                                                       size_t(out_slice), job.stop)
                                    : bc7_encode_cpu(l.width, l.height, rgba.data(),
                                                     Bc7Options{job.preset, job.threads, 0, 0}, dst,
                                                     size_t(out_slice), nullptr) == kTranscodeOk;
                if (!ok) {
                    // The strip encoder also returns false when stopped, so the flag is looked at
                    // again before this is reported as an error.
                    if (stopped(job.stop)) return result.error.clear(), false;
                    return result.error = "ASTC transcode failed: " +
                                          std::string(transcode_result_text(kTranscodeBadArguments)),
                           false;
                }
            }
        }
    }
    return true;
}

StandinSplit standin_split(const TextureLayout& layout, int64_t full_px, int64_t encode_px) {
    // Clamped before use, so level 0 has to exceed 16 texels on its larger side for a split.
    full_px = std::max<int64_t>(full_px, 16);
    encode_px = std::max<int64_t>(encode_px, 1);
    StandinSplit s;
    const auto& levels = layout.levels;
    auto larger = [&](size_t i) { return int64_t(std::max(levels[i].width, levels[i].height)); };
    if (levels.size() < 2 || levels[0].depth != 1 || larger(0) <= full_px) return s;
    size_t full = 0;
    while (full < levels.size() && larger(full) > full_px)
        ++full;
    if (full == levels.size()) return s;
    // The search starts at the full level, so encode_level is never before it. For levels of 1024,
    // 512, 256 and so on down to 1, with limits 64 and 16, full is level 4 and encode is level 6.
    // If no level is small enough, encode equals the level count and nothing is encoded.
    size_t encode = full;
    while (encode < levels.size() && larger(encode) > encode_px)
        ++encode;
    s.split = true;
    s.full_level = uint32_t(full);
    s.encode_level = uint32_t(encode);
    return s;
}

StandinSplit read_standin_split(const TextureLayout& layout) {
    // The statics read both settings on the first call only; a later change has no effect while
    // the process runs.
    static const int64_t full_px = get_int("nvn", "standin_full_px", 64);
    static const int64_t encode_px = get_int("nvn", "standin_encode_px", 16);
    return standin_split(layout, full_px, encode_px);
}

namespace {

// The block row of the full level a destination block row samples.
uint32_t source_row(uint32_t by, uint32_t source_height, uint32_t height) {
    // Samples at texel row 4 * by + 2, the middle of the block, scaled to the source. With 64
    // source rows for a height of 1024, block rows 0 to 3 give row 0 and block row 4 gives 18 * 64
    // / 1024 = 1. The clamp matters when the last block reaches past the level: height 5, block
    // row 1 samples at 6.
    return std::min(((4 * by + 2) * source_height) / height, source_height - 1);
}

// Every texel's solid block of one layer of the split's full level, decoded once.
bool full_level_solids(const TextureLayout& layout, const uint8_t* linear, size_t size, AstcOutput kind,
                       bool srgb, const StandinSplit& split, uint32_t layer, std::vector<uint8_t>& rgba,
                       std::vector<uint8_t>& solids, AstcOutputResult& result) {
    const uint32_t bytes = kind == AstcOutput::kBc1 ? 8 : 16;
    const LevelLayout& src = layout.levels[split.full_level];
    const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, src.width, src.height, layout.block_width,
                          layout.block_height};
    rgba.resize(size_t(src.width) * src.height * 4);
    const uint64_t at = src.linear_offset + uint64_t(layer) * src.linear_size;
    // Checked before decoding, as the decoder is handed a bare pointer into linear.
    if (at + src.linear_size > size) return result.error = "untile failed", false;
    const TranscodeResult r =
        astc_decode_cpu(&d, linear + at, size_t(src.linear_size), 0, rgba.data(), nullptr);
    if (r != kTranscodeOk)
        return result.error = std::string("ASTC decode for the stand-in failed: ") + transcode_result_text(r),
               false;
    // One finished block per source texel, so filling a level is only copying, however many
    // destination blocks sample the same texel.
    solids.resize(rgba.size() / 4 * bytes);
    for (size_t texel = 0; texel < rgba.size() / 4; ++texel) {
        if (kind == AstcOutput::kBc7)
            solid_bc7_block(&rgba[texel * 4], &solids[texel * bytes]);
        else
            solid_bc1_block(&rgba[texel * 4], &solids[texel * bytes]);
    }
    return true;
}

// One destination block row: the solid blocks of the source row's sampled texels.
void fill_block_row(uint8_t* row, uint32_t across, uint32_t width, uint32_t sy, const LevelLayout& src,
                    const std::vector<uint8_t>& solids, uint32_t bytes) {
    for (uint32_t bx = 0; bx < across; ++bx) {
        // The same centre sampling as source_row, across instead of down.
        const uint32_t sx = std::min(((4 * bx + 2) * src.width) / width, src.width - 1);
        std::memcpy(row + bx * bytes, &solids[(size_t(sy) * src.width + sx) * bytes], bytes);
    }
}

} // namespace

bool astc_quick_standin(const TextureLayout& layout, const uint8_t* linear, size_t size, AstcOutput kind,
                        bool srgb, const StandinSplit& split, bool copy_rows, std::vector<uint8_t>& out,
                        AstcOutputResult& result) {
    if (kind == AstcOutput::kRgba8) return result.error = "internal: stand-in size mismatch", false;
    AstcOutputJob job;
    job.kind = kind;
    job.srgb = srgb;
    job.preset = 0;
    // Without a split every level is encoded here and the function is done after this call; with
    // one, the levels before encode_level come back zeroed and are filled below.
    job.first_level = split.split ? split.encode_level : 0;
    if (!astc_to_output(layout, linear, size, job, out, result)) return false;
    if (!split.split) return true;
    const std::vector<CacheLevel> table = astc_output_table(layout, kind);
    const uint32_t bytes = kind == AstcOutput::kBc1 ? 8 : 16;
    const LevelLayout& src = layout.levels[split.full_level];
    std::vector<uint8_t> rgba, solids;
    for (uint32_t layer = 0; layer < layout.layer_count; ++layer) {
        if (!full_level_solids(layout, linear, size, kind, srgb, split, layer, rgba, solids, result))
            return false;
        // Includes the full level itself and those between it and encode_level: they too get solid
        // blocks rather than a real encode.
        for (uint32_t i = 0; i < split.encode_level; ++i) {
            const LevelLayout& l = layout.levels[i];
            const uint32_t across = (l.width + 3) / 4, down = (l.height + 3) / 4;
            const uint64_t slice = uint64_t(across) * down * bytes;
            // The slice is that of a single depth, so this also rejects a filled level with more
            // than one.
            if (table[i].size != slice * layout.layer_count)
                return result.error = "internal: stand-in size mismatch", false;
            uint8_t* level = out.data() + table[i].offset + layer * slice;
            // No source row has this value, so the first block row of each level and layer is
            // always built and the copy below never reaches back before the level.
            uint32_t previous_row = UINT32_MAX;
            for (uint32_t by = 0; by < down; ++by) {
                const uint32_t sy = source_row(by, src.height, l.height);
                uint8_t* row = level + uint64_t(by) * across * bytes;
                if (copy_rows && sy == previous_row) {
                    std::memcpy(row, row - uint64_t(across) * bytes, size_t(across) * bytes);
                    continue;
                }
                previous_row = sy;
                fill_block_row(row, across, l.width, sy, src, solids, bytes);
            }
        }
    }
    return true;
}

bool astc_quick_standin_rows(const TextureLayout& layout, const uint8_t* linear, size_t size, bool srgb,
                             const StandinSplit& split, std::vector<uint8_t>& out, StandinRows& rows,
                             AstcOutputResult& result) {
    // Leaves the error text alone, since this only means that the variant does not apply.
    if (!split.split || split.encode_level > layout.levels.size()) return false;
    constexpr uint32_t kBytes = 16;
    const LevelLayout& src = layout.levels[split.full_level];
    // The encoded levels alone, as their own table (their linear offsets stay those of `linear`).
    TextureLayout tail = layout;
    // Dropping the leading levels makes the tail's output start at offset 0, which lets it be
    // copied as one piece later.
    tail.levels.assign(layout.levels.begin() + split.encode_level, layout.levels.end());
    std::vector<uint8_t> encoded;
    AstcOutputJob job;
    job.srgb = srgb;
    job.preset = 0;
    if (!tail.levels.empty() && !astc_to_output(tail, linear, size, job, encoded, result)) return false;
    rows.level_offsets.clear();
    // A table left empty marks a level stored whole; expand_standin_rows relies on that.
    rows.row_offsets.assign(layout.levels.size(), {});
    // Sizes: distinct source rows for the filled levels, whole levels for the encoded ones.
    std::vector<uint32_t> distinct(split.encode_level, 0);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < layout.levels.size(); ++i) {
        const LevelLayout& l = layout.levels[i];
        const uint64_t row_bytes = uint64_t((l.width + 3) / 4) * kBytes;
        rows.level_offsets.push_back(offset);
        if (i >= split.encode_level) {
            offset += row_bytes * ((l.height + 3) / 4) * l.depth * layout.layer_count;
            continue;
        }
        // Source rows never decrease as by grows, so equal ones are neighbours and comparing with
        // the previous one counts them all. A height of 1024 over 64 source rows has 256 block
        // rows but only 64 distinct ones.
        for (uint32_t by = 0, previous = UINT32_MAX; by < (l.height + 3) / 4; ++by) {
            const uint32_t sy = source_row(by, src.height, l.height);
            distinct[i] += sy != previous;
            previous = sy;
        }
        offset += uint64_t(layout.layer_count) * distinct[i] * row_bytes;
    }
    out.assign(offset, 0);
    // A single copy for all encoded levels: it needs the tail's table to pack them in the order
    // and sizes the offset loop above counted.
    if (!encoded.empty())
        std::memcpy(out.data() + rows.level_offsets[split.encode_level], encoded.data(), encoded.size());
    std::vector<uint8_t> rgba, solids;
    for (uint32_t layer = 0; layer < layout.layer_count; ++layer) {
        if (!full_level_solids(layout, linear, size, AstcOutput::kBc7, srgb, split, layer, rgba, solids,
                               result))
            return false;
        for (uint32_t i = 0; i < split.encode_level; ++i) {
            const LevelLayout& l = layout.levels[i];
            const uint32_t across = (l.width + 3) / 4, down = (l.height + 3) / 4;
            const uint64_t row_bytes = uint64_t(across) * kBytes;
            // Each layer has its own run of distinct[i] rows, because its texels differ even
            // though the sampled row numbers are the same.
            uint64_t stored = rows.level_offsets[i] + uint64_t(layer) * distinct[i] * row_bytes;
            std::vector<uint64_t>& table = rows.row_offsets[i];
            table.resize(size_t(layout.layer_count) * down);
            for (uint32_t by = 0, previous = UINT32_MAX; by < down; ++by) {
                const uint32_t sy = source_row(by, src.height, l.height);
                if (sy != previous) {
                    // The first row goes to the start of the layer's run; only later changes of
                    // source row move on. The steps must match the count in distinct, or rows
                    // would run into the next layer or level.
                    if (previous != UINT32_MAX) stored += row_bytes;
                    fill_block_row(out.data() + stored, across, l.width, sy, src, solids, kBytes);
                    previous = sy;
                }
                // Repeated block rows get the offset of the row already stored, so several entries
                // may name the same bytes.
                table[size_t(layer) * down + by] = stored;
            }
        }
    }
    return true;
}

std::vector<uint8_t> expand_standin_rows(const TextureLayout& layout, const std::vector<uint8_t>& data,
                                         const StandinRows& rows) {
    const std::vector<CacheLevel> table = astc_output_table(layout, AstcOutput::kBc7);
    std::vector<uint8_t> out(table.empty() ? 0 : table.back().offset + table.back().size);
    for (size_t i = 0; i < table.size() && i < rows.row_offsets.size(); ++i) {
        const LevelLayout& l = layout.levels[i];
        const uint64_t row_bytes = uint64_t((l.width + 3) / 4) * 16;
        const std::vector<uint64_t>& stored = rows.row_offsets[i];
        // Encoded levels have no row table and are copied as they are.
        if (stored.empty()) {
            std::memcpy(out.data() + table[i].offset, data.data() + rows.level_offsets[i],
                        size_t(table[i].size));
            continue;
        }
        // Entries are ordered by layer and then block row, the order of the plain level, so r
        // alone gives the destination.
        for (size_t r = 0; r < stored.size(); ++r)
            std::memcpy(out.data() + table[i].offset + r * row_bytes, data.data() + stored[r],
                        size_t(row_bytes));
    }
    return out;
}

} // namespace zelk::nvn
