// Draw-resource costs on lavapipe: bind_resources in a steady draw loop (every set a cache hit)
// against allocating and writing a set per draw; the open pass's keep test and a last-sampler hit,
// each against a std::map lookup of the same key (the references run in the same program).
#include <benchmark/benchmark.h>

#include "bench_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/bind/descriptor_sets.h"
#include "gfx/nvn/bind/sampler_cache.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/pipelines/prog_layouts.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>

using namespace zelk;
using namespace zelk::nvn;

namespace {

// The device lives in a function-local static, so it is made and brought up on the first call and
// shared by every later caller. BM_LastSamplerHit calls this for that effect alone. The static is
// destroyed after main returns, so main has to release what was made on the device before then.
gfx::Device& device() {
    static std::unique_ptr<gfx::Device> d = [] {
        gfx::DeviceOptions o;
        o.validation = 0;
        o.headless = 1;
        auto dev = bench::create_device(o);
        bring_up(dev.get(), nullptr, nullptr, false);
        return dev;
    }();
    return *d;
}

// A layout of four uniform buffers of the support-constants source (the dummy buffer without a
// draw's support block) and a frame of our own.
struct Draws {
    ShaderInfo shader;
    ProgLayout layout;
    SubmitSlot slot;
    Frame frame;
    Draws() {
        gfx::Device& d = device();
        VkDescriptorSetLayoutBinding b[4];
        for (uint32_t i = 0; i < 4; ++i)
            b[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        auto ci = gfx::vk_struct<VkDescriptorSetLayoutCreateInfo>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        ci.bindingCount = 4;
        ci.pBindings = b;
        gfx::vk_entry_points.vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &layout.set_layouts[0]);
        shader.reflection.bindings.resize(1);
        shader.reflection.bindings[0].binding_class = gfx::spirv::BindingClass::support_buffer;
        // All four entries point at record 0 of the same ShaderInfo and differ only in their
        // binding number. They hold the address of the shader member, so a Draws must stay where
        // it was built and must not be copied or moved.
        for (uint32_t i = 0; i < 4; ++i) {
            LayoutBinding lb;
            lb.shader = &shader;
            lb.record = 0;
            lb.binding = i;
            lb.descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            lb.slot = 1;
            layout.bindings.push_back(lb);
        }
        // The global replay state now points into this object, and the frame points back at it.
        // Just one Draws can therefore be in use at a time, and the destructor has to undo the
        // link.
        frame.slot = &slot;
        frame.replay = &replay_state();
        replay_state().frame = &frame;
    }
    // Destroying a pool frees the sets taken from it, so no set is freed by itself. The frame
    // pointer is cleared because the replay state outlives this object.
    ~Draws() {
        gfx::Device& d = device();
        for (VkDescriptorPool p : slot.descriptor_pools)
            gfx::vk_entry_points.vkDestroyDescriptorPool(d.device, p, nullptr);
        gfx::vk_entry_points.vkDestroyDescriptorSetLayout(d.device, layout.set_layouts[0], nullptr);
        replay_state().frame = nullptr;
    }
    // A reset makes invalid every set handed out before it but keeps the pools, and index 0 puts
    // the slot back on its first pool. Callers must be done with the old sets.
    void reset_pools() {
        for (VkDescriptorPool p : slot.descriptor_pools)
            gfx::vk_entry_points.vkResetDescriptorPool(device().device, p, 0);
        slot.descriptor_pool_index = 0;
    }
};

void BM_BindResourcesCacheHits(benchmark::State& state) {
    Draws d;
    // The library may run this function several times, each with a new Draws whose pools die with
    // it, so a new generation starts first. The bind before the loop then pays for making the set,
    // and the loop repeats it with nothing changed.
    next_descriptor_generation();
    bind_resources(replay_state(), &d.layout, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(bind_resources(replay_state(), &d.layout, 0));
}
BENCHMARK(BM_BindResourcesCacheHits);

// The reference: a new set allocated and written for every draw.
void BM_AllocateAndWritePerDraw(benchmark::State& state) {
    Draws d;
    VkBuffer buffer = VK_NULL_HANDLE;
    {
        next_descriptor_generation();
        bind_resources(replay_state(), &d.layout, 0); // the dummy buffer, made
    }
    gfx::Buffer own;
    gfx::alloc_buffer(device(), 65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, gfx::BUFFER_DEVICE_LOCAL, own,
                      "bench");
    buffer = own.buffer;
    VkDescriptorBufferInfo infos[4];
    VkWriteDescriptorSet writes[4];
    // The writes are filled in once, each pointing at its entry in infos, so both arrays must
    // outlive the loop. Just dstSet changes per draw, which keeps this setup out of the measured
    // cost.
    for (uint32_t i = 0; i < 4; ++i) {
        infos[i] = {buffer, 0, 256};
        writes[i] = gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    uint64_t n = 0;
    for (auto _ : state) {
        // With the clock stopped, the pools are emptied on every 8192nd draw so that their number
        // stays bounded. The sets are never used by a submission, so there is no GPU work to wait
        // for before the reset.
        if (++n % 8192 == 0) {
            state.PauseTiming();
            d.reset_pools();
            state.ResumeTiming();
        }
        const VkDescriptorSet set = frame_descriptor_set(d.frame, d.layout.set_layouts[0]);
        for (auto& w : writes)
            w.dstSet = set;
        gfx::vk_entry_points.vkUpdateDescriptorSets(device().device, 4, writes, 0, nullptr);
    }
    gfx::free_buffer(device(), own);
}
BENCHMARK(BM_AllocateAndWritePerDraw);

void BM_EnsurePassKeep(benchmark::State& state) {
    Draws d;
    ReplayState& rs = replay_state();
    auto a = Ref<Texture>::adopt(new Texture), b = Ref<Texture>::adopt(new Texture);
    rs.colors[0].texture = a;
    rs.colors[1].texture = b;
    rs.color_count = 2;
    rs.pass.open = true;
    rs.pass.color_count = 2;
    // No Vulkan pass is begun here. The open pass is described by hand with describe_target on the
    // same targets that ensure_pass will compare, so the descriptions agree and the loop stays on
    // the keep path.
    rs.pass.colors[0] = describe_target(rs.colors[0]);
    rs.pass.colors[1] = describe_target(rs.colors[1]);
    rs.pass.depth = describe_target(rs.depth);
    rs.pass.width = rs.pass.height = 4096;
    for (auto _ : state)
        benchmark::DoNotOptimize(ensure_pass(replay_state(), false, false));
    // The replay state is global, so the made-up pass must not stay marked open for later users.
    // Clearing the targets also drops their references to the two textures.
    rs.pass = OpenPass{};
    rs.colors[0] = rs.colors[1] = RenderTarget{};
    rs.color_count = 0;
}
BENCHMARK(BM_EnsurePassKeep);

// The reference for both: a std::map lookup of a key of the same size.
template <size_t N> void map_lookup(benchmark::State& state) {
    std::map<std::array<uint32_t, N>, int> m;
    std::array<uint32_t, N> key{};
    for (uint32_t i = 0; i < 64; ++i) {
        // Keys differ in their first word, so a comparison of two different keys ends there, while
        // confirming the match runs through all N words. The key looked up below is the entry for
        // i = 37, with 37 first, 259 last and zeros between.
        key[0] = i;
        key[N - 1] = i * 7;
        m[key] = int(i);
    }
    key[0] = 37;
    key[N - 1] = 37 * 7;
    for (auto _ : state)
        benchmark::DoNotOptimize(m.find(key));
}
void BM_MapLookupPassKey(benchmark::State& state) {
    map_lookup<3 * 5>(state);
}
BENCHMARK(BM_MapLookupPassKey);

void BM_LastSamplerHit(benchmark::State& state) {
    device();
    SamplerKey k = default_sampler_key();
    k.min_filter = 5;
    k.mag_filter = 1;
    // The first lookup goes through the render thread, so a sampler that has to be made is made
    // there and outside the timing. The loop then asks for the same key from the benchmark thread.
    run_on_render_thread([&] { sampler_for(k); });
    for (auto _ : state)
        benchmark::DoNotOptimize(sampler_for(k));
}
BENCHMARK(BM_LastSamplerHit);

void BM_MapLookupSamplerKey(benchmark::State& state) {
    map_lookup<18>(state);
}
BENCHMARK(BM_MapLookupSamplerKey);

} // namespace

// A main of its own takes the place of BENCHMARK_MAIN because the samplers and the context have to
// go while the static device still exists.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    release_samplers();
    tear_down_gpu_context();
    return 0;
}
