/*
 * Produces AV1 test clips and their reference pictures by running ffmpeg and ffprobe. Every
 * generated file goes through make_cached, which runs a command only when the cache lacks the
 * file, so the file name has to identify the content. A caller first obtains a clip's path, then
 * hands it to read_ivf for the raw packets and to reference_decode for the NV12 pictures and times
 * to compare with. Failures are reported as empty strings, empty lists or partly filled results.
 */
#include "av1_clips.h"

#include "support/run_command.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace qorn_test {
namespace {

std::filesystem::path cache_dir() {
    std::filesystem::path d = std::filesystem::path(QORN_BINARY_DIR) / "media_clips";
    std::filesystem::create_directories(d);
    return d;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes path with command writing to a temporary name, so tests running side by side never
// see half a file.
bool make_cached(const std::filesystem::path& path, const std::string& command_with_out) {
    // An existing file is taken as it is, even when the command has changed since, so a changed
    // command needs a new name.
    if (std::filesystem::exists(path)) return true;
    // The process id keeps parallel processes apart. The extension stays at the end because ffmpeg
    // picks the container by it when the command gives no -f.
    std::string tmp = path.string() + ".tmp" + std::to_string(getpid()) + path.extension().string();
    int status = 0;
    std::string cmd = command_with_out;
    // The command must contain "{out}": without it find returns npos and replace throws
    // std::out_of_range.
    size_t at = cmd.find("{out}");
    cmd.replace(at, 5, "'" + tmp + "'");
    run(cmd + " 2>/dev/null", &status);
    if (status != 0 || !std::filesystem::exists(tmp)) return false;
    std::filesystem::rename(tmp, path);
    return true;
}

} // namespace

std::vector<uint8_t> read_bytes(const std::string& path) {
    return read_file(path);
}

std::string cached_clip(const std::string& name, const std::string& command) {
    std::filesystem::path path = cache_dir() / name;
    return make_cached(path, command) ? path.string() : std::string();
}

std::string av1_clip(const ClipRecipe& s) {
    char name[160];
    std::snprintf(name, sizeof name, "%s_%dx%d_%d_%d_%s.ivf", s.encoder, s.width, s.height, s.frames, s.rate,
                  s.pix_fmt);
    std::filesystem::path path = cache_dir() / name;
    std::ostringstream cmd;
    // testsrc2 draws even sizes; an exact crop makes the odd ones. SVT-AV1 1.4 encodes no odd
    // size: its clip is cropped to the even size below.
    const bool svt = std::strcmp(s.encoder, "libsvtav1") == 0;
    const int w = svt ? s.width & ~1 : s.width, h = svt ? s.height & ~1 : s.height;
    // For a 1919 pixel wide libaom clip the source is drawn 1920 wide and cropped to 1919. For
    // SVT-AV1 the width is already 1918, so the crop removes nothing.
    cmd << "ffmpeg -v error -y -f lavfi -i testsrc2=size=" << w + (w & 1) << "x" << h + (h & 1)
        << ":rate=" << s.rate << " -vf crop=" << w << ":" << h << ":0:0:exact=1 -frames:v " << s.frames
        << " -pix_fmt " << s.pix_fmt << " -c:v " << s.encoder
        << (svt ? " -preset 12" : " -cpu-used 8 -usage realtime") << " -f ivf {out}";
    return make_cached(path, cmd.str()) ? path.string() : std::string();
}

std::vector<IvfPacket> read_ivf(const std::string& path) {
    std::vector<uint8_t> f = read_file(path);
    std::vector<IvfPacket> out;
    // Data shorter than the 32-byte IVF header, or without its signature, gives no packets.
    if (f.size() < 32 || std::memcmp(f.data(), "DKIF", 4) != 0) return out;
    uint32_t den, num;
    std::memcpy(&den, &f[16], 4);
    std::memcpy(&num, &f[20], 4);
    for (size_t at = 32; at + 12 <= f.size();) {
        uint32_t size;
        uint64_t pts;
        std::memcpy(&size, &f[at], 4);
        std::memcpy(&pts, &f[at + 4], 8);
        at += 12;
        // A packet cut off by the end of the file is dropped, and those before it are kept.
        if (at + size > f.size()) break;
        IvfPacket p;
        p.bytes.assign(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + size));
        // With a denominator of 30 and a numerator of 1, a timestamp of 3 becomes 3 * 1e6 * 1 / 30
        // = 100000 us.
        p.timestamp_us = static_cast<int64_t>(std::llround(static_cast<double>(pts) * 1e6 * num / den));
        out.push_back(std::move(p));
        at += size;
    }
    return out;
}

ReferenceFrames reference_decode(const std::string& path) {
    ReferenceFrames r;
    std::string dims = run(
        "ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 '" + path + "'");
    if (std::sscanf(dims.c_str(), "%d,%d", &r.width, &r.height) != 2) return r;
    std::istringstream times(
        run("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + path + "'"));
    for (std::string line; std::getline(times, line);)
        if (!line.empty()) r.times_us.push_back(std::llround(std::stod(line) * 1e6));
    std::filesystem::path yuv = std::filesystem::path(path + ".ref.yuv");
    if (!make_cached(yuv, "ffmpeg -v error -y -c:v libaom-av1 -i '" + path +
                              "' -pix_fmt yuv420p -f rawvideo {out}"))
        return r;
    std::vector<uint8_t> raw = read_file(yuv.string());
    const size_t w = static_cast<size_t>(r.width), h = static_cast<size_t>(r.height);
    // Chroma sizes round up: a 5x3 picture has 3x2 chroma planes and takes 15 + 2 * 6 = 27 bytes.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const size_t frame = w * h + 2 * cw * ch;
    for (size_t at = 0; at + frame <= raw.size(); at += frame) {
        std::vector<uint8_t> nv12(w * h + 2 * cw * ch);
        std::memcpy(nv12.data(), &raw[at], w * h);
        const uint8_t* u = &raw[at + w * h];
        const uint8_t* v = u + cw * ch;
        uint8_t* uv = nv12.data() + w * h;
        // ffmpeg wrote all of U and then all of V. NV12 wants them alternating, so sample i of
        // each goes to bytes 2i and 2i + 1.
        for (size_t i = 0; i < cw * ch; ++i) {
            uv[2 * i] = u[i];
            uv[2 * i + 1] = v[i];
        }
        r.nv12.push_back(std::move(nv12));
    }
    return r;
}

} // namespace qorn_test
