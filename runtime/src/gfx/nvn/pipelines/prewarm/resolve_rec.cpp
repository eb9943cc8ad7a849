/*
 * Turns a recorded key back into a GraphicsKey with its program layout. Shaders come from the
 * shader cache, or from the function that set_shader_by_code installed; the functions here test
 * that pointer first, and the cache is left alone while one is set.
 */
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "gfx/nvn/pipelines/key_programs.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

namespace {

std::atomic<ShaderByCode> g_lookup{nullptr};

const ShaderInfo* cached_shader(uint64_t code) {
    // 16 hex digits and the terminator. The zero padding is part of the key text: 0x1f becomes
    // 000000000000001f.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, code);
    return shader_for_key(shader_cache_instance(), text);
}

const ShaderInfo* shader_by_code(uint64_t code) {
    // Loaded once, so the pointer that is tested is also the one that is called, even if another
    // thread resets it in between.
    ShaderByCode lookup = g_lookup.load(std::memory_order_acquire);
    return lookup ? lookup(code) : cached_shader(code);
}

} // namespace

void set_shader_by_code(ShaderByCode lookup) {
    g_lookup.store(lookup, std::memory_order_release);
}

bool shader_cache_open() {
    if (g_lookup.load(std::memory_order_acquire)) return true;
    ShaderCache& cache = shader_cache_instance();
    std::lock_guard<std::mutex> g(cache.lock);
    return cache.cache_open;
}

uint64_t shader_results_bytes() {
    if (g_lookup.load(std::memory_order_acquire)) return 0;
    ShaderCache& cache = shader_cache_instance();
    std::lock_guard<std::mutex> g(cache.lock);
    if (!cache.cache_open) return 0;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(cache.cache_dir + "/results.tsv", ec);
    return ec ? 0 : size;
}

bool resolve_rec(const Rec& rec, GraphicsKey& key, const ProgLayout*& layout) {
    if (!g_lookup.load(std::memory_order_acquire)) {
        // Shaders from the cache folder: the program side's own look-up by keys.
        RecordedProgram program;
        program.keys[0] = rec.vs, program.keys[1] = rec.fs, program.keys[2] = rec.gs;
        // The memcpy below copies the state block as raw bytes, so the two arrays must stay the
        // same size.
        static_assert(sizeof program.state == sizeof rec.state);
        std::memcpy(program.state, rec.state, sizeof program.state);
        return prog_layout_for_keys(shader_cache_instance(), program, key, layout);
    }
    const ShaderInfo* stages[3] = {};
    const uint64_t codes[3] = {rec.vs, rec.fs, rec.gs};
    for (int i = 0; i < 3; ++i)
        if (codes[i] && !(stages[i] = shader_by_code(codes[i]))) return false;
    // Clears whatever the caller's key held before the stages and the recorded state are filled
    // in.
    key = GraphicsKey{};
    key.vs = stages[0];
    key.fs = stages[1];
    key.gs = stages[2];
    key_state_from_record(rec, key);
    ProgramKey program;
    program.stages[0] = stages[0];
    program.stages[1] = stages[1];
    program.stages[2] = stages[2];
    layout = make_prog_layout(program);
    return layout != nullptr;
}

} // namespace zelk::nvn
