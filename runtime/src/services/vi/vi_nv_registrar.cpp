#include "services/vi/vi_nv_registrar.h"

#include <string_view>

#include "ipc/service_registry.h"
#include "services/nvdrv/nvdrv_state.h"
#include "services/vi/vi_services.h"

namespace zelk::services {

namespace {

struct ViNvPort {
    const char* port;
    const char* interface_name;
    void (*setup)(ipc::Service&);
};
constexpr ViNvPort kViNvPorts[] = {
    {"vi:u", "nn::visrv::sf::IApplicationRootService", vi::setup_vi_u},
    {"vi:s", "nn::visrv::sf::ISystemRootService", vi::setup_vi_s},
    {"vi:m", "nn::visrv::sf::IManagerRootService", vi::setup_vi_m},
    {"nvdrv", "nns::nvdrv::INvDrvServices", setup_nvdrv},
    {"nvdrv:a", "nns::nvdrv::INvDrvServices", setup_nvdrv},
    {"nvdrv:s", "nns::nvdrv::INvDrvServices", setup_nvdrv},
    {"nvdrv:t", "nns::nvdrv::INvDrvServices", setup_nvdrv},
};

} // namespace

void register_vi_nv() {
    for (const ViNvPort& p : kViNvPorts)
        ipc::register_service(p.port, [p] { return ipc::make_service(p.interface_name, p.setup); });
    vi::register_vi_sdk_bodies();
}

} // namespace zelk::services
