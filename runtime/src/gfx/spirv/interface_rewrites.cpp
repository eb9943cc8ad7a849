/*
 * Changes a shader's inputs and outputs in three independent passes: vec4 inputs fed with integer
 * data are read as integers, outputs that are missing get declared, and outputs get default values
 * at the start of the entry function. Each pass collects the declarations with scan, takes new ids
 * from the module's bound upward and gathers new words in buffers of their own. A Rebuild then
 * puts each buffer at the position the SPIR-V section order requires. A pass that declines returns
 * false before it assigns `out`.
 */
#include "gfx/spirv/interface_rewrites.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "gfx/spirv/decl_finder.h"

namespace zelk::gfx::spirv {

namespace {

constexpr uint32_t kVertex = 0, kTessEval = 2, kGeometry = 3;

// Global declarations indexed by id. The entry_ fields describe the first entry point only, while
// `entries` counts them all; first_entry stays SIZE_MAX when there is none.
struct Declarations {
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays; // id -> (element, length id)
    std::unordered_map<uint32_t, uint32_t> pointer_of_variable;
    std::unordered_map<uint32_t, uint32_t> variable_class;
    std::unordered_map<uint32_t, size_t> variable_at;
    std::vector<uint32_t> variables; // in declaration order
    std::unordered_map<uint32_t, uint32_t> location, component;
    std::unordered_set<uint32_t> builtins;
    size_t first_function = 0, first_type = 0, first_entry = SIZE_MAX;
    uint32_t entry_function = 0, entry_model = 0, entries = 0;
};

Declarations scan(const ModuleWalk& walk) {
    Declarations d;
    d.first_function = walk.first(op::Function);
    d.first_type = walk.first_in(19, 39, 41, 52);
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode == op::EntryPoint && in.count >= 4) {
            if (d.first_entry == SIZE_MAX) d.first_entry = i, d.entry_function = w[2], d.entry_model = w[1];
            ++d.entries;
        }
        // Past this point just entry points are looked at, so variables local to a function do not
        // get into the maps.
        if (i >= d.first_function) continue;
        if (in.opcode == op::TypeArray && in.count == 4) d.arrays[w[1]] = {w[2], w[3]};
        if (in.opcode == op::Variable && in.count >= 4) {
            d.pointer_of_variable[w[2]] = w[1];
            d.variable_class[w[2]] = w[3];
            d.variable_at[w[2]] = i;
            d.variables.push_back(w[2]);
        }
        // Only decorations on whole variables are read. A location given to a block member is not
        // recorded, so such a block counts as having none.
        if (in.opcode == op::Decorate && in.count > 3 && w[2] == dec::Location) d.location[w[1]] = w[3];
        if (in.opcode == op::Decorate && in.count > 3 && w[2] == dec::Component) d.component[w[1]] = w[3];
        if (in.opcode == op::Decorate && in.count >= 3 && w[2] == dec::BuiltIn) d.builtins.insert(w[1]);
    }
    return d;
}

// Where code goes at the start of the entry function: after its first label, past OpVariable
// (and, when `skip_debug`, OpLine and OpNoLine). SIZE_MAX when there is no such place.
size_t entry_code_start(const ModuleWalk& walk, uint32_t function, bool skip_debug) {
    // Finds the function by its result id, then the first place in its first block where ordinary
    // code may stand.
    for (size_t i = 0; i < walk.size(); ++i) {
        if (walk.insts[i].opcode != op::Function || walk.at(i)[2] != function) continue;
        size_t k = i + 1;
        // Meeting another OpFunction before a label means this one has no body to insert into.
        for (; k < walk.size() && walk.insts[k].opcode != op::Label; ++k)
            if (walk.insts[k].opcode == op::Function) return SIZE_MAX;
        for (++k; k < walk.size(); ++k) {
            const uint32_t o = walk.insts[k].opcode;
            // OpVariable must come first in the block, so inserted code has to wait until those
            // are passed.
            if (o == op::Variable || (skip_debug && (o == op::Line || o == op::NoLine))) continue;
            return k;
        }
        return SIZE_MAX;
    }
    return SIZE_MAX;
}

} // namespace

