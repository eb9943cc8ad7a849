/*
 * Makes a Vulkan buffer view over the bytes of a texture so that a shader can address them as
 * texels. The format is chosen first, from the view, the texture or the shader, and fitted to the
 * shader's numeric type; then it is checked against cached device limits and features. Only after
 * that is the storage resolved through buffer_at, cut to what one buffer reaches and turned into a
 * view. Each step that cannot be met ends in a null view, never in a view of the dummy buffer.
 */
#include "gfx/nvn/memory/texel_views.h"

#include "core/log.h"
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/buffer_views.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/view_support.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace zelk::nvn {
namespace {

// The 32-bit family in float, signed and unsigned form, by component count.
constexpr uint32_t kFamily[3][3] = {
    {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32_SINT, VK_FORMAT_R32_UINT},
    {VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32_UINT},
    {VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_R32G32B32A32_SINT, VK_FORMAT_R32G32B32A32_UINT},
};
// numeric_type looks formats up in this list and the next; a format in neither counts as float.
constexpr uint32_t kSigned[] = {VK_FORMAT_R8_SINT,
                                VK_FORMAT_R8G8_SINT,
                                VK_FORMAT_R8G8B8A8_SINT,
                                VK_FORMAT_R16_SINT,
                                VK_FORMAT_R16G16_SINT,
                                VK_FORMAT_R16G16B16A16_SINT,
                                VK_FORMAT_R32_SINT,
                                VK_FORMAT_R32G32_SINT,
                                VK_FORMAT_R32G32B32_SINT,
                                VK_FORMAT_R32G32B32A32_SINT,
                                VK_FORMAT_A2B10G10R10_SINT_PACK32};
constexpr uint32_t kUnsigned[] = {VK_FORMAT_R8_UINT,
                                  VK_FORMAT_R8G8_UINT,
                                  VK_FORMAT_R8G8B8A8_UINT,
                                  VK_FORMAT_R16_UINT,
                                  VK_FORMAT_R16G16_UINT,
                                  VK_FORMAT_R16G16B16A16_UINT,
                                  VK_FORMAT_R32_UINT,
                                  VK_FORMAT_R32G32_UINT,
                                  VK_FORMAT_R32G32B32_UINT,
                                  VK_FORMAT_R32G32B32A32_UINT,
                                  VK_FORMAT_A2B10G10R10_UINT_PACK32};

// 1 float (normalised included), 2 signed, 3 unsigned.
uint32_t numeric_type(uint32_t f) {
    if (std::find(std::begin(kSigned), std::end(kSigned), f) != std::end(kSigned)) return 2;
    if (std::find(std::begin(kUnsigned), std::end(kUnsigned), f) != std::end(kUnsigned)) return 3;
    return 1;
}

// Swaps the numeric type within a kFamily row, which keeps size and component count. R32G32_SFLOAT
// with type 3 becomes R32G32_UINT. Formats outside the table come back unchanged, so the caller
// has to check the result with numeric_type. `type` must be 1 to 3, as it indexes the row.
uint32_t as_type(uint32_t f, uint32_t type) {
    for (const auto& row : kFamily)
        if (std::find(std::begin(row), std::end(row), f) != std::end(row)) return row[type - 1];
    return f;
}

// max_elements of 0 marks an entry not filled yet; facts_of stores at least 1 in both limits, so
// the alignment can be used as a divisor.
struct DeviceFacts {
    uint64_t max_elements = 0, offset_alignment = 1;
    std::map<uint32_t, VkFormatFeatureFlags> features;
};

// Each format is queried once per device and its buffer features kept. The features map is touched
// only here, under this function's own mutex, because facts_of has released its lock by then.
bool supported(gfx::Device& d, DeviceFacts& facts, uint32_t format, bool storage) {
    static std::mutex lock;
    std::lock_guard g(lock);
    auto it = facts.features.find(format);
    if (it == facts.features.end()) {
        VkFormatProperties p{};
        gfx::vk_entry_points.vkGetPhysicalDeviceFormatProperties(d.physical_device, VkFormat(format), &p);
        it = facts.features.emplace(format, p.bufferFeatures).first;
    }
    return (it->second & (storage ? VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT
                                  : VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT)) != 0;
}

// The returned reference outlives the lock; that works because std::map never moves its elements
// when others are added.
DeviceFacts& facts_of(gfx::Device& d) {
    static std::mutex lock;
    static std::map<VkPhysicalDevice, DeviceFacts> all;
    std::lock_guard g(lock);
    DeviceFacts& f = all[d.physical_device];
    if (!f.max_elements) {
        VkPhysicalDeviceProperties p{};
        gfx::vk_entry_points.vkGetPhysicalDeviceProperties(d.physical_device, &p);
        f.max_elements = std::max<uint64_t>(1, p.limits.maxTexelBufferElements);
        f.offset_alignment = std::max<uint64_t>(1, p.limits.minTexelBufferOffsetAlignment);
    }
    return f;
}

} // namespace

VkBufferView texel_buffer_view(Texture* t, const TextureViewDesc* view, uint32_t sampled_type,
                               uint32_t shader_format, bool storage, TexelRange* out) {
    gfx::Device* d = render_device();
    if (!t || !t->format_row || t->desc.width <= 0 || !d) return VK_NULL_HANDLE;
    const NvnFormatInfo* row = t->format_row;
    if (view && view->has_format)
        if (const NvnFormatInfo* r = nvn_format_info(int32_t(view->format))) row = r;
    // A storage view takes the format the shader declares, if there is one; otherwise the view's
    // format, and failing that the texture's own, decides.
    uint32_t format = storage && shader_format ? shader_format : row->vk_format;
    if (!format) return VK_NULL_HANDLE;
    if (sampled_type >= 1 && sampled_type <= 3) {
        format = as_type(format, sampled_type);
        // Outside the 32-bit family nothing was converted: R8_UNORM with sampled_type 3 is still
        // float here and is refused.
        if (numeric_type(format) != sampled_type) {
            log_view_not_possible(*t, "texel buffer numeric type does not match the shader");
            return VK_NULL_HANDLE;
        }
    }
    DeviceFacts& facts = facts_of(*d);
    if (!supported(*d, facts, format, storage)) return VK_NULL_HANDLE;
    const uint64_t address =
        t->virtual_pool ? t->virtual_pool->gpu_address + t->virtual_offset : t->host_address;
    const uint64_t element = row->bytes_per_block;
    if (!address || !element) return VK_NULL_HANDLE;
    // The width of a buffer texture is its element count. Other textures are read as raw storage,
    // so 0x10000 bytes at 4 bytes per element give 16384 elements; without a storage size, the
    // product of the dimensions is used.
    uint64_t count = t->desc.target == kTargetBuffer ? uint64_t(t->desc.width) : t->storage_size / element;
    if (t->desc.target != kTargetBuffer && count == 0)
        count = uint64_t(std::max(1, t->desc.width)) * uint64_t(std::max(1, t->desc.height)) *
                uint64_t(std::max(1, t->desc.depth));
    count = std::min(count, facts.max_elements);
    const nvn::BufRef r = nvn::buffer_at(address, count * element);
    // A misaligned offset is refused and not rounded, since rounding would shift every element the
    // shader reads.
    if (!r.buffer || !r.reachable || r.buffer == nvn::dummy_buffer() || r.offset % facts.offset_alignment)
        return VK_NULL_HANDLE;
    // Cuts to whole elements: 100 elements of 16 bytes with 1000 bytes reachable give 62 elements,
    // or 992 bytes.
    const uint64_t bytes = std::min(count * element, r.reachable) / element * element;
    if (!bytes) return VK_NULL_HANDLE;
    // `out` gets the range after cutting and the format after conversion. The null returns above
    // leave it untouched.
    if (out) *out = {address, bytes, format};
    return nvn::make_buffer_view(*d, r.buffer, VkFormat(format), r.offset, bytes);
}

} // namespace zelk::nvn
