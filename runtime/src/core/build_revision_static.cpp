// The static runtime the tests and sample probes link names no commit: a new commit then
// relinks the shared library alone, not every test program.
#include "core/build_info.h"

namespace zelk {

const char* build_revision() {
    return "unknown revision";
}

const char* build_commit() {
    return "unknown";
}

} // namespace zelk
