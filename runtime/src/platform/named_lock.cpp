// Named lock calls the same on every system: the name's check.
#include "platform/named_lock.h"

#include "platform/named_lock_os.h"

namespace zelk::platform {

NamedLockResult NamedLock::acquire(const std::string& name) {
    release();
    std::string base = named_lock_base(name);
    if (base.empty()) {
        error_ = named_lock_os::kBadName;
        return NamedLockResult::Failed;
    }
    return acquire_base(base);
}

} // namespace zelk::platform
