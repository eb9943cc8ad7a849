#pragma once
// The back-end program object: the game's stage shaders as loaded records. Its entry points are
// the shaders' (shaders/program_procs).
#include <atomic>
#include <cstdint>
#include <string>

#include "gfx/nvn/api/nvn_object.h"

namespace zelk::nvn {

struct ShaderInfo;

struct Program : Obj {
    static constexpr uint32_t kType = kTypeProgram;
    Program() : Obj(kTypeProgram) {}
    const ShaderInfo* stage_shaders[6] = {};
    uint64_t stage_keys[6] = {};
    char missing_blocks[64] = {};
    uint8_t linked = 0;
    uint32_t shaders_generation = 0;
    std::atomic<uint8_t> pipeline_flag{0};
    std::string label;
};

// Offsets of the game's program builder struct (56 bytes).
struct ProgramBuilderOffsets {
    static constexpr uint64_t device = 0, sample_shading = 8, linkage_count = 12, linkage = 16,
                              stage_count = 40, stages = 48, size = 56;
};

} // namespace zelk::nvn
