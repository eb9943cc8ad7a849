#pragma once
// Keeping texture images in step with the game's CPU writes: write notices mark textures dirty,
// the texture heap's written pages are polled once a submission, and a texture about to be used
// is refreshed from guest memory (untiled on the CPU, staged and copied) or zero-filled.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::mem::ww {
struct WatchRegion;
}

namespace zelk::nvn {
class Texture;
struct Frame;
namespace gpu {
struct TexGpu;
}

// A CPU write to [address, address + size) of guest memory: marks every overlapping texture.
void cpu_wrote(uint64_t address, uint64_t size);
// The storage was rewritten outside the write watch.
void texture_written(Texture* texture);
void note_cpu_write(Texture* texture);

// The revisit list: textures whose content changed, at most 4096 (a full list overflows).
inline constexpr size_t kRevisitLimit = 4096;
void queue_prepared_texture(Texture* texture);
struct RevisitList {
    std::vector<Texture*> textures;
    bool overflow = false;
};
// Takes the list (and clears its overflow flag); the entries are not counted references.
RevisitList take_revisit_list();
uint64_t revisit_appends();

// The write-watch region over the texture heap, made on first use; null when not available.
mem::ww::WatchRegion* texture_heap_watch();
// Turns the heap's written pages into cpu_wrote calls (render thread, once a submission).
void poll_texture_writes();

struct PreparedTexture;
// The texture's content as an image of image_format stores it: untiled levels, or for ASTC
// stored as BC7 the transcode (through the texture cache). Any thread; false with out.error.
bool prepare_texture_content(const Texture& texture, uint32_t image_format, PreparedTexture& out);
// cache_only: no encode runs; ASTC whose BC7 or BC1 content is not in the cache ends with the
// error kNoCacheEntry (untiles and RGBA8 decodes still run).
struct PrepPass {
    bool cache_only = false;
};
inline constexpr const char* kNoCacheEntry = "no cache entry";
bool prepare_texture_content(const Texture& texture, uint32_t image_format, PreparedTexture& out,
                             const PrepPass& pass);
// Brings the texture's image up to date before use (render thread).
void ensure_texture_content(Texture* texture, Frame& frame);
// Fills the image with zeros.
void clear_texture_image(Frame& frame, gpu::TexGpu& gpu);

// The GPU untile of a texture's storage into its image; false (with the reason, empty when the
// untile pipeline is not there) when it declines, so the CPU path runs.
bool gpu_untile(Texture& texture, gpu::TexGpu& gpu, Frame& frame, bool every_frame, const char** reason);

} // namespace zelk::nvn
