#pragma once
// Small support pieces of the texture back end: the texture census over the live images (and
// its gauges), the output size of a transcode, and the depth test of a texture.
#include <cstdint>
#include <vector>

namespace zelk::nvn {
class Texture;
struct TextureViewDesc;
namespace gpu {
struct TexGpu;
}

// What a live image holds, in the census's order of tests: made from ASTC data, a depth or
// stencil format, another block-compressed format, or plain texels.
enum class ImageKind : uint8_t { astc, depth, compressed, plain };
ImageKind image_kind(const gpu::TexGpu& image);
// Back-end frames since the image was last sampled; 0 when it never was.
uint32_t frames_since_sampled(const gpu::TexGpu& image);

struct TextureCensus {
    uint64_t astc = 0, astc_native = 0, astc_bc1 = 0, compressed = 0, plain = 0, depth = 0;
    uint64_t never_sampled = 0, idle_600 = 0, idle_3600 = 0; // bytes
    uint64_t never_sampled_count = 0, idle_3600_count = 0;
};
// The census of the live images, computed at most once a second (the cached copy in between);
// empty while no GPU context is up. The second form names the time.
TextureCensus texture_census();
TextureCensus texture_census_at(uint64_t now_ns);
// Registers the eleven census gauges (once).
void register_texture_census_gauges();
// Once per process: the census gauges, the registry gauges ("nvn.texture_registry", ".virtual",
// ".overflow": host-backed entries), "nvn.split_submits", and the hitch line's GPU counters
// (pipelines created, texture uploads and their KiB, BC7 transcodes) with the level of pipeline
// compiles in flight.
void register_texture_gauges();

// Five values naming a texture binding for the compute memo: the texture, its image (made if
// needed), the image's serial, whether the CPU wrote it since its upload, and a hash of the
// binding's view parameters.
void texture_binding_key(std::vector<uint64_t>& key, Texture* texture, bool has_view,
                         const TextureViewDesc& view);
// That hash (the view record or none).
uint64_t view_parameters_hash(bool has_view, const TextureViewDesc& view);

// Output bytes of a transcode of the given kind (1, 2 ASTC; 3..16 the BC pairs).
uint64_t transcode_output_size(uint32_t kind, uint32_t width, uint32_t height);

bool texture_is_depth(const Texture* texture);

} // namespace zelk::nvn
