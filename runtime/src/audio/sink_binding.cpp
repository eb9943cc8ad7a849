#include "audio/sink_binding.h"

#include <algorithm>
#include <cmath>

namespace zelk::audio {
namespace {

constexpr uint32_t kSendFrames = 1024; // the most the mixer hands the sink in one write
constexpr uint32_t kLeastSendMs = 5;   // and the least, unless the sink is about to run dry

int16_t clamp16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

} // namespace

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

uint32_t SinkBinding::add_writer() {
    std::lock_guard<std::mutex> lock(mutex_);
    writers_.push_back({next_writer_});
    return next_writer_++;
}

void SinkBinding::remove_writer(uint32_t writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    writers_.erase(
        std::remove_if(writers_.begin(), writers_.end(), [&](const Writer& w) { return w.id == writer; }),
        writers_.end());
    pump_locked();
}

void SinkBinding::leave(uint32_t writer) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Writer* w = writer_locked(writer)) w->holds = false;
    pump_locked();
}

SinkBinding::Writer* SinkBinding::writer_locked(uint32_t id) {
    for (Writer& w : writers_)
        if (w.id == id) return &w;
    return nullptr;
}

SinkWrite SinkBinding::open_locked(Writer& me, uint32_t rate, uint32_t channels, bool retry_failed) {
    SinkWrite w;
    AudioSinkPtr current = host_audio_sink();
    w.sink_name = current->name();
    // A writer of another channel count shares the open while another writer holds it (its
    // blocks are converted in write): reopening would drop what the other one queued.
    const bool others = std::any_of(writers_.begin(), writers_.end(), [&](const Writer& o) {
        return &o != &me && o.holds && o.generation == generation_;
    });
    const bool same =
        current == sink_ && rate == rate_ && (channels == channels_ || (open_ && others && channels_ != 0));
    me.holds = true;
    if (same && (open_ || !retry_failed)) {
        if (me.generation != generation_) {
            me.generation = generation_;
            me.position = sent_;
            me.wrote = false;
        }
        w.open = open_ ? SinkOpen::kUnchanged : SinkOpen::kStillFailed;
        w.is_open = open_;
        return w;
    }
    if (current == sink_ && open_) {
        pump_locked(true);
        sink_->close();
    }
    sink_ = std::move(current);
    rate_ = rate;
    channels_ = channels;
    open_ = sink_->open(rate, channels);
    ++generation_;
    sent_ = end_ = 0;
    window_.assign(size_t(kWindowFrames) * channels, 0);
    me.generation = generation_;
    me.position = 0;
    me.wrote = false;
    w.open = open_ ? SinkOpen::kOpened : SinkOpen::kFailed;
    w.is_open = open_;
    return w;
}

SinkWrite SinkBinding::open(uint32_t writer, uint32_t rate, uint32_t channels, bool retry_failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    Writer* me = writer_locked(writer);
    return me ? open_locked(*me, rate, channels, retry_failed) : SinkWrite{};
}

SinkWrite SinkBinding::write(uint32_t writer, uint32_t rate, uint32_t channels, const int16_t* samples,
                             uint32_t frames, bool retry_failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    Writer* me = writer_locked(writer);
    if (!me) return {};
    SinkWrite w = open_locked(*me, rate, channels, retry_failed);
    if (!w.is_open) return w;
    pump_locked(); // what became due while this writer was away goes first
    add_locked(*me, channels, samples, frames, w.accepted);
    pump_locked();
    w.stamp = {sink_->has_clock(), generation_, me->position};
    return w;
}

