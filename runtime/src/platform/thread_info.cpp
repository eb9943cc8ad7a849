// The parts of thread naming that are the same on every system.
#include "platform/thread_info.h"

#include "platform/thread_info_os.h"

#include <cstring>

namespace zelk::platform {

namespace {
thread_local char t_name[kThreadNameMax + 1];

// Copies the longest whole-character prefix of name (null: the empty text) of at most max
// bytes into out, which holds max + 1.
void copy_cut(const char* name, size_t max, char* out) {
    const char* src = name ? name : "";
    size_t n = utf8_cut(src, std::strlen(src), max);
    std::memcpy(out, src, n);
    out[n] = '\0';
}
} // namespace

size_t utf8_cut(const char* text, size_t len, size_t max) {
    if (len <= max) return len;
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

void set_os_thread_name(const char* name) {
    char os_name[kOsThreadNameMax + 1];
    copy_cut(name, kOsThreadNameMax, os_name);
    thread_info_os::set_os_name(os_name);
}

void set_current_thread_name(const char* name) {
    copy_cut(name, kThreadNameMax, t_name);
    set_os_thread_name(t_name);
}

const char* current_thread_name() {
    return t_name;
}

} // namespace zelk::platform
