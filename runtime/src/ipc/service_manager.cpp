/*
 * Lets a guest turn a port name into a service. A constant table pairs command ids with plain
 * functions, and make_sm adds them to a new service on each call. The lookup handler cuts the name
 * out of the payload and passes it to open_service, which falls back to a stub, so an unknown port
 * still gets result 0.
 */
#include "ipc/service_manager.h"

#include "core/log.h"
#include "ipc/service_registry.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zelk::ipc {

namespace {

uint32_t register_client(Request& request, Response&) {
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "sm", "RegisterClient(pid %llx)",
                    static_cast<unsigned long long>(request.pid));
    return 0;
}

uint32_t get_service_handle(Request& request, Response& response) {
    // The name is the first 8 payload bytes, up to the first NUL.
    size_t limit = request.payload ? static_cast<size_t>(std::min<uint64_t>(request.payload_size, 8)) : 0;
    const char* bytes = reinterpret_cast<const char*>(request.payload);
    // With payload bytes "hid" and five NULs the length is 3; eight characters without a NUL give
    // 8, because find then returns the end. A limit of 0 skips the scan, so a null payload is
    // never read.
    size_t length = limit ? static_cast<size_t>(std::find(bytes, bytes + limit, '\0') - bytes) : 0;
    if (length == 0) return kSmEmptyName;
    std::string name(bytes, length);
    log_message(LOG_INFO, "sm", "sm: GetServiceHandle(%s)", name.c_str());
    response.push_object(open_service(name));
    return 0;
}

uint32_t register_guest_service(Request&, Response&) {
    log_message(LOG_WARN, "sm", "sm: RegisterService: guest-provided services are not supported");
    return kSmRefused;
}

uint32_t unregister_guest_service(Request&, Response&) {
    log_message(LOG_WARN, "sm", "sm: UnregisterService: guest-provided services are not supported");
    return kSmRefused;
}

uint32_t detach_client(Request&, Response&) {
    return 0;
}

struct SmCommand {
    uint32_t id;
    const char* name;
    uint32_t (*handler)(Request&, Response&);
};
constexpr SmCommand kSmCommands[] = {
    {0, "RegisterClient", register_client},
    {1, "GetServiceHandle", get_service_handle},
    {2, "RegisterService", register_guest_service},
    {3, "UnregisterService", unregister_guest_service},
    {4, "DetachClient", detach_client},
};

} // namespace

ServicePtr make_sm() {
    return make_service("sm:", [](Service& sm) {
        for (const SmCommand& c : kSmCommands)
            sm.add(c.id, c.name, c.handler);
    });
}

} // namespace zelk::ipc
