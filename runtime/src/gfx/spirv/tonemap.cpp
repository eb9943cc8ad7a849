/*
 * Rewrites SPIR-V fragment shaders word by word so that bright scene values are not lost in a
 * lookup. Both entry points parse the module with ModuleWalk, collect the ids of the types,
 * constants and variables they need, then match a fixed instruction shape. A failed match returns
 * false before the output is written. After a match, edits are queued in a Rebuild at instruction
 * indices, new ids are handed out from the module's bound upwards, and build receives the new
 * bound. One rewrite scales the looked-up colour just before its store; the other saves channel
 * values in Private variables and scales the colour output at the returns.
 */
#include "gfx/spirv/tonemap.h"

#include <bit>
#include <unordered_map>
#include <unordered_set>

namespace zelk::gfx::spirv {

namespace {
constexpr uint32_t kFragment = 4, kDim3D = 2;
constexpr uint32_t kExp = 27, kFMax = 40, kSmoothStep = 49, kFma = 50;
constexpr uint32_t kOne = 0x3F800000, kScale = 0x40B1C71D, kBias = 0x3D449774, kKnee = 0x3F666666;

// Which instruction defines each result of the opcodes the tone-map match follows.
class DefTable {
  public:
    // The result id sits in word 1 for types and imports, and in word 2 for instructions that also
    // carry a result type. The instruction's index is stored, so a lookup goes back through the
    // same walk. Opcodes outside the two lists leave no entry, which makes def_of return null for
    // them.
    void record_def(const ModuleWalk& walk, size_t i) {
        const uint32_t o = walk.insts[i].opcode, n = walk.insts[i].count;
        const uint32_t* w = walk.at(i);
        const bool at1 = o == op::ExtInstImport || o == op::TypeFloat || o == op::TypeVector ||
                         o == op::TypeImage || o == op::TypeSampledImage;
        const bool at2 = o == op::ExtInst || o == op::Constant || o == op::Load || o == op::VectorShuffle ||
                         o == op::CompositeConstruct || o == op::ImageSampleImplicitLod || o == op::FMul;
        if (at1 && n >= 2) defs_[w[1]] = i;
        if (at2 && n >= 3) defs_[w[2]] = i;
    }
    // Null means an unknown id, another opcode, or a word count other than the requested one.
    // Passing the exact count is what lets callers read fixed operand positions without a further
    // length check.
    const uint32_t* def_of(const ModuleWalk& walk, uint32_t id, uint32_t opcode, uint32_t count = 0) const {
        auto it = defs_.find(id);
        if (it == defs_.end() || walk.insts[it->second].opcode != opcode) return nullptr;
        if (count && walk.insts[it->second].count != count) return nullptr;
        return walk.at(it->second);
    }

