#include "platform/thread_sched.h"
#include "platform/thread_stats.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <set>
#include <sys/resource.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

struct NiceRow {
    int windows_priority;
    int nice;
};
// Windows priorities onto nice: the step keeps bands apart under the fair scheduler.
constexpr NiceRow kNiceTable[] = {{-2, 10}, {-1, 5}, {0, 0}, {1, -5}, {2, -10}, {15, -15}};

cpu_set_t to_set(uint64_t mask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i)
        if (mask >> i & 1) CPU_SET(i, &set);
    return set;
}

uint64_t from_set(const cpu_set_t& set) {
    uint64_t mask = 0;
    for (int i = 0; i < 64; ++i)
        if (CPU_ISSET(i, &set)) mask |= 1ull << i;
    return mask;
}

} // namespace

uint64_t process_affinity_mask() {
    return thread_affinity(static_cast<uint64_t>(getpid()));
}

int usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int set_thread_affinity(uint64_t tid, uint64_t mask) {
    cpu_set_t set = to_set(mask);
    return sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) == 0 ? 0 : errno;
}

uint64_t thread_affinity(uint64_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0) return 0;
    return from_set(set);
}

int set_process_affinity_mask(uint64_t mask) {
    if (!mask) return EINVAL;
    std::set<uint64_t> done;
    for (int round = 0; round < 16; ++round) {
        bool fresh = false;
        for (uint64_t tid : process_thread_ids()) {
            if (done.count(tid)) continue;
            int err = set_thread_affinity(tid, mask);
            if (err == ESRCH) continue; // ended meanwhile
            if (err) return err;
            done.insert(tid);
            fresh = true;
        }
        if (!fresh) return 0;
    }
    return 0;
}

int nice_for_priority(int windows_priority) {
    for (const NiceRow& row : kNiceTable)
        if (row.windows_priority == windows_priority) return row.nice;
    return windows_priority > 2 ? -15 : windows_priority < -2 ? 10 : 0;
}

int set_thread_priority(uint64_t tid, int windows_priority) {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_for_priority(windows_priority)) == 0
               ? 0
               : errno;
}

int set_thread_idle(uint64_t tid) {
    sched_param param{};
    return sched_setscheduler(static_cast<pid_t>(tid), SCHED_IDLE, &param) == 0 ? 0 : errno;
}

int thread_priority(uint64_t tid) {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno) return 0;
    int best = 0, best_distance = 1000;
    for (const NiceRow& row : kNiceTable) {
        int d = std::abs(row.nice - nice);
        if (d < best_distance) best = row.windows_priority, best_distance = d;
    }
    return best;
}

// current_processor() is defined once, with the host threads (threads_posix.cpp).

std::vector<uint64_t> process_thread_ids() {
    return numeric_entries("/proc/self/task");
}

std::string os_thread_name(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    if (in) std::getline(in, name);
    return name;
}

bool set_os_thread_name_of(uint64_t tid, const char* name) {
    std::ofstream out("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!out) return false;
    std::string text(name ? name : "");
    out << text.substr(0, 15);
    out.flush();
    return static_cast<bool>(out);
}

void cpu_relax() {
    __builtin_ia32_pause();
}

} // namespace zelk::platform
