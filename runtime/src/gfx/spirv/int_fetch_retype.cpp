/*
 * Finds 3D float images that a shader reads only as integer bits and gives them an unsigned
 * integer sampled type. retype_int_fetches drives the work: it copies the bytes into words, asks
 * find_int_fetch_images for candidates by set and binding, and passes them to
 * retype_sampled_images, which rebuilds the module. The finder follows each variable through load,
 * image, fetch and component to the final bitcast. The rewriter then tracks the retyped ids itself
 * and refuses the whole module at a use it cannot carry over, in which case the bytes stay as they
 * were.
 */
#include "gfx/spirv/int_fetch_retype.h"

#include <atomic>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/config.h"
#include "core/log.h"
#include "gfx/spirv/decl_finder.h"

namespace zelk::gfx::spirv {

namespace {
constexpr uint32_t kDim3D = 2;

// Used by the finder alone: one of these opcodes applied directly to a loaded candidate
// disqualifies that candidate.
bool is_image_instruction(uint32_t o) {
    return (o >= 87 && o <= 97) || (o >= 305 && o <= 315);
}
// Depth-comparison samples are left out on purpose of the match: the rewriter then meets them as
// an unhandled use of a retyped id and declines the module.
bool is_sample(uint32_t o) {
    return o == op::ImageSampleImplicitLod || o == op::ImageSampleExplicitLod ||
           o == op::ImageSampleProjImplicitLod || o == op::ImageSampleProjExplicitLod || o == op::ImageGather;
}
bool is_query(uint32_t o) {
    return o >= op::ImageQuerySizeLod && o <= op::ImageQuerySamples;
}

// Index of the first literal word of an instruction (past which ids are not looked for), or count.
uint32_t literal_from(uint32_t opcode, uint32_t count) {
    // A shuffle and an insert have two id operands in words 3 and 4, an extract has one in word 3;
    // component numbers follow. Without this cut, extracting component 3 would look like a use of
    // id 3.
    switch (opcode) {
    case op::VectorShuffle:
    case op::CompositeInsert:
        return std::min(5u, count);
    case op::CompositeExtract:
        return std::min(4u, count);
    default:
        return count;
    }
}
} // namespace

bool refers_to_any(const uint32_t* inst, uint32_t count, const std::unordered_set<uint32_t>& ids,
                   uint32_t first) {
    const uint32_t opcode = inst[0] & 0xFFFF;
    const uint32_t end = literal_from(opcode, count);
    for (uint32_t k = first; k < end; ++k) {
        // Word 4 of OpExtInst is the instruction number within the imported set, not an id.
        if (opcode == op::ExtInst && k == 4) continue;
        if (ids.count(inst[k])) return true;
    }
    return false;
}

std::vector<RetypeRequest> find_int_fetch_images(WordSpan module) {
    std::vector<RetypeRequest> result;
    if (module.size() <= 4 || module[0] != kMagic) return result;
    ModuleWalk walk(module);
    if (!walk.ok) return result;
    std::unordered_set<uint32_t> int_types;
    uint32_t float_type = 0;
    std::unordered_map<uint32_t, std::vector<uint32_t>> images;
    std::unordered_map<uint32_t, uint32_t> sampled_images, constant_pointers;
    std::unordered_map<uint32_t, int64_t> sets, bindings;
    std::vector<uint32_t> candidates;
    const size_t first_function = walk.first(op::Function);
    // Gathers the declarations by id so that the next loop can resolve variable, pointer, sampled
    // image and image type in turn.
    for (size_t i = 0; i < first_function; ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        case op::TypeInt:
            if (in.count == 4 && w[2] == 32) int_types.insert(w[1]);
            break;
        case op::TypeFloat:
            if (in.count >= 3 && w[2] == 32) float_type = w[1];
            break;
        // Nine words are opcode, result id and seven operands, so the copy starts at word 2 and
        // operand 0 is the sampled type.
        case op::TypeImage:
            if (in.count >= 9) images[w[1]].assign(w + 2, w + in.count);
            break;
        case op::TypeSampledImage:
            if (in.count == 3) sampled_images[w[1]] = w[2];
            break;
        case op::TypePointer:
            if (in.count == 4 && w[2] == sc::UniformConstant) constant_pointers[w[1]] = w[3];
            break;
        case op::Decorate:
            if (in.count >= 4 && w[2] == dec::DescriptorSet) sets[w[1]] = w[3];
            if (in.count >= 4 && w[2] == dec::Binding) bindings[w[1]] = w[3];
            break;
        default:
            break;
        }
    }
    for (size_t i = 0; i < first_function; ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode != op::Variable || in.count < 4 || w[3] != sc::UniformConstant) continue;
        auto p = constant_pointers.find(w[1]);
        if (p == constant_pointers.end()) continue;
        auto s = sampled_images.find(p->second);
        if (s == sampled_images.end()) continue;
        auto img = images.find(s->second);
        if (img == images.end()) continue;
        const auto& o = img->second; // sampled type, dim, depth, arrayed, ms, sampled, format
        // Accepts a single-sampled 3D float image used with a sampler. Depth value 1 is a depth
        // image and is refused, while 0 and 2 (not depth, and unknown) pass.
        if (o[0] != float_type || o[1] != kDim3D || o[2] == 1 || o[4] != 0 || o[5] != 1) continue;
        // A request names its image by set and binding, so a variable lacking either could not be
        // found again.
        if (!sets.count(w[2]) || !bindings.count(w[2])) continue;
        candidates.push_back(w[2]);
    }
    if (!float_type || first_function == walk.size() || candidates.empty()) return result;

    const std::unordered_set<uint32_t> candidate_set(candidates.begin(), candidates.end());
    // Each map leads from a result id back to the candidate variable it came from, so a bad use
    // found at the end of the chain can disqualify the right image.
    std::unordered_map<uint32_t, uint32_t> loaded, image_of, fetch_of, component_of;
    std::unordered_set<uint32_t> fetched, disqualified;
    std::unordered_map<uint32_t, size_t> defined_at;
    for (size_t i = first_function; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        // One forward pass is enough, because SPIR-V places a block before the blocks it dominates
        // and a definition is therefore seen before its uses.
        if (in.opcode == op::Load && in.count >= 4 && candidate_set.count(w[3])) {
            loaded[w[2]] = w[3];
        } else if (in.opcode == op::Image && in.count == 4 && loaded.count(w[3])) {
            image_of[w[2]] = loaded[w[3]];
        } else if (in.opcode == op::ImageFetch && in.count >= 5 && image_of.count(w[3])) {
            fetch_of[w[2]] = image_of[w[3]];
            defined_at[w[2]] = i;
            fetched.insert(image_of[w[3]]);
        } else if (is_image_instruction(in.opcode) && in.count >= 4 && loaded.count(w[3])) {
            disqualified.insert(loaded[w[3]]);
        }
    }
    // Each use of a fetch must be a component extract; each use of a component a bitcast to int.
    // Function results are used only inside functions, and only in id operands: decoration
    // numbers and other literals that happen to equal an id are not uses.
    auto check_uses = [&](const std::unordered_map<uint32_t, uint32_t>& values, bool components) {
        for (size_t i = first_function; i < walk.size(); ++i) {
            const Inst& in = walk.insts[i];
            const uint32_t* w = walk.at(i);
            const uint32_t end = literal_from(in.opcode, in.count);
            for (uint32_t k = 1; k < end; ++k) {
                if (in.opcode == op::ExtInst && k == 4) continue;
                auto v = values.find(w[k]);
                if (v == values.end()) continue;
                // Word 2 may be the value's own result id; the stored index tells that definition
                // apart from a real use.
                if (k == 2 && defined_at[v->first] == i) continue; // its definition
                bool allowed;
                if (!components) {
                    // Only an extract with at least one index is accepted. Storing the fetched
                    // vector, passing it on or doing arithmetic with it counts against the image.
                    allowed = in.opcode == op::CompositeExtract && in.count >= 5 && k == 3;
                    if (allowed) component_of[w[2]] = v->second, defined_at[w[2]] = i;
                } else {
                    // Signed and unsigned 32-bit targets are both accepted, since a bitcast yields
                    // the same bits.
                    allowed = in.opcode == op::Bitcast && in.count == 4 && k == 3 && int_types.count(w[1]);
                }
                if (!allowed) disqualified.insert(v->second);
            }
        }
    };
    // The order matters: the first call fills component_of, which the second call then checks.
    if (!fetch_of.empty()) {
        check_uses(fetch_of, false);
        check_uses(component_of, true);
    }
    for (uint32_t c : candidates)
        if (fetched.count(c) && !disqualified.count(c))
            result.push_back({static_cast<uint32_t>(sets[c]), static_cast<uint32_t>(bindings[c]), 0});
    return result;
}

