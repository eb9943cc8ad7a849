// The sink that discards sound but keeps count. Its counters are atomic: the renderer and the
// audio-out feeders write from different threads.
#include "audio/audio_sink.h"

#include "core/log.h"

#include <atomic>

namespace zelk::audio {
namespace {

class NullSink final : public AudioSink {
  public:
    bool open(uint32_t rate, uint32_t channels) override {
        rate_.store(rate);
        channels_.store(channels);
        return true;
    }
    void close() override {
        AudioSinkStats s;
        stats(s);
        log_text(LOG_INFO, "audio", "sink statistics", format_sink_stats(name(), s).c_str());
    }
    uint32_t write(const int16_t*, uint32_t frames) override {
        frames_.fetch_add(frames, std::memory_order_relaxed);
        return frames;
    }
    uint32_t queued_frames() override { return 0; }
    bool has_clock() override { return false; }
    const char* name() const override { return "null"; }
    void stats(AudioSinkStats& out) override {
        out = {};
        out.frames_written = out.frames_accepted = frames_.load(std::memory_order_relaxed);
        out.sample_rate = rate_.load();
    }

  private:
    std::atomic<uint32_t> rate_{0}, channels_{0};
    std::atomic<uint64_t> frames_{0};
};

} // namespace

AudioSinkPtr make_null_sink() {
    return std::make_shared<NullSink>();
}

} // namespace zelk::audio
