/*
 * Leads from a layout binding to its reflection entry, and from that entry to the record used for
 * buffer lookup.
 */
#pragma once
// A layout binding's record in the declaring shader's reflection, and its buffer-binding form.
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"

namespace zelk::nvn {

inline const gfx::spirv::ShaderBinding* binding_record(const LayoutBinding& b) {
    // Null stands for a binding without a shader or with an index outside the reflection list, so
    // callers must test the result.
    if (!b.shader || b.record < 0 || size_t(b.record) >= b.shader->reflection.bindings.size()) return nullptr;
    return &b.shader->reflection.bindings[size_t(b.record)];
}

inline BufferBindingRecord buffer_record(const gfx::spirv::ShaderBinding& b, int32_t stage,
                                         const ShaderInfo* shader = nullptr) {
    BufferBindingRecord r;
    r.source = uint32_t(b.binding_class);
    r.stage = uint32_t(stage < 0 ? 0 : stage);
    // The storage slot applies to storage buffers that have one; otherwise the class index is
    // used.
    r.slot = b.storage_slot >= 0 && b.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? b.storage_slot
                                                                                           : b.class_index;
    r.cb_offset = b.storage_offset;
    r.written = b.written;
    if (shader && !shader->constants.empty()) {
        r.bank_source = shader;
        // Borrowed, not copied: the record must not outlive the shader's constants.
        r.bank_bytes = shader->constants.data();
        r.bank_size = uint32_t(shader->constants.size());
    }
    return r;
}

} // namespace zelk::nvn
