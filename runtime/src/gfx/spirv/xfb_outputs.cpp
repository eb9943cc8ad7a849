/*
 * Turns a vertex module into one whose located outputs are captured by transform feedback, packed
 * one after another in buffer 0. A first pass finds the insertion points and the output variables,
 * a second finds how much of each output is used, and the layout is then fixed in location order.
 * Partly used float vectors are narrowed by giving their variables a smaller pointer type. All
 * edits are collected in a Rebuild, and the output arguments are written only once nothing can
 * fail any more.
 */
#include "gfx/spirv/xfb_outputs.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "gfx/spirv/decl_finder.h"

namespace zelk::gfx::spirv {

namespace {
constexpr uint32_t kCapTransformFeedback = 53, kModeXfb = 11;
} // namespace

bool add_xfb_outputs(WordSpan module, Words& out, std::vector<XfbSlot>* slots, uint32_t* bytes_per_vertex) {
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    size_t last_capability = SIZE_MAX, last_mode = SIZE_MAX;
    uint32_t entry_function = 0;
    std::unordered_map<uint32_t, uint32_t> output_pointer, output_at, location;
    std::unordered_map<uint32_t, size_t> variable_index;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        case op::Capability:
            last_capability = i;
            break;
        case op::EntryPoint:
            if (!entry_function && in.count >= 3) entry_function = w[2];
            // An entry point also counts as a place for the new execution mode, so a module that
            // has no execution modes still gets one in a valid position.
            last_mode = i;
            break;
        case op::ExecutionMode:
            last_mode = i;
            break;
        case op::Variable:
            if (in.count >= 4 && w[3] == sc::Output) output_pointer[w[2]] = w[1], variable_index[w[2]] = i;
            break;
        case op::Decorate:
            if (in.count >= 4 && w[2] == dec::Location) location[w[1]] = w[3];
            break;
        default:
            break;
        }
    }
    // Decorations must come before types in a module, so the new ones are inserted in front of
    // this instruction.
    const size_t first_type = walk.first_in(19, 39, 41, 52);
    uint32_t next_id = walk.bound();
    Words new_types;
    // Types that have to be created take their ids from next_id and collect in new_types, which is
    // inserted into the module further down.
    DeclFinder decls(walk, next_id, new_types);
    if (last_capability == SIZE_MAX || !entry_function || last_mode == SIZE_MAX || !decls.float_type() ||
        first_type == walk.size() || output_pointer.empty())
        return false;

    // whole is set when the variable is loaded, stored or copied as one value, or indexed by
    // something other than a known constant. needed is the highest constant index plus one, so
    // touching only x and z still gives 3.
    struct Use {
        bool whole = false;
        uint32_t needed = 0;
    };
    // Ordered by location, which fixes the packing order. Outputs without a Location, such as
    // built-ins, are not captured.
    std::map<uint32_t, uint32_t> captured; // location -> variable
    for (auto& [v, pointer] : output_pointer)
        if (location.count(v)) captured[location[v]] = v;
    if (captured.empty()) return false;
    std::unordered_map<uint32_t, Use> uses;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        auto mark_whole = [&](uint32_t id) {
            if (output_pointer.count(id)) uses[id].whole = true;
        };
        if ((in.opcode == op::Load || in.opcode == op::CopyObject) && in.count >= 4) mark_whole(w[3]);
        if (in.opcode == op::Store && in.count >= 3) mark_whole(w[1]);
        if ((in.opcode == op::AccessChain || in.opcode == op::InBoundsAccessChain) && in.count >= 5 &&
            output_pointer.count(w[3])) {
            uint32_t index = 0;
            if (!decls.constant_value(w[4], index))
                uses[w[3]].whole = true;
            else
                uses[w[3]].needed = std::max(uses[w[3]].needed, index + 1);
        }
    }
    std::vector<XfbSlot> result;
    std::unordered_map<uint32_t, uint32_t> narrowed; // variable -> new pointer type
    uint32_t offset = 0;
    for (auto& [loc, v] : captured) {
        const auto* p = decls.pointer(output_pointer[v]);
        if (!p) return false;
        // Only vectors and scalars can be captured at one offset.
        const auto* vec = decls.vector(p->pointee);
        uint32_t declared = vec ? vec->count : 0;
        if (!vec && p->pointee == decls.float_type()) declared = 1;
        if (!declared &&
            (decls.known_int_type(true) == p->pointee || decls.known_int_type(false) == p->pointee))
            declared = 1;
        if (!declared) return false;
        const Use u = uses[v];
        // A variable with no recorded use counts as fully used. One needed component is also
        // widened to four, since a SPIR-V vector has at least two.
        uint32_t components = u.whole || u.needed == 0 ? 4 : u.needed;
        if (components == 1) components = 4;
        // Narrow float vectors only: an integer output keeps its type and size.
        const bool float_vector = vec && vec->component == decls.float_type();
        if (components < 4 && !(float_vector && declared == 4)) components = 4;
        // A vector narrower than four is captured at its own size; a scalar keeps the four-word slot.
        components = std::min(components, declared == 1 ? 4u : declared);
        // Narrowing is valid because the variable is reached solely through constant indices below
        // the new size; a whole load or store would no longer match the type.
        if (components < declared && float_vector)
            narrowed[v] = decls.output_pointer_type(decls.vector_type(decls.float_type(), components));
        // Sizes are in 32-bit components and offsets in bytes. A four-float vector used up to z at
        // location 0 takes 3 components at offset 0; a scalar at location 1 then takes a
        // four-component slot at offset 12, for 28 bytes per vertex.
        result.push_back({loc, components, offset});
        offset += 4 * components;
    }
    Words decorations;
    // A separate loop, because the stride is the final offset and is known only after all outputs
    // are placed.
    for (const XfbSlot& s : result) {
        const uint32_t v = captured[s.location];
        append_instruction(decorations, op::Decorate, {v, dec::XfbBuffer, 0});
        append_instruction(decorations, op::Decorate, {v, dec::XfbStride, offset});
        append_instruction(decorations, op::Decorate, {v, dec::Offset, s.offset});
    }
    // A new pointer type must be declared before the first variable that uses it, so the insertion
    // point moves up to the earliest narrowed variable.
    size_t types_at = walk.first(op::Function);
    for (auto& [v, t] : narrowed)
        types_at = std::min(types_at, variable_index[v]);
    Rebuild rebuild(walk);
    rebuild.before(first_type)
        .insert(rebuild.before(first_type).end(), decorations.begin(), decorations.end());
    rebuild.before(types_at).insert(rebuild.before(types_at).end(), new_types.begin(), new_types.end());
    for (auto& [v, t] : narrowed) {
        const size_t i = variable_index[v];
        Words& rep = rebuild.replace(i);
        rep.assign(walk.at(i), walk.at(i) + walk.insts[i].count);
        // Word 1 is the variable's type. Its id stays the same, so existing access chains and
        // decorations still refer to it.
        rep[1] = t;
    }
    append_instruction(rebuild.after(last_capability), op::Capability, {kCapTransformFeedback});
    append_instruction(rebuild.after(last_mode), op::ExecutionMode, {entry_function, kModeXfb});
    out = rebuild.build(next_id);
    if (slots) *slots = result;
    if (bytes_per_vertex) *bytes_per_vertex = offset;
    return true;
}

} // namespace zelk::gfx::spirv
