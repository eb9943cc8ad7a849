/*
 * Moves texture and sampler pool arrays to fixed places in one descriptor set and, on request,
 * makes shaders record which pool textures they touch. The rewrite takes its moves from an already
 * classified reflection, checks them against the pool limits, patches the decoration literals in a
 * copy of the words, and swaps the copy in once every move has found its variable. The reflection
 * is updated and sorted again after that. Marking runs last because it finds pool textures by
 * their new set and binding; it inserts new declarations and stores through a rebuild instead of
 * patching words in place.
 */
#include "gfx/spirv/pool_array_rewrite.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zelk::gfx::spirv {

namespace {

// One array to move: set and binding are the place the shader declared, pool_binding the place
// inside kPoolSet it goes to. matched turns true when a variable takes the move, so one move
// serves one variable.
struct PoolMove {
    uint32_t set = 0, binding = 0, pool_binding = 0;
    bool matched = false;
};

bool fail(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return false;
}

// The pool binding a variable's type can take (0 samplers, 1 2D, 2 cube), or -1.
int pool_binding_of_type(
    const std::unordered_map<uint32_t, std::pair<uint32_t, std::vector<uint32_t>>>& types, uint32_t pointer) {
    // Type entries hold the operands after the result id, so a pointer's are its storage class and
    // then its pointee, which is why index 1 is read next.
    auto p = types.find(pointer);
    if (p == types.end() || p->second.first != op::TypePointer || p->second.second.size() < 2) return -1;
    uint32_t t = p->second.second[1];
    // Array levels are peeled off to reach the element type. The cap ends the walk with -1 on a
    // type that refers back to itself.
    for (int depth = 0; depth < 8; ++depth) {
        auto it = types.find(t);
        if (it == types.end()) return -1;
        const auto& [opc, operands] = it->second;
        if ((opc == op::TypeArray || opc == op::TypeRuntimeArray) && !operands.empty()) {
            t = operands[0];
            continue;
        }
        if (opc == op::TypeSampler) return 0;
        // Operand 1 of an image type is its dimension: 1 is 2D and gives pool binding 1, 3 is cube
        // and gives 2. Other dimensions have no place in the pool set.
        if (opc == op::TypeImage && operands.size() >= 2)
            return operands[1] == 1 ? 1 : operands[1] == 3 ? 2 : -1;
        return -1;
    }
    return -1;
}

} // namespace

