/*
 * Creates sparse Vulkan images and gives them memory block by block. make_sparse_image creates the
 * image, fills its record and binds the mip tail and the levels that do not follow guest tiles;
 * sparse_copy_layer later adds the blocks behind tiles the game has mapped. Both take memory
 * through sparse_alloc, queue binds in the record and submit them with flush_sparse_binds. The
 * only lock taken here guards the queue, so work on one record must be serialised by the callers.
 */
#include "gfx/nvn/textures/sparse_image.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_image.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_virtual.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_failure.h"
#include "gfx/vulkan/vk_gauges.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace zelk::nvn {
namespace {

constexpr uint64_t kTile = 65536;
// Relaxed order is enough for both counters: no other data is published through them.
std::atomic<int64_t> g_sparse_images{0};
std::atomic<uint32_t> g_copy_logs{0};

gfx::VkEntryPoints& vk() {
    return gfx::vk_entry_points;
}

// Packs a block's position into one key: 16 bits of layer, 8 of level, 20 each of row and column.
// Layer 1, level 2, row 3, column 4 gives 0x0001020000300004. A row or column of 2^20 or more
// would spill into the next field and collide with another block.
uint64_t block_key(uint32_t layer, uint32_t level, uint32_t row, uint32_t column) {
    return uint64_t(layer) << 48 | uint64_t(level) << 40 | uint64_t(row) << 20 | column;
}

// A side never shrinks below one texel: 5 texels at level 3 shift to 0 and are raised to 1.
uint32_t level_extent(uint32_t size, uint32_t level) {
    return std::max(size >> level, 1u);
}

} // namespace

// A layout that does not fit returns before anything in the record is written. The block sizes are
// raised to at least 1 because bind_region and sparse_alloc divide by them.
bool init_sparse_record(SparseImage& s, const Texture& t, uint32_t levels, gfx::Device& device,
                        uint32_t block_width, uint32_t block_height, uint64_t block_bytes,
                        uint32_t memory_type, uint32_t tail_first_level) {
    const TextureLayout layout = compute_texture_layout(t.desc);
    if (!layout.valid || !layout.block_linear || layout.levels.size() < levels) return false;
    s.device = &device;
    s.block_width = std::max(block_width, 1u);
    s.block_height = std::max(block_height, 1u);
    s.block_bytes = std::max<uint64_t>(block_bytes, 1);
    s.memory_type = memory_type;
    s.chunk_size = std::max<uint64_t>(64ull << 20, s.block_bytes);
    // Vulkan may report a first tail level at or past the mip count when there is no tail; the
    // clamp keeps loops up to this value inside the image's levels.
    s.tail_first_level = std::min(tail_first_level, levels);
    SparseGuestLayout& g = s.guest;
    g.bytes_per_block = layout.bytes_per_block;
    g.block_width = layout.block_width;
    g.block_height = layout.block_height;
    g.layer_stride = layout.layer_size;
    g.storage_size = t.storage_size ? t.storage_size : layout.block_linear_total;
    g.levels.clear();
    for (const LevelLayout& l : layout.levels)
        g.levels.push_back({l.columns, l.rows, l.gob_block_height, l.gob_block_depth, l.block_linear_offset,
                            l.block_linear_size});
    g.tail_first_level = s.tail_first_level;
    return true;
}

// Hands out memory by moving a cursor through the newest chunk. With 65536-byte blocks a request
// for 70000 bytes takes 131072, which keeps every offset a multiple of the block size. A request
// that does not fit opens a new chunk, and the rest of the old one stays unused. Nothing is given
// back singly; chunks are freed with the record.
bool sparse_alloc(SparseImage& s, uint64_t bytes, VkDeviceMemory* memory, uint64_t* offset) {
    const uint64_t size = (bytes + s.block_bytes - 1) / s.block_bytes * s.block_bytes;
    const uint64_t chunk = s.chunks.empty() ? 0 : s.chunk_size;
    if (s.chunks.empty() || s.chunk_used + size > chunk) {
        VkMemoryAllocateInfo ai =
            gfx::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        ai.allocationSize = std::max(size, s.chunk_size);
        ai.memoryTypeIndex = s.memory_type;
        VkDeviceMemory m = VK_NULL_HANDLE;
        if (!s.device || vk().vkAllocateMemory(s.device->device, &ai, nullptr, &m) != VK_SUCCESS)
            return false;
        s.chunks.push_back(m);
        // chunk_size has to describe the newest chunk, since the fit test above compares against
        // it. A 100 MiB request on a 64 MiB setting makes a 100 MiB chunk, and later chunks are
        // then at least that large too.
        s.chunk_size = std::max(s.chunk_size, ai.allocationSize);
        s.chunk_used = 0;
    }
    *memory = s.chunks.back();
    *offset = s.chunk_used;
    s.chunk_used += size;
    s.bound_bytes += size;
    return true;
}

