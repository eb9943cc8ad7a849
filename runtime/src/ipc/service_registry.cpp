/*
 * Keeps port factories and per-name statistics in one registry built on first use. Opening a port
 * looks up its factory, runs it, and falls back to a stub. The functions that touch the tables
 * take the IPC mutex themselves, but reg() does not, so its callers must hold it.
 */
#include "ipc/service_registry.h"

#include "core/log.h"
#include "ipc/service_manager.h"

#include <algorithm>
#include <mutex>

namespace zelk::ipc {

namespace {

Registry* init_registry() {
    auto* registry = new Registry; // lives until the process ends
    registry->ports["sm:"] = make_sm;
    return registry;
}

} // namespace

Registry& reg() {
    static Registry* registry = init_registry();
    return *registry;
}

ServiceStats& service_stats(const std::string& name) {
    std::lock_guard lock(ipc_mutex());
    auto& stats = reg().stats;
    auto it = stats.find(name);
    if (it == stats.end()) {
        it = stats.emplace(name, ServiceStats{}).first;
        it->second.name = name;
    }
    // Map nodes do not move on insertion, so the reference outlives this lock; the fields behind
    // it still need the mutex.
    return it->second;
}

std::vector<ServiceStats> snapshot_service_stats() {
    std::lock_guard lock(ipc_mutex());
    std::vector<ServiceStats> out;
    out.reserve(reg().stats.size());
    for (const auto& [name, stats] : reg().stats)
        out.push_back(stats);
    return out;
}

void registry_add(const std::string& port, ServiceFactory factory) {
    std::lock_guard lock(ipc_mutex());
    reg().ports[port] = std::move(factory);
}

void register_service(const std::string& port, ServiceFactory factory) {
    registry_add(port, std::move(factory));
}

ServicePtr open_service(const std::string& port) {
    // The factory is copied out so that it runs after this lock is released, and replacing the
    // port's entry meanwhile cannot destroy it mid-call.
    ServiceFactory factory;
    {
        std::lock_guard lock(ipc_mutex());
        auto it = reg().ports.find(port);
        if (it != reg().ports.end()) factory = it->second;
    }
    if (factory) {
        // An empty result from the factory falls through to the stub, as an unregistered port
        // does.
        if (ServicePtr service = factory()) return service;
    }
    bool first = false;
    {
        std::lock_guard lock(ipc_mutex());
        auto& names = reg().stub_names;
        if (std::find(names.begin(), names.end(), port) == names.end()) {
            names.push_back(port);
            first = true;
        }
    }
    if (first)
        log_message(LOG_WARN, "ipc", "ipc: no implementation for service '%s': using a stub", port.c_str());
    return std::make_shared<StubService>(port);
}

} // namespace zelk::ipc
