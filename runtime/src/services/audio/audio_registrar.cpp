#include "services/audio/audio_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"
#include "services/audout/audout_service.h"

namespace zelk::services {

ipc::ServicePtr make_audren() { return ipc::pending_service("audren:u", "audio"); }
ipc::ServicePtr make_aud_user() { return ipc::pending_service("aud:u", "audio"); }
ipc::ServicePtr make_audout() { return audout::make_audout(); }
ipc::ServicePtr make_audin() { return audout::make_audin(); }

ipc::ServicePtr make_audio_device(uint32_t) { return ipc::pending_service("IAudioDevice", "audio"); }

uint32_t get_audio_device_service_with_revision_info(ipc::Request& request, ipc::Response& response) {
    response.push_object(make_audio_device(request.read<uint32_t>(8, 0)));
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