bool bind_region(gpu::TexGpu& g, uint32_t layer, uint32_t level, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h) {
    SparseImage* s = g.sparse;
    // An empty rectangle counts as success on a sparse image; returning here also keeps y + h - 1
    // and x + w - 1 from wrapping when the origin is 0.
    if (!s || !w || !h) return s != nullptr;
    const uint32_t lw = level_extent(g.width, level), lh = level_extent(g.height, level);
    // Both ends are inclusive block indices. With 128-texel blocks, x = 100 and w = 60 cover
    // texels 100 to 159, so columns 0 and 1 are visited.
    for (uint32_t row = y / s->block_height; row <= (y + h - 1) / s->block_height; ++row) {
        for (uint32_t col = x / s->block_width; col <= (x + w - 1) / s->block_width; ++col) {
            const uint64_t key = block_key(layer, level, row, col);
            // Neighbouring rectangles can touch the same block. Binding it again would put
            // different memory under texels that may already be uploaded.
            if (s->bound.count(key)) continue;
            VkDeviceMemory memory;
            uint64_t offset;
            if (!sparse_alloc(*s, s->block_bytes, &memory, &offset)) return false;
            VkSparseImageMemoryBind b{};
            b.subresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer};
            b.offset = {int32_t(col * s->block_width), int32_t(row * s->block_height), 0};
            // Vulkan wants an extent of whole blocks unless it ends at the level's edge. In a
            // level 300 texels wide with 128-texel blocks, column 2 starts at 256 and gets 44. The
            // inner min keeps the unsigned subtraction from wrapping.
            b.extent = {std::min(s->block_width, lw - std::min(lw, col * s->block_width)),
                        std::min(s->block_height, lh - std::min(lh, row * s->block_height)), 1};
            b.memory = memory;
            b.memoryOffset = offset;
            s->image_binds.push_back(b);
            // Recorded when the bind is queued, not when it is submitted, so a later rectangle
            // before the same flush does not queue the block twice.
            s->bound.insert(key);
        }
    }
    return true;
}

bool flush_sparse_binds(VkImage image, SparseImage& s) {
    if (s.image_binds.empty() && s.opaque_binds.empty()) return true;
    gfx::Device* d = s.device;
    // Both infos point straight into the record's vectors, which must not change until the submit
    // has returned.
    VkSparseImageMemoryBindInfo image_info{image, uint32_t(s.image_binds.size()), s.image_binds.data()};
    VkSparseImageOpaqueMemoryBindInfo opaque_info{image, uint32_t(s.opaque_binds.size()),
                                                  s.opaque_binds.data()};
    VkBindSparseInfo bi = gfx::vk_struct<VkBindSparseInfo>(VK_STRUCTURE_TYPE_BIND_SPARSE_INFO);
    // Only a list with entries is attached, because Vulkan does not accept a bind info with a
    // count of zero.
    if (!s.image_binds.empty()) {
        bi.imageBindCount = 1;
        bi.pImageBinds = &image_info;
    }
    if (!s.opaque_binds.empty()) {
        bi.imageOpaqueBindCount = 1;
        bi.pImageOpaqueBinds = &opaque_info;
    }
    VkFenceCreateInfo fi = gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence = VK_NULL_HANDLE;
    // A record without a device becomes an ordinary error code and so runs through the same
    // clearing and logging as a failed submit.
    VkResult r = d ? vk().vkCreateFence(d->device, &fi, nullptr, &fence) : VK_ERROR_INITIALIZATION_FAILED;
    if (r == VK_SUCCESS) {
        // The binds must follow the copies recorded so far on the render thread.
        if (on_render_thread())
            if (GpuContext* g = gpu_ctx()) flush_batch(*g);
        {
            // Vulkan queues need external synchronisation. The lock covers the submit alone, so
            // other threads can use the queue during the fence wait.
            std::lock_guard lock(d->queue_mutex);
            r = vk().vkQueueBindSparse(d->queue, 1, &bi, fence);
        }
        // Bounded: a bind that never finishes is a lost device, not a frozen game.
        if (r == VK_SUCCESS) r = gfx::bounded_fence_wait(d->device, fence, "vkQueueBindSparse");
        vk().vkDestroyFence(d->device, fence, nullptr);
    }
    s.image_binds.clear();
    s.opaque_binds.clear();
    if (r != VK_SUCCESS) {
        log_message(LOG_ERROR, "nvn.tex", "vkQueueBindSparse failed (%d)", int(r));
        return false;
    }
    return true;
}

