// The parts of thread naming that are the same on every system.
#include "platform/thread_info.h"

namespace zelk::platform {

size_t utf8_cut(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace zelk::platform
