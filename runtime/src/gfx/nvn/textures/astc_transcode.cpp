/*
 * Turns ASTC images into BC7 on the CPU in two passes: astc_decode_cpu writes the whole image as
 * RGBA8, then bc7_encode_cpu cuts it into 4x4 blocks and compresses them. astc_transcode joins the
 * two, or copies BC data unchanged, and astc_levels_to_bc7 calls it for the levels and layers of a
 * texture. Both passes spread their work through run_chunks, which joins its threads before it
 * returns, so no worker outlives a call. Buffers belong to the caller; the RGBA8 output has no
 * size argument and must hold width x height x 4 bytes.
 */
#include "gfx/nvn/textures/astc_transcode.h"

#include "gfx/nvn/textures/astc_contexts.h"
#include "gfx/nvn/textures/bc7_block.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "kernel/host_sched_policy.h"

#include <astcenc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::nvn {
namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs work(chunk, slot) over count chunks on n threads (n from transcode_threads); a single
// thread runs them in order on the caller.
template <typename Work> void run_chunks(size_t count, int n, Work&& work) {
    if (n <= 1) {
        for (size_t i = 0; i < count; ++i)
            work(i, 0);
        return;
    }
    // The counter hands out the chunks, so a thread that finishes early takes more, and a slot may
    // run several chunks or none. Work must not depend on the order of chunks, but no two chunks
    // run at once with the same slot.
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    threads.reserve(size_t(n));
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            for (size_t i; (i = next.fetch_add(1)) < count;)
                work(i, t);
        });
    for (auto& t : threads)
        t.join();
}

// Set under g_label_mutex by the first decode that passes the argument checks, and not changed
// afterwards.
const char* g_decoder_label = nullptr;
std::mutex g_label_mutex;

} // namespace

const char* transcode_result_text(int code) {
    static const char* const kTexts[] = {"ok",
                                         "bad arguments",
                                         "buffer size does not match dimensions",
                                         "unsupported format",
                                         "astcdec-*-shared.dll not found",
                                         "astcenc decode error"};
    // The order of kTexts follows the values of TranscodeResult, so a new code needs its text at
    // the same index and a wider range here.
    return code >= 0 && code <= 5 ? kTexts[code] : "?";
}

uint32_t bc_kind_block_bytes(uint32_t kind) {
    // Indexed by kind - 3: the BC1 pair (3, 4) and the BC4 pair (9, 10) take 8 bytes a block, the
    // others 16.
    static const uint8_t kBytes[14] = {8, 8, 16, 16, 16, 16, 8, 8, 16, 16, 16, 16, 16, 16};
    return kind >= 3 && kind <= 16 ? kBytes[kind - 3] : 0;
}

int transcode_threads(int requested, size_t chunks) {
    const int threads = requested > 0 ? requested : kernel::hardware_threads();
    // Zero chunks give zero threads, which run_chunks treats as a run on the caller with nothing
    // to do.
    return int(std::min<size_t>(chunks, size_t(threads)));
}

int bc7_encoder_info(const char** label) {
    if (label) *label = bc7::build_name();
    return 2;
}

TranscodeResult astc_decode_cpu(const AstcImageDesc* desc, const uint8_t* data, size_t size, int threads,
                                uint8_t* rgba8, TranscodeTimes* times) {
    if (!desc || !data || !rgba8) return kTranscodeBadArguments;
    const AstcImageDesc d = *desc;
    if ((d.format != kTfAstc && d.format != kTfAstcSrgb) || d.block_width < 4 || d.block_width > 12 ||
        d.block_height < 4 || d.block_height > 12 || !d.width || !d.height)
        return kTranscodeBadArguments;
    // Partial blocks at the right and bottom edges count as whole ones: 126 texels in blocks of 12
    // make (126 + 11) / 12 = 11 across. The input must then hold exactly 16 bytes per block.
    const uint32_t across = (d.width + d.block_width - 1) / d.block_width;
    const uint32_t down = (d.height + d.block_height - 1) / d.block_height;
    if (uint64_t(across) * down * 16 != size) return kTranscodeSizeMismatch;
    {
        std::lock_guard lock(g_label_mutex);
        if (!g_decoder_label) g_decoder_label = "sse2";
    }
    const auto start = std::chrono::steady_clock::now();

    // One context serves every thread of the image; astcenc hands out its blocks among them.
    AstcContextPool& pool = astc_context_pool();
    const AstcContextPool::Lease lease = pool.take(d.format == kTfAstcSrgb, d.block_width, d.block_height);
    if (!lease.context) return kTranscodeBadArguments;
    // These chunks only limit the thread count, to about one thread per 64 texel rows: 100 rows in
    // 8x8 blocks make 13 block rows at 8 per chunk, so at most 2 threads.
    const uint32_t rows_per_chunk = std::max(1u, 64 / d.block_height);
    const size_t count = (down + rows_per_chunk - 1) / rows_per_chunk;
    // astcenc accepts thread indices only below the count its context was made for, hence the
    // second limit.
    const int n = std::min(transcode_threads(threads, count), int(lease.threads));
    std::atomic<bool> failed{false};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    void* slice = rgba8;
    astcenc_image image{d.width, d.height, 1, ASTCENC_TYPE_U8, &slice};
    run_chunks(size_t(std::max(n, 1)), n, [&](size_t, int slot) {
        if (astcenc_decompress_image(lease.context, data, size, &image, &swizzle, unsigned(slot)) !=
            ASTCENC_SUCCESS)
            failed = true;
    });
    // The context goes back only after run_chunks has joined its threads, since another caller may
    // take it at once.
    pool.give(lease);
    if (times) {
        times->decode_s = seconds_since(start);
        times->decoder = g_decoder_label;
    }
    return failed ? kTranscodeDecodeError : kTranscodeOk;
}