  private:
    std::unordered_map<uint32_t, size_t> defs_;
};

struct Emitter {
    Words& out;
    uint32_t float_type, glsl;
    void append_instruction(uint32_t opcode, std::initializer_list<uint32_t> operands) {
        spirv::append_instruction(out, opcode, operands);
    }
    // The five fixed words are the header, result type, result id, instruction set and instruction
    // number. FMax with two operands is therefore 7 words long. The result type is the scalar
    // float, so vector results cannot be made here.
    void append_glsl_op(uint32_t result, uint32_t instruction, std::initializer_list<uint32_t> operands) {
        out.push_back(first_word(static_cast<uint32_t>(5 + operands.size()), op::ExtInst));
        out.insert(out.end(), {float_type, result, glsl, instruction});
        out.insert(out.end(), operands.begin(), operands.end());
    }
};

// Zero is not a valid SPIR-V id, so it serves as "not imported" for the callers.
uint32_t glsl_import(const ModuleWalk& walk) {
    for (size_t i = 0; i < walk.size(); ++i)
        if (walk.insts[i].opcode == op::ExtInstImport && walk.insts[i].count >= 3 &&
            read_literal_string(walk.at(i) + 2, walk.insts[i].count - 2) == "GLSL.std.450")
            return walk.at(i)[1];
    return 0;
}
} // namespace

bool find_tonemap(WordSpan module, Words& out) {
    if (module.size() < 8 || module[0] != kMagic) return false;
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    const uint32_t glsl = glsl_import(walk);
    bool fragment = false;
    // One pass is enough because SPIR-V declares a type before its first use: F is known by the
    // time a vector or constant of that type comes up.
    uint32_t F = 0, V3 = 0, one = 0;
    std::unordered_map<uint32_t, uint32_t> sampled_image_of, dim_of;
    DefTable defs;
    for (size_t i = 0; i < walk.size(); ++i) {
        defs.record_def(walk, i);
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode == op::EntryPoint && in.count >= 3 && w[1] == kFragment) fragment = true;
        if (in.opcode == op::TypeFloat && in.count >= 3 && w[2] == 32) F = w[1];
        if (in.opcode == op::TypeVector && in.count == 4 && F && w[2] == F && w[3] == 3) V3 = w[1];
        if (in.opcode == op::Constant && in.count == 4 && F && w[1] == F && w[3] == kOne && !one) one = w[2];
        if (in.opcode == op::TypeSampledImage && in.count >= 3) sampled_image_of[w[1]] = w[2];
        if (in.opcode == op::TypeImage && in.count >= 4) dim_of[w[1]] = w[3];
    }
    if (!glsl || !fragment || !F || !V3) return false;
    uint32_t S = 0, C = 0;
    int samples = 0;
    // Follows the sampled operand back to its load, the load's result type to the sampled image
    // type, and that to the image's dimension. A sample whose operand does not come straight from
    // a load is skipped, not treated as a failure.
    for (size_t i = 0; i < walk.size(); ++i) {
        if (walk.insts[i].opcode != op::ImageSampleImplicitLod || walk.insts[i].count < 5) continue;
        const uint32_t* w = walk.at(i);
        const uint32_t* load = defs.def_of(walk, w[3], op::Load);
        if (!load) continue;
        auto si = sampled_image_of.find(load[1]);
        if (si == sampled_image_of.end()) continue;
        auto dim = dim_of.find(si->second);
        if (dim == dim_of.end() || dim->second != kDim3D) continue;
        ++samples;
        S = w[2], C = w[4];
    }
    // With two or more such samples it would be unclear which coordinate belongs to the stored
    // colour, so exactly one is accepted.
    if (samples != 1) return false;
    // Six words means three separate constituents, one scalar per axis of the lookup coordinate.
    const uint32_t* construct = defs.def_of(walk, C, op::CompositeConstruct, 6);
    if (!construct) return false;
    uint32_t x[3];
    for (int k = 0; k < 3; ++k) {
        // Each axis must be fma(x, scale, bias). Word 5 is x, the channel before it is squeezed
        // into the lookup's range, and that is the value needed later. The scale and bias
        // themselves are not compared here.
        const uint32_t* fma = defs.def_of(walk, construct[3 + k], op::ExtInst, 8);
        if (!fma || fma[3] != glsl || fma[4] != kFma) return false;
        x[k] = fma[5];
    }
    // Looks for the .xyz of the sample result as a three-component vector. If several shuffles
    // match, the last one is used.
    size_t shuffle = SIZE_MAX;
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t* w = walk.at(i);
        if (walk.insts[i].opcode == op::VectorShuffle && walk.insts[i].count == 8 && w[1] == V3 &&
            w[3] == S && w[4] == S && w[5] == 0 && w[6] == 1 && w[7] == 2)
            shuffle = i;
    }
    if (shuffle == SIZE_MAX) return false;
    const uint32_t R = walk.at(shuffle)[2];
    size_t store = SIZE_MAX;
    // The first store of that vector after the shuffle is the one redirected. Other uses of R keep
    // the unscaled value.
    for (size_t i = shuffle + 1; i < walk.size() && store == SIZE_MAX; ++i)
        if (walk.insts[i].opcode == op::Store && walk.insts[i].count >= 3 && walk.at(i)[2] == R) store = i;
    if (store == SIZE_MAX) return false;

    uint32_t next = walk.bound();
    Rebuild rebuild(walk);
    if (!one) {
        // Without an existing 1.0, one is declared just before the first function, after the float
        // type it refers to.
        one = next++;
        append_instruction(rebuild.before(walk.first(op::Function)), op::Constant, {F, one, kOne});
    }
    // Five ids: t to t+2 for the per-channel maxima, t+3 for their vector and t+4 for the product.
    const uint32_t t = next;
    next += 5;
    // The x values are usable at this point because the coordinate, the sample and the shuffle
    // that lead to this store all depend on them. For a channel input of 2.5 and a lookup result
    // of 0.9 the stored value is 2.25; an input of 0.4 is raised to 1 and leaves the 0.9 as it
    // was.
    Emitter e{rebuild.before(store), F, glsl};
    for (uint32_t k = 0; k < 3; ++k)
        e.append_glsl_op(t + k, kFMax, {x[k], one});
    e.append_instruction(op::CompositeConstruct, {V3, t + 3, t, t + 1, t + 2});
    e.append_instruction(op::FMul, {V3, t + 4, R, t + 3});
    // The store is copied whole and only its value operand changes, so any memory-access words
    // after it survive.
    Words& st = rebuild.replace(store);
    st.assign(walk.at(store), walk.at(store) + walk.insts[store].count);
    st[2] = t + 4;
    out = rebuild.build(next);
    return true;
}

