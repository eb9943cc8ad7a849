/*
 * Hands out a stub for the given name and warns once per name, remembering names in a set under
 * the IPC lock and logging after its release.
 */
#include "ipc/pending_service.h"

#include "core/log.h"

#include <set>
#include <string>

namespace zelk::ipc {

ServicePtr pending_service(const char* name, const char* family) {
    bool first = false;
    {
        std::lock_guard lock(ipc_mutex());
        static auto* warned = new std::set<std::string>;
        first = warned->insert(name).second;
    }
    if (first)
        log_message(LOG_WARN, "ipc", "%s: the %s services are not built yet: every command answers 0x%x",
                    name, family, stub_result());
    return std::make_shared<StubService>(name);
}

} // namespace zelk::ipc
