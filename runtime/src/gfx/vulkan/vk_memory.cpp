// Buffers and images: placement (kind, pools), the object gauges, the content map, the format
// pre-check with its cache, and the device-memory hooks that count live memory.
#include "gfx/vulkan/vk_memory.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_gauges.h"

namespace zelk::gfx {

namespace {
// Usage bits that make an image a render target here. The mask decides the content kind, the
// memory priority and which kind pool an image may go to, so a change to it moves all three
// together.
constexpr VkImageUsageFlags kAttachment =
    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;

// State shared by the two device-memory hooks. vkFreeMemory is told only the handle, so sizes
// remembers how many bytes each live handle stands for, guarded by mutex. The atomics need no
// lock: failures counts failed allocations over the whole run, failures_at_line holds that count
// as of the last log line, next_line_ms is the earliest time for another line, and injected
// records that the one diagnostic failure has been spent.
struct LiveMemory {
    std::mutex mutex;
    std::unordered_map<VkDeviceMemory, uint64_t> sizes;
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> failures_at_line{0};
    std::atomic<int64_t> next_line_ms{0};
    std::atomic<bool> injected{false};
};
LiveMemory& live_memory() {
    static LiveMemory* m = new LiveMemory(); // outlives every static that frees memory at exit
    return *m;
}

// Running totals of the host-visible buffers made, split by whether they landed in device-local or
// system memory. free_buffer does not take anything off, so they tell what was created so far and
// not what is live. The byte totals add the sizes asked for, not the allocation sizes, and lines
// counts towards the log limit in alloc_buffer.
struct HostVisibleTotals {
    std::atomic<uint64_t> local_count{0}, local_bytes{0}, system_count{0}, system_bytes{0};
    std::atomic<uint32_t> lines{0};
};
HostVisibleTotals host_visible;

struct KindPlacement {
    uint32_t flags;
    uint32_t usage;
};
// Indexed by BufferKind, so the rows must stay in the order of that enum: device-local, upload,
// readback, staging. The last three ask for a persistent mapping, which is where Buffer::mapped
// comes from; staging differs from upload only in preferring host memory.
constexpr KindPlacement kKinds[] = {
    {0, MEMORY_USAGE_AUTO},
    {ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE, MEMORY_USAGE_AUTO},
    {ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_RANDOM, MEMORY_USAGE_AUTO},
    {ALLOCATION_CREATE_MAPPED | ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE,
     MEMORY_USAGE_AUTO_PREFER_HOST},
};

// The type must be a valid index into the device's memory types; callers pass the memory_type the
// allocator reported for an existing allocation.
bool device_local_type(const Device& d, uint32_t type) {
    return d.allocator->memory_properties().memoryTypes[type].propertyFlags &
           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
}

// Does nothing unless debug utils are on, a name was given and the entry point was loaded, so
// callers may pass a null name without checking.
void name_object(Device& d, VkObjectType type, uint64_t handle, const char* name) {
    if (!d.debug_utils || !name || !vk_entry_points.vkSetDebugUtilsObjectNameEXT) return;
    VkDebugUtilsObjectNameInfoEXT ni =
        vk_struct<VkDebugUtilsObjectNameInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT);
    ni.objectType = type;
    ni.objectHandle = handle;
    ni.pObjectName = name;
    vk_entry_points.vkSetDebugUtilsObjectNameEXT(d.device, &ni);
}

int64_t steady_ms() {
    return static_cast<int64_t>(now_ns() / 1000000);
}

// Counts the mip levels down to 1x1(x1) by halving the largest side. For 256x64 the largest side
// is 256, which takes eight halvings to reach 1, so the result is 9. Depth counts only for 3D
// images, because the depth of other types is not a mipmapped side.
uint32_t full_chain(uint32_t w, uint32_t h, uint32_t dpt, VkImageType type) {
    uint32_t m = std::max(w, h);
    if (type == VK_IMAGE_TYPE_3D) m = std::max(m, dpt);
    uint32_t levels = 1;
    while (m > 1) {
        m >>= 1;
        ++levels;
    }
    return levels;
}
} // namespace

