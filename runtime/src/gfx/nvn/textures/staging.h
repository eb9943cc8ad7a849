#pragma once
// Staging memory for uploads on the render thread: one persistently mapped ring whose slices
// are reused once the submission that read them has completed, a dedicated buffer per upload
// when the ring cannot serve, and the copy of staged regions into a texture image.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace zelk::nvn {
struct Frame;
namespace gpu {
struct TexGpu;
}

struct StagingSlice {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    void* mapped = nullptr;
    uint64_t size = 0;
};

// Where the ring learns which submissions have completed: the cached value (no query) and a
// fresh one (a query of the timeline).
struct CompletedSerials {
    uint64_t (*cached)();
    uint64_t (*fresh)();
};

// The ring's bookkeeping: offsets only, so that it can be driven by any serial source.
class RingSpace {
  public:
    RingSpace(uint64_t size, CompletedSerials serials) : size_(size), serials_(serials) {}
    // The slice's offset for a request of size bytes reusable after serial, or -1 without room.
    int64_t take(uint64_t size, uint64_t serial);
    uint64_t size() const { return size_; }
    uint64_t head() const { return head_; }
    uint64_t tail() const { return tail_; }
    size_t in_flight() const { return in_flight_.size(); }

  private:
    struct Entry {
        uint64_t serial, end;
    };
    void retire(uint64_t completed);
    int64_t place(uint64_t size) const;
    uint64_t size_;
    CompletedSerials serials_;
    uint64_t head_ = 0, tail_ = 0;
    std::deque<Entry> in_flight_;
};

// The ring slice for size bytes (all zero when the ring cannot serve).
StagingSlice staging_ring_alloc(uint64_t size, uint64_t serial);
// A slice valid until the frame's submission completed: the ring's, else a dedicated buffer's.
StagingSlice staging_for(Frame& frame, uint64_t size);
// Records the copy of the regions from buffer into the image, with the layout changes around it.
void copy_to_image(Frame& frame, gpu::TexGpu& gpu, VkBuffer buffer,
                   const std::vector<VkBufferImageCopy>& regions);
// The layout changes around any transfer write into the image: into the transfer destination
// layout (unless it is there already), and from it to the shader-read layout.
void begin_transfer_write(Frame& frame, gpu::TexGpu& gpu);
void end_transfer_write(Frame& frame, gpu::TexGpu& gpu);
// Frees the ring before its device goes (the next request sets it up again).
void shut_down_staging_ring();
// Bytes placed in the ring and in dedicated buffers so far.
uint64_t staging_ring_bytes();
uint64_t staging_own_bytes();

// The calling thread runs the replay-time synchronisation of a texture.
bool in_replay_upload();
void set_in_replay_upload(bool on);

} // namespace zelk::nvn
