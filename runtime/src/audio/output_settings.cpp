/*
 * Keeps the master volume, applies the play settings to it and to the configured output device,
 * and lists the host's devices for the menu. The volume is one atomic, filled from the
 * configuration on first use and then changed by the setters. The boost works apart from it: the
 * caller passes the gain in and owns the limiter's state between calls.
 */
#include "audio/output_settings.h"

#include "audio/pulse_sink.h"
#include "core/config.h"
#include "core/log.h"
#include "hid/focus_mute.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace zelk::audio {
namespace {

std::atomic<float>& volume_slot() {
    static std::atomic<float> v{1.0f};
    return v;
}

void ensure_master_volume() {
    static std::once_flag once;
    std::call_once(once, [] {
        double v = get_double("audio", "volume", 1.0);
        // NaN is tested first because clamp would let it through. A configured 2.5 becomes 2.0.
        float f = std::isnan(v) ? 1.0f : static_cast<float>(std::clamp(v, 0.0, 2.0));
        volume_slot().store(f);
    });
}

} // namespace

float master_volume() {
    ensure_master_volume();
    return volume_slot().load();
}

void set_audio_volume(float volume) {
    // The configured value must load before the store; otherwise the first later reader would load
    // it and overwrite the volume set here.
    ensure_master_volume();
    if (std::isnan(volume)) return;
    volume_slot().exchange(std::clamp(volume, 0.0f, 2.0f));
}

float output_volume() {
    return hid::audio_muted_unfocused().load() ? 0.0f : master_volume();
}

void apply_audio_settings(const AudioSettingsGroup& group) {
    set_audio_volume(static_cast<float>(group.volume));
    const std::string name = group.device.empty() ? "default" : group.device;
    if (std::strcmp(setting_source("audio", "device"), "env") == 0) return;
    // An unchanged name ends here, so applying the same settings again neither rewrites the
    // setting nor logs.
    if (get_string("audio", "device", "default") == name) return;
    set_setting("audio", "device", name);
    log_message(LOG_INFO, "play", "audio output device: %s (the sink opens it within a second)",
                name.c_str());
}

const std::vector<std::string>& ensure_audio_device_list() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const OutputEndpoint& e : list_output_endpoints())
            if (!e.friendly_name.empty()) out.push_back(e.friendly_name);
        return out;
    }();
    return names;
}

uint32_t output_device_row_index(const AudioSettingsGroup& current) {
    if (current.device.empty() || current.device == "default") return 0;
    const std::vector<std::string>& names = ensure_audio_device_list();
    auto it = std::find(names.begin(), names.end(), current.device);
    // Row 0 is the default, so the second listed name gives row 2.
    return it == names.end() ? 0xFFFFFFFFu : static_cast<uint32_t>(it - names.begin()) + 1;
}

void apply_output_boost(int16_t* samples, uint32_t frames, uint32_t channels, float gain, uint32_t rate,
                        float& boost_gain) {
    if (!samples || channels == 0) return;
    // Written as a negation so that a NaN gain also takes this exit.
    if (!(gain > 1.0f)) {
        boost_gain = 1.0f;
        return;
    }
    gain = std::min(gain, 2.0f);
    // Per-frame release factor: at 48000 Hz, 4800 frames shrink the gap to the target to about 37
    // percent.
    const float c = std::exp(-1.0f / ((rate ? rate : 48000) * 0.1f));
    for (uint32_t f = 0; f < frames; ++f) {
        int16_t* frame = samples + size_t(f) * channels;
        int peak = 0;
        for (uint32_t ch = 0; ch < channels; ++ch)
            peak = std::max(peak, std::abs(int(frame[ch])));
        float target = gain;
        // With gain 2 and peak 20000 the limit is 1.6, giving 32000. The zero test avoids dividing
        // by a silent frame's peak.
        if (peak != 0 && gain > 32000.0f / peak) target = 32000.0f / peak;
        // The gain drops at once, within the loud frame itself, but climbs back gradually.
        if (target < boost_gain)
            boost_gain = target;
        else
            boost_gain += (target - boost_gain) * (1.0f - c);
        for (uint32_t ch = 0; ch < channels; ++ch) {
            float v = std::clamp(frame[ch] * boost_gain, -32768.0f, 32767.0f);
            frame[ch] = static_cast<int16_t>(std::nearbyint(v));
        }
    }
}

} // namespace zelk::audio
