// The window and window-builder entry points called through their thunks: the builder's getters,
// the texture and active counts, and the acquire that cycles over the active textures and
// fences the game's Sync.
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"
#include "support/log_capture.h"

#include "gfx/nvn/api/nvn_device.h"
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/output/picture/output_settings.h"

#include <cstring>

#include <gtest/gtest.h>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;

namespace {

struct GameTexture : Obj {
    GameTexture() : Obj(kTypeTexture) {}
};

} // namespace

TEST(WindowEntryPoints, BuilderGettersCountsAndTheAcquireOverActiveTexturesWithItsSync) {
    nvn_test::install_procs();
    GuestContext c{};
    GameStruct builder, window, device, textures[3];
    // The texture list in guest memory, as a game's is.
    auto* handles = reinterpret_cast<uint64_t*>(nvn_test::GuestArena::get().take(3 * 8, 8));
    for (int i = 0; i < 3; ++i) {
        attach_obj(at(&textures[i]), new GameTexture());
        handles[i] = at(&textures[i]);
    }
    auto call = [&](const char* name, std::initializer_list<uint64_t> args) {
        return nvn_test::call(c, name, args);
    };
    call("nvnWindowBuilderSetDefaults", {at(&builder)});
    call("nvnWindowBuilderSetDevice", {at(&builder), at(&device)});
    // A list outside guest memory (the runtime's own, or a count past the mapped bytes) is not
    // read: the builder keeps no texture, once said.
    {
        qorn_test::LogCapture log(zelk::LOG_WARN, qorn_test::LOG_CAPTURE_SYNC, "nvnwin");
        const uint64_t host_list[3] = {handles[0], handles[1], handles[2]};
        call("nvnWindowBuilderSetTextures", {at(&builder), 3, at(host_list)});
        EXPECT_EQ(call("nvnWindowBuilderGetTexture", {at(&builder), 0}), 0u);
        EXPECT_EQ(call("nvnWindowBuilderGetNumTextures", {at(&builder)}), 3u) << "the count is kept";
        call("nvnWindowBuilderSetTextures", {at(&builder), 3, at(handles) + (1ull << 30)});
        EXPECT_EQ(call("nvnWindowBuilderGetTexture", {at(&builder), 0}), 0u);
        EXPECT_EQ(log.count("nvnWindowBuilderSetTextures: the 3 texture pointers at 0x"), 1u) << log.text();
        EXPECT_TRUE(log.has("are not guest memory; the builder keeps none")) << log.text();
    }
    call("nvnWindowBuilderSetTextures", {at(&builder), 3, at(handles)});
    EXPECT_EQ(call("nvnWindowBuilderGetDevice", {at(&builder)}), at(&device));
    EXPECT_EQ(call("nvnWindowBuilderGetNumTextures", {at(&builder)}), 3u);
    struct Slot {
        int64_t index;
        uint64_t want;
    } slots[] = {{0, handles[0]}, {2, handles[2]}, {3, 0}, {4, 0}, {-1, 0}};
    for (const Slot& s : slots)
        EXPECT_EQ(call("nvnWindowBuilderGetTexture", {at(&builder), static_cast<uint64_t>(s.index)}), s.want)
            << s.index;
    EXPECT_EQ(call("nvnWindowBuilderGetNumActiveTextures", {at(&builder)}), 0u);
    call("nvnWindowBuilderSetNumActiveTextures", {at(&builder), 2});
    EXPECT_EQ(call("nvnWindowBuilderGetNumActiveTextures", {at(&builder)}), 2u);

    ASSERT_EQ(call("nvnWindowInitialize", {at(&window), at(&builder)}), 1u);
    EXPECT_EQ(call("nvnWindowGetNumTextures", {at(&window)}), 3u);
    EXPECT_EQ(call("nvnWindowGetNumActiveTextures", {at(&window)}), 2u);
    int32_t index = -1;
    std::vector<int32_t> order;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call("nvnWindowAcquireTexture", {at(&window), 0, at(&index)}), 0u);
        order.push_back(index);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 0})); // two active of three
    call("nvnWindowSetNumActiveTextures", {at(&window), 0});
    EXPECT_EQ(call("nvnWindowGetNumActiveTextures", {at(&window)}), 3u); // none stored: all of them
    order.clear();
    for (int i = 0; i < 3; ++i) {
        call("nvnWindowAcquireTexture", {at(&window), 0, at(&index)});
        order.push_back(index);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 0}));
    // A Sync given to the acquire is fenced at the latest submission's serial (no GPU context:
    // the standby counter, moved on by an empty submission).
    GameStruct sync, queue, queue_builder;
    call("nvnQueueBuilderSetDefaults", {at(&queue_builder)});
    ASSERT_EQ(call("nvnQueueInitialize", {at(&queue), at(&queue_builder)}), 1u);
    call("nvnQueueSubmitCommands", {at(&queue), 0, 0});
    ASSERT_EQ(call("nvnSyncInitialize", {at(&sync), at(&device)}), 1u);
    EXPECT_FALSE(handle_obj<Sync>(at(&sync))->fenced.load());
    EXPECT_EQ(call("nvnWindowAcquireTexture", {at(&window), at(&sync), at(&index)}), 0u);
    EXPECT_TRUE(handle_obj<Sync>(at(&sync))->fenced.load());
    EXPECT_GT(last_submitted_serial(), 0u);
    EXPECT_EQ(handle_obj<Sync>(at(&sync))->serial.load(), last_submitted_serial());
    call("nvnSyncFinalize", {at(&sync)});
    call("nvnQueueFinalize", {at(&queue)});
    // An invalid window answers zeros and acquires nothing.
    GameStruct none;
    EXPECT_EQ(call("nvnWindowGetNumTextures", {at(&none)}), 0u);
    EXPECT_EQ(call("nvnWindowGetNumActiveTextures", {at(&none)}), 0u);
    EXPECT_EQ(call("nvnWindowAcquireTexture", {at(&none), 0, at(&index)}), 1u);
    call("nvnWindowFinalize", {at(&window)});
    for (auto& t : textures)
        detach_obj(at(&t));
}

