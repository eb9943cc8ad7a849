/*
 * Generates a tessellation control shader as SPIR-V words: it forwards each control point's data
 * from the vertex stage and takes the tessellation levels from push constants. Types, decorations
 * and body grow as separate sections while ids come from one counter, so the body can still call
 * for a new type or constant. The sections are joined at the end in the order SPIR-V demands, once
 * the id bound and the interface list are final. A separate query walks an existing module to find
 * the length of a built-in array.
 */
#include "gfx/spirv/tess_passthrough.h"

#include <map>
#include <unordered_map>

namespace zelk::gfx::spirv {

namespace {

// A small module builder: types and constants are de-duplicated by their words.
class Builder {
  public:
    // Ids start at 1 because SPIR-V reserves 0, and the next free id doubles as the module's
    // bound, which must exceed every id in use.
    uint32_t id() { return next_++; }
    // Get-or-add a type or constant whose result id comes first after the opcode.
    uint32_t type(uint32_t opcode, std::vector<uint32_t> operands) {
        // Operands that are type ids are themselves de-duplicated, so equal types give equal keys:
        // a second request for a four-float vector finds {TypeVector, f32, 4} and returns the
        // first id. SPIR-V forbids declaring the same non-aggregate type twice.
        std::vector<uint32_t> key = operands;
        key.insert(key.begin(), opcode);
        auto it = dedup_.find(key);
        if (it != dedup_.end()) return it->second;
        const uint32_t result = id();
        emit(types, opcode, {}, result, operands);
        dedup_.emplace(std::move(key), result);
        return result;
    }
    // Types with a result type before the result id (constants).
    uint32_t constant(uint32_t opcode, uint32_t result_type, std::vector<uint32_t> operands = {}) {
        std::vector<uint32_t> key = operands;
        // Types and constants share one map; the high bit, which no opcode uses, keeps their keys
        // apart.
        key.insert(key.begin(), {opcode | 0x80000000u, result_type});
        auto it = dedup_.find(key);
        if (it != dedup_.end()) return it->second;
        const uint32_t result = id();
        std::vector<uint32_t> all = {result_type, result};
        all.insert(all.end(), operands.begin(), operands.end());
        // Constants go to the types section even when first requested in the middle of the body,
        // so they are still declared ahead of the function that uses them.
        inst(types, opcode, all);
        dedup_.emplace(std::move(key), result);
        return result;
    }
    uint32_t variable(uint32_t pointer_type, uint32_t storage_class) {
        const uint32_t v = id();
        inst(types, op::Variable, {pointer_type, v, storage_class});
        // The module is written as version 1.0, whose entry point lists only Input and Output
        // variables, so the push-constant variable stays out.
        if (storage_class == sc::Input || storage_class == sc::Output) interface.push_back(v);
        return v;
    }
    // A value-producing instruction in the function body.
    uint32_t value(uint32_t opcode, uint32_t result_type, std::vector<uint32_t> operands) {
        // Operands built by nested value() calls are evaluated before this runs, so their
        // instructions already stand earlier in the body, as SPIR-V's define-before-use rule
        // requires.
        const uint32_t result = id();
        std::vector<uint32_t> all = {result_type, result};
        all.insert(all.end(), operands.begin(), operands.end());
        inst(body, opcode, all);
        return result;
    }
    static void inst(Words& section, uint32_t opcode, const std::vector<uint32_t>& operands) {
        section.push_back(first_word(uint32_t(operands.size() + 1), opcode));
        section.insert(section.end(), operands.begin(), operands.end());
    }
    void decorate(uint32_t target, uint32_t decoration, std::vector<uint32_t> extra = {}) {
        extra.insert(extra.begin(), {target, decoration});
        inst(decorations, op::Decorate, extra);
    }
    void member_decorate(uint32_t type, uint32_t member, uint32_t decoration, uint32_t value) {
        inst(decorations, op::MemberDecorate, {type, member, decoration, value});
    }
    uint32_t bound() const { return next_; }

    Words types, decorations, body;
    std::vector<uint32_t> interface;

