// Small-buffer allocation through our allocator against the driver's own path (a device-memory
// allocation and a bind per buffer), single-threaded and from 8 threads, on a headless device.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench_device.h"
#include "core/log.h"
#include "gfx/vulkan/vk_allocator.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

using namespace zelk::gfx;

namespace {
// Borrowed from main, which sets it before the benchmarks run and owns the device until they have
// ended. The benchmark threads only read the pointer.
Device* device = nullptr;

// One description for the three benchmarks, so that they are compared on the same 4096-byte
// request.
VkBufferCreateInfo small_buffer() {
    VkBufferCreateInfo b = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    b.size = 4096;
    b.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    return b;
}

// Reference: one vkAllocateMemory and vkBindBufferMemory per buffer.
void BM_RawAllocateAndBind(benchmark::State& state) {
    const VkBufferCreateInfo info = small_buffer();
    auto& vk = vk_entry_points;
    for (auto _ : state) {
        VkBuffer buffer = VK_NULL_HANDLE;
        vk.vkCreateBuffer(device->device, &info, nullptr, &buffer);
        VkMemoryRequirements req;
        // Asked before allocating, because the driver may need more than the 4096 bytes of the
        // buffer and limits which memory types can back it.
        vk.vkGetBufferMemoryRequirements(device->device, buffer, &req);
        VkMemoryAllocateInfo ai = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        ai.allocationSize = req.size;
        // Takes the lowest memory type the buffer allows: bits 0b1100 give index 2. Vulkan sets at
        // least one bit here, which __builtin_ctz needs, as its result for zero is undefined.
        ai.memoryTypeIndex = static_cast<uint32_t>(__builtin_ctz(req.memoryTypeBits));
        VkDeviceMemory memory = VK_NULL_HANDLE;
        vk.vkAllocateMemory(device->device, &ai, nullptr, &memory);
        vk.vkBindBufferMemory(device->device, buffer, memory, 0);
        benchmark::DoNotOptimize(memory);
        // The buffer goes before the memory bound to it, so it never refers to freed memory.
        vk.vkDestroyBuffer(device->device, buffer, nullptr);
        vk.vkFreeMemory(device->device, memory, nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}

// Each buffer is destroyed before the next is made, so a thread has at most one alive here.
void BM_OurAllocator(benchmark::State& state) {
    const VkBufferCreateInfo info = small_buffer();
    AllocationCreateInfo aci;
    for (auto _ : state) {
        VkBuffer buffer;
        Allocation* allocation;
        device->allocator->create_buffer(info, aci, &buffer, &allocation);
        benchmark::DoNotOptimize(allocation);
        device->allocator->destroy_buffer(buffer, allocation);
    }
    state.SetItemsProcessed(state.iterations());
}

// Sub-allocation throughput with many live buffers: each thread keeps 64 and replaces them.
void BM_OurAllocatorKeepingLive(benchmark::State& state) {
    const VkBufferCreateInfo info = small_buffer();
    AllocationCreateInfo aci;
    // Locals of the function, which runs once per thread, so the threads share the allocator but
    // not these slots.
    VkBuffer buffers[64] = {};
    Allocation* allocations[64] = {};
    size_t i = 0;
    for (auto _ : state) {
        // Slots go round from 0 to 63: iteration 64 comes back to slot 0 and replaces the buffer
        // made in iteration 0. From then on an iteration costs one destroy and one create.
        const size_t slot = i++ % 64;
        if (buffers[slot]) device->allocator->destroy_buffer(buffers[slot], allocations[slot]);
        device->allocator->create_buffer(info, aci, &buffers[slot], &allocations[slot]);
    }
    // Runs after the timing has stopped. A run of fewer than 64 iterations leaves null slots,
    // which are skipped.
    for (size_t s = 0; s < 64; ++s)
        if (buffers[s]) device->allocator->destroy_buffer(buffers[s], allocations[s]);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawAllocateAndBind)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OurAllocator)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_OurAllocatorKeepingLive)->Threads(1)->Threads(8)->UseRealTime();
} // namespace

// Written out instead of BENCHMARK_MAIN because the device must exist before the first benchmark
// and be shut down after the last one.
int main(int argc, char** argv) {
    zelk::open_log("vk_allocator_bench.log", zelk::LOG_WARN, 1, 0, 0);
    DeviceOptions options;
    options.validation = 0;
    options.headless = 1;
    std::string error;
    std::unique_ptr<Device> owned = bench::create_device(options, &error);
    if (!owned) {
        std::fprintf(stderr, "no Vulkan device: %s\n", error.c_str());
        return 1;
    }
    device = owned.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shut_down_device(*owned);
    return 0;
}
