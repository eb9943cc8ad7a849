#pragma once
// The cache of buffer views made over buffer ranges (texel-buffer bindings, the dummy texel
// view). A buffer's views must go before the buffer does: its owner drops them first, at once
// when the GPU is known to be done with the buffer, else deferred past the work submitted so far.
#include "gfx/vulkan/vk_api.h"

#include <cstddef>
#include <cstdint>

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

// A view over [offset, offset + range) of the buffer, made once per (buffer, offset, range,
// format); null when it cannot be made (remembered: that key is not tried again). The gauge
// "nvn.bufviews" counts the entries.
VkBufferView make_buffer_view(gfx::Device& device, VkBuffer buffer, VkFormat format, uint64_t offset,
                              uint64_t range);
// Takes the buffer's views out of the cache and destroys them once the submitted work is done.
void forget_buffer_views(VkBuffer buffer);
// Destroys the buffer's views now (the GPU no longer uses the buffer).
void drop_buffer_views_now(VkBuffer buffer);
size_t buffer_views_cached();
// The back end's tear-down: every view still cached (their buffers go with it).
void release_buffer_views();

// A texel view over bytes 0..65503 of the dummy buffer, so texel reads see zeros (not its
// vectors at the end). R32_SFLOAT when the format is undefined or not usable for that kind of
// texel buffer. Null when neither can be made.
VkBufferView dummy_texel_view(VkFormat format, bool storage);

} // namespace zelk::nvn