  private:
    static void emit(Words& section, uint32_t opcode, std::vector<uint32_t> before, uint32_t result,
                     const std::vector<uint32_t>& operands) {
        before.push_back(result);
        before.insert(before.end(), operands.begin(), operands.end());
        inst(section, opcode, before);
    }
    uint32_t next_ = 1;
    std::map<std::vector<uint32_t>, uint32_t> dedup_;
};

struct Types {
    Builder& b;
    // The type codes agree with ScalarKind: 1 is float, 2 signed, and anything else becomes
    // unsigned. All are 32 bits wide, which the bitcast in the body relies on.
    uint32_t scalar(uint8_t type) {
        return type == 1 ? b.type(op::TypeFloat, {32}) : b.type(op::TypeInt, {32, type == 2 ? 1u : 0u});
    }
    uint32_t varying(const Varying& v) {
        const uint32_t s = scalar(v.type);
        // A SPIR-V vector needs at least two components, so a single one is the bare scalar.
        return v.components == 1 ? s : b.type(op::TypeVector, {s, v.components});
    }
    uint32_t uint_const(uint32_t value) { return b.constant(op::Constant, scalar(3), {value}); }
    uint32_t int_const(uint32_t value) { return b.constant(op::Constant, scalar(2), {value}); }
    uint32_t array(uint32_t element, uint32_t length) {
        // An array's length is the id of a constant, not a literal. The constant is added while
        // the arguments are evaluated, so it precedes the array type.
        return b.type(op::TypeArray, {element, uint_const(length)});
    }
    uint32_t pointer(uint32_t storage_class, uint32_t pointee) {
        return b.type(op::TypePointer, {storage_class, pointee});
    }
};

void locate(Builder& b, uint32_t target, const Varying& v) {
    b.decorate(target, dec::Location, {v.location});
    // A missing Component decoration means 0, so only other values are written.
    if (v.component) b.decorate(target, dec::Component, {v.component});
}

// Compares location and component only; type and width may differ, and the shader body converts
// them. The result points into the plan, which must therefore outlive it.
const Varying* match(const PassthroughPlan& plan, const Varying& input) {
    for (const Varying& o : plan.vertex_outputs)
        if (o.location == input.location && o.component == input.component) return &o;
    return nullptr;
}

} // namespace

size_t matched_inputs(const PassthroughPlan& plan) {
    size_t n = 0;
    for (const Varying& v : plan.per_vertex)
        n += match(plan, v) ? 1 : 0;
    return n;
}

// Handles both ways to declare the built-in: on a variable of its own, or on a member of a block.
// Returns 0 if the module doesn't walk, nothing matches, or the length is not a plain OpConstant,
// such as a specialization constant.
uint32_t builtin_array_size(WordSpan module, uint32_t builtin, uint32_t storage_class) {
    ModuleWalk walk(module);
    if (!walk.ok) return 0;
    // Maps a result id to its instruction index. Decorations come before the types and variables
    // they name, so this pass records everything before the second one resolves it.
    std::unordered_map<uint32_t, size_t> by_id;
    std::vector<std::pair<uint32_t, uint32_t>> members; // (struct, member) with the built-in
    std::vector<uint32_t> decorated;                    // variables with the built-in
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t opc = walk.insts[i].opcode;
        if (opc == op::MemberDecorate && walk.word(i, 3) == dec::BuiltIn && walk.word(i, 4) == builtin)
            members.push_back({walk.word(i, 1), walk.word(i, 2)});
        else if (opc == op::Decorate && walk.word(i, 2) == dec::BuiltIn && walk.word(i, 3) == builtin)
            decorated.push_back(walk.word(i, 1));
        else if (opc == op::TypeStruct || opc == op::TypeArray || opc == op::TypePointer)
            by_id[walk.word(i, 1)] = i;
        else if (opc == op::Constant || opc == op::Variable)
            by_id[walk.word(i, 2)] = i;
    }
    // Returns -1 for ids the first pass did not record, such as a scalar type, which ends the
    // search along that path.
    auto inst_of = [&](uint32_t id) -> long {
        auto it = by_id.find(id);
        return it == by_id.end() ? -1 : long(it->second);
    };
    auto length_of = [&](uint32_t array) -> uint32_t {
        const long a = inst_of(array);
        if (a < 0 || walk.insts[size_t(a)].opcode != op::TypeArray) return 0;
        const long c = inst_of(walk.word(size_t(a), 3));
        return c >= 0 && walk.insts[size_t(c)].opcode == op::Constant ? walk.word(size_t(c), 3) : 0;
    };
    // The pointee of each variable of the class, through one level of per-vertex arrays.
    for (size_t i = 0; i < walk.size(); ++i) {
        if (walk.insts[i].opcode != op::Variable || walk.word(i, 3) != storage_class) continue;
        const long p = inst_of(walk.word(i, 1));
        if (p < 0) continue;
        uint32_t t = walk.word(size_t(p), 3);
        // A variable carrying the built-in itself is measured without peeling: an array of 4
        // floats gives 4.
        for (uint32_t v : decorated)
            if (v == walk.word(i, 2)) return length_of(t);
        // Two rounds are enough for a block in a per-vertex array: the first steps from the array
        // to its element, the second finds the struct. A block without the array is found in the
        // first round.
        for (int depth = 0; depth < 2; ++depth) {
            const long ti = inst_of(t);
            if (ti < 0) break;
            if (walk.insts[size_t(ti)].opcode == op::TypeStruct) {
                // Member types start at word 2, after the first word and the result id, so member
                // m sits at word 2 + m.
                for (auto [s, m] : members)
                    if (s == t) return length_of(walk.word(size_t(ti), 2 + m));
                break;
            }
            if (walk.insts[size_t(ti)].opcode != op::TypeArray) break;
            t = walk.word(size_t(ti), 2);
        }
    }
    return 0;
}

