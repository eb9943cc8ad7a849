// The per-frame UI patches once every patch is done or gave up (each only tests its state),
// against an empty frame hook called the same way.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/log.h"
#include "guest/address_space.h"
#include "port/options_screen.h"
#include "port/port_options.h"
#include "port/system_menu.h"
#include "port/ui_patches.h"

namespace {

using namespace zelk;

void empty_hook(bool, double, void*) {}
void (*volatile g_hook)(bool, double, void*) = empty_hook;

// A game whose menus are set up but do not match: every patch gives up on its first frame.
void settle_patches() {
    static bool done = false;
    if (done) return;
    done = true;
    const uint64_t base = mem::alloc_kernel(0x2200000, 0x10000);
    const uint64_t wrong = base + 4;
    std::memcpy(reinterpret_cast<void*>(base + port::kSystemActionSlot), &wrong, 8);
    std::memcpy(reinterpret_cast<void*>(base + port::kDlcEntryClass + 25 * 8), &wrong, 8);
    std::memcpy(reinterpret_cast<void*>(base + port::kOptionsBuildPointer), &wrong, 8);
    port::install_system_menu(base, {});
    port::install_options_screen(base, true);
    port::install_title_dlc_entry(base, true);
    g_hook = port::run_ui_patches;
    g_hook(false, 1.0 / 60, nullptr);
    g_hook = empty_hook;
}

void BM_EmptyFrameHook(benchmark::State& state) {
    for (auto _ : state)
        g_hook(false, 1.0 / 60, nullptr);
}
BENCHMARK(BM_EmptyFrameHook);

void BM_UiPatchesSettled(benchmark::State& state) {
    settle_patches();
    void (*volatile hook)(bool, double, void*) = port::run_ui_patches;
    for (auto _ : state)
        hook(false, 1.0 / 60, nullptr);
}
BENCHMARK(BM_UiPatchesSettled);

} // namespace

BENCHMARK_MAIN();
