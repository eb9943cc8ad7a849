/*
 * Rewrites SPIR-V modules in three ways: NoContraction decorations are removed, loops are marked
 * DontUnroll, and 64-bit floats become 32-bit ones. Each rewrite reads the module through a
 * ModuleWalk, queues its edits by instruction index in a Rebuild, and builds the new words last,
 * so indices from the walk hold throughout. The first two share edit_each and return how many
 * instructions changed; the float lowering makes several passes and returns false for a use it
 * cannot convert. The caller's out is left alone unless a rewrite goes through.
 */
#include "gfx/spirv/module_fixups.h"

#include <bit>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace zelk::gfx::spirv {

namespace {
// The shared frame of the per-instruction fix-ups: a well-formed module of at least `min_words`,
// `edit` called per instruction (true when it changed it), the output written when any did.
uint32_t edit_each(WordSpan module, size_t min_words, Words& out,
                   const std::function<bool(const ModuleWalk&, size_t, Rebuild&)>& edit) {
    // The size test comes first so that module[0] exists when the magic number is read.
    if (module.size() < min_words || module[0] != kMagic) return 0;
    ModuleWalk walk(module);
    if (!walk.ok) return 0;
    Rebuild rebuild(walk);
    uint32_t changed = 0;
    for (size_t i = 0; i < walk.size(); ++i)
        if (edit(walk, i, rebuild)) ++changed;
    if (changed) out = rebuild.build(walk.bound());
    return changed;
}
} // namespace

uint32_t drop_no_contraction(WordSpan module, Words& out) {
    return edit_each(module, 5, out, [](const ModuleWalk& walk, size_t i, Rebuild& rebuild) {
        const uint32_t* w = walk.at(i);
        // Comparing the whole first word checks opcode and length together, so w[2] is known to
        // exist.
        if (w[0] != first_word(3, op::Decorate) || w[2] != dec::NoContraction) return false;
        rebuild.drop(i);
        return true;
    });
}

namespace {
// Loop-control bits in the order their literals follow the mask; the ones that take a literal.
constexpr uint32_t kLoopLiteralBits[] = {0x8, 0x10, 0x20, 0x40, 0x80, 0x100};
constexpr uint32_t kPeelAndPartial = 0x80 | 0x100;
} // namespace

uint32_t mark_dont_unroll(WordSpan module, Words& out) {
    return edit_each(module, 6, out, [](const ModuleWalk& walk, size_t i, Rebuild& rebuild) {
        const Inst& in = walk.insts[i];
        if (in.opcode != op::LoopMerge || in.count < 4) return false;
        const uint32_t* w = walk.at(i);
        const uint32_t control = w[3];
        // Bit 1 asks for unrolling and bit 2 forbids it. A loop that already has just the second,
        // with no peel or partial count, is not counted as changed.
        if ((control & 3) == 2 && !(control & kPeelAndPartial)) return false;
        // DontUnroll may not stand beside PeelCount or PartialCount: those go with their literals.
        const uint32_t wanted = ((control & ~3u) | 2u) & ~kPeelAndPartial;
        Words& rep = rebuild.replace(i);
        // Word 0 stays zero until the final length is known.
        rep = {0, w[1], w[2], wanted};
        uint32_t literal = 4;
        // Literals follow the mask in bit order, so the position must advance past dropped ones
        // too. With control 0x90 and literals 8 and 2, bit 0x10 keeps the 8, bit 0x80 discards the
        // 2, the mask becomes 0x12 and the instruction shrinks from 6 words to 5.
        for (uint32_t bit : kLoopLiteralBits) {
            if (!(control & bit)) continue;
            if (literal < in.count && !(bit & kPeelAndPartial)) rep.push_back(w[literal]);
            ++literal;
        }
        for (; literal < in.count; ++literal)
            rep.push_back(w[literal]); // anything beyond the known bits
        rep[0] = first_word(static_cast<uint32_t>(rep.size()), op::LoopMerge);
        return true;
    });
}

