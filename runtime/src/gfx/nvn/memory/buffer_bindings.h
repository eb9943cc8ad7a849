#pragma once
// One uniform or storage binding of a draw or dispatch turned into {buffer, offset, range}:
// guest constant and storage buffers through the pool buffers, held compute output kept
// coherent, written storage buffers noted as GPU writes, misaligned uniform buffers and push
// constants through the submission's staging. Whatever is missing binds the dummy buffer.
// Replay thread only.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace zelk::nvn {

struct Frame;

// The binding record's data sources.
enum BindSource : uint32_t {
    kSrcSupport = 1,  // the draw's support constants
    kSrcConst0 = 2,   // constant buffer 0 of the stage
    kSrcEmbedded = 3, // the shader's embedded constants
    kSrcUniformSlot = 4,
    kSrcStorageSlot = 5,
    kSrcUniformAsStorage = 6,
    kSrcPushSlot = 10,
};

struct SlotRange {
    uint64_t address = 0; // 0: unbound
    uint64_t size = 0;
};
struct Upload {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// The replay's bound state this step reads.
struct BoundBuffers {
    SlotRange uniform[6][16];
    SlotRange storage[6][16];
    uint8_t push[8][256] = {};
    Upload push_upload[8]; // cleared by the replay when the slot is written and per submission
    Upload support;        // the draw's (or the submission's default) support constants
    Upload dispatch_const0;
    bool shadows_active = false;
};

struct BufferBindingRecord {
    uint32_t source = 0;
    uint32_t stage = 0; // 0 vertex .. 4 tessellation evaluation, 5 compute
    int32_t slot = -1;
    int32_t cb_offset = 0;
    uint8_t written = 0;
    uint8_t shadow_always = 0;
    // Source 3: the declaring shader (the bank's key) and its embedded constant bytes.
    const void* bank_source = nullptr;
    const uint8_t* bank_bytes = nullptr;
    uint32_t bank_size = 0;
};

struct BoundBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    uint64_t range = 0;
};

// The buffer step of a descriptor write. Never fails: the dummy buffer {0, 65536} at worst.
BoundBuffer bind_buffer(Frame* frame, BoundBuffers& bound, const BufferBindingRecord& record,
                        bool storage_descriptor);

// The storage slot a record reads: its slot index, or one derived from where the shader reads
// the storage descriptors in constant buffer 0.
uint32_t storage_slot_of(const BufferBindingRecord& record);
bool compute_out_lazy_on(); // [nvn] compute_out_lazy
// The held-output guard the replay runs before a binding reads guest bytes (a hook: idle
// until the replay sets it).
using GuardComputeOut = void (*)(uint64_t address, uint64_t size, bool mirror_ok, uint32_t reason);
void set_guard_compute_out(GuardComputeOut fn);
void guard_compute_out(uint64_t address, uint64_t size, bool mirror_ok, uint32_t reason);
// The shared constant-buffer-0 buffer "nvn c0" (zeros, 64.0 at byte 1552); released, with the
// sink that written storage bindings outside every pool get, at the back end's tear-down.
VkBuffer const0_buffer();
void release_const0_buffer();

} // namespace zelk::nvn
