#include "platform/thread_info.h"

#include <cstring>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::platform {

namespace {
thread_local char t_name[kThreadNameMax + 1];
thread_local uint64_t t_id;

// A forked child's only thread has a new id: forget the cached one there.
void forget_cached_id() {
    t_id = 0;
}
struct AtForkReset {
    AtForkReset() { pthread_atfork(nullptr, nullptr, forget_cached_id); }
} g_atfork_reset;
} // namespace

uint64_t current_thread_id() {
    if (t_id == 0) t_id = static_cast<uint64_t>(syscall(SYS_gettid));
    return t_id;
}

void set_os_thread_name(const char* name) {
    char os_name[kOsThreadNameMax + 1];
    const char* src = name ? name : "";
    size_t n = utf8_cut(src, std::strlen(src), kOsThreadNameMax);
    std::memcpy(os_name, src, n);
    os_name[n] = '\0';
    pthread_setname_np(pthread_self(), os_name);
}

void set_current_thread_name(const char* name) {
    const char* src = name ? name : "";
    size_t n = utf8_cut(src, std::strlen(src), kThreadNameMax);
    std::memcpy(t_name, src, n);
    t_name[n] = '\0';
    set_os_thread_name(t_name);
}

const char* current_thread_name() {
    return t_name;
}

} // namespace zelk::platform
