// The settings pages' costs per frame (CPU): building the Debug tab (the 300-point graph and the
// phase table) against building ImGui's own demo window in the same context; and the Output
// size list kept for an unchanged monitor against a rebuild every frame.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "diag/frame_time.h"
#include "gfx/overlay/overlay.h"
#include "support/headless_ui.h"
#include "support/ui_host_double.h"
#include "ui/menu_pages.h"
#include "ui/page_values.h"

using namespace zelk;

namespace {

struct Context {
    ImGuiContext* ctx = qorn_test::make_headless_ui(nullptr);
    Context() {
        ImGui::GetIO().ConfigFlags = 0; // no key map here: no keyboard navigation
        // 300 presented frames for the graph.
        for (uint64_t i = 0; i < 302; ++i)
            diag::record_present(i * 16666667ull * diag::frame_clock_frequency() / 1000000000ull);
    }
    ~Context() { ImGui::DestroyContext(ctx); }
    template <class F> void frame(F draw) {
        ImGui::GetIO().DeltaTime = 1.0f / 60;
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(1100, 630));
        draw();
        ImGui::Render();
    }
};

void BM_DebugTab(benchmark::State& state) {
    Context c;
    qorn_test::UiHostDouble host;
    for (auto _ : state)
        c.frame([&] {
            ImGui::Begin("Debug");
            ui::draw_debug_page(host, nullptr);
            ImGui::End();
        });
}
BENCHMARK(BM_DebugTab);

void BM_DemoWindow(benchmark::State& state) {
    Context c;
    for (auto _ : state)
        c.frame([] { ImGui::ShowDemoWindow(); });
}
BENCHMARK(BM_DemoWindow);

void BM_OutputSizeListKept(benchmark::State& state) {
    ui::OutputSizeList list;
    for (auto _ : state) {
        ui::build_output_size_list(list, 3440, 1440);
        benchmark::DoNotOptimize(list.label_ptrs.data());
    }
}
BENCHMARK(BM_OutputSizeListKept);

void BM_OutputSizeListRebuilt(benchmark::State& state) {
    ui::OutputSizeList list;
    for (auto _ : state) {
        list.built_for.clear(); // a monitor change every frame
        ui::build_output_size_list(list, 3440, 1440);
        benchmark::DoNotOptimize(list.label_ptrs.data());
    }
}
BENCHMARK(BM_OutputSizeListRebuilt);

} // namespace

BENCHMARK_MAIN();
