/*
 * Keeps one number in a relaxed atomic, so any thread may set or read it without a lock.
 */
#include "gfx/vulkan/gpu_vendor.h"

#include <atomic>

namespace zelk::gfx {

namespace {
std::atomic<uint32_t> g_vendor{0};
} // namespace

void set_gpu_vendor(uint32_t vendor) {
    g_vendor.store(vendor, std::memory_order_relaxed);
}

uint32_t gpu_vendor() {
    return g_vendor.load(std::memory_order_relaxed);
}

} // namespace zelk::gfx
