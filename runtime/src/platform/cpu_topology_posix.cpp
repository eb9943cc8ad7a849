/*
 * Answers the host query with the sysfs reader, passing root on.
 */
#include "platform/cpu_topology.h"

namespace zelk::platform {

HostCoreList read_host_cores(const std::string& root) {
    return read_sysfs_cores(root);
}

} // namespace zelk::platform
