#pragma once
// The PCI vendor id of the GPU the NVN back end runs on (0 until it comes up): settings whose
// default depends on the vendor and the shader dumps read it.
#include <cstdint>

namespace zelk::gfx {

void set_gpu_vendor(uint32_t vendor);
uint32_t gpu_vendor();

} // namespace zelk::gfx
