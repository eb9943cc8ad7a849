/*
 * Builds the service objects of the miscellaneous ports and registers a factory for each port
 * name. register_misc walks one table of names and factories; a factory makes a service and either
 * fills its command table through a setup function or leaves it empty. The commands written here
 * accept a call, answer a constant or hand out another object, and they keep no state between
 * calls. The commands of csrng, hwopus, aoc:u and caps:su are defined elsewhere in the family and
 * are attached here.
 */
#include "services/misc/misc_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_helpers.h"
#include "ipc/service_registry.h"
#include "services/misc/album_screenshots.h"
#include "services/misc/misc_services.h"
#include "services/nvdrv/nvdrv_state.h"

namespace zelk::services {

namespace {
constexpr const char* kFamily = "miscellaneous";
}

namespace {

// Answers u32 0 (counts and ids of things that do not exist here).
uint32_t push_zero_u32(ipc::Request&, ipc::Response& out) {
    out.push_u32(0);
    return 0;
}
uint32_t push_zero_u8(ipc::Request&, ipc::Response& out) {
    out.push_u8(0);
    return 0;
}

// The host-target bridge the console's development kit talks to; no command of it is answered.
class BananaService final : public ipc::Service {
  public:
    BananaService() : Service("banana") {}
};

// The three answers have to agree with each other: not updated, not full and a count of 0 together
// describe an empty database.
ipc::ServicePtr make_mii_database() {
    return ipc::make_service("nn::mii::detail::IDatabaseService", [](ipc::Service& s) {
        s.add(0, "IsUpdated", push_zero_u8);
        s.add(1, "IsFullDatabase", push_zero_u8);
        s.add(2, "GetCount", push_zero_u32);
    });
}

// The state does not follow the calls: GetState still answers 0 after Initialize, and ListDevices
// gives a count of 0 without touching any output buffer.
ipc::ServicePtr make_nfc_user() {
    return ipc::make_service("nn::nfc::detail::IUser", [](ipc::Service& s) {
        s.add(0, "Initialize", ipc::accept("nfc", "Initialize"));
        s.add(1, "Finalize", ipc::accept("nfc", "Finalize"));
        s.add(2, "ListDevices", push_zero_u32);
        s.add(19, "GetState", push_zero_u32); // not initialised: no reader
    });
}

} // namespace

ipc::ServicePtr make_streamplay_user() {
    // An empty setup gives the service a name and no commands, so the port exists without a
    // handler of its own for any request. The other factories that pass {} work the same way.
    return ipc::make_service("stpl:u", {});
}
ipc::ServicePtr make_csrng() {
    return ipc::make_service("csrng", setup_csrng);
}
ipc::ServicePtr make_ro() {
    // Loading modules at run time is not offered: those commands answer the stub result.
    return ipc::make_service("ldr:ro", [](ipc::Service& s) {
        s.add(4, "RegisterModuleInfo", ipc::accept("ro", "RegisterModuleInfo"));
        s.add(5, "UnregisterModuleInfo", ipc::accept("ro", "UnregisterModuleInfo"));
        s.add(64, "RegisterProcessHandle", ipc::accept("ro", "RegisterProcessHandle"));
    });
}
ipc::ServicePtr make_mm() {
    return ipc::make_service("mm:u", [](ipc::Service& s) {
        s.add(0, "InitializeOld", ipc::accept("mm", "InitializeOld"));
        s.add(1, "FinalizeOld", ipc::accept("mm", "FinalizeOld"));
        s.add(2, "SetAndWaitOld", ipc::accept("mm", "SetAndWaitOld"));
        s.add(3, "GetOld", push_zero_u32);
        // The id is the constant 1 for every caller and no record of it is kept; Get answers 0
        // without reading which request it is asked about.
        s.add(4, "Initialize", [](ipc::Request&, ipc::Response& out) {
            out.push_u32(1); // the request id
            return 0u;
        });
        s.add(5, "Finalize", ipc::accept("mm", "Finalize"));
        s.add(6, "SetAndWait", ipc::accept("mm", "SetAndWait"));
        s.add(7, "Get", push_zero_u32);
    });
}
ipc::ServicePtr make_hwopus() {
    return ipc::make_service("hwopus", setup_hwopus);
}
ipc::ServicePtr make_aoc() {
    return ipc::make_service("aoc:u", setup_aoc);
}
ipc::ServicePtr make_album_app() {
    return ipc::make_service("caps:u", [](ipc::Service& s) {
        s.add(32, "SetShimLibraryVersion", ipc::accept("caps", "SetShimLibraryVersion"));
        s.add(102, "GetAlbumContentsFileListForApplication", [](ipc::Request&, ipc::Response& out) {
            // This count is 64 bits wide, so push_zero_u32 would leave the reply four bytes short.
            // The output buffer is left as it was.
            out.push_u64(0);
            return 0u;
        });
    });
}
ipc::ServicePtr make_screenshot_app() {
    return make_screenshot_service();
}
ipc::ServicePtr make_mii_static() {
    return ipc::make_service("mii:u", [](ipc::Service& s) {
        s.add(0, "GetDatabaseService", ipc::returns_object(make_mii_database));
    });
}
ipc::ServicePtr make_irs() {
    return ipc::make_service("irs", [](ipc::Service& s) {
        s.add(302, "ActivateIrsensor", ipc::accept("irs", "ActivateIrsensor"));
        s.add(303, "DeactivateIrsensor", ipc::accept("irs", "DeactivateIrsensor"));
    });
}
// One factory stands behind nfc:user, nfc:mf:u and nfp:user, so a change to this command table
// reaches all three ports.
ipc::ServicePtr make_user_manager() {
    return ipc::make_service("nn::nfc::detail::IUserManager", [](ipc::Service& s) {
        s.add(0, "CreateUserInterface", ipc::returns_object(make_nfc_user));
    });
}
ipc::ServicePtr make_ectx() {
    return ipc::make_service("ectx:aw", [](ipc::Service& s) {
        // The registrar is handed out with an empty command table: the game gets an object to
        // hold, but the object has no handlers.
        s.add(0, "CreateContextRegistrar", ipc::returns_object([] {
                  return ipc::make_service("nn::err::context::IContextRegistrar", {});
              }));
    });
}
ipc::ServicePtr make_olsc() {
    return ipc::make_service("olsc:u", {});
}

namespace {

ipc::ServicePtr make_pcm() {
    return ipc::make_service("pcm", {});
}
ipc::ServicePtr make_banana() {
    return std::make_shared<BananaService>();
}
ipc::ServicePtr make_htc() {
    return ipc::make_service("nn::tma::IHtcManager", {});
}
ipc::ServicePtr make_htc_tenv() {
    return ipc::make_service("nn::htc::tenv::IServiceManager", {});
}
ipc::ServicePtr make_htcs() {
    return ipc::make_service("nn::tma::IHtcsManager", {});
}

// The port is the name a service is registered under and need not match the name the service
// object carries: "htc" leads to nn::tma::IHtcManager. The factory is a plain function pointer, so
// it cannot carry captured state.
struct MiscPort {
    const char* port;
    ipc::ServicePtr (*factory)();
};
// A row here is all that registers a port. Each port name appears once, while a factory may serve
// several rows.
constexpr MiscPort kMiscPorts[] = {
    {"stpl:u", make_streamplay_user},
    {"csrng", make_csrng},
    {"ldr:ro", make_ro},
    {"mm:u", make_mm},
    {"hwopus", make_hwopus},
    {"aoc:u", make_aoc},
    {"caps:u", make_album_app},
    {"caps:su", make_screenshot_app},
    {"mii:u", make_mii_static},
    {"irs", make_irs},
    {"nfc:user", make_user_manager},
    {"nfc:mf:u", make_user_manager},
    {"nfp:user", make_user_manager},
    {"ectx:aw", make_ectx},
    {"pcm", make_pcm},
    {"banana", make_banana},
    {"htc", make_htc},
    {"htc:tenv", make_htc_tenv},
    {"htcs", make_htcs},
    {"olsc:u", make_olsc},
};

} // namespace

void register_misc() {
    for (const MiscPort& p : kMiscPorts)
        ipc::register_service(p.port, p.factory);
    // The GPU driver's ports are the display family's, but its gauges start with the services.
    register_nvdrv_gauges();
}

} // namespace zelk::services
