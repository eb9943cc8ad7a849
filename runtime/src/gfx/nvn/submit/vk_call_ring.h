#pragma once
// The single-producer, single-consumer ring of the Vulkan-call worker: the render thread
// reserves records (an executor and its argument area), commits them and publishes its write
// position in batches; the worker runs the executors in order and hands the bytes back through
// its read position. Knows nothing of Vulkan, so it can be tested alone.
//
// Record layout (16-byte aligned, never wrapping past the ring's end): u64 executor (0: filler
// up to the ring's end), u32 size in bytes with the header, u32 unused, then the argument area.
#include <atomic>
#include <cstdint>

namespace zelk::nvn {

using CmdqExecutor = void (*)(void* args);

constexpr uint64_t kCmdqRingBytes = 32ull << 20;

// 16 + n rounded up to a multiple of 16: the record that carries n bytes of arguments.
constexpr uint32_t cmdq_record_size(uint64_t arg_bytes) {
    return static_cast<uint32_t>((arg_bytes + 31) & ~uint64_t(15));
}

// What the render thread counted since the last reset (the worker's busy time is its own).
struct CmdqCounters {
    uint64_t records = 0, bytes = 0, drain_waits = 0, drain_wait_ns = 0, direct_calls = 0, full_waits = 0;
};

class alignas(64) CmdRing {
  public:
    // ring_bytes: a power of two (tests use small rings); the memory is mapped once, never freed.
    // False when the memory cannot be had.
    bool init(uint64_t ring_bytes = kCmdqRingBytes);
    bool ready() const { return base_ != nullptr; }
    uint64_t size() const { return ring_bytes_; }

    // Producer side (one thread).
    void set_batch_limit(uint32_t limit) { batch_limit_ = limit ? limit : 1; }
    uint32_t batch_limit() const { return batch_limit_; }
    // Positions back to 0; the worker must not run.
    void reset_positions();
    void* alloc(CmdqExecutor exec, uint64_t arg_bytes);
    void commit();
    // Returns once every record written so far has been executed.
    void drain();
    void wake_worker();
    uint64_t write_position() const { return write_pos_; }
    CmdqCounters& counters() { return counters_; }
    void set_submission_active(bool on) { active_.store(on ? 1 : 0, std::memory_order_seq_cst); }

    // Consumer side: runs until request_stop and nothing left to run. spin_active_ticks and
    // spin_idle_ticks are time-stamp-counter budgets before it sleeps.
    void worker_loop();
    void request_stop();
    void clear_stop() { stop_.store(false, std::memory_order_seq_cst); }
    uint64_t take_busy_ns() { return busy_ns_.exchange(0, std::memory_order_acq_rel); }
    uint64_t read_position() const { return read_pos_.load(std::memory_order_acquire); }

  private:
    void publish(uint64_t position);
    bool fits(uint64_t pad, uint64_t size) const {
        return write_pos_ + pad + size - cached_read_ <= ring_bytes_;
    }

    uint8_t* base_ = nullptr;
    uint64_t ring_bytes_ = 0;
    // The render thread's own.
    uint64_t write_pos_ = 0;
    uint64_t cached_read_ = 0;
    uint32_t batch_ = 0;
    uint32_t batch_limit_ = 16;
    CmdqCounters counters_;

    // The published write position, and its low 32 bits as the word the worker sleeps on
    // (two positions the worker could confuse differ by at most the ring's size).
    alignas(64) std::atomic<uint64_t> published_{0};
    std::atomic<uint32_t> published_low_{0};
    alignas(64) std::atomic<uint64_t> read_pos_{0};
    alignas(64) std::atomic<uint32_t> sleeping_{0};
    std::atomic<uint32_t> active_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> busy_ns_{0};
};

} // namespace zelk::nvn