// The attachment test comes first, so an image usable both as attachment and as storage counts as
// a render target. The value is stored in the content map and later indexes the four-entry arrays
// of the content report.
ContentKind content_kind_for_usage(VkImageUsageFlags usage) {
    if (usage & kAttachment) return CONTENT_RENDER_TARGET;
    if (usage & VK_IMAGE_USAGE_STORAGE_BIT) return CONTENT_STORAGE_IMAGE;
    return CONTENT_TEXTURE;
}

// The type is decided before the flags, so the cube flag matters only for 2D images. A
// cube-compatible image with 6 layers gets a cube view and one with 12 a cube array; without the
// flag those 6 layers give a 2D array. A 3D image ignores the layer count.
VkImageViewType view_type_for(VkImageType type, uint32_t layers, VkImageCreateFlags flags) {
    if (type == VK_IMAGE_TYPE_3D) return VK_IMAGE_VIEW_TYPE_3D;
    if (type == VK_IMAGE_TYPE_1D) return layers >= 2 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    if (flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT)
        return layers >= 7 ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    return layers >= 2 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
}

// Works on the numeric VkFormat values: 124 to 126 are the depth-only formats, 127 is stencil
// only, 128 to 130 combine depth and stencil, and whatever else comes in is treated as colour.
// Combined formats yield both aspects, so a view made with this mask covers both.
VkImageAspectFlags aspect_for_format(int32_t format) {
    if (format >= 124 && format <= 126) return VK_IMAGE_ASPECT_DEPTH_BIT;
    if (format == 127) return VK_IMAGE_ASPECT_STENCIL_BIT;
    if (format >= 128 && format <= 130) return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    return VK_IMAGE_ASPECT_COLOR_BIT;
}

// Places a buffer by its kind, creates it, then books it in the gauges and the content map. The
// result is a VkResult; on failure nothing has been booked and out keeps its former value, so a
// caller must not read out without checking. Buffers made here must go back through free_buffer,
// which undoes the same bookings.
int32_t alloc_buffer(Device& d, uint64_t size, VkBufferUsageFlags usage, uint32_t kind, Buffer& out,
                     const char* name) {
    DeviceExtras& ex = *d.extras;
    VkBufferCreateInfo bci = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bci.size = size;
    bci.usage = usage;
    bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    AllocationCreateInfo aci;
    // A kind outside the enum is placed as device-local instead of reading past the table. Such a
    // buffer still skips the kind pool and the host-visible totals, because those tests look at
    // the kind as it was passed.
    const KindPlacement& place = kKinds[kind < 4 ? kind : 0];
    aci.flags = place.flags;
    aci.usage = place.usage;
    aci.priority = 1.0f;
    // A kind pool is considered only for device-local buffers. The requirements are asked from the
    // create information alone, before any buffer exists, and Vulkan does not allow a size of zero
    // there, hence the size test.
    if (kind == BUFFER_DEVICE_LOCAL && ex.kind_pools && size > 0) {
        VkDeviceBufferMemoryRequirements ri =
            vk_struct<VkDeviceBufferMemoryRequirements>(VK_STRUCTURE_TYPE_DEVICE_BUFFER_MEMORY_REQUIREMENTS);
        ri.pCreateInfo = &bci;
        VkMemoryDedicatedRequirements dr =
            vk_struct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
        // Chaining dr makes the driver report whether it prefers or requires a dedicated
        // allocation; kind_pool_wanted weighs that together with the size and the memory type.
        VkMemoryRequirements2 req =
            vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr);
        vk_entry_points.vkGetDeviceBufferMemoryRequirements(d.device, &ri, &req);
        uint32_t type = 0;
        if (d.allocator->find_memory_type_for_buffer_info(bci, aci, &type) == VK_SUCCESS &&
            kind_pool_wanted(ex, d.allocator, req.memoryRequirements.size, dr.prefersDedicatedAllocation,
                             dr.requiresDedicatedAllocation, type))
            aci.pool = kind_pool(ex, d.allocator, 3, type);
    }
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    AllocationInfo info;
    VkResult r = d.allocator->create_buffer(bci, aci, &buffer, &allocation, &info);
    // The kind pool is only a preference: when creation inside it fails, the same request is tried
    // once more with no pool set. Only if that fails too does the caller see an error. Uses and
    // fallbacks are counted for the content report.
    if (r != VK_SUCCESS && aci.pool) {
        ex.kind_pool_fallbacks++;
        aci.pool = nullptr;
        r = d.allocator->create_buffer(bci, aci, &buffer, &allocation, &info);
    } else if (r == VK_SUCCESS && aci.pool) {
        ex.kind_pool_uses++;
    }
    if (r != VK_SUCCESS) return r;
    vk_buffers_gauge().add(1);
    {
        // The content map is keyed by allocation, and the report code walks it under this same
        // mutex. An entry may therefore exist only while its allocation does.
        std::lock_guard<std::mutex> lock(ex.content_mutex);
        ex.content[allocation] = CONTENT_BUFFER;
    }
    const bool local = device_local_type(d, info.memory_type);
    // The byte gauge covers device-local memory only and adds the allocation's real size, which
    // can exceed the size asked for. free_buffer repeats the same test and the same figure, so the
    // two sides cancel out.
    if (local) vk_buffers_bytes_gauge().add(static_cast<int64_t>(info.size));
    if (kind >= 1 && kind <= 3) {
        if (local) {
            host_visible.local_count++;
            host_visible.local_bytes += size;
        } else {
            host_visible.system_count++;
            host_visible.system_bytes += size;
        }
        const uint32_t lines = host_visible.lines.load();
        // Limits the debug output: the first six host-visible buffers get a line whatever their
        // size, after that only those of 8 MiB or more, until 40 have been counted.
        if (lines < 6 || (size >= (8u << 20) && lines <= 39)) {
            host_visible.lines++;
            if (log_enabled(LOG_DEBUG))
                log_message(LOG_DEBUG, "vk",
                            "host-visible buffer %s: %llu KiB in %s memory (flags 0x%x); so far %llu in "
                            "device-local (%llu MiB), %llu in system memory (%llu MiB)",
                            name ? name : "?", static_cast<unsigned long long>(size >> 10),
                            local ? "device-local" : "system",
                            d.allocator->memory_properties().memoryTypes[info.memory_type].propertyFlags,
                            static_cast<unsigned long long>(host_visible.local_count.load()),
                            static_cast<unsigned long long>(host_visible.local_bytes.load() >> 20),
                            static_cast<unsigned long long>(host_visible.system_count.load()),
                            static_cast<unsigned long long>(host_visible.system_bytes.load() >> 20));
        }
    }
    name_object(d, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<uint64_t>(buffer), name);
    out.buffer = buffer;
    out.allocation = allocation;
    out.size = size;
    out.mapped = info.mapped;
    return VK_SUCCESS;
}

