// Texel writes and reads of a 1024x1024 RGBA8 linear region, each against a memcpy of the same
// bytes, and texture pool registration against a store into a vector under a shared_mutex.
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/textures/texels.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_pool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

using namespace zelk::nvn;

namespace {

constexpr int32_t kSide = 1024;
// The cast makes the whole product size_t arithmetic: 1024 * 1024 * 4 = 4194304 bytes.
constexpr size_t kBytes = size_t(kSide) * kSide * 4;

// A linear RGBA8 texture over heap storage, with its struct.
struct HostTexture {
    // The texture keeps only the raw address of these bytes, so the vector must not be resized
    // once the constructor has stored it.
    std::vector<uint8_t> storage;
    NvnHandle handle{};
    Texture* texture = new Texture;
    HostTexture() {
        TextureDesc& d = texture->desc;
        d.flags = kTexLinear;
        d.target = kTarget2D;
        d.width = d.height = kSide;
        d.depth = 1;
        d.format = 37;
        // The layout is computed from the description, so every field above must be set first. The
        // size comes from the layout and not from kBytes, so padding it may ask for is covered.
        storage.assign(compute_texture_layout(d).storage_size, 0);
        texture->host_address = reinterpret_cast<uint64_t>(storage.data());
        texture->storage_size = storage.size();
        // The handle lives inside this object and address() points at it, so a HostTexture must
        // stay where it was built while that address is in use.
        handle = {reinterpret_cast<uint64_t>(texture), kNvnTag, kTypeTexture};
    }
    // Runs before the members are destroyed, so the bytes still exist while the texture is
    // released.
    ~HostTexture() { release_obj(texture); }
    uint64_t address() const { return reinterpret_cast<uint64_t>(&handle); }
};

const CopyRegion kRegion{0, 0, 0, kSide, kSide, 1};

void BM_WriteTexels(benchmark::State& state) {
    HostTexture t;
    std::vector<uint8_t> data(kBytes, 0x5A);
    for (auto _ : state) {
        // The access is looked up inside the loop, here and in the read benchmark, so its cost is
        // part of the result.
        write_texels(texel_access(t.address(), 0), &kRegion, data.data());
        // Makes the compiler treat the written memory as observed, so the copy cannot be dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
void BM_ReadTexels(benchmark::State& state) {
    HostTexture t;
    std::vector<uint8_t> data(kBytes);
    for (auto _ : state) {
        const TexelAccess a = texel_access(t.address(), 0);
        // One row is 1024 texels of 4 bytes, so 4096 bytes, and the whole image is kBytes.
        get_texels(a, &kRegion, data.data(), kSide * 4, kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}
void BM_MemcpyReference(benchmark::State& state) {
    std::vector<uint8_t> from(kBytes, 0x5A), to(kBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BM_PoolRegisterTexture(benchmark::State& state) {
    HostTexture t;
    auto* memory = new MemoryPool;
    NvnHandle memory_struct{reinterpret_cast<uint64_t>(memory), kNvnTag, kTypeMemoryPool};
    alignas(16) uint8_t pool_struct[32] = {};
    const uint64_t ps = reinterpret_cast<uint64_t>(pool_struct);
    texture_pool_initialize(ps, reinterpret_cast<uint64_t>(&memory_struct), 0, 4096);
    int32_t id = 0;
    for (auto _ : state) {
        texture_pool_register(ps, id, t.address(), 0);
        // The mask works because the pool has 4096 entries, a power of two: 4095 + 1 wraps to 0,
        // so ids stay in range.
        id = (id + 1) & 4095;
    }
    // The texture pool was set up over this memory pool, so it is finalized before the memory is
    // released. The texture itself goes last, when t leaves scope.
    texture_pool_finalize(ps);
    release_obj(memory);
}
void BM_SharedMutexVectorReference(benchmark::State& state) {
    // One pointer and seven 8-byte words make 64 bytes on a 64-bit host, so successive ids store
    // 64 bytes apart.
    struct Entry {
        Texture* texture;
        uint64_t view[7];
    };
    std::vector<Entry> entries(4096);
    std::shared_mutex lock;
    Texture* texture = nullptr;
    // Hides the null value from the compiler, which must then store it as an unknown pointer.
    benchmark::DoNotOptimize(texture);
    size_t id = 0;
    for (auto _ : state) {
        // Taken exclusively and released at the end of each iteration. One thread runs this, so it
        // shows the uncontended cost.
        std::unique_lock guard(lock);
        entries[id].texture = texture;
        id = (id + 1) & 4095;
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_WriteTexels);
BENCHMARK(BM_ReadTexels);
BENCHMARK(BM_MemcpyReference);
BENCHMARK(BM_PoolRegisterTexture);
BENCHMARK(BM_SharedMutexVectorReference);

} // namespace

BENCHMARK_MAIN();
