/*
 * Reads the process's counters afresh on each call, from getrusage or from text files under
 * /proc/self, and keeps nothing between calls. The two memory readers scan "key: N kB" lines and
 * turn kB into bytes: one goes through a shared summing helper, the other has its own scan of the
 * status file. Failure is told by false or by 0, so a caller of the plain counters can't tell an
 * unreadable source from a true zero.
 */
#include "platform/process_counters.h"

#include <dirent.h>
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
            // The colon test demands the whole key: "Pss" alone would otherwise also match a
            // "Pss_Anon:" line. After a match of n characters, line[n] is at worst the terminator,
            // so the read stays inside the line.
            if (std::strncmp(line, keys[i], n) != 0 || line[n] != ':') continue;
            unsigned long long kb = 0;
            // Adds to what the caller passed in, so the values must start at zero; "Pss_Anon: 4
            // kB" adds 4096.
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
    // Both files must open before any field is filled, so a failure leaves the zeros set above. A
    // key that is absent from an opened file just counts as 0.
    if (!sum_kb_lines("/proc/self/smaps_rollup", kRollup, rollup, 3) ||
        !sum_kb_lines("/proc/self/status", kStatus, status, 2))
        return false;
    out.private_bytes = rollup[0] + rollup[1] + rollup[2];
    out.working_set = status[0];
    out.peak_working_set = status[1];
    out.commit_bytes = out.private_bytes;
    return true;
}

uint64_t process_handle_count() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    uint64_t n = 0;
    // Skips "." and "..". With descriptors 0, 1, 2 and the folder's own 3, n reaches 4 and the
    // result is 3.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n ? n - 1 : 0; // less the descriptor that reads the folder
}

double process_cpu_ms() {
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// X11 resources are the display server's, not counted against the process.
uint64_t process_gdi_objects() {
    return 0;
}
uint64_t process_user_objects() {
    return 0;
}

} // namespace zelk::platform

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zelk::platform {

bool process_private_bytes(uint64_t* bytes) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    uint64_t total = 0;
    bool any = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1 ||
            std::sscanf(line, "VmSwap: %llu kB", &kib) == 1) {
            total += kib * 1024ull;
            any = true;
        }
    }
    std::fclose(f);
    // The caller's value is written only when at least one of the two lines was found; on false it
    // keeps what it held.
    if (any) *bytes = total;
    return any;
}

bool read_own_memory(uint64_t address, void* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        struct iovec local = {static_cast<char*>(out) + done, size - done};
        struct iovec remote = {reinterpret_cast<void*>(address + done), size - done};
        // One call may copy fewer bytes than asked, so both sides advance by `done` and the rest
        // is asked for again. A failure midway leaves the bytes already copied in `out`; a size of
        // 0 succeeds without a call.
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace zelk::platform
