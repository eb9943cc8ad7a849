// The worker's ring: reserve, commit, publish, drain, and the worker's spin-then-sleep loop.
#include "gfx/nvn/submit/vk_call_ring.h"

#include "platform/scratch_memory.h"
#include "platform/sync.h"
#include "platform/threads.h"

#include <chrono>
#include <cstring>
#include <x86intrin.h>

namespace zelk::nvn {
namespace {

constexpr uint64_t kSpinTicksActive = 400000; // while a submission is being replayed
constexpr uint64_t kSpinTicksIdle = 40000;
constexpr int64_t kSleepLimitNs = 5000000; // bounds any wait a missed wake-up could cause
constexpr int kDrainPauses = 4000;

uint64_t steady_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Precedes each record's arguments. An exec of 0 marks filler that the worker skips, and only the
// first 12 bytes are read back.
struct RecordHeader {
    uint64_t exec;
    uint32_t size;
    uint32_t unused;
};
static_assert(sizeof(RecordHeader) == 16);

} // namespace

// The size must be a power of two because positions are turned into offsets with a mask: in a
// 4096-byte ring, position 5000 is offset 904. A later call keeps the existing ring and ignores
// its argument.
bool CmdRing::init(uint64_t ring_bytes) {
    if (base_) return true;
    if (ring_bytes < 4096 || (ring_bytes & (ring_bytes - 1))) return false;
    const uint64_t at = platform::map_scratch_memory(ring_bytes);
    if (!at) return false;
    base_ = reinterpret_cast<uint8_t*>(at);
    ring_bytes_ = ring_bytes;
    return true;
}

// Only for use while worker_loop is not running, since it keeps its own copy of the read position
// and would not notice the reset.
void CmdRing::reset_positions() {
    write_pos_ = cached_read_ = 0;
    batch_ = 0;
    published_.store(0, std::memory_order_seq_cst);
    published_low_.store(0, std::memory_order_seq_cst);
    read_pos_.store(0, std::memory_order_seq_cst);
}

// The worker compares the full 64-bit position; the low half exists because a futex waits on a
// 32-bit word.
void CmdRing::publish(uint64_t position) {
    published_.store(position, std::memory_order_seq_cst);
    published_low_.store(static_cast<uint32_t>(position), std::memory_order_seq_cst);
}

// The producer stores the position and then reads sleeping_, while the worker stores sleeping_ and
// then reads the position. With sequential consistency at least one of them sees the other.
void CmdRing::wake_worker() {
    if (sleeping_.load(std::memory_order_seq_cst)) platform::futex_wake(&published_low_, 1);
}

// Positions only grow, and a record never wraps around the ring's end. In a 4096-byte ring, 64
// bytes wanted at offset 4080 give a pad of 16 and a record at offset 0. The caller fills the
// returned space and commits it before the next alloc, which may publish everything written so
// far.
void* CmdRing::alloc(CmdqExecutor exec, uint64_t arg_bytes) {
    const uint64_t size = cmdq_record_size(arg_bytes);
    const uint64_t offset = write_pos_ & (ring_bytes_ - 1);
    const uint64_t pad = offset + size > ring_bytes_ ? ring_bytes_ - offset : 0;
    // The cached read position can only lag behind the real one, so a fit is reliable and the
    // shared atomic is read only when space seems short.
    if (!fits(pad, size)) {
        cached_read_ = read_pos_.load(std::memory_order_acquire);
        if (!fits(pad, size)) {
            ++counters_.full_waits;
            batch_ = 0;
            // Records held back in an unfinished batch must be published too, or the worker might
            // never free the space awaited here.
            publish(write_pos_);
            wake_worker();
            for (;;) {
                cached_read_ = read_pos_.load(std::memory_order_acquire);
                if (fits(pad, size)) break;
                _mm_pause();
                platform::yield_processor();
            }
        }
    }
    if (pad) {
        RecordHeader filler{0, static_cast<uint32_t>(pad), 0};
        std::memcpy(base_ + offset, &filler, sizeof filler);
        write_pos_ += pad;
    }
    uint8_t* rec = base_ + (write_pos_ & (ring_bytes_ - 1));
    RecordHeader h{reinterpret_cast<uint64_t>(exec), static_cast<uint32_t>(size), 0};
    std::memcpy(rec, &h, 8 + 4);
    write_pos_ += size;
    ++counters_.records;
    counters_.bytes += size;
    return rec + 16;
}

// The worker sees a record only once batch_limit_ commits have gathered, or earlier through drain
// or a full ring.
void CmdRing::commit() {
    if (++batch_ < batch_limit_) return;
    batch_ = 0;
    publish(write_pos_);
    wake_worker();
}

// Returns once everything written has been executed, not merely taken, because the worker moves
// read_pos_ after running the records.
void CmdRing::drain() {
    const uint64_t w = write_pos_;
    if (batch_) {
        batch_ = 0;
        publish(w);
        wake_worker();
    }
    if (read_pos_.load(std::memory_order_acquire) >= w) {
        cached_read_ = w;
        return;
    }
    const uint64_t t0 = steady_ns();
    for (int round = 0; read_pos_.load(std::memory_order_acquire) < w; ++round) {
        if (round < kDrainPauses) {
            _mm_pause();
        } else {
            wake_worker();
            platform::yield_processor();
        }
    }
    cached_read_ = w;
    ++counters_.drain_waits;
    counters_.drain_wait_ns += steady_ns() - t0;
}

// The worker looks at stop_ only when it has caught up, so published records still run. A partial
// batch is not published here; drain first if it matters.
void CmdRing::request_stop() {
    stop_.store(true, std::memory_order_seq_cst);
    platform::futex_wake(&published_low_, 1);
}

void CmdRing::worker_loop() {
    uint64_t p = read_pos_.load(std::memory_order_acquire);
    for (;;) {
        uint64_t target = published_.load(std::memory_order_acquire);
        if (target == p) {
            if (stop_.load(std::memory_order_seq_cst)) break;
            const uint64_t start = __rdtsc();
            const uint64_t budget =
                active_.load(std::memory_order_relaxed) ? kSpinTicksActive : kSpinTicksIdle;
            // Spinning first avoids the cost of a sleep and wake-up when records follow closely;
            // the budget is ten times longer while active_ is set.
            while ((target = published_.load(std::memory_order_acquire)) == p && __rdtsc() - start < budget)
                _mm_pause();
            if (target == p) {
                sleeping_.store(1, std::memory_order_seq_cst);
                // Checked again after sleeping_ is set, in case a publish or stop came just
                // before. The futex also returns at once if the low half no longer equals p.
                if (published_.load(std::memory_order_seq_cst) == p && !stop_.load(std::memory_order_seq_cst))
                    platform::futex_wait(&published_low_, static_cast<uint32_t>(p), kSleepLimitNs);
                sleeping_.store(0, std::memory_order_seq_cst);
                continue;
            }
        }
        const uint64_t t0 = steady_ns();
        while (p < target) {
            uint8_t* rec = base_ + (p & (ring_bytes_ - 1));
            RecordHeader h;
            std::memcpy(&h, rec, 12);
            if (h.exec) reinterpret_cast<CmdqExecutor>(h.exec)(rec + 16);
            p += h.size;
        }
        // Stored once for the whole run, so alloc and drain see progress only after every record
        // up to target has executed.
        read_pos_.store(p, std::memory_order_release);
        busy_ns_.fetch_add(steady_ns() - t0, std::memory_order_relaxed);
    }
}

} // namespace zelk::nvn
