/*
 * Makes the content of an ASTC texture that the host wants changed. edited_content first rules out
 * textures that cannot be edited, then asks the edit registry for finished content by key and
 * output format. Only if there is none does make_edit run, taking each level through decode, host
 * edit and encode. A claim taken in await_edit has to end in publish_edit or cancel_edit, which is
 * why the failure path gives it back.
 */
#include "gfx/nvn/textures/texture_edit_content.h"

#include "core/log.h"
#include "gfx/nvn/textures/astc_transcode.h"
#include "gfx/nvn/textures/bc1_encoder.h"
#include "gfx/nvn/textures/host_edits.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_cache_index.h"

namespace zelk::nvn {
namespace {

// Decodes, edits and encodes every level into out; false with the error text.
bool make_edit(const TextureLayout& layout, AstcOutput kind, bool srgb, uint64_t id, const uint8_t* linear,
               size_t linear_size, const std::vector<CacheLevel>& table, std::vector<uint8_t>& out,
               std::string& error) {
    // Scratch for the block-compressed outputs, reused from level to level. It stays empty for
    // kRgba8, where the decoder writes straight into out and the edited texels are already the
    // result.
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < layout.levels.size() && i < table.size(); ++i) {
        const LevelLayout& l = layout.levels[i];
        if (l.linear_offset + l.linear_size > linear_size) return error = "untile failed", false;
        uint8_t* dst = out.data() + table[i].offset;
        uint8_t* texels = dst;
        if (kind != AstcOutput::kRgba8) {
            rgba.assign(size_t(l.width) * l.height * 4, 0);
            texels = rgba.data();
        }
        const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, l.width, l.height, layout.block_width,
                              layout.block_height};
        const TranscodeResult r =
            astc_decode_cpu(&d, linear + l.linear_offset, size_t(l.linear_size), 0, texels, nullptr);
        if (r != kTranscodeOk)
            return error = std::string("ASTC decode for the edit failed: ") + transcode_result_text(r), false;
        // The edit changes the RGBA8 texels in place, so it must come after the decode and before
        // the encode below reads them.
        host_edit_pixels(id, uint32_t(i), l.width, l.height, texels);
        if (kind == AstcOutput::kBc7) {
            const TranscodeResult e =
                bc7_encode_cpu(l.width, l.height, texels, Bc7Options{tex_edit_quality(), 0, 0, 0}, dst,
                               size_t(table[i].size), nullptr);
            if (e != kTranscodeOk)
                return error = std::string("BC7 encode of the edit failed: ") + transcode_result_text(e),
                       false;
        } else if (kind == AstcOutput::kBc1) {
            if (!encode_bc1_image(l.width, l.height, texels, 5, dst, size_t(table[i].size), 0))
                return error = "BC1 encode of the edit failed", false;
        }
    }
    return true;
}

} // namespace

EditOutcome edited_content(const Texture& t, const TextureLayout& layout, AstcOutput kind, bool srgb,
                           const uint8_t* storage, const uint8_t* linear, size_t linear_size,
                           std::vector<uint8_t>& out, std::string& error) {
    // Edits are of plain pictures: one layer, a flat level 0.
    if (kind == AstcOutput::kBc5 || t.desc.target != kTarget2D || layout.layer_count != 1 ||
        layout.levels.empty() || layout.levels[0].depth != 1 || !host_edit_callbacks(nullptr))
        return EditOutcome::kNone;
    const EditKey key = host_edit_id(t, storage);
    if (!key.id) return EditOutcome::kNone;
    // The output format is part of the request, so sRGB and linear results are asked for
    // separately.
    const int32_t variant = int32_t(astc_output_format(kind, srgb));
    const std::vector<CacheLevel> table = astc_output_table(layout, kind);
    // The end of the last level is the whole size, which relies on the table being in offset
    // order: a last level of 16 bytes at offset 80 gives 96.
    const uint64_t total = table.empty() ? 0 : table.back().offset + table.back().size;
    bool claimed = false;
    out.clear();
    // Content of another size does not fit this table and is not reused; it is made again below,
    // even without a claim.
    if (await_edit(key, variant, out, kEditWaitMs, &claimed) && out.size() == total) {
        mark_texture_edited(t);
        log_message(LOG_INFO, "nvn.texdata", "texture %u: edited data (host id %016llx) reused", t.id,
                    static_cast<unsigned long long>(key.id));
        return EditOutcome::kDone;
    }
    // Another thread's claim did not finish in time: this preparation goes on without the edit.
    if (!claimed && out.empty()) return EditOutcome::kNone;
    const uint64_t start = steady_now_ns();
    // Drops whatever await_edit left in out and sizes it for the writes at the table's offsets.
    out.assign(size_t(total), 0);
    if (!make_edit(layout, kind, srgb, key.id, linear, linear_size, table, out, error)) {
        // Only the claim's holder may give it up.
        if (claimed) cancel_edit(key, variant);
        return EditOutcome::kFailed;
    }
    const double ms = ms_since(start);
    publish_edit(key, variant, out, ms);
    mark_texture_edited(t);
    log_message(LOG_INFO, "nvn.texdata",
                "texture %u: edited by the host (id %016llx), %s %ux%u, %u levels: %.1f ms", t.id,
                static_cast<unsigned long long>(key.id), astc_output_name(kind), layout.width, layout.height,
                layout.level_count, ms);
    return EditOutcome::kDone;
}

} // namespace zelk::nvn
