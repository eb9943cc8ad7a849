#pragma once
// The display server's state: one display, eight layer slots with binder ids 1..8, the layer id
// counter, and the display vsync event that a host thread ticks at 60 Hz on absolute deadlines.
#include "kernel/kobject.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::services::vi {

inline constexpr uint32_t kResultViBad = 0x272;    // module 114, description 1
inline constexpr uint32_t kResultViNoSlot = 0xE72; // module 114, description 7
inline constexpr int kLayerSlots = 8;
inline constexpr uint64_t kFirstLayerId = 0x10000;

struct LayerSlot {
    bool open = false;
    uint64_t layer_id = 0;
    std::atomic<bool> connected{false};
    int32_t buffer_count = 2;
    int32_t width = 0, height = 0;
    std::shared_ptr<kernel::EventState> event;
};

struct ViState {
    std::mutex mutex; // the vi lock
    LayerSlot slots[kLayerSlots];
    uint64_t next_layer_id = kFirstLayerId;
    std::shared_ptr<kernel::EventState> vsync_event;
    bool vsync_started = false, vsync_stop = false;
    std::condition_variable vsync_cv;
    std::thread vsync_thread;
    ~ViState();
};
ViState& ensure_vsync_state();

// 1920 x 1080 docked, else 1280 x 720; read at each use.
void display_size(int32_t* width, int32_t* height);
// Under the vi lock: the binder id of the slot (0 when all eight are open).
int32_t open_layer_slot(ViState& vi, uint64_t layer_id);
void close_layer_slot(ViState& vi, uint64_t layer_id);

// Starts the vsync thread on first use; a new handle to the vsync event (0 when the table is full).
uint32_t start_vsync_thread();

inline constexpr uint64_t kVsyncPeriod = 16666667; // ns
inline constexpr uint64_t kVsyncLate = 2000001;    // ns
// Sleeps until the deadline (now_ns clock) with clock_nanosleep on an absolute time.
void sleep_until_deadline(uint64_t deadline);

// The tick grid: deadlines base + k x period; a wake far behind drops the missed ticks.
struct VsyncSchedule {
    uint64_t base = 0, k = 1;
    uint64_t ticks = 0, late = 0, skipped = 0, report_start = 0;
    explicit VsyncSchedule(uint64_t start) : base(start), report_start(start) {}
    uint64_t deadline() const { return base + k * kVsyncPeriod; }
    // After the tick for deadline() was signalled at t; true when the minute's report is due
    // (the caller logs it, then calls reported(t)).
    bool woke(uint64_t t);
    void reported(uint64_t t) {
        report_start = t;
        ticks = 0;
    }
};

} // namespace zelk::services::vi
