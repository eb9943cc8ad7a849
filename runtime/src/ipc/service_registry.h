#pragma once
// The service registry: console service ports by name, each with the factory that makes a
// service for every session opened on it; a port nobody registered is answered by a stub.
// Also the request statistics per service name.
#include "ipc/service.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zelk::ipc {

using ServiceFactory = std::function<ServicePtr()>;

struct ServiceStats {
    std::string name;
    uint64_t requests = 0;
    bool is_stub = false;                   // the last service of this name dispatched to was a stub
    std::map<uint32_t, uint64_t> unhandled; // command id -> calls
};

// Guarded by the IPC mutex.
struct Registry {
    std::map<std::string, ServiceFactory> ports;
    std::vector<std::string> stub_names; // ports whose stub warning was logged
    std::map<std::string, ServiceStats> stats;
};

// The process-wide registry; "sm:" is in it from the first call.
Registry& reg();
// The statistics record of a service name, made on first use. Call under the IPC mutex.
ServiceStats& service_stats(const std::string& name);
std::vector<ServiceStats> snapshot_service_stats();

void registry_add(const std::string& port, ServiceFactory factory);
void register_service(const std::string& port, ServiceFactory factory);
// Never empty: the port's service, or a stub named after the port.
ServicePtr open_service(const std::string& port);

} // namespace zelk::ipc