// Undoes the bookings of alloc_buffer and resets b, so a second call on the same Buffer finds a
// null handle and does nothing. The allocation's size and memory type must be read before
// destroy_buffer, since the allocation is gone afterwards.
void free_buffer(Device& d, Buffer& b) {
    if (!b.buffer) {
        b = Buffer{};
        return;
    }
    if (b.allocation) {
        AllocationInfo info;
        d.allocator->get_allocation_info(b.allocation, &info);
        if (device_local_type(d, info.memory_type))
            vk_buffers_bytes_gauge().sub(static_cast<int64_t>(info.size));
        // The entry leaves the content map before the allocation is destroyed, because
        // collect_allocator_blocks asks the allocator about each key it finds there. The lock ends
        // with this block, so it is not held during the destroy call.
        std::lock_guard<std::mutex> lock(d.extras->content_mutex);
        d.extras->content.erase(b.allocation);
    }
    d.allocator->destroy_buffer(b.buffer, b.allocation);
    vk_buffers_gauge().sub(1);
    b = Buffer{};
}

// Makes CPU writes through the mapping visible to the device when the memory is not host-coherent;
// call it after writing and before submitting the work that reads them. The range is the whole
// allocation, and a Buffer without an allocation is skipped.
void flush_buffer(Device& d, const Buffer& b) {
    if (b.allocation) d.allocator->flush_allocation(b.allocation, 0, VK_WHOLE_SIZE);
}

// The counterpart for reading back: call it once the device has finished writing and before the
// CPU reads the mapped bytes, or non-coherent memory may show stale data.
void invalidate_buffer(Device& d, const Buffer& b) {
    if (b.allocation) d.allocator->invalidate_allocation(b.allocation, 0, VK_WHOLE_SIZE);
}

