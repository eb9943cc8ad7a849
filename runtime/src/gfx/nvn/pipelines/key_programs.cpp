/*
 * Turns a recorded program back into a live pipeline key. Each nonzero code key is looked up as a
 * shader record, the records fill the key's stage pointers, and the recorded state is copied in
 * right behind them. The layout is made from the same records, so key and layout agree on the
 * stages.
 */
#include "gfx/nvn/pipelines/key_programs.h"

#include <cstddef>
#include <cstring>
#include <mutex>

#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/code_key.h"
#include "gfx/nvn/shaders/graphics_key.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

// The state block sits right after the three stage pointers and ends where the tessellation
// stages begin.
static_assert(offsetof(GraphicsKey, gs) + sizeof(GraphicsKey::gs) + sizeof(RecordedProgram::state) ==
              offsetof(GraphicsKey, tcs));

bool prog_layout_for_keys(ShaderCache& cache, const RecordedProgram& program, GraphicsKey& key,
                          const ProgLayout*& layout) {
    layout = nullptr;
    {
        std::lock_guard<std::mutex> g(cache.lock);
        if (!cache.cache_open) return false;
    }
    // Clearing the whole object, padding included, leaves absent stages and everything past the
    // recorded state zero.
    std::memset(static_cast<void*>(&key), 0, sizeof key);
    ProgramKey slots;
    for (int i = 0; i < 3; ++i) {
        if (!program.keys[i]) continue;
        const ShaderInfo* shader = shader_for_key(cache, key_text(program.keys[i]));
        if (!shader) return false;
        slots.stages[i] = shader;
    }
    key.vs = slots.stages[0];
    key.fs = slots.stages[1];
    key.gs = slots.stages[2];
    std::memcpy(reinterpret_cast<uint8_t*>(&key) + offsetof(GraphicsKey, gs) + sizeof key.gs, program.state,
                sizeof program.state);
    layout = make_prog_layout(slots);
    return layout != nullptr;
}

} // namespace zelk::nvn