// The old float variable keeps its id but moves to Private storage, and a copy at the start of the
// entry function fills it from new Input variables. The shader body can then go on reading float
// vectors. One attribute that cannot be matched makes the whole call fail.
bool retype_int_inputs(WordSpan module, const std::vector<IntAttribute>& attributes, Words& out) {
    if (attributes.empty()) return false;
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    const Declarations d = scan(walk);
    // Without a limit this finder moves nothing; it is used for lookups alone, so the id counter
    // and the word buffer are throwaways.
    uint32_t probe_id = 0;
    Words probe;
    DeclFinder all(walk, probe_id, probe); // every declaration, to read the module's types
    const uint32_t f32 = all.float_type();
    if (!f32 || d.first_entry == SIZE_MAX) return false;
    auto is_vec4f = [&](uint32_t type) {
        const auto* v = all.vector(type);
        return v && v->component == f32 && v->count == 4;
    };
    bool have_vec4 = false;
    for (size_t i = 0; i < d.first_function && !have_vec4; ++i)
        have_vec4 = walk.insts[i].opcode == op::TypeVector && is_vec4f(walk.at(i)[1]);
    if (!have_vec4) return false;

    // One location of a retyped variable. Here kind 0 stays float, 1 is unsigned and 2 is signed,
    // which is not the numbering of DeclFinder::scalar_type. The id is filled in when the new
    // variable is made.
    struct Element {
        uint32_t location, kind, id;
    };
    struct Retyped {
        uint32_t variable, pointer, array; // array type or 0
        std::vector<Element> elements;
    };
    std::vector<Retyped> retyped;
    std::map<uint32_t, size_t> retyped_index;
    // Filled before any variable is matched, because the first attribute to hit an array also
    // settles the kinds of its other elements.
    std::map<uint32_t, uint32_t> attribute_kind; // location -> kind
    for (const IntAttribute& a : attributes)
        attribute_kind[a.location] = a.is_signed + 1u;
    for (const IntAttribute& a : attributes) {
        uint32_t found = 0, base = 0, length = 0, array = 0;
        // An attribute matches a vec4 at its exact location or an array of vec4 that spans it. An
        // array of length 3 at location 4 covers 4, 5 and 6, one location per element.
        for (uint32_t v : d.variables) {
            if (d.variable_class.at(v) != sc::Input || !d.location.count(v)) continue;
            const auto* p = all.pointer(d.pointer_of_variable.at(v));
            if (!p) continue;
            const uint32_t r = d.location.at(v);
            if (is_vec4f(p->pointee) && r == a.location) {
                found = v, base = r, length = 0, array = 0;
            } else if (auto arr = d.arrays.find(p->pointee);
                       arr != d.arrays.end() && is_vec4f(arr->second.first)) {
                uint32_t n = 0;
                if (all.constant_value(arr->second.second, n) && r <= a.location && a.location < r + n)
                    found = v, base = r, length = n, array = p->pointee;
            }
        }
        if (!found) return false;
        if (retyped_index.count(found)) continue; // one array variable holding several attributes
        Retyped rt{found, d.pointer_of_variable.at(found), array, {}};
        if (!array) {
            rt.elements.push_back({base, a.is_signed + 1u, 0});
        } else {
            // The array is split into one input per element, since the elements may now differ in
            // type. With base 4, length 3 and an unsigned attribute at 5, the kinds are 0, 1, 0.
            for (uint32_t i = 0; i < length; ++i) {
                auto k = attribute_kind.find(base + i);
                rt.elements.push_back({base + i, k == attribute_kind.end() ? 0u : k->second, 0});
            }
        }
        retyped_index[found] = retyped.size();
        retyped.push_back(std::move(rt));
    }

    // A retyped variable stays in place and needs its Private pointer type before it, so the new
    // types go in front of the earliest such variable. That position is also the finder's limit.
    size_t earliest = SIZE_MAX;
    for (const Retyped& r : retyped)
        earliest = std::min(earliest, d.variable_at.at(r.variable));
    uint32_t next_id = walk.bound();
    Words new_types, new_variables, new_decorations, copy_in;
    DeclFinder decls(walk, next_id, new_types, walk.insts[earliest].offset);
    uint32_t float_vec4 = 0;
    // Remembers the pointers already converted; the final walk reads a variable's new type from
    // here.
    std::unordered_map<uint32_t, uint32_t> private_pointer_for; // Input pointer -> Private pointer
    // Keeps the pointee and changes the storage class. It returns 0 if the id is not a known
    // pointer type, which makes the callers give up.
    auto private_pointer = [&](uint32_t input_pointer) -> uint32_t {
        auto it = private_pointer_for.find(input_pointer);
        if (it != private_pointer_for.end()) return it->second;
        const auto* p = decls.pointer(input_pointer);
        if (!p) return 0;
        const uint32_t id = decls.pointer_type(sc::Private, p->pointee);
        private_pointer_for[input_pointer] = id;
        return id;
    };
    for (Retyped& r : retyped) {
        if (!private_pointer(r.pointer)) return false;
        const auto* p = decls.pointer(r.pointer);
        const uint32_t element_vec4 = r.array ? d.arrays.at(r.array).first : p->pointee;
        if (!float_vec4) float_vec4 = element_vec4;
        for (Element& e : r.elements) {
            uint32_t vec4 = element_vec4;
            if (e.kind) {
                // An integer type is never added here: a module without one of the needed
                // signedness is refused.
                const uint32_t int_type = decls.known_int_type(e.kind == 2);
                if (!int_type) return false;
                vec4 = decls.vec4_type(int_type);
            }
            // Each element gets its own Input variable and Location. These variables are collected
            // apart from the types and placed before the first function.
            e.id = next_id++;
            append_instruction(new_variables, op::Variable,
                               {decls.pointer_type(sc::Input, vec4), e.id, sc::Input});
            append_instruction(new_decorations, op::Decorate, {e.id, dec::Location, e.location});
        }
    }
    // Access chains on a retyped variable now point into Private memory.
    std::unordered_map<size_t, uint32_t> chain_type;
    // The storage class of a chain's result must match its base, so each chain needs the Private
    // twin of its pointer type. This has to finish before the hoisted list is read below, as
    // asking for a type may add to that list.
    for (size_t i = d.first_function; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if ((in.opcode != op::AccessChain && in.opcode != op::InBoundsAccessChain) || in.count < 5 ||
            !retyped_index.count(w[3]))
            continue;
        const uint32_t t = private_pointer(w[1]);
        if (!t) return false;
        chain_type[i] = t;
    }
    // Debug lines are not skipped, so the copy goes in right behind the function's variables.
    const size_t insert_at = entry_code_start(walk, d.entry_function, false);
    if (insert_at == SIZE_MAX) return false;
    for (const Retyped& r : retyped) {
        const uint32_t element_vec4 =
            r.array ? d.arrays.at(r.array).first : decls.pointer(r.pointer)->pointee;
        std::vector<uint32_t> values;
        for (const Element& e : r.elements) {
            if (!e.kind) {
                values.push_back(next_id++);
                append_instruction(copy_in, op::Load, {element_vec4, values.back(), e.id});
                continue;
            }
            // The integer vector is loaded first and its bits are then reinterpreted as the float
            // vector the variable holds.
            const uint32_t loaded = next_id++, cast = next_id++;
            append_instruction(copy_in, op::Load,
                               {decls.vec4_type(decls.known_int_type(e.kind == 2)), loaded, e.id});
            append_instruction(copy_in, op::Bitcast, {element_vec4, cast, loaded});
            values.push_back(cast);
        }
        // There is at least one value: an array matches only if the location is below base plus
        // length, so its length is 1 or more.
        uint32_t value = values[0];
        // The elements are joined in location order into one array value, so a single store fills
        // the variable.
        if (r.array) {
            value = next_id++;
            std::vector<uint32_t> operands = {r.array, value};
            operands.insert(operands.end(), values.begin(), values.end());
            append_instruction(copy_in, op::CompositeConstruct, operands.data(), operands.size());
        }
        append_instruction(copy_in, op::Store, {r.variable, value});
    }

    Rebuild rebuild(walk);
    // Declarations at these offsets have been copied into new_types under their own ids; leaving
    // them would define each id twice.
    const std::unordered_set<uint64_t> hoisted(decls.hoisted().begin(), decls.hoisted().end());
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (hoisted.count(in.offset)) {
            // Tested first, so that a moved declaration is dropped before another branch can
            // apply.
            rebuild.drop(i);
        } else if (in.opcode == op::Decorate && in.count >= 3 && retyped_index.count(w[1]) &&
                   (w[2] == dec::Location || w[2] == dec::Component)) {
            // Location and Component belong to interface variables and may not stay on a Private
            // one; other decorations are left.
            rebuild.drop(i);
        } else if (in.opcode == op::Variable && i < d.first_function && retyped_index.count(w[2])) {
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + in.count);
            rep[1] = private_pointer_for.at(w[1]);
            rep[3] = sc::Private;
        } else if (chain_type.count(i)) {
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + in.count);
            rep[1] = chain_type[i];
        } else if (in.opcode == op::EntryPoint && in.count >= 4) {
            // From SPIR-V 1.4 every global the entry uses is listed: the old variable stays (now
            // Private) and the new inputs follow it. Before 1.4 the new inputs replace it.
            const bool keep = walk.version() > 0x000103FF;
            const uint32_t start = entry_interface_start(w, in.count);
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + start);
            // With interface 5, 9 and variable 9 split into 40 and 41, the list becomes 5, 40, 41
            // before version 1.4 and 5, 9, 40, 41 from 1.4 on.
            for (uint32_t k = start; k < in.count; ++k) {
                auto r = retyped_index.find(w[k]);
                if (r == retyped_index.end() || keep) rep.push_back(w[k]);
                if (r != retyped_index.end())
                    for (const Element& e : retyped[r->second].elements)
                        rep.push_back(e.id);
            }
            // The word count sits in word 0 and must follow the new length.
            rep[0] = first_word(static_cast<uint32_t>(rep.size()), op::EntryPoint);
        }
    }
    // Decorations go ahead of the types, types ahead of the retyped variables, new inputs before
    // the first function, and the copies into the entry block.
    Words& decorations = rebuild.before(d.first_type);
    decorations.insert(decorations.end(), new_decorations.begin(), new_decorations.end());
    Words& types = rebuild.before(earliest);
    types.insert(types.end(), new_types.begin(), new_types.end());
    Words& variables = rebuild.before(d.first_function);
    variables.insert(variables.end(), new_variables.begin(), new_variables.end());
    Words& code = rebuild.before(insert_at);
    code.insert(code.end(), copy_in.begin(), copy_in.end());
    out = rebuild.build(next_id);
    return true;
}

