/*
 * Runs recorded command lists against plain host memory and lets a test look at the result. A test
 * calls start, or start_textures in the derived fixture, before run, which records, submits and
 * waits, so that the block can be read straight afterwards. Teardown goes the other way round:
 * textures and render jobs first, then the pool, the back end and the device, and the block last.
 */
#pragma once
// The replay tests' fixtures: the back end on lavapipe with one pool over host memory, lists
// recorded, submitted and waited for; and textures in a texture memory pool for rows over images.
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_registry.h"
#include "gfx/nvn/passes/passes.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/replay/replay.h"
#include "gfx/nvn/replay/replay_utils.h"
#include "gfx/nvn/submit/cmd_barriers.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/staging_slice.h"
#include "gfx/nvn/textures/texture_barriers.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/support/gpu_support.h"
#include "gfx/support/texture_support.h"
#include "support/text_count.h"
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace replaytest {

using namespace zelk;
using namespace zelk::nvn;

constexpr uint64_t kPoolBytes = 0x10000;

class Replay : public gputest::GpuTest {
  protected:
    void SetUp() override {
        GpuTest::SetUp();
        // The size must be a multiple of the alignment for aligned_alloc; here both are 0x10000.
        block = static_cast<uint8_t*>(std::aligned_alloc(0x10000, kPoolBytes));
        // A known fill makes bytes no list wrote recognisable: u64_at gives 0x5555555555555555 for
        // them.
        std::memset(block, 0x55, kPoolBytes);
    }
    void TearDown() override {
        // The registry was given a bare pointer, so the pool leaves it before the reference is
        // dropped.
        if (pool) nvn::pool_registry_remove(pool.get());
        pool = {};
        GpuTest::TearDown();
        reset_replay_statics();
        // Freed only after the back end is down, since the pool's storage points into it.
        std::free(block);
    }
    // The back end and one pool over host memory.
    void start(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings = {}) {
        up(settings);
        reset_replay_statics();
        // A second start in one test changes the settings but keeps the pool and the block's
        // contents.
        if (!pool) {
            pool = Ref<MemoryPool>::adopt(new MemoryPool);
            // GPU and host addresses are the same, so base() plus an offset serves as a GPU
            // address in a list.
            pool->storage = pool->gpu_address = base();
            pool->size = kPoolBytes;
            pool_registry_insert(pool.get());
        }
    }
    uint64_t base() const { return reinterpret_cast<uint64_t>(block); }
    // Records a list, submits it and waits for it.
    void run(const std::function<void(CmdList&)>& write) {
        auto l = Ref<CmdList>::adopt(new CmdList());
        write(*l);
        std::vector<Ref<CmdList>> lists{l};
        const uint64_t serial = submit(lists);
        ASSERT_TRUE(wait_serial(serial));
    }
    // The offset may be unaligned but must not exceed kPoolBytes - 8, as nothing checks it.
    uint64_t u64_at(uint64_t offset) const {
        uint64_t v;
        std::memcpy(&v, block + offset, 8);
        return v;
    }
    uint8_t* block = nullptr;
    Ref<MemoryPool> pool;
};

// Rows over textures: their images are filled and read back by the replayed copies themselves.
class ReplayTextures : public Replay {
  protected:
    void start_textures() {
        nvn_test::install_procs();
        start();
        set_render_device(device.get());
        set_render_jobs_running(true);
        ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
    }
    // The render side is drained and loses its device while that device still exists;
    // Replay::TearDown releases it.
    void TearDown() override {
        textures.clear();
        drain_render_jobs();
        set_render_jobs_running(false);
        set_render_device(nullptr);
        nvn_test::call(c, "nvnMemoryPoolFinalize", {nvn_test::at(&tex_pool)});
        Replay::TearDown();
    }
    Texture* texture(int32_t w, int32_t h, int32_t format = 37, int32_t samples = 0) {
        // Each texture gets its own 0x10000 step: the first sits at 0x10000, the second at
        // 0x20000. The 1 MiB storage thus has room for fifteen, and one needing more than 0x10000
        // bytes would run into the next.
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000 * int64_t(textures.size() + 1), w, h, format,
                            samples ? 5 : 1);
        b.put(BuilderOffsets::samples, samples);
        nvn_test::GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        Texture* tex = nvn_test::texture_of(t);
        // The held reference also advances the offset of the next texture, which comes from the
        // list's size.
        textures.push_back(Ref<Texture>::share(tex));
        return tex;
    }
    GuestContext c{};
    nvn_test::Storage storage{1 << 20};
    nvn_test::GameStruct& tex_pool = nvn_test::G();
    std::vector<Ref<Texture>> textures;
};

} // namespace replaytest
