#pragma once
// Texture content leaving the GPU for diagnostics and for the game's CPU reads: snapshots of a
// texture into host buffers kept in one process-wide list (written out later by the snapshot
// writer), raw copies of block-compressed images, the PNG dump with per-channel statistics, the
// short description of a texture, and the read-back of a rendered texture into guest memory.
#include "gfx/vulkan/vk_memory.h"

#include <cstdint>
#include <string>

namespace zelk::nvn {

class Texture;
struct Frame;

// One entry of the snapshot list. `width` is the byte count for a raw snapshot; `height` is
// the height times the layers (or depth slices) copied.
struct SnapshotRecord {
    gfx::Buffer buffer;
    int32_t format = 0;
    uint32_t width = 0, height = 0;
    uint32_t one = 1;
    uint32_t aspect = 0;
    uint32_t texel_size = 0;
    bool raw = false;
    uint64_t serial = 0; // the submission whose copy fills the buffer
};

// Copies every layer (or depth slice) of level 0 into a new host buffer on the frame's command
// buffer; the index of the new snapshot, -1 when none was made.
int snapshot_texture(Texture* texture, Frame& frame);
// The raw copy of a block-compressed image (BC1 to BC7): every level, all layers, packed level
// after level as ceil(w/4) x ceil(h/4) blocks; -1 for other formats or on failure.
int snapshot_raw_texture(Texture* texture, Frame& frame);
// Bytes of that raw copy for an image of the Vulkan format (0 when not block-compressed).
uint64_t raw_snapshot_bytes(uint32_t vk_format, uint32_t width, uint32_t height, uint32_t levels,
                            uint32_t layers);
// Takes the record out of the list (the slot is left empty); false for an unknown index.
bool take_snapshot(int index, SnapshotRecord& out);
// Frees every record still in the list (tear-down).
void free_snapshots();

// "t%u:%s %dx%dx%d L%u/%u%s%s", "-" for no texture.
std::string describe_texture(const Texture* texture);

// Level 0, layer 0 to a PNG file, waiting for the GPU; false when the texture has no usable
// image or its format has no dump size. `stats` gets the statistics text when not null.
bool dump_texture(Texture* texture, const std::string& path, std::string* stats);
// Texel data to an RGBA8 picture (written as PNG when `path` is not empty) and its per-channel
// minimum, maximum, mean and non-zero share.
bool image_stats(const uint8_t* data, uint32_t vk_format, uint32_t width, uint32_t height,
                 uint32_t texel_size, bool depth, const std::string& path, std::string* stats);

// Reads a rendered block-linear texture back into its guest storage (the game reads texels
// with the CPU); true when the storage was rewritten.
bool download_texture(Texture* texture);

} // namespace zelk::nvn
