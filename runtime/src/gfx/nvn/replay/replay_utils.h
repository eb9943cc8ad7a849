#pragma once
// Small functions of the replay that other parts call by name: the render area the viewports
// imply, a render target's view request, the scaled twins of integer vertex formats, the
// settled-after-loading test, storage statistics of a texture, the runtime cross-check reports
// and the named GPU marks.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/textures/texture_views.h"

#include <atomic>
#include <cstdint>

namespace zelk::nvn {

struct ReplayState;

class Texture;
struct TextureDesc;

struct Extent2 {
    uint32_t width = 0, height = 0;
};
// The render area the bound viewports reach, capped by the device's framebuffer limits.
Extent2 viewport_extent(const ReplayState& rs);
Extent2 viewport_extent_of(const float (*viewports)[4], uint32_t count, uint32_t max_width,
                           uint32_t max_height);

// The view of a render target's image as the upscaling steps ask for it.
void target_view_request(ViewRequest& out, const TextureDesc& desc, const TargetDesc& target);

struct TwinFormat {
    uint32_t format;
    bool changed;
};
TwinFormat scaled_twin_format(uint32_t vk_format);
uint32_t scaled_twin_format_plain(uint32_t vk_format);

// False while loading; true before any loading screen ended, else once n presents passed.
bool settled_after_load(uint64_t n);
bool settled_after(uint64_t n, bool loading, uint64_t end_present, uint64_t present);

// Percentage of non-zero 8-byte words in the first 16 MiB of the texture's storage; -1 without
// readable storage.
int32_t texture_nonzero_percent(const Texture* texture);

// [nvn] rt_check, read once, and the report of one comparison.
bool rt_check_on();
void rt_check_report(bool ok, const char* label);
uint64_t rt_check_count();
uint64_t rt_check_mismatches();

// A labelled GPU timestamp into the current frame when timestamp queries are on.
void gpu_mark(ReplayState& rs, const char* label);

// The write-watch page block: 256 slots, a counter and the next block.
struct WriteWatchBlock {
    std::atomic<uint64_t> slots[256];
    std::atomic<uint64_t> count;
    std::atomic<WriteWatchBlock*> next;
};
void init_write_watch_block(WriteWatchBlock& block);

} // namespace zelk::nvn