// The colour space and HDR metadata the game sets reach the picture output: from the builder
// when the window is made, then from each window setter; set-defaults forgets the builder's.
TEST(WindowEntryPoints, HdrMetadataFromTheBuilderAndTheWindowReachTheOutputState) {
    using zelk::gfx::get_output_state;
    nvn_test::install_procs();
    GuestContext c{};
    auto call = [&](const char* name, std::initializer_list<uint64_t> args) {
        return nvn_test::call(c, name, args);
    };
    GameStruct builder, window, plain_window;
    const float display[10] = {0.708f, 0.292f,  0.170f, 0.797f,  0.131f,
                               0.046f, 0.3127f, 0.329f, 1000.0f, 0.005f};
    const float content[2] = {1600.0f, 400.0f};
    call("nvnWindowBuilderSetDefaults", {at(&builder)});
    call("nvnWindowBuilderSetColorSpace", {at(&builder), 2});
    call("nvnWindowBuilderSetHdrDisplayMetadata", {at(&builder), at(display)});
    float back[10] = {};
    call("nvnWindowBuilderGetHdrDisplayMetadata", {at(&builder), at(back)});
    EXPECT_EQ(0, std::memcmp(back, display, sizeof display));
    const uint32_t changes = get_output_state().metadata_changes;
    ASSERT_EQ(call("nvnWindowInitialize", {at(&window), at(&builder)}), 1u);
    auto s = get_output_state();
    EXPECT_EQ(s.metadata_changes, changes + 1);
    EXPECT_EQ(s.window_colour_space, 2);
    EXPECT_FLOAT_EQ(s.window_display_max_nits, 1000.0f);

    call("nvnWindowSetHdrContentMetadata", {at(&window), at(content)});
    s = get_output_state();
    EXPECT_EQ(s.metadata_changes, changes + 2);
    EXPECT_FLOAT_EQ(s.content_max_cll, 1600.0f);
    EXPECT_FLOAT_EQ(s.content_max_fall, 400.0f);
    EXPECT_EQ(s.window_colour_space, 2); // kept: the setter passes no colour space
    const float brighter[10] = {0, 0, 0, 0, 0, 0, 0, 0, 4000.0f, 0};
    call("nvnWindowSetHdrDisplayMetadata", {at(&window), at(brighter)});
    EXPECT_FLOAT_EQ(get_output_state().window_display_max_nits, 4000.0f);
    float content_back[2] = {};
    call("nvnWindowGetHdrContentMetadata", {at(&window), at(content_back)});
    EXPECT_FLOAT_EQ(content_back[0], 1600.0f);

    // Set-defaults forgets the builder's HDR data: a window made from it publishes nothing.
    call("nvnWindowBuilderSetDefaults", {at(&builder)});
    const uint32_t before_plain = get_output_state().metadata_changes;
    ASSERT_EQ(call("nvnWindowInitialize", {at(&plain_window), at(&builder)}), 1u);
    EXPECT_EQ(get_output_state().metadata_changes, before_plain);
    call("nvnWindowFinalize", {at(&window)});
    call("nvnWindowFinalize", {at(&plain_window)});
}
