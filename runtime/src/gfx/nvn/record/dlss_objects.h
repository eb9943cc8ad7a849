#pragma once
// The guest-memory formats of NVN's DLSS extension: the network builder (192 bytes), the network
// struct's header, and the per-frame parameters (192 bytes) that a recorded evaluation copies.
#include <cstdint>

namespace zelk::nvn {

inline constexpr uint32_t kDlssTag = 0x53534C44u; // "DLSS" in memory

struct DlssBuilderOffsets {
    static constexpr uint64_t device = 0, texture_pool = 8, memory = 16, memory_size = 24, flags = 32,
                              method = 36, preset = 40, output_width = 44, output_height = 48,
                              max_entries = 52, texture_ids = 56, size = 192;
    static constexpr int kTextureIds = 32;
};

struct DlssParameterOffsets {
    static constexpr uint64_t input_color = 0, output_color = 16, motion_vectors = 32, depth = 48,
                              bias_mask = 64, jitter = 80, mv_scale = 88, pre_exposure = 96, exposure = 104,
                              history_reset = 120, evaluation_index = 124, input_size = 128, input_base = 136,
                              depth_base = 144, mv_base = 152, bias_base = 160, output_base = 168,
                              overlay = 176, size = 192;
};

// The six render sizes of a builder's method and output size: optimal, smallest, largest.
struct DlssSettings {
    int32_t optimal_width, optimal_height, min_width, min_height, max_width, max_height;
};
DlssSettings dlss_optimal_settings(int32_t method, int32_t output_width, int32_t output_height);

} // namespace zelk::nvn
