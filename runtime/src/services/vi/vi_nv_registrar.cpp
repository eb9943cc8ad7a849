#include "services/vi/vi_nv_registrar.h"

#include <string_view>

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"
#include "services/nvdrv/nvdrv_state.h"

namespace zelk::services {

namespace {

// Each port becomes make_service (interface, its set-up) when its family lands.
struct ViNvPort {
    const char* port;
    const char* interface_name;
    const char* family;
};
constexpr ViNvPort kViNvPorts[] = {
    {"vi:u", "nn::visrv::sf::IApplicationRootService", "display"},
    {"vi:s", "nn::visrv::sf::ISystemRootService", "display"},
    {"vi:m", "nn::visrv::sf::IManagerRootService", "display"},
    {"nvdrv", "nns::nvdrv::INvDrvServices", "GPU driver"},
    {"nvdrv:a", "nns::nvdrv::INvDrvServices", "GPU driver"},
    {"nvdrv:s", "nns::nvdrv::INvDrvServices", "GPU driver"},
    {"nvdrv:t", "nns::nvdrv::INvDrvServices", "GPU driver"},
};

} // namespace

void register_vi_nv() {
    for (const ViNvPort& p : kViNvPorts) {
        if (std::string_view(p.family) == "GPU driver")
            ipc::register_service(p.port, [p] { return ipc::make_service(p.interface_name, setup_nvdrv); });
        else
            ipc::register_service(p.port, [p] { return ipc::pending_service(p.interface_name, p.family); });
    }
}

} // namespace zelk::services
