#pragma once
// AV1 test clips made by ffmpeg (cached in the build folder), their packets read from IVF, and
// ffmpeg's libaom decode of them laid out as NV12.
#include <cstdint>
#include <string>
#include <vector>

namespace qorn_test {

struct ClipRecipe {
    const char* encoder; // "libaom-av1" or "libsvtav1"
    int width, height, frames, rate;
    const char* pix_fmt; // the encoder's input format ("yuv420p", "yuv420p10le", "yuv444p")
};

struct IvfPacket {
    std::vector<uint8_t> bytes;
    int64_t timestamp_us;
};

struct ReferenceFrames {
    int width = 0, height = 0;
    std::vector<std::vector<uint8_t>> nv12; // one per frame
    std::vector<int64_t> times_us;          // ffprobe's frame times
};

// The clip's path, encoding it first when the cache lacks it; empty when ffmpeg failed.
std::string av1_clip(const ClipRecipe& recipe);
// A file made by an ffmpeg command whose output is "{out}", cached; empty when it failed.
std::string cached_clip(const std::string& name, const std::string& command);
std::vector<uint8_t> read_bytes(const std::string& path);
std::vector<IvfPacket> read_ivf(const std::string& path);
ReferenceFrames reference_decode(const std::string& path);

} // namespace qorn_test
