// Sparse textures' uploads on lavapipe under the validation layer. Lavapipe has no sparse
// binding, so the texture's image is a plain image of the same format with a sparse record
// attached, and vkQueueBindSparse is replaced in the entry table by a recorder that keeps the
// binds and signals the fence through an empty submission. Everything else is real: the dirty
// tiles, the page table over the game's mappings, the staging, the untiling and the copies.
#include "core/config.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/submit/replay_state.h"
#include "gfx/nvn/textures/sparse_image.h"
#include "gfx/nvn/textures/sparse_upload.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/nvn/textures/texture_layout.h"
#include "gfx/nvn/textures/texture_share.h"
#include "gfx/nvn/textures/texture_virtual.h"
#include "gfx/support/texture_gpu_support.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/process.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zelk::nvn;
using namespace nvn_test;

namespace {

// The same 65536 bytes serve as the guest's tile, the step between mapped pages and the sparse
// block size, so the byte totals the tests expect are counts times kTile.
constexpr uint64_t kTile = 65536;
constexpr int32_t kBc7 = 77;

// The recorder standing in for the queue's sparse binding.
struct BindRecord {
    // Counts calls, not binds: a submission carrying many binds adds one here and many entries to
    // the vectors below, which lets a test check that binds are batched.
    uint32_t calls = 0;
    std::vector<VkSparseImageMemoryBind> image_binds;
    std::vector<VkSparseMemoryBind> opaque_binds;
    VkQueue queue = VK_NULL_HANDLE;
};
// Global because a Vulkan entry point has no user argument to reach the fixture through. It
// outlives a test, so SetUp and each case of the image-making test clear it before counting.
BindRecord g_binds;
PFN_vkQueueBindSparse g_real_bind = nullptr;

// Takes the place of vkQueueBindSparse. The bind arrays belong to the caller, so they are copied
// out during the call. No memory is attached to an image: the counts and offsets are what the
// tests look at.
VKAPI_ATTR VkResult VKAPI_CALL record_bind_sparse(VkQueue queue, uint32_t count,
                                                  const VkBindSparseInfo* infos, VkFence fence) {
    ++g_binds.calls;
    for (uint32_t i = 0; i < count; ++i) {
        for (uint32_t j = 0; j < infos[i].imageBindCount; ++j)
            g_binds.image_binds.insert(g_binds.image_binds.end(), infos[i].pImageBinds[j].pBinds,
                                       infos[i].pImageBinds[j].pBinds + infos[i].pImageBinds[j].bindCount);
        for (uint32_t j = 0; j < infos[i].imageOpaqueBindCount; ++j)
            g_binds.opaque_binds.insert(g_binds.opaque_binds.end(), infos[i].pImageOpaqueBinds[j].pBinds,
                                        infos[i].pImageOpaqueBinds[j].pBinds +
                                            infos[i].pImageOpaqueBinds[j].bindCount);
    }
    // A submission with no batches still signals its fence once the earlier work of the queue is
    // done. Without it the caller, which waits on the fence of its binds, would run into its
    // timeout.
    return zelk::gfx::vk_entry_points.vkQueueSubmit(queue, 0, nullptr, fence);
}

// The record nvnMemoryPoolMapVirtual reads from guest memory, so the field order and widths are
// part of the interface: four 8-byte fields and two 4-byte ones, 40 bytes without hidden padding.
struct MapRequest {
    uint64_t pool;
    int64_t physical_offset, virtual_offset;
    uint64_t size;
    int32_t storage_class, pad;
};
static_assert(sizeof(MapRequest) == 40);

// Gives each test a device, a virtual pool and a physical pool. A test writes bytes into
// `physical`, places a texture in `virt`, joins the two with map(), attaches a sparse record with
// sparse_gpu() and then calls upload(), whose result it checks against g_binds and the texels read
// back.
class SparseUpload : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { install_procs(); }
    void SetUp() override {
        device = vktest::make_device();
        ASSERT_TRUE(device);
        set_render_device(device.get());
        g_binds = BindRecord{};
        // The entry table is shared by the whole process, so the real function is kept for
        // TearDown to put back; otherwise later tests would go on calling the recorder.
        g_real_bind = zelk::gfx::vk_entry_points.vkQueueBindSparse;
        zelk::gfx::vk_entry_points.vkQueueBindSparse = record_bind_sparse;
        GameStruct& b = G();
        call(c, "nvnMemoryPoolBuilderSetDefaults", {at(&b)});
        // The virtual pool gets 256 MiB of address range and a null storage pointer: its textures
        // have no bytes until map() ties a range to the physical pool.
        call(c, "nvnMemoryPoolBuilderSetStorage", {at(&b), 0, 256ull << 20});
        call(c, "nvnMemoryPoolBuilderSetFlags", {at(&b), kPoolFlagVirtual});
        ASSERT_EQ(call(c, "nvnMemoryPoolInitialize", {at(&virt), at(&b)}), 1u);
        ASSERT_EQ(make_pool(c, phys, physical, kUncached), 1u);
    }
    // The order matters: the textures go first, while both pools and the device they were made on
    // still exist, then the virtual pool that maps the physical one, and last the physical pool
    // and the device.
    void TearDown() override {
        for (GameStruct* t : made)
            finalize_texture(c, *t);
        zelk::gfx::vk_entry_points.vkQueueBindSparse = g_real_bind;
        call(c, "nvnMemoryPoolFinalize", {at(&virt)});
        end_device_test(device, c, phys);
    }
    // Makes a range of the virtual pool show bytes of the physical one, as a single request.
    // Mapping the same physical offset at several virtual offsets is allowed, and the first test
    // uses that to build its repeated page.
    void map(uint64_t virtual_offset, uint64_t physical_offset, uint64_t size) {
        // The request is the game's: guest memory.
        auto* r = reinterpret_cast<MapRequest*>(GuestArena::get().take(sizeof(MapRequest), 16));
        *r = MapRequest{at(&phys), int64_t(physical_offset), int64_t(virtual_offset), size, 0, 0};
        ASSERT_EQ(call(c, "nvnMemoryPoolMapVirtual", {at(&virt), 1, at(r)}), 1u);
    }
    // The offset is in bytes from the start of the virtual pool. The texture is noted in `made`,
    // so TearDown finalizes it even when the test stops early at a failed assertion.
    Texture* texture(int32_t w, int32_t h, int32_t format, uint64_t offset = 0) {
        GameStruct& t = G();
        EXPECT_EQ(init_texture(c, t, Builder(at(&virt), int64_t(offset), w, h, format)), 1u);
        made.push_back(&t);
        return texture_of(t);
    }
    // The texture's plain image with a sparse record of the standard 64 KiB blocks.
    gpu::TexGpu* sparse_gpu(Texture* t, uint32_t block_width, uint32_t block_height) {
        // ensure_texture_gpu makes an ordinary image with its memory, so the uploads have
        // something real to write to; the sparse record added below only does the bookkeeping of
        // blocks. The checks are EXPECT because ASSERT cannot be used in a function that returns a
        // value, hence the null return that callers must test.
        gpu::TexGpu* g = ensure_texture_gpu(t);
        EXPECT_TRUE(g && !g->no_image);
        if (!g || g->no_image) return nullptr;
        VkMemoryRequirements mr{};
        zelk::gfx::vk_entry_points.vkGetImageMemoryRequirements(device->device, g->image.image, &mr);
        g->sparse = new SparseImage;
        // The memory type is the lowest one the image allows: with memoryTypeBits of binary 0110,
        // the count of trailing zeros gives type 1.
        EXPECT_TRUE(init_sparse_record(*g->sparse, *t, g->level_count, *device, block_width, block_height,
                                       kTile, uint32_t(__builtin_ctz(mr.memoryTypeBits)), g->level_count));
        return g;
    }
    // One upload call recorded into one submission.
    SparseUploadResult upload(Texture* t, gpu::TexGpu* g) {
        SparseUploadResult r;
        Frame frame;
        frame.replay = &replay_state();
        frame.serial = 1;
        // `r` and `frame` are captured by reference and filled while the command buffer is being
        // recorded, so they may be read once submit_once has returned.
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame.cmd = cmd;
            r = sparse_upload(*t, *g, frame);
        }));
        // The recorded copies read from these buffers, so they are freed after the submission and
        // not inside the recording. The staging ring is shut down as well, so the next call does
        // not build on what this one staged.
        for (zelk::gfx::Buffer& b : frame.transient)
            zelk::gfx::free_buffer(*device, b);
        shut_down_staging_ring();
        return r;
    }
    // The texels of a rectangle of level 0 as tight block rows.
    std::vector<uint8_t> read_rect(gpu::TexGpu& g, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                   uint32_t block_bytes) {
        zelk::gfx::Buffer b;
        // The size is counted in 4x4 blocks, so w and h must be multiples of 4. A 128x512 BC7
        // rectangle gives 32 * 128 * 16 = 65536 bytes. An uncompressed format fits too when
        // block_bytes is that of 16 texels, such as 64 for RGBA8.
        const uint64_t bytes = uint64_t(w / 4) * (h / 4) * block_bytes;
        EXPECT_EQ(zelk::gfx::alloc_buffer(*device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                          zelk::gfx::BUFFER_READBACK, b, "test readback"),
                  VK_SUCCESS);
        EXPECT_TRUE(zelk::gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            // The copy below names TRANSFER_SRC_OPTIMAL as the image's layout, so the image has to
            // be brought into it first. The region leaves the buffer's row length and image height
            // at zero, which Vulkan takes as tightly packed rows.
            to_transfer_src(cmd, g);
            VkBufferImageCopy r{};
            r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            r.imageOffset = {int32_t(x), int32_t(y), 0};
            r.imageExtent = {w, h, 1};
            zelk::gfx::vk_entry_points.vkCmdCopyImageToBuffer(
                cmd, g.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.buffer, 1, &r);
        }));
        return take_readback(*device, b);
    }

    std::unique_ptr<zelk::gfx::Device> device;
    GuestContext c{};
    GameStruct& virt = G();
    GameStruct& phys = G();
    // 80 MiB are 1280 pages of 64 KiB; the largest user here writes up to page 1002.
    Storage physical{80ull << 20};
    std::vector<GameStruct*> made;
};