// Decides whether the image can be created, from the cheapest test to the dearest: empty fields,
// compressed-format features, then the driver's limits for this combination. On refusal it writes
// the cause to reason if given; on success reason is left alone.
bool image_format_ok(Device& d, const ImageDesc& desc, std::string* reason) {
    auto refuse = [&](const std::string& why) {
        if (reason) *reason = why;
        return false;
    };
    if (desc.format == VK_FORMAT_UNDEFINED) return refuse("VK_FORMAT_UNDEFINED");
    if (!desc.width || !desc.height || !desc.depth || !desc.levels || !desc.layers)
        return refuse("a zero image dimension");
    const int32_t f = desc.format;
    const std::string prefix = "format " + std::to_string(f);
    // The numeric ranges are those of the VkFormat enum for the block-compressed families. Testing
    // the device feature first gives a message that names the missing feature instead of a bare
    // result code from the driver.
    if (((f >= 157 && f <= 184) || (f >= 1000066000 && f <= 1000066013)) && !d.texture_compression_astc_ldr)
        return refuse(prefix + ": ASTC, textureCompressionASTC_LDR is not available on " +
                      d.properties.deviceName);
    if (f >= 147 && f <= 156 && !d.texture_compression_etc2)
        return refuse(prefix + ": ETC2, textureCompressionETC2 is not available on " +
                      d.properties.deviceName);
    if (f >= 131 && f <= 146 && !d.texture_compression_bc)
        return refuse(prefix + ": BC, textureCompressionBC is not available on " + d.properties.deviceName);
    DeviceExtras& ex = *d.extras;
    FormatSupport support;
    {
        // The key holds just the five inputs the driver query takes. Extent, levels, layers and
        // samples are left out because they are compared below with the cached limits on every
        // call, so one entry serves images of all sizes.
        auto key = std::make_tuple(static_cast<int32_t>(desc.format), static_cast<int32_t>(desc.type),
                                   static_cast<int32_t>(desc.tiling), static_cast<uint32_t>(desc.usage),
                                   static_cast<uint32_t>(desc.flags));
        // The lock also covers the driver query on a miss, so two threads asking for the same new
        // combination cause one query. Refusals are cached like successes, and a combination the
        // driver rejected is not asked about again.
        std::lock_guard<std::mutex> lock(ex.format_mutex);
        auto it = ex.format_cache.find(key);
        if (it != ex.format_cache.end()) {
            ex.format_hits++;
            support = it->second;
        } else {
            VkPhysicalDeviceImageFormatInfo2 fi = vk_struct<VkPhysicalDeviceImageFormatInfo2>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2);
            fi.format = desc.format;
            fi.type = desc.type;
            fi.tiling = desc.tiling;
            fi.usage = desc.usage;
            fi.flags = desc.flags;
            VkImageFormatProperties2 fp =
                vk_struct<VkImageFormatProperties2>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2);
            support.result =
                vk_entry_points.vkGetPhysicalDeviceImageFormatProperties2(d.physical_device, &fi, &fp);
            support.properties = fp.imageFormatProperties;
            ex.format_queries++;
            ex.format_cache[key] = support;
        }
    }
    if (support.result != VK_SUCCESS)
        return refuse(prefix + ": vkGetPhysicalDeviceImageFormatProperties2 says " +
                      std::to_string(support.result) + " for this type/tiling/usage/flags");
    const VkImageFormatProperties& p = support.properties;
    if (desc.width > p.maxExtent.width || desc.height > p.maxExtent.height || desc.depth > p.maxExtent.depth)
        return refuse(prefix + ": extent exceeds the device maximum");
    if (desc.levels > p.maxMipLevels) return refuse(prefix + ": more mip levels than the device allows");
    if (desc.layers > p.maxArrayLayers) return refuse(prefix + ": more array layers than the device allows");
    // Both sides are VkSampleCountFlagBits: the driver returns a mask of supported counts, and the
    // request is a single bit of it.
    if (!(p.sampleCounts & desc.samples)) return refuse(prefix + ": sample count not supported");
    // The driver's maxMipLevels belongs to the largest allowed extent, so a small image needs its
    // own limit: 64x64 has 7 levels, and asking for 8 is refused here even where the device allows
    // 15.
    if (desc.levels > full_chain(desc.width, desc.height, desc.depth, desc.type))
        return refuse(prefix + ": more mip levels than the image has");
    return true;
}

