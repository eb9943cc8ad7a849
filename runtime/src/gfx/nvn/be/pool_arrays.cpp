/*
 * Answers requests for the pool-array set layout with a null handle.
 */
#include "gfx/nvn/be/pool_arrays.h"

namespace zelk::nvn::be {

VkDescriptorSetLayout pool_arrays_layout() { return VK_NULL_HANDLE; }

} // namespace zelk::nvn::be