bool rewrite_pool_arrays(Words& words, ShaderReflection& reflection, const PoolMarking& marking,
                         std::string* error) {
    std::vector<PoolMove> moves;
    std::vector<size_t> moved_binding; // the reflection binding each move came from
    for (size_t i = 0; i < reflection.bindings.size(); ++i) {
        const ShaderBinding& b = reflection.bindings[i];
        if (b.binding_class != BindingClass::pool_sampler && b.binding_class != BindingClass::pool_texture)
            continue;
        PoolMove m{b.orig_set, b.orig_binding, 0, false};
        uint32_t limit = kPoolSamplers;
        if (b.binding_class == BindingClass::pool_sampler) {
            if (b.descriptor_type != 0)
                return fail(error, "pool array " + b.name + " has an image shape the pool set does not have");
        } else {
            const ImageTypeInfo& img = b.image;
            // Descriptor type 2 is what reflect_spirv gives a separate sampled image, so combined
            // image samplers (1) and storage images (3) are refused too. Sampler arrays need type
            // 0 in the branch above.
            if (b.descriptor_type != 2 || img.arrayed || img.multisampled || img.scalar != SCALAR_FLOAT ||
                (img.dim != 1 && img.dim != 3))
                return fail(error, "pool array " + b.name + " has an image shape the pool set does not have");
            m.pool_binding = img.dim == 1 ? 1 : 2;
            limit = kPoolTextures;
        }
        // reflect_spirv reports a runtime-sized array as count 0, so such an array is refused here
        // along with one over the limit.
        if (b.count < 1 || b.count > limit)
            return fail(error, "pool array " + b.name + " is longer than the pool set's");
        moves.push_back(m);
        moved_binding.push_back(i);
    }
    // With nothing to move the marking step is skipped too, even when residency is on.
    if (moves.empty()) return true;

    // The decoration literals by target, and enough of the types to tell a variable's pool kind.
    struct Literals {
        // Positions in the word vector of the two literals, not their values, so they can be
        // patched later. -1 means that decoration has not been seen.
        int64_t set_word = -1, binding_word = -1;
    };
    std::unordered_map<uint32_t, Literals> literals;
    std::vector<uint32_t> targets; // in the order their first decoration appears
    std::unordered_map<uint32_t, std::pair<uint32_t, std::vector<uint32_t>>> types;
    std::unordered_map<uint32_t, uint32_t> variable_type;
    for (size_t at = kHeaderWords; at < words.size();) {
        const uint32_t n = words[at] >> 16, opc = words[at] & 0xFFFF;
        // A zero length would keep the loop in place, and an overlong one would read past the end.
        if (n == 0 || n > words.size() - at) return fail(error, "truncated instruction");
        const uint32_t* w = words.data() + at;
        if (opc == op::Decorate && n >= 4 && (w[2] == dec::DescriptorSet || w[2] == dec::Binding)) {
            auto [it, fresh] = literals.try_emplace(w[1]);
            if (fresh) targets.push_back(w[1]);
            (w[2] == dec::DescriptorSet ? it->second.set_word : it->second.binding_word) =
                static_cast<int64_t>(at + 3);
        } else if (is_type_declaration(opc) && n >= 2) {
            types[w[1]] = {opc, std::vector<uint32_t>(w + 2, w + n)};
        } else if (opc == op::Variable && n >= 4) {
            variable_type[w[2]] = w[1];
        }
        at += n;
    }
    // Work on a copy: the caller's words change only when every move found its variable.
    Words out = words;
    // Going through the targets in module order keeps the pairing repeatable: if two variables of
    // one kind share a place, the first takes the first open move and the second the next.
    for (uint32_t target : targets) {
        const Literals& l = literals[target];
        if (l.set_word < 0 || l.binding_word < 0) continue;
        const uint32_t set = words[l.set_word], binding = words[l.binding_word];
        auto vt = variable_type.find(target);
        // A kind of -1 matches no move, since pool_binding is 0, 1 or 2, so decorated ids that are
        // not pool-shaped variables are passed over.
        const int kind = vt == variable_type.end() ? -1 : pool_binding_of_type(types, vt->second);
        for (PoolMove& m : moves) {
            // Two pool arrays of different kinds may share a set and binding: each takes its own kind's move.
            if (m.matched || m.set != set || m.binding != binding || static_cast<int>(m.pool_binding) != kind)
                continue;
            out[l.set_word] = kPoolSet;
            out[l.binding_word] = m.pool_binding;
            m.matched = true;
            break;
        }
    }
    for (const PoolMove& m : moves)
        if (!m.matched) return fail(error, "pool array decoration not found");
    // Nothing below returns false, so the words and the reflection change together.
    words = std::move(out);
    // moved_binding holds positions in the unsorted list, so this has to run before the sort.
    // orig_set and orig_binding keep the declared place.
    for (size_t k = 0; k < moves.size(); ++k) {
        ShaderBinding& b = reflection.bindings[moved_binding[k]];
        b.set = kPoolSet;
        b.binding = moves[k].pool_binding;
    }
    std::stable_sort(reflection.bindings.begin(), reflection.bindings.end(),
                     [](const ShaderBinding& a, const ShaderBinding& b) {
                         return a.set != b.set ? a.set < b.set : a.binding < b.binding;
                     });
    // A failed marking does not undo the move: the callback, if there is one, is told, and the
    // rewrite still reports success.
    if (marking.residency && !mark_pool_samples(words) && marking.marking_failed) marking.marking_failed();
    return true;
}

