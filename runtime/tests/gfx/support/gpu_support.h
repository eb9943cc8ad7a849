#pragma once
// The GPU back end's tests: a lavapipe device with validation (synchronization validation on),
// the back end brought up on it, settings changed through the runtime, and small Vulkan jobs.
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/process.h"

#include "gfx/nvn/textures/astc_policy.h"
#include "gfx/nvn/textures/texture_barriers.h"

#include <initializer_list>
#include <utility>

namespace gputest {

using namespace zelk;
using namespace zelk::nvn;

inline void set_setting(const char* section, const char* key, const char* value) {
    const std::string name = env_name_for(section, key);
    if (value)
        platform::set_env(name.c_str(), value);
    else
        platform::unset_env(name.c_str());
    invalidate_setting_cache();
}

// ASTC images stored as BC7 for the life of a fixture: on lavapipe's small heap the policy would
// store opaque ASTC as BC1 (the content test covers that); the decision is taken again after.
struct AstcAsBc7 {
    AstcAsBc7() {
        set_setting("gfx", "astc_bc", "bc7");
        forget_astc_bc_decision();
    }
    ~AstcAsBc7() {
        set_setting("gfx", "astc_bc", nullptr);
        forget_astc_bc_decision();
    }
};

// Sets the settings for a scope and takes them away at its end.
struct ScopedSettings {
    std::vector<std::pair<std::string, std::string>> keys;
    ScopedSettings(std::initializer_list<std::tuple<const char*, const char*, const char*>> list) {
        for (auto& [s, k, v] : list) {
            keys.emplace_back(s, k);
            set_setting(s, k, v);
        }
    }
    ~ScopedSettings() {
        for (auto& [s, k] : keys)
            set_setting(s.c_str(), k.c_str(), nullptr);
    }
};

// A device with validation, and the back end on it for the test's length.
class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override { log = vktest::open_test_log(); }
    // Brings the back end up under the given settings (they stay for the test).
    void up(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings = {}) {
        scoped.reset();
        scoped = std::make_unique<ScopedSettings>(settings);
        if (!device) device = vktest::make_device();
        ASSERT_TRUE(device);
        ASSERT_TRUE(bring_up(device.get(), nullptr, nullptr, false));
        // What the back end's start fills in besides the bring-up.
        nvn::set_transfer_pass_end(nvn::end_pass_for_transfer);
    }
    void TearDown() override {
        tear_down_gpu_context();
        if (device) {
            const gfx::ValidationStats v = gfx::validation_stats(*device);
            EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
            for (const char* g : {"nvn.deferred_destroy", "nvn.render_queue"})
                EXPECT_EQ(vktest::gauge(g), 0) << g;
            if (buffer.buffer) gfx::free_buffer(*device, buffer);
            vktest::release(device);
        }
        scoped.reset();
    }
    std::string log_text() { return vktest::log_text(log); }

    // A small buffer the jobs fill; each job orders itself after the one before.
    gfx::Buffer& target() {
        if (!buffer.buffer) {
            EXPECT_EQ(gfx::alloc_buffer(*device, 4096,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                        gfx::BUFFER_DEVICE_LOCAL, buffer, "test target"),
                      0);
        }
        return buffer;
    }
    SubmitJob fill_job(uint32_t value) {
        VkBuffer b = target().buffer;
        return [b, value](Frame& f) { fill(f.cmd, b, value); };
    }
    static void fill(VkCommandBuffer cmd, VkBuffer b, uint32_t value) {
        auto& vk = gfx::vk_entry_points;
        VkMemoryBarrier2 mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        di.memoryBarrierCount = 1;
        di.pMemoryBarriers = &mb;
        vk.vkCmdPipelineBarrier2(cmd, &di);
        vk.vkCmdFillBuffer(cmd, b, 0, 4096, value);
        vk.vkCmdPipelineBarrier2(cmd, &di);
    }

    std::filesystem::path log;
    std::unique_ptr<gfx::Device> device;
    std::unique_ptr<ScopedSettings> scoped;
    gfx::Buffer buffer;
};

// A global barrier between all commands and the host, both ways (test recordings that read
// back or follow host writes).
inline void host_memory_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 mb = zelk::gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_2_HOST_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    VkDependencyInfo di = zelk::gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    zelk::gfx::vk_entry_points.vkCmdPipelineBarrier2(cmd, &di);
}

} // namespace gputest
