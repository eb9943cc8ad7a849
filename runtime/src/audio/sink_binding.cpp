#include "audio/sink_binding.h"

#include <algorithm>
#include <cmath>

namespace zelk::audio {

void convert_channels(const int16_t* in, uint32_t in_channels, uint32_t frames, uint32_t out_channels,
                      int16_t* out) {
    auto clamp = [](float v) { return static_cast<int16_t>(std::clamp(std::lround(v), -32768l, 32767l)); };
    constexpr float kSide = 0.70710678f; // centre and back channels folded in at -3 dB
    for (uint32_t f = 0; f < frames; ++f) {
        const int16_t* i = in + size_t(f) * in_channels;
        int16_t* o = out + size_t(f) * out_channels;
        if (in_channels == 6 && out_channels == 2) { // FL FR FC LFE BL BR
            o[0] = clamp(i[0] + kSide * (i[2] + i[4]));
            o[1] = clamp(i[1] + kSide * (i[2] + i[5]));
            continue;
        }
        for (uint32_t c = 0; c < out_channels; ++c)
            o[c] = c < in_channels ? i[c] : 0;
    }
}

SinkWrite SinkBinding::open_locked(uint32_t rate, uint32_t channels, bool retry_failed) {
    SinkWrite w;
    AudioSinkPtr current = host_audio_sink();
    w.sink_name = current->name();
    // Writers of another channel count share the open (their blocks are converted in write):
    // reopening for each of them in turn would drop what the other one queued, every time.
    const bool shared = current == sink_ && open_ && rate == rate_ && channels != channels_;
    const bool same = current == sink_ && rate == rate_ && (channels == channels_ || shared);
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
    if (channels != channels_ && samples) {
        converted_.resize(size_t(frames) * channels_);
        convert_channels(samples, channels, frames, channels_, converted_.data());
        samples = converted_.data();
    }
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
