/*
 * Brings each rendered block of interleaved 16-bit samples to the device's channel count and
 * volume, then hands it to the sink writer. The write method sizes a temporary block and lets
 * convert_device_block fill it, so both must count frames in the same way. The latency query asks
 * the same writer at the same rate.
 */
#include "services/audren/host_audio_device.h"

#include "core/config.h"
#include "core/log.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace zelk::audren {
namespace {

int16_t scale_sample(int16_t s, float volume) {
    const float v = volume * static_cast<float>(s);
    // NaN compares false with both limits, so it needs its own test; casting it or an out-of-range
    // float to int16_t is undefined. At volume 2.0 a sample of 20000 gives 40000 and is held at
    // 32767.
    if (std::isnan(v)) return 0;
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return static_cast<int16_t>(v); // truncated toward zero
}

} // namespace

size_t convert_device_block(std::span<const int16_t> samples, uint32_t input_channels,
                            uint32_t device_channels, float volume, int16_t* out) {
    if (input_channels == 0 || samples.size() < input_channels) return 0;
    // Samples past the last whole frame are dropped: 7 samples of 2 channels make 3 frames.
    const size_t frames = samples.size() / input_channels;
    const uint32_t common = std::min(input_channels, device_channels);
    std::memset(out, 0, frames * device_channels * sizeof(int16_t));
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* in = samples.data() + f * input_channels;
        int16_t* o = out + f * device_channels;
        if (volume == 1.0f)
            for (uint32_t c = 0; c < common; ++c)
                o[c] = in[c];
        else
            for (uint32_t c = 0; c < common; ++c)
                o[c] = scale_sample(in[c], volume);
    }
    return frames;
}

void HostAudioDevice::write(std::span<const int16_t> samples, uint32_t input_channels) {
    if (input_channels == 0 || samples.size() < input_channels) return;
    std::vector<int16_t> block(samples.size() / input_channels * channels_);
    const size_t frames = convert_device_block(samples, input_channels, channels_, volume_, block.data());
    audio::SinkWrite w = writer_.write(rate_, channels_, block.data(), static_cast<uint32_t>(frames), true);
    if (w.open == audio::SinkOpen::kFailed)
        log_message(LOG_WARN, "AudioRenderer", "host audio sink %s failed to open (%u Hz, %u channels)",
                    w.sink_name, rate_, channels_);
}

int64_t HostAudioDevice::queued_latency_ns() {
    return writer_.lead_ns(rate_);
}

std::unique_ptr<HostAudioDeviceDriver> make_host_audio_device_driver() {
    return std::make_unique<HostAudioDeviceDriver>(get_int("audio", "channels", 2) == 6 ? 6 : 2);
}

} // namespace zelk::audren