// Declares a vec4 output for each missing location and lists it in the first entry point; other
// entry points are not changed. No store is written, so the outputs hold no defined value unless
// something else fills them, as init_outputs_pass can when it runs later.
bool add_missing_outputs(WordSpan module, const std::vector<MissingVarying>& missing, Words& out) {
    if (missing.empty()) return false;
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    const Declarations d = scan(walk);
    if (d.first_type == walk.size() || d.first_function == walk.size() || d.first_entry == SIZE_MAX)
        return false;
    uint32_t next_id = walk.bound();
    Words new_types, new_decorations;
    DeclFinder decls(walk, next_id, new_types);
    // Kind 0 asks for the module's float type, which the finder cannot add, so a module without it
    // is refused up front.
    if (!decls.float_type()) return false;
    // An existing output at one of the locations refuses the whole call, as two outputs would
    // overlap there. The entries of `missing` are not compared with each other and are taken to be
    // distinct.
    for (const MissingVarying& m : missing)
        for (uint32_t v : d.variables)
            if (d.variable_class.at(v) == sc::Output && d.location.count(v) && d.location.at(v) == m.location)
                return false;
    std::vector<uint32_t> added;
    Words variables;
    for (const MissingVarying& m : missing) {
        // The kinds follow DeclFinder::scalar_type: 0 float, 1 signed, 2 unsigned.
        const uint32_t pointer = decls.output_pointer_type(decls.vec4_type(decls.scalar_type(m.kind)));
        added.push_back(next_id++);
        append_instruction(variables, op::Variable, {pointer, added.back(), sc::Output});
        append_instruction(new_decorations, op::Decorate, {added.back(), dec::Location, m.location});
    }
    Rebuild rebuild(walk);
    Words& decorations = rebuild.before(d.first_type);
    decorations.insert(decorations.end(), new_decorations.begin(), new_decorations.end());
    Words& types = rebuild.before(d.first_function);
    types.insert(types.end(), new_types.begin(), new_types.end());
    // Variables follow the types because each names a pointer type that may just have been added.
    types.insert(types.end(), variables.begin(), variables.end());
    const uint32_t* e = walk.at(d.first_entry);
    Words& entry = rebuild.replace(d.first_entry);
    entry.assign(e, e + walk.insts[d.first_entry].count);
    // The interface ids are the last operands of OpEntryPoint, so new ones can simply be appended.
    entry.insert(entry.end(), added.begin(), added.end());
    entry[0] = first_word(static_cast<uint32_t>(entry.size()), op::EntryPoint);
    out = rebuild.build(next_id);
    return true;
}

