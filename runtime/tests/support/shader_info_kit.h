#pragma once
// A shader record as the shader cache would hold it, made from GLSL with glslang: its words,
// reflection and stage, under the given code key text. Null when glslang or the reflection
// refused the source.
#include <memory>
#include <string>

#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/spirv/reflection.h"
#include "support/spirv_kit.h"

namespace qorn_test {

inline std::unique_ptr<zelk::nvn::ShaderInfo> glsl_shader_info(const std::string& source, const char* stage,
                                                               const char* key) {
    auto s = std::make_unique<zelk::nvn::ShaderInfo>();
    s->words = glsl(source, stage, SpvEnv::v13);
    s->key = key;
    if (s->words.empty() || !zelk::gfx::spirv::reflect_spirv(s->words.data(), s->words.size(), s->reflection))
        return nullptr;
    s->stage = s->reflection.stage;
    return s;
}

} // namespace qorn_test
