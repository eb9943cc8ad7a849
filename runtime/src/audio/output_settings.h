#pragma once
// The player's output settings: the master volume (0..2, from [audio] volume, then the menus),
// the output device ([audio] device, followed by the device sink within a second), and the host
// output device list the menus' "Output device" row shows.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::audio {

// The audio group of the play settings.
struct AudioSettingsGroup {
    double volume = 1.0;
    std::string device; // empty means "default"
};

// The master volume; the first reader or writer initialises it from [audio] volume.
float master_volume();
// Clamped to 0..2; a NaN is ignored.
void set_audio_volume(float volume);
// 0 while the game's window is unfocused and muted, else the master volume.
float output_volume();
// Volume, then [audio] device in memory unless the environment sets it.
void apply_audio_settings(const AudioSettingsGroup& group);
// The "Output device" row for the play settings' device: 0 for the default, i + 1 for the i-th
// host device, 0xFFFFFFFF for a device the host no longer has.
uint32_t output_device_row_index(const AudioSettingsGroup& current);
// The friendly names of the host's output devices, built once.
const std::vector<std::string>& ensure_audio_device_list();

// Above unity the samples are boosted in place with a peak limiter toward 32000 (100 ms
// release); boost_gain carries over between calls. At or below unity it only resets the gain.
void apply_output_boost(int16_t* samples, uint32_t frames, uint32_t channels, float gain, uint32_t rate,
                        float& boost_gain);

} // namespace zelk::audio
