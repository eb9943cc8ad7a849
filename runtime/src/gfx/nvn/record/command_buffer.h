#pragma once
// The back-end command buffer: the list being recorded, the game's command and control memory
// books, the recording-start snapshot that gives the handle region, and the recording
// operations that the NVN command-buffer entry points call.
#include "gfx/nvn/api/cmd_list.h"
#include "gfx/nvn/api/nvn_device.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::nvn {

struct CommandChunk {
    uint64_t address = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

class CommandBuffer : public Obj {
  public:
    static constexpr uint32_t kType = kTypeCommandBuffer;
    CommandBuffer(uint64_t guest_struct, Ref<Device> device);
    ~CommandBuffer() override;

    uint64_t guest_struct;
    Ref<Device> device;
    bool recording = false;
    Ref<CmdList> list;
    Obj* texture_pool = nullptr; // not owning: the records hold the pool
    int64_t copy_row_stride = 0;
    int64_t copy_image_stride = 0;
    int32_t recording_mode = 0;
    std::string label;
    std::atomic<uint8_t> lock{0};

    // Command memory.
    uint64_t command_base = 0;
    uint64_t command_size = 0;
    uint64_t command_used = 0;
    uint64_t command_chunks_added = 0;
    uint64_t command_pending = 0;
    bool command_on_host = false;
    // Control memory.
    uint64_t control_size = 0;
    uint64_t control_used = 0;
    uint64_t control_chunks_added = 0;
    uint64_t control_pending = 0;
    bool control_on_host = false;
    // Control segments: command used at the last control record.
    uint64_t mark = 0;
    bool segment_open = false;
    bool segment_linked = false;
    // The game's memory callback.
    uint64_t memory_callback = 0;
    uint64_t callback_data = 0;
    // Chunk counts noted when a callback of each kind began.
    uint64_t noted_chunks[2] = {0, 0};
    // The last 8 command chunks, whose sizes "nvn.command_memory.bytes" holds.
    std::vector<CommandChunk> chunks;

    // Size hints of the next list.
    uint64_t byte_hint = 0;
    uint64_t ref_hint = 0;
    // Recording-start snapshot.
    uint64_t start_address = 0;
    uint64_t start_chunk_end = 0;
    uint64_t start_chunk_count = 0;
    bool start_unbacked = false;
    // Synthetic handle window (number 0 means none taken yet).
    uint64_t window_number = 0;
    uint64_t synthetic_base = 0;
    uint64_t synthetic_offset = 0;
    std::vector<uint64_t> handles;
};

// nvnCommandBufferInitialize's body: a new command buffer on the struct (false for null).
bool initialize_command_buffer(uint64_t cmdbuf_struct, uint64_t device_struct);
// nvnCommandBufferFinalize's body.
void finalize_command_buffer(uint64_t cmdbuf_struct);

void begin_recording(CommandBuffer& cb);
// The new handle, or 0 when the buffer was not recording.
uint64_t end_recording(CommandBuffer& cb);
// A chunk of command memory at the pool's GPU address plus offset (the offset alone without a pool).
void add_command_memory(CommandBuffer& cb, uint64_t pool_gpu_address, uint64_t offset, uint64_t size);
void add_control_memory(CommandBuffer& cb, uint64_t size);
// Copies the records of registered lists into the list being recorded; unknown handles are skipped.
void copy_commands(CommandBuffer& cb, int32_t count, const uint64_t* handles);

// The first recording lock holder's view: the list to write into, or null when not recording.
inline CmdList* recording_list(CommandBuffer& cb) {
    return cb.recording ? cb.list.get() : nullptr;
}

// The synthetic windows that stand for the commands of buffers without command memory: a window
// per live buffer, above kSyntheticRegionBase, at least kMinSyntheticWindow bytes long.
inline constexpr uint64_t kSyntheticWindowShift = 36;
inline constexpr uint64_t kSyntheticWindows = 1ull << 20;
inline constexpr uint64_t kMinSyntheticWindow = 1ull << 20;

// At most this many handles stay in a buffer's vector; past it the oldest half go.
inline constexpr size_t kHandlesKept = 4096;
inline constexpr size_t kHandlesDropped = 2048;
inline constexpr size_t kChunksKept = 8;

int64_t command_buffer_count();
int64_t command_memory_bytes();

} // namespace zelk::nvn
