// The texture statistics registered for the metrics and the hitch line: the registry gauges
// follow textures coming and going, the GPU counters appear on the hitch line (the compile level
// as a level), and the compute memo's binding key changes with each view parameter it names.
#include "diag/frame_time.h"
#include "gfx/nvn/bind/texture_resolution.h"
#include "gfx/nvn/textures/texture_stats.h"
#include "gfx/support/texture_support.h"

#include "support/gauges.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk::nvn;
using namespace nvn_test;

// Each check is against a baseline read before the textures exist, so textures registered
// elsewhere in the process do not disturb it. The second registration call must add nothing; the
// count of one entry per hitch counter name further down depends on that.
TEST(TextureStats, RegistryGaugesFollowTexturesAndTheHitchLineGetsTheGpuCounters) {
    install_procs();
    register_texture_gauges();
    register_texture_gauges(); // once per process
    GuestContext c{};
    Storage s(1 << 20);
    GameStruct& pool = G();
    ASSERT_EQ(make_pool(c, pool, s, kUncached), 1u);
    GameStruct& vb = G();
    call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&vb)});
    // The virtual pool gets a size of 1 MiB but a null storage address, so a texture in it has no
    // memory address to be registered under.
    call(c, "nvnMemoryPoolBuilderSetStorage", {at(&vb), 0, 1ull << 20});
    call(c, "nvnMemoryPoolBuilderSetFlags", {at(&vb), zelk::nvn::kPoolFlagVirtual});
    GameStruct& virt = G();
    ASSERT_EQ(call(c, "nvnMemoryPoolInitialize", {at(&virt), at(&vb)}), 1u);

    // The fallback of -1 tells a gauge nobody registered from one that reads zero, which is why
    // the baselines must be at least 0.
    const int64_t addressed = qorn_test::gauge("nvn.texture_registry", -1);
    const int64_t in_virtual = qorn_test::gauge("nvn.texture_registry.virtual", -1);
    ASSERT_GE(addressed, 0);
    ASSERT_GE(in_virtual, 0);
    EXPECT_EQ(qorn_test::gauge("nvn.texture_registry.overflow", -1), 0);
    EXPECT_EQ(qorn_test::gauge("nvn.split_submits", -1), 0) << "no GPU context";
    GameStruct &a = G(), &b = G(), &v = G();
    ASSERT_EQ(init_texture(c, a, Builder(at(&pool), 0, 64, 64)), 1u);
    ASSERT_EQ(init_texture(c, b, Builder(at(&pool), 0x10000, 64, 64)), 1u);
    ASSERT_EQ(init_texture(c, v, Builder(at(&virt), 0, 64, 64)), 1u);
    // Of the three textures, a and b lie in real memory and count in the first gauge, while v
    // counts in the virtual one alone. The two gauges do not overlap, so finalizing a and v takes
    // one from each.
    EXPECT_EQ(qorn_test::gauge("nvn.texture_registry", -1), addressed + 2);
    EXPECT_EQ(qorn_test::gauge("nvn.texture_registry.virtual", -1), in_virtual + 1);
    finalize_texture(c, a);
    finalize_texture(c, v);
    EXPECT_EQ(qorn_test::gauge("nvn.texture_registry", -1), addressed + 1);
    EXPECT_EQ(qorn_test::gauge("nvn.texture_registry.virtual", -1), in_virtual);
    finalize_texture(c, b);
    for (const char* name : {"nvn.tex.astc_mb", "nvn.tex.idle_3600"})
        EXPECT_EQ(qorn_test::gauge(name, -1), 0) << name << ": registered, zero without a GPU context";

    // A hitch counter supplies one of two functions: a running total, or a level that reads the
    // present value. The flag says which one must be set, and the other must then be null.
    struct Want {
        const char* name;
        bool level;
    } wants[] = {{"pipelines_created", false},
                 {"texture_uploads", false},
                 {"texture_upload_kb", false},
                 {"bc7_transcodes", false},
                 {"pipeline_compiles_in_flight", true}};
    const size_t n = zelk::diag::hitch_counter_count();
    const zelk::diag::HitchCounter* table = zelk::diag::hitch_counters();
    for (const Want& w : wants) {
        size_t found = 0;
        for (size_t i = 0; i < n; ++i) {
            // A nonzero strcmp means the names differ, so the entry is passed over.
            if (std::strcmp(table[i].name, w.name)) continue;
            ++found;
            EXPECT_EQ(table[i].level != nullptr, w.level) << w.name;
            EXPECT_EQ(table[i].total != nullptr, !w.level) << w.name;
            // Calls whichever function the entry has; with no GPU work done, both kinds read 0.
            EXPECT_EQ((table[i].level ? table[i].level : table[i].total)(), 0) << w.name;
        }
        EXPECT_EQ(found, 1u) << w.name;
    }
    call(c, "nvnMemoryPoolFinalize", {at(&virt)});
    call(c, "nvnMemoryPoolFinalize", {at(&pool)});
}

TEST(TextureStats, BindingKeysNameTheViewParametersTheMemoCompares) {
    std::vector<uint64_t> key;
    // A null texture still gives a key of the full five words, with -1 in the image's place, so
    // that an empty binding compares like a bound one.
    texture_binding_key(key, nullptr, false, default_view());
    ASSERT_EQ(key.size(), 5u);
    EXPECT_EQ(key[0], 0u);
    EXPECT_EQ(key[1], 0u);
    EXPECT_EQ(int64_t(key[2]), -1) << "no image";
    EXPECT_EQ(key[3], 0u);

    const TextureViewDesc base = default_view();
    const uint64_t plain = view_parameters_hash(true, base);
    // Equal parameters must hash alike on repeated calls, or the memo would never find its earlier
    // entry.
    EXPECT_EQ(view_parameters_hash(true, base), plain);
    EXPECT_NE(view_parameters_hash(false, base), plain) << "the view kind";
    // Each row changes one field of the base view. The values 0x100 and 0x1000000 have a zero low
    // byte, so a hash that took in the low byte alone would read both counts as 0. The last two
    // rows pin the opposite: views that differ just in swizzle or depth-stencil mode hash alike.
    struct Change {
        const char* what;
        void (*apply)(TextureViewDesc&);
        bool changes;
    } changes[] = {
        {"has levels", [](TextureViewDesc& v) { v.has_levels = 1; }, true},
        {"base level", [](TextureViewDesc& v) { v.base_level = 1; }, true},
        {"level count", [](TextureViewDesc& v) { v.num_levels = 0x100; }, true}, // its second byte
        {"has layers", [](TextureViewDesc& v) { v.has_layers = 1; }, true},
        {"base layer", [](TextureViewDesc& v) { v.min_layer = 3; }, true},
        {"layer count", [](TextureViewDesc& v) { v.num_layers = 0x1000000; }, true}, // its top byte
        {"has format", [](TextureViewDesc& v) { v.has_format = 1; }, true},
        {"format", [](TextureViewDesc& v) { v.format = 37; }, true},
        {"has target", [](TextureViewDesc& v) { v.has_target = 1; }, true},
        {"target", [](TextureViewDesc& v) { v.target = 8; }, true},
        {"swizzle (not compared)", [](TextureViewDesc& v) { v.swizzle_r = 5; }, false},
        {"depth-stencil mode (not compared)", [](TextureViewDesc& v) { v.depth_stencil_mode = 1; }, false},
    };
    for (const Change& c : changes) {
        // A fresh copy for each row keeps one change from hiding behind another.
        TextureViewDesc v = base;
        c.apply(v);
        EXPECT_EQ(view_parameters_hash(true, v) != plain, c.changes) << c.what;
    }
}
