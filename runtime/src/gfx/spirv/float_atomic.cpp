/*
 * Turns compare-and-swap loops that add a float to an unsigned buffer word into one native atomic
 * add. float_add_to_atomic first walks the module to index types, variables and value definitions,
 * then traces back from each compare-exchange through Definitions to recognise the loop body. For
 * each buffer matched this way it declares a second variable with float elements on the same set
 * and binding, and then queues the edits in a Rebuild. Refusals return 0 before `out` is assigned,
 * which happens once, at the end.
 */
#include "gfx/spirv/float_atomic.h"

#include <map>
#include <unordered_set>

#include "gfx/spirv/decl_finder.h"

namespace zelk::gfx::spirv {

namespace {
constexpr uint32_t kCapAtomicFloat32Add = 6033;
constexpr const char* kExtension = "SPV_EXT_shader_atomic_float_add";
} // namespace

// Knows just the ids passed to record(), which here means loads, access chains, bitcasts, float
// adds and compare-exchanges. An id defined by anything else gives nullopt, the same answer as a
// wrong opcode.
std::optional<size_t> Definitions::def_with_opcode(uint32_t id, uint32_t opcode) const {
    auto it = defs_.find(id);
    if (it == defs_.end() || walk_.insts[it->second].opcode != opcode) return std::nullopt;
    return it->second;
}

// Variable id 0 is the failure mark, since 0 is not a valid SPIR-V id; test it before using the
// index. Requiring Function storage means the expected value sits in a local variable, so the
// caller can look for stores to it.
std::pair<uint32_t, size_t>
Definitions::match_bitcast_of_load(uint32_t id, uint32_t int_type,
                                   const std::unordered_map<uint32_t, uint32_t>& variable_class) const {
    auto cast = def_with_opcode(id, op::Bitcast);
    if (!cast || walk_.insts[*cast].count != 4 || walk_.at(*cast)[1] != int_type) return {0, 0};
    auto load = def_with_opcode(walk_.at(*cast)[3], op::Load);
    if (!load || walk_.insts[*load].count < 4) return {0, 0};
    const uint32_t variable = walk_.at(*load)[3];
    auto vc = variable_class.find(variable);
    if (vc == variable_class.end() || vc->second != sc::Function) return {0, 0};
    return {variable, *load};
}

uint32_t float_add_to_atomic(WordSpan module, Words& out) {
    if (module.size() <= 4 || module[0] != kMagic) return 0;
    ModuleWalk walk(module);
    if (!walk.ok) return 0;
    size_t after_capabilities = SIZE_MAX, after_extensions = SIZE_MAX;
    bool has_capability = false, has_extension = false;
    uint32_t u32 = 0, f32 = 0;
    std::unordered_map<uint32_t, uint32_t> runtime_array_of, variable_class, variable_pointer;
    std::unordered_map<uint32_t, std::vector<uint32_t>> struct_members;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> pointers;
    Definitions defs(walk);
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        // The index is overwritten on each hit, so it ends at the last capability, where another
        // may be appended.
        case op::Capability:
            after_capabilities = i;
            if (in.count == 2 && w[1] == kCapAtomicFloat32Add) has_capability = true;
            break;
        case op::Extension:
            after_extensions = i;
            if (read_literal_string(w + 1, in.count - 1) == kExtension) has_extension = true;
            break;
        case op::TypeInt:
            if (in.count == 4 && w[2] == 32 && w[3] == 0) u32 = w[1];
            break;
        case op::TypeFloat:
            if (in.count == 3 && w[2] == 32) f32 = w[1];
            break;
        case op::TypeRuntimeArray:
            if (in.count >= 3) runtime_array_of[w[1]] = w[2];
            break;
        case op::TypeStruct:
            struct_members[w[1]].assign(w + 2, w + in.count);
            break;
        case op::TypePointer:
            if (in.count == 4) pointers[w[1]] = {w[2], w[3]};
            break;
        case op::Variable:
            if (in.count >= 4) variable_class[w[2]] = w[3], variable_pointer[w[2]] = w[1];
            break;
        case op::Load:
        case op::AccessChain:
        case op::Bitcast:
        case op::FAdd:
        case op::AtomicCompareExchange:
            if (in.count >= 3) defs.record(i, w[2]);
            break;
        default:
            break;
        }
    }
    // New decorations go before the first type and new types and variables before the first
    // function, so both positions must exist.
    const size_t first_type = walk.first_in(19, 39, 41, 52), first_function = walk.first(op::Function);
    if (!u32 || !f32 || after_capabilities == SIZE_MAX || first_type == walk.size() ||
        first_function == walk.size())
        return 0;
    // In a module without extensions the new OpExtension follows the last capability, which keeps
    // the SPIR-V section order.
    if (after_extensions == SIZE_MAX || after_extensions < after_capabilities)
        after_extensions = after_capabilities;

    struct Loop {
        size_t cas;
        uint32_t buffer, addend;
        size_t chain;
    };
    std::vector<Loop> loops;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        // Words 3 to 8 of the exchange are pointer, scope, the two memory semantics, new value and
        // comparator. The pattern sought is comparator = bitcast(load local) and value =
        // bitcast(old + addend).
        if (in.opcode != op::AtomicCompareExchange || in.count != 9 || w[1] != u32) continue;
        const auto [local, comparator_load] = defs.match_bitcast_of_load(w[8], u32, variable_class);
        if (!local) continue;
        auto value_cast = defs.def_with_opcode(w[7], op::Bitcast);
        if (!value_cast || walk.insts[*value_cast].count != 4 || walk.at(*value_cast)[1] != u32) continue;
        auto add = defs.def_with_opcode(walk.at(*value_cast)[3], op::FAdd);
        if (!add || walk.insts[*add].count != 5 || walk.at(*add)[1] != f32) continue;
        // One operand is the old value again: a float bitcast of a load of the local, or a float load of it.
        // clang 14 (the fuzz build's compiler) cannot capture a structured binding.
        auto old_value_load = [&, local = local](uint32_t id) -> std::optional<size_t> {
            if (auto cast = defs.def_with_opcode(id, op::Bitcast); cast && walk.at(*cast)[1] == f32) {
                auto load = defs.def_with_opcode(walk.at(*cast)[3], op::Load);
                if (load && walk.at(*load)[3] == local) return load;
                return std::nullopt;
            }
            auto load = defs.def_with_opcode(id, op::Load);
            if (load && walk.at(*load)[1] == f32 && walk.at(*load)[3] == local) return load;
            return std::nullopt;
        };
        const uint32_t* fadd = walk.at(*add);
        uint32_t addend = 0;
        std::optional<size_t> second_load;
        // A float add is commutative, so the old value may be either operand and the other one is
        // the addend.
        if ((second_load = old_value_load(fadd[3])))
            addend = fadd[4];
        else if ((second_load = old_value_load(fadd[4])))
            addend = fadd[3];
        else
            continue;
        // Both loads must give the value the exchange compares with. A store to the local in
        // between could make them differ, and a label means another block, where textual order no
        // longer shows that they agree; either one rejects the loop.
        const size_t earliest = std::min(comparator_load, *second_load);
        if (earliest >= i) continue;
        bool clean = true;
        for (size_t k = earliest + 1; k < i && clean; ++k) {
            const uint32_t o = walk.insts[k].opcode;
            if (o == op::Label || (o == op::Store && walk.at(k)[1] == local)) clean = false;
        }
        if (!clean) continue;
        auto chain = defs.def_with_opcode(w[3], op::AccessChain);
        if (!chain || walk.insts[*chain].count < 5) continue;
        const uint32_t buffer = walk.at(*chain)[3];
        auto vc = variable_class.find(buffer);
        if (vc == variable_class.end() || (vc->second != sc::StorageBuffer && vc->second != sc::Uniform))
            continue;
        // The view can take over the chain's indices only if the block has the same shape, so the
        // struct must hold exactly one member, a runtime array of the same unsigned type.
        auto p = pointers.find(variable_pointer[buffer]);
        if (p == pointers.end()) continue;
        auto members = struct_members.find(p->second.second);
        if (members == struct_members.end() || members->second.size() != 1) continue;
        auto element = runtime_array_of.find(members->second[0]);
        if (element == runtime_array_of.end() || element->second != u32) continue;
        loops.push_back({i, buffer, addend, *chain});
    }
    if (loops.empty()) return 0;

    // Decorations of the buffer variables and their block structs.
    struct BufferDecorations {
        std::vector<size_t> block, member0;
        // -1 marks a missing decoration, because 0 is a valid set and a valid binding.
        int64_t set = -1, binding = -1;
        bool aliased = false;
    };
    std::unordered_map<uint32_t, BufferDecorations> decor; // by variable or struct id
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode == op::Decorate && in.count >= 3) {
            BufferDecorations& d = decor[w[1]];
            if (w[2] == dec::Block || w[2] == dec::BufferBlock) d.block.push_back(i);
            if (w[2] == dec::DescriptorSet && in.count >= 4) d.set = w[3];
            if (w[2] == dec::Binding && in.count >= 4) d.binding = w[3];
            if (w[2] == dec::Aliased) d.aliased = true;
        } else if (in.opcode == op::MemberDecorate && in.count >= 4 && w[2] == 0) {
            decor[w[1]].member0.push_back(i);
        }
    }

    uint32_t next_id = walk.bound();
    Words types, decorations;
    // No limit is set: the pending types go right before the first function, past the existing
    // declarations, so each of those can be reused in place.
    DeclFinder decls(walk, next_id, types);
    struct View {
        uint32_t variable, storage_class;
    };
    std::map<uint32_t, View> views;
    std::vector<uint32_t> view_order;
    for (const Loop& l : loops) {
        // Several loops may work on one buffer; they share its single view.
        if (views.count(l.buffer)) continue;
        const BufferDecorations& bd = decor[l.buffer];
        if (bd.set < 0 || bd.binding < 0) return 0;
        const uint32_t storage = variable_class[l.buffer];
        const uint32_t old_struct = pointers[variable_pointer[l.buffer]].second;
        // Fresh array and struct ids are taken even if a similar type exists: SPIR-V allows
        // repeated aggregate types, and these need their own stride and block decorations.
        const uint32_t array = next_id++, block = next_id++, variable = next_id++;
        append_instruction(types, op::TypeRuntimeArray, {array, f32});
        append_instruction(types, op::TypeStruct, {block, array});
        // Requested after the struct is appended, because the pointer type names the struct and
        // must stand behind it in `types`.
        const uint32_t pointer = decls.pointer_type(storage, block);
        append_instruction(types, op::Variable, {pointer, variable, storage});
        append_instruction(decorations, op::Decorate, {array, dec::ArrayStride, 4});
        // Block or BufferBlock is copied as found, so it still matches the storage class taken
        // over from the old variable.
        for (size_t i : decor[old_struct].block)
            append_instruction(decorations, op::Decorate, {block, walk.at(i)[2]});
        for (size_t i : decor[old_struct].member0) {
            Words copy(walk.at(i), walk.at(i) + walk.insts[i].count);
            copy[1] = block;
            decorations.insert(decorations.end(), copy.begin(), copy.end());
        }
        append_instruction(decorations, op::Decorate,
                           {variable, dec::Binding, static_cast<uint32_t>(bd.binding)});
        append_instruction(decorations, op::Decorate,
                           {variable, dec::DescriptorSet, static_cast<uint32_t>(bd.set)});
        append_instruction(decorations, op::Decorate, {variable, dec::Aliased});
        // Two variables now reach the same memory, so both carry Aliased; the old one gets it only
        // if it had none, which avoids a repeated decoration.
        if (!bd.aliased) append_instruction(decorations, op::Decorate, {l.buffer, dec::Aliased});
        views[l.buffer] = {variable, storage};
        view_order.push_back(variable);
    }
    Rebuild rebuild(walk);
    for (const Loop& l : loops) {
        const View& v = views[l.buffer];
        const uint32_t* cas = walk.at(l.cas);
        const uint32_t* chain = walk.at(l.chain);
        const uint32_t chain_count = walk.insts[l.chain].count;
        // This may still append a float pointer type to `types`, so `types` is handed to the
        // rebuild only after this loop.
        const uint32_t pointer = decls.pointer_type(v.storage_class, f32), element = next_id++,
                       sum = next_id++;
        // The exchange gives way to a chain into the view, the atomic add and a copy. In a 6-word
        // chain, words 4 and 5 are the indices and are carried over behind the new base.
        Words& rep = rebuild.replace(l.cas);
        rep = {first_word(chain_count, op::AccessChain), pointer, element, v.variable};
        rep.insert(rep.end(), chain + 4, chain + chain_count);
        // Scope and the semantics for the equal case are reused; those for the unequal case are
        // dropped, as an add cannot fail.
        append_instruction(rep, op::AtomicFAddEXT, {f32, sum, element, cas[4], cas[5], l.addend});
        // The exchange's result id now holds the comparator, so a loop test of result against
        // expected value sees success and leaves.
        append_instruction(rep, op::CopyObject, {cas[1], cas[2], cas[8]});
    }
    // The capability is queued before the extension because both use the same position when the
    // module has no extensions.
    if (!has_capability)
        append_instruction(rebuild.after(after_capabilities), op::Capability, {kCapAtomicFloat32Add});
    if (!has_extension) {
        Words ext;
        append_literal_string(ext, kExtension);
        append_instruction(rebuild.after(after_extensions), op::Extension, ext.data(), ext.size());
    }
    // Version word 0x00010400 is SPIR-V 1.4, from which entry points also list the buffers they
    // use. Longer instructions need a new word 0: 6 words plus 2 views give a count of 8.
    if (walk.version() > 0x000103FF)
        for (size_t i = 0; i < walk.size(); ++i) {
            if (walk.insts[i].opcode != op::EntryPoint) continue;
            Words& rep = rebuild.replace(i);
            rep.assign(walk.at(i), walk.at(i) + walk.insts[i].count);
            rep.insert(rep.end(), view_order.begin(), view_order.end());
            rep[0] = first_word(static_cast<uint32_t>(rep.size()), op::EntryPoint);
        }
    rebuild.before(first_type)
        .insert(rebuild.before(first_type).end(), decorations.begin(), decorations.end());
    rebuild.before(first_function).insert(rebuild.before(first_function).end(), types.begin(), types.end());
    out = rebuild.build(next_id);
    return static_cast<uint32_t>(loops.size());
}

} // namespace zelk::gfx::spirv