// The create information of a request; a view-format list of a mutable-format image is chained
// through `list`.
VkImageCreateInfo image_create_info(const ImageDesc& desc, VkImageFormatListCreateInfo& list) {
    // The returned structure may point at list, and list at desc.view_formats, so both must stay
    // alive and in place until the create or query call has been made.
    VkImageCreateInfo ici = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ici.flags = desc.flags;
    ici.imageType = desc.type;
    ici.format = desc.format;
    ici.extent = {desc.width, desc.height, desc.depth};
    ici.mipLevels = desc.levels;
    ici.arrayLayers = desc.layers;
    ici.samples = desc.samples;
    ici.tiling = desc.tiling;
    ici.usage = desc.usage;
    ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    list = vk_struct<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
    if (desc.view_format_count && (desc.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT)) {
        // Capped at four because ImageDesc::view_formats has four elements. The list is chained
        // only when the image is mutable-format; otherwise the given view formats are ignored.
        list.viewFormatCount = std::min<uint32_t>(desc.view_format_count, 4);
        list.pViewFormats = desc.view_formats;
        ici.pNext = &list;
    }
    return ici;
}

// Makes no format pre-check and books nothing in the gauges or the content map. The memory stays
// the caller's, and out is null on each failure path, so a non-null image means it is created and
// bound.
VkResult create_image_at(Device& d, const ImageDesc& desc, VkDeviceMemory memory, VkDeviceSize offset,
                         VkImage* out) {
    *out = VK_NULL_HANDLE;
    VkImageFormatListCreateInfo fl;
    const VkImageCreateInfo ici = image_create_info(desc, fl);
    VkImage image = VK_NULL_HANDLE;
    VkResult r = vk_entry_points.vkCreateImage(d.device, &ici, nullptr, &image);
    if (r != VK_SUCCESS) return r;
    r = vk_entry_points.vkBindImageMemory(d.device, image, memory, offset);
    if (r != VK_SUCCESS) {
        vk_entry_points.vkDestroyImage(d.device, image, nullptr);
        return r;
    }
    name_object(d, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(image), desc.name);
    *out = image;
    return VK_SUCCESS;
}

void set_image_owner(const Image& image, void* owner) {
    MemoryAllocator::set_allocation_user_data(image.allocation, owner);
}

