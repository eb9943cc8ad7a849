#pragma once
// The master volume of the host audio output (0..2, 1 unchanged), shared by the settings and
// the sinks. A small seam until the host audio output owns it.
namespace zelk::audio {

// Clamped to 0..2.
void set_audio_volume(double volume);
double audio_volume();

} // namespace zelk::audio
