// Embedded constant banks of translated shaders.
#include "gfx/nvn/memory/const_banks.h"

#include "core/metrics.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_memory.h"

#include <cstring>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// Hashes the whole address, so keys that differ in a few bits still spread over the buckets.
struct SourceHash {
    // FNV-1a over the pointer's 8 bytes: the low bits of heap pointers alone cluster.
    size_t operator()(const void* p) const {
        uint64_t v = uint64_t(reinterpret_cast<uintptr_t>(p)), h = 0xcbf29ce484222325ull;
        for (int i = 0; i < 8; ++i)
            h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001b3ull;
        return size_t(h);
    }
};

// The key is the source address alone. A second call with the same source returns the first buffer
// and never looks at its bytes or count again.
struct Banks {
    std::unordered_map<const void*, gfx::Buffer, SourceHash> map;
};
Banks& banks() {
    static Banks b;
    return b;
}
GaugeCounter& count_gauge() {
    static GaugeCounter g("nvn.const_buffers");
    return g;
}
GaugeCounter& bytes_gauge() {
    static GaugeCounter g("nvn.const_buffers.bytes");
    return g;
}

} // namespace

ConstBank const_bank_buffer(const void* source, const uint8_t* bytes, size_t count) {
    if (!source || !bytes || count == 0) return {};
    Banks& b = banks();
    if (auto it = b.map.find(source); it != b.map.end())
        return {it->second.buffer, it->second.size, it->second.mapped};
    gfx::Device* d = gpu_device();
    if (!d) return {};
    // Rounds up to 16 bytes with a floor of 256: a count of 20 gives 256, a count of 300 gives
    // 304.
    const uint64_t size = std::max<uint64_t>(256, (uint64_t(count) + 15) & ~uint64_t(15));
    gfx::Buffer buf;
    if (gfx::alloc_buffer(*d, size, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                          gfx::BUFFER_UPLOAD, buf, "nvn c1") != 0 ||
        !buf.mapped) {
        // Nothing is cached on failure. A buffer that was made but not mapped is given back here,
        // since no map entry would own it.
        if (buf.buffer) gfx::free_buffer(*d, buf);
        return {};
    }
    // Clears the full size first, so the padding after count reads as zero in the shader.
    std::memset(buf.mapped, 0, size);
    std::memcpy(buf.mapped, bytes, count);
    // The flush makes the CPU's writes visible to the GPU where the memory is not coherent, so it
    // has to follow both writes.
    gfx::flush_buffer(*d, buf);
    b.map.emplace(source, buf);
    count_gauge().add(1);
    bytes_gauge().add(int64_t(size));
    return {buf.buffer, buf.size, buf.mapped};
}

void release_const_banks() {
    Banks& b = banks();
    gfx::Device* d = gpu_device();
    for (auto& [source, buf] : b.map)
        if (d) gfx::free_buffer(*d, buf);
    b.map.clear();
    count_gauge().store(0);
    bytes_gauge().store(0);
}

size_t const_banks_held() {
    return banks().map.size();
}

} // namespace zelk::nvn