// The lowest bit is set, so no byte is zero and a page filled this way can't be taken for an
// all-zero one. The multiplication spreads the index, so that a misplaced tile shows up as
// different bytes.
uint8_t pattern(uint64_t i) {
    return uint8_t(((i * 2654435761u) >> 13) | 1);
}

} // namespace

// An 8192x8192 BC7 texture: 1024 tiles of 64 KiB, each 128x512 texels. Tiles 0-3 map one
// physical page four times (filler), tile 4 an all-zero page, tiles 5-1004 distinct pages with
// data, and the rest nothing.
TEST_F(SparseUpload, DirtyTilesGoUpABoundedNumberPerCallAndLandWhereTheWholeUntilingPutsThem) {
    // Fills physical pages 1 to 1001. Page 0 is left for the repeated mapping and page 1002 is
    // cleared below.
    for (uint64_t i = 0; i < 1001 * kTile; ++i)
        physical.bytes[kTile + i] = pattern(i);
    std::memset(physical.bytes + 1002 * kTile, 0, kTile);
    Texture* t = texture(8192, 8192, kBc7);
    ASSERT_EQ(t->storage_size, 1024 * kTile);
    for (uint64_t i = 0; i < 4; ++i)
        map(i * kTile, 0, kTile);
    map(4 * kTile, 1002 * kTile, kTile);
    // One mapping covers 1000 tiles: tile n shows physical page n - 4, so tile 5 shows page 1 and
    // tile 1004 shows page 1000. Tiles 1005 to 1023 stay unmapped, which are the 19 counted below.
    map(5 * kTile, kTile, 1000 * kTile);
    gpu::TexGpu* g = sparse_gpu(t, 256, 256);
    ASSERT_TRUE(g);
    // A precondition of everything that follows: if the level did not follow the guest's tiles it
    // would be uploaded whole and the counts per tile would mean nothing.
    ASSERT_TRUE(level_by_guest_tile(g->sparse->guest, 0));

    // The first call sorts all 1024 tiles: 256 uploaded, 744 left, 4 filler, 1 zero and 19
    // unmapped. The tile limit ends it, since 256 tiles of 64 KiB are 16 MiB.
    SparseUploadResult r = upload(t, g);
    EXPECT_EQ(r.uploaded, 256u);
    EXPECT_EQ(r.staged_bytes, 256 * kTile) << "16 MiB staged";
    EXPECT_EQ(r.left, 744u);
    EXPECT_EQ(r.filler, 4u);
    EXPECT_EQ(r.zero, 1u);
    EXPECT_EQ(r.unmapped, 19u);
    EXPECT_EQ(r.failed, 0u);
    EXPECT_EQ(t->dirty.load(), 1u) << "tiles are left for the next use";
    uint64_t total = r.uploaded;
    // The 744 tiles left need three more calls of 256, 256 and 232. The call after them must find
    // nothing, which shows that tiles without data are not kept as pending.
    for (int call = 0; call < 3; ++call)
        total += upload(t, g).uploaded;
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(g->sparse->tiles_uploaded, 1000u);
    EXPECT_EQ(upload(t, g).uploaded, 0u) << "nothing left";

    // Memory went only where data did, once per sparse block, and every block was bound.
    EXPECT_EQ(g->sparse->bound_bytes, g->sparse->bound.size() * kTile);
    // A 128x512 tile covers one half of two stacked 256x256 blocks, and its neighbour covers the
    // other halves. Tiles 68 and 69 thus share both blocks, and a block must not be bound again
    // when the second of them arrives.
    EXPECT_EQ(g_binds.image_binds.size(), g->sparse->bound.size());
    EXPECT_EQ(g_binds.calls, 4u) << "one submission of binds per call with work";
    const uint64_t before = g->sparse->bound_bytes;
    // Asks for a region whose blocks are bound already: it must succeed, add no bytes and queue no
    // bind. Tile 69 is column 5 of the second row of 64 tiles, so it starts at x = 5 * 128 = 640
    // and y = 512.
    EXPECT_TRUE(bind_region(*g, 0, 0, 640, 512, 128, 512)) << "tile 69, bound already";
    EXPECT_EQ(g->sparse->bound_bytes, before);
    EXPECT_TRUE(g->sparse->image_binds.empty());

    // The image against the whole storage untiled by the texture path.
    const TextureLayout layout = compute_texture_layout(t->desc);
    // The expected texels come by a separate route: the mapped pages are gathered into one storage
    // and untiled on the CPU in one go, without the split into tiles that the upload makes.
    std::vector<uint8_t> storage, linear(layout.linear_size);
    ASSERT_TRUE(gather_pool_storage(*t, storage));
    ASSERT_TRUE(untile_levels(layout, layout.levels, storage.data(), linear.data()));
    // Bytes in one row of blocks of the whole level: 8192 / 4 = 2048 blocks of 16 bytes.
    const uint64_t pitch = 2048 * 16;
    // Samples the first data tile, its neighbour, one in the second row, one far into the level
    // and the last data tile, so that tiles from different calls are compared.
    for (uint32_t tile : {5u, 6u, 69u, 700u, 1004u}) {
        const uint32_t x = (tile % 64) * 128, y = (tile / 64) * 512;
        const std::vector<uint8_t> got = read_rect(*g, x, y, 128, 512, 16);
        ASSERT_EQ(got.size(), 32u * 128 * 16);
        bool same = true;
        // The read-back rows are 32 blocks wide and the level's rows 2048, so the rows are
        // compared one at a time. Texel positions are divided by 4 to reach blocks: tile 69 starts
        // at block row 128 and block column 160.
        for (uint32_t row = 0; row < 128 && same; ++row)
            same = std::memcmp(got.data() + row * 32 * 16, linear.data() + (y / 4 + row) * pitch + x / 4 * 16,
                               32 * 16) == 0;
        EXPECT_TRUE(same) << "tile " << tile;
    }
}

