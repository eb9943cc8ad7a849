#include "ipc/session.h"

#include "core/metrics.h"
#include "kernel/handle_table.h"

namespace zelk::ipc {

// Both live until the process ends: sessions may still be destroyed during exit.
GaugeCounter& domain_objects_gauge() {
    static auto* gauge = new GaugeCounter("ipc.domain_objects");
    return *gauge;
}
GaugeCounter& requests_pending_gauge() {
    static auto* gauge = new GaugeCounter("ipc.requests_pending");
    return *gauge;
}

namespace {
struct RegisterGauges {
    RegisterGauges() {
        domain_objects_gauge();
        requests_pending_gauge();
    }
};
const RegisterGauges g_register_gauges;
} // namespace

KSession::~KSession() {
    {
        std::lock_guard lock(ipc_mutex());
        if (domain && domain.use_count() == 1) {
            domain_objects_gauge().sub(static_cast<int64_t>(domain->objects.size()));
            long own_entries = 0;
            for (auto& [id, object] : domain->objects) {
                if (!object) continue;
                if (object == service) {
                    ++own_entries;
                    continue;
                }
                if (object.use_count() == 1) object->on_close();
            }
            if (service && service.use_count() == 1 + own_entries) service->on_close();
        } else if (service && service.use_count() == 1) {
            service->on_close();
        }
    }
    // The domain and the service go (when nothing else holds them) after the mutex is released.
    domain.reset();
    service.reset();
}

uint32_t open_session(ServicePtr service) {
    if (!service) return 0;
    return kernel::add_handle(std::make_shared<KSession>(std::move(service), false, nullptr));
}

std::shared_ptr<KSession> lookup_session(uint32_t handle) {
    std::shared_ptr<kernel::KObject> object = kernel::lookup_kobject(handle);
    if (!object || object->type() != kernel::kTypeSession) return nullptr;
    return std::static_pointer_cast<KSession>(object); // KSession is the one session type
}

} // namespace zelk::ipc
