#pragma once
// Per-draw diagnostics: the uniform-block watch ([nvn] ubo_watch) finds which words of a
// fragment shader's uniform blocks change from draw to draw, reading only mapped guest memory.
#include <cstdint>

namespace zelk::nvn::be {

// Called for every draw once its state is bound, before the draw call.
void watch_draw();

// The watch of one draw's fragment uniform blocks, given the shader's name (the tests call it).
struct WatchedBlock {
    uint64_t address = 0, size = 0;
};
void watch_uniform_blocks(const char* shader_name, const WatchedBlock blocks[16]);

} // namespace zelk::nvn::be
