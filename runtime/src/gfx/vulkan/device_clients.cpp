// The device-client list: filled at start-up, read by every device bring-up and teardown.
#include "gfx/vulkan/device_clients.h"

#include <cstring>
#include <mutex>
#include <string>

namespace zelk::gfx {

namespace {

// Keeps one process-wide list of device clients behind a mutex. Registration checks a client
// against those already there and appends it, and readers get a copy in that order, so they can
// run the hooks without holding the lock.
struct ClientList {
    std::mutex lock;
    std::vector<DeviceClient> clients;
};

ClientList& client_list() {
    // Built on first use, so registering during static initialisation works in whatever order the
    // files initialise.
    static ClientList list;
    return list;
}

} // namespace

Status register_device_client(const DeviceClient& client) {
    if (!client.name || !*client.name) return Status::failure("a device client needs a name");
    ClientList& list = client_list();
    std::lock_guard<std::mutex> hold(list.lock);
    // The checks all come before the push, so a refused client leaves the list unchanged.
    for (const DeviceClient& c : list.clients) {
        if (std::strcmp(c.name, client.name) == 0)
            return Status::failure(std::string("device client '") + client.name + "' is registered already");
        if (c.extra_queues && client.extra_queues)
            return Status::failure(std::string("device client '") + client.name + "' asks for queues, as '" +
                                   c.name + "' does");
    }
    list.clients.push_back(client);
    return {};
}

std::vector<DeviceClient> device_clients() {
    ClientList& list = client_list();
    std::lock_guard<std::mutex> hold(list.lock);
    return list.clients;
}

} // namespace zelk::gfx
