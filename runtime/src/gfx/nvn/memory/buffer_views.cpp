// Buffer views by buffer range, and the dummy texel view.
#include "gfx/nvn/memory/buffer_views.h"

#include "core/metrics.h"
#include "gfx/nvn/memory/pool_import.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace zelk::nvn {
namespace {

using gfx::vk_entry_points;
using gfx::vk_struct;

// Keeps one Vulkan buffer view per buffer, offset, range and format in a mutex-guarded map, so
// repeated requests get the same handle. Creation happens outside the lock and insertion under it,
// so threads may race to make a view and the first one inserted wins. The dummy texel view is an
// ordinary entry over a fixed range of the dummy buffer. Before a buffer goes, its entries are
// pulled out as one run of keys and destroyed either at once or after the submitted work. The
// cache owns the handles it returns, so callers must not destroy them.
constexpr uint64_t kDummyTexelBytes = 65504;

// Ordered by buffer first: the views of one buffer are one run of entries.
struct Key {
    VkBuffer buffer;
    uint64_t offset, range;
    VkFormat format;
    bool operator<(const Key& o) const {
        return std::tie(buffer, offset, range, format) < std::tie(o.buffer, o.offset, o.range, o.format);
    }
};
// The device travels with the view so that a deferred destruction needs nothing else. A null view
// records a failed creation.
struct Entry {
    VkBufferView view = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
};
struct Cache {
    std::mutex mutex;
    std::map<Key, Entry> views;
};
Cache& cache() {
    static Cache c;
    return c;
}

// Registered at the first view made, never from inside a gauge read.
void register_views_gauge() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_gauge("nvn.bufviews", [] {
            Cache& c = cache();
            std::lock_guard<std::mutex> lock(c.mutex);
            return int64_t(c.views.size());
        });
    });
}

// Caller holds the mutex.
std::vector<Entry> take(Cache& c, VkBuffer buffer) {
    std::vector<Entry> out;
    // Zero offset, range and format sort before every other key of the buffer, so this lands on
    // its first entry. With keys (A, 0), (B, 0) and (B, 256), a search for B starts at the second
    // and takes two.
    auto it = c.views.lower_bound(Key{buffer, 0, 0, VkFormat(0)});
    while (it != c.views.end() && it->first.buffer == buffer) {
        out.push_back(it->second);
        it = c.views.erase(it);
    }
    return out;
}

// Entries of failed creations need no test here, because Vulkan ignores a null handle.
void destroy(const std::vector<Entry>& views) {
    for (const Entry& e : views)
        vk_entry_points.vkDestroyBufferView(e.device, e.view, nullptr);
}

bool texel_format_ok(gfx::Device& d, VkFormat format, bool storage) {
    if (format == VK_FORMAT_UNDEFINED) return false;
    VkFormatProperties p{};
    vk_entry_points.vkGetPhysicalDeviceFormatProperties(d.physical_device, format, &p);
    const VkFormatFeatureFlags need =
        storage ? VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT : VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT;
    return (p.bufferFeatures & need) == need;
}

} // namespace

VkBufferView make_buffer_view(gfx::Device& d, VkBuffer buffer, VkFormat format, uint64_t offset,
                              uint64_t range) {
    if (!buffer) return VK_NULL_HANDLE;
    register_views_gauge();
    Cache& c = cache();
    const Key key{buffer, offset, range, format};
    {
        // The lock ends with this block, so other threads can use the cache while the driver
        // creates the view.
        std::lock_guard<std::mutex> lock(c.mutex);
        if (auto it = c.views.find(key); it != c.views.end()) return it->second.view;
    }
    auto info = vk_struct<VkBufferViewCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_VIEW_CREATE_INFO);
    info.buffer = buffer;
    info.format = format;
    info.offset = offset;
    info.range = range;
    VkBufferView view = VK_NULL_HANDLE;
    // A failed creation is kept as none: the same range and format is not tried again.
    if (vk_entry_points.vkCreateBufferView(d.device, &info, nullptr, &view) != VK_SUCCESS)
        view = VK_NULL_HANDLE;
    std::lock_guard<std::mutex> lock(c.mutex);
    // Another thread may have made the same view meanwhile: keep the first.
    auto [it, fresh] = c.views.emplace(key, Entry{view, d.device});
    // The losing handle was never returned to a caller, so it can be destroyed without waiting for
    // the GPU.
    if (!fresh && view) vk_entry_points.vkDestroyBufferView(d.device, view, nullptr);
    return it->second.view;
}

void forget_buffer_views(VkBuffer buffer) {
    if (!buffer) return;
    Cache& c = cache();
    std::vector<Entry> views;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        views = take(c, buffer);
    }
    // The entries have already left the map, so a new request makes a new view while the old ones
    // wait. The closure holds its own copy of the list, which outlives this call.
    if (!views.empty()) defer_retire([views] { destroy(views); });
}

void drop_buffer_views_now(VkBuffer buffer) {
    if (!buffer) return;
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    destroy(take(c, buffer));
}

size_t buffer_views_cached() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.views.size();
}

void release_buffer_views() {
    Cache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto& [key, e] : c.views)
        vk_entry_points.vkDestroyBufferView(e.device, e.view, nullptr);
    c.views.clear();
}

VkBufferView dummy_texel_view(VkFormat format, bool storage) {
    gfx::Device* d = gpu_device();
    const VkBuffer dummy = nvn::dummy_buffer();
    if (!d || !dummy) return VK_NULL_HANDLE;
    // The format is replaced before the key is built, so all unusable formats share one R32_SFLOAT
    // view of 65504 / 4 = 16376 texels.
    if (!texel_format_ok(*d, format, storage)) format = VK_FORMAT_R32_SFLOAT;
    return make_buffer_view(*d, dummy, format, 0, kDummyTexelBytes);
}

} // namespace zelk::nvn
