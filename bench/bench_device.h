#pragma once
// The benchmarks' GPU: one headless device without validation for the whole program, and the
// making of a device as the runtime makes one (with the clients the start-up registers).
#include "app/gfx_clients.h"
#include "gfx/vulkan/vk_device.h"

#include <memory>
#include <string>

namespace bench {

inline std::unique_ptr<zelk::gfx::Device> create_device(const zelk::gfx::DeviceOptions& options,
                                                        std::string* error = nullptr) {
    if (const zelk::Status clients = zelk::register_gfx_clients(); !clients) {
        if (error) *error = clients.error();
        return nullptr;
    }
    return zelk::gfx::create_device(options, error);
}

inline zelk::gfx::Device& device() {
    static std::unique_ptr<zelk::gfx::Device> d = [] {
        zelk::gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        return bench::create_device(o);
    }();
    return *d;
}

} // namespace bench