// A level that does not follow the guest tiles (a 200x200 RGBA8 texture: rows are not whole
// tiles) is uploaded whole; mapping half of the storage dirties exactly that half.
TEST_F(SparseUpload, LevelsOffTheGuestTilesGoUpWholeAndMappingsDirtyTheirOverlap) {
    // The texture starts two tiles into the pool, so an offset in the pool and one in the
    // texture's storage differ and a mix-up of the two would show. Its rows are 800 bytes, which
    // is 12.5 GOBs of 64 bytes.
    Texture* t = texture(200, 200, 37, 2 * kTile);
    ASSERT_GT(t->storage_size, 0u);
    gpu::TexGpu* g = sparse_gpu(t, 128, 128);
    ASSERT_TRUE(g);
    ASSERT_FALSE(level_by_guest_tile(g->sparse->guest, 0));
    for (uint64_t i = 0; i < t->storage_size; ++i)
        physical.bytes[i] = pattern(i * 3);
    {
        // A new texture starts out dirty, which would hide what a mapping adds. The state is
        // cleared under the mutex that guards it, so the range found below comes from map() alone.
        std::lock_guard lock(t->dirty_mutex);
        t->whole_dirty = 0;
        t->dirty_ranges.clear();
    }
    const uint64_t half = t->storage_size / 2;
    map(2 * kTile + half, half, t->storage_size - half);
    {
        std::lock_guard lock(t->dirty_mutex);
        ASSERT_EQ(t->dirty_ranges.size(), 1u);
        EXPECT_EQ(t->dirty_ranges[0].first, half);
        EXPECT_EQ(t->dirty_ranges[0].second, t->storage_size) << "the overlap only, relative to the storage";
    }
    // Maps the first half too, so the whole storage has bytes behind it before the upload and
    // before the comparison gathers it.
    map(2 * kTile, 0, half);
    const SparseUploadResult r = upload(t, g);
    // `uploaded` counts tiles, so a level that goes up whole shows in whole_levels and leaves it
    // at zero.
    EXPECT_EQ(r.whole_levels, 1u);
    EXPECT_EQ(r.uploaded, 0u);
    EXPECT_EQ(g_binds.calls, 0u) << "a whole level's memory is bound when the image is made";
    const TextureLayout layout = compute_texture_layout(t->desc);
    std::vector<uint8_t> storage, linear(layout.linear_size);
    ASSERT_TRUE(gather_pool_storage(*t, storage));
    ASSERT_TRUE(untile_levels(layout, layout.levels, storage.data(), linear.data()));
    // 64 is the size of 4x4 RGBA8 texels: 50 * 50 * 64 = 160000 bytes, the same as 200 * 200 * 4,
    // so both sides are tight rows and one compare is enough.
    const std::vector<uint8_t> got = read_rect(*g, 0, 0, 200, 200, 64);
    EXPECT_EQ(std::memcmp(got.data(), linear.data(), 200 * 200 * 4), 0);
}