// Puts a store of 1 after each access chain into a pool texture variable, aimed at the mark buffer
// element with the same index. One pass gathers ids and section boundaries, a second collects the
// chains, and Rebuild places the additions around the existing instructions. A bad header or a
// failed walk gives false; a module without such chains gives true with its words untouched.
bool mark_pool_samples(Words& words) {
    if (words.size() < 5 || words[0] != kMagic) return false;
    // Before SPIR-V 1.3 there is no StorageBuffer class: the mark buffer is then a Uniform block
    // decorated BufferBlock, which is what a storage buffer was in those versions.
    const bool old = words[1] < 0x00010300;
    const uint32_t storage = old ? sc::Uniform : sc::StorageBuffer;
    ModuleWalk walk(words);
    if (!walk.ok) return false;
    constexpr uint32_t kFragment = 4, kEarlyFragmentTests = 9, kFragDepth = 22, kSampleMask = 20;
    std::unordered_map<uint32_t, int64_t> set_of, binding_of;
    bool fragment = false, writes_depth = false, early = false, discards = false;
    // SPIR-V fixes the order of a module's sections, so additions must land at these boundaries.
    // They are instruction indexes, with SIZE_MAX for none found.
    size_t last_entry = SIZE_MAX, last_annotation = SIZE_MAX, first_function = SIZE_MAX;
    uint32_t uint_type = 0, uint_pointer = 0;
    std::vector<uint32_t> fragment_entries;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        case op::Decorate:
            if (in.count >= 4 && w[2] == dec::DescriptorSet) set_of[w[1]] = w[3];
            if (in.count >= 4 && w[2] == dec::Binding) binding_of[w[1]] = w[3];
            if (in.count >= 4 && w[2] == dec::BuiltIn && (w[3] == kFragDepth || w[3] == kSampleMask))
                writes_depth = true;
            last_annotation = i;
            break;
        case op::MemberDecorate:
            if (in.count >= 5 && w[3] == dec::BuiltIn && (w[4] == kFragDepth || w[4] == kSampleMask))
                writes_depth = true;
            last_annotation = i;
            break;
        case op::DecorationGroup:
        case op::GroupDecorate:
        case op::GroupMemberDecorate:
        case op::DecorateId:
        case op::DecorateString:
        case op::MemberDecorateString:
            last_annotation = i;
            break;
        case op::EntryPoint:
            if (in.count >= 3 && w[1] == kFragment) fragment = true, fragment_entries.push_back(w[2]);
            last_entry = i;
            break;
        case op::ExecutionMode:
            if (in.count >= 3 && w[2] == kEarlyFragmentTests) early = true;
            break;
        case op::Kill:
        case op::TerminateInvocation:
        case op::DemoteToHelperInvocation:
            discards = true;
            break;
        case op::TypeInt:
            // An existing type has to be reused, because SPIR-V forbids declaring the same integer
            // type twice.
            if (in.count >= 4 && w[2] == 32 && w[3] == 0 && !uint_type) uint_type = w[1];
            break;
        case op::TypePointer:
            if (in.count >= 4 && w[2] == storage && uint_type && w[3] == uint_type && !uint_pointer)
                uint_pointer = w[1];
            break;
        case op::Function:
            if (first_function == SIZE_MAX) first_function = i;
            break;
        default:
            break;
        }
    }
    std::unordered_set<uint32_t> pool_textures;
    for (auto& [id, set] : set_of) {
        auto b = binding_of.find(id);
        if (set == kPoolSet && b != binding_of.end() && (b->second == 1 || b->second == 2))
            pool_textures.insert(id);
    }
    std::vector<size_t> chains;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        if ((in.opcode == op::AccessChain || in.opcode == op::InBoundsAccessChain) && in.count >= 5 &&
            pool_textures.count(walk.at(i)[3]))
            chains.push_back(i);
    }
    if (chains.empty() || last_entry == SIZE_MAX || last_annotation == SIZE_MAX || first_function == SIZE_MAX)
        return true;

    // New ids start at the old bound. With bound 100 and neither the uint type nor its pointer
    // present, those become 100 and 101, the six below 102 to 107, and the marks start at 108; two
    // chains then leave 110 as the new bound.
    uint32_t next = walk.bound();
    const bool new_uint = !uint_type;
    if (new_uint) uint_type = next++;
    const bool new_pointer = !uint_pointer;
    if (new_pointer) uint_pointer = next++;
    const uint32_t array = next++, block = next++, block_pointer = next++, variable = next++, zero = next++,
                   one = next++;

    Rebuild rebuild(walk);
    // Global declarations must precede the first function, and each must follow the ids it names,
    // so the order of these appends matters.
    Words& types = rebuild.before(first_function);
    if (new_uint) append_instruction(types, op::TypeInt, {uint_type, 32, 0});
    append_instruction(types, op::TypeRuntimeArray, {array, uint_type});
    append_instruction(types, op::TypeStruct, {block, array});
    append_instruction(types, op::TypePointer, {block_pointer, storage, block});
    if (new_pointer) append_instruction(types, op::TypePointer, {uint_pointer, storage, uint_type});
    append_instruction(types, op::Constant, {uint_type, zero, 0});
    append_instruction(types, op::Constant, {uint_type, one, 1});
    append_instruction(types, op::Variable, {block_pointer, variable, storage});
    // From SPIR-V 1.4 an entry point must list every global variable it uses, not just inputs and
    // outputs. The longer instruction also needs its word count redone.
    if (words[1] >= kVersion14) {
        for (size_t i = 0; i < walk.size(); ++i) {
            if (walk.insts[i].opcode != op::EntryPoint) continue;
            const uint32_t* w = walk.at(i);
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + walk.insts[i].count);
            rep.push_back(variable);
            rep[0] = first_word(static_cast<uint32_t>(rep.size()), op::EntryPoint);
        }
    }
    // Forcing early tests keeps fragments that fail the depth test from storing marks. It would
    // change the result of a shader that writes depth or the sample mask, or that discards, so
    // those are left alone.
    if (fragment && !writes_depth && !early && !discards)
        for (uint32_t entry : fragment_entries)
            append_instruction(rebuild.after(last_entry), op::ExecutionMode, {entry, kEarlyFragmentTests});
    Words& decorations = rebuild.after(last_annotation);
    // A stride of 4 gives each texture index one uint: the mark for index 7 lies at byte 28.
    append_instruction(decorations, op::Decorate, {array, dec::ArrayStride, 4});
    append_instruction(decorations, op::Decorate, {block, old ? dec::BufferBlock : dec::Block});
    append_instruction(decorations, op::MemberDecorate, {block, 0, dec::Offset, 0});
    append_instruction(decorations, op::Decorate, {variable, dec::DescriptorSet, kPoolSet});
    append_instruction(decorations, op::Decorate, {variable, dec::Binding, kPoolMarkBinding});
    for (size_t i : chains) {
        const uint32_t* w = walk.at(i);
        const uint32_t mark = next++;
        // Word 4 is the chain's first index, the array element. Right after the chain that index
        // is certain to be defined, since the chain itself uses it. Index 7 sets element 7 of the
        // block's member 0 to 1.
        append_instruction(rebuild.after(i), op::AccessChain, {uint_pointer, mark, variable, zero, w[4]});
        append_instruction(rebuild.after(i), op::Store, {mark, one});
    }
    words = rebuild.build(next);
    return true;
}

} // namespace zelk::gfx::spirv
