/*
 * Answers performance and battery queries with values worked out on the spot. The reported mode
 * and configuration both follow the operation mode, so they agree with each other and change when
 * it does, while the battery is reported as full and charging from constants. The getters here
 * read no stored setting, so a configuration the guest has set is not what they report back.
 */
#include "services/power/power_registrar.h"

#include "ipc/service_helpers.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/am/applet_state.h"

namespace zelk::services {

namespace {

// Performance modes: 0 normal (handheld), 1 boost (docked); the configuration each mode runs.
constexpr uint32_t kConfigurationHandheld = 0x00020003;
constexpr uint32_t kConfigurationDocked = 0x00020002;

// Read anew for each query rather than cached, so a change of operation mode shows in the next
// answer.
uint32_t performance_mode() {
    return operation_mode();
}

void setup_apm_session(ipc::Service& s) {
    s.add(0, "SetPerformanceConfiguration", ipc::accept("apm", "SetPerformanceConfiguration"));
    s.add(1, "GetPerformanceConfiguration", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(performance_mode() ? kConfigurationDocked : kConfigurationHandheld);
        return 0u;
    });
    s.add(2, "SetCpuOverclockEnabled", ipc::accept("apm", "SetCpuOverclockEnabled"));
}

ipc::ServicePtr make_apm_session() {
    return ipc::make_service("nn::apm::ISession", setup_apm_session);
}

} // namespace

// application decides whether command 6 exists on the port; it is captured by value, so the setup
// callback holds its own copy.
ipc::ServicePtr make_apm_manager(const std::string& port, bool application) {
    return ipc::make_service(port, [application](ipc::Service& s) {
        s.add(0, "OpenSession", ipc::returns_object(make_apm_session));
        s.add(1, "GetPerformanceMode", [](ipc::Request&, ipc::Response& out) {
            out.push_u32(performance_mode());
            return 0u;
        });
        // Only the application ports answer whether the title's boost mode is on.
        if (application)
            s.add(6, "IsEnoughPowerSupplied", [](ipc::Request&, ipc::Response& out) {
                out.push_u8(1);
                return 0u;
            });
    });
}

ipc::ServicePtr make_apm_system_manager() {
    return ipc::make_service("apm:sys", [](ipc::Service& s) {
        s.add(0, "RequestPerformanceMode", ipc::accept("apm", "RequestPerformanceMode"));
        s.add(1, "GetPerformanceEvent", [](ipc::Request&, ipc::Response& out) {
            // Each call makes a new event, so two callers do not share one.
            out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
            return 0u;
        });
        s.add(6, "GetCurrentPerformanceConfiguration", [](ipc::Request&, ipc::Response& out) {
            out.push_u32(performance_mode() ? kConfigurationDocked : kConfigurationHandheld);
            return 0u;
        });
    });
}

ipc::ServicePtr make_psm() {
    return ipc::make_service("psm", [](ipc::Service& s) {
        s.add(0, "GetBatteryChargePercentage", [](ipc::Request&, ipc::Response& out) {
            out.push_u32(100);
            return 0u;
        });
        s.add(1, "GetChargerType", [](ipc::Request&, ipc::Response& out) {
            out.push_u32(1); // a charger is connected
            return 0u;
        });
    });
}

// make_apm_manager needs arguments, so it is wrapped in lambdas that take none. The port is
// spelled twice, once as the registered name and once for the service itself, and the two should
// be kept equal.
void register_power() {
    ipc::register_service("apm", [] { return make_apm_manager("apm", true); });
    ipc::register_service("apm:am", [] { return make_apm_manager("apm:am", true); });
    ipc::register_service("apm:p", [] { return make_apm_manager("apm:p", false); });
    ipc::register_service("apm:sys", make_apm_system_manager);
    ipc::register_service("psm", make_psm);
}

} // namespace zelk::services
