#pragma once
// Per-draw diagnostics: the uniform-block watch ([nvn] ubo_watch) finds which words of a
// fragment shader's uniform blocks change from draw to draw, reading only mapped guest memory;
// fragment-shader labels (their record and end: passes/passes.h); the census's draw entries.
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

// Called for every draw once its state is bound, before the draw call: the uniform-block
// watch, the fragment-shader label ([nvn] pass_labels 2: "fs <key>" inside the pass label,
// one for consecutive draws of the same program) and the census's draw entries.
void watch_draw(ReplayState& rs);
// Whether watch_draw does nothing for another draw of the last one's program in the same pass.
bool draw_watch_idle(const ReplayState& rs);

// The watch of one draw's fragment uniform blocks, given the shader's name (the tests call it).
struct WatchedBlock {
    uint64_t address = 0, size = 0;
};
void watch_uniform_blocks(const char* shader_name, const WatchedBlock blocks[16]);

} // namespace zelk::nvn
