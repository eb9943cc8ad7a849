// The commit this runtime library was built from; only the shared library has this file.
#include "core/build_info.h"

#include "qorn_revision.h"

namespace zelk {

const char* build_revision() {
    return QORN_REVISION;
}

const char* build_commit() {
    return QORN_COMMIT;
}

} // namespace zelk
