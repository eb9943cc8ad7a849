#pragma once
// Loading-screen defragmentation on the render thread: while the game shows a loading screen,
// passes move texture images out of sparsely used blocks of the movable-texture pools so that
// whole blocks go back to the driver; each pass waits for its copies before the old images
// go; one report line a run. And the test driver that moves textures every present.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {
struct Allocation;
}

namespace zelk::nvn {
class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

struct DefragMove {
    gfx::Allocation* source = nullptr;
    gfx::Allocation* destination = nullptr;
    gpu::TexGpu* owner = nullptr; // the source allocation's user data
    uint64_t size = 0;
    uint8_t ignore = 0;
};

// Textures moved, bytes moved, moves not done, passes, blocks freed, bytes freed.
struct DefragCounters {
    uint64_t moved = 0, bytes_moved = 0, not_moved = 0, passes = 0, blocks_freed = 0, bytes_freed = 0;
};

// What a pass leaves to destroy once the submission that copied has completed.
struct DefragPendingObjects {
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
};

// The device's side of defragmentation; a test puts recording doubles in its place.
struct DefragDevice {
    std::function<bool()> enabled;
    std::function<bool()> active;
    std::function<bool(uint64_t max_bytes, uint32_t max_moves, std::vector<DefragMove>& out)> begin_pass;
    std::function<void(std::vector<DefragMove>& moves)> end_pass;
    std::function<void()> stop;
    std::function<uint64_t(uint64_t* total)> reclaimable; // under the device's pool lock
    std::function<DefragCounters()> take_stats;
    std::function<bool(Texture&, gpu::TexGpu&, Frame&, DefragMove&, DefragPendingObjects&)> move_texture;
    std::function<bool(const gpu::TexGpu*, const gfx::Allocation*)> owns; // still live and owning it
    std::function<void(DefragPendingObjects&)> destroy_pending;
    std::function<uint64_t()> completed_serial;
};
// The render device's operations.
DefragDevice device_defrag_ops();
void set_defrag_device(const DefragDevice& ops);
// Back to the device's operations with the run and the settings forgotten.
void reset_defrag_for_tests();

// Reclaimable bytes of the movable-texture pools, and their block bytes in *total.
uint64_t defrag_measure(uint64_t* total);
void defrag_finish(const char* reason);

void defrag_on_loading_screen(Frame& frame);
// The back end's tear-down, once the GPU has finished every submission and before the textures'
// images go: a pass still waiting for its copies ends as a completed one would, so that its old
// images and views, and the images whose free waited for it, go while the device lives.
void end_defrag_pass_at_tear_down();
void defrag_test_moves_tick(Frame& frame);

struct DefragRunFacts {
    bool active = false, done = false, over_the_mark = false, pending = false;
    uint32_t loading_screen = 0, passes = 0;
    std::string reason;
};
DefragRunFacts defrag_run_facts();

} // namespace zelk::nvn