bool make_hdr_tonemap(WordSpan module, float p, Words& out) {
    // Written as a negated comparison so that NaN is refused too. The margin above 1 also keeps
    // the division by p - 1 further down away from zero.
    if (!(p > 1.001f) || module.size() < 8 || module[0] != kMagic) return false;
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    const uint32_t glsl = glsl_import(walk);
    size_t entry = SIZE_MAX;
    uint32_t E = 0, F = 0, V4 = 0, sint = 0, scale = 0, bias = 0, out_v4 = 0, out_f = 0, private_f = 0;
    std::unordered_set<uint32_t> int_types;
    std::unordered_map<uint32_t, uint32_t> int_constants, locations;
    std::vector<std::pair<uint32_t, uint32_t>> outputs; // (variable, pointer type)
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        case op::EntryPoint:
            if (in.count >= 3 && w[1] == kFragment && entry == SIZE_MAX) entry = i, E = w[2];
            break;
        case op::TypeFloat:
            if (in.count >= 3 && w[2] == 32 && !F) F = w[1];
            break;
        case op::TypeVector:
            if (in.count == 4 && F && w[2] == F && w[3] == 4 && !V4) V4 = w[1];
            break;
        case op::TypeInt:
            if (in.count == 4) int_types.insert(w[1]);
            if (in.count == 4 && w[2] == 32 && w[3] == 1 && !sint) sint = w[1];
            break;
        case op::Constant:
            // Scale and bias are recognised by exact bit pattern; a constant that differs in the
            // last bit does not count.
            if (in.count == 4 && F && w[1] == F && w[3] == kScale && !scale) scale = w[2];
            if (in.count == 4 && F && w[1] == F && w[3] == kBias && !bias) bias = w[2];
            if (in.count == 4 && int_types.count(w[1])) int_constants[w[2]] = w[3];
            break;
        case op::TypePointer:
            if (in.count == 4 && w[2] == sc::Output && V4 && w[3] == V4 && !out_v4) out_v4 = w[1];
            if (in.count == 4 && w[2] == sc::Output && F && w[3] == F && !out_f) out_f = w[1];
            if (in.count == 4 && w[2] == sc::Private && F && w[3] == F && !private_f) private_f = w[1];
            break;
        case op::Variable:
            if (in.count >= 4 && w[3] == sc::Output) outputs.push_back({w[2], w[1]});
            break;
        case op::Decorate:
            if (in.count >= 4 && w[2] == dec::Location) locations[w[1]] = w[3];
            break;
        default:
            break;
        }
    }
    if (!glsl || entry == SIZE_MAX || !F || !V4 || !sint || !scale || !bias || !out_v4 || !out_f)
        return false;
    uint32_t colour = 0;
    // The colour target is an output variable of four floats decorated with location 0.
    for (auto& [v, t] : outputs)
        if (t == out_v4 && locations.count(v) && locations[v] == 0) colour = v;
    if (!colour) return false;
    // The shader has to address red, green and blue through single-index access chains on the
    // colour output. The ids of its own index constants are kept, so the new code needs no extra
    // ones. Zero marks a channel not yet found.
    uint32_t component_index[3] = {0, 0, 0};
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t* w = walk.at(i);
        if (walk.insts[i].opcode != op::AccessChain || walk.insts[i].count != 5 || w[1] != out_f ||
            w[3] != colour)
            continue;
        auto c = int_constants.find(w[4]);
        if (c != int_constants.end() && c->second < 3 && !component_index[c->second])
            component_index[c->second] = w[4];
    }
    if (!component_index[0] || !component_index[1] || !component_index[2]) return false;
    // Finds the body of the fragment entry function, from its OpFunction to the first
    // OpFunctionEnd after it.
    size_t fn_begin = SIZE_MAX, fn_end = SIZE_MAX;
    for (size_t i = 0; i < walk.size(); ++i) {
        if (fn_begin == SIZE_MAX && walk.insts[i].opcode == op::Function && walk.at(i)[2] == E) fn_begin = i;
        if (fn_begin != SIZE_MAX && walk.insts[i].opcode == op::FunctionEnd) {
            fn_end = i;
            break;
        }
    }
    if (fn_end == SIZE_MAX) return false;
    std::vector<size_t> fmas;
    for (size_t i = 0; i < walk.size(); ++i) {
        const uint32_t* w = walk.at(i);
        if (walk.insts[i].opcode == op::ExtInst && walk.insts[i].count == 8 && w[1] == F && w[3] == glsl &&
            w[4] == kFma && w[6] == scale && w[7] == bias)
            fmas.push_back(i);
    }
    if (fmas.size() != 3) return false;
    // All three must lie in the entry function, since the code that reads the saved values is
    // added to that function's returns.
    for (size_t i : fmas)
        if (i <= fn_begin || i >= fn_end) return false;

    // Id layout: u is the pointer type, u+1 to u+3 the saved channels, u+4 to u+8 the constants,
    // and u+9 onwards the code at the returns. When an existing pointer type is used, u stays
    // unassigned, and SPIR-V allows such gaps below the bound.
    const uint32_t u = walk.bound();
    // A module that already has a Private float pointer keeps it: a second would be invalid.
    const uint32_t pointer = private_f ? private_f : u;
    const uint32_t zero = u + 4, one = u + 5, knee = u + 6, pm1 = u + 7, neg = u + 8;
    const float pm1_value = p - 1.0f, neg_value = -1.0f / pm1_value;
    Rebuild rebuild(walk);
    Words& decl = rebuild.before(walk.first(op::Function));
    if (!private_f) append_instruction(decl, op::TypePointer, {u, sc::Private, F});
    append_instruction(decl, op::Constant, {F, zero, 0});
    append_instruction(decl, op::Constant, {F, one, kOne});
    append_instruction(decl, op::Constant, {F, knee, kKnee});
    append_instruction(decl, op::Constant, {F, pm1, std::bit_cast<uint32_t>(pm1_value)});
    append_instruction(decl, op::Constant, {F, neg, std::bit_cast<uint32_t>(neg_value)});
    // The zero initialiser covers a return reached before the fma instructions have run: the
    // maximum is then 0 and the gain comes out as 1.
    for (uint32_t k = 1; k <= 3; ++k)
        append_instruction(decl, op::Variable, {pointer, u + k, sc::Private, zero});
    // From SPIR-V 1.4 on, an entry point must list every global variable it uses, Private ones
    // included; earlier versions list just inputs and outputs. The three added ids lengthen the
    // instruction, so its header word is rebuilt.
    if (walk.version() > 0x000103FF) {
        Words& ep = rebuild.replace(entry);
        ep.assign(walk.at(entry), walk.at(entry) + walk.insts[entry].count);
        ep.insert(ep.end(), {u + 1, u + 2, u + 3});
        ep[0] = first_word(static_cast<uint32_t>(ep.size()), op::EntryPoint);
    }
    // Saves operand 5, the channel before scale and bias. Which variable holds which channel does
    // not matter, because only the maximum of the three is used.
    for (uint32_t k = 0; k < 3; ++k)
        append_instruction(rebuild.after(fmas[k]), op::Store, {u + 1 + k, walk.at(fmas[k])[5]});
    uint32_t next = u + 9;
    // Every return in the entry function gets its own copy of the code with a fresh block of 24
    // ids, b to b+23, so early returns are scaled as well.
    for (size_t i = fn_begin; i < fn_end; ++i) {
        if (walk.insts[i].opcode != op::Return) continue;
        Emitter e{rebuild.before(i), F, glsl};
        const uint32_t b = next;
        next += 24;
        for (uint32_t k = 0; k < 3; ++k)
            e.append_instruction(op::Load, {F, b + k, u + 1 + k});
        // With m the largest saved channel and e = max(m - 1, 0), b+10 becomes (p - 1) * (1 -
        // exp(-e / (p - 1))). It starts at 0 with slope 1 and levels off towards p - 1. For p = 5
        // and m = 5, e is 4, the exponential is about 0.37 and the result about 2.53.
        e.append_glsl_op(b + 3, kFMax, {b, b + 1});
        e.append_glsl_op(b + 4, kFMax, {b + 3, b + 2});
        e.append_instruction(op::FSub, {F, b + 5, b + 4, one});
        e.append_glsl_op(b + 6, kFMax, {b + 5, zero});
        e.append_instruction(op::FMul, {F, b + 7, b + 6, neg});
        e.append_glsl_op(b + 8, kExp, {b + 7});
        e.append_instruction(op::FSub, {F, b + 9, one, b + 8});
        e.append_instruction(op::FMul, {F, b + 10, pm1, b + 9});
        for (uint32_t k = 0; k < 3; ++k) {
            e.append_instruction(op::AccessChain, {out_f, b + 11 + 2 * k, colour, component_index[k]});
            e.append_instruction(op::Load, {F, b + 12 + 2 * k, b + 11 + 2 * k});
        }
        // The boost is weighted by how close the brightest output channel is to white: at or below
        // the knee the weight is 0 and the gain 1. At an output of 1 the weight is 1, so the 2.53
        // above gives a gain of 3.53.
        e.append_glsl_op(b + 17, kFMax, {b + 12, b + 14});
        e.append_glsl_op(b + 18, kFMax, {b + 17, b + 16});
        e.append_glsl_op(b + 19, kSmoothStep, {knee, one, b + 18});
        e.append_glsl_op(b + 20, kFma, {b + 10, b + 19, one});
        // One gain for all three channels keeps their proportions, and so the hue. The fourth
        // component is not touched.
        for (uint32_t k = 0; k < 3; ++k) {
            e.append_instruction(op::FMul, {F, b + 21 + k, b + 12 + 2 * k, b + 20});
            e.append_instruction(op::Store, {b + 11 + 2 * k, b + 21 + k});
        }
    }
    out = rebuild.build(next);
    return true;
}

} // namespace zelk::gfx::spirv