namespace {

// Stand-ins for what lavapipe lacks when a sparse image is made: the image is made without the
// sparse flags, its blocks are 64 KiB and its sparse requirements are the test's.
VkSparseImageMemoryRequirements g_sparse_req{};
// How many requirements scripted_sparse_reqs reports; zero plays a driver that has none for the
// image.
uint32_t g_sparse_reqs = 1;
PFN_vkCreateImage g_real_create = nullptr;
PFN_vkGetImageMemoryRequirements g_real_reqs = nullptr;
PFN_vkGetImageSparseMemoryRequirements g_real_sparse_reqs = nullptr;

// The caller's create info is const, so a copy is changed. The other flags and fields go through
// as asked, and the result is an image lavapipe can make.
VKAPI_ATTR VkResult VKAPI_CALL create_without_sparse(VkDevice d, const VkImageCreateInfo* ci,
                                                     const VkAllocationCallbacks* a, VkImage* image) {
    VkImageCreateInfo plain = *ci;
    plain.flags &= ~uint32_t(VK_IMAGE_CREATE_SPARSE_BINDING_BIT | VK_IMAGE_CREATE_SPARSE_RESIDENCY_BIT);
    return g_real_create(d, &plain, a, image);
}
// For a sparse image Vulkan gives the block size in bytes as the alignment, so this is overridden;
// the size and memory types remain the driver's.
VKAPI_ATTR void VKAPI_CALL blocks_of_64k(VkDevice d, VkImage image, VkMemoryRequirements* r) {
    g_real_reqs(d, image, r);
    r->alignment = kTile;
}
// Follows Vulkan's two-call pattern: with a null array only the count is written, and a second
// call with room for an entry gets the requirement the test has set.
VKAPI_ATTR void VKAPI_CALL scripted_sparse_reqs(VkDevice, VkImage, uint32_t* count,
                                                VkSparseImageMemoryRequirements* out) {
    if (out && *count && g_sparse_reqs) out[0] = g_sparse_req;
    *count = g_sparse_reqs;
}

} // namespace

