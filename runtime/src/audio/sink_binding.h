#pragma once
// The one record of how the host sink is open, shared by every writer (the renderer's output
// devices and the audio-out feeders), and the one lock around every call that opens, closes or
// writes the sink. A writer whose format differs from the record reopens the sink before it
// writes, so no open can run while another writer is inside write. A writer of the open rate
// but another channel count shares the open: its block is brought to the open's channel count
// first, so a sink never reads a caller's block with another caller's channel count.
#include "audio/audio_sink.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::audio {

// What the sink that took a block can tell of it.
struct SinkStamp {
    bool has_clock = false;      // the sink tells its play position
    uint64_t generation = 0;     // the open that took the samples
    uint64_t frames_written = 0; // frames written to that open up to and including the block
};

enum class SinkOpen {
    kUnchanged,   // already open in this format
    kOpened,      // (re)opened now
    kFailed,      // the open tried now failed
    kStillFailed, // the last open in this format failed and was not tried again
};

struct SinkWrite {
    SinkOpen open = SinkOpen::kUnchanged;
    bool is_open = false;
    uint32_t accepted = 0;
    SinkStamp stamp;
    const char* sink_name = "";
};

class SinkBinding {
  public:
    // Opens the current host sink in this format when the record differs (closing it first when
    // it was open in another format), then writes frames x channels samples. With retry_failed a
    // failed open is tried again on every call; without, only when the format changes.
    SinkWrite write(uint32_t rate, uint32_t channels, const int16_t* samples, uint32_t frames,
                    bool retry_failed);
    // The same open step without a write.
    SinkWrite open(uint32_t rate, uint32_t channels, bool retry_failed);
    // The play position of open `generation` (frames written minus queued); false when that open
    // is gone, failed, or the sink has no clock.
    bool play_position(uint64_t generation, uint64_t& position);
    // Frames the sink holds x 1e9 / rate; -1 when nothing is open, the sink has no clock or rate is 0.
    int64_t queued_latency_ns(uint32_t rate);
    // Closes the sink when this record opened it; the next write opens it again.
    void close();
    // Forgets the record (tests).
    void reset();

  private:
    SinkWrite open_locked(uint32_t rate, uint32_t channels, bool retry_failed);

    std::mutex mutex_;
    AudioSinkPtr sink_;
    uint32_t rate_ = 0, channels_ = 0;
    bool open_ = false;
    uint64_t frames_written_ = 0, generation_ = 0;
    std::vector<int16_t> converted_;
};

// Frames of in_channels samples into out_channels: 6 to 2 folds the centre and back channels
// into the fronts (the low-frequency one is left out), otherwise shared channels are copied and
// the others dropped or silent.
void convert_channels(const int16_t* in, uint32_t in_channels, uint32_t frames, uint32_t out_channels,
                      int16_t* out);

SinkBinding& sink_binding();

} // namespace zelk::audio
