#pragma once
// The program and program builder entry points, and the warnings they share with the stage
// loading (once per text a run).
#include <cstdint>
#include <string>

namespace zelk::nvn {

// True the first time the text is passed in the process.
bool first_use(const std::string& text);
// The code key of a stage block, or "control@%p" when its control section is unusable.
std::string shader_block_name(uint64_t code, uint64_t control);
void warn_stage_unlinked(uint64_t code, uint64_t control);

// nvnProgramSetShadersExt's body: at most 6 entries of 24 bytes.
bool set_program_shaders_ext(uint64_t program, int32_t count, uint64_t stages_address);

void register_program_procs();

} // namespace zelk::nvn
