/*
 * Turns a texture description into a Vulkan image and fills in its record. create_image derives
 * the shape, takes the first format the device accepts, gathers usage bits by asking the device
 * about each, and may then shrink or scale the image before allocating it. A failure still leaves
 * a record on the texture, marked no_image, and only the out-of-memory case sets a time for a
 * retry. remake_image_format goes through the same format and usage steps for an existing record
 * and swaps the image once the new allocation has succeeded.
 */
#include "gfx/nvn/textures/texture_image.h"

#include "gfx/nvn/textures/astc_policy.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/submit/render_jobs.h"
#include "gfx/nvn/textures/residency_ops.h"
#include "gfx/nvn/textures/residency_passes.h"
#include "gfx/nvn/textures/sparse_image.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_gpu.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_ext_defs.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

namespace zelk::nvn::gpu {
namespace {

// Indexed by the FormatAspect values 0 to 3, so the order here must follow that enum.
constexpr uint32_t kAspectMasks[] = {VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_ASPECT_DEPTH_BIT,
                                     VK_IMAGE_ASPECT_STENCIL_BIT,
                                     VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT};

// Vulkan numbers the BC, ETC2/EAC and ASTC LDR formats in one run from 131 to 184, so a single
// range test covers them all.
bool block_compressed(uint32_t f) {
    return f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK;
}
// BC1 and BC4 hold a 4x4 block in 8 bytes, the other BC formats in 16. image_bytes relies on this
// for transcoded textures.
bool eight_byte_blocks(uint32_t f) {
    return (f >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && f <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK) ||
           f == VK_FORMAT_BC4_UNORM_BLOCK || f == VK_FORMAT_BC4_SNORM_BLOCK;
}
// The 32-bit-channel formats whose views may reinterpret the channels.
bool channel_sibling_format(uint32_t f) {
    return (f >= VK_FORMAT_R32_UINT && f <= VK_FORMAT_R32G32_SFLOAT) ||
           (f >= VK_FORMAT_R32G32B32A32_UINT && f <= VK_FORMAT_R32G32B32A32_SFLOAT);
}

// Formats in the order they are tried, where 0 means none. A transcoded texture gets no
// alternative, so it fails if the device refuses its primary format.
struct Candidate {
    bool transcoded = false;
    uint32_t primary = 0, alternative = 0;
};

// Device queries and allocations are both built here, which keeps what is asked in step with what
// is made. The movable flag is left to the callers, who set it once the usage is known.
gfx::ImageDesc request_for(const ImageShape& s, uint32_t format, uint32_t usage, uint32_t flags) {
    gfx::ImageDesc d;
    d.type = s.type;
    d.format = VkFormat(format);
    d.width = s.width;
    d.height = s.height;
    d.depth = s.depth;
    d.levels = s.levels;
    d.layers = s.layers;
    d.samples = VkSampleCountFlagBits(s.samples);
    d.usage = usage;
    d.flags = flags;
    d.name = "nvn texture";
    return d;
}

uint32_t create_flags_for(const ImageShape& s, uint32_t format) {
    return image_create_flags_for(s.type, s.cube != 0, format);
}

std::atomic<uint64_t> g_conversion_errors{0};

// The flags travel with the usage because gaining the storage bit can require one more creation
// flag.
struct Usage {
    uint32_t usage = VK_IMAGE_USAGE_SAMPLED_BIT;
    uint32_t flags = 0;
};

// Starts from sampled usage and keeps each further bit only if the device accepts it together with
// all bits gathered so far. The order of the attempts is thus a priority: an earlier bit can cost
// a later one, but a later one never removes an earlier one.
Usage choose_usage(gfx::Device& dev, const Texture& t, const ImageShape& s, uint32_t format, uint32_t flags,
                   bool depth_or_stencil) {
    Usage u{VK_IMAGE_USAGE_SAMPLED_BIT, flags};
    auto ok = [&](uint32_t usage, uint32_t f) {
        return gfx::image_format_ok(dev, request_for(s, format, usage, f));
    };
    auto try_add = [&](uint32_t bit) {
        if (ok(u.usage | bit, u.flags)) u.usage |= bit;
    };
    try_add(VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    // Asked only once the source bit is in, so an image with transfer destination usage can also
    // be copied from.
    if (u.usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) try_add(VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    const bool colour = !depth_or_stencil;
    if (colour && !block_compressed(format)) try_add(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    if (depth_or_stencil) try_add(VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);

    // Read once, at the first call; a later change of the setting has no effect on this choice.
    static const bool rt_no_storage = get_bool("gfx", "rt_no_storage", false);
    // Textures with the image flag are left out, because shaders may store to them and that needs
    // the storage bit.
    const bool compressible_target = s.type == VK_IMAGE_TYPE_2D && s.levels == 1 &&
                                     (u.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) &&
                                     (t.desc.flags & kTexCompressible) && !(t.desc.flags & kTexImage);
    if (rt_no_storage && colour && compressible_target) {
        static std::atomic<uint32_t> count{0};
        // Only the message stops after 20 textures; the storage bit is still withheld from later
        // ones.
        if (count.fetch_add(1) < 20)
            log_message(
                LOG_INFO, "nvn.tex",
                "texture %u: %s %ux%u render target made without storage usage, for compression ([gfx] "
                "rt_no_storage)",
                t.id, t.format_row ? t.format_row->name : "?", s.width, s.height);
    } else if (colour && !block_compressed(format)) {
        try_add(VK_IMAGE_USAGE_STORAGE_BIT);
        // An sRGB format often has no storage support of its own. The extended-usage flag allows a
        // usage that only a compatible view format supports, so R8G8B8A8_SRGB can be stored to
        // through an R8G8B8A8_UNORM view. Both queries must pass: the twin must support storage,
        // and the sRGB image must be accepted with the extra flag. The mutable-format flag is
        // needed for such a view to exist at all.
        const uint32_t twin = srgb_twin_format(format);
        if (!(u.usage & VK_IMAGE_USAGE_STORAGE_BIT) && (u.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) &&
            (format == VK_FORMAT_R8G8B8A8_SRGB || format == VK_FORMAT_B8G8R8A8_SRGB) &&
            gfx::image_format_ok(dev, request_for(s, twin, u.usage | VK_IMAGE_USAGE_STORAGE_BIT, u.flags)) &&
            ok(u.usage | VK_IMAGE_USAGE_STORAGE_BIT, u.flags | VK_IMAGE_CREATE_EXTENDED_USAGE_BIT)) {
            u.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
            u.flags |= VK_IMAGE_CREATE_EXTENDED_USAGE_BIT;
        }
    }
    if ((t.desc.flags & kTexImage) && !(u.usage & VK_IMAGE_USAGE_STORAGE_BIT)) {
        static std::mutex mutex;
        static std::set<std::string> names;
        const char* name = t.format_row ? t.format_row->name : "?";
        bool first;
        {
            std::lock_guard lock(mutex);
            // insert reports whether the name was new, so the first texture of a format logs and
            // the others stay silent. The lock is released before the message is written.
            first = names.insert(name).second;
        }
        if (first)
            log_message(
                LOG_INFO, "nvn.tex",
                "texture %u (%s, image flag set): the GPU offers no storage usage for it (flags 0x%x, usage "
                "0x%x); a shader that stores to such a texture is logged as 'storage image: ... has no "
                "storage "
                "view' (this note is logged once per format)",
                t.id, name, u.flags, u.usage);
    }
    return u;
}

// Sampled-only single-sample 2D images may be moved by the defragmentation.
bool movable(const ImageShape& s, uint32_t usage) {
    // Clearing the three permitted bits leaves zero only when no attachment or storage usage was
    // granted.
    return s.samples < 2 && s.type == VK_IMAGE_TYPE_2D &&
           !(usage & ~uint32_t(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                               VK_IMAGE_USAGE_SAMPLED_BIT));
}

} // namespace

// The bytes of the image as stored: every level's blocks, times layers and samples.
uint64_t image_bytes(const TexGpu& g, const NvnFormatInfo* row) {
    // Sizes come from the record, so a dropped top level or a render scale is already reflected.
    // Level sides halve down to 1 and partial blocks count as whole ones. A transcoded 10x10 BC7
    // image with 4 levels takes 9, 4, 1 and 1 blocks of 16 bytes, 240 in total.
    uint64_t total = 0;
    for (uint32_t i = 0; i < g.level_count; ++i) {
        const uint64_t w = std::max(g.width >> i, 1u), h = std::max(g.height >> i, 1u),
                       d = std::max(g.depth >> i, 1u);
        // A transcoded image is measured in the format it is stored in, since the row describes
        // the ASTC blocks it came from.
        if (g.transcoded) {
            if (g.format == VK_FORMAT_R8G8B8A8_UNORM || g.format == VK_FORMAT_R8G8B8A8_SRGB)
                total += w * h * d * 4;
            else
                total += ((w + 3) / 4) * ((h + 3) / 4) * d * (eight_byte_blocks(g.format) ? 8 : 16);
        } else if (g.float16_override) {
            total += w * h * d * 8;
        } else if (row && row->block_width && row->block_height) {
            total += ((w + row->block_width - 1) / row->block_width) *
                     ((h + row->block_height - 1) / row->block_height) * d * row->bytes_per_block;
        }
    }
    return total * g.layer_count * std::max(g.samples, 1u);
}

ImageShape image_shape_for(const Texture& t) {
    ImageShape s;
    int32_t target = t.desc.target;
    // After the error is counted, the texture goes on as a plain 2D one.
    if (target < 0 || target > kTargetBuffer) {
        count_conversion_error();
        target = kTarget2D;
    }
    const bool one_high = target == kTarget1D || target == kTarget1DArray;
    s.type = target == kTarget3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
    // The description holds signed sizes; zero and negative ones become 1, as Vulkan accepts no
    // empty extent.
    s.width = uint32_t(std::max(t.desc.width, 1));
    s.height = one_high ? 1 : uint32_t(std::max(t.desc.height, 1));
    s.depth = target == kTarget3D ? uint32_t(std::max(t.desc.depth, 1)) : 1;
    s.levels = std::max(t.level_count, 1u);
    s.layers = std::max(t.layer_count, 1u);
    const bool multisample = target == kTarget2DMultisample || target == kTarget2DMultisampleArray;
    // Both tests belong to the condition: a multisample target, or any other target that asks for
    // two or more samples.
    s.samples = multisample || t.desc.samples >= 2 ? vk_samples(t.desc.samples) : 1;
    // Vulkan allows a multisample image one mip level only.
    if (multisample || s.samples >= 2) s.levels = 1;
    // Marking suitable arrays as well lets cube views be made of them later. A 256x256 array of 12
    // layers qualifies, one of 8 layers does not.
    s.cube = target == kTargetCubeMap || target == kTargetCubeMapArray ||
             (target == kTarget2DArray && s.layers >= 6 && s.layers % 6 == 0 && s.width == s.height &&
              s.samples < 2);
    return s;
}

uint32_t image_create_flags_for(uint32_t type, bool cube, uint32_t format) {
    uint32_t flags = 0;
    if (cube) flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Lets slices of a 3D image be viewed as 2D images, for instance as render targets.
    if (type == VK_IMAGE_TYPE_3D) flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    // Without this flag a view must have the image's own format. choose_usage also looks for it
    // before trying storage through the twin.
    if (srgb_twin_format(format) || channel_sibling_format(format))
        flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    return flags;
}

uint32_t vk_samples(int32_t n) {
    switch (n) {
    case 0:
    case 1:
        return VK_SAMPLE_COUNT_1_BIT;
    case 2:
    case 4:
    case 8:
    case 16:
        // The Vulkan sample bits have the same numeric value as the counts they stand for, so the
        // number passes through unchanged.
        return uint32_t(n);
    default:
        count_conversion_error();
        return VK_SAMPLE_COUNT_1_BIT;
    }
}

uint64_t conversion_errors() {
    return g_conversion_errors.load(std::memory_order_relaxed);
}
void count_conversion_error() {
    g_conversion_errors.fetch_add(1, std::memory_order_relaxed);
}

// Works in both directions, so applying it twice gives the first format back. For ASTC, even
// offsets from 157 are UNORM: 157 gives 158 and 158 gives 157. BC4, BC5 and BC6H have no twin and
// give 0.
uint32_t srgb_twin_format(uint32_t f) {
    struct Pair {
        uint32_t a, b;
    };
    static constexpr Pair kPairs[] = {
        {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB},
        {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB},
        {VK_FORMAT_BC1_RGB_UNORM_BLOCK, VK_FORMAT_BC1_RGB_SRGB_BLOCK},
        {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC1_RGBA_SRGB_BLOCK},
        {VK_FORMAT_BC2_UNORM_BLOCK, VK_FORMAT_BC2_SRGB_BLOCK},
        {VK_FORMAT_BC3_UNORM_BLOCK, VK_FORMAT_BC3_SRGB_BLOCK},
        {VK_FORMAT_BC7_UNORM_BLOCK, VK_FORMAT_BC7_SRGB_BLOCK},
    };
    for (const Pair& p : kPairs) {
        if (f == p.a) return p.b;
        if (f == p.b) return p.a;
    }
    // The ASTC formats come in UNORM/SRGB pairs from 157 to 184.
    if (f >= VK_FORMAT_ASTC_4x4_UNORM_BLOCK && f <= VK_FORMAT_ASTC_12x12_SRGB_BLOCK)
        return (f - VK_FORMAT_ASTC_4x4_UNORM_BLOCK) % 2 ? f - 1 : f + 1;
    return 0;
}

namespace {
std::atomic<uint64_t> g_image_generation{0};

// Transcoded ASTC textures large enough that their top level is worth leaving out.
bool may_drop_top_level(const Texture& t, const ImageShape& shape, const TexGpu& g) {
    // With a single level nothing would remain after the drop. The size test looks at the longer
    // side: 512x256 qualifies, 511x511 does not.
    return g.transcoded && shape.type == VK_IMAGE_TYPE_2D && !shape.cube && shape.samples == 1 &&
           !t.virtual_pool && shape.levels > 1 && std::max(shape.width, shape.height) > 511;
}
} // namespace

uint64_t image_generation() {
    return g_image_generation.load(std::memory_order_acquire);
}

TexGpu* create_image(Texture& t, float render_scale, bool whole) {
    // The record is attached before anything can fail, so every early return leaves the texture
    // with a record that tells its state.
    TexGpu* g = new_tex_gpu();
    t.gpu = g;
    gfx::Device* dev = render_device();
    g->device = dev;
    g->format_row = t.format_row;
    const ImageShape shape = image_shape_for(t);
    g->image_type = shape.type;
    g->width = shape.width;
    g->height = shape.height;
    g->depth = shape.depth;
    g->level_count = shape.levels;
    g->layer_count = shape.layers;
    g->samples = shape.samples;

    // retry_present stays 0 on this path, unlike in the out-of-memory branch further down.
    auto fail = [&](const std::string& why) {
        log_message(LOG_ERROR, "nvn.tex", "texture %u: no image (%s): the texture is not usable on the GPU",
                    t.id, why.c_str());
        g->no_image = 1;
        count_texture_without_image(1);
        return g;
    };
    const NvnFormatInfo* row = t.format_row;
    if (!row || !dev) return fail("no format");

    // Very large textures of virtual pools need sparse residency.
    const int64_t sparse_max_mb = get_int("nvn", "sparse_image_max_mb", 1024);
    // The size is compared in whole megabytes, rounded down: with the default limit, 1024.5 MB
    // counts as 1024 and takes the ordinary path, while 1025 MB does not. A limit of 0 or less
    // turns the check off.
    if (t.virtual_pool && sparse_max_mb > 0 && int64_t(t.storage_size >> 20) > sparse_max_mb) {
        // When one of these conditions is missing the texture fails at once, without an attempt to
        // allocate it in full.
        const bool sparse_possible = shape.type == VK_IMAGE_TYPE_2D && !shape.cube && shape.samples == 1 &&
                                     dev->sparse_binding && dev->sparse_residency_image_2d &&
                                     get_bool("nvn", "sparse_residency", true);
        if (sparse_possible) {
            std::string why;
            if (make_sparse_image(&t, g, shape, &why)) {
                // Takes the amount the sparse record reports as bound, where the ordinary path
                // computes the size of the full image with image_bytes.
                g->byte_size = g->sparse->bound_bytes;
                gfx::set_image_owner(g->image, g);
                t.image_format.store(g->format, std::memory_order_relaxed);
                return g;
            }
            return fail("sparse residency image: " + why);
        }
        return fail("sparse texture of " + std::to_string(t.storage_size >> 20) + " MB (" +
                    std::to_string(t.desc.width) + "x" + std::to_string(t.desc.height) + ", " +
                    std::to_string(t.layer_count) + " layers, " + std::to_string(t.level_count) +
                    " levels, NVN format " + std::to_string(t.desc.format) +
                    ") is over [nvn] sparse_image_max_mb; needs sparse residency");
    }

    Candidate cand;
    if (row->astc && !dev->texture_compression_astc_ldr) {
        if (!dev->texture_compression_bc)
            return fail("ASTC is stored as BC7 and the GPU has no BC compression");
        // The record remembers this choice, because size computation, level dropping and render
        // scaling treat transcoded images differently.
        cand.transcoded = true;
        cand.primary = astc_storage_format(t);
    } else {
        cand.primary = row->vk_format;
        cand.alternative = row->fallback_vk_format;
    }
    uint32_t format = 0;
    std::string refusal;
    bool tested = false;
    // The first accepted format wins. Only sampled usage is asked for here, so a format is not
    // refused for lacking an optional usage; those bits are settled afterwards.
    for (uint32_t f : {cand.primary, cand.alternative}) {
        // A1B5G5R5 comes with VK_KHR_maintenance5, which the device does not enable: even asking
        // about it is invalid, so its rows go straight to their fallback.
        if (!f || f == uint32_t(kVkFormatA1B5G5R5UnormPack16)) continue;
        tested = true;
        // The creation flags are worked out anew for each candidate, since the mutable-format flag
        // depends on the format.
        if (gfx::image_format_ok(
                *dev, request_for(shape, f, VK_IMAGE_USAGE_SAMPLED_BIT, create_flags_for(shape, f)),
                &refusal)) {
            format = f;
            break;
        }
    }
    // If no candidate could be asked about, there is no refusal text from the device, so the
    // message names the NVN format.
    if (!format) return fail(tested ? refusal : std::string("no Vulkan format for NVN format ") + row->name);
    g->format = format;
    g->transcoded = cand.transcoded;
    const uint32_t flags = create_flags_for(shape, format);
    g->mutable_format = (flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0;
    g->cube_compatible = shape.cube;
    // The mask keeps the index inside the four-entry table.
    g->aspect = kAspectMasks[row->aspect & 3];
    g->depth_or_stencil = row->aspect != kAspectColour;
    const Usage u = choose_usage(*dev, t, shape, format, flags, g->depth_or_stencil);
    g->usage = u.usage;
    g->create_flags = u.flags;
    g->usage_chosen = 1;

    // From here on shape keeps the full size of the texture, while made and the record follow what
    // is really allocated. The two must be changed together, or the byte count would not match the
    // image.
    ImageShape made = shape;
    // A 1024x1024 texture with 11 levels is made as 512x512 with 10, so level 0 of the image is
    // then level 1 of the texture. dropped_levels records that offset.
    if (!whole && may_drop_top_level(t, shape, *g) && pressure_detail_active()) {
        g->dropped_levels = 1;
        made.width = g->width = std::max(1u, shape.width / 2);
        made.height = g->height = std::max(1u, shape.height / 2);
        made.levels = g->level_count = shape.levels - 1;
    }
    // Transcoded images are excluded, so scaling never meets a dropped level. At scale 1.5 a
    // 1280x720 target becomes 1920x1080. If a scaled side is 0 or above the device limit, the
    // image keeps its native size and render_scale stays 1.
    if (render_scale != 1.0f && !g->transcoded && !block_compressed(format)) {
        const uint32_t sw = uint32_t(std::lround(shape.width * double(render_scale)));
        const uint32_t sh = uint32_t(std::lround(shape.height * double(render_scale)));
        const uint32_t limit = dev->properties.limits.maxImageDimension2D;
        if (sw && sh && sw <= limit && sh <= limit) {
            made.width = g->width = sw;
            made.height = g->height = sh;
            g->render_scale = render_scale;
            static std::atomic<uint32_t> count{0};
            if (count.fetch_add(1) < 60)
                log_message(
                    LOG_INFO, "nvn.tex",
                    "texture %u: %s %ux%u (flags 0x%x, %u levels, %u layers, %u samples) rendered at %ux%u "
                    "(scale %.3f)",
                    t.id, row->name, shape.width, shape.height, t.desc.flags, shape.levels, shape.layers,
                    shape.samples, sw, sh, double(render_scale));
        }
    }

    gfx::ImageDesc req = request_for(made, format, u.usage, u.flags);
    req.movable = movable(shape, u.usage);
    std::string why;
    const int32_t r = gfx::alloc_image(*dev, req, g->image, &why);
    if (r == VK_SUCCESS) {
        g->byte_size = image_bytes(*g, row);
        stamp_texture_use(*g);
        gfx::set_image_owner(g->image, g);
        t.image_format.store(format, std::memory_order_relaxed);
        // Raised last, so a thread that sees the new count through the acquire load also sees the
        // image and record written before it.
        g_image_generation.fetch_add(1, std::memory_order_acq_rel);
        return g;
    }
    if (r == VK_ERROR_OUT_OF_HOST_MEMORY || r == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        static std::atomic<uint32_t> failures{0};
        const uint32_t n = failures.fetch_add(1);
        // The first 16 failures are logged, then one in 256: the next are n = 271 and 527, printed
        // as 272 and 528.
        if (n < 16 || n % 256 == 15)
            log_message(LOG_ERROR, "nvn.tex",
                        "texture %u: no image (out of memory: %s, %ux%u, %u levels, %u layers): not usable "
                        "on the GPU "
                        "until a retry (%u such failures)",
                        t.id, why.c_str(), made.width, made.height, made.levels, made.layers, n + 1);
        g->no_image = 1;
        // Sets the retry point 300 presents ahead, which keeps a full memory from being asked
        // again every frame.
        g->retry_present = present_count() + 300;
        count_texture_without_image(1);
        return g;
    }
    return fail("create_image: " + why);
}

// Everything that can fail comes before retire_image, so any result other than kDone leaves the
// record and its old image as they were.
RemakeResult remake_image_format(Texture& t, TexGpu& g, uint32_t format, std::string* why) {
    gfx::Device* dev = g.device ? g.device : render_device();
    if (!dev || !t.format_row || g.no_image) return RemakeResult::kUnsupported;
    const ImageShape shape = image_shape_for(t);
    const uint32_t flags = create_flags_for(shape, format);
    if (!gfx::image_format_ok(*dev, request_for(shape, format, VK_IMAGE_USAGE_SAMPLED_BIT, flags)))
        return RemakeResult::kUnsupported;
    // The last argument is fixed to false, so the new format must be a colour format.
    const Usage u = choose_usage(*dev, t, shape, format, flags, false);
    // The new image starts empty and has to be filled by a copy, which needs this bit.
    if (!(u.usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) return RemakeResult::kUnsupported;
    gfx::ImageDesc req = request_for(shape, format, u.usage, u.flags);
    req.movable = movable(shape, u.usage);
    gfx::Image image;
    // The old image still exists here, so memory has to hold both for a while.
    if (gfx::alloc_image(*dev, req, image, why) != VK_SUCCESS) return RemakeResult::kFailed;
    retire_image(g);
    g.device = dev;
    g.image = image;
    g.format = format;
    g.usage = u.usage;
    g.create_flags = u.flags;
    g.mutable_format = (flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0;
    // A new Vulkan image starts in the undefined layout, whatever layout the old one was in.
    g.current_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The stored answers were gathered for the old image. Resetting last_support_format to its
    // initial value empties the one-entry cache as well.
    g.sampled_support.clear();
    g.last_support_format = 0x7FFFFFFF;
    g.content_valid = 0;
    g.byte_size = image_bytes(g, t.format_row);
    // The image was allocated into a local variable, so its owner is set only after it has moved
    // into the record.
    gfx::set_image_owner(g.image, &g);
    t.image_format.store(format, std::memory_order_release);
    // Borrowers share this record but each holds its own copy of the format, which would otherwise
    // still name the old one.
    for (Ref<Texture>& b : g.borrowers)
        b->image_format.store(format, std::memory_order_release);
    return RemakeResult::kDone;
}

} // namespace zelk::nvn::gpu
