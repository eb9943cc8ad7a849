#pragma once
// GPU checkpoints ([gfx] gpu_checkpoints): a numbered breadcrumb before draws and dispatches (and,
// in the "all" mode, before copies, clears, barriers, query operations and render-pass begins),
// described in a ring in host memory, and the device-lost section that names the last ones the
// GPU started and finished. Two driver mechanisms: NV checkpoints or AMD buffer markers.
#include <atomic>
#include <cstdint>
#include <string>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct Device;

enum class CheckpointMode : uint8_t { off, nv_checkpoints, amd_markers };

inline constexpr uint8_t kCheckpointDraw = 100;
inline constexpr uint8_t kCheckpointDispatch = 99;
inline constexpr uint8_t kCheckpointCommand = 120;
inline constexpr size_t kCheckpointRing = 65536;

struct CheckpointEntry {
    std::atomic<uint64_t> sequence{0}; // the number once complete, 0 while written
    uint64_t present = 0;
    uint8_t kind = 0;
    char names[3][20] = {};
    char detail[16] = {};
    uint32_t numbers[5] = {};
    uint64_t address = 0;
    uint32_t words[5] = {};
    uint32_t word_count = 0;
};

// Reads the option once and chooses the mode with the device given at the first call (the back
// end's bring-up); later calls only answer.
bool gpu_checkpoints_enabled(Device* device = nullptr);
CheckpointMode gpu_checkpoint_mode();
bool gpu_checkpoints_all();
// In the "all" mode, puts the wrappers of the marked commands and of vkQueueSubmit2 in the entry
// table (again after a table load put the driver's pointers back).
void wrap_vulkan_commands();
bool make_marker_buffer(Device& device);
// The back end's present number for the entries (default: the presented frames).
void set_checkpoint_present_source(uint64_t (*fn)());

void gpu_checkpoint(VkCommandBuffer cmd, uint8_t kind, const char* name1, const char* name2,
                    const char* name3);
void describe_checkpoint(const char* detail, const uint32_t numbers[5], uint64_t address,
                         const uint32_t* words, uint32_t word_count);
uint64_t checkpoint_count();
const CheckpointEntry* checkpoint_entry(uint64_t number);

void describe_marker(std::string& text, uint64_t number);
// The device-lost section (empty while checkpoints are off).
void describe_gpu_checkpoints(std::string& text);

// [nvn] stat_counters = "once": statistics counters the runtime does not implement are written
// only at the first report to each address (the replay reads it with its settings; logged when
// on).
bool stat_counters_once();

} // namespace zelk::gfx
