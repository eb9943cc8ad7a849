// Host thread calls the same on every system: the list of handles callers hold. The threads
// themselves are made in threads_<system>.cpp.
#include "platform/threads.h"

#include "platform/threads_os.h"

#include <mutex>

namespace zelk::platform {

namespace {

// The public HostThread* is the record itself; this list keeps the creator's reference, and
// the running thread holds its own until its procedure starts, so a released handle is safe.
std::mutex g_handles_mutex;
struct HandleNode {
    HostThread* key;
    std::shared_ptr<HostThread> ref;
    HandleNode* next;
};
HandleNode* g_handles = nullptr;

} // namespace

void threads_os::keep_handle(const std::shared_ptr<HostThread>& ref) {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles = new HandleNode{ref.get(), ref, g_handles};
}

void release_host_thread(HostThread* thread) {
    if (!thread) return;
    std::shared_ptr<HostThread> dropped; // dropped after the lock: its record may go with it
    {
        std::lock_guard<std::mutex> lock(g_handles_mutex);
        for (HandleNode** p = &g_handles; *p; p = &(*p)->next) {
            if ((*p)->key != thread) continue;
            HandleNode* node = *p;
            *p = node->next;
            dropped = std::move(node->ref);
            delete node;
            break;
        }
    }
    if (dropped) threads_os::close_handle(*dropped);
}

} // namespace zelk::platform
