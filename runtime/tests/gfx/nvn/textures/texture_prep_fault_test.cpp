// A fault while a texture is prepared (its storage is not readable) fails that preparation and
// is counted as crashed; the process, the worker and the next texture's preparation go on.
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "gfx/nvn/textures/texture_prep_worker.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/vk_test_support.h"
#include "platform/vmem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace zelk::nvn;

namespace {

constexpr uint64_t kUnreadable = 0x5200000000ull;

// A 64x64 BC1 texture (prepared by untiling) over the given storage.
void describe(Texture& t, uint64_t address) {
    t.desc.target = kTarget2D;
    t.desc.width = t.desc.height = 64;
    t.desc.depth = 1;
    t.desc.levels = 1;
    t.desc.format = 66; // DXT1 / BC1 unorm
    t.format_row = nvn_format_info(t.desc.format);
    t.host_address = address;
    t.storage_size = compute_texture_layout(t.desc).storage_size;
}

} // namespace

TEST(TexturePrepFault, AFaultingPreparationFailsAloneAndIsCountedCrashed) {
    ASSERT_TRUE(zelk::platform::vmem_reserve(kUnreadable, 0x10000));
    const auto log = vktest::open_test_log();
    Texture bad, good;
    bad.id = 71;
    good.id = 72;
    describe(bad, kUnreadable);
    ASSERT_TRUE(bad.format_row && bad.format_row->bc);
    std::vector<uint8_t> storage(bad.storage_size, 0x5A);
    describe(good, reinterpret_cast<uint64_t>(storage.data()));

    PreparedTexture out;
    bool crashed = false;
    EXPECT_FALSE(bad.prepare(0, out, PrepPass{}, &crashed));
    EXPECT_TRUE(crashed);
    EXPECT_TRUE(out.crashed);
    EXPECT_EQ(out.error, "the preparation faulted");
    EXPECT_NE(
        vktest::log_text(log).find("texture 71: its preparation faulted (access violation at 0x5200000000)"),
        std::string::npos);
    PreparedTexture fine;
    EXPECT_TRUE(good.prepare(0, fine, PrepPass{}, &crashed));
    EXPECT_FALSE(crashed);
    EXPECT_EQ(fine.data, storage);

    // The same through a worker: the job ends counted as crashed, the next one is prepared.
    texprep_shutdown();
    gputest::ScopedSettings settings{{"nvn", "tex_prep_min_kb", "0"}, {"nvn", "tex_prep_threads", "1"}};
    struct Reset {
        ~Reset() { texprep_shutdown(); }
    } reset;
    ASSERT_TRUE(texprep_init());
    texprep::request(&bad, false);
    texprep::request(&good, false);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!texprep_ready(&good) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_TRUE(texprep_ready(&good));
    const texprep::Counters n = texprep::counters();
    EXPECT_EQ(n.crashed, 1u);
    EXPECT_EQ(n.failed, 0u);
    EXPECT_EQ(texprep::state_of(&bad), texprep::kNone) << "the render thread prepares it";
    texprep_shutdown();
    EXPECT_TRUE(zelk::platform::vmem_release(kUnreadable));
}
