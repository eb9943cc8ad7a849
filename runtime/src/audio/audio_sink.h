#pragma once
// The host audio sink: everything the runtime plays leaves through one process-wide sink
// (PulseAudio here, a paced clock, or nothing), optionally copied to a WAV file. The renderer's
// output device and the audio-out streams write interleaved 16-bit frames into it, always as
// writers of the one mix of sink_binding.h, which opens the sink and feeds it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zelk::audio {

struct AudioSinkStats {
    uint64_t frames_written = 0;  // passed to write since the sink was made
    uint64_t frames_accepted = 0; // taken by write
    uint64_t frames_dropped = 0;  // refused by write
    uint64_t underruns = 0;       // dry spells while playing
    uint32_t queued_buffers_peak = 0;
    uint32_t queued_frames_peak = 0;
    uint32_t queued_frames_low = 0; // fewest queued once settled, 0 when never measured
    uint32_t sample_rate = 0;
};

class AudioSink {
  public:
    virtual ~AudioSink() = default;
    // Whether the sink plays in this format (2 or 6 channels are the ones that play).
    virtual bool open(uint32_t rate, uint32_t channels) = 0;
    // Logs the sink's final statistics line.
    virtual void close() = 0;
    // Reads frames x (channel count of the last open) samples; returns the frames taken.
    virtual uint32_t write(const int16_t* samples, uint32_t frames) = 0;
    // Frames written but not yet played.
    virtual uint32_t queued_frames() = 0;
    // Whether queued_frames follows real playback (a play position may be derived from it).
    virtual bool has_clock() = 0;
    virtual const char* name() const = 0;
    virtual void stats(AudioSinkStats& out) = 0;
};

using AudioSinkPtr = std::shared_ptr<AudioSink>;

// The process-wide sink, chosen from [audio] sink, paced_ppm and wav_dump on the first call;
// that call also starts the statistics thread when [audio] stats_interval is positive.
AudioSinkPtr host_audio_sink();
// Fills the empty slot with a sink of the caller's (tests, tools); false when a sink is there.
bool install_host_audio_sink(AudioSinkPtr sink);
// The end of the run: stops the statistics thread and closes the sink the writers opened, so
// its final line is logged while the log still runs. The slot keeps the sink.
void shut_down_host_audio();
// The sink in the slot, or null; never makes one.
AudioSinkPtr current_host_sink();
// Zeros while the slot is empty.
AudioSinkStats current_sink_stats();
// format_sink_stats of the sink in the slot, or "no audio sink".
std::string current_sink_stats_line();
// "sink %s: written ..., queue low..peak frames", cut at 255 characters; a null name prints "?".
std::string format_sink_stats(const char* name, const AudioSinkStats& stats);

// The concrete sinks. The paced sink's clock gives steady nanoseconds (now_ns when empty).
using SinkClock = std::function<int64_t()>;
AudioSinkPtr make_null_sink();
AudioSinkPtr make_paced_sink(double ppm, SinkClock clock = {});
// Wraps a sink and also writes what reaches it to `path` (then path.1.wav, ... per format).
AudioSinkPtr make_wav_tee_sink(AudioSinkPtr wrapped, std::string path);
// The PulseAudio sink (the device sink of this platform); null when libpulse cannot be loaded.
AudioSinkPtr make_pulse_sink();
// The n-th dump's path: the configured path for 0, else <stem>.<n><extension> beside it.
std::string wav_dump_path(const std::string& path, uint32_t n);

} // namespace zelk::audio
