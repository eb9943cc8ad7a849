#pragma once
// The device sink of this platform: PulseAudio through libpulse's threaded main loop, loaded
// at run time. Output devices are the server's sinks: the endpoint id is the sink name, the
// friendly name its description.
#include "audio/audio_sink.h"

#include <string>
#include <vector>

namespace zelk::audio {

struct OutputEndpoint {
    std::string id;            // the server's sink name
    std::string friendly_name; // its description
    bool is_default = false;
    uint32_t channels = 0; // the sink's channel count
};

// Whether the sink's last open reached a server (false: no server answered).
bool pulse_server_answered(AudioSink& sink);
// The server's sinks in its order; empty without libpulse or a server.
std::vector<OutputEndpoint> list_output_endpoints();

} // namespace zelk::audio
