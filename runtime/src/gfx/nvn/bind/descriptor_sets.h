#pragma once
// Descriptor sets of draws and dispatches: the binding walk of one set of a program layout, a
// per-submission cache of identical sets keyed by a hash of the resolved descriptors, the pushed
// uniform set handed to the caller, and the submission slot's descriptor pools. Replay thread only.
#include "gfx/nvn/memory/buffer_bindings.h"
#include "gfx/vulkan/vk_api.h"

#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ReplayState;

struct Frame;
struct ProgLayout;

// The writes of a pushed uniform set, taken (swapped out) by the caller after the set-0 call.
struct PushedWrites {
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffers;
    uint8_t flag = 0;
};
PushedWrites& pushed_writes();

// The buffers the replay has bound, read by the buffer bindings (the replay keeps it current).
BoundBuffers& bound_buffers();
// Brings bound_buffers() up to the replay state's bound slots, push constants and support block;
// a push slot whose bytes changed loses its upload. The draw and dispatch paths call it before
// their sets are bound.
void sync_bound_buffers(const ReplayState& rs);

// The set of the layout's set index, written or found again in the cache; null on the push path
// (pushed_writes().flag set) and when no set could be allocated.
VkDescriptorSet bind_resources(ReplayState& rs, const ProgLayout* layout, uint32_t set);

// A new pool of the fixed shape, or null.
VkDescriptorPool make_descriptor_pool();
// One set of the layout from the frame's submission slot, moving to the next pool once.
VkDescriptorSet frame_descriptor_set(Frame& frame, VkDescriptorSetLayout layout);

// The cache: raised at the start of every submission's replay and at the tear-down.
void next_descriptor_generation();
size_t descriptor_cache_capacity();
size_t descriptor_cache_count();

struct BindStats {
    uint64_t calls = 0, hits = 0, writes = 0, cycles = 0, clock_reads = 0;
    uint64_t misses[5] = {}; // layout change, image, uniform moved, uniform range, other
};
BindStats& bind_stats();

} // namespace zelk::nvn
