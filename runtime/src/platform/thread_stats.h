#pragma once
// Scheduler facts about threads and processes from a proc tree (/proc for the host, a
// recorded copy in tests): a thread's state, its run time and its run-queue wait, and every
// process's CPU time and name.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::platform {

struct TaskSample {
    uint64_t tid = 0;
    char state = '?';      // 'R' runnable (running or waiting for a processor), 'S', 'D', ...
    uint64_t cpu_ns = 0;   // user plus system time
    uint64_t run_ns = 0;   // time on a processor (schedstat; cpu_ns when schedstat is absent)
    uint64_t wait_ns = 0;  // time spent runnable but waiting on a run queue (schedstat)
    uint64_t switches = 0; // voluntary plus involuntary context switches (status)
    bool has_schedstat = false;
};

struct ProcessSample {
    uint64_t pid = 0;
    uint64_t cpu_ns = 0;
    std::string name; // empty unless names were asked for
};

// The numeric entries of a folder (the process ids of a proc tree, the thread ids of a
// process's "task" folder); empty when it cannot be read.
std::vector<uint64_t> numeric_entries(const std::string& dir_path);

// Parsers of one file's text; false when the text is not of that form.
bool parse_task_stat(const std::string& text, char* state, uint64_t* cpu_ns, std::string* name);
bool parse_task_schedstat(const std::string& text, uint64_t* run_ns, uint64_t* wait_ns);
bool parse_task_status_switches(const std::string& text, uint64_t* switches);

// One thread of process pid under proc_root ("/proc"); false when it is gone. The switch
// count costs a third file read: leave it out when it is not needed.
bool read_task_sample(const std::string& proc_root, uint64_t pid, uint64_t tid, TaskSample* out,
                      bool with_switches = true);
// Every thread of process pid.
std::vector<TaskSample> read_process_tasks(const std::string& proc_root, uint64_t pid,
                                           bool with_switches = true);
// Every process but skip_pid, with names when asked.
std::vector<ProcessSample> read_processes(const std::string& proc_root, uint64_t skip_pid, bool names);
std::string read_process_name(const std::string& proc_root, uint64_t pid);
uint64_t self_process_id();

// One thread's user and system time; false when the thread is gone.
bool read_task_times(const std::string& proc_root, uint64_t pid, uint64_t tid, uint64_t* user_ns,
                     uint64_t* system_ns);
// One thread's CPU time alone (one file read); false when the thread is gone.
bool read_task_cpu_ns(const std::string& proc_root, uint64_t pid, uint64_t tid, uint64_t* cpu_ns);
// A process's CPU time (user plus system); 0 when unreadable.
uint64_t read_process_cpu_ns(const std::string& proc_root, uint64_t pid);
// The whole machine's processor time since boot (every processor summed): idle (waits for
// I/O included) and all of it (busy plus idle). False when unreadable.
bool read_system_cpu_times(const std::string& proc_root, uint64_t* idle_ns, uint64_t* all_ns);
bool parse_system_cpu_times(const std::string& text, uint64_t* idle_ns, uint64_t* all_ns);

// A process's memory: resident bytes, private bytes it committed (anonymous resident plus
// swapped out), the machine's available bytes, and its open handles (file descriptors).
struct MemoryCounters {
    uint64_t working_set = 0;
    uint64_t committed = 0;
    uint64_t available = 0;
    uint32_t handles = 0;
};
MemoryCounters read_memory_counters(const std::string& proc_root, uint64_t pid);
// The value of one "Key:   123 kB" line, in bytes; 0 when absent.
uint64_t parse_kib_field(const std::string& text, const char* key);

} // namespace zelk::platform
