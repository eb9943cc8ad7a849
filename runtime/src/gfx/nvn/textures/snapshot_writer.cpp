/*
 * Turns one recorded texture snapshot into a file. write_snapshot fetches the record, waits for
 * the serial of its GPU copy, makes the mapped bytes visible to the CPU and writes them either raw
 * or as a picture. The buffer is freed only after the last read of its mapping, so a failed write
 * gives it back too.
 */
#include "gfx/nvn/textures/snapshot_writer.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/textures/texture_snapshots.h"

#include <algorithm>
#include <fstream>

namespace zelk::nvn {
namespace {

// Formats whose texels the PNG cannot hold faithfully: their data is kept beside it.
bool keeps_texels(int32_t format, uint32_t aspect) {
    constexpr int32_t kFormats[] = {76, 83, 91, 97, 100, 122};
    return (aspect & 2) || std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

} // namespace

// Closing before the last check flushes the stream, so a full disk is reported just like a path
// that cannot be opened.
Status write_bytes(const std::string& path, const void* data, uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.close();
    }
    if (!out) return Status::failure("cannot write " + path);
    return {};
}

Result<std::string> write_snapshot(int index, const std::string& path) {
    SnapshotRecord r;
    if (!take_snapshot(index, r) || !r.buffer.buffer)
        return Result<std::string>::failure("no snapshot " + std::to_string(index));
    gfx::Device* device = gpu_device();
    std::string note;
    bool copied = false, ok = false;
    if (device && r.buffer.mapped && wait_serial(r.serial)) {
        copied = true;
        invalidate_buffer(*device, r.buffer);
        const auto* data = static_cast<const uint8_t*>(r.buffer.mapped);
        if (r.raw) {
            // A raw record carries its byte count in width; height and texel_size play no part.
            ok = write_bytes(path, data, r.width).ok();
            if (ok) note = "raw " + std::to_string(r.width) + " bytes";
        } else {
            ok = image_stats(data, uint32_t(r.format), r.width, r.height, r.texel_size, (r.aspect & 2) != 0,
                             path, &note);
            // Only the picture decides ok; the result of this extra write does not change what the
            // caller gets.
            if (keeps_texels(r.format, r.aspect))
                write_bytes(path + ".bin", data, uint64_t(r.width) * r.height * r.texel_size);
        }
    }
    if (device) free_buffer(*device, r.buffer);
    if (!copied)
        return Result<std::string>::failure("the copy of snapshot " + std::to_string(index) +
                                            " did not finish");
    if (!ok) return Result<std::string>::failure("cannot write " + path);
    return note;
}

} // namespace zelk::nvn
