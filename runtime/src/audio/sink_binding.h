#pragma once
// The one record of how the host sink is open, shared by every writer (the renderer's output
// devices and the audio-out feeders), the one lock around every call that opens, closes or
// writes the sink, and the mixer that lets the writers play at once.
//
// Each writer has its own position on one timeline (frames since the sink's open): its blocks
// are added into a mix window at that position, and the window goes to the sink up to the
// slowest writer that still has sound to play. A writer whose sound ran out (or that has
// written nothing yet) holds nobody back, nor does one less than kLagMs ahead of playback hold
// the sink below that: the others are sent on, and its next block starts where nothing has been
// sent yet. The sink never holds more than kSinkAheadMs of the mix; the rest waits in the
// window, sent as the sink plays (every call of the record moves it on). Each writer is told
// the timeline end of each block it wrote, so it can tell when the sink has played it
// (play_position).
//
// A writer holds the sink from its first open or write until it leaves. A writer alone opens
// the sink in its own format; a writer of the open rate and another channel count while
// another writer holds the sink shares the open, its blocks folded or widened to the open's
// channel count. Another rate reopens the sink (there is no rate conversion here).
#include "audio/audio_sink.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::audio {

// What the sink that took a block can tell of it.
struct SinkStamp {
    bool has_clock = false;      // the sink tells its play position
    uint64_t generation = 0;     // the open that took the samples
    uint64_t frames_written = 0; // the timeline end of the block in that open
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
    uint32_t accepted = 0; // frames taken into the mix
    SinkStamp stamp;
    const char* sink_name = "";
};

class SinkBinding {
  public:
    // The mix window, and how much of the mix the sink is given ahead of its play position at
    // most (at 48 kHz: 1.37 s and 100 ms; below the paced sink's 0.12 s, so no sink refuses it).
    static constexpr uint32_t kWindowFrames = 65536;
    static constexpr uint32_t kSinkAheadMs = 100;
    static constexpr uint32_t kLagMs = 30;

    // A new writer (holding nothing yet); its id for the calls below.
    uint32_t add_writer();
    // The writer stops holding the sink and is forgotten; what it wrote still plays.
    void remove_writer(uint32_t writer);
    // The writer stops holding the sink (until its next open or write); what it wrote still plays.
    void leave(uint32_t writer);
    // Opens the current host sink for the writer as the rules above say (closing it first when
    // it was open in another format), then adds frames x channels samples at the writer's
    // position. With retry_failed a failed open is tried again on every call; without, only
    // when the format changes.
    SinkWrite write(uint32_t writer, uint32_t rate, uint32_t channels, const int16_t* samples,
                    uint32_t frames, bool retry_failed);
    // The same open step without a write.
    SinkWrite open(uint32_t writer, uint32_t rate, uint32_t channels, bool retry_failed);
    // The play position on the timeline of open `generation`; false when that open is gone,
    // failed, or the sink has no clock.
    bool play_position(uint64_t generation, uint64_t& position);
    // The writer's frames not yet played x 1e9 / rate; -1 when nothing is open, the sink has no
    // clock or rate is 0.
    int64_t lead_ns(uint32_t writer, uint32_t rate);
    // Sends what the window holds and closes the sink when this record opened it; the next
    // write opens it again.
    void close();
    // Forgets the record and its writers (tests).
    void reset();

  private:
    struct Writer {
        uint32_t id = 0;
        bool holds = false;
        uint64_t generation = 0; // the open its position belongs to
        uint64_t position = 0;   // the timeline frame of its next frame
        bool wrote = false;      // it has written in that open
    };
    Writer* writer_locked(uint32_t id);
    SinkWrite open_locked(Writer& w, uint32_t rate, uint32_t channels, bool retry_failed);
    uint64_t played_locked();
    // Sends the window to the sink as far as the rules allow (all of it with everything).
    void pump_locked(bool everything = false);
    // Adds the block at the writer's position (the window's room allowing); its frames taken.
    void add_locked(Writer& w, uint32_t channels, const int16_t* samples, uint32_t frames,
                    uint32_t& accepted);

    std::mutex mutex_;
    AudioSinkPtr sink_;
    uint32_t rate_ = 0, channels_ = 0;
    bool open_ = false;
    uint64_t generation_ = 0;
    uint64_t sent_ = 0, end_ = 0; // timeline frames sent to the sink, and the window's end
    std::vector<int32_t> window_; // kWindowFrames x channels sums, frame f at f % kWindowFrames
    std::vector<int16_t> converted_, out_;
    std::vector<Writer> writers_;
    uint32_t next_writer_ = 1;
};

// Frames of in_channels samples into out_channels: 6 to 2 folds the centre and back channels
// into the fronts (the low-frequency one is left out), otherwise shared channels are copied and
// the others dropped or silent.
void convert_channels(const int16_t* in, uint32_t in_channels, uint32_t frames, uint32_t out_channels,
                      int16_t* out);

SinkBinding& sink_binding();

// One writer of the host sink for the life of its owner (the renderer's output device, an
// audio-out stream); not copyable.
class SinkWriter {
  public:
    SinkWriter() : id_(sink_binding().add_writer()) {}
    ~SinkWriter() { sink_binding().remove_writer(id_); }
    SinkWriter(const SinkWriter&) = delete;
    SinkWriter& operator=(const SinkWriter&) = delete;

    SinkWrite write(uint32_t rate, uint32_t channels, const int16_t* samples, uint32_t frames,
                    bool retry_failed) {
        return sink_binding().write(id_, rate, channels, samples, frames, retry_failed);
    }
    SinkWrite open(uint32_t rate, uint32_t channels, bool retry_failed) {
        return sink_binding().open(id_, rate, channels, retry_failed);
    }
    int64_t lead_ns(uint32_t rate) { return sink_binding().lead_ns(id_, rate); }
    void leave() { sink_binding().leave(id_); }

  private:
    uint32_t id_;
};

} // namespace zelk::audio
