/*
 * Rewrites SPIR-V shader words into variants that pipeline state calls for, and caches the Vulkan
 * modules built from them. Each rewriter splits the words into instructions with walk, collects
 * the ids it needs, then copies the instructions to a new word list, changing or inserting some on
 * the way. The module getters run a rewriter on first request, fall back to the unpatched module
 * when it refuses, and keep the outcome in maps used under module_lock().
 * take_fragment_variant_modules hands the cached handles over and empties the maps.
 * copy_outputs_from_inputs stands apart: it works on a shader that emits vertices and has no cache
 * here.
 */
#include "gfx/nvn/shaders/fragment_variants.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_modules.h"
#include "gfx/nvn/shaders/stage_modules.h"

namespace zelk::nvn {

namespace {
using Words = std::vector<uint32_t>;

constexpr uint32_t kOpEntryPoint = 15, kOpExecutionMode = 16, kOpTypeBool = 20, kOpTypeInt = 21,
                   kOpTypeFloat = 22, kOpTypeVector = 23, kOpTypeStruct = 30, kOpTypePointer = 32,
                   kOpConstant = 43, kOpFunction = 54, kOpFunctionEnd = 56, kOpVariable = 59, kOpLoad = 61,
                   kOpAccessChain = 65, kOpDecorate = 71, kOpMemberDecorate = 72, kOpCompositeExtract = 81,
                   kOpSelectionMerge = 247, kOpLabel = 248, kOpBranchConditional = 250, kOpKill = 252,
                   kOpReturn = 253, kOpEmitVertex = 218;
constexpr uint32_t kOutput = 3, kPrivate = 6, kPushConstant = 9, kInput = 1;

// The first word of a SPIR-V instruction holds its length, this word included, in the high half
// and the opcode in the low half: a four-word OpLoad (61) is 0x0004003D.
inline uint32_t op_word(uint32_t count, uint32_t opcode) {
    return (count << 16) | opcode;
}

// The instructions from word 5: (position, opcode, word count); false when one is malformed.
struct Inst {
    // Index of the instruction's first word in the list that was walked. It is a position, not a
    // pointer, so it is valid for that list alone and not for the rewritten output.
    size_t at;
    uint32_t op, n;
};
bool walk(const Words& w, std::vector<Inst>& out) {
    // Five header words come first: magic number, version, generator, id bound and schema. A
    // module with nothing after them is refused as well.
    if (w.size() <= 5 || w[0] != 0x07230203u) return false;
    for (size_t i = 5; i < w.size();) {
        uint32_t n = w[i] >> 16;
        // A length of zero would keep the loop at the same place for ever, and one past the end
        // would make later reads leave the buffer. The rewriters rely on this check when they
        // index operands below the instruction's length.
        if (n == 0 || i + n > w.size()) return false;
        out.push_back({i, w[i] & 0xFFFF, n});
        i += n;
    }
    return true;
}

// Words of a literal string starting at word `at`, the terminating word included.
uint32_t string_words(const Words& w, size_t at, size_t end) {
    // The string ends in the first word that has a zero byte. "main" fills one word without any,
    // so a second word of zeros follows and the result is 2.
    for (size_t i = at; i < end; ++i)
        if ((w[i] & 0xFF000000u) == 0 || (w[i] & 0xFF0000u) == 0 || (w[i] & 0xFF00u) == 0 ||
            (w[i] & 0xFFu) == 0)
            return uint32_t(i - at + 1);
    return uint32_t(end - at);
}

void append(Words& out, const Words& w, const Inst& in) {
    out.insert(out.end(), w.begin() + long(in.at), w.begin() + long(in.at + in.n));
}

// The alpha comparison of each console function (1 compares the alpha with itself: never true).
constexpr uint32_t kAlphaCompare[8] = {0, 184, 184, 180, 188, 186, 182, 190};

// Chosen modules, with unpatched fallbacks stored like patched ones, so a shader is rewritten and
// its message logged once until the maps are emptied. The keys are addresses: a ShaderInfo has to
// outlive its entry, or another one at the same address would be given the old module.
std::map<std::pair<const ShaderInfo*, uint32_t>, VkShaderModule> g_alpha;
std::unordered_map<const ShaderInfo*, VkShaderModule> g_dual;
std::unordered_map<const ShaderInfo*, std::pair<VkShaderModule, bool>> g_no_output;
} // namespace

// Inserts a comparison of the colour output's alpha with a push-constant reference before each
// return of the entry function, and discards the fragment when it fails. The first loop gathers
// types, outputs and decorations, the middle part picks the output and prepares declarations, and
// the last loop writes the new module. Refusals before that last loop leave `out` untouched.
bool add_alpha_test(const Words& w, uint32_t function, Words& out) {
    std::vector<Inst> insts;
    if (function < 1 || function > 7 || w.size() <= 4 || !walk(w, insts)) return false;
    uint32_t bool_t = 0, int_t = 0, float_t = 0, zero = 0, entry_fn = 0, entries = 0, model = ~0u;
    size_t first_type = 0, first_function = 0;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> vectors,
        pointers;                                       // id -> (component|sc, count|type)
    std::vector<std::pair<uint32_t, uint32_t>> outputs; // (var, pointer type)
    std::unordered_map<uint32_t, int64_t> location, index, component;
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        if (in.op == kOpFunction) {
            first_function = in.at;
            break;
        }
        // Opcodes 19 to 70 cover types, constants and global variables, so the first of them marks
        // the end of the annotations. SPIR-V fixes this section order, and the new decorations
        // have to go in just before it.
        if (in.op >= 19 && in.op <= 70 && !first_type) first_type = in.at;
        if (in.op == kOpEntryPoint && in.n >= 3) {
            if (entries++ == 0) {
                model = p[1];
                entry_fn = p[2];
            }
        } else if (in.op == kOpTypeBool && in.n == 2) {
            bool_t = p[1];
        } else if (in.op == kOpTypeInt && in.n == 4 && p[2] == 32 && p[3] == 1) {
            int_t = p[1];
        } else if (in.op == kOpTypeFloat && in.n >= 3 && p[2] == 32) {
            float_t = p[1];
        } else if (in.op == kOpTypeVector && in.n == 4) {
            vectors[p[1]] = {p[2], p[3]};
        } else if (in.op == kOpTypePointer && in.n == 4) {
            pointers[p[1]] = {p[2], p[3]};
        } else if (in.op == kOpVariable && in.n >= 4) {
            // An entry point may use just one push-constant block, so a shader that already has
            // one cannot be given the block for the reference.
            if (p[3] == kPushConstant) return false;
            if (p[3] == kOutput) outputs.push_back({p[2], p[1]});
        } else if (in.op == kOpDecorate && in.n >= 4) {
            if (p[2] == 30) location[p[1]] = p[3];
            if (p[2] == 32) index[p[1]] = p[3];
            if (p[2] == 31) component[p[1]] = p[3];
        }
    }
    // Execution model 4 is Fragment. With a single entry point there is one function whose returns
    // need the test, and the two positions must be known for the insertions below.
    if (entries != 1 || model != 4 || !float_t || !first_function || !first_type) return false;
    for (const Inst& in : insts) {
        if (in.at >= first_function) break;
        const uint32_t* p = &w[in.at];
        // An existing signed zero is reused as the member index of the access chain; otherwise one
        // is declared below.
        if (in.op == kOpConstant && in.n == 4 && int_t && p[1] == int_t && p[3] == 0) zero = p[2];
    }
    uint32_t color = 0, vec4_t = 0;
    for (auto [var, ptr] : outputs) {
        auto l = location.find(var);
        // The tested output must be at Location 0, carry no Index decoration, start at component 0
        // and be a vector of four 32-bit floats, because the inserted code loads it as a whole and
        // takes element 3 as alpha.
        if (l == location.end() || l->second != 0 || index.count(var)) continue;
        auto c = component.find(var);
        if (c != component.end() && c->second != 0) continue;
        auto pt = pointers.find(ptr);
        if (pt == pointers.end() || pt->second.first != kOutput) continue;
        auto v = vectors.find(pt->second.second);
        if (v == vectors.end() || v->second.first != float_t || v->second.second != 4) continue;
        color = var;
        vec4_t = pt->second.second;
        break;
    }
    if (!color) return false;
    // The header's bound lies above every id in use, so new ids are counted up from it and the
    // final value is written back at the end.
    uint32_t bound = w[3];
    Words decls;
    // Room for every declaration below at once (bool, int, zero, then the push-constant block):
    // the inserts never reallocate, and g++ 12 at -O3 no longer reads the first ones as writes
    // past a smaller buffer.
    decls.reserve(2 + 4 + 4 + 15);
    // Bool and int are declared only when absent, since SPIR-V forbids declaring the same scalar
    // type twice.
    if (!bool_t) decls.insert(decls.end(), {op_word(2, kOpTypeBool), bool_t = bound++});
    if (!int_t) decls.insert(decls.end(), {op_word(4, kOpTypeInt), int_t = bound++, 32, 1});
    if (!zero) decls.insert(decls.end(), {op_word(4, kOpConstant), int_t, zero = bound++, 0});
    uint32_t s = bound++, ps = bound++, pf = bound++, v = bound++;
    // A struct with one float, a pointer to it, a pointer to its member and the variable itself.
    // These go in after the module's own globals, because they refer to its float type.
    decls.insert(decls.end(), {op_word(3, kOpTypeStruct), s, float_t, op_word(4, kOpTypePointer), ps,
                               kPushConstant, s, op_word(4, kOpTypePointer), pf, kPushConstant, float_t,
                               op_word(4, kOpVariable), ps, v, kPushConstant});
    // Decorates the struct as a Block and its member with Offset 0, so the reference value is read
    // as a float from byte 0 of the push constants; the draw has to supply it there.
    Words notes{op_word(3, kOpDecorate), s, 2, op_word(5, kOpMemberDecorate), s, 0, 35, 0};
    // From SPIR-V 1.4 on, an entry point lists every global variable it uses; before that, just
    // inputs and outputs, so there the new variable must stay off the list.
    bool list_push_constant = w[1] >= 0x00010400u;
    out.assign(w.begin(), w.begin() + 5);
    bool in_entry = false;
    size_t returns = 0;
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        if (in.at == first_type) out.insert(out.end(), notes.begin(), notes.end());
        if (in.at == first_function) out.insert(out.end(), decls.begin(), decls.end());
        // The discard makes early depth tests wrong: fragments that fail the test would still
        // write depth.
        if (in.op == kOpExecutionMode && in.n >= 3 && p[1] == entry_fn && p[2] == 9) continue;
        if (in.op == kOpEntryPoint && list_push_constant) {
            append(out, w, in);
            out.push_back(v);
            // One id was added after the instruction's n words, so its first word sits n + 1 from
            // the end. That word is written again because the length in it has grown by one.
            out[out.size() - in.n - 1] = op_word(in.n + 1, kOpEntryPoint);
            continue;
        }
        // Returns in helper functions are left alone: they lead back into the entry function,
        // where the colour may still change.
        if (in.op == kOpFunction) in_entry = p[2] == entry_fn;
        if (in.op == kOpFunctionEnd) in_entry = false;
        if (in_entry && in.op == kOpReturn) {
            // Seven ids for one return: loaded colour, alpha, reference pointer, reference,
            // comparison result, passing label, discarding label. With a bound of 100 they are 100
            // to 106, and the next return starts at 107.
            uint32_t l = bound;
            bound += 7;
            uint32_t second = function == 1 ? l + 1 : l + 3;
            // The block now ends in a branch: OpKill stands under the failing label, and the
            // passing label comes last so that the original OpReturn, appended below, becomes its
            // body. With function 5 (greater) and a reference of 0.5, alpha 0.25 is discarded and
            // 0.75 passes. The comparisons are the ordered kind, so a NaN alpha fails.
            out.insert(out.end(), {op_word(4, kOpLoad),
                                   vec4_t,
                                   l,
                                   color,
                                   op_word(5, kOpCompositeExtract),
                                   float_t,
                                   l + 1,
                                   l,
                                   3,
                                   op_word(5, kOpAccessChain),
                                   pf,
                                   l + 2,
                                   v,
                                   zero,
                                   op_word(4, kOpLoad),
                                   float_t,
                                   l + 3,
                                   l + 2,
                                   op_word(5, kAlphaCompare[function]),
                                   bool_t,
                                   l + 4,
                                   l + 1,
                                   second,
                                   op_word(3, kOpSelectionMerge),
                                   l + 5,
                                   0,
                                   op_word(4, kOpBranchConditional),
                                   l + 4,
                                   l + 5,
                                   l + 6,
                                   op_word(2, kOpLabel),
                                   l + 6,
                                   op_word(1, kOpKill),
                                   op_word(2, kOpLabel),
                                   l + 5});
            ++returns;
        }
        append(out, w, in);
    }
    // Without a return in the entry function no test was inserted, so the partly changed module is
    // dropped and the caller told to use the original.
    if (!returns) {
        out.clear();
        return false;
    }
    out[3] = bound;
    return true;
}

