#pragma once
// Frame-time accounting: 23 process-wide phase accumulators (performance-counter ticks since
// start, never reset), the table of 64 named hitch counters, the ring of present stamps, and
// the frame-spike record and its report line. Adding costs one relaxed atomic addition, from
// any thread; this header is what the GPU back end and the other stalling subsystems include.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::diag {

enum FramePhase : uint32_t {
    kPhaseIdle = 0,
    kPhaseReplay,
    kPhaseGpuSlotWait,
    kPhaseSubmit,
    kPhaseUploads,
    kPhasePipelineCreation,
    kPhaseLockWaits,
    kPhaseWriteWatchArming,
    kPhasePresent,
    kPhaseLimiter,
    kPhaseAcquire,
    kPhaseEndQueuePresent,
    kPhaseWriteFaultHandler,
    kPhasePresentBackPressure,
    kPhaseGpuSyncWaits,
    kPhasePoolImports,
    kPhaseSystemCalls,
    kPhaseIpc,
    kPhaseWaits,
    kPhaseUploadTake,
    kPhaseUploadPrepare,
    kPhaseUploadStaging,
    kPhaseImageCreation,
    kPhaseCount // 23
};

struct PhaseTimer {
    uint32_t phase;
    int64_t start; // performance-counter reading when the span began
};

void add_frame_time(uint32_t kind, uint64_t ticks);
PhaseTimer start_phase(uint32_t kind);
void add_phase_time(const PhaseTimer& timer);
double phase_ms(uint32_t kind);
uint64_t phase_ticks(uint32_t kind);

// Times the enclosing scope into one accumulator.
class ScopedPhase {
  public:
    explicit ScopedPhase(uint32_t kind) : timer_(start_phase(kind)) {}
    ~ScopedPhase() { add_phase_time(timer_); }
    ScopedPhase(const ScopedPhase&) = delete;
    ScopedPhase& operator=(const ScopedPhase&) = delete;

  private:
    PhaseTimer timer_;
};

using CounterFn = int64_t (*)();
inline constexpr size_t kHitchCounterMax = 64;
struct HitchCounter {
    const char* name = nullptr;
    CounterFn total = nullptr; // shown as its increase ("+")
    CounterFn level = nullptr; // shown as its value ("=")
};
void add_hitch_counter(const char* name, CounterFn total);
void add_hitch_level(const char* name, CounterFn level);
// The used entries (acquire); entries below the count never change.
size_t hitch_counter_count();
const HitchCounter* hitch_counters();

// Presents: stamp n is written before the count n + 1 is published.
inline constexpr size_t kPresentRing = 65536;
void record_present(uint64_t stamp);
uint64_t present_count();
uint64_t present_stamp(uint64_t index); // index below present_count, at most 65535 back

inline constexpr size_t kSpikeValues = 90;
inline constexpr size_t kSpikeGap = 87, kSpikeCpuMs = 88, kSpikePageFaults = 89;
struct SpikeRecord {
    double frame_ms = 0;
    uint64_t frame = 0;
    double t = 0;
    int64_t values[kSpikeValues] = {};
};
// values[88] holds a double's bits; negative when the processor time was not measured.
int64_t cpu_ms_bits(double ms);

// The frame-spike report line of one record; more is the other slow frames of its second.
std::string write_spike_report(const SpikeRecord& record, size_t more);

// Ticks to milliseconds with the performance-counter frequency (read once).
double ticks_to_ms(int64_t ticks);

// The performance counter (or the test clock) and its frequency, read once.
uint64_t frame_clock_now();
uint64_t frame_clock_frequency();

// Tests: a clock in place of the performance counter (null restores it) and its frequency.
void set_frame_clock(uint64_t (*now)(), uint64_t frequency);

} // namespace zelk::diag