// A page gets a pointer only if a mapped piece covers its first byte. A piece at offset 0x8000
// begins inside page 0, so its first entry is page 1, at host + 0x8000. Pages past the storage
// size are dropped, and without virtual pieces every entry stays null.
std::vector<const uint8_t*> virtual_storage_pages(const Texture& t, std::vector<Ref<MemoryPool>>* hold) {
    std::vector<const uint8_t*> pages((t.storage_size + kTile - 1) / kTile, nullptr);
    std::vector<StoragePiece> pieces;
    if (!virtual_storage_pieces(t, pieces)) return pages;
    for (const StoragePiece& p : pieces) {
        for (uint64_t at = (p.offset + kTile - 1) / kTile * kTile; at < p.offset + p.length; at += kTile)
            if (at / kTile < pages.size()) pages[at / kTile] = p.host + (at - p.offset);
        if (hold) hold->push_back(p.pool);
    }
    return pages;
}

// Walks the level tile by tile and binds blocks only where the guest page has a host pointer.
// Levels that do not follow guest tiles were bound whole at creation, so they return early, as do
// a layer or level out of range. No texels are read or copied here.
void sparse_copy_layer(Texture* t, gpu::TexGpu* g, uint32_t layer, uint32_t level) {
    SparseImage* s = g ? g->sparse : nullptr;
    if (!t || !s || layer >= g->layer_count || level >= g->level_count ||
        !level_by_guest_tile(s->guest, level))
        return;
    std::vector<Ref<MemoryPool>> hold;
    const std::vector<const uint8_t*> pages = virtual_storage_pages(*t, &hold);
    const SparseGuestLayout::Level& l = s->guest.levels[level];
    const uint32_t lw = level_extent(g->width, level), lh = level_extent(g->height, level);
    const uint64_t start = layer * s->guest.layer_stride + l.offset;
    uint32_t tiles = 0;
    for (uint64_t off = 0; off < l.size; off += kTile) {
        // Page index within the whole texture storage, since layers and levels lie at byte offsets
        // in it. With a layer stride of 0x100000, layer 2 of a level at offset 0 starts at page
        // 32.
        const uint64_t page = (start + off) / kTile;
        if (page >= pages.size() || !pages[page]) continue;
        SparseRect r;
        // Guest levels are padded to whole tiles, so a mapped tile can lie fully outside the image
        // and needs no memory.
        if (!sparse_tile_rect(s->guest, level, off, lw, lh, r)) continue;
        // Running out of memory ends the walk, but the binds queued so far are still submitted
        // below.
        if (!bind_region(*g, layer, level, r.x, r.y, r.width, r.height)) break;
        // Counts mapped tiles inside the image, including those whose blocks were bound by an
        // earlier copy.
        ++tiles;
    }
    flush_sparse_binds(g->image.image, *s);
    // Logs the first 12 copies of the process only, across all textures.
    if (g_copy_logs.fetch_add(1, std::memory_order_relaxed) < 12)
        log_message(LOG_INFO, "nvn.tex",
                    "texture %u: copy into layer %u level %u: %u mapped tiles of %llu bound (%zu tile "
                    "pointers); %llu MB bound",
                    t->id, layer, level, tiles, static_cast<unsigned long long>(l.size / kTile), pages.size(),
                    static_cast<unsigned long long>(s->bound_bytes >> 20));
}

