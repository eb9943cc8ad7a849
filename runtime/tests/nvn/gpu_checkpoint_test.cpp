// GPU checkpoints are decided once per process: lavapipe offers neither driver mechanism, so
// turning them on gives the warning, once, and they stay off.
#include "gpu_support.h"

using namespace gputest;

namespace {

class NvnGpuCheckpoints : public GpuTest {};

TEST_F(NvnGpuCheckpoints, NeitherExtensionMeansOffWithOneWarning) {
    up({{"gfx", "gpu_checkpoints", "TRUE"}});
    tear_down();
    up({{"gfx", "gpu_checkpoints", "all"}});
    EXPECT_FALSE(gpu_checkpoints_on());
    const std::string text = log_text();
    const std::string warning =
        "[gfx] gpu_checkpoints is on, but this driver offers neither VK_NV_device_diagnostic_checkpoints nor VK_AMD_buffer_marker: off";
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "logged once";
    gpu_checkpoint(VK_NULL_HANDLE, 100, "x", nullptr, nullptr); // off: records nothing
    EXPECT_EQ(checkpoint_count(), 0u);
}

} // namespace