// Dual-source blending takes its second colour from Location 0, Index 1, so an output at Location
// 1 is moved there by replacing its one Location decoration with two. Ids stay as they are, and so
// does the bound.
bool use_second_output_as_index1(const Words& w, Words& out) {
    std::vector<Inst> insts;
    if (w.size() <= 4 || !walk(w, insts)) return false;
    std::unordered_set<uint32_t> outputs;
    // Inputs have Location decorations too; collecting the output variables first keeps an input
    // at Location 1 from being moved.
    for (const Inst& in : insts)
        if (in.op == kOpVariable && in.n >= 4 && w[in.at + 3] == kOutput) outputs.insert(w[in.at + 2]);
    out.assign(w.begin(), w.begin() + 5);
    size_t replaced = 0;
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        if (in.op == kOpDecorate && in.n == 4 && p[2] == 30 && p[3] == 1 && outputs.count(p[1])) {
            out.insert(out.end(),
                       {op_word(4, kOpDecorate), p[1], 30, 0, op_word(4, kOpDecorate), p[1], 32, 1});
            ++replaced;
            continue;
        }
        append(out, w, in);
    }
    if (!replaced) out.clear();
    return replaced > 0;
}

// Makes the shader's outputs private variables: the code still writes and reads them as before,
// but nothing leaves the shader. Storage class, pointer types, decorations and the entry point's
// list must change together, or the module would be invalid.
bool demote_outputs(const Words& w, Words& out) {
    std::vector<Inst> insts;
    if (w.size() <= 4 || !walk(w, insts)) return false;
    std::unordered_set<uint32_t> outputs, builtins, located;
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        if (in.op == kOpVariable && in.n >= 4 && p[3] == kOutput) outputs.insert(p[2]);
        if (in.op == kOpDecorate && in.n >= 3 && p[2] == 11) builtins.insert(p[1]);
        if (in.op == kOpDecorate && in.n >= 4 && p[2] == 30) located.insert(p[1]);
    }
    if (outputs.empty()) return false;
    // A built-in output such as the fragment depth has an effect of its own that would be lost, so
    // one of these, or an output without a Location, makes the whole rewrite refuse.
    for (uint32_t o : outputs)
        if (builtins.count(o) || !located.count(o)) return false;
    // Up to SPIR-V 1.3 the entry point may list inputs and outputs only, so the demoted variables
    // have to leave it. Later versions list private variables as well, and the instruction is
    // copied unchanged.
    bool rebuild_entries = w[1] <= 0x000103FFu;
    out.assign(w.begin(), w.begin() + 5);
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        // Location, Component and Index (30 to 32) are not allowed on private variables; other
        // decorations stay.
        if (in.op == kOpDecorate && in.n >= 4 && outputs.count(p[1]) && p[2] >= 30 && p[2] <= 32) continue;
        size_t start = out.size();
        if (in.op == kOpEntryPoint && rebuild_entries && in.n >= 3) {
            // The interface ids follow the name, so its length has to be known first. With "main"
            // (two words), two inputs and one output the instruction has 3 + 2 + 3 = 8 words, and
            // 7 once the output is gone.
            uint32_t name_words = string_words(w, in.at + 3, in.at + in.n);
            out.insert(out.end(), w.begin() + long(in.at), w.begin() + long(in.at + 3 + name_words));
            for (size_t i = in.at + 3 + name_words; i < in.at + in.n; ++i)
                if (!outputs.count(w[i])) out.push_back(w[i]);
            out[start] = op_word(uint32_t(out.size() - start), kOpEntryPoint);
            continue;
        }
        append(out, w, in);
        // Pointer types change along with the variables, since access chains into an output use
        // them as their result type and the storage classes must agree.
        if (in.op == kOpVariable && in.n >= 4 && p[3] == kOutput) out[start + 3] = kPrivate;
        if (in.op == kOpTypePointer && in.n == 4 && p[2] == kOutput) out[start + 2] = kPrivate;
    }
    return true;
}