namespace {
// The default values of the output initialisation: constants it reuses or adds.
class OutputDefaults {
  public:
    // The finder and this class share one id counter and one buffer, so scalar constants and the
    // composites built from them land in `pending` in the order they are made.
    OutputDefaults(const ModuleWalk& walk, uint32_t& next_id, Words& pending)
        : decls_(walk, next_id, pending), next_id_(next_id), pending_(pending) {
        for (size_t i = 0; i < walk.size(); ++i) {
            const Inst& in = walk.insts[i];
            const uint32_t* w = walk.at(i);
            if (in.opcode == op::Function) break;
            if ((in.opcode == op::TypeInt && in.count == 4) || (in.opcode == op::TypeFloat && in.count >= 3))
                scalars_[w[1]] = {in.opcode, w[2]};
        }
    }
    // Builds the default (0, 0, 0, 1) as seen through a component offset. A vec2 at component 2
    // becomes (0, 1), a vec3 at 0 is all zero and a scalar at 3 is one. It returns 0 for types
    // other than 32-bit scalars and vectors of up to four of them.
    uint32_t output_default_constant(uint32_t type, uint32_t offset) {
        uint32_t scalar = type, count = 1;
        const auto* v = decls_.vector(type);
        if (v) scalar = v->component, count = v->count;
        auto s = scalars_.find(scalar);
        if (s == scalars_.end() || s->second.second != 32 || count < 1 || count > 4) return 0;
        // An integer one and a float one differ in bits; 0x3f800000 is 1.0f.
        const uint32_t one = s->second.first == op::TypeFloat ? 0x3f800000u : 1u;
        std::vector<uint32_t> parts;
        for (uint32_t i = 0; i < count; ++i)
            parts.push_back(decls_.constant(scalar, i + offset == 3 ? one : 0));
        return v ? composite_constant(type, parts) : parts[0];
    }
    // Reuses only composites made by this object, not those already in the module; SPIR-V allows
    // constants to repeat. The count is the parts plus opcode word, type and id, so a vec4 takes 7
    // words. The parts must be declared already.
    uint32_t composite_constant(uint32_t type, const std::vector<uint32_t>& parts) {
        auto key = std::make_pair(type, parts);
        auto it = composites_.find(key);
        if (it != composites_.end()) return it->second;
        const uint32_t id = next_id_++;
        pending_.push_back(first_word(static_cast<uint32_t>(parts.size() + 3), op::ConstantComposite));
        pending_.push_back(type);
        pending_.push_back(id);
        pending_.insert(pending_.end(), parts.begin(), parts.end());
        composites_[key] = id;
        return id;
    }
    const DeclFinder& decls() const { return decls_; }

