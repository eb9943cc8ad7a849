// Small replay utilities (view requests, format twins, settle test, cross-checks).
#include "gfx/nvn/replay/replay_utils.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/loading_state.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/vulkan/vk_device.h"
#include "guest/memory_regions.h"

#include <algorithm>
#include <cstring>

namespace zelk::nvn {
namespace {

// Integer vertex formats and their scaled twins (unsigned, signed).
constexpr uint32_t kTwins[][2] = {
    {VK_FORMAT_R8_UINT, VK_FORMAT_R8_USCALED},
    {VK_FORMAT_R8_SINT, VK_FORMAT_R8_SSCALED},
    {VK_FORMAT_R8G8_UINT, VK_FORMAT_R8G8_USCALED},
    {VK_FORMAT_R8G8_SINT, VK_FORMAT_R8G8_SSCALED},
    {VK_FORMAT_R8G8B8_UINT, VK_FORMAT_R8G8B8_USCALED},
    {VK_FORMAT_R8G8B8_SINT, VK_FORMAT_R8G8B8_SSCALED},
    {VK_FORMAT_R8G8B8A8_UINT, VK_FORMAT_R8G8B8A8_USCALED},
    {VK_FORMAT_R8G8B8A8_SINT, VK_FORMAT_R8G8B8A8_SSCALED},
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, VK_FORMAT_A2B10G10R10_USCALED_PACK32},
    {VK_FORMAT_A2B10G10R10_SINT_PACK32, VK_FORMAT_A2B10G10R10_SSCALED_PACK32},
    {VK_FORMAT_R16_UINT, VK_FORMAT_R16_USCALED},
    {VK_FORMAT_R16_SINT, VK_FORMAT_R16_SSCALED},
    {VK_FORMAT_R16G16_UINT, VK_FORMAT_R16G16_USCALED},
    {VK_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SSCALED},
    {VK_FORMAT_R16G16B16_UINT, VK_FORMAT_R16G16B16_USCALED},
    {VK_FORMAT_R16G16B16_SINT, VK_FORMAT_R16G16B16_SSCALED},
    {VK_FORMAT_R16G16B16A16_UINT, VK_FORMAT_R16G16B16A16_USCALED},
    {VK_FORMAT_R16G16B16A16_SINT, VK_FORMAT_R16G16B16A16_SSCALED},
};

// Multisample arrays share the 2D array view because Vulkan keeps the sample count in the image,
// not in the view type. A target not listed here becomes a plain 2D view.
VkImageViewType view_type_for(int32_t target) {
    switch (target) {
    case kTarget1D:
        return VK_IMAGE_VIEW_TYPE_1D;
    case kTarget1DArray:
        return VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    case kTarget3D:
        return VK_IMAGE_VIEW_TYPE_3D;
    case kTarget2DArray:
    case kTarget2DMultisampleArray:
        return VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    case kTargetCubeMap:
        return VK_IMAGE_VIEW_TYPE_CUBE;
    case kTargetCubeMapArray:
        return VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    default:
        return VK_IMAGE_VIEW_TYPE_2D;
    }
}

// The NVN values 0 to 5 sit one below Vulkan's: 0 becomes ZERO (1), 2 becomes R (3) and 5 becomes
// A (6). A value outside that range is counted as a replay error and read as identity, which
// leaves the component in its own place.
VkComponentSwizzle swizzle_of(int32_t nvn) {
    if (nvn >= 0 && nvn <= 5) return VkComponentSwizzle(nvn + 1);
    count_replay_error();
    return VK_COMPONENT_SWIZZLE_IDENTITY;
}

// Plain integers without lock or atomics, so the reports have to come from one thread at a time.
uint64_t g_checks = 0, g_mismatches = 0;

} // namespace

