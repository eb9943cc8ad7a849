#pragma once
// Ports of the audio family: the renderer ("audren:u"), "aud:u" and the streams ("audout:u",
// "audin:u").
#include "ipc/service.h"

#include <cstdint>

namespace zelk::services {
ipc::ServicePtr make_audren();
ipc::ServicePtr make_aud_user();
ipc::ServicePtr make_audout();
ipc::ServicePtr make_audin();
// IAudioDevice of the given revision.
ipc::ServicePtr make_audio_device(uint32_t revision);
// "GetAudioDeviceServiceWithRevisionInfo": the revision is the u32 at payload byte 8.
uint32_t get_audio_device_service_with_revision_info(ipc::Request& request, ipc::Response& response);
void register_audio_out();
void register_audio();
} // namespace zelk::services