TranscodeResult bc7_encode_cpu(uint32_t width, uint32_t height, const uint8_t* rgba8,
                               const Bc7Options& options, uint8_t* dst, size_t capacity,
                               TranscodeTimes* times) {
    if (!width || !height || !rgba8 || !dst) return kTranscodeBadArguments;
    const uint32_t across = (width + 3) / 4, down = (height + 3) / 4;
    if (capacity < size_t(across) * down * 16) return kTranscodeSizeMismatch;
    const auto start = std::chrono::steady_clock::now();
    // A negative level has to be replaced here, because bc7::preset would clamp it to 0.
    const int level = options.level < 0 ? 5 : std::min(options.level, bc7::kPresetCount - 1);
    const bc7::Preset full = bc7::preset(level, false), opaque = bc7::preset(level, true);

    constexpr uint32_t kChunkBlocks = 64;
    // A chunk is a run of at most 64 blocks within one block row, which bounds the stack buffers
    // below: 150 blocks across make chunks of 64, 64 and 22. Chunks write separate blocks of dst,
    // so they need no lock.
    const uint32_t per_row = (across + kChunkBlocks - 1) / kChunkBlocks;
    const size_t count = size_t(down) * per_row;
    run_chunks(count, transcode_threads(options.threads, count), [&](size_t i, int) {
        const uint32_t by = uint32_t(i / per_row), bx0 = uint32_t(i % per_row) * kChunkBlocks;
        const uint32_t n = std::min(kChunkBlocks, across - bx0);
        // Opaque and other blocks are encoded apart, each group with its own preset copy.
        uint8_t texels[2][kChunkBlocks * 64], out[2][kChunkBlocks * 16];
        uint32_t where[2][kChunkBlocks], counts[2] = {0, 0};
        for (uint32_t b = 0; b < n; ++b) {
            uint8_t block[64];
            bool is_opaque = true;
            for (uint32_t t = 0; t < 16; ++t) {
                // Texels beyond the right or bottom edge repeat the last column or row, so the
                // padding brings in no new colour and cannot make an opaque block count as
                // transparent.
                const uint32_t x = std::min((bx0 + b) * 4 + t % 4, width - 1);
                const uint32_t y = std::min(by * 4 + t / 4, height - 1);
                std::memcpy(block + t * 4, rgba8 + (size_t(y) * width + x) * 4, 4);
                is_opaque = is_opaque && block[t * 4 + 3] == 255;
            }
            const int g = is_opaque ? 0 : 1;
            std::memcpy(texels[g] + counts[g] * 64, block, 64);
            where[g][counts[g]++] = bx0 + b;
        }
        for (int g = 0; g < 2; ++g) {
            if (!counts[g]) continue;
            bc7::encode_blocks(texels[g], counts[g], g == 0 ? opaque : full, out[g]);
            for (uint32_t k = 0; k < counts[g]; ++k) {
                // Grouping loses the blocks' order, so where gives the column each packed block
                // came from.
                uint8_t* block = dst + (size_t(by) * across + where[g][k]) * 16;
                std::memcpy(block, out[g] + k * 16, 16);
                // Raises any alpha endpoints stored in modes 4, 5 and 6 to their maximum, so that
                // such a block decodes to alpha 255.
                if (g == 0) bc7::force_opaque(block);
            }
        }
    });
    if (times) times->encode_s = seconds_since(start);
    return kTranscodeOk;
}

