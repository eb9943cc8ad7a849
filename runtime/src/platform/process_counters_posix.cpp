#include "platform/process_counters.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>

namespace zelk::platform {

uint64_t process_page_faults() {
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    return static_cast<uint64_t>(u.ru_minflt) + static_cast<uint64_t>(u.ru_majflt);
}

namespace {

// Sums the "<key>: N kB" lines of a /proc file whose keys are listed; false when unreadable.
bool sum_kb_lines(const char* path, const char* const* keys, uint64_t* values, size_t count) {
    std::FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        for (size_t i = 0; i < count; ++i) {
            const size_t n = std::strlen(keys[i]);
            if (std::strncmp(line, keys[i], n) != 0 || line[n] != ':') continue;
            unsigned long long kb = 0;
            if (std::sscanf(line + n + 1, "%llu", &kb) == 1) values[i] += kb * 1024ull;
        }
    }
    std::fclose(f);
    return true;
}

} // namespace

bool read_process_memory(ProcessMemory& out) {
    out = ProcessMemory{};
    static const char* const kRollup[] = {"Pss_Anon", "Pss_Shmem", "SwapPss"};
    uint64_t rollup[3] = {};
    static const char* const kStatus[] = {"VmRSS", "VmHWM"};
    uint64_t status[2] = {};
    if (!sum_kb_lines("/proc/self/smaps_rollup", kRollup, rollup, 3) ||
        !sum_kb_lines("/proc/self/status", kStatus, status, 2))
        return false;
    out.private_bytes = rollup[0] + rollup[1] + rollup[2];
    out.working_set = status[0];
    out.peak_working_set = status[1];
    return true;
}

} // namespace zelk::platform
