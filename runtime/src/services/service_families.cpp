/*
 * Walks a fixed table of plain functions, one per service family, and then logs how many ports the
 * shared registry holds. Table order is call order, so a new family needs its header here and an
 * entry at the right place. Registrars return nothing, so the loop cannot see a failure.
 */
#include "services/service_families.h"

#include "core/log.h"
#include "ipc/service_registry.h"
#include "services/acc/acc_registrar.h"
#include "services/am/am_registrar.h"
#include "services/audio/audio_registrar.h"
#include "services/fs/fsp_service.h"
#include "services/hid/hid_registrar.h"
#include "services/logfault/logfault_registrar.h"
#include "services/misc/misc_registrar.h"
#include "services/network/network_registrar.h"
#include "services/pl/pl_registrar.h"
#include "services/power/power_registrar.h"
#include "services/set/settings_registrar.h"
#include "services/time/time_registrar.h"
#include "services/vi/vi_nv_registrar.h"

#include <mutex>

namespace zelk::services {

namespace {

using Registrar = void (*)();
// In this order: the files first, the display and GPU driver last.
constexpr Registrar kRegistrars[] = {
    fs::register_fs, register_settings, register_time,  register_power, register_logfault,
    register_am,     register_acc,      register_hid,   register_pl,    register_network,
    register_misc,   register_audio,    register_vi_nv,
};

} // namespace

void register_all_services() {
    static std::once_flag once;
    // Concurrent callers wait here until the first has finished. If a registrar throws, the flag
    // stays unset and the next call runs the table again from its start.
    std::call_once(once, [] {
        ipc::reg();
        for (Registrar registrar : kRegistrars)
            registrar();
        size_t ports = 0;
        {
            // Taken only after the loop, so no registrar runs with this lock held here, and
            // released before the logging.
            std::lock_guard lock(ipc::ipc_mutex());
            ports = ipc::reg().ports.size();
        }
        log_message(LOG_INFO, "ipc", "%zu service ports registered", ports);
    });
}

} // namespace zelk::services
