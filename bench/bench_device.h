#pragma once
// The benchmarks' GPU: one headless device without validation for the whole program.
#include "gfx/vulkan/vk_device.h"

#include <memory>

namespace bench {

inline zelk::gfx::Device& device() {
    static std::unique_ptr<zelk::gfx::Device> d = [] {
        zelk::gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        return zelk::gfx::create_device(o);
    }();
    return *d;
}

} // namespace bench
