#pragma once
// Compute shadows: before a dispatch, each storage binding in pool memory is bound in place,
// or to a device-local shadow that is filled from the pool first and copied back after the
// dispatch, or to compute output an earlier dispatch left on the GPU. Render thread only.
#include "gfx/nvn/memory/pool_import.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

namespace zelk::nvn {

struct ShadowBinding {
    uint64_t address = 0;
    uint64_t size = 0;
    nvn::BufRef pool_ref;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint8_t written = 0;
    uint8_t direct = 0;
    uint8_t in_pool = 0;
};

struct ShadowStats {
    uint64_t bound = 0, direct = 0, in_place_large = 0, in_place_small = 0, in_place_hot = 0,
             alloc_failed = 0, filled_bytes = 0, copied_back_bytes = 0, overlapping = 0, read_only = 0,
             retired = 0;
};

// Per dispatch: the replay starts the list before the first binding and ends it after
// vkCmdDispatch (copy-backs of written shadows, held output registered).
void begin_dispatch_shadows(VkCommandBuffer cmd, uint64_t serial, bool uses_atomics);
bool shadows_active();
// Whether a shadow of this dispatch was filled by a copy (the dispatch then waits for it).
bool shadows_copied_in();
nvn::BufRef shadow_of(uint64_t address, uint64_t size, const nvn::BufRef& pool, bool written,
                      bool shadow_always);
void end_dispatch_shadows();
const std::vector<ShadowBinding>& dispatch_shadows();
const ShadowStats& shadow_stats();
// The shadow buffers kept now; the statistics step of a submission (end_dispatch_shadows runs it
// after every dispatch): every 600 submissions the statistics lines, and shadows unused for 601
// submissions are retired.
size_t compute_shadow_buffers();
void step_shadow_statistics(uint64_t serial);
// Frees the cached shadow buffers (back-end tear-down, after the GPU is idle).
void release_compute_shadows();

} // namespace zelk::nvn
