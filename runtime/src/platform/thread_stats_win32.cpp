// The per-task samplers read Linux's /proc; Windows has no such tree. The starvation guard
// then sees no tasks and stays quiet (its Windows counterpart would use NtQuerySystemInformation).
#include "platform/thread_stats.h"

#include <filesystem>

#include <windows.h>

#include <psapi.h>

namespace zelk::platform {

std::vector<uint64_t> numeric_entries(const std::string& dir_path) {
    std::vector<uint64_t> out;
    std::error_code ec;
    // With ec passed, a folder that cannot be opened gives an empty range instead of an exception,
    // and so an empty result.
    for (const auto& e : std::filesystem::directory_iterator(dir_path, ec)) {
        const std::string name = e.path().filename().string();
        // The whole name must be digits, since std::stoull throws when it finds no number to
        // convert.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(std::stoull(name));
    }
    return out;
}

// The parsers and samplers from here to read_process_name report failure or an empty result and
// leave their outputs untouched, so callers must test the return value before using them.
bool parse_task_stat(const std::string&, char*, uint64_t*, std::string*) {
    return false;
}
bool parse_task_schedstat(const std::string&, uint64_t*, uint64_t*) {
    return false;
}
bool parse_task_status_switches(const std::string&, uint64_t*) {
    return false;
}
bool read_task_sample(const std::string&, uint64_t, uint64_t, TaskSample*, bool) {
    return false;
}
std::vector<TaskSample> read_process_tasks(const std::string&, uint64_t, bool) {
    return {};
}
std::vector<ProcessSample> read_processes(const std::string&, uint64_t, bool) {
    return {};
}
std::string read_process_name(const std::string&, uint64_t) {
    return {};
}
uint64_t self_process_id() {
    return GetCurrentProcessId();
}

namespace {
uint64_t filetime_ns(const FILETIME& t) {
    // A FILETIME counts units of 100 ns in two 32-bit halves. The high half is widened before the
    // shift, or its bits would be lost: high 1 and low 0 give 4294967296 * 100 ns, about 429 s.
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
}
} // namespace

// The times and counters the processor page reads come from the system's own calls here; the
// proc root names nothing on Windows.
bool read_task_times(const std::string&, uint64_t, uint64_t tid, uint64_t* user_ns, uint64_t* system_ns) {
    // Thread ids are unique across the system, so the pid is not needed. Opening fails once the id
    // no longer names a thread.
    HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(tid));
    if (!h) return false;
    FILETIME created, ended, kernel, user;
    // GetThreadTimes fills all four values, though only two are used. The result is kept so that
    // the handle is closed on success and failure alike.
    bool ok = GetThreadTimes(h, &created, &ended, &kernel, &user) != 0;
    CloseHandle(h);
    if (!ok) return false;
    *user_ns = filetime_ns(user);
    *system_ns = filetime_ns(kernel);
    return true;
}

bool read_task_cpu_ns(const std::string& root, uint64_t pid, uint64_t tid, uint64_t* cpu_ns) {
    uint64_t user = 0, system = 0;
    // *cpu_ns is written only when both times were read.
    if (!read_task_times(root, pid, tid, &user, &system)) return false;
    *cpu_ns = user + system;
    return true;
}

// Answers for the calling process whatever pid is passed, as read_memory_counters does below.
uint64_t read_process_cpu_ns(const std::string&, uint64_t) {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    return filetime_ns(kernel) + filetime_ns(user);
}

bool parse_system_cpu_times(const std::string&, uint64_t*, uint64_t*) {
    return false;
}

bool read_system_cpu_times(const std::string&, uint64_t* idle_ns, uint64_t* all_ns) {
    FILETIME idle, kernel, user;
    // Times are summed over the processors. With idle 80, kernel 90 and user 10, the whole is 100
    // and the busy part 20; adding idle again would count it twice.
    if (!GetSystemTimes(&idle, &kernel, &user)) return false;
    *idle_ns = filetime_ns(idle);
    *all_ns = filetime_ns(kernel) + filetime_ns(user); // the kernel time includes the idle time
    return true;
}

uint64_t parse_kib_field(const std::string&, const char*) {
    return 0;
}

// The three queries are independent: one that fails leaves its own fields at 0 and the others
// still fill theirs.
MemoryCounters read_memory_counters(const std::string&, uint64_t) {
    MemoryCounters m;
    PROCESS_MEMORY_COUNTERS_EX pmc{};
    // The size tells the system which version of the structure it was given; with the extended
    // size it also fills PrivateUsage, despite the cast to the base type.
    pmc.cb = sizeof pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                             sizeof pmc)) {
        m.working_set = pmc.WorkingSetSize;
        // PagefileUsage stands in when PrivateUsage reads 0.
        m.committed = pmc.PrivateUsage ? pmc.PrivateUsage : pmc.PagefileUsage;
    }
    MEMORYSTATUSEX ms{};
    // GlobalMemoryStatusEx fails unless dwLength is set first.
    ms.dwLength = sizeof ms;
    if (GlobalMemoryStatusEx(&ms)) m.available = ms.ullAvailPhys;
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) m.handles = handles;
    return m;
}

} // namespace zelk::platform