// Works on all requests or none, and assigns `out` only on success. Types and variables are
// prepared first, then the function bodies are walked with the set of retyped ids.
bool retype_sampled_images(WordSpan module, const std::vector<RetypeRequest>& requests, Words& out) {
    if (requests.empty() || module.size() <= 4) return false;
    ModuleWalk walk(module);
    if (!walk.ok) return false;
    uint32_t next_id = walk.bound();
    Words new_types, new_variables;
    DeclFinder decls(walk, next_id, new_types);
    const size_t first_function = walk.first(op::Function);
    if (!decls.float_type() || first_function == walk.size()) return false;

    std::map<uint32_t, uint32_t> variable_pointer; // UniformConstant variables by id
    std::unordered_map<uint32_t, int64_t> sets, bindings;
    std::unordered_map<uint32_t, std::vector<uint32_t>> images;
    std::unordered_map<uint32_t, uint32_t> sampled_images;
    std::unordered_map<uint32_t, size_t> variable_at;
    for (size_t i = 0; i < first_function; ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if (in.opcode == op::Variable && in.count >= 4 && w[3] == sc::UniformConstant) {
            variable_pointer[w[2]] = w[1];
            variable_at[w[2]] = i;
        } else if (in.opcode == op::Decorate && in.count >= 4 && w[2] == dec::DescriptorSet) {
            sets[w[1]] = w[3];
        } else if (in.opcode == op::Decorate && in.count >= 4 && w[2] == dec::Binding) {
            bindings[w[1]] = w[3];
        } else if (in.opcode == op::TypeImage && in.count >= 3) {
            images[w[1]].assign(w + 2, w + in.count);
        } else if (in.opcode == op::TypeSampledImage && in.count == 3) {
            sampled_images[w[1]] = w[2];
        }
    }
    struct Retyped {
        uint32_t sampled_image = 0, image = 0;
        bool is_signed = false;
    };
    std::map<uint32_t, Retyped> retyped;
    for (const RetypeRequest& r : requests) {
        uint32_t variable = 0;
        // The search does not stop at the first hit, so among variables sharing a set and binding
        // the highest id is chosen.
        for (auto& [id, pointer] : variable_pointer) {
            auto s = sets.find(id);
            auto b = bindings.find(id);
            if (s != sets.end() && b != bindings.end() && s->second == r.set && b->second == r.binding)
                variable = id;
        }
        // An unknown binding, or two requests that resolve to the same variable, refuse the whole
        // call.
        if (!variable || retyped.count(variable)) return false;
        const auto* pointer = decls.pointer(variable_pointer[variable]);
        if (!pointer) return false;
        auto s = sampled_images.find(pointer->pointee);
        if (s == sampled_images.end()) return false;
        auto img = images.find(s->second);
        if (img == images.end() || img->second.size() < 7) return false;
        std::vector<uint32_t> operands = img->second;
        // Dimension is not tested here, unlike in find_int_fetch_images, so a caller with its own
        // requests may name other shapes.
        if (operands[0] != decls.float_type() || operands[2] == 1 || operands[5] != 1) return false;
        // Only the sampled type changes; dimension, arrayed flag, format and the rest are passed
        // on as they were.
        operands[0] = decls.int_type(r.is_signed != 0);
        const uint32_t image = decls.image_type(operands);
        retyped[variable] = {decls.sampled_image_type(image), image, r.is_signed != 0};
    }
    for (auto& [variable, t] : retyped)
        append_instruction(new_variables, op::Variable,
                           {decls.constant_pointer(t.sampled_image), variable, sc::UniformConstant});

    Rebuild rebuild(walk);
    // Holds the ids whose type has changed: variables, their loads and the images taken from them.
    // An instruction that names one and is not handled below would receive a type it was not
    // written for, so it ends the rewrite.
    std::unordered_set<uint32_t> watched;
    for (auto& [variable, t] : retyped) {
        watched.insert(variable);
        // The declaration is removed here and comes back under the same id behind the new types,
        // because a variable cannot precede its pointer type. Entry points and decorations that
        // name the id stay valid.
        rebuild.drop(variable_at[variable]);
    }
    std::unordered_map<uint32_t, uint32_t> loaded, image_of; // result -> retyped variable
    size_t patched = 0;
    for (size_t i = first_function; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        // Word 1 is the result type; the result id and operands are kept, and the returned words
        // let the caller append more.
        auto copy_with_type = [&](uint32_t type) -> Words& {
            Words& rep = rebuild.replace(i);
            rep.assign(w, w + in.count);
            rep[1] = type;
            return rep;
        };
        if (in.opcode == op::Load && in.count >= 4 && retyped.count(w[3])) {
            copy_with_type(retyped[w[3]].sampled_image);
            loaded[w[2]] = w[3];
            watched.insert(w[2]);
            continue;
        }
        if (in.opcode == op::Image && in.count == 4 && loaded.count(w[3])) {
            copy_with_type(retyped[loaded[w[3]]].image);
            image_of[w[2]] = loaded[w[3]];
            watched.insert(w[2]);
            continue;
        }
        const bool sample = is_sample(in.opcode) && in.count >= 5 && loaded.count(w[3]);
        const bool fetch = in.opcode == op::ImageFetch && in.count >= 5 && image_of.count(w[3]);
        if (sample || fetch) {
            const uint32_t variable = sample ? loaded[w[3]] : image_of[w[3]];
            const auto* vec = decls.vector(w[1]);
            if (!vec || vec->component != decls.float_type()) return false;
            // Checks the words after the image, such as coordinates and image operands, which must
            // not depend on a retyped id.
            if (refers_to_any(w, in.count, watched, 4)) return false;
            // The integer result gets a fresh id and a bitcast defines the old one, so later users
            // need no edit. With a bound of 90, a fetch defining 20 becomes a fetch defining 90
            // followed by 20 = bitcast 90.
            const uint32_t old_type = w[1], old_id = w[2], fresh = next_id++;
            Words& rep =
                copy_with_type(decls.vector_type(decls.int_type(retyped[variable].is_signed), vec->count));
            rep[2] = fresh;
            append_instruction(rep, op::Bitcast, {old_type, old_id, fresh});
            ++patched;
            continue;
        }
        // Size, level and sample queries do not return texels, so they stay unchanged when their
        // image becomes an integer one.
        if (is_query(in.opcode) && in.count >= 4 && (loaded.count(w[3]) || image_of.count(w[3]))) {
            if (refers_to_any(w, in.count, watched, 4)) return false;
            continue;
        }
        if (refers_to_any(w, in.count, watched, 1)) return false;
    }
    // With no sample or fetch converted, the new types would serve nothing, so the module is
    // reported as unchanged.
    if (!patched) return false;
    // Types go in ahead of the variables that name them.
    Words& before = rebuild.before(first_function);
    before.insert(before.end(), new_types.begin(), new_types.end());
    before.insert(before.end(), new_variables.begin(), new_variables.end());
    out = rebuild.build(next_id);
    return true;
}