// Declares everything the plan asks for, then writes one function that runs per output control
// point. `patch_vertices` sizes the output arrays and is also the operand of the execution mode,
// so the two agree.
Words make_passthrough_tcs(const PassthroughPlan& plan) {
    Builder b;
    Types t{b};
    const uint32_t n = plan.patch_vertices;
    const uint32_t f32 = t.scalar(1), i32 = t.scalar(2), vec4 = b.type(op::TypeVector, {f32, 4});
    const uint32_t void_type = b.type(op::TypeVoid, {});
    const uint32_t fn_type = b.type(op::TypeFunction, {void_type});

    // gl_PerVertex in and out.
    std::vector<uint32_t> block_members = {vec4, f32};
    // Optional members shift the later ones: cull distances are member 3 when clip distances exist
    // and member 2 otherwise. The decorations and the copies below must follow the same order.
    if (plan.clip_distances) block_members.push_back(t.array(f32, plan.clip_distances));
    if (plan.cull_distances) block_members.push_back(t.array(f32, plan.cull_distances));
    // Written directly instead of through type(), so the struct has an id of its own: decorations
    // attach to the id, and a shared one would mix those of two blocks.
    const uint32_t per_vertex = b.id();
    {
        std::vector<uint32_t> ops = {per_vertex};
        ops.insert(ops.end(), block_members.begin(), block_members.end());
        Builder::inst(b.types, op::TypeStruct, ops);
    }
    b.decorate(per_vertex, dec::Block);
    b.member_decorate(per_vertex, 0, dec::BuiltIn, 0); // Position
    b.member_decorate(per_vertex, 1, dec::BuiltIn, 1); // PointSize
    uint32_t member = 2;
    if (plan.clip_distances) b.member_decorate(per_vertex, member++, dec::BuiltIn, 3);
    if (plan.cull_distances) b.member_decorate(per_vertex, member++, dec::BuiltIn, 4);
    const uint32_t in_block = b.variable(t.pointer(sc::Input, t.array(per_vertex, 32)), sc::Input);
    const uint32_t out_block = b.variable(t.pointer(sc::Output, t.array(per_vertex, n)), sc::Output);
    const uint32_t invocation = b.variable(t.pointer(sc::Input, i32), sc::Input);
    b.decorate(invocation, dec::BuiltIn, {8});
    const uint32_t outer = b.variable(t.pointer(sc::Output, t.array(f32, 4)), sc::Output);
    const uint32_t inner = b.variable(t.pointer(sc::Output, t.array(f32, 2)), sc::Output);
    constexpr uint32_t kPatch = 15;
    b.decorate(outer, dec::BuiltIn, {11});
    b.decorate(outer, kPatch);
    b.decorate(inner, dec::BuiltIn, {12});
    b.decorate(inner, kPatch);

    // The varyings.
    struct Lane {
        // Both pointers refer into the plan. `input` is the varying to produce and `source` the
        // vertex output feeding it, or null, in which case `in_var` stays 0 and is not read.
        const Varying* input;
        const Varying* source;
        uint32_t in_var = 0, out_var = 0;
    };
    std::vector<Lane> lanes;
    for (const Varying& v : plan.per_vertex) {
        Lane lane{&v, match(plan, v)};
        if (lane.source) {
            // Declared with the vertex output's own type, not the wanted one, so that it matches
            // the stage before; the body converts between the two.
            lane.in_var = b.variable(t.pointer(sc::Input, t.array(t.varying(*lane.source), 32)), sc::Input);
            locate(b, lane.in_var, *lane.source);
        }
        // Declared even without a source, so the output still exists and receives zeros.
        lane.out_var = b.variable(t.pointer(sc::Output, t.array(t.varying(v), n)), sc::Output);
        locate(b, lane.out_var, v);
        lanes.push_back(lane);
    }
    std::vector<uint32_t> patch_vars;
    for (const Varying& v : plan.per_patch) {
        // One value for the whole patch, so unlike the per-vertex outputs it has no array around
        // it.
        const uint32_t var = b.variable(t.pointer(sc::Output, t.varying(v)), sc::Output);
        locate(b, var, v);
        b.decorate(var, kPatch);
        patch_vars.push_back(var);
    }
    const uint32_t levels = b.id();
    Builder::inst(b.types, op::TypeStruct, {levels, vec4, vec4});
    b.decorate(levels, dec::Block);
    // The push constants are 32 bytes: the four outer levels at offset 0, then the two inner
    // levels at offset 16, with the last two floats there unread.
    b.member_decorate(levels, 0, dec::Offset, 0);
    b.member_decorate(levels, 1, dec::Offset, 16);
    const uint32_t push = b.variable(t.pointer(sc::PushConstant, levels), sc::PushConstant);

    // The body.
    const uint32_t fn = b.id();
    Builder::inst(b.body, op::Function, {void_type, fn, 0, fn_type});
    Builder::inst(b.body, op::Label, {b.id()});
    // Indexes every per-vertex array, input and output, so each invocation reads and writes only
    // its own control point.
    const uint32_t id = b.value(op::Load, i32, {invocation});
    for (const Lane& lane : lanes) {
        const Varying& in = *lane.input;
        const uint32_t in_type = t.varying(in);
        uint32_t result;
        if (!lane.source) {
            result = b.constant(op::ConstantNull, in_type);
        } else {
            const Varying& src = *lane.source;
            const uint32_t src_type = t.varying(src);
            const uint32_t loaded =
                b.value(op::Load, src_type,
                        {b.value(op::AccessChain, t.pointer(sc::Input, src_type), {lane.in_var, id})});
            std::vector<uint32_t> parts;
            // Fits the source to the wanted width. For two floats feeding four uints, components 0
            // and 1 are extracted and bitcast, and 2 and 3 are zero; surplus source components are
            // dropped.
            for (uint32_t k = 0; k < in.components; ++k) {
                uint32_t c;
                if (k < src.components) {
                    // A scalar is used as loaded, because OpCompositeExtract works only on
                    // composites.
                    c = src.components == 1 ? loaded
                                            : b.value(op::CompositeExtract, t.scalar(src.type), {loaded, k});
                    // Keeps the bits rather than converting the number, so integers carried in
                    // float varyings arrive unchanged.
                    if (src.type != in.type) c = b.value(op::Bitcast, t.scalar(in.type), {c});
                } else {
                    c = b.constant(op::ConstantNull, t.scalar(in.type));
                }
                parts.push_back(c);
            }
            result = in.components == 1 ? parts[0] : b.value(op::CompositeConstruct, in_type, parts);
        }
        Builder::inst(b.body, op::Store,
                      {b.value(op::AccessChain, t.pointer(sc::Output, in_type), {lane.out_var, id}), result});
    }
    // Copies one whole member, arrays included, of this invocation's block element. The index is a
    // constant because SPIR-V allows nothing else for selecting a struct member.
    auto copy_member = [&](uint32_t index, uint32_t type) {
        const uint32_t from =
            b.value(op::AccessChain, t.pointer(sc::Input, type), {in_block, id, t.int_const(index)});
        const uint32_t to =
            b.value(op::AccessChain, t.pointer(sc::Output, type), {out_block, id, t.int_const(index)});
        Builder::inst(b.body, op::Store, {to, b.value(op::Load, type, {from})});
    };
    copy_member(0, vec4);
    member = 2;
    if (plan.clip_distances && plan.pass_clip) copy_member(member, t.array(f32, plan.clip_distances));
    // Advances even when the clip distances are not copied, since they still occupy a member. With
    // both declared and only `pass_cull` set, cull distances are correctly taken from member 3.
    if (plan.clip_distances) ++member;
    if (plan.cull_distances && plan.pass_cull) copy_member(member, t.array(f32, plan.cull_distances));
    // The first vector fills the four outer levels and the second the two inner ones. Every
    // invocation stores the same values, so the order in which they run does not matter.
    for (uint32_t which = 0; which < 2; ++which) {
        const uint32_t vec = b.value(
            op::Load, vec4,
            {b.value(op::AccessChain, t.pointer(sc::PushConstant, vec4), {push, t.int_const(which)})});
        for (uint32_t k = 0; k < (which == 0 ? 4u : 2u); ++k) {
            const uint32_t c = b.value(op::CompositeExtract, f32, {vec, k});
            const uint32_t to = b.value(op::AccessChain, t.pointer(sc::Output, f32),
                                        {which == 0 ? outer : inner, t.int_const(k)});
            Builder::inst(b.body, op::Store, {to, c});
        }
    }
    // The plan gives no source for per-patch varyings, so they are zeroed. `patch_vars` runs
    // parallel to `per_patch`, which is why one index serves both.
    for (size_t i = 0; i < patch_vars.size(); ++i)
        Builder::inst(b.body, op::Store,
                      {patch_vars[i], b.constant(op::ConstantNull, t.varying(plan.per_patch[i]))});
    Builder::inst(b.body, op::Return, {});
    Builder::inst(b.body, op::FunctionEnd, {});

    // Written only now because building the body may still have added ids, types and constants.
    Words out = {kMagic, 0x00010000, 0, b.bound(), 0};
    Builder::inst(out, op::Capability, {1});
    Builder::inst(out, op::Capability, {3});
    Builder::inst(out, op::MemoryModel, {0, 1});
    Words entry = {1, fn};
    append_literal_string(entry, "main");
    // The interface ids follow the name's zero-padded words, where entry_interface_start() would
    // look for them.
    entry.insert(entry.end(), b.interface.begin(), b.interface.end());
    Builder::inst(out, op::EntryPoint, entry);
    Builder::inst(out, op::ExecutionMode, {fn, 26, n});
    // SPIR-V fixes this order: decorations, then types, constants and global variables, then
    // functions.
    out.insert(out.end(), b.decorations.begin(), b.decorations.end());
    out.insert(out.end(), b.types.begin(), b.types.end());
    out.insert(out.end(), b.body.begin(), b.body.end());
    out[3] = b.bound();
    return out;
}

} // namespace zelk::gfx::spirv