// Surveys types, pointers and values first and refuses what cannot be narrowed, then rewrites.
// Results keep their ids, so operands elsewhere need no edits; mainly the result types change.
// Arithmetic loses precision, as it now runs in 32 bits.
bool lower_float64_module(WordSpan module, Words& out) {
    ModuleWalk walk(module);
    if (!walk.ok || module[0] != kMagic) return false;
    constexpr uint32_t kCapFloat64 = 10;
    std::unordered_map<uint32_t, uint32_t> type_op;
    std::unordered_set<uint32_t> doubles, floats;
    std::unordered_set<uint32_t> glsl;
    uint32_t uint_type = 0;
    bool has_cap = false;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode == op::Capability && in.count >= 2 && w[1] == kCapFloat64) has_cap = true;
        if (in.opcode == op::ExtInstImport && in.count >= 3 &&
            read_literal_string(w + 2, in.count - 2) == "GLSL.std.450")
            glsl.insert(w[1]);
        if (!is_type_declaration(in.opcode) || in.count < 2) continue;
        type_op[w[1]] = in.opcode;
        if (in.opcode == op::TypeFloat && in.count >= 3 && w[2] == 64) doubles.insert(w[1]);
        if (in.opcode == op::TypeFloat && in.count >= 3 && w[2] == 32) floats.insert(w[1]);
        if (in.opcode == op::TypeInt && in.count == 4 && w[2] == 32 && w[3] == 0 && !uint_type)
            uint_type = w[1];
    }
    // Without a 32-bit float type there is nothing to map the doubles onto.
    if (doubles.empty() || floats.empty() || !has_cap) return false;
    // Taking the lowest id makes the choice independent of the set's iteration order.
    uint32_t F = UINT32_MAX;
    for (uint32_t f : floats)
        F = std::min(F, f);

    std::unordered_map<uint32_t, uint32_t> mapped; // dropped or retyped type id -> replacement
    for (uint32_t d : doubles)
        mapped[d] = F;
    // Type ids whose declarations disappear; the redundant double pointers join them below.
    std::unordered_set<uint32_t> dropped(doubles.begin(), doubles.end());
    std::unordered_set<uint32_t> double_pointers;
    uint32_t P = 0;
    // An existing Function pointer to a 32-bit float can stand in for the double pointers.
    for (size_t i = 0; i < walk.size() && !P; ++i) {
        const uint32_t* w = walk.at(i);
        if (walk.insts[i].opcode == op::TypePointer && walk.insts[i].count == 4 && w[2] == sc::Function &&
            floats.count(w[3]))
            P = w[1];
    }
    uint32_t kept_pointer = 0;
    size_t kept_at = 0, float_at = 0;
    for (size_t i = 0; i < walk.size(); ++i)
        if (walk.insts[i].opcode == op::TypeFloat && walk.at(i)[1] == F) float_at = i;
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t* w = walk.at(i);
        if (walk.insts[i].opcode != op::TypePointer || walk.insts[i].count != 4 || !doubles.count(w[3]))
            continue;
        // Function-local memory can shrink from 8 to 4 bytes per value unseen from outside; a
        // double pointer in another storage class ends the lowering.
        if (w[2] != sc::Function) return false;
        double_pointers.insert(w[1]);
        // With no float pointer to reuse, the first double pointer keeps its id and is redirected
        // to F, so its users stay as they are. Later double pointers map to it.
        if (!P) {
            P = w[1];
            kept_pointer = w[1];
            kept_at = i;
            continue;
        }
        mapped[w[1]] = P;
        dropped.insert(w[1]);
    }
    auto names_double = [&](uint32_t id) { return doubles.count(id) || double_pointers.count(id); };
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (!is_type_declaration(in.opcode) || in.opcode == op::TypeInt || in.opcode == op::TypeFloat)
            continue;
        if (in.opcode == op::TypePointer) {
            if (in.count >= 4 && double_pointers.count(w[3])) return false;
            continue;
        }
        if (in.opcode == op::TypeForwardPointer) {
            if (in.count >= 2 && double_pointers.count(w[1])) return false;
            continue;
        }
        // Vectors, arrays, structs and function types built on a double are refused, since only
        // scalars and their direct pointers are remapped. Word 1 is the type's own id, so the scan
        // starts at 2.
        for (uint32_t k = 2; k < in.count; ++k)
            if (names_double(w[k])) return false;
    }

    std::unordered_map<uint32_t, uint32_t> result_type;
    std::unordered_map<uint32_t, uint32_t> uint_values;
    std::unordered_map<uint32_t, uint32_t> float_by_value;
    std::unordered_map<uint32_t, size_t> composite_def;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (has_no_result_type(in.opcode) || in.count < 3) continue;
        result_type[w[2]] = w[1];
        // A double constant carries a two-word literal that a retyped instruction could not keep,
        // so it is refused.
        if (is_constant_declaration(in.opcode) && doubles.count(w[1])) return false;
        if (in.opcode == op::Constant && in.count == 4) {
            if (w[1] == uint_type && uint_type) uint_values[w[2]] = w[3];
            // Keyed by bit pattern, so 0.0 and -0.0 stay separate; the first constant with a given
            // pattern wins.
            if (w[1] == F) float_by_value.try_emplace(w[3], w[2]);
        }
        if (in.opcode == op::CompositeConstruct || in.opcode == op::ConstantComposite)
            composite_def[w[2]] = i;
    }
    auto is_double_value = [&](uint32_t id) {
        auto it = result_type.find(id);
        return it != result_type.end() && doubles.count(it->second);
    };
    auto is_float_value = [&](uint32_t id) {
        auto it = result_type.find(id);
        return it != result_type.end() && floats.count(it->second);
    };
    auto map_type = [&](uint32_t t) {
        auto it = mapped.find(t);
        return it == mapped.end() ? t : it->second;
    };

    // New ids start at the old bound, and the final value becomes the new bound.
    uint32_t next_id = walk.bound();
    Words new_constants;
    // Reuses a constant with these bits or queues one, recording it so that a repeated value is
    // declared once.
    auto float_constant = [&](uint32_t bits) {
        auto it = float_by_value.find(bits);
        if (it != float_by_value.end()) return it->second;
        const uint32_t id = next_id++;
        append_instruction(new_constants, op::Constant, {F, id, bits});
        float_by_value[bits] = id;
        return id;
    };

    constexpr uint32_t kPackDouble = 59, kUnpackDouble = 65;
    Rebuild rebuild(walk);
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        // A continue means the instruction is settled; a break leads to the general retyping after
        // the switch.
        switch (in.opcode) {
        case op::Capability:
            if (in.count >= 2 && w[1] == kCapFloat64) rebuild.drop(i);
            continue;
        case op::TypeFloat:
            if (dropped.count(w[1])) rebuild.drop(i);
            continue;
        case op::TypePointer:
            // The kept pointer is rewritten in place if F is already declared by then: F at index
            // 12 and the pointer at 15 works, F at 18 does not.
            if (dropped.count(w[1]))
                rebuild.drop(i);
            else if (w[1] == kept_pointer && kept_pointer && float_at < kept_at)
                rebuild.replace(i) = {w[0], w[1], w[2], F};
            else if (w[1] == kept_pointer && kept_pointer)
                rebuild.drop(i); // declared again after F, below
            continue;
        case op::Name:
        case op::MemberName:
        case op::Decorate:
        case op::MemberDecorate:
        case op::DecorateId:
        case op::DecorateString:
        case op::MemberDecorateString:
            // A name or decoration must not outlive the id it targets.
            if (in.count >= 2 && dropped.count(w[1])) rebuild.drop(i);
            continue;
        case op::Bitcast:
            // A bitcast needs both sides equally wide, which fails once the double shrinks to 32
            // bits.
            if (in.count == 4 && (doubles.count(w[1]) || is_double_value(w[3]))) return false;
            break;
        case op::ExtInst: {
            if (in.count < 5) break;
            bool touches = doubles.count(w[1]) > 0;
            for (uint32_t k = 5; k < in.count && !touches; ++k)
                touches = is_double_value(w[k]);
            if (!touches) break;
            // Unpacking exposes the 64-bit pattern, which no longer exists after lowering. Other
            // GLSL.std.450 calls on doubles fall through to retyping.
            if (!glsl.count(w[3]) || w[4] == kUnpackDouble) return false;
            if (w[4] == kPackDouble) {
                if (in.count != 6 || !doubles.count(w[1])) return false;
                auto def = composite_def.find(w[5]);
                if (def == composite_def.end()) return false;
                const Inst& ci = walk.insts[def->second];
                const uint32_t* cw = walk.at(ci);
                // Five words means exactly two components, and both must be known 32-bit unsigned
                // constants for the double to be computed here.
                if (ci.count != 5 || !uint_values.count(cw[3]) || !uint_values.count(cw[4])) return false;
                // The first component is the low half. Components 0 and 0x3FF80000 give
                // 0x3FF8000000000000, which is 1.5, and the float constant gets bits 0x3FC00000.
                const uint64_t bits = (uint64_t{uint_values[cw[4]]} << 32) | uint_values[cw[3]];
                const float value = static_cast<float>(std::bit_cast<double>(bits));
                rebuild.replace(i) = {first_word(4, op::CopyObject), F, w[2],
                                      float_constant(std::bit_cast<uint32_t>(value))};
                continue;
            }
            break;
        }
        case op::FConvert: {
            if (in.count != 4) break;
            const bool to_double = doubles.count(w[1]) > 0, from_double = is_double_value(w[3]);
            // Only conversions between 32 and 64 bits, or between doubles, can become copies;
            // another width, such as 16 bits, would still need a real conversion.
            if (to_double && !is_float_value(w[3]) && !from_double) return false;
            if (from_double && !floats.count(w[1]) && !to_double) return false;
            if (to_double || from_double) {
                // Both sides are now 32 bits wide, and OpFConvert does not allow equal widths.
                rebuild.replace(i) = {first_word(4, op::CopyObject), F, w[2], w[3]};
                continue;
            }
            break;
        }
        default:
            break;
        }
        // Covers variables, loads, arithmetic and the rest: the instruction is copied and only its
        // result type changes.
        if (!has_no_result_type(in.opcode) && in.count >= 3 && mapped.count(w[1])) {
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + in.count);
            rep[1] = map_type(w[1]);
        }
    }
    // A kept pointer declared before F would name F ahead of its declaration: it moves just after F.
    if (kept_pointer && float_at > kept_at)
        append_instruction(rebuild.after(float_at), op::TypePointer, {kept_pointer, sc::Function, F});
    // Constants must be declared ahead of the first function, and at this point F is declared too.
    const size_t first_function = walk.first(op::Function);
    rebuild.before(first_function)
        .insert(rebuild.before(first_function).end(), new_constants.begin(), new_constants.end());
    Words result = rebuild.build(next_id);

    // The result is walked again, and any remaining 64-bit capability, type or dropped result type
    // discards it before out is touched.
    ModuleWalk check(result);
    if (!check.ok) return false;
    for (size_t i = 0; i < check.size(); ++i) {
        const Inst& in = check.insts[i];
        const uint32_t* w = check.at(i);
        if (in.opcode == op::Capability && in.count >= 2 && w[1] == kCapFloat64) return false;
        if (in.opcode == op::TypeFloat && in.count >= 3 && w[2] == 64) return false;
        if (!has_no_result_type(in.opcode) && in.count >= 3 && dropped.count(w[1])) return false;
    }
    out = std::move(result);
    return true;
}

} // namespace zelk::gfx::spirv
