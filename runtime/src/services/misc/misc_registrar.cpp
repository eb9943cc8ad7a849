#include "services/misc/misc_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"
#include "services/misc/misc_services.h"

namespace zelk::services {

namespace {
constexpr const char* kFamily = "miscellaneous";
}

ipc::ServicePtr make_streamplay_user() { return ipc::pending_service("stpl:u", kFamily); }
ipc::ServicePtr make_csrng() { return ipc::make_service("csrng", setup_csrng); }
ipc::ServicePtr make_ro() { return ipc::pending_service("ldr:ro", kFamily); }
ipc::ServicePtr make_mm() { return ipc::pending_service("mm:u", kFamily); }
ipc::ServicePtr make_hwopus() { return ipc::make_service("hwopus", setup_hwopus); }
ipc::ServicePtr make_aoc() { return ipc::make_service("aoc:u", setup_aoc); }
ipc::ServicePtr make_album_app() { return ipc::pending_service("caps:u", kFamily); }
ipc::ServicePtr make_screenshot_app() { return ipc::pending_service("caps:su", kFamily); }
ipc::ServicePtr make_mii_static() { return ipc::pending_service("mii:u", kFamily); }
ipc::ServicePtr make_irs() { return ipc::pending_service("irs", kFamily); }
ipc::ServicePtr make_user_manager() { return ipc::pending_service("nfc", kFamily); }
ipc::ServicePtr make_ectx() { return ipc::pending_service("ectx:aw", kFamily); }
ipc::ServicePtr make_olsc() { return ipc::pending_service("olsc:u", kFamily); }

namespace {

ipc::ServicePtr make_pcm() { return ipc::make_service("pcm", {}); }
ipc::ServicePtr make_banana() { return ipc::pending_service("banana", kFamily); }
ipc::ServicePtr make_htc() { return ipc::make_service("nn::tma::IHtcManager", {}); }
ipc::ServicePtr make_htc_tenv() { return ipc::make_service("nn::htc::tenv::IServiceManager", {}); }
ipc::ServicePtr make_htcs() { return ipc::make_service("nn::tma::IHtcsManager", {}); }

struct MiscPort {
    const char* port;
    ipc::ServicePtr (*factory)();
};
constexpr MiscPort kMiscPorts[] = {
    {"stpl:u", make_streamplay_user}, {"csrng", make_csrng},         {"ldr:ro", make_ro},
    {"mm:u", make_mm},                {"hwopus", make_hwopus},       {"aoc:u", make_aoc},
    {"caps:u", make_album_app},       {"caps:su", make_screenshot_app}, {"mii:u", make_mii_static},
    {"irs", make_irs},                {"nfc:user", make_user_manager}, {"nfc:mf:u", make_user_manager},
    {"nfp:user", make_user_manager},  {"ectx:aw", make_ectx},        {"pcm", make_pcm},
    {"banana", make_banana},          {"htc", make_htc},             {"htc:tenv", make_htc_tenv},
    {"htcs", make_htcs},              {"olsc:u", make_olsc},
};

} // namespace

void register_misc() {
    for (const MiscPort& p : kMiscPorts) ipc::register_service(p.port, p.factory);
}

} // namespace zelk::services
