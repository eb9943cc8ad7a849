// The sink that consumes sound in real time on a software clock, so that callers pacing
// themselves by the sink behave as with a device. At most 0.12 s is accepted ahead of the play
// position; the clock advances inside the sink's operations only.
#include "audio/audio_sink.h"

#include "core/log.h"
#include "core/metrics.h"

#include <algorithm>
#include <mutex>

namespace zelk::audio {
namespace {

constexpr double kAheadSeconds = 0.12;

class PacedSink final : public AudioSink {
  public:
    // Drift scales the speed of play: 100 ppm gives 1.0001, or 48004.8 frames a second at 48000
    // Hz. A given clock must count nanoseconds, as advance_clock divides by 1e9.
    PacedSink(double ppm, SinkClock clock) : drift_(ppm / 1000000.0 + 1.0), clock_(std::move(clock)) {
        if (!clock_) clock_ = [] { return static_cast<int64_t>(now_ns()); };
    }
    ~PacedSink() override { close(); }

    // The totals, peak, low and first frame time are not reset, so the statistics run on across
    // reopens.
    bool open(uint32_t rate, uint32_t channels) override {
        std::lock_guard<std::mutex> lock(mutex_);
        rate_ = rate;
        channels_ = channels;
        in_underrun_ = false;
        write_pos_ = play_pos_ = 0;
        open_ = true;
        clock_started_ = false;
        return rate != 0 && (channels == 2 || channels == 6);
    }
    void close() override {
        bool was_open;
        {
            // The lock must end before stats(), which takes the same non-recursive mutex. A second
            // close, such as the destructor's, finds open_ false and logs nothing.
            std::lock_guard<std::mutex> lock(mutex_);
            was_open = open_;
            open_ = false;
        }
        if (!was_open) return;
        AudioSinkStats s;
        stats(s);
        log_text(LOG_INFO, "audio", "sink statistics", format_sink_stats(name(), s).c_str());
    }
    uint32_t write(const int16_t*, uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        written_ += frames;
        if (!open_ || rate_ == 0) return 0;
        advance_clock();
        // Room is measured after the clock has moved: at 48000 Hz the limit is 5760 frames, so
        // with 5000 queued a write of 1024 takes 760 and drops 264.
        double room = std::max(0.0, play_pos_ - write_pos_ + rate_ * kAheadSeconds);
        uint32_t n = static_cast<uint32_t>(std::min<double>(room, frames));
        dropped_ += frames - n;
        accepted_ += n;
        // The clock starts with the first write after open, so the wait before it neither plays
        // frames nor counts as an underrun.
        if (!clock_started_) {
            clock_started_ = true;
            last_step_ = clock_();
            if (first_frame_ < 0) first_frame_ = last_step_;
        }
        in_underrun_ = false;
        write_pos_ += n;
        peak_ = std::max(peak_, write_pos_ - play_pos_);
        return n;
    }
    uint32_t queued_frames() override {
        std::lock_guard<std::mutex> lock(mutex_);
        advance_clock();
        double q = write_pos_ - play_pos_;
        return q > 0 ? static_cast<uint32_t>(q) : 0;
    }
    bool has_clock() override { return true; }
    const char* name() const override { return "paced"; }
    void stats(AudioSinkStats& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        advance_clock();
        out = {};
        out.frames_written = written_;
        out.frames_accepted = accepted_;
        out.frames_dropped = dropped_;
        out.underruns = underruns_;
        // There are no buffers here, so both peaks are given in frames.
        out.queued_frames_peak = out.queued_buffers_peak = static_cast<uint32_t>(peak_);
        out.queued_frames_low = low_ > 0 ? static_cast<uint32_t>(low_) : 0;
        out.sample_rate = rate_;
    }

  private:
    // Under the mutex.
    void advance_clock() {
        if (!clock_started_) return;
        const int64_t now = clock_();
        // 10 ms at 48000 Hz without drift moves the play position by 480 frames.
        play_pos_ += static_cast<double>(now - last_step_) / 1e9 * rate_ * drift_;
        last_step_ = now;
        const double queued = write_pos_ - play_pos_;
        if (queued <= 0) {
            // Time spent dry is forgotten: left ahead of the write position, the play position
            // would give the next write more room than 0.12 s.
            play_pos_ = write_pos_;
            // The flag holds until the next write, so repeated calls in one dry spell count one
            // underrun.
            if (!in_underrun_) {
                in_underrun_ = true;
                ++underruns_;
                log_message(LOG_WARN, "audio",
                            "paced sink: underrun #%llu, %.2f s after the first frame (%.0f frames written)",
                            static_cast<unsigned long long>(underruns_),
                            static_cast<double>(now - first_frame_) / 1e9, write_pos_);
            }
            low_ = 0;
        } else if (!in_underrun_ && play_pos_ > rate_ * 0.5 && (low_ < 0 || low_ > queued)) {
            // Taken only after half a second of play, so that the first filling does not set the
            // low.
            low_ = queued;
        }
    }

    std::mutex mutex_;
    const double drift_;
    SinkClock clock_;
    uint32_t rate_ = 0, channels_ = 0;
    bool open_ = false, clock_started_ = false, in_underrun_ = false;
    // Positions are frames since open, kept as doubles so that fractions of short steps add up. A
    // low_ of -1 means not yet measured and is reported as 0.
    double write_pos_ = 0, play_pos_ = 0, peak_ = 0, low_ = -1;
    int64_t last_step_ = 0, first_frame_ = -1;
    uint64_t written_ = 0, accepted_ = 0, dropped_ = 0, underruns_ = 0;
};

} // namespace

AudioSinkPtr make_paced_sink(double ppm, SinkClock clock) {
    return std::make_shared<PacedSink>(ppm, std::move(clock));
}

} // namespace zelk::audio
