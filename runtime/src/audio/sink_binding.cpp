#include "audio/sink_binding.h"

namespace zelk::audio {

SinkWrite SinkBinding::open_locked(uint32_t rate, uint32_t channels, bool retry_failed) {
    SinkWrite w;
    AudioSinkPtr current = host_audio_sink();
    w.sink_name = current->name();
    const bool same = current == sink_ && rate == rate_ && channels == channels_;
    if (same && (open_ || !retry_failed)) {
        w.open = open_ ? SinkOpen::kUnchanged : SinkOpen::kStillFailed;
        w.is_open = open_;
        return w;
    }
    if (current == sink_ && open_) sink_->close();
    sink_ = std::move(current);
    rate_ = rate;
    channels_ = channels;
    open_ = sink_->open(rate, channels);
    frames_written_ = 0;
    ++generation_;
    w.open = open_ ? SinkOpen::kOpened : SinkOpen::kFailed;
    w.is_open = open_;
    return w;
}

SinkWrite SinkBinding::open(uint32_t rate, uint32_t channels, bool retry_failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_locked(rate, channels, retry_failed);
}

SinkWrite SinkBinding::write(uint32_t rate, uint32_t channels, const int16_t* samples, uint32_t frames,
                             bool retry_failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    SinkWrite w = open_locked(rate, channels, retry_failed);
    if (!w.is_open) return w;
    w.accepted = sink_->write(samples, frames);
    frames_written_ += w.accepted;
    w.stamp = {sink_->has_clock(), generation_, frames_written_};
    return w;
}

bool SinkBinding::play_position(uint64_t generation, uint64_t& position) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !sink_ || sink_ != current_host_sink() || generation != generation_ || !sink_->has_clock())
        return false;
    const uint64_t queued = sink_->queued_frames();
    position = queued > frames_written_ ? 0 : frames_written_ - queued;
    return true;
}

int64_t SinkBinding::queued_latency_ns(uint32_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !sink_ || !sink_->has_clock() || rate == 0) return -1;
    return static_cast<int64_t>(uint64_t(sink_->queued_frames()) * 1000000000ull / rate);
}

void SinkBinding::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sink_ && open_) sink_->close();
    open_ = false;
    rate_ = channels_ = 0;
    ++generation_;
}

void SinkBinding::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_.reset();
    rate_ = channels_ = 0;
    open_ = false;
    frames_written_ = 0;
}

SinkBinding& sink_binding() {
    static SinkBinding* binding = new SinkBinding; // outlives the static destructors, as the slot does
    return *binding;
}

} // namespace zelk::audio