// The caller must have set g->device. Each refusal before the record is made leaves g untouched;
// after that g is filled in first, because bind_region reads its size and record, and then the
// resident parts are bound.
bool make_sparse_image(Texture* t, gpu::TexGpu* g, const gpu::ImageShape& shape, std::string* reason) {
    auto fail = [&](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    gfx::Device* d = g->device;
    const NvnFormatInfo* row = t->format_row;
    if (!d || !row) return fail("no Vulkan format");
    // ASTC on a device without support for it is stored as BC7. Both use 16 bytes per block, but
    // the block footprint in texels can differ.
    const bool transcoded = row->astc && !d->texture_compression_astc_ldr;
    const uint32_t format = transcoded
                                ? uint32_t(row->srgb ? VK_FORMAT_BC7_SRGB_BLOCK : VK_FORMAT_BC7_UNORM_BLOCK)
                                : row->vk_format;
    if (!format) return fail("no Vulkan format");
    // The same layout test as in init_sparse_record, made before any Vulkan object exists; this is
    // why that call's result is not examined further down.
    const TextureLayout layout = compute_texture_layout(t->desc);
    if (!layout.valid || !layout.block_linear || layout.levels.size() < shape.levels)
        return fail("no block-linear layout");

    const uint32_t flags = gpu::image_create_flags_for(VK_IMAGE_TYPE_2D, false, format);
    VkImageCreateInfo ci = gfx::vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // The residency flag is what allows parts of the image to stay unbound, and Vulkan requires
    // the binding flag alongside it.
    ci.flags = flags | VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VkFormat(format);
    ci.extent = {shape.width, shape.height, 1};
    ci.mipLevels = shape.levels;
    ci.arrayLayers = shape.layers;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImage image = VK_NULL_HANDLE;
    const VkResult r = vk().vkCreateImage(d->device, &ci, nullptr, &image);
    static thread_local std::string create_failure;
    if (r != VK_SUCCESS) {
        create_failure = std::string("vkCreateImage ") + gfx::vk_result_name(r);
        return fail(create_failure.c_str());
    }
    VkMemoryRequirements mr{};
    vk().vkGetImageMemoryRequirements(d->device, image, &mr);
    // The first call asks only for the count, the second fills the array. The colour pointer taken
    // below points into reqs, so the vector must not be resized while it is used.
    uint32_t count = 0;
    vk().vkGetImageSparseMemoryRequirements(d->device, image, &count, nullptr);
    std::vector<VkSparseImageMemoryRequirements> reqs(count);
    vk().vkGetImageSparseMemoryRequirements(d->device, image, &count, reqs.data());
    const VkSparseImageMemoryRequirements* colour = nullptr;
    for (const auto& q : reqs)
        if (q.formatProperties.aspectMask & VK_IMAGE_ASPECT_COLOR_BIT) colour = &q;
    VkPhysicalDeviceMemoryProperties mp{};
    vk().vkGetPhysicalDeviceMemoryProperties(d->physical_device, &mp);
    uint32_t type = UINT32_MAX;
    for (uint32_t i = 0; i < mp.memoryTypeCount && type == UINT32_MAX; ++i)
        if ((mr.memoryTypeBits & (1u << i)) &&
            (mp.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT))
            type = i;
    // The order matters: the last test reads through colour, which the first has shown to be
    // non-null.
    const char* refusal =
        !colour              ? "no colour sparse requirements"
        : type == UINT32_MAX ? "no device-local memory type"
        : (colour->formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT)
            ? "non-standard sparse block size"
            : nullptr;
    if (refusal) {
        vk().vkDestroyImage(d->device, image, nullptr);
        return fail(refusal);
    }

    auto* s = new SparseImage;
    s->tail_size = colour->imageMipTailSize;
    s->tail_offset = colour->imageMipTailOffset;
    s->tail_stride = colour->imageMipTailStride;
    s->single_tail = (colour->formatProperties.flags & VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT) != 0;
    // For a sparse image, Vulkan reports the sparse block size in bytes as the memory alignment,
    // hence mr.alignment as block_bytes.
    init_sparse_record(*s, *t, shape.levels, *d, colour->formatProperties.imageGranularity.width,
                       colour->formatProperties.imageGranularity.height, mr.alignment, type,
                       colour->imageMipTailFirstLod);
    s->block_depth = std::max(colour->formatProperties.imageGranularity.depth, 1u);
    g->sparse = s;
    g->image.image = image;
    g->image.format = int32_t(format);
    g->image.width = shape.width;
    g->image.height = shape.height;
    g->image.depth = 1;
    g->image.levels = shape.levels;
    g->image.layers = shape.layers;
    g->format = format;
    g->width = shape.width;
    g->height = shape.height;
    g->depth = 1;
    g->level_count = shape.levels;
    g->layer_count = shape.layers;
    g->transcoded = transcoded;
    g->mutable_format = (flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0;
    g->aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    g->usage = ci.usage;
    g->create_flags = ci.flags;
    g->usage_chosen = 1;

    bool ok = true;
    // Mip tail levels cannot be addressed by block, so they take opaque binds at byte offsets in
    // the image. A single tail serves all layers with one bind; otherwise three layers get three,
    // at tail_offset plus 0, 1 and 2 times tail_stride.
    if (s->tail_first_level < shape.levels && s->tail_size) {
        for (uint32_t layer = 0; ok && layer < (s->single_tail ? 1u : shape.layers); ++layer) {
            VkSparseMemoryBind b{};
            ok = sparse_alloc(*s, s->tail_size, &b.memory, &b.memoryOffset);
            b.resourceOffset = s->tail_offset + layer * s->tail_stride;
            b.size = s->tail_size;
            if (ok) s->opaque_binds.push_back(b);
        }
    }
    std::string letters;
    // Letters are gathered for each level before the tail even once binding has failed, so the log
    // line below stays complete.
    for (uint32_t level = 0; level < s->tail_first_level; ++level) {
        const bool tiled = level_by_guest_tile(s->guest, level);
        letters += tiled ? 'T' : 'w';
        for (uint32_t layer = 0; ok && !tiled && layer < shape.layers; ++layer)
            ok = bind_region(*g, layer, level, 0, 0, level_extent(shape.width, level),
                             level_extent(shape.height, level));
    }
    // After a failed allocation nothing is submitted; the queued binds go away with the record.
    const bool flushed = ok && flush_sparse_binds(image, *s);

    std::string parts;
    char part[96];
    for (uint32_t i = 0; i < s->guest.levels.size(); ++i) {
        const SparseGuestLayout::Level& l = s->guest.levels[i];
        std::snprintf(part, sizeof part, " L%u@%llx+%llx gob%u %ux%u", i,
                      static_cast<unsigned long long>(l.offset), static_cast<unsigned long long>(l.size),
                      l.gob_height, l.width_blocks, l.height_blocks);
        parts += part;
    }
    log_message(LOG_INFO, "nvn.tex", "texture %u: guest layout: layer stride %llx, storage %llx,%s", t->id,
                static_cast<unsigned long long>(s->guest.layer_stride),
                static_cast<unsigned long long>(s->guest.storage_size), parts.c_str());
    log_message(LOG_INFO, "nvn.tex",
                "texture %u: %s %ux%u x%u layers, %u levels as a sparse-residency image (block %ux%u, %llu "
                "KB; tail from "
                "level %u, %llu KB%s; levels %s: T by guest tile, w whole); %llu MB bound at creation%s",
                t->id, row->name, shape.width, shape.height, shape.layers, shape.levels, s->block_width,
                s->block_height, static_cast<unsigned long long>(s->block_bytes >> 10), s->tail_first_level,
                static_cast<unsigned long long>(s->tail_size >> 10),
                s->single_tail ? " single" : " per layer", letters.c_str(),
                static_cast<unsigned long long>(s->bound_bytes >> 20), flushed ? "" : " (FAILED)");
    // Undoes the creation: the image goes before the memory bound to it, and g loses both handles
    // so that its owner does not destroy them again.
    if (!flushed) {
        vk().vkDestroyImage(d->device, image, nullptr);
        g->image = gfx::Image{};
        destroy_sparse_record(*d, s);
        g->sparse = nullptr;
        return fail("binding the always-resident levels failed");
    }
    // Counted only on full success, so note_sparse_image_gone must be called once for each image
    // made here and not for a failed attempt.
    g_sparse_images.fetch_add(1, std::memory_order_relaxed);
    gfx::vk_images_gauge().add(1);
    return true;
}

// Blocks are slices of the chunks, so freeing each chunk once releases all bound memory, the tail
// included. A null record is accepted.
void destroy_sparse_record(gfx::Device& d, SparseImage* s) {
    if (!s) return;
    for (VkDeviceMemory m : s->chunks)
        vk().vkFreeMemory(d.device, m, nullptr);
    delete s;
}

int64_t sparse_image_count() {
    return g_sparse_images.load(std::memory_order_relaxed);
}

void note_sparse_image_gone() {
    g_sparse_images.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace zelk::nvn