// Declares the missing outputs through add_missing_outputs and fills each from the input at the
// same location, for a shader that takes triangles and emits three vertices. The emits are matched
// to the input vertices by their order in the code: the first takes vertex 0, the last vertex 2. A
// refusal after the outputs were added leaves `out` untouched, because they went into the local
// copy `w`.
bool copy_outputs_from_inputs(const Words& words, const std::vector<gfx::spirv::MissingVarying>& missing,
                              Words& out) {
    for (const auto& m : missing)
        if (m.kind != 0) return false;
    Words w;
    if (!gfx::spirv::add_missing_outputs(words, missing, w)) return false;
    std::vector<Inst> insts;
    if (!walk(w, insts)) return false;
    bool triangles = false;
    uint32_t int_t = 0, float_t = 0, vec4_t = 0, in_ptr_vec4 = 0;
    size_t first_function = 0, emits = 0;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays,
        pointers;                                                // id -> (element, length id) / (sc, type)
    std::unordered_map<uint32_t, uint32_t> int_constants;        // value -> id
    std::unordered_map<uint32_t, uint32_t> constant_values;      // id -> value
    std::unordered_map<uint32_t, uint32_t> var_types;            // var -> pointer type
    std::unordered_map<uint32_t, std::vector<uint32_t>> vars_at; // location -> vars
    std::unordered_map<uint32_t, uint32_t> var_class;
    for (const Inst& in : insts) {
        const uint32_t* p = &w[in.at];
        if (in.op == kOpFunction && !first_function) first_function = in.at;
        // Counted before the check below, because emits stand inside functions while the rest of
        // this loop concerns the declarations ahead of them.
        if (in.op == kOpEmitVertex) ++emits;
        if (first_function) continue;
        if (in.op == kOpExecutionMode && in.n >= 3 && p[2] == 22) triangles = true;
        if (in.op == kOpTypeInt && in.n == 4 && p[2] == 32 && p[3] == 1) int_t = p[1];
        if (in.op == kOpTypeFloat && in.n >= 3 && p[2] == 32) float_t = p[1];
        if (in.op == kOpTypeVector && in.n == 4 && float_t && p[2] == float_t && p[3] == 4) vec4_t = p[1];
        if (in.op == 28 /*OpTypeArray*/ && in.n == 4) arrays[p[1]] = {p[2], p[3]};
        if (in.op == kOpTypePointer && in.n == 4) {
            pointers[p[1]] = {p[2], p[3]};
            if (p[2] == kInput && vec4_t && p[3] == vec4_t) in_ptr_vec4 = p[1];
        }
        if (in.op == kOpConstant && in.n == 4) {
            constant_values[p[2]] = p[3];
            if (int_t && p[1] == int_t && !int_constants.count(p[3])) int_constants[p[3]] = p[2];
        }
        if (in.op == kOpVariable && in.n >= 4) {
            var_types[p[2]] = p[1];
            var_class[p[2]] = p[3];
        }
        if (in.op == kOpDecorate && in.n >= 4 && p[2] == 30) vars_at[p[3]].push_back(p[1]);
    }
    // Exactly three emits also keep the counter `k` within the three entries of index_ids in the
    // last loop.
    if (!triangles || !float_t || !vec4_t || !int_t || !first_function || emits != 3) return false;
    std::vector<std::pair<uint32_t, uint32_t>> pairs; // (input, output)
    for (const auto& m : missing) {
        uint32_t input = 0, output = 0;
        for (uint32_t v : vars_at[m.location]) {
            if (var_class[v] == kOutput) output = v;
            if (var_class[v] != kInput) continue;
            auto pt = pointers.find(var_types[v]);
            if (pt == pointers.end()) continue;
            auto ar = arrays.find(pt->second.second);
            // The input has to be an array of exactly three vec4, one for each corner. An array
            // length that is not a known constant looks up as 0 and does not match.
            if (ar != arrays.end() && ar->second.first == vec4_t && constant_values[ar->second.second] == 3)
                input = v;
        }
        // One varying without a matching input and output refuses the whole rewrite, so no output
        // is left declared but unwritten.
        if (!input || !output) return false;
        pairs.push_back({input, output});
    }
    uint32_t bound = w[3];
    Words decls;
    if (!in_ptr_vec4)
        decls.insert(decls.end(), {op_word(4, kOpTypePointer), in_ptr_vec4 = bound++, kInput, vec4_t});
    uint32_t index_ids[3];
    for (uint32_t k = 0; k < 3; ++k) {
        // Index constants 0, 1 and 2 are reused where the module has them as signed ints; the
        // others are declared ahead of the first function.
        auto it = int_constants.find(k);
        if (it != int_constants.end()) {
            index_ids[k] = it->second;
        } else {
            index_ids[k] = bound++;
            decls.insert(decls.end(), {op_word(4, kOpConstant), int_t, index_ids[k], k});
        }
    }
    out.assign(w.begin(), w.begin() + 5);
    uint32_t k = 0;
    for (const Inst& in : insts) {
        if (in.at == first_function) out.insert(out.end(), decls.begin(), decls.end());
        if (in.op == kOpEmitVertex) {
            // The stores must come before the emit, which sends the outputs' current values. Each
            // pair uses two new ids, pointer and value, so two pairs over three emits add 12 to
            // the bound.
            for (auto [input, output] : pairs) {
                uint32_t t = bound++, v = bound++;
                out.insert(out.end(),
                           {op_word(5, kOpAccessChain), in_ptr_vec4, t, input, index_ids[k],
                            op_word(4, kOpLoad), vec4_t, v, t, op_word(3, 62 /*OpStore*/), output, v});
            }
            ++k;
        }
        append(out, w, in);
    }
    out[3] = bound;
    return true;
}

