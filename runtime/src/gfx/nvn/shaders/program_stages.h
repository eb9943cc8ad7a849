#pragma once
// Setting a program's stage shaders: each stage's code and control addresses become loaded
// records in the program's slots.
#include <cstdint>

namespace zelk::nvn {

struct StageAddresses {
    uint64_t code;
    uint64_t control;
};

// The program slot of a stage code (vertex, fragment, geometry, tess control, tess eval,
// compute), -1 for a code outside 1..6.
int stage_slot(uint8_t stage_code);
bool set_program_shaders(uint64_t program, int32_t count, const StageAddresses* stages);

// What the pipeline side is told when a program links. The compute prebuild is the pipelines'
// once their device is set; the prewarm and the part queue are only counted until they exist.
struct ProgramLinkHooks {
    void (*compute_prebuild)(const struct ShaderInfo*) = nullptr;
    bool (*prewarm_program_pipelines)(const struct ShaderInfo* const* slots) = nullptr;
    void (*queue_program_parts)(const struct ShaderInfo* const* slots, bool prewarm_queued) = nullptr;
    bool (*gpu_running)() = nullptr;
};
void set_program_link_hooks(const ProgramLinkHooks& hooks);
ProgramLinkHooks program_link_hooks();
// Calls the stand-in hooks took: 0 compute_prebuild, 1 prewarm, 2 queue parts, 3 GPU checks.
uint64_t program_link_calls(int which);

} // namespace zelk::nvn
