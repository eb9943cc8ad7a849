/*
 * Times the GPU transcoder on ASTC dumps whose geometry is read from their file names.
 * run_astc_probe lists and sorts the folder, runs each dump once for BC7 and once for BC1, saves
 * the output and adds up the times. astc_probe wraps it for a run that ends the process. A dump
 * that cannot be run is logged and left out of the totals.
 */
#include "gfx/nvn/textures/astc_probe.h"

#include "core/log.h"
#include "platform/process.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace zelk::nvn {
namespace {

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    // trunc lets a repeated run replace its earlier output.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

double per_m(double ms, double m_texels) {
    return m_texels > 0 ? ms / m_texels : 0;
}

} // namespace

// Leaves out untouched unless the whole name matches. In "a_b_c_126x62_8x8_1.bin" the third
// underscore is at index 5, where the scan starts.
bool parse_astc_dump_name(const std::string& name, uint32_t out[5]) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = name.find('_', at);
        if (at == std::string::npos) return false;
        ++at;
    }
    unsigned v[5];
    int used = 0;
    // %n is not counted in the result, hence 5. It is reached only after ".bin" has matched; here
    // it stores 17, and 5 + 17 equals the name's 22 characters, so trailing text is refused.
    if (std::sscanf(name.c_str() + at - 1, "_%ux%u_%ux%u_%u.bin%n", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &used) != 5 ||
        size_t(at - 1 + used) != name.size())
        return false;
    std::copy(v, v + 5, out);
    return true;
}

AstcProbeTotals run_astc_probe(AstcGpuBackend& backend, const std::string& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    std::error_code ec;
    // The error code stops the loop instead of throwing, so a missing folder gives an empty list
    // and zero totals. The probe's own outputs end in .rgba, .bc7 or .bc1 and are not picked up
    // again.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".bin") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    AstcProbeTotals t;
    for (const fs::path& path : files) {
        const std::string name = path.filename().string();
        uint32_t v[5];
        if (!parse_astc_dump_name(name, v)) continue;
        const uint32_t w = v[0], h = v[1], bw = v[2], bh = v[3];
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> blocks{std::istreambuf_iterator<char>(in), {}};
        // The size tests come first and guard the divisions. Each block takes 16 bytes, so 126x62
        // in 8x8 blocks needs 16 x 8 x 16 = 2048; a longer file is accepted.
        const bool usable = bw >= 4 && bh >= 4 && w && h &&
                            blocks.size() >= uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * 16;
        AstcGpuBackend::SyncResult bc7, bc1;
        // The number before the result selects the encoder, 1 for BC7 and 2 for BC1. Both runs
        // must succeed for the dump to count.
        if (!usable || !backend.run_sync(blocks.data(), nullptr, w, h, bw, bh, v[4] != 0, 1, bc7) ||
            !backend.run_sync(blocks.data(), nullptr, w, h, bw, bh, v[4] != 0, 2, bc1)) {
            log_message(LOG_WARN, "nvn.astcgpu", "probe: %s could not be run", name.c_str());
            continue;
        }
        const std::string base = path.string();
        write_file(base + ".gpu.rgba", bc7.rgba);
        write_file(base + ".gpu.bc7", bc7.blocks);
        write_file(base + ".gpu.bc1", bc1.blocks);
        log_message(LOG_INFO, "nvn.astcgpu",
                    "probe: %s: decode %.3f ms, BC7 encode %.3f ms, BC1 encode %.3f ms", name.c_str(),
                    bc7.decode_ms, bc7.encode_ms, bc1.encode_ms);
        ++t.textures;
        t.texels += uint64_t(w) * h;
        // Both runs decode, but only the BC7 run's decode time is added, so each texture's decode
        // counts once.
        t.decode_ms += bc7.decode_ms;
        t.bc7_ms += bc7.encode_ms;
        t.bc1_ms += bc1.encode_ms;
    }
    const double m = double(t.texels) / 1e6;
    log_message(LOG_INFO, "nvn.astcgpu",
                "probe: %llu textures, %.1f M texels: decode %.1f ms (%.2f ms per M texel), BC7 encode %.1f "
                "ms (%.2f), BC1 encode %.1f ms (%.2f)",
                static_cast<unsigned long long>(t.textures), m, t.decode_ms, per_m(t.decode_ms, m), t.bc7_ms,
                per_m(t.bc7_ms, m), t.bc1_ms, per_m(t.bc1_ms, m));
    return t;
}

void astc_probe(AstcGpuBackend& backend, const std::string& folder) {
    run_astc_probe(backend, folder);
    // The exit does not return, so the log has to be flushed before it.
    flush_log_now();
    platform::exit_process_now(0);
}

} // namespace zelk::nvn
