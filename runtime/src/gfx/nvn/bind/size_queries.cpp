/*
 * Finds the image bindings that a SPIR-V module touches only with queries. size_query_keys walks
 * the instructions once, noting bindings, image uses and which id a loaded or derived id came
 * from, then traces each use back to its variable and keeps the variables whose strongest use is a
 * query. size_query_only caches that sorted list per shader and searches it.
 */
#include "gfx/nvn/bind/size_queries.h"

#include "gfx/nvn/shaders/shader_cache.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zelk::nvn {
namespace {

enum : uint32_t {
    kOpImageTexelPointer = 60,
    kOpLoad = 61,
    kOpAccessChain = 65,
    kOpInBoundsAccessChain = 66,
    kOpDecorate = 71,
    kOpSampledImage = 86,
    kOpImageWrite = 99,
    kOpImage = 100,
    kDecorationBinding = 33,
    kDecorationDescriptorSet = 34,
};

std::unordered_map<const ShaderInfo*, std::vector<uint32_t>>& cache() {
    static auto* c = new std::unordered_map<const ShaderInfo*, std::vector<uint32_t>>;
    return *c;
}

// 1: a query, 2: any other image access, 0: neither.
uint32_t use_kind(uint32_t op) {
    // Opcodes from 4500 up are taken as real accesses, so an extension's instruction can only keep
    // a binding in the hazard analysis, not drop it.
    if (op >= 103 && op <= 107) return 1;
    if ((op >= 87 && op <= 98) || op == kOpImageTexelPointer || (op >= 305 && op <= 320) || op >= 4500)
        return 2;
    return 0;
}

} // namespace

std::vector<uint32_t> size_query_keys(const uint32_t* w, size_t count) {
    std::unordered_map<uint32_t, uint32_t> derived, binding_of, set_of;
    std::vector<std::pair<uint32_t, uint32_t>> uses;
    for (size_t i = 5; i < count;) {
        // An instruction's first word holds its length in words above its opcode: 0x0004003D is a
        // 4-word OpLoad. Five header words come before the first one. A zero length would loop for
        // ever and an overlong one would read past the end, so either stops the scan with what was
        // found so far.
        const uint32_t n = w[i] >> 16, op = w[i] & 0xFFFF;
        if (n == 0 || i + n > count) break;
        if (op == kOpImageWrite && n >= 2)
            uses.emplace_back(w[i + 1], 2);
        else if (n >= 4) {
            if (op == kOpDecorate && (w[i + 2] == kDecorationBinding || w[i + 2] == kDecorationDescriptorSet))
                (w[i + 2] == kDecorationBinding ? binding_of : set_of)[w[i + 1]] = w[i + 3];
            else if (op == kOpLoad || op == kOpAccessChain || op == kOpInBoundsAccessChain ||
                     op == kOpSampledImage || op == kOpImage)
                derived[w[i + 2]] = w[i + 3];
            else if (const uint32_t k = use_kind(op))
                uses.emplace_back(w[i + 3], k);
        }
        i += n;
    }
    std::unordered_map<uint32_t, uint32_t> highest;
    std::unordered_set<uint32_t> seen;
    for (auto [id, kind] : uses) {
        // A derived-from chain in a malformed module may loop: a repeated id ends the walk.
        seen.clear();
        seen.insert(id);
        for (auto it = derived.find(id); it != derived.end(); it = derived.find(id)) {
            if (!seen.insert(it->second).second) break;
            id = it->second;
        }
        uint32_t& h = highest[id];
        // One real access (2) outweighs any number of queries (1).
        h = std::max(h, kind);
    }
    std::vector<uint32_t> keys;
    for (auto [id, kind] : highest) {
        auto b = binding_of.find(id);
        if (kind != 1 || b == binding_of.end()) continue;
        auto s = set_of.find(id);
        keys.push_back(((s == set_of.end() ? 0 : s->second) << 16) | b->second);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

bool size_query_only(const ShaderInfo* shader, uint32_t set, uint32_t binding) {
    if (!shader) return false;
    auto it = cache().find(shader);
    if (it == cache().end())
        it = cache().emplace(shader, size_query_keys(shader->words.data(), shader->words.size())).first;
    // Set 2, binding 5 gives 0x20005; a binding must stay below 65536 or it would run into the
    // set.
    const uint32_t key = (set << 16) | binding;
    return std::binary_search(it->second.begin(), it->second.end(), key);
}

} // namespace zelk::nvn
