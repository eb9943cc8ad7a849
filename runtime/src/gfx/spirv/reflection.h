#pragma once
// What a SPIR-V module declares and how it uses it: stage, entry, descriptor bindings with the
// game binding each stands for, interface variables and built-ins. One pass over the words;
// no device, no state between calls.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

enum ShaderStage : uint8_t {
    STAGE_OTHER = 0,
    STAGE_VERTEX = 1,
    STAGE_FRAGMENT = 2,
    STAGE_COMPUTE = 3,
    STAGE_GEOMETRY = 4,
    STAGE_TESS_CONTROL = 5,
    STAGE_TESS_EVAL = 6,
};

enum ScalarKind : uint8_t {
    SCALAR_OTHER = 0,
    SCALAR_FLOAT = 1,
    SCALAR_SINT = 2,
    SCALAR_UINT = 3,
    SCALAR_BOOL = 4
};

enum class BindingClass : uint8_t {
    none = 0,
    support_buffer = 1,
    cbuf_slot0 = 2,
    cbuf_slot1 = 3,
    uniform_slot = 4,
    bound_storage = 5,
    compute_bound_storage = 6,
    bound_texture = 7,
    bound_image = 8,
    cbuf_texture = 9,
    high_cbuf_slot = 10,
    pool_texture = 11,
    pool_sampler = 12,
};

struct ImageTypeInfo {
    uint8_t dim = 0, depth = 0, arrayed = 0, multisampled = 0, sampled = 0;
    uint32_t format = 0;
    uint8_t scalar = SCALAR_OTHER;
    bool operator==(const ImageTypeInfo&) const = default;
};

// Where the game binds a resource: filled from the variable's name, later from the resources record.
struct BindingClassFields {
    BindingClass binding_class = BindingClass::none;
    int32_t class_index = -1;
    int32_t cbuf_slot = -1;
    int32_t handle_offset = -1;
    int32_t storage_slot = -1;
    uint8_t via_texture_cbuf = 0;
};

struct ShaderBinding : BindingClassFields {
    uint32_t set = 0, binding = 0;
    uint32_t orig_set = 0, orig_binding = 0;
    uint32_t descriptor_type = 6;
    uint32_t count = 1;
    std::string name;
    ImageTypeInfo image;
    int32_t storage_offset = -1;
    uint8_t referenced = 0, written = 0, atomic = 0;
};

struct InterfaceVar {
    uint32_t location = 0, component = 0;
    uint8_t scalar = SCALAR_OTHER;
    uint32_t vector_size = 1, array_count = 1;
    bool operator==(const InterfaceVar&) const = default;
};

struct ShaderReflection {
    uint8_t stage = STAGE_OTHER;
    std::string entry_name;
    uint32_t local_size[3] = {0, 0, 0};
    std::vector<ShaderBinding> bindings;
    std::vector<InterfaceVar> inputs, outputs;
    std::vector<uint32_t> input_builtins, output_builtins;
    std::vector<uint32_t> input_builtins_used, output_builtins_used;
    uint8_t uses_support_buffer = 0;
};

// The tables reflection keeps while it walks; the helpers below read them.
struct TypeDecl {
    uint32_t opcode = 0;
    std::vector<uint32_t> operands; // the words after the result id
};
using TypeTable = std::unordered_map<uint32_t, TypeDecl>;

struct Decorations {
    int64_t descriptor_set = -1, binding = -1, location = -1, builtin = -1;
    uint32_t component = 0;
    bool block = false, buffer_block = false;
    std::vector<uint32_t> member_builtins;                           // in declaration order
    std::vector<std::pair<uint32_t, uint32_t>> member_builtin_pairs; // (member, BuiltIn)
};
using DecorationTable = std::unordered_map<uint32_t, Decorations>;

bool reflect_spirv(const uint32_t* words, uint64_t count, ShaderReflection& out,
                   std::string* error = nullptr);
ImageTypeInfo read_image_type(const TypeTable& types, uint32_t type_id);
ScalarKind scalar_kind_of(const TypeTable& types, uint32_t type_id, uint32_t& components);
// Appends the variable's BuiltIn and its block members' BuiltIns, each once.
void collect_io_builtins(const DecorationTable& decorations, const TypeTable& types, uint32_t variable,
                         uint32_t pointee, std::vector<uint32_t>& out);
// The root pointers the listed ids may stand for, through derivations and pointer merges.
std::vector<uint32_t> resolve_pointer_roots(const std::unordered_map<uint32_t, std::vector<uint32_t>>& merges,
                                            const std::unordered_map<uint32_t, uint32_t>& derivations,
                                            const std::vector<uint32_t>& ids);

} // namespace zelk::gfx::spirv
