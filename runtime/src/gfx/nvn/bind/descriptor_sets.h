#pragma once
// Descriptor sets of a draw or dispatch: one set of a program layout written from the replay's
// bound state, or, for a pushed uniform set, the writes handed back for the caller to push.
#include "gfx/vk_api.h"

#include <cstdint>
#include <vector>

namespace zelk::nvn::be {

struct ProgLayout;

// The writes of a pushed set 0, waiting for the caller (it takes them before the next call).
struct PushedWrites {
    bool flag = false;
    std::vector<VkWriteDescriptorSet> writes;
    std::vector<VkDescriptorBufferInfo> buffers;
};
PushedWrites& pushed_writes();

// The set `set` (0..3) of the layout for the draw or dispatch being replayed; null for the
// push path (writes in pushed_writes()) or when no set could be allocated.
VkDescriptorSet bind_resources(const ProgLayout* layout, uint32_t set);

} // namespace zelk::nvn::be
