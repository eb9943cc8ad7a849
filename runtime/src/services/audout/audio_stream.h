#pragma once
// One audio-out or audio-in stream: the game's buffers in append order, the tags of released
// buffers, and the feeder thread that submits the buffers to the host sink's mix (output) or
// fills them with silence (input) and releases them at the speed of real playback: once the
// sink has played the buffer's frames when it has a clock, by the wall clock otherwise.
#include "audio/sink_binding.h"
#include "kernel/kobject.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::services::audout {

enum class StreamKind : uint32_t { kOutput = 0, kInput = 1 };

struct StreamBuffer {
    uint64_t tag = 0;
    uint64_t samples = 0; // guest address of the first sample; 0 plays (or returns) silence
    uint64_t size = 0;    // bytes
    uint32_t frames = 0;
    bool submitted = false;
    audio::SinkStamp stamp;
    uint64_t end_position = 0; // submitted frames of the stream up to and including this one
};

inline constexpr uint32_t kResultBadState = 0x499;
inline constexpr uint32_t kResultTooManyBuffers = 0x1099;
inline constexpr uint32_t kMaxBuffersInFlight = 64;

class Stream {
  public:
    Stream(StreamKind kind, uint32_t rate, uint32_t channels);
    ~Stream(); // stops, flushes and takes its counts off the gauges
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    StreamKind kind() const { return kind_; }
    uint32_t rate() const { return rate_; }
    uint32_t channels() const { return channels_; }
    const char* category() const { return kind_ == StreamKind::kOutput ? "audout" : "audin"; }

    bool started();
    uint32_t start();
    void stop();
    // Stop, then flush whether it was started or not (session close).
    void close();
    // Keeps a buffer whose record was already read; 0 or 0x1099.
    uint32_t append(StreamBuffer buffer);
    // Up to max tags from the front of the released list.
    std::vector<uint64_t> collect(size_t max);
    bool contains(uint64_t tag);
    uint32_t buffer_count();
    uint64_t played_frames();
    // When started: flushes; returns the started flag.
    bool flush_if_started();
    std::shared_ptr<kernel::EventState> buffer_event() const { return event_; }
    float volume() const { return volume_; }
    void set_volume(float v) { volume_ = v; }

  private:
    void flush_locked();
    void release_front_locked();
    void update_event_locked();
    void run_feeder();

    const StreamKind kind_;
    const uint32_t rate_, channels_;
    std::mutex command_mutex_, state_mutex_;
    std::condition_variable cv_;
    std::deque<StreamBuffer> queue_;
    std::deque<uint64_t> released_;
    bool started_ = false, first_logged_ = false;
    uint64_t generation_ = 0, played_ = 0, submitted_ = 0;
    float volume_ = 1.0f;
    audio::SinkWriter sink_; // an output stream's place in the host sink's mix, held while started
    std::thread feeder_;
    std::shared_ptr<kernel::EventState> event_;
};

// [audio] out_latency_ms, read once, limited to 0..200.
uint32_t out_latency_ms();

} // namespace zelk::services::audout
