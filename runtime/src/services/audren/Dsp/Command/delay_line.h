#pragma once
// Ring buffers with millisecond lengths for the delay and reverb effects: the delay's own line,
// the 3D reverb's line with separate read and write positions, and the all-pass diffuser
// around either. Every length is bounded and every tap is wrapped into its line, so no
// parameter can make a huge buffer or a read outside one.
#include <cstdint>
#include <vector>

namespace zelk::audren {

// No line holds more than this many samples (21.8 s at 48 kHz, 5.4 s at 192 kHz).
inline constexpr uint32_t kMaxLineSamples = 1u << 20;
// Samples per millisecond above this (192 kHz) are cut to it.
inline constexpr uint32_t kMaxSamplesPerMs = 192;

// The nearest integer of v (ties to even) as a sample count: below 0 or NaN gives 0, above
// `cap` gives `cap`.
uint32_t samples_within(float v, uint32_t cap);
// samples-per-ms x ms as a line length, at most kMaxLineSamples.
inline uint32_t line_samples(float samples_per_ms, float ms) {
    return samples_within(samples_per_ms * ms, kMaxLineSamples);
}

class IDelayLine {
  public:
    virtual ~IDelayLine() = default;
    virtual uint32_t delay() const = 0;
    virtual uint32_t max_delay() const = 0;
    virtual void set_delay(float ms) = 0;
    virtual float read() const = 0;
    virtual float tick(float x) = 0;
    virtual float tap(uint32_t distance, int32_t adjustment) const = 0;
    virtual float tap_clamped(uint32_t distance) const = 0;
};

class DelayLine final : public IDelayLine {
  public:
    DelayLine(uint32_t samples_per_ms, float max_ms);
    uint32_t delay() const override { return delay_; }
    uint32_t max_delay() const override { return max_delay_; }
    void set_delay(float ms) override;
    float read() const override { return buffer_[position_]; }
    float tick(float x) override {
        const float r = buffer_[position_];
        buffer_[position_] = x;
        if (++position_ >= last_) position_ = 0;
        return r;
    }
    // position - distance - adjustment, wrapped into the line's delay however far it reaches.
    float tap(uint32_t distance, int32_t adjustment) const override;
    float tap_clamped(uint32_t distance) const override {
        if (distance >= delay_) distance = delay_ - 1;
        return tap(distance, -1);
    }
    uint32_t position() const { return position_; }

  private:
    std::vector<float> buffer_;
    uint32_t samples_per_ms_, position_ = 0, last_ = 0, delay_ = 0, max_delay_;
};

class DelayLine3d final : public IDelayLine {
  public:
    DelayLine3d(uint32_t samples_per_ms, float capacity_ms);
    uint32_t delay() const override { return delay_; }
    uint32_t max_delay() const override { return capacity_; }
    // A delay beyond the capacity leaves the line as it was.
    void set_delay(float ms) override;
    float read() const override { return buffer_[read_]; }
    float tick(float x) override {
        buffer_[write_] = x;
        if (++write_ >= capacity_) write_ = 0;
        const float y = buffer_[read_];
        if (++read_ >= capacity_) read_ = 0;
        return y;
    }
    // write position - distance - adjustment, wrapped into the capacity + 1 slots.
    float tap(uint32_t distance, int32_t adjustment) const override;
    float tap_clamped(uint32_t distance) const override { return tap(distance, -1); }

  private:
    std::vector<float> buffer_;
    uint32_t samples_per_ms_, read_ = 0, write_ = 0, delay_ = 0, capacity_;
};

// The all-pass diffuser: v = x - g y; out = line tick (v) + g v.
template <typename Line> class DecayDelay final : public IDelayLine {
  public:
    DecayDelay(uint32_t samples_per_ms, float max_ms) : line(samples_per_ms, max_ms) {}
    uint32_t delay() const override { return line.delay(); }
    uint32_t max_delay() const override { return line.max_delay(); }
    void set_delay(float ms) override { line.set_delay(ms); }
    float read() const override { return line.read(); }
    float tick(float x) override {
        const float y = line.read();
        const float v = x - coefficient * y;
        return line.tick(v) + coefficient * v;
    }
    float tap(uint32_t distance, int32_t adjustment) const override { return line.tap(distance, adjustment); }
    float tap_clamped(uint32_t distance) const override { return line.tap_clamped(distance); }

    Line line;
    float coefficient = 0;
};

} // namespace zelk::audren
