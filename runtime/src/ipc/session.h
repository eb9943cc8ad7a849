#pragma once
// Sessions: the kernel objects a guest sends requests on. A session talks to one service, or,
// once converted to a domain, to a table of service objects shared by all its clones.
#include "ipc/service.h"
#include "kernel/kobject.h"

#include <cstdint>
#include <map>
#include <memory>

namespace zelk {
class GaugeCounter;
}

namespace zelk::ipc {

// A domain's objects by id; object 1 is the session's own service. Guarded by the IPC mutex.
struct DomainState {
    std::map<uint32_t, ServicePtr> objects;
    uint32_t next_id = 1;
};

class KSession final : public kernel::KObject {
  public:
    KSession() = default;
    KSession(ServicePtr service_, bool is_domain_, std::shared_ptr<DomainState> domain_)
        : service(std::move(service_)), is_domain(is_domain_), domain(std::move(domain_)) {}
    // Calls on_close for the services whose last holder this session was.
    ~KSession() override;
    uint32_t type() const override { return kernel::kTypeSession; }

    ServicePtr service;                  // for a domain: object 1
    bool is_domain = false;              // under the IPC mutex
    std::shared_ptr<DomainState> domain; // under the IPC mutex
};

// A new plain session on the service, entered in the handle table; 0 when the service is
// empty or the table is full.
uint32_t open_session(ServicePtr service);
// Empty when the handle is unknown or names another kind of object.
std::shared_ptr<KSession> lookup_session(uint32_t handle);

// "ipc.domain_objects": domain entries alive in all domains.
GaugeCounter& domain_objects_gauge();
// "ipc.requests_pending": SendSyncRequest calls in progress.
GaugeCounter& requests_pending_gauge();

} // namespace zelk::ipc