void SinkBinding::add_locked(Writer& me, uint32_t channels, const int16_t* samples, uint32_t frames,
                             uint32_t& accepted) {
    // A writer that fell behind starts where nothing has been sent yet.
    me.position = std::max(me.position, sent_);
    me.wrote = true;
    const uint64_t limit = sent_ + kWindowFrames;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, limit - me.position));
    const int16_t* block = samples;
    if (samples && channels != channels_) {
        converted_.resize(size_t(n) * channels_);
        convert_channels(samples, channels, n, channels_, converted_.data());
        block = converted_.data();
    }
    for (; end_ < me.position + n; ++end_) // the window grows over frames of an earlier turn
        std::fill_n(window_.begin() + ptrdiff_t(end_ % kWindowFrames) * channels_, channels_, 0);
    for (uint32_t f = 0; block && f < n; ++f) {
        int32_t* to = window_.data() + size_t((me.position + f) % kWindowFrames) * channels_;
        const int16_t* from = block + size_t(f) * channels_;
        for (uint32_t c = 0; c < channels_; ++c)
            to[c] += from[c];
    }
    me.position += n;
    accepted = n;
}

uint64_t SinkBinding::played_locked() {
    if (!sink_->has_clock()) return sent_;
    const uint64_t queued = sink_->queued_frames();
    return queued > sent_ ? 0 : sent_ - queued;
}

void SinkBinding::pump_locked(bool everything) {
    if (!open_ || !sink_ || sent_ >= end_) return;
    uint64_t target = end_;
    if (!everything && sink_->has_clock()) {
        // Up to the slowest writer with sound still to play (one whose sound ran out, or that
        // has written nothing yet, waits for nobody), yet never less than kLagMs ahead of
        // playback and never more than kSinkAheadMs.
        const uint64_t played = played_locked();
        uint64_t slowest = end_;
        for (const Writer& w : writers_)
            if (w.holds && w.generation == generation_ && w.wrote && w.position > played)
                slowest = std::min(slowest, w.position);
        const uint64_t floor = played + uint64_t(rate_) * kLagMs / 1000;
        const uint64_t ceiling = played + uint64_t(rate_) * kSinkAheadMs / 1000;
        target = std::min({end_, ceiling, std::max(slowest, floor)});
        // A sink takes a bounded count of blocks: the mix goes in blocks of a few ms at least,
        // unless the sink is about to run dry.
        if (target < sent_ + uint64_t(rate_) * kLeastSendMs / 1000 && sent_ >= floor) return;
    }
    // Frames the sink refuses are gone, as with a single writer: they are never sent again.
    out_.resize(size_t(kSendFrames) * channels_);
    while (sent_ < target) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kSendFrames, target - sent_));
        for (uint32_t f = 0; f < n; ++f) {
            const int32_t* from = window_.data() + size_t((sent_ + f) % kWindowFrames) * channels_;
            for (uint32_t c = 0; c < channels_; ++c)
                out_[size_t(f) * channels_ + c] = clamp16(from[c]);
        }
        sink_->write(out_.data(), n);
        sent_ += n;
    }
}

bool SinkBinding::play_position(uint64_t generation, uint64_t& position) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !sink_ || sink_ != current_host_sink() || generation != generation_ || !sink_->has_clock())
        return false;
    pump_locked();
    position = played_locked();
    return true;
}

int64_t SinkBinding::lead_ns(uint32_t writer, uint32_t rate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_ || !sink_ || !sink_->has_clock() || rate == 0) return -1;
    pump_locked();
    const Writer* w = writer_locked(writer);
    if (!w || w->generation != generation_) return 0;
    const uint64_t played = played_locked();
    const uint64_t lead = w->position > played ? w->position - played : 0;
    return static_cast<int64_t>(lead * 1000000000ull / rate);
}

void SinkBinding::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    pump_locked(true);
    if (sink_ && open_) sink_->close();
    open_ = false;
    rate_ = channels_ = 0;
    sent_ = end_ = 0;
    ++generation_;
}

void SinkBinding::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_.reset();
    rate_ = channels_ = 0;
    open_ = false;
    sent_ = end_ = 0;
    for (Writer& w : writers_)
        w.holds = false;
}

SinkBinding& sink_binding() {
    static SinkBinding* binding = new SinkBinding; // outlives the static destructors, as the slot does
    return *binding;
}

} // namespace zelk::audio
