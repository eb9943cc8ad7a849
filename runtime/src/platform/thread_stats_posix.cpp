/*
 * Turns the small text files of a proc tree into samples of threads, processes, memory and the
 * whole machine. The readers build a path under the given root, load the file with slurp and hand
 * the text to a parser, which works on the string alone and so can be fed recorded text. An
 * unreadable file becomes an empty string, which the stat parsers reject, so a thread or process
 * that exits between listing and reading is left out or reported as false. Tick counts become
 * nanoseconds through ns_per_tick, whose cached value is the one piece of state kept between
 * calls.
 */
#include "platform/thread_stats.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

// Small proc files are read in one call; streams cost more than the guard's poll budget.
std::string slurp(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[4096];
    std::string out;
    for (;;) {
        // End of file and a read error both end the loop, and whatever was read so far is
        // returned.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Bounds the memory used: the test follows the append, so the text can pass 65536 by at
        // most one buffer.
        if (out.size() > 65536) break;
    }
    close(fd);
    return out;
}

uint64_t ns_per_tick() {
    // Computed on the first call and kept. At 100 ticks per second the value is 10,000,000 ns; 100
    // is also assumed when sysconf gives no positive answer.
    static const uint64_t value = [] {
        long hz = sysconf(_SC_CLK_TCK);
        return static_cast<uint64_t>(1000000000 / (hz > 0 ? hz : 100));
    }();
    return value;
}

} // namespace

std::vector<uint64_t> numeric_entries(const std::string& dir_path) {
    std::vector<uint64_t> out;
    DIR* dir = opendir(dir_path.c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        // Skips ".", ".." and named entries such as "meminfo" by their first character.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        out.push_back(std::strtoull(entry->d_name, nullptr, 10));
    }
    closedir(dir);
    return out;
}

namespace {
// "pid (comm) S ppid ..." — comm may hold spaces and parentheses: the last ")" ends it. The 12
// numbers after the state: ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
// utime stime (fields 14 and 15 of the file).
bool stat_fields(const std::string& text, uint64_t (&values)[12], char* state, std::string* name) {
    size_t open_paren = text.find('(');
    size_t close_paren = text.rfind(')');
    // The last test ensures that a state character exists two places after the parenthesis, past
    // the space.
    if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren ||
        close_paren + 2 >= text.size())
        return false;
    // Name and state are written before the numbers are checked, so they may be set even when the
    // result is false. For "7 (a) b) S 1" the name is "a) b".
    if (name) *name = text.substr(open_paren + 1, close_paren - open_paren - 1);
    const char* p = text.c_str() + close_paren + 2;
    if (state) *state = *p;
    // Each round steps past the next space and reads the number there, so values[i] is field i + 4
    // of the file: values[10] is utime, values[11] stime. A line that ends early fails.
    for (int i = 0; i < 12; ++i) {
        p = std::strchr(p, ' ');
        if (!p) return false;
        ++p;
        values[i] = std::strtoull(p, nullptr, 10);
    }
    return true;
}
} // namespace

bool parse_task_stat(const std::string& text, char* state, uint64_t* cpu_ns, std::string* name) {
    uint64_t values[12] = {};
    if (!stat_fields(text, values, state, name)) return false;
    // With 100 ticks per second, 150 user and 50 system ticks give 200 * 10,000,000 ns, which is 2
    // s.
    if (cpu_ns) *cpu_ns = (values[10] + values[11]) * ns_per_tick();
    return true;
}

bool read_task_times(const std::string& proc_root, uint64_t pid, uint64_t tid, uint64_t* user_ns,
                     uint64_t* system_ns) {
    uint64_t values[12] = {};
    if (!stat_fields(slurp(proc_root + "/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"),
                     values, nullptr, nullptr))
        return false;
    *user_ns = values[10] * ns_per_tick();
    *system_ns = values[11] * ns_per_tick();
    return true;
}

bool parse_task_schedstat(const std::string& text, uint64_t* run_ns, uint64_t* wait_ns) {
    char* end = nullptr;
    uint64_t run = std::strtoull(text.c_str(), &end, 10);
    // strtoull leaves end at the start when it finds no digits, which is how empty or foreign text
    // is told from a real 0. Both numbers must parse before either output is written.
    if (end == text.c_str()) return false;
    char* end2 = nullptr;
    uint64_t wait = std::strtoull(end, &end2, 10);
    if (end2 == end) return false;
    if (run_ns) *run_ns = run;
    if (wait_ns) *wait_ns = wait;
    return true;
}

bool parse_task_status_switches(const std::string& text, uint64_t* switches) {
    uint64_t total = 0;
    int found = 0;
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        size_t at = text.find(key);
        // "voluntary" is also the tail of "nonvoluntary": insist on a line start.
        while (at != std::string::npos && at > 0 && text[at - 1] != '\n')
            at = text.find(key, at + 1);
        // One of the two lines is enough: a missing one adds nothing, and only the absence of both
        // fails.
        if (at == std::string::npos) continue;
        total += std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
        ++found;
    }
    if (!found) return false;
    if (switches) *switches = total;
    return true;
}

