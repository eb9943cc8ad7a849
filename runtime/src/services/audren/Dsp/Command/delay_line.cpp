/*
 * Implements the sizing, delay changes and taps of the two ring buffers behind the delay and
 * reverb effects. Lengths in milliseconds become bounded sample counts, and tap positions are
 * wrapped into the ring.
 */
#include "services/audren/Dsp/Command/delay_line.h"

#include <cmath>

namespace zelk::audren {
namespace {

uint32_t wrap(int64_t i, uint32_t size) {
    if (size == 0) return 0;
    // The remainder of a negative index is negative: -3 in a ring of 10 becomes 7.
    const int64_t r = i % int64_t(size);
    return uint32_t(r < 0 ? r + size : r);
}

} // namespace

uint32_t samples_within(float v, uint32_t cap) {
    v = std::nearbyint(v);
    // Written as a negation so that NaN also ends here, before the cast to an integer.
    if (!(v > 0.0f)) return 0;
    return v >= float(cap) ? cap : uint32_t(v);
}

DelayLine::DelayLine(uint32_t samples_per_ms, float max_ms)
    : samples_per_ms_(samples_per_ms), max_delay_(line_samples(float(samples_per_ms), max_ms)) {
    // The extra slot keeps index 0 valid for a line of length 0.
    buffer_.assign(size_t(max_delay_) + 1, 0.0f);
    set_delay(max_ms);
}

void DelayLine::set_delay(float ms) {
    const uint32_t d = line_samples(float(samples_per_ms_), ms);
    delay_ = d < max_delay_ ? d : max_delay_;
    // Restarted because the old position could lie beyond a shortened line; the samples stay.
    position_ = 0;
    last_ = delay_ == 0 ? 0 : delay_ - 1;
}

float DelayLine::tap(uint32_t distance, int32_t adjustment) const {
    // Signed 64-bit arithmetic lets the index go below zero before wrapping.
    return buffer_[wrap(int64_t(position_) - int64_t(distance) - adjustment, delay_)];
}

DelayLine3d::DelayLine3d(uint32_t samples_per_ms, float capacity_ms)
    : samples_per_ms_(samples_per_ms), capacity_(line_samples(float(samples_per_ms), capacity_ms)) {
    buffer_.assign(size_t(capacity_) + 1, 0.0f);
    // The whole capacity, also when the bound cut it.
    delay_ = write_ = capacity_;
}

void DelayLine3d::set_delay(float ms) {
    const float v = std::nearbyint(float(samples_per_ms_) * ms);
    // Negative and NaN lengths are refused too.
    if (!(v >= 0.0f) || v > float(capacity_)) return;
    delay_ = uint32_t(v);
    // Only the write position moves, so reading goes on where it was.
    write_ = uint32_t((uint64_t(delay_) + read_) % (uint64_t(capacity_) + 1));
}

float DelayLine3d::tap(uint32_t distance, int32_t adjustment) const {
    return buffer_[wrap(int64_t(write_) - int64_t(distance) - adjustment, capacity_ + 1)];
}

} // namespace zelk::audren
