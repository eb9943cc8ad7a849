#pragma once
// The small mappings every draw path shares: the game's primitive modes and index types in
// Vulkan terms, the primitives a draw makes, the index lists of primitives Vulkan lacks, the
// scissor at a render scale and the primitive-restart rule. No device, no state but the one
// process-wide count of values outside the game's enumerations.
#include <cstdint>
#include <vector>

namespace zelk::nvn {

// Values outside an enumeration the draw paths met (one count for the process, not logged).
void note_bad_value();
uint64_t bad_value_count();

// The game's primitive mode (0 points .. 14 patches) as a VkPrimitiveTopology; above 14 a
// bad value and a triangle list.
uint32_t vk_topology(uint32_t mode);
// Primitives n vertices (or indices) make in one instance; patches divide by the patch size
// (0 counts as 1). Above 14: a bad value and 0.
uint64_t primitive_count(uint32_t mode, uint64_t n, uint32_t patch_size);
// 0 none, 1 line loop, 2 quads, 3 quad strip, 4 polygon (modes 2, 7, 8, 9).
uint32_t emulated_primitive_kind(uint32_t mode);
// The list rewritten for the kind: a line loop closes on its first index, quads and quad
// strips and polygons become triangle lists; incomplete trailing groups are dropped.
std::vector<uint32_t> convert_indices(const std::vector<uint32_t>& list, uint32_t kind);
// Index type 0, 1, 2 -> 1, 2, 4 bytes; VK_INDEX_TYPE_UINT8_EXT, UINT16, UINT32. Other values
// are bad values read as 16-bit.
uint32_t index_size_bytes(uint32_t index_type);
uint32_t vk_index_type(uint32_t index_type);

struct Rect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};
// A bound scissor scaled outward by the render scale, then clipped to the render area.
Rect scaled_scissor(const int32_t scissor[4], float scale, uint32_t area_width, uint32_t area_height);
// Vulkan restarts only at the all-ones index of the draw's index type.
bool restart_enabled(bool primitive_restart, uint32_t restart_index, bool indexed, uint32_t index_type);

} // namespace zelk::nvn