// Runs the pre-check, chooses a pool, creates the image, books it, and last makes the view if one
// was asked for. The pools are tried in a fixed order: small-texture pool, pool for movable
// images, pool for attachments and storage images, and otherwise the allocator's defaults. out is
// written only on success; error, if given, receives the cause of a failure.
int32_t alloc_image(Device& d, const ImageDesc& desc, Image& out, std::string* error) {
    DeviceExtras& ex = *d.extras;
    std::string why;
    if (!image_format_ok(d, desc, &why)) {
        ex.images_refused++;
        log_message(LOG_WARN, "gfx", "image '%s' refused before creation: %s", desc.name ? desc.name : "?",
                    why.c_str());
        if (error) *error = why;
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    VkImageFormatListCreateInfo fl;
    VkImageCreateInfo ici = image_create_info(desc, fl);
    AllocationCreateInfo aci;
    aci.usage = MEMORY_USAGE_AUTO;
    // Attachments get the highest memory priority and other images 0.5, the same figure the
    // small-texture pools are created with.
    aci.priority = (desc.usage & kAttachment) ? 1.0f : 0.5f;
    bool kind_placed = false;
    // Asks the driver what the image would need without creating it, so the pool can be chosen
    // beforehand. It reads ici by reference and must see the finished create information.
    auto requirements = [&](bool& prefers, bool& required, uint64_t& size) {
        VkDeviceImageMemoryRequirements ri =
            vk_struct<VkDeviceImageMemoryRequirements>(VK_STRUCTURE_TYPE_DEVICE_IMAGE_MEMORY_REQUIREMENTS);
        ri.pCreateInfo = &ici;
        VkMemoryDedicatedRequirements dr =
            vk_struct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
        VkMemoryRequirements2 req =
            vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr);
        vk_entry_points.vkGetDeviceImageMemoryRequirements(d.device, &ri, &req);
        prefers = dr.prefersDedicatedAllocation;
        required = dr.requiresDedicatedAllocation;
        size = req.memoryRequirements.size;
    };
    auto try_kind_pool = [&](uint8_t pool_kind) {
        bool prefers = false, required = false;
        uint64_t size = 0;
        requirements(prefers, required, size);
        uint32_t type = 0;
        // The memory type is found while aci.pool is still null, since the type in turn selects
        // the pool. kind_pool may return null; kind_placed then stays false and the image goes to
        // the default pools without counting as a use or a fallback.
        if (d.allocator->find_memory_type_for_image_info(ici, aci, &type) == VK_SUCCESS &&
            kind_pool_wanted(ex, d.allocator, size, prefers, required, type)) {
            aci.pool = kind_pool(ex, d.allocator, pool_kind, type);
            kind_placed = aci.pool != nullptr;
        }
    };
    if (desc.small_texture_pool) {
        uint32_t type = 0;
        if (d.allocator->find_memory_type_for_image_info(ici, aci, &type) == VK_SUCCESS) {
            // Held over lookup and creation so that threads asking for the same memory type share
            // one pool instead of each making their own. Blocks are 16 MiB.
            std::lock_guard<std::mutex> lock(ex.small_pool_mutex);
            MemoryPool*& pool = ex.small_pools[type];
            if (!pool) {
                PoolCreateInfo pci;
                pci.memory_type = type;
                pci.block_size = 16u << 20;
                pci.priority = 0.5f;
                if (d.allocator->create_pool(pci, &pool) != VK_SUCCESS) pool = nullptr;
            }
            aci.pool = pool;
            // An entry whose pool could not be created is removed again. The next request then
            // retries, and gather_allocator_report, which passes each entry to the allocator, does
            // not meet a null pool.
            if (!pool) ex.small_pools.erase(type);
        }
    }
    // Movable images get pool kind 0, apart from the rest, only when defragmentation is on and
    // they are neither attachments nor storage images. Those two share pool kind 1 below, under
    // the separate kind_pools switch.
    if (!aci.pool && ex.defrag && desc.movable && !(desc.usage & (kAttachment | VK_IMAGE_USAGE_STORAGE_BIT)))
        try_kind_pool(0);
    if (!aci.pool && ex.kind_pools && (desc.usage & (kAttachment | VK_IMAGE_USAGE_STORAGE_BIT)))
        try_kind_pool(1);

    VkImage image = VK_NULL_HANDLE;
    Allocation* allocation = nullptr;
    VkResult r = d.allocator->create_image(ici, aci, &image, &allocation, nullptr);
    // As with buffers, a failure inside a kind pool is retried once in the default pools.
    // kind_placed tells a kind pool from a small-texture pool, which also sets aci.pool but takes
    // no part in this retry or its counters.
    if (r != VK_SUCCESS && kind_placed) {
        ex.kind_pool_fallbacks++;
        aci.pool = nullptr;
        kind_placed = false;
        r = d.allocator->create_image(ici, aci, &image, &allocation, nullptr);
    } else if (r == VK_SUCCESS && kind_placed) {
        ex.kind_pool_uses++;
    }
    if (r != VK_SUCCESS) {
        if (error) *error = "vmaCreateImage failed (" + std::to_string(r) + ")";
        return r;
    }
    vk_images_gauge().add(1);
    const ContentKind content = content_kind_for_usage(desc.usage);
    {
        std::lock_guard<std::mutex> lock(ex.content_mutex);
        ex.content[allocation] = content;
    }
    {
        VkImageMemoryRequirementsInfo2 ri =
            vk_struct<VkImageMemoryRequirementsInfo2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2);
        ri.image = image;
        VkMemoryDedicatedRequirements dr =
            vk_struct<VkMemoryDedicatedRequirements>(VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS);
        VkMemoryRequirements2 req =
            vk_struct<VkMemoryRequirements2>(VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dr);
        // Asked on the finished image to compare what the driver prefers with what the allocator
        // did. The counters feed the render target and other image figures of the allocator
        // report.
        vk_entry_points.vkGetImageMemoryRequirements2(d.device, &ri, &req);
        AllocationInfo info;
        d.allocator->get_allocation_info(allocation, &info);
        const bool rt = content == CONTENT_RENDER_TARGET;
        (rt ? ex.rt_made : ex.other_made)++;
        if (dr.prefersDedicatedAllocation) (rt ? ex.rt_prefer_dedicated : ex.other_prefer_dedicated)++;
        if (info.dedicated) (rt ? ex.rt_dedicated : ex.other_dedicated)++;
    }
    AllocationInfo info;
    d.allocator->get_allocation_info(allocation, &info);
    vk_images_bytes_gauge().add(static_cast<int64_t>(info.size));
    if (info.size >= (256ull << 20))
        log_message(LOG_INFO, "gfx", "large image '%s': %ux%ux%u, %u levels, %u layers, format %d, %llu MB",
                    desc.name ? desc.name : "?", desc.width, desc.height, desc.depth, desc.levels,
                    desc.layers, static_cast<int>(desc.format),
                    static_cast<unsigned long long>(info.size >> 20));
    Image img;
    img.image = image;
    img.allocation = allocation;
    img.format = desc.format;
    img.width = desc.width;
    img.height = desc.height;
    img.depth = desc.depth;
    img.levels = desc.levels;
    img.layers = desc.layers;
    if (desc.make_view) {
        VkImageViewCreateInfo vci =
            vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vci.image = image;
        vci.viewType = view_type_for(desc.type, desc.layers, desc.flags);
        vci.format = desc.format;
        // The view spans all levels and layers, and for a combined depth-stencil format it carries
        // both aspects.
        vci.subresourceRange = {aspect_for_format(desc.format), 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
        r = vk_entry_points.vkCreateImageView(d.device, &vci, nullptr, &img.view);
        if (r != VK_SUCCESS) {
            // Takes back what was booked above before returning: the bytes, the content entry, the
            // image with its memory, and the count. The content entry goes before destroy_image
            // for the same reason as in free_buffer.
            vk_images_bytes_gauge().sub(static_cast<int64_t>(info.size));
            {
                std::lock_guard<std::mutex> lock(ex.content_mutex);
                ex.content.erase(allocation);
            }
            d.allocator->destroy_image(image, allocation);
            vk_images_gauge().sub(1);
            if (error) *error = "vkCreateImageView failed (" + std::to_string(r) + ")";
            return r;
        }
        vk_image_views_gauge().add(1);
    }
    name_object(d, VK_OBJECT_TYPE_IMAGE, reinterpret_cast<uint64_t>(image), desc.name);
    out = img;
    return VK_SUCCESS;
}

