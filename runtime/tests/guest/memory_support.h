#pragma once
// Helpers of the guest-memory tests: the kernel's own view of our mappings (/proc/self/maps and
// mincore), a log captured into a file, and system calls issued through a guest context.
#include "core/log.h"
#include "support/os_maps.h"
#include "support/log_capture.h"
#include "guest/memory_svc.h"
#include "platform/vmem.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace memtest {

using qorn_test::MapsEntry;
using qorn_test::read_maps;

// The system's protection of the page at address ("" when nothing is mapped), e.g. "r-x".
inline std::string maps_prot(uint64_t address) { return qorn_test::maps_perms(address); }

// Whether the kernel maps exactly [begin, end) as one run of mappings (adjacent entries merge).
inline bool maps_cover(uint64_t begin, uint64_t end) {
    for (uint64_t a = begin; a < end;) {
        bool found = false;
        for (const MapsEntry& e : read_maps())
            if (a >= e.begin && a < e.end) {
                a = e.end;
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}

// Pages resident in [begin, end), by the system's count (mincore here, the working set on Windows).
inline std::vector<bool> resident(uint64_t begin, uint64_t end) {
    std::vector<bool> out;
#ifdef _WIN32
    std::vector<uint8_t> v((end - begin) / 4096);
    if (!zelk::platform::vmem_resident(begin, end - begin, v.data())) return out;
#else
    std::vector<unsigned char> v((end - begin) / 4096);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, v.data()) != 0) return out;
#endif
    for (auto c : v) out.push_back(c & 1);
    return out;
}

// A page mapped by someone other than the platform layer at address (a library, the host heap);
// nullptr when the address is taken.
inline void* squat(uint64_t address) {
#ifdef _WIN32
    return VirtualAlloc(reinterpret_cast<void*>(address), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
#else
    void* p = mmap(reinterpret_cast<void*>(address), 0x1000, PROT_READ,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
#endif
}
inline void unsquat(void* p) {
#ifdef _WIN32
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, 0x1000);
#endif
}

using LogCapture = qorn_test::LogCapture;

// Runs a system-call handler with X0..X3 set; returns the context for its outputs.
inline GuestContext call(void (*handler)(GuestContext*), std::initializer_list<uint64_t> args) {
    GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    int i = 0;
    for (uint64_t a : args) ctx.x[i++] = a;
    handler(&ctx);
    return ctx;
}

inline uint32_t result(void (*handler)(GuestContext*), std::initializer_list<uint64_t> args) {
    return static_cast<uint32_t>(call(handler, args).x[0]);
}

} // namespace memtest
