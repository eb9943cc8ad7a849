/*
 * Registers one factory per time port, each of which builds its service through make_static().
 */
#include "services/time/time_registrar.h"

#include "ipc/service_registry.h"

namespace zelk::services {

namespace {
struct TimePort {
    const char* port;
    uint32_t value;
};
constexpr TimePort kTimePorts[] = {{"time:u", 0}, {"time:a", 11}, {"time:s", 4}, {"time:r", 16}};
} // namespace

void register_time() {
    for (const TimePort& p : kTimePorts) {
        // The factory outlives this loop, so it captures its own copies of the name and value.
        std::string port = p.port;
        uint32_t value = p.value;
        ipc::register_service(port, [port, value] { return make_static(port, value); });
    }
}

} // namespace zelk::services
