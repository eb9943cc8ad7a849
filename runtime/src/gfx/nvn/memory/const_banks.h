#pragma once
// The constant banks that translated shaders carry in their code block, each copied once into
// a host-visible buffer that the shader's embedded-constant binding reads. Held until the back
// end shuts down. Replay thread only.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

namespace zelk::nvn {

struct ConstBank {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t size = 0;
    const void* mapped = nullptr; // the bank's bytes, zero-padded to size
};

// The buffer of a source object's constant bytes (made on its first call; null and size 0 when
// there are no bytes or no buffer could be made, tried again on the next call).
ConstBank const_bank_buffer(const void* source, const uint8_t* bytes, size_t count);
// Frees every bank buffer and zeroes the gauges "nvn.const_buffers" and "nvn.const_buffers.bytes".
void release_const_banks();
size_t const_banks_held();

} // namespace zelk::nvn