// Releases view, image and allocation, and resets img in all cases, so calling it again on the
// same Image is harmless. When the allocation is part of a running defragmentation, the release is
// only queued.
void free_image(Device& d, Image& img) {
    DeviceExtras& ex = *d.extras;
    std::unique_lock<std::mutex> defrag_lock;
    if (img.allocation && ex.defrag) {
        // Held until the function returns. Nothing that takes this mutex can mark the allocation
        // as moving between the check here and the destroy call further down.
        defrag_lock = std::unique_lock<std::mutex>(ex.defrag_mutex);
        if (ex.defrag_moving.count(img.allocation)) {
            // The queue takes a copy of the whole Image, view included, and the caller's handle is
            // cleared. The gauges and the content map stay as they are, since the memory is still
            // in use until the queued entry is released.
            ex.defrag_deferred.push_back(img);
            img = Image{};
            return;
        }
    }
    if (img.view) {
        vk_entry_points.vkDestroyImageView(d.device, img.view, nullptr);
        vk_image_views_gauge().sub(1);
    }
    if (!img.image) {
        img = Image{};
        return;
    }
    if (img.allocation) {
        AllocationInfo info;
        d.allocator->get_allocation_info(img.allocation, &info);
        vk_images_bytes_gauge().sub(static_cast<int64_t>(info.size));
        {
            std::lock_guard<std::mutex> lock(ex.content_mutex);
            ex.content.erase(img.allocation);
        }
        d.allocator->destroy_image(img.image, img.allocation);
    } else {
        // An image without an allocation, such as create_image_at produces, sits in memory it does
        // not own, so only the Vulkan image is destroyed.
        vk_entry_points.vkDestroyImage(d.device, img.image, nullptr);
    }
    vk_images_gauge().sub(1);
    img = Image{};
}

