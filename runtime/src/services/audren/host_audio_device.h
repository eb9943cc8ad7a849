#pragma once
// The renderer's output device: each rendered block is brought to the device's channel count,
// scaled by the device volume and written to the one host sink through the shared sink record,
// as one writer of its mix.
#include "audio/sink_binding.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zelk::audren {

class IHardwareDevice {
  public:
    virtual ~IHardwareDevice() = default;
    virtual void set_volume(float volume) = 0;
    virtual float volume() const = 0;
    virtual uint32_t sample_rate() const = 0;
    virtual uint32_t channel_count() const = 0;
    virtual void write(std::span<const int16_t> samples, uint32_t input_channels) = 0;
    virtual int64_t queued_latency_ns() = 0;
};

class HostAudioDevice final : public IHardwareDevice {
  public:
    HostAudioDevice(uint32_t rate, uint32_t channels) : rate_(rate), channels_(channels) {}
    void set_volume(float volume) override { volume_ = volume; }
    float volume() const override { return volume_; }
    uint32_t sample_rate() const override { return rate_; }
    uint32_t channel_count() const override { return channels_; }
    // Channels beyond the input's stay silent, input channels beyond the device's are dropped;
    // a block shorter than one frame touches nothing.
    void write(std::span<const int16_t> samples, uint32_t input_channels) override;
    // What of this device's sound the host sink has not played yet, -1 when that cannot be told.
    int64_t queued_latency_ns() override;

  private:
    uint32_t rate_, channels_;
    float volume_ = 1.0f;
    audio::SinkWriter writer_;
};

class IHardwareDeviceDriver {
  public:
    virtual ~IHardwareDeviceDriver() = default;
    virtual std::unique_ptr<HostAudioDevice> open_device(uint32_t rate, uint32_t channels) = 0;
    virtual bool supports_channel_count(uint32_t n) const = 0;
};

class HostAudioDeviceDriver final : public IHardwareDeviceDriver {
  public:
    explicit HostAudioDeviceDriver(uint32_t channels) : channels_(channels) {}
    std::unique_ptr<HostAudioDevice> open_device(uint32_t rate, uint32_t channels) override {
        return std::make_unique<HostAudioDevice>(rate, channels);
    }
    bool supports_channel_count(uint32_t n) const override { return n == channels_; }

  private:
    uint32_t channels_;
};

// 6 channels when [audio] channels is 6, else 2.
std::unique_ptr<HostAudioDeviceDriver> make_host_audio_device_driver();

// The conversion step of write, into out (frames x device channels); the frame count.
size_t convert_device_block(std::span<const int16_t> samples, uint32_t input_channels,
                            uint32_t device_channels, float volume, int16_t* out);

} // namespace zelk::audren
