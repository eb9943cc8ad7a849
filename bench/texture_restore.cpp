// Restoring a demoted 2048x2048 RGBA8 texture of 12 levels (a new whole image, its content
// staged and copied again, the demoted image retired) against a plain staged upload of the same
// bytes into the existing image, on lavapipe with the GPU back end up. Each restore is preceded
// by an untimed demotion.
#include "bench_device.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/staging.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/support/texture_support.h"
#include "gfx/vulkan/vk_device.h"

#include <benchmark/benchmark.h>

using namespace zelk;
using namespace zelk::nvn;

namespace {

// Times work that runs in render jobs on one real texture, created through the same builder and
// pool steps a game would take. setup() prepares device, jobs, pool and texture once, and both
// benchmarks share the result. Each iteration leaves the texture with its content in place, which
// is the state the next one starts from. The texture pointer is set only when the whole setup
// succeeded, so a null there makes the benchmarks skip with an error.
struct Setup {
    std::unique_ptr<gfx::Device> device;
    GuestContext c{};
    Texture* texture = nullptr;
};

// A step that fails returns early with texture still null. The Setup is never freed, so the device
// lasts until the process ends.
Setup& setup() {
    static Setup* s = [] {
        auto* r = new Setup;
        gfx::DeviceOptions options;
        options.headless = 1;
        std::string reason;
        r->device = bench::create_device(options, &reason);
        // The null test comes first, so bring_up is never given a missing device.
        if (!r->device || !bring_up(r->device.get(), nullptr, nullptr, false)) return r;
        set_render_device(r->device.get());
        set_render_jobs_running(true);
        nvn_test::install_procs();
        // Static because the texture's bytes are read again by later uploads, long after this
        // lambda has returned. The texels need about 21.3 MiB: 2048 x 2048 x 4 = 16 MiB for the
        // top level and a third more for the rest.
        static nvn_test::Storage storage(24u << 20);
        nvn_test::GameStruct& pool = nvn_test::G();
        if (nvn_test::make_pool(r->c, pool, storage, nvn_test::kUncached) != 1) return r;
        nvn_test::Builder b(nvn_test::at(&pool), 0, 2048, 2048);
        // 12 levels are the full chain from 2048 down to 1.
        b.put(BuilderOffsets::levels, 12);
        nvn_test::GameStruct& t = nvn_test::G();
        if (nvn_test::init_texture(r->c, t, b) != 1) return r;
        Texture* tex = nvn_test::texture_of(t);
        // Fills the texture with a repeatable, scattered pattern from bits 24 to 31 of the
        // product: i = 0 gives 0, i = 1 gives 158, i = 2 gives 60.
        for (uint64_t i = 0; i < tex->storage_size; ++i)
            storage.bytes[i] = uint8_t((i * 2654435761u) >> 24);
        wait_serial(submit_and_wait([tex](Frame& f) {
            // The GPU side has to exist before content can be copied into it, so the order of
            // these two calls matters.
            ensure_texture_gpu(tex);
            ensure_texture_content(tex, f);
        }));
        if (tex->gpu && tex->gpu->content_valid) r->texture = tex;
        return r;
    }();
    return *s;
}

void BM_RestoreTexture(benchmark::State& state) {
    Setup& s = setup();
    if (!s.texture) {
        state.SkipWithError("no lavapipe texture");
        return;
    }
    Texture* t = s.texture;
    for (auto _ : state) {
        state.PauseTiming();
        wait_serial(submit_and_wait([t](Frame& f) { tex_demote(*t, *t->gpu, f); }));
        // Finishing before the clock resumes keeps the demotion's remaining work out of the
        // restore time.
        finish();
        state.ResumeTiming();
        wait_serial(submit_and_wait([t](Frame& f) { restore_texture(*t, f); }));
        finish();
    }
    // Both benchmarks count byte_size per iteration, so the rates compare a restore and an upload
    // of equal size.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t->gpu->byte_size));
}

void BM_StagedUpload(benchmark::State& state) {
    Setup& s = setup();
    if (!s.texture) {
        state.SkipWithError("no lavapipe texture");
        return;
    }
    Texture* t = s.texture;
    for (auto _ : state) {
        // The content is already valid here, so the texture is first reported as written;
        // otherwise ensure_texture_content would have no reason to copy again.
        texture_written(t);
        wait_serial(submit_and_wait([t](Frame& f) { ensure_texture_content(t, f); }));
        finish();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t->gpu->byte_size));
}

} // namespace

// Wall time is used because lavapipe renders on its own threads, whose work the calling thread's
// CPU time would miss. The minimum of 2 seconds collects more iterations of these slow steps.
BENCHMARK(BM_RestoreTexture)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StagedUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK_MAIN();
