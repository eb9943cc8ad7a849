#pragma once
// The back-end program object: the game's stage shaders as loaded records, and the program and
// program builder entry points.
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

// True the first time the text is passed in the process.
bool first_use(const std::string& text);
// The code key of a stage block, or "control@%p" when its control section is unusable.
std::string shader_block_name(uint64_t code, uint64_t control);
void warn_stage_unlinked(uint64_t code, uint64_t control);

// nvnProgramSetShadersExt's body: at most 6 entries of 24 bytes.
bool set_program_shaders_ext(uint64_t program, int32_t count, uint64_t stages_address);

void register_program_procs();

} // namespace zelk::nvn
