#pragma once
// A measuring tool for the GPU transcoder: decodes and encodes every ASTC dump of a folder on
// the GPU, writes the results beside each dump (".gpu.rgba", ".gpu.bc7", ".gpu.bc1"), logs the
// timings and ends the process.
#include "gfx/nvn/textures/astc_gpu.h"

#include <cstdint>
#include <string>

namespace zelk::nvn {

struct AstcProbeTotals {
    uint64_t textures = 0, texels = 0;
    double decode_ms = 0, bc7_ms = 0, bc1_ms = 0;
};

// Width, height, block width, block height and sRGB of a dump's file name (from its third
// underscore on: "_%ux%u_%ux%u_%u.bin"); false when the name does not give all five.
bool parse_astc_dump_name(const std::string& file_name, uint32_t out[5]);
// The probe's work without the ending: every usable dump run, its files written, lines logged.
AstcProbeTotals run_astc_probe(AstcGpuBackend& backend, const std::string& folder);
// The probe as the set-up runs it: the summary line, the log flushed, exit code 0.
[[noreturn]] void astc_probe(AstcGpuBackend& backend, const std::string& folder);

} // namespace zelk::nvn
