/*
 * Starts one pthread with the requested stack size and joins it before returning.
 */
#include "platform/big_stack.h"

#include <pthread.h>

namespace tervalis::platform {
namespace {

struct Job {
    const std::function<void()>* fn;
    bool ok = false;
};

void* trampoline(void* arg) {
    Job* job = static_cast<Job*>(arg);
    // An exception leaving a thread's start function would end the process, so it becomes ok =
    // false.
    try {
        (*job->fn)();
        job->ok = true;
    } catch (...) {
        job->ok = false;
    }
    return nullptr;
}

} // namespace

bool run_on_thread_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, stack_bytes);
    // Job can live on this stack because the join below outlasts its use.
    Job job{&fn};
    pthread_t thread;
    const int made = pthread_create(&thread, &attr, trampoline, &job);
    pthread_attr_destroy(&attr);
    if (made != 0) return false;
    pthread_join(thread, nullptr);
    return job.ok;
}

} // namespace tervalis::platform