// Forwards to the driver and books the size under the new handle. On failure the handle is set to
// null, the failure is counted, and at most about one line per second is logged.
VKAPI_ATTR VkResult VKAPI_CALL vk_allocate_memory_hook(VkDevice device, const VkMemoryAllocateInfo* info,
                                                       const VkAllocationCallbacks* callbacks,
                                                       VkDeviceMemory* memory) {
    *memory = VK_NULL_HANDLE;
    LiveMemory& live = live_memory();
    static const bool inject = get_bool("diag", "fail_small_vk_allocation", false);
    VkResult r;
    // The diagnostic failure hits one allocation per process: up to 64 KiB and with no extension
    // chain. The exchange stands last so that allocations which don't qualify leave the single
    // shot unspent.
    if (inject && !info->pNext && info->allocationSize <= 65536 && !live.injected.exchange(true)) {
        log_message(LOG_WARN, "vk.memory", "diagnostic small allocation failure injected");
        r = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    } else {
        r = real_vk_allocate_memory(device, info, callbacks, memory);
    }
    // The gauges are made (and registered) before the live-memory lock is taken: registering
    // takes the metrics lock, under which gauge reads walk the allocator's locks.
    GaugeCounter& allocs = vk_memory_allocs_gauge();
    GaugeCounter& bytes = vk_memory_bytes_gauge();
    if (r == VK_SUCCESS) {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.sizes[*memory] = info->allocationSize;
        allocs.add(1);
        bytes.add(static_cast<int64_t>(info->allocationSize));
        return VK_SUCCESS;
    }
    *memory = VK_NULL_HANDLE;
    const uint64_t total = ++live.failures;
    const int64_t now = steady_ms();
    int64_t next = live.next_line_ms.load();
    // The compare-exchange lets one thread claim the line, and the others stay silent for the next
    // second. If failure 1 is logged and 2 to 40 fall within that second, failure 41 logs 40 since
    // the last line and 41 in all. A next of zero means no line was written yet.
    if ((now >= next || next == 0) && live.next_line_ms.compare_exchange_strong(next, now + 1000)) {
        const uint64_t since = total - live.failures_at_line.exchange(total);
        // The free commit figure comes from the platform layer on Windows; none here.
        log_message(LOG_ERROR, "vk.memory",
                    "allocation failed (%d), bytes %llu, live %lld (%llu failures since the last line, %llu "
                    "in all); system commit free %.1f GB",
                    r, static_cast<unsigned long long>(info->allocationSize),
                    static_cast<long long>(vk_memory_allocs_gauge().load()),
                    static_cast<unsigned long long>(since), static_cast<unsigned long long>(total), -1.0);
    }
    return r;
}

VKAPI_ATTR void VKAPI_CALL vk_free_memory_hook(VkDevice device, VkDeviceMemory memory,
                                               const VkAllocationCallbacks* callbacks) {
    LiveMemory& live = live_memory();
    GaugeCounter& allocs = vk_memory_allocs_gauge();
    GaugeCounter& bytes = vk_memory_bytes_gauge();
    {
        // The entry is removed before the driver frees the memory. Afterwards the driver may hand
        // the same handle to another thread, whose fresh entry would then be erased here. A handle
        // that was never recorded, null included, leaves the gauges alone and is simply forwarded.
        std::lock_guard<std::mutex> lock(live.mutex);
        auto it = live.sizes.find(memory);
        if (it != live.sizes.end()) {
            bytes.sub(static_cast<int64_t>(it->second));
            allocs.sub(1);
            live.sizes.erase(it);
        }
    }
    real_vk_free_memory(device, memory, callbacks);
}

void install_memory_hooks() {
    // Only ever over what a load just wrote: a pointer found here later may be a wrapper that
    // itself forwards to the hook, and taking it as the driver's would make the two call each
    // other for ever.
    if (vk_entry_points.vkAllocateMemory && vk_entry_points.vkAllocateMemory != vk_allocate_memory_hook) {
        // The driver's pointer is saved before the hook replaces it, because the hook calls
        // through it. The two functions are checked separately, so a table with only one of them
        // filled still gets that one hooked.
        real_vk_allocate_memory = vk_entry_points.vkAllocateMemory;
        vk_entry_points.vkAllocateMemory = vk_allocate_memory_hook;
    }
    if (vk_entry_points.vkFreeMemory && vk_entry_points.vkFreeMemory != vk_free_memory_hook) {
        real_vk_free_memory = vk_entry_points.vkFreeMemory;
        vk_entry_points.vkFreeMemory = vk_free_memory_hook;
    }
}

} // namespace zelk::gfx