bool read_task_sample(const std::string& proc_root, uint64_t pid, uint64_t tid, TaskSample* out,
                      bool with_switches) {
    std::string dir = proc_root + "/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    TaskSample s;
    s.tid = tid;
    // The stat file alone decides whether the thread exists; the two files after it are optional.
    // The sample is built in a local, so *out stays untouched on failure.
    if (!parse_task_stat(slurp(dir + "stat"), &s.state, &s.cpu_ns, nullptr)) return false;
    s.has_schedstat = parse_task_schedstat(slurp(dir + "schedstat"), &s.run_ns, &s.wait_ns);
    // Without schedstat the tick-based time stands in for run_ns, and wait_ns stays 0.
    if (!s.has_schedstat) s.run_ns = s.cpu_ns;
    if (with_switches) parse_task_status_switches(slurp(dir + "status"), &s.switches);
    *out = s;
    return true;
}

std::vector<TaskSample> read_process_tasks(const std::string& proc_root, uint64_t pid, bool with_switches) {
    std::vector<TaskSample> out;
    for (uint64_t tid : numeric_entries(proc_root + "/" + std::to_string(pid) + "/task")) {
        TaskSample s;
        // Threads can exit after the folder was listed; those are dropped.
        if (read_task_sample(proc_root, pid, tid, &s, with_switches)) out.push_back(s);
    }
    return out;
}

std::string read_process_name(const std::string& proc_root, uint64_t pid) {
    std::string name;
    if (!parse_task_stat(slurp(proc_root + "/" + std::to_string(pid) + "/stat"), nullptr, nullptr, &name))
        return {};
    return name;
}

std::vector<ProcessSample> read_processes(const std::string& proc_root, uint64_t skip_pid, bool names) {
    std::vector<ProcessSample> out;
    for (uint64_t pid : numeric_entries(proc_root)) {
        if (pid == skip_pid) continue;
        ProcessSample p;
        p.pid = pid;
        std::string name;
        // A process's own stat file has the same layout as a thread's, so the same parser serves
        // for both.
        if (!parse_task_stat(slurp(proc_root + "/" + std::to_string(pid) + "/stat"), nullptr, &p.cpu_ns,
                             names ? &name : nullptr))
            continue;
        p.name = name;
        out.push_back(std::move(p));
    }
    return out;
}

uint64_t self_process_id() {
    return static_cast<uint64_t>(getpid());
}

bool read_task_cpu_ns(const std::string& proc_root, uint64_t pid, uint64_t tid, uint64_t* cpu_ns) {
    return parse_task_stat(
        slurp(proc_root + "/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat"), nullptr,
        cpu_ns, nullptr);
}

uint64_t read_process_cpu_ns(const std::string& proc_root, uint64_t pid) {
    uint64_t cpu = 0;
    if (!parse_task_stat(slurp(proc_root + "/" + std::to_string(pid) + "/stat"), nullptr, &cpu, nullptr))
        return 0;
    return cpu;
}

bool parse_system_cpu_times(const std::string& text, uint64_t* idle_ns, uint64_t* all_ns) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice" in clock ticks; the
    // guest times are already inside user and nice.
    if (text.compare(0, 4, "cpu ") != 0) return false;
    const char* p = text.c_str() + 4;
    uint64_t v[8] = {};
    int n = 0;
    // Stops after eight numbers so that the guest times are not added twice. A shorter line ends
    // the loop early and leaves the remaining entries 0.
    for (; n < 8; ++n) {
        char* end = nullptr;
        v[n] = std::strtoull(p, &end, 10);
        if (end == p) break;
        p = end;
    }
    if (n < 4) return false;
    uint64_t all = 0;
    for (int i = 0; i < n; ++i)
        all += v[i];
    // Idle plus iowait. For "cpu  100 0 50 800 50 0 0 0" that is 850 of 1000 ticks, or 8.5 s of 10
    // s at 100 ticks per second.
    if (idle_ns) *idle_ns = (v[3] + v[4]) * ns_per_tick();
    if (all_ns) *all_ns = all * ns_per_tick();
    return true;
}

bool read_system_cpu_times(const std::string& proc_root, uint64_t* idle_ns, uint64_t* all_ns) {
    return parse_system_cpu_times(slurp(proc_root + "/stat"), idle_ns, all_ns);
}

uint64_t parse_kib_field(const std::string& text, const char* key) {
    size_t len = std::strlen(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        // The key must start a line and be followed directly by a colon, so a key that is only
        // part of a longer one does not match.
        if ((at > 0 && text[at - 1] != '\n') || text.compare(at + len, 1, ":") != 0) continue;
        // strtoull skips the padding and stops at " kB": 123 kB gives 125952 bytes.
        return std::strtoull(text.c_str() + at + len + 1, nullptr, 10) * 1024;
    }
    return 0;
}

MemoryCounters read_memory_counters(const std::string& proc_root, uint64_t pid) {
    MemoryCounters m;
    std::string dir = proc_root + "/" + std::to_string(pid) + "/";
    std::string status = slurp(dir + "status");
    m.working_set = parse_kib_field(status, "VmRSS");
    // A field missing from the status text counts as 0, so the sum still holds the other part.
    m.committed = parse_kib_field(status, "RssAnon") + parse_kib_field(status, "VmSwap");
    m.available = parse_kib_field(slurp(proc_root + "/meminfo"), "MemAvailable");
    if (DIR* fds = opendir((dir + "fd").c_str())) {
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.') ++m.handles;
        closedir(fds);
        if (m.handles > 0) --m.handles; // the descriptor that reads the folder
    }
    return m;
}

} // namespace zelk::platform
