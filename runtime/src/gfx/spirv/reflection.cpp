/*
 * Reads a SPIR-V module into a description of its first entry point, its inputs and outputs, and
 * its descriptor bindings. A single scan fills tables of types, constants, names and decorations,
 * and lists the pointers that are written or used atomically. Those pointers are then traced back
 * to the variables they come from. Only after that are the variables turned into interface entries
 * and bindings, because each needs the finished tables. Access chains are looked at last, to tell
 * which built-in struct members are really accessed, and the lists are sorted so that callers get
 * a stable order.
 */
#include "gfx/spirv/reflection.h"

#include "gfx/spirv/module_check.h"

#include <algorithm>
#include <unordered_set>

#include "gfx/spirv/binding_names.h"

namespace zelk::gfx::spirv {

namespace {

// Opcodes whose operand words are declarations, debug text or literals rather than uses.
bool counts_as_reference(uint32_t o) {
    // Names, decorations and an entry point's interface list mention a variable without using it,
    // so they must not make it referenced.
    if (o <= 7) return false;
    if (o == 10 || o == 11 || (o >= 14 && o <= 17) || (o >= 19 && o <= 40) || (o >= 43 && o <= 52) ||
        o == 59 || (o >= 71 && o <= 75) || o == 103)
        return false;
    return true;
}

// Execution models 0 to 5 index the table directly, so 4 gives STAGE_FRAGMENT. Anything higher
// becomes STAGE_OTHER.
uint8_t stage_of_model(uint32_t model) {
    static constexpr uint8_t kStages[] = {STAGE_VERTEX,   STAGE_TESS_CONTROL, STAGE_TESS_EVAL,
                                          STAGE_GEOMETRY, STAGE_FRAGMENT,     STAGE_COMPUTE};
    return model < 6 ? kStages[model] : uint8_t{STAGE_OTHER};
}

// Keeps the order of first appearance. The search is linear, which suits the short built-in lists
// it is used for.
template <typename T> void append_once(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

struct Variable {
    uint32_t id, pointer_type, storage_class;
};
// An access chain kept for after the scan: the variable or pointer it starts from and the ids, not
// the values, of its indexes.
struct Chain {
    uint32_t base;
    std::vector<uint32_t> indexes;
};

bool fail(std::string* error, const char* message) {
    if (error) *error = message;
    return false;
}

} // namespace

// Gives back a default ImageTypeInfo when the id is unknown, is not an image or has fewer than
// seven operands, so callers get no sign of failure.
ImageTypeInfo read_image_type(const TypeTable& types, uint32_t type_id) {
    ImageTypeInfo info;
    auto it = types.find(type_id);
    if (it == types.end() || it->second.opcode != op::TypeImage || it->second.operands.size() < 7)
        return info;
    const auto& o = it->second.operands; // sampled type, dim, depth, arrayed, ms, sampled, format
    uint32_t components = 1;
    info.dim = static_cast<uint8_t>(o[1]);
    // SPIR-V also allows 2 here, for no indication either way, and that counts as not depth.
    info.depth = o[2] == 1 ? 1 : 0;
    info.arrayed = o[3] ? 1 : 0;
    info.multisampled = o[4] ? 1 : 0;
    info.sampled = static_cast<uint8_t>(o[5]);
    info.format = o[6];
    info.scalar = scalar_kind_of(types, o[0], components);
    return info;
}

// Looks through one vector level and leaves its length in components, which is 1 for everything
// else. A vector of three signed integers gives SCALAR_SINT and 3; a matrix or struct gives
// SCALAR_OTHER. Integer and float widths are not told apart.
ScalarKind scalar_kind_of(const TypeTable& types, uint32_t type_id, uint32_t& components) {
    components = 1;
    auto it = types.find(type_id);
    if (it == types.end()) return SCALAR_OTHER;
    if (it->second.opcode == op::TypeVector && it->second.operands.size() >= 2) {
        components = it->second.operands[1];
        it = types.find(it->second.operands[0]);
        if (it == types.end()) return SCALAR_OTHER;
    }
    switch (it->second.opcode) {
    case op::TypeFloat:
        return SCALAR_FLOAT;
    case op::TypeBool:
        return SCALAR_BOOL;
    case op::TypeInt:
        if (it->second.operands.size() >= 2) return it->second.operands[1] ? SCALAR_SINT : SCALAR_UINT;
        return SCALAR_OTHER;
    default:
        return SCALAR_OTHER;
    }
}

// A built-in can be decorated on the variable itself or on the members of its block. Both places
// are read, and arrays around the block, as in per-vertex inputs, are stepped through first.
void collect_io_builtins(const DecorationTable& decorations, const TypeTable& types, uint32_t variable,
                         uint32_t pointee, std::vector<uint32_t>& out) {
    if (auto d = decorations.find(variable); d != decorations.end() && d->second.builtin >= 0)
        append_once(out, static_cast<uint32_t>(d->second.builtin));
    // The bound ends the walk on an array type that contains itself.
    for (int depth = 0; depth < 64; ++depth) {
        auto t = types.find(pointee);
        if (t == types.end()) return;
        if (t->second.opcode == op::TypeArray) {
            if (t->second.operands.empty()) return;
            pointee = t->second.operands[0];
            continue;
        }
        if (t->second.opcode != op::TypeStruct) return;
        if (auto d = decorations.find(pointee); d != decorations.end())
            for (uint32_t b : d->second.member_builtins)
                append_once(out, b);
        return;
    }
}

// Walks each pointer back to the ids it comes from. derivations gives the one pointer an id was
// made from; merges gives the several a phi or select may yield. With 30 made from 20 and 20 from
// 10, the root of 30 is 10; a phi over 10 and 11 has both as roots. The ids go on a stack, so the
// result does not follow their order.
std::vector<uint32_t> resolve_pointer_roots(const std::unordered_map<uint32_t, std::vector<uint32_t>>& merges,
                                            const std::unordered_map<uint32_t, uint32_t>& derivations,
                                            const std::vector<uint32_t>& ids) {
    std::vector<uint32_t> roots;
    std::unordered_set<uint32_t> visited, root_set;
    std::vector<uint32_t> stack(ids);
    while (!stack.empty()) {
        uint32_t id = stack.back();
        stack.pop_back();
        // A path of more than 64 derivations is given up without yielding a root.
        for (int step = 0; step < 64; ++step) {
            // Phis in loops can lead back to themselves, so an id seen before is not followed
            // again. The set is shared by all starting ids, which also avoids repeating common
            // paths.
            if (!visited.insert(id).second) break;
            if (auto m = merges.find(id); m != merges.end()) {
                stack.insert(stack.end(), m->second.begin(), m->second.end());
                break;
            }
            if (auto d = derivations.find(id); d != derivations.end()) {
                id = d->second;
                continue;
            }
            if (root_set.insert(id).second) roots.push_back(id);
            break;
        }
    }
    return roots;
}

// Clears out first, then scans, resolves pointers and builds the lists. A failure late in the work
// can leave out partly filled, so its contents count only when this returns true.
bool reflect_spirv(const uint32_t* words, uint64_t count, ShaderReflection& out, std::string* error) {
    out = ShaderReflection{};
    if (!check_module(WordSpan(words, count), error)) return false;

    std::unordered_map<uint32_t, std::string> names;
    TypeTable types;
    std::unordered_map<uint32_t, uint32_t> constants;
    DecorationTable decorations;
    std::vector<Variable> variables;
    std::unordered_map<uint32_t, uint32_t> derivations;
    std::unordered_map<uint32_t, std::vector<uint32_t>> merges;
    std::vector<Chain> chains;
    std::vector<uint32_t> written, atomics;
    std::unordered_set<uint32_t> referenced;
    bool have_entry = false;
    uint32_t entry_id = 0;

    for (uint64_t at = 5; at < count;) {
        const uint32_t n = words[at] >> 16, opc = words[at] & 0xFFFF;
        // Comparing with the words left avoids a sum that could overflow, and refusing zero keeps
        // the loop moving.
        if (n == 0 || n > count - at) return fail(error, "truncated instruction");
        const uint32_t* q = words + at; // q[1], q[2], ... are the words after the first
        at += n;
        // Every word after the first goes in, literals included, so a literal that happens to
        // equal a variable's id marks that variable as referenced.
        if (counts_as_reference(opc))
            for (uint32_t k = 1; k < n; ++k)
                referenced.insert(q[k]);
        switch (opc) {
        case op::EntryPoint:
            // Only the first entry point is described; later ones are ignored.
            if (n >= 4 && !have_entry) {
                have_entry = true;
                entry_id = q[2];
                out.stage = stage_of_model(q[1]);
                out.entry_name = read_literal_string(q + 3, n - 3);
            }
            break;
        case op::ExecutionMode:
            // Execution modes come after the entry points in a module, so entry_id is already set
            // when one arrives. Modes of other entry points are skipped.
            if (n >= 6 && have_entry && q[1] == entry_id && q[2] == 17) {
                out.local_size[0] = q[3], out.local_size[1] = q[4], out.local_size[2] = q[5];
            }
            break;
        case op::Name:
            if (n >= 3) names[q[1]] = read_literal_string(q + 2, n - 2);
            break;
        case op::Constant:
            // Only the first literal word is kept, which is the low half of a 64-bit constant. The
            // values serve as array lengths and member indexes.
            if (n >= 4) constants[q[2]] = q[3];
            break;
        case op::Variable:
            if (n >= 4) variables.push_back({q[2], q[1], q[3]});
            break;
        case op::Decorate:
            if (n >= 3) {
                Decorations& d = decorations[q[1]];
                const uint32_t literal = n > 3 ? q[3] : 0;
                switch (q[2]) {
                case dec::DescriptorSet:
                    d.descriptor_set = literal;
                    break;
                case dec::Binding:
                    d.binding = literal;
                    break;
                case dec::Location:
                    d.location = literal;
                    break;
                case dec::Component:
                    d.component = literal;
                    break;
                case dec::BuiltIn:
                    d.builtin = literal;
                    break;
                case dec::Block:
                    d.block = true;
                    break;
                case dec::BufferBlock:
                    d.buffer_block = true;
                    break;
                default:
                    break;
                }
            }
            break;
        case op::MemberDecorate:
            if (n >= 5 && q[3] == dec::BuiltIn) {
                Decorations& d = decorations[q[1]];
                d.member_builtins.push_back(q[4]);
                d.member_builtin_pairs.emplace_back(q[2], q[4]);
            }
            break;
        case op::ImageTexelPointer:
        case op::PtrAccessChain:
        case op::InBoundsPtrAccessChain:
        case op::CopyObject:
        case op::Bitcast:
            // These yield a pointer made from another one. ImageTexelPointer is among them so that
            // an atomic on a texel is traced back to the image variable.
            if (n >= 4) derivations[q[2]] = q[3];
            break;
        case op::AccessChain:
        case op::InBoundsAccessChain:
            if (n >= 4) derivations[q[2]] = q[3];
            if (n >= 5) chains.push_back({q[3], std::vector<uint32_t>(q + 4, q + n)});
            break;
        case op::Phi:
            // From word 3 on, a phi holds pairs of value and parent block, so every second word is
            // a source. Phis of other than pointer type have no variable behind them.
            if (n >= 5) {
                auto t = types.find(q[1]);
                if (t != types.end() && t->second.opcode == op::TypePointer) {
                    auto& list = merges[q[2]];
                    for (uint32_t k = 3; k + 1 < n; k += 2)
                        list.push_back(q[k]);
                }
            }
            break;
        case op::Select:
            // Word 3 is the condition; words 4 and 5 are the two pointers it picks from.
            if (n >= 6) {
                auto t = types.find(q[1]);
                if (t != types.end() && t->second.opcode == op::TypePointer) merges[q[2]] = {q[4], q[5]};
            }
            break;
        case op::Store:
        case op::CopyMemory:
        case op::CopyMemorySized:
            // For the copies as well as for a store, word 1 is the destination.
            if (n >= 2) written.push_back(q[1]);
            break;
        case op::FunctionCall:
            // The callee is not followed: inside it a pointer resolves only as far as its
            // parameter. Each argument is therefore taken as both written and atomic. Arguments
            // that are not pointers end as roots that match no variable.
            for (uint32_t k = 4; k < n; ++k)
                written.push_back(q[k]), atomics.push_back(q[k]);
            break;
        case op::AtomicStore:
        case op::AtomicFlagClear:
            // These have no result, so the pointer is word 1; the atomics with a result type and
            // id carry it in word 3.
            if (n >= 2) written.push_back(q[1]), atomics.push_back(q[1]);
            break;
        case op::AtomicLoad:
            // A load is atomic but does not write.
            if (n >= 4) atomics.push_back(q[3]);
            break;
        default:
            if (((opc >= op::TypeBool && opc <= op::TypeStruct) || opc == op::TypePointer) && n >= 2) {
                types[q[1]] = {opc, std::vector<uint32_t>(q + 2, q + n)};
            } else if (((opc >= op::AtomicExchange && opc <= op::AtomicXor) ||
                        opc == op::AtomicFlagTestAndSet || opc == op::AtomicFMinEXT ||
                        opc == op::AtomicFMaxEXT || opc == op::AtomicFAddEXT) &&
                       n >= 4) {
                written.push_back(q[3]), atomics.push_back(q[3]);
            }
            break;
        }
    }
    if (!have_entry) return fail(error, "no OpEntryPoint");

    // A phi can name ids defined further down, as with a loop's back edge, so tracing has to wait
    // until the whole module has been scanned.
    const auto written_roots = resolve_pointer_roots(merges, derivations, written);
    const auto atomic_roots = resolve_pointer_roots(merges, derivations, atomics);
    const std::unordered_set<uint32_t> written_set(written_roots.begin(), written_roots.end());
    const std::unordered_set<uint32_t> atomic_set(atomic_roots.begin(), atomic_roots.end());
    std::unordered_map<uint32_t, uint32_t>
        io_pointee; // Input/Output variable -> (storage class << 32 not needed)
    std::unordered_map<uint32_t, uint32_t> io_class;

    // A length that is not a plain constant, such as a specialization constant, counts as 1.
    auto constant_or_one = [&](uint32_t id) {
        auto c = constants.find(id);
        return c == constants.end() ? 1u : c->second;
    };

    for (const Variable& v : variables) {
        auto pt = types.find(v.pointer_type);
        if (pt == types.end() || pt->second.opcode != op::TypePointer || pt->second.operands.size() < 2)
            continue;
        const uint32_t pointee = pt->second.operands[1];
        const Decorations* d = nullptr;
        if (auto it = decorations.find(v.id); it != decorations.end()) d = &it->second;
        if (v.storage_class == sc::Input || v.storage_class == sc::Output) {
            const bool input = v.storage_class == sc::Input;
            io_pointee[v.id] = pointee;
            io_class[v.id] = v.storage_class;
            collect_io_builtins(decorations, types, v.id, pointee,
                                input ? out.input_builtins : out.output_builtins);
            // Built-ins were collected just above and have no location of their own. Variables
            // without a Location decoration get no interface entry either, though they stay in
            // io_pointee for the chain pass.
            if (!d || d->location < 0 || d->builtin >= 0) continue;
            InterfaceVar iv;
            iv.location = static_cast<uint32_t>(d->location);
            iv.component = d->component;
            uint32_t element = pointee;
            // One array level is split off: a vec4 array of length 3 gives array_count 3 and
            // vector_size 4. Arrays nested deeper leave the element an array, which reads as
            // SCALAR_OTHER.
            if (auto a = types.find(pointee);
                a != types.end() && a->second.opcode == op::TypeArray && a->second.operands.size() >= 2) {
                iv.array_count = constant_or_one(a->second.operands[1]);
                element = a->second.operands[0];
            }
            uint32_t components = 1;
            iv.scalar = scalar_kind_of(types, element, components);
            iv.vector_size = components;
            (input ? out.inputs : out.outputs).push_back(iv);
            continue;
        }
        // Other storage classes, such as push constants and function locals, take no descriptor.
        if (v.storage_class != sc::UniformConstant && v.storage_class != sc::Uniform &&
            v.storage_class != sc::StorageBuffer)
            continue;
        if (!d || d->descriptor_set < 0 || d->binding < 0) continue;
        ShaderBinding b;
        // orig_set and orig_binding keep the declared place, which rewrite_pool_arrays uses to
        // find the decorations in the words.
        b.set = b.orig_set = static_cast<uint32_t>(d->descriptor_set);
        b.binding = b.orig_binding = static_cast<uint32_t>(d->binding);
        if (auto nm = names.find(v.id); nm != names.end()) b.name = nm->second;
        b.referenced = referenced.count(v.id) ? 1 : 0;
        b.written = written_set.count(v.id) ? 1 : 0;
        b.atomic = atomic_set.count(v.id) ? 1 : 0;
        uint32_t t = pointee;
        // Peels arrays until a type that names a descriptor is reached. Lengths multiply, so a
        // [2][3] array scales count by 6. An unknown type, or nesting past 64 levels, fails the
        // whole reflection and not just this binding.
        for (int depth = 0;; ++depth) {
            auto it = types.find(t);
            if (it == types.end() || depth > 64) return fail(error, "descriptor of unknown type");
            const TypeDecl& td = it->second;
            if (td.opcode == op::TypeArray) {
                if (td.operands.size() >= 2) b.count *= constant_or_one(td.operands[1]);
                if (td.operands.empty()) return fail(error, "descriptor of unexpected type");
                t = td.operands[0];
                continue;
            }
            if (td.opcode == op::TypeRuntimeArray) {
                // Zero stands for no fixed length, and it stays zero whatever inner lengths are
                // multiplied in.
                b.count = 0;
                if (td.operands.empty()) return fail(error, "descriptor of unexpected type");
                t = td.operands[0];
                continue;
            }
            if (td.opcode == op::TypeImage) {
                b.image = read_image_type(types, t);
                const bool storage = td.operands.size() > 5 && td.operands[5] == 2;
                // The values follow VkDescriptorType. Dimension 5 is a texel buffer and a sampled
                // operand of 2 means storage, so a storage texel buffer gives 5 and an ordinary
                // sampled 2D image gives 2.
                b.descriptor_type = b.image.dim == 5 ? (storage ? 5 : 4) : (storage ? 3 : 2);
            } else if (td.opcode == op::TypeSampler) {
                b.descriptor_type = 0;
            } else if (td.opcode == op::TypeSampledImage) {
                if (!td.operands.empty()) b.image = read_image_type(types, td.operands[0]);
                b.descriptor_type = b.image.dim == 5 ? 4 : 1;
            } else if (td.opcode == op::TypeStruct) {
                bool buffer_block = false;
                if (auto sd = decorations.find(t); sd != decorations.end())
                    buffer_block = sd->second.buffer_block;
                // Older modules declare storage buffers as Uniform blocks decorated BufferBlock,
                // so both forms give 7 and other structs 6.
                b.descriptor_type = v.storage_class == sc::StorageBuffer || buffer_block ? 7 : 6;
            } else {
                return fail(error, "descriptor of unexpected type");
            }
            break;
        }
        // Runs once name, count, type and image are filled in. The class it leaves in the binding
        // decides which arrays rewrite_pool_arrays moves.
        classify_binding_name(b, out.stage);
        if (b.binding_class == BindingClass::support_buffer) out.uses_support_buffer = 1;
        out.bindings.push_back(std::move(b));
    }
    // Bindings that share a set and binding number keep their order of declaration.
    std::stable_sort(out.bindings.begin(), out.bindings.end(),
                     [](const ShaderBinding& a, const ShaderBinding& b) {
                         return a.set != b.set ? a.set < b.set : a.binding < b.binding;
                     });

    // Turns chains on inputs and outputs into the built-ins they access. For an array of blocks
    // with indexes [i, 0], one array level is skipped and the second index names member 0; if that
    // member is decorated as a built-in, it is recorded as used.
    for (const Chain& c : chains) {
        auto p = io_pointee.find(c.base);
        if (p == io_pointee.end()) continue;
        uint32_t t = p->second;
        size_t depth = 0;
        for (auto it = types.find(t);
             it != types.end() && it->second.opcode == op::TypeArray && !it->second.operands.empty();
             it = types.find(t)) {
            t = it->second.operands[0];
            ++depth;
        }
        auto st = types.find(t);
        // A chain that ends before the struct's member index does not say which member is meant,
        // so it adds nothing.
        if (st == types.end() || st->second.opcode != op::TypeStruct || c.indexes.size() <= depth) continue;
        auto k = constants.find(c.indexes[depth]);
        if (k == constants.end()) continue;
        auto sd = decorations.find(t);
        if (sd == decorations.end()) continue;
        // io_class has an entry for each key of io_pointee, so this lookup finds the variable's
        // class and adds nothing.
        auto& used = io_class[c.base] == sc::Input ? out.input_builtins_used : out.output_builtins_used;
        for (const auto& [member, builtin] : sd->second.member_builtin_pairs)
            if (member == k->second) append_once(used, builtin);
    }
    // Variables may share a location by starting at different components, so the component settles
    // ties.
    auto by_location = [](const InterfaceVar& a, const InterfaceVar& b) {
        return a.location != b.location ? a.location < b.location : a.component < b.component;
    };
    std::stable_sort(out.inputs.begin(), out.inputs.end(), by_location);
    std::stable_sort(out.outputs.begin(), out.outputs.end(), by_location);
    return true;
}

} // namespace zelk::gfx::spirv
