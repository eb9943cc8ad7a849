/*
 * Finds float vec4 inputs whose components are seen only in bitcasts to 32-bit integers, and
 * reports their locations with a signedness. One pass gathers types, constants and input
 * variables. A second follows component loads from those inputs, also through stores to other
 * pointers, and ties the loaded value ids to locations. A third counts how the remaining
 * instructions use those ids, and one use of another kind rules the location out.
 */
#include "gfx/spirv/predicted_inputs.h"

#include <map>
#include <unordered_map>
#include <unordered_set>

namespace zelk::gfx::spirv {

std::vector<PredictedInput> predict_int_inputs(WordSpan module) {
    std::vector<PredictedInput> result;
    ModuleWalk walk(module);
    if (!walk.ok) return result;
    std::unordered_map<uint32_t, bool> int_types; // id -> signed
    uint32_t f32 = 0, vec4 = 0;
    std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> arrays;
    std::unordered_map<uint32_t, uint32_t> constants, input_pointers, input_variables, locations;
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        switch (in.opcode) {
        case op::TypeInt:
            if (in.count == 4 && w[2] == 32) int_types[w[1]] = w[3] != 0;
            break;
        case op::TypeFloat:
            if (in.count >= 3 && w[2] == 32 && !f32) f32 = w[1];
            break;
        case op::TypeVector:
            if (in.count == 4 && f32 && w[2] == f32 && w[3] == 4 && !vec4) vec4 = w[1];
            break;
        case op::TypeArray:
            if (in.count == 4) arrays[w[1]] = {w[2], w[3]};
            break;
        case op::Constant:
            if (in.count == 4) constants[w[2]] = w[3];
            break;
        case op::TypePointer:
            if (in.count == 4 && w[2] == sc::Input) input_pointers[w[1]] = w[3];
            break;
        case op::Variable:
            if (in.count > 3 && w[3] == sc::Input) input_variables[w[2]] = w[1];
            break;
        case op::Decorate:
            if (in.count >= 4 && w[2] == dec::Location) locations[w[1]] = w[3];
            break;
        default:
            break;
        }
    }
    if (!f32 || !vec4) return result;
    struct Vector {
        uint32_t location, count;
    };
    std::unordered_map<uint32_t, Vector> vectors; // input variable -> its locations
    for (auto& [variable, pointer] : input_variables) {
        auto loc = locations.find(variable);
        auto p = input_pointers.find(pointer);
        if (loc == locations.end() || p == input_pointers.end()) continue;
        if (p->second == vec4) {
            vectors[variable] = {loc->second, 1};
        } else if (auto a = arrays.find(p->second); a != arrays.end() && a->second.first == vec4) {
            auto n = constants.find(a->second.second);
            // An array takes one location per element: three elements from location 2 cover 2, 3
            // and 4. A length outside 1 to 16, or one not given by a plain constant, leaves the
            // variable out.
            if (n != constants.end() && n->second >= 1 && n->second <= 16)
                vectors[variable] = {loc->second, n->second};
        }
    }
    if (vectors.empty()) return result;

    std::unordered_map<uint32_t, uint32_t> component_pointers, tracked, locals; // id -> location
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> uses;                     // location -> (int, other)
    std::map<uint32_t, uint32_t> first_sign;
    // Instructions the second pass has dealt with. Without this the third pass would count a
    // load's own result id, or a store to a local, as another use.
    std::unordered_set<size_t> skipped;
    auto other_use = [&](uint32_t location) { uses[location].second++; };
    for (size_t i = 0; i < walk.size(); ++i) {
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        if ((in.opcode == op::AccessChain || in.opcode == op::InBoundsAccessChain) &&
            (in.count == 5 || in.count == 6)) {
            auto v = vectors.find(w[3]);
            if (v == vectors.end()) continue;
            skipped.insert(i);
            // These bracket lookups add no entries: a variable is in vectors only if both maps
            // already held it.
            const bool is_array = arrays.count(input_pointers[input_variables[w[3]]]) > 0;
            const uint32_t indexes = in.count - 4;
            if (is_array != (indexes == 2)) continue;
            uint32_t element = 0;
            if (!constants.count(w[4]) || (indexes == 2 && !constants.count(w[5]))) continue;
            if (indexes == 2) element = constants[w[4]];
            if (element >= v->second.count) continue;
            // Tracking is by location, not by component, so a float use of one component counts
            // against the whole vec4. Index 1 into an array at location 2 gives location 3.
            component_pointers[w[2]] = v->second.location + element;
        } else if (in.opcode == op::Load && in.count > 3) {
            skipped.insert(i);
            if (auto c = component_pointers.find(w[3]); c != component_pointers.end()) {
                tracked[w[2]] = c->second;
            } else if (auto l = locals.find(w[3]); l != locals.end()) {
                tracked[w[2]] = l->second;
            } else if (auto v = vectors.find(w[3]); v != vectors.end()) {
                // Loading the whole input hides what happens to its components, so it rules out
                // each location the variable covers.
                for (uint32_t k = 0; k < v->second.count; ++k)
                    other_use(v->second.location + k);
            } else {
                skipped.erase(i);
            }
        } else if (in.opcode == op::Store && in.count > 2) {
            auto t = tracked.find(w[2]);
            // A tracked value stored through an input pointer is left to the third pass, which
            // counts it as another use.
            if (t == tracked.end() || component_pointers.count(w[1]) || vectors.count(w[1])) continue;
            skipped.insert(i);
            auto l = locals.find(w[1]);
            // Loads from a pointer that has received two locations can't be told apart, so both
            // locations are ruled out.
            if (l != locals.end() && l->second != t->second) {
                other_use(l->second);
                other_use(t->second);
            } else {
                locals[w[1]] = t->second;
            }
        }
    }
    for (size_t i = 0; i < walk.size(); ++i) {
        if (skipped.count(i)) continue;
        const Inst& in = walk.insts[i];
        const uint32_t* w = walk.at(i);
        // Ids and literals are not told apart, so a literal that equals a tracked id counts as
        // another use. That can only drop a prediction, not add one.
        for (uint32_t k = 1; k < in.count; ++k) {
            auto t = tracked.find(w[k]);
            if (t == tracked.end()) continue;
            // In a Bitcast, word 1 is the result type and word 3 the operand. A cast to anything
            // but a 32-bit integer scalar misses int_types and counts as another use.
            auto it =
                in.count == 4 && in.opcode == op::Bitcast && k == 3 ? int_types.find(w[1]) : int_types.end();
            if (it != int_types.end()) {
                uses[t->second].first++;
                first_sign.try_emplace(t->second, it->second ? 1u : 0u);
            } else {
                other_use(t->second);
            }
        }
    }
    // The ordered map yields ascending locations. Counts of (2, 0) are reported, counts of (2, 1)
    // are not.
    for (auto& [location, counts] : uses)
        if (counts.first > 0 && counts.second == 0) result.push_back({location, first_sign[location]});
    return result;
}

} // namespace zelk::gfx::spirv