// Making the image: the mip tail bound once or per layer, the levels off the guest tiles bound
// whole, the reasons of a refusal, and the device without sparse binding (lavapipe's answer).
TEST_F(SparseUpload, ImagesAreMadeWithTheirAlwaysResidentMemoryBoundOrRefusedWithTheReason) {
    // Lowers the size limit so that a texture of a few MiB asks for sparse residency. Settings are
    // cached, so the cache is dropped after the variable is set and again after it is removed.
    zelk::platform::set_env("ZELK_NVN_SPARSE_IMAGE_MAX_MB", "1");
    zelk::invalidate_setting_cache();
    auto& vk = zelk::gfx::vk_entry_points;
    g_real_create = vk.vkCreateImage;
    g_real_reqs = vk.vkGetImageMemoryRequirements;
    g_real_sparse_reqs = vk.vkGetImageSparseMemoryRequirements;
    // A 1024x1000 RGBA8 array of 3 layers with 4 levels: 1000 rows are no whole number of
    // 16-GOB blocks, so no level follows the guest tiles.
    auto make = [&](int32_t w, int32_t h) {
        GameStruct& t = G();
        Builder b(at(&virt), 0, w, h, 37, 4);
        b.put(BuilderOffsets::depth, 3).put(BuilderOffsets::levels, 4);
        EXPECT_EQ(init_texture(c, t, b), 1u);
        made.push_back(&t);
        return texture_of(t);
    };
    {
        qorn_test::LogCapture log;
        Texture* t = make(1024, 1000);
        ASSERT_TRUE(t);
        ASSERT_GT(t->storage_size, 1ull << 20);
        EXPECT_EQ(ensure_texture_gpu(t), nullptr);
        ASSERT_TRUE(t->gpu);
        EXPECT_TRUE(t->gpu->no_image);
        EXPECT_TRUE(log.has("needs sparse residency")) << "a device without sparse binding makes no image";
    }
    // From here the device claims what lavapipe lacks, and the three replaced entries keep that
    // claim from reaching the driver.
    device->sparse_binding = device->sparse_residency_image_2d = true;
    vk.vkCreateImage = create_without_sparse;
    vk.vkGetImageMemoryRequirements = blocks_of_64k;
    vk.vkGetImageSparseMemoryRequirements = scripted_sparse_reqs;
    struct Case {
        const char* what;
        int32_t height;
        uint32_t flags, aspect, reqs;
        const char* refusal; // null: made
        uint32_t opaque_binds;
    } cases[] = {
        {"a single mip tail", 1000, VK_SPARSE_IMAGE_FORMAT_SINGLE_MIPTAIL_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
         nullptr, 1},
        {"a tail per layer", 1000, 0, VK_IMAGE_ASPECT_COLOR_BIT, 1, nullptr, 3},
        {"guest-tiled levels", 1024, 0, VK_IMAGE_ASPECT_COLOR_BIT, 1, nullptr, 3},
        {"no colour requirement", 1000, 0, VK_IMAGE_ASPECT_DEPTH_BIT, 1, "no colour sparse requirements", 0},
        {"no requirement at all", 1000, 0, 0, 0, "no colour sparse requirements", 0},
        {"a non-standard block", 1000, VK_SPARSE_IMAGE_FORMAT_NONSTANDARD_BLOCK_SIZE_BIT,
         VK_IMAGE_ASPECT_COLOR_BIT, 1, "non-standard sparse block size", 0},
    };
    for (const Case& k : cases) {
        qorn_test::LogCapture log;
        g_binds = BindRecord{};
        g_sparse_req = {};
        g_sparse_req.formatProperties = {k.aspect, {128, 128, 1}, k.flags};
        g_sparse_req.imageMipTailFirstLod = 2;
        g_sparse_req.imageMipTailSize = kTile;
        g_sparse_req.imageMipTailOffset = 1ull << 30;
        // The stride is twice the tail's size, so a bind that stepped from layer to layer by the
        // size instead would land at the wrong offset.
        g_sparse_req.imageMipTailStride = 2 * kTile;
        g_sparse_reqs = k.reqs;
        Texture* t = make(1024, k.height);
        ASSERT_TRUE(t) << k.what;
        ensure_texture_gpu(t);
        gpu::TexGpu* g = t->gpu; // a record even when no image could be made
        ASSERT_TRUE(g) << k.what;
        if (k.refusal) {
            EXPECT_TRUE(g->no_image) << k.what;
            EXPECT_TRUE(log.has(std::string("sparse residency image: ") + k.refusal)) << k.what;
            continue;
        }
        ASSERT_FALSE(g->no_image) << k.what;
        ASSERT_TRUE(g->sparse) << k.what;
        SparseImage& s = *g->sparse;
        EXPECT_EQ(s.tail_first_level, 2u) << k.what;
        ASSERT_EQ(g_binds.opaque_binds.size(), k.opaque_binds) << k.what;
        // With a tail per layer the binds lie at 1 GiB, 1 GiB + 128 KiB and 1 GiB + 256 KiB; a
        // single tail has the first one alone.
        for (uint32_t i = 0; i < k.opaque_binds; ++i)
            EXPECT_EQ(g_binds.opaque_binds[i].resourceOffset, (1ull << 30) + i * 2 * kTile) << k.what;
        // Levels 0 and 1 lie above the tail: bound whole ("w") unless they follow the guest tiles.
        uint64_t whole_blocks = 0;
        std::string letters;
        // For a height of 1000, level 0 takes 8 * 8 blocks and level 1 takes 4 * 4, partial blocks
        // rounded up: 80 per layer, 240 for the 3 layers. With the single tail that makes 241
        // blocks of 64 KiB. Levels that follow the guest's tiles bind nothing here, as their
        // memory waits for data.
        for (uint32_t level = 0; level < 2; ++level) {
            const bool tiled = level_by_guest_tile(s.guest, level);
            letters += tiled ? 'T' : 'w';
            if (!tiled)
                whole_blocks +=
                    3ull * (((1024u >> level) + 127) / 128) * (((uint32_t(k.height) >> level) + 127) / 128);
        }
        EXPECT_EQ(letters, k.height == 1024 ? "TT" : "ww") << k.what;
        EXPECT_EQ(g_binds.image_binds.size(), whole_blocks) << k.what;
        EXPECT_EQ(s.bound_bytes, (whole_blocks + k.opaque_binds) * kTile) << k.what;
        EXPECT_TRUE(log.has("levels " + letters + ": T by guest tile, w whole")) << k.what;
        EXPECT_TRUE(log.has(k.flags ? "KB single;" : "KB per layer;")) << k.what;
    }
    // Put back before the fixture's TearDown, so that the textures are finalized and later tests
    // run with the driver's own functions and a device that no longer claims sparse support.
    vk.vkCreateImage = g_real_create;
    vk.vkGetImageMemoryRequirements = g_real_reqs;
    vk.vkGetImageSparseMemoryRequirements = g_real_sparse_reqs;
    device->sparse_binding = device->sparse_residency_image_2d = false;
    zelk::platform::unset_env("ZELK_NVN_SPARSE_IMAGE_MAX_MB");
    zelk::invalidate_setting_cache();
}