TranscodeResult astc_transcode(const AstcImageDesc* desc, const uint8_t* data, size_t size,
                               const Bc7Options& options, uint32_t* out_kind, uint8_t* dst, size_t capacity,
                               TranscodeTimes* times) {
    if (!desc || !data || !dst) return kTranscodeBadArguments;
    if (times) *times = TranscodeTimes{};
    const AstcImageDesc& d = *desc;
    const bool astc = d.format == kTfAstc || d.format == kTfAstcSrgb;
    if (!d.width || !d.height) return astc ? kTranscodeBadArguments : kTranscodeUnsupported;
    if (d.format < 1 || d.format > 16) return kTranscodeUnsupported;
    const size_t blocks = size_t((d.width + 3) / 4) * ((d.height + 3) / 4);
    if (!astc) {
        // The input must match the block count exactly, while dst may be larger than needed.
        const size_t need = blocks * bc_kind_block_bytes(d.format);
        if (capacity < need || size != need) return kTranscodeSizeMismatch;
        std::memcpy(dst, data, need);
        if (out_kind) *out_kind = d.format;
        return kTranscodeOk;
    }
    if (capacity < blocks * 16) return kTranscodeSizeMismatch;
    // Holds the whole decoded image between the two passes: 4096 x 4096 texels take 64 MiB besides
    // the output.
    std::vector<uint8_t> rgba(size_t(d.width) * d.height * 4, 0);
    TranscodeResult r = astc_decode_cpu(desc, data, size, options.threads, rgba.data(), times);
    if (r == kTranscodeOk) r = bc7_encode_cpu(d.width, d.height, rgba.data(), options, dst, capacity, times);
    // Nothing here converts between sRGB and linear values, so the kind must carry the source's
    // sRGB flag over. On failure out_kind is left untouched.
    if (r == kTranscodeOk && out_kind) *out_kind = d.format == kTfAstcSrgb ? kTfBc7Srgb : kTfBc7;
    return r;
}

TranscodeResult astc_levels_to_bc7(const TextureLayout& layout, const std::vector<uint8_t>& data, bool srgb,
                                   const Bc7Options& options, std::vector<uint8_t>& out,
                                   std::vector<uint64_t>& offsets) {
    out.clear();
    offsets.clear();
    for (const LevelLayout& l : layout.levels) {
        // There is one offset per level, that of its first layer; layer n starts n x blocks x 16
        // bytes later. After a failure out and offsets keep partial contents, so look at the
        // result first.
        offsets.push_back(out.size());
        const uint64_t blocks = uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * l.depth;
        for (uint32_t layer = 0; layer < layout.layer_count; ++layer) {
            const uint64_t at = l.linear_offset + uint64_t(layer) * l.linear_size;
            if (l.depth != 1 || at + l.linear_size > data.size()) return kTranscodeUnsupported;
            const AstcImageDesc d{srgb ? kTfAstcSrgb : kTfAstc, l.width, l.height, layout.block_width,
                                  layout.block_height};
            const size_t start = out.size();
            // Growing out can move its storage, so the destination pointer is formed only after
            // the resize.
            out.resize(start + blocks * 16);
            const TranscodeResult r = astc_transcode(&d, data.data() + at, l.linear_size, options, nullptr,
                                                     out.data() + start, blocks * 16, nullptr);
            if (r != kTranscodeOk) return r;
        }
    }
    return kTranscodeOk;
}

void solid_bc7_block(const uint8_t rgba[4], uint8_t out[16]) {
    std::memset(out, 0, 16);
    out[0] = 0x40; // mode 6
    // Endpoints from bit 7: R0 R1 G0 G1 B0 B1 A0 A1, 7 bits each; indices stay 0. Both p-bits
    // (bits 63 and 64) are the alpha's low bit, so alpha decodes exactly (255 stays opaque) and
    // the colours within 1.
    int pos = 7;
    // Red 201 is stored as 100 in both endpoints; the p-bit then makes it 201 with alpha 255 and
    // 200 with alpha 254. As both endpoints are equal, index 0 serves for all texels.
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 2; ++k)
            for (int b = 0; b < 7; ++b, ++pos)
                if (((rgba[c] >> 1) >> b) & 1) out[pos >> 3] |= uint8_t(1u << (pos & 7));
    if (rgba[3] & 1) {
        out[7] |= 0x80;
        out[8] |= 0x01;
    }
}

} // namespace zelk::nvn
