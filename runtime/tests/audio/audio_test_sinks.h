/*
 * Takes the place of real audio output in tests: the sink copies what it is handed and accepts all
 * frames at once, while the clock stands still until a test stores a new time. open() sets the
 * channel count by which later write() calls size their copy, so a write before any open records
 * an empty block. The sink's calls share one mutex, but the recorded lists are public and a test
 * reading them beside a running writer has to take it itself.
 */
#pragma once
// Sinks and tones for the audio tests: a sink that records every call (and reads every sample
// a caller passes, so a sanitizer sees an over-read), a settable clock, generated tones.
#include "audio/audio_sink.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace audiotest {

class RecordingSink final : public zelk::audio::AudioSink {
  public:
    struct Write {
        uint32_t channels;
        std::vector<int16_t> samples;
    };
    explicit RecordingSink(bool open_ok = true, bool clock = true) : open_ok_(open_ok), clock_(clock) {}
    bool open(uint32_t rate, uint32_t channels) override {
        std::lock_guard<std::mutex> lock(mutex);
        opens.push_back({rate, channels});
        rate_ = rate;
        channels_ = channels;
        // The attempt is recorded and its format kept even when the answer is false, so failed
        // opens can be counted.
        return open_ok_;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++closes;
    }
    uint32_t write(const int16_t* samples, uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex);
        writes.push_back({channels_, std::vector<int16_t>(samples, samples + size_t(frames) * channels_)});
        written_ += frames;
        return frames;
    }
    // Holds only what the test stored; writing does not raise it.
    uint32_t queued_frames() override { return queued.load(); }
    bool has_clock() override { return clock_; }
    const char* name() const override { return "recording"; }
    void stats(zelk::audio::AudioSinkStats& out) override {
        std::lock_guard<std::mutex> lock(mutex);
        out = {};
        out.frames_written = out.frames_accepted = written_;
        out.sample_rate = rate_;
    }

    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint32_t>> opens;
    std::vector<Write> writes;
    int closes = 0;
    std::atomic<uint32_t> queued{0};

  private:
    bool open_ok_, clock_;
    uint32_t rate_ = 0, channels_ = 0;
    uint64_t written_ = 0;
};

// A clock the test moves by hand.
struct ManualClock {
    std::atomic<int64_t> now{1000000000};
    zelk::audio::SinkClock fn() {
        // The returned function points at this clock, which must outlive it.
        return [this] { return now.load(); };
    }
};

// Interleaved 16-bit sine frames.
inline std::vector<int16_t> tone(double hz, double amplitude, uint32_t rate, uint32_t channels,
                                 uint32_t frames, uint64_t first_frame = 0) {
    std::vector<int16_t> out(size_t(frames) * channels);
    for (uint32_t f = 0; f < frames; ++f) {
        // Passing first_frame 240 for the second block of 240 frames continues the phase without a
        // step.
        const double v = amplitude * std::sin(2.0 * M_PI * hz * double(first_frame + f) / rate);
        for (uint32_t c = 0; c < channels; ++c)
            out[size_t(f) * channels + c] = static_cast<int16_t>(std::lround(v));
    }
    return out;
}

} // namespace audiotest