// Tiles and megabytes have a floor of 1 and the filler count a floor of 2, so negative settings
// end up there too. The budget loop then ends at whichever limit is met first: 256 KiB tiles reach
// 48 MiB after 192, while 100 KiB tiles reach 256 tiles at 25600 KiB.
TEST(SparseLimits, SettingsClampAndTheBudgetStopsAtEitherLimit) {
    struct Clamp {
        int64_t tiles, mb, filler;
        uint64_t want_tiles, want_mb, want_filler;
    } clamps[] = {{256, 48, 4, 256, 48, 4},
                  {0, 0, 1, 1, 1, 2},
                  {1, 1, 2, 1, 1, 2},
                  {2, 2, 3, 2, 2, 3},
                  {-5, -5, -5, 1, 1, 2}};
    for (const Clamp& c : clamps) {
        const SparseLimits l = sparse_limits_from(c.tiles, c.mb, c.filler);
        EXPECT_EQ(l.tiles_per_frame, c.want_tiles) << c.tiles;
        EXPECT_EQ(l.upload_bytes, c.want_mb << 20) << c.mb;
        EXPECT_EQ(l.filler_min, c.want_filler) << c.filler;
    }
    struct Run {
        uint64_t tile_bytes, want_tiles, want_staged;
    } runs[] = {{64 << 10, 256, 16ull << 20},
                {256 << 10, 192, 48ull << 20},
                {1 << 20, 48, 48ull << 20},
                {100 << 10, 256, 25600ull << 10}};
    const SparseLimits l = sparse_limits_from(256, 48, 4);
    for (const Run& r : runs) {
        uint64_t tiles = 0, staged = 0;
        while (sparse_budget_left(l, tiles, staged))
            ++tiles, staged += r.tile_bytes;
        EXPECT_EQ(tiles, r.want_tiles) << r.tile_bytes;
        EXPECT_EQ(staged, r.want_staged) << r.tile_bytes;
    }
    // Sizes are rounded up to whole 4x4 blocks at each level: 8x8 has 4 blocks and the three
    // smaller levels 1 each, so 7 * 16 * 2 layers = 224 bytes. Below, 5x3 takes 2x1 blocks.
    EXPECT_EQ(bc_storage_size(8, 8, 1, 4, 2, 1, 16), (4 + 1 + 1 + 1) * 16 * 2u);
    EXPECT_EQ(bc_storage_size(5, 3, 2, 1, 1, 4, 8), 2 * 1 * 2 * 8 * 4u);
}

