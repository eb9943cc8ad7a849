#include "platform/process_counters.h"

#include <sys/resource.h>

namespace zelk::platform {

uint64_t process_page_faults() {
    struct rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
    return static_cast<uint64_t>(u.ru_minflt) + static_cast<uint64_t>(u.ru_majflt);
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
        if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1 || std::sscanf(line, "VmSwap: %llu kB", &kib) == 1) {
            total += kib * 1024ull;
            any = true;
        }
    }
    std::fclose(f);
    if (any) *bytes = total;
    return any;
}

bool read_own_memory(uint64_t address, void* out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        struct iovec local = {static_cast<char*>(out) + done, size - done};
        struct iovec remote = {reinterpret_cast<void*>(address + done), size - done};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace zelk::platform