// Starts from the texture's own description and lets the target's view replace it group by group,
// each under its own has_ flag.
void target_view_request(ViewRequest& out, const TextureDesc& desc, const TargetDesc& target) {
    // Without this reset, values left in out by an earlier request would survive wherever the view
    // sets nothing.
    out.base_level = out.level_count = out.base_layer = out.layer_count = out.format = 0;
    out.type = view_type_for(desc.target);
    int32_t sw[4] = {desc.swizzle[0], desc.swizzle[1], desc.swizzle[2], desc.swizzle[3]};
    int32_t ds_mode = desc.depth_stencil_mode;
    if (target.has_view) {
        const TextureViewDesc& v = target.view;
        if (v.has_levels) {
            out.base_level = uint32_t(v.base_level);
            out.level_count = uint32_t(v.num_levels);
        }
        if (v.has_layers) {
            out.base_layer = uint32_t(v.min_layer);
            out.layer_count = uint32_t(v.num_layers);
        }
        // The format stays 0 when the number is outside 1 to 156, has no row, or finds a row that
        // belongs to another format.
        if (v.has_format && v.format >= 1 && v.format <= 156) {
            const NvnFormatInfo* row = nvn_format_info(int32_t(v.format));
            if (row && row->nvn_format == v.format) out.format = row->vk_format;
        }
        if (v.has_swizzle) {
            sw[0] = int32_t(v.swizzle_r);
            sw[1] = int32_t(v.swizzle_g);
            sw[2] = int32_t(v.swizzle_b);
            sw[3] = int32_t(v.swizzle_a);
        }
        if (v.has_depth_stencil_mode) ds_mode = int32_t(v.depth_stencil_mode);
    }
    // Converted only after the view had its say, so a bad swizzle in the description that the view
    // replaces is not counted as an error.
    out.swizzle = {swizzle_of(sw[0]), swizzle_of(sw[1]), swizzle_of(sw[2]), swizzle_of(sw[3])};
    // The flag is inverted: mode 0 gives 1, any other mode gives 0.
    out.depth_stencil_mode = ds_mode == 0 ? 1 : 0;
}

// A format without a twin comes back as it went in with changed false: R8_UINT gives R8_USCALED
// and true, while R32_UINT stays, since Vulkan has no scaled 32-bit formats.
TwinFormat scaled_twin_format(uint32_t vk_format) {
    for (const auto& row : kTwins)
        if (row[0] == vk_format) return {row[1], true};
    return {vk_format, false};
}
uint32_t scaled_twin_format_plain(uint32_t vk_format) {
    return scaled_twin_format(vk_format).format;
}

bool settled_after(uint64_t n, bool loading, uint64_t end_present, uint64_t present) {
    if (loading) return false;
    // The subtraction relies on unsigned wrap: an end_present of 0 becomes the largest uint64_t
    // and passes for any present. It also keeps the next line from wrapping, which is reached only
    // with end_present <= present. With n = 30 and end_present = 100, present 129 is not settled
    // and 130 is.
    if (end_present - 1 >= present) return true; // no loading screen ended yet, or it ended ahead
    return present - end_present >= n;
}

bool settled_after_load(uint64_t n) {
    return settled_after(n, nvn::pacing_off_for_loading(), nvn::loading_end_present(), present_count());
}

int32_t texture_nonzero_percent(const Texture* t) {
    if (!t || !t->host_address || !t->storage_size) return -1;
    // Whole words only: storage under 8 bytes gives 0 words and so -1, and a tail shorter than 8
    // bytes is not looked at.
    const uint64_t words = std::min<uint64_t>(t->storage_size, 16ull << 20) / 8;
    // The whole range is tested before the first read, because the loop reads guest memory
    // directly and an unmapped page would fault.
    if (!words || !mem::guest_range_mapped(t->host_address, words * 8)) return -1;
    uint64_t nonzero = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(t->host_address);
    for (uint64_t i = 0; i < words; ++i) {
        uint64_t w;
        // memcpy keeps the read valid whatever the alignment of the storage address.
        std::memcpy(&w, p + 8 * i, 8);
        nonzero += w != 0;
    }
    // Rounds down, so 0 can also mean a few non-zero words: 20,000 of 2,097,152 still gives 0.
    return int32_t(nonzero * 100 / words);
}

bool rt_check_on() {
    // The function static is filled on the first call, so a later change of the setting has no
    // effect in this run.
    static const bool on = get_bool("nvn", "rt_check", false);
    return on;
}

void rt_check_report(bool ok, const char* label) {
    ++g_checks;
    if (ok) return;
    // Only the first 20 mismatches are logged, but the counter goes on rising so that the total
    // stays right.
    if (g_mismatches++ < 20) log_message(LOG_WARN, "nvn.rtcheck", "mismatch: %s", label);
}
uint64_t rt_check_count() {
    return g_checks;
}
uint64_t rt_check_mismatches() {
    return g_mismatches;
}

// Relaxed stores order nothing for other threads, so whoever shares the block must publish it with
// its own synchronisation after this returns.
void init_write_watch_block(WriteWatchBlock& block) {
    for (auto& s : block.slots)
        s.store(0, std::memory_order_relaxed);
    block.count.store(0, std::memory_order_relaxed);
    block.next.store(nullptr, std::memory_order_relaxed);
}

} // namespace zelk::nvn
