/*
 * Connects the audio port names to the factories that build their objects. register_audio covers
 * the renderer ports and calls register_audio_out for the two stream ports.
 */
#include "services/audio/audio_registrar.h"

#include "ipc/service_registry.h"
#include "services/audout/audout_service.h"

namespace zelk::services {

ipc::ServicePtr make_audout() {
    return audout::make_audout();
}
ipc::ServicePtr make_audin() {
    return audout::make_audin();
}

uint32_t get_audio_device_service_with_revision_info(ipc::Request& request, ipc::Response& response) {
    // The u32 occupies bytes 8 to 11, hence the 12-byte minimum; a shorter payload passes revision
    // 0.
    response.push_object(make_audio_device(request.payload_size >= 12 ? request.read<uint32_t>(8, 0) : 0));
    return 0;
}

void register_audio_out() {
    ipc::register_service("audout:u", make_audout);
    ipc::register_service("audin:u", make_audin);
}

void register_audio() {
    ipc::register_service("audren:u", make_audren);
    ipc::register_service("aud:u", make_aud_user);
    register_audio_out();
}

} // namespace zelk::services