// The function is part of the key because it selects the comparison opcode written into the
// module. The reference value is not, as it arrives by push constant, so changing it needs no new
// module.
VkShaderModule alpha_test_module(const ShaderInfo* fragment, uint32_t function) {
    if (!fragment) return VK_NULL_HANDLE;
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto key = std::make_pair(fragment, function);
    auto it = g_alpha.find(key);
    if (it != g_alpha.end()) return it->second;
    Words out;
    VkShaderModule m;
    if (add_alpha_test(fragment->words, function, out)) {
        m = make_shader_module(out, fragment->key.c_str());
        log_message(
            LOG_INFO, "nvn.pipe",
            "%s: alpha test (function %u, reference from a push constant) added to the fragment shader",
            fragment->key.c_str(), function);
    } else {
        // The text names the usual cause, but other refusals of add_alpha_test end here too, such
        // as a push-constant block already in the shader.
        log_message(LOG_WARN, "nvn.pipe",
                    "%s: alpha test (function %u) is on but the fragment shader has no vec4 float output at "
                    "Location 0; the "
                    "unpatched module is used",
                    fragment->key.c_str(), function);
        m = fragment_module(fragment);
    }
    g_alpha.emplace(key, m);
    return m;
}

VkShaderModule dual_source_module(const ShaderInfo* fragment) {
    if (!fragment) return VK_NULL_HANDLE;
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_dual.find(fragment);
    if (it != g_dual.end()) return it->second;
    Words out;
    VkShaderModule m;
    if (use_second_output_as_index1(fragment->words, out)) {
        m = make_shader_module(out, fragment->key.c_str());
    } else {
        log_message(LOG_WARN, "nvn.pipe",
                    "%s: dual-source blending is on but the fragment shader has no second output; the "
                    "unpatched module is used",
                    fragment->key.c_str());
        m = module_for(fragment);
    }
    g_dual.emplace(fragment, m);
    return m;
}

