#pragma once
// The shared descriptor set layout of the bindless texture and sampler pool arrays (set 4).
// Stand-in until the pool arrays are built: no layout, as on a device without them.
#include "gfx/vk_api.h"

namespace zelk::nvn::be {

VkDescriptorSetLayout pool_arrays_layout();

} // namespace zelk::nvn::be
