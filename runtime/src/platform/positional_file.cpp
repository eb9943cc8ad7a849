// Positioned file calls the same on every system.
#include "platform/positional_file.h"

namespace zelk::platform {

bool PositionalFile::read_at(uint64_t offset, void* buffer, uint64_t n) const {
    uint64_t done = 0;
    while (done < n) {
        uint64_t r = read_some(offset + done, static_cast<char*>(buffer) + done, n - done);
        if (r == 0) return false;
        done += r;
    }
    return true;
}

} // namespace zelk::platform