  private:
    DeclFinder decls_;
    uint32_t& next_id_;
    Words& pending_;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> scalars_; // id -> (opcode, width)
    std::map<std::pair<uint32_t, std::vector<uint32_t>>, uint32_t> composites_;
};
} // namespace

// Stores defaults into outputs before any other code of the entry function, so whatever the shader
// writes later replaces them. An output it cannot handle is skipped and does not fail the pass.
bool init_outputs_pass(WordSpan module, Words& out) {
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    const Declarations d = scan(walk);
    // With several entry points one function's stores might not suit another's interface, so
    // exactly one is required.
    if (d.entries != 1 || d.first_function == walk.size()) return false;
    if (d.entry_model != kVertex && d.entry_model != kTessEval && d.entry_model != kGeometry) return false;
    const uint32_t* e = walk.at(d.first_entry);
    const uint32_t e_count = walk.insts[d.first_entry].count;
    const std::unordered_set<uint32_t> interface(e + entry_interface_start(e, e_count), e + e_count);

    uint32_t next_id = walk.bound();
    Words constants, stores;
    OutputDefaults defaults(walk, next_id, constants);
    for (uint32_t v : d.variables) {
        const size_t at = d.variable_at.at(v);
        // Four words mean no initializer; a variable with a fifth word already has a start value
        // and keeps it.
        if (walk.insts[at].count != 4 || d.variable_class.at(v) != sc::Output) continue;
        // Built-ins are left alone, and an output the entry point does not list must not be
        // written by it.
        if (!d.location.count(v) || d.builtins.count(v) || !interface.count(v)) continue;
        const auto* p = defaults.decls().pointer(d.pointer_of_variable.at(v));
        if (!p || p->storage_class != sc::Output) continue;
        const uint32_t component = d.component.count(v) ? d.component.at(v) : 0;
        uint32_t value = 0;
        if (auto arr = d.arrays.find(p->pointee); arr != d.arrays.end()) {
            uint32_t length = 0;
            // An array whose length has no known constant value, or lies outside 1 to 64, is
            // passed over.
            if (!defaults.decls().constant_value(arr->second.second, length) || length < 1 || length > 64)
                continue;
            const uint32_t element = defaults.output_default_constant(arr->second.first, component);
            // Each element gets the same default, built once and repeated `length` times.
            if (element)
                value = defaults.composite_constant(p->pointee, std::vector<uint32_t>(length, element));
        } else {
            value = defaults.output_default_constant(p->pointee, component);
        }
        // Zero means no default could be built, for example for a struct or a 64-bit type.
        if (value) append_instruction(stores, op::Store, {v, value});
    }
    if (stores.empty()) return false;
    const size_t insert_at = entry_code_start(walk, d.entry_function, true);
    if (insert_at == SIZE_MAX) return false;
    Rebuild rebuild(walk);
    Words& before_function = rebuild.before(d.first_function);
    before_function.insert(before_function.end(), constants.begin(), constants.end());
    Words& code = rebuild.before(insert_at);
    code.insert(code.end(), stores.begin(), stores.end());
    // Outputs become undefined after a vertex is emitted, so the same stores are repeated behind
    // each emit, in whichever function it stands.
    if (d.entry_model == kGeometry)
        for (size_t i = 0; i < walk.size(); ++i)
            if (walk.insts[i].opcode == op::EmitVertex || walk.insts[i].opcode == op::EmitStreamVertex)
                rebuild.after(i).insert(rebuild.after(i).end(), stores.begin(), stores.end());
    out = rebuild.build(next_id);
    return true;
}

} // namespace zelk::gfx::spirv
