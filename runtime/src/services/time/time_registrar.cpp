#include "services/time/time_registrar.h"

#include "ipc/pending_service.h"
#include "ipc/service_registry.h"

namespace zelk::services {

namespace {
struct TimePort {
    const char* port;
    uint32_t value;
};
constexpr TimePort kTimePorts[] = {{"time:u", 0}, {"time:a", 11}, {"time:s", 4}, {"time:r", 16}};
} // namespace

ipc::ServicePtr make_static(const std::string& port, uint32_t) { return ipc::pending_service(port.c_str(), "time"); }

void register_time() {
    for (const TimePort& p : kTimePorts) {
        std::string port = p.port;
        uint32_t value = p.value;
        ipc::register_service(port, [port, value] { return make_static(port, value); });
    }
}

} // namespace zelk::services