// Input shorter than the five-word header or not a whole number of words is left alone. The
// setting is read once per process, on the first call.
void retype_int_fetches(const std::string& shader_name, std::vector<uint8_t>& bytes) {
    static const bool enabled = get_bool("nvn", "int_fetch_retype", true);
    static std::atomic<uint32_t> successes{0}, failures{0};
    if (!enabled || bytes.size() < 20 || bytes.size() % 4) return;
    Words words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    const auto requests = find_int_fetch_images(words);
    if (requests.empty()) return;
    Words out;
    if (retype_sampled_images(words, requests, out)) {
        bytes.resize(out.size() * 4);
        std::memcpy(bytes.data(), out.data(), bytes.size());
        // fetch_add returns the count before the increment, so the first three successes are
        // logged; the failure branch does the same with four.
        if (successes.fetch_add(1) < 3)
            log_message(LOG_INFO, "nvn",
                        "shader %s: %zu sampled image(s) read only as integer bits (set %u binding %u first) "
                        "are uint images",
                        shader_name.c_str(), requests.size(), requests[0].set, requests[0].binding);
    } else if (failures.fetch_add(1) < 4) {
        log_message(LOG_WARN, "nvn",
                    "shader %s: integer fetch through set %u binding %u left as a float image (the rewrite "
                    "declined the module)",
                    shader_name.c_str(), requests[0].set, requests[0].binding);
    }
}

} // namespace zelk::gfx::spirv
