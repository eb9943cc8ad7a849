// The per-task samplers read Linux's /proc; Windows has no such tree. The starvation guard
// then sees no tasks and stays quiet (its Windows counterpart would use NtQuerySystemInformation).
#include "platform/thread_stats.h"

#include <filesystem>

#include <windows.h>

namespace zelk::platform {

std::vector<uint64_t> numeric_entries(const std::string& dir_path) {
    std::vector<uint64_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_path, ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        out.push_back(std::stoull(name));
    }
    return out;
}

bool parse_task_stat(const std::string&, char*, uint64_t*, std::string*) { return false; }
bool parse_task_schedstat(const std::string&, uint64_t*, uint64_t*) { return false; }
bool parse_task_status_switches(const std::string&, uint64_t*) { return false; }
bool read_task_sample(const std::string&, uint64_t, uint64_t, TaskSample*, bool) { return false; }
std::vector<TaskSample> read_process_tasks(const std::string&, uint64_t, bool) { return {}; }
std::vector<ProcessSample> read_processes(const std::string&, uint64_t, bool) { return {}; }
std::string read_process_name(const std::string&, uint64_t) { return {}; }
uint64_t self_process_id() { return GetCurrentProcessId(); }

} // namespace zelk::platform
