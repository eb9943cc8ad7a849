#pragma once
// Program layouts for tests: bindings over one fake shader's reflection records, without SPIR-V.
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace nvn_test {

struct FakeLayout {
    zelk::nvn::ShaderInfo shader;
    zelk::nvn::ProgLayout layout;
    // Appends a binding of the type read from the source's slot in the stage; gives its record.
    zelk::gfx::spirv::ShaderBinding& add(uint32_t type, zelk::gfx::spirv::BindingClass source, int32_t slot,
                                         int32_t stage) {
        zelk::gfx::spirv::ShaderBinding b;
        b.descriptor_type = type;
        b.binding_class = source;
        b.class_index = slot;
        shader.reflection.bindings.push_back(b);
        zelk::nvn::LayoutBinding lb;
        lb.descriptor_type = type;
        lb.shader = &shader;
        lb.record = int32_t(shader.reflection.bindings.size() - 1);
        lb.slot = stage;
        lb.binding = uint32_t(layout.bindings.size());
        layout.bindings.push_back(lb);
        return shader.reflection.bindings.back();
    }
};

} // namespace nvn_test
