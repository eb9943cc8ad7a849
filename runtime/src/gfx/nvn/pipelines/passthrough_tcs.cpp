/*
 * Generates the tessellation-control shader for a vertex and evaluation shader pair and remembers
 * the result by pair and patch size. The reflected outputs of the one and inputs of the other are
 * sorted into a plan, the plan becomes SPIR-V words, and the words are reflected again before the
 * record is kept. The map is an unguarded static, so calls must stay on one thread.
 */
#include "gfx/nvn/pipelines/passthrough_tcs.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/spirv/tess_passthrough.h"

namespace zelk::nvn {

using gfx::spirv::Varying;

namespace {

using Key = std::tuple<const ShaderInfo*, const ShaderInfo*, uint32_t>;
std::map<Key, std::unique_ptr<ShaderInfo>>& cache() {
    static std::map<Key, std::unique_ptr<ShaderInfo>> c;
    return c;
}

// A vertex output of any other shape is just left out of the plan, but an evaluation input of such
// a shape fails the whole shader.
bool plain(const gfx::spirv::InterfaceVar& v) {
    return v.scalar >= 1 && v.scalar <= 3 && v.vector_size >= 1 && v.vector_size <= 4;
}
Varying varying_of(const gfx::spirv::InterfaceVar& v) {
    return {v.location, v.component, v.scalar, v.vector_size};
}
bool has(const std::vector<uint32_t>& list, uint32_t builtin) {
    return std::find(list.begin(), list.end(), builtin) != list.end();
}

} // namespace

const ShaderInfo* passthrough_tcs(const ShaderInfo* vs, const ShaderInfo* tes, uint32_t patch_size) {
    if (!vs || !tes) return nullptr;
    // Clamped before the lookup, so sizes 0 and 1 share one entry, as do 32 and 40.
    const uint32_t n = patch_vertices(patch_size);
    const Key key{vs, tes, n};
    auto hit = cache().find(key);
    if (hit != cache().end()) return hit->second.get();
    // The null entry goes in first, so an early return below leaves it as a remembered failure:
    // later calls find it and return null without a new attempt or log line.
    auto& slot = cache()[key];

    gfx::spirv::PassthroughPlan plan;
    plan.patch_vertices = n;
    for (const auto& o : vs->reflection.outputs)
        if (o.array_count <= 1 && plain(o)) plan.vertex_outputs.push_back(varying_of(o));
    for (const auto& in : tes->reflection.inputs) {
        if (!plain(in)) {
            log_message(LOG_WARN, "nvn.replay",
                        "evaluation shader %s: an input is not a 1..4 component float/int, no pass-through "
                        "control shader",
                        tes->key.c_str());
            return nullptr;
        }
        // Per-vertex inputs of an evaluation shader are arrays over the patch.
        (in.array_count > 1 ? plan.per_vertex : plan.per_patch).push_back(varying_of(in));
    }
    constexpr uint32_t kClip = 3, kCull = 4;
    using gfx::spirv::builtin_array_size;
    plan.clip_distances = builtin_array_size(vs->words, kClip, gfx::spirv::sc::Output);
    plan.cull_distances = builtin_array_size(vs->words, kCull, gfx::spirv::sc::Output);
    // Clip distances are forwarded only when the vertex shader declares and uses them and the
    // evaluation shader uses them as input; cull distances follow the same rule.
    plan.pass_clip = plan.clip_distances && has(vs->reflection.output_builtins_used, kClip) &&
                     has(tes->reflection.input_builtins_used, kClip);
    plan.pass_cull = plan.cull_distances && has(vs->reflection.output_builtins_used, kCull) &&
                     has(tes->reflection.input_builtins_used, kCull);

    auto made = std::make_unique<ShaderInfo>();
    made->key = "tcs-pass-" + vs->key + "-" + tes->key + "-" + std::to_string(n);
    made->stage = gfx::spirv::STAGE_TESS_CONTROL;
    made->push_constant_bytes = 32;
    made->words = gfx::spirv::make_passthrough_tcs(plan);
    std::string error;
    if (!gfx::spirv::reflect_spirv(made->words.data(), made->words.size(), made->reflection, &error)) {
        log_message(LOG_WARN, "nvn.replay", "generated control shader for %s does not reflect: %s",
                    tes->key.c_str(), error.c_str());
        return nullptr;
    }
    const size_t matched = gfx::spirv::matched_inputs(plan);
    log_message(LOG_INFO, "nvn.replay",
                "evaluation shader %s (vs %s): pass-through control shader, %u vertices, %zu per-vertex "
                "locations (%zu from the vertex shader, %zu zero), %zu per-patch%s%s",
                tes->key.c_str(), vs->key.c_str(), n, plan.per_vertex.size(), matched,
                plan.per_vertex.size() - matched, plan.per_patch.size(),
                plan.pass_clip ? ", clip distances" : "", plan.pass_cull ? ", cull distances" : "");
    // The map owns the record from here, and the returned pointer stays good as entries are added,
    // since nothing here erases one.
    slot = std::move(made);
    return slot.get();
}

} // namespace zelk::nvn