// Falls back to the unpatched module without a message when demote_outputs refuses, for instance
// for a shader that writes depth.
VkShaderModule no_output_module(const ShaderInfo* fragment) {
    if (!fragment) return VK_NULL_HANDLE;
    std::lock_guard<std::recursive_mutex> g(module_lock());
    auto it = g_no_output.find(fragment);
    if (it != g_no_output.end()) return it->second.first;
    Words out;
    bool patched = demote_outputs(fragment->words, out);
    VkShaderModule m = patched ? make_shader_module(out, fragment->key.c_str()) : module_for(fragment);
    g_no_output.emplace(fragment, std::make_pair(m, patched));
    return m;
}

// Fallback handles are in the maps beside the patched ones and can occur more than once; the set
// keeps one of each. No lock is taken here, so the getters must not run at the same time.
// Afterwards they build their modules anew.
void take_fragment_variant_modules(std::unordered_set<VkShaderModule>& out) {
    for (const auto& [key, m] : g_alpha)
        if (m) out.insert(m);
    for (const auto& [key, m] : g_dual)
        if (m) out.insert(m);
    for (const auto& [key, m] : g_no_output)
        if (m.first) out.insert(m.first);
    g_alpha.clear();
    g_dual.clear();
    g_no_output.clear();
}

// Counts the shaders asked for, including those that got the unpatched module.
size_t dual_source_count() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    return g_dual.size();
}
size_t no_output_count() {
    std::lock_guard<std::recursive_mutex> g(module_lock());
    return g_no_output.size();
}

} // namespace zelk::nvn
