#pragma once
// The NVN device, queue, sync and event host objects, the device modes the replay reads and the
// device integer table. Their entry points are the submission's (submit/device_procs).
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_pools.h"

#include <atomic>
#include <cstdint>

namespace zelk::nvn {

class Device : public Obj {
  public:
    static constexpr uint32_t kType = kTypeDevice;
    explicit Device(uint32_t f) : Obj(kType), flags(f) {}
    uint32_t flags;
    uint32_t window_origin_mode = 0;
    uint32_t depth_mode = 0;
    std::atomic<uint32_t> next_debug_domain_id{1};
    std::atomic<uint32_t> next_texture_id{1}; // textures of this device count from 1
};

struct QueueSettings {
    uint64_t memory = 0;
    uint64_t memory_size = 0;
    uint64_t command_memory_size = 0;
    uint64_t compute_memory_size = 0;
    uint64_t control_memory_size = 0;
    uint64_t flush_threshold = 0;
    uint32_t flags = 0;
    uint32_t priority = 0;
    uint64_t device = 0; // the game's device struct
};
static_assert(sizeof(QueueSettings) == 64, "the queue builder is 64 bytes");

class Queue : public Obj {
  public:
    static constexpr uint32_t kType = kTypeQueue;
    Queue(Ref<Device> d, const QueueSettings& s) : Obj(kType), device(std::move(d)), settings(s) {}
    Ref<Device> device; // the builder's device, or null
    QueueSettings settings;
    std::atomic<uint64_t> last_submitted_serial{0};
};

class Sync : public Obj {
  public:
    static constexpr uint32_t kType = kTypeSync;
    Sync() : Obj(kType) {}
    std::atomic<uint64_t> serial{0};
    std::atomic<bool> fenced{false};
};

class Event : public Obj {
  public:
    static constexpr uint32_t kType = kTypeEvent;
    Event() : Obj(kType) {}
    Ref<MemoryPool> pool;
    uint64_t pool_struct = 0;
    uint64_t offset = 0;
    // The value the replay last signalled, for adds that follow it in the same submission.
    std::atomic<uint32_t> shadow{0};
    std::atomic<uint8_t> shadow_valid{0};
    // The event's 32-bit word in its pool's host memory, or null when it has none.
    std::atomic<uint32_t>* word() const;
};

// The two process-wide modes each submission's replay reads.
void set_device_modes(uint32_t window_origin_mode, uint32_t depth_mode);
uint32_t device_window_origin_mode();
uint32_t device_depth_mode();

// nvnDeviceGetInteger's answer for a property on a console model and NVN level.
uint32_t device_integer(int32_t property, bool newer_model, uint32_t nvn_level);
// nvnQueueBuilderGetQueueMemorySize of a builder's settings.
uint64_t queue_memory_size(const QueueSettings& s);

} // namespace zelk::nvn
