#include "platform/thread_info.h"
#include "platform/thread_info_os.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelk::platform {

namespace {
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

void thread_info_os::set_os_name(const char* cut) {
    pthread_setname_np(pthread_self(), cut);
}

} // namespace zelk::platform