namespace {
// Reports success, so the caller goes on to wait for a fence that nothing will signal.
VKAPI_ATTR VkResult VKAPI_CALL bind_that_never_finishes(VkQueue, uint32_t, const VkBindSparseInfo*, VkFence) {
    return VK_SUCCESS; // the fence is never signalled
}
} // namespace

// The bind submission's wait is bounded: a bind that never finishes becomes the device-lost
// report instead of a frozen game.
TEST(SparseBinds, ABindThatNeverFinishesBecomesADeviceLostReport) {
    // The threadsafe style runs the test binary anew for the child instead of going on from a
    // fork, which matters when a driver may hold threads. What the block changes in the
    // environment and the entry table ends with the child, so nothing is put back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Passes only on exit code 5 with the call's name on stderr. A device that can't be made exits
    // with 1, and a flush that returns after the 300 ms limit reaches exit(0); both fail the test.
    EXPECT_EXIT(
        {
            zelk::platform::set_env("ZELK_GFX_GPU_WAIT_TIMEOUT_MS", "300");
            zelk::invalidate_setting_cache();
            vktest::open_test_log();
            zelk::gfx::DeviceOptions options;
            options.validation = 0;
            options.headless = 1;
            auto device = vktest::create_device(options);
            if (!device) std::exit(1);
            zelk::gfx::vk_entry_points.vkQueueBindSparse = bind_that_never_finishes;
            SparseImage s;
            s.device = device.get();
            VkSparseImageMemoryBind b{};
            s.image_binds.push_back(b);
            flush_sparse_binds(VK_NULL_HANDLE, s);
            std::exit(0);
        },
        ::testing::ExitedWithCode(5), "vkQueueBindSparse");
}
