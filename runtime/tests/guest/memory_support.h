#pragma once
// Helpers of the guest-memory tests: the kernel's own view of our mappings (/proc/self/maps and
// mincore), a log captured into a file, and system calls issued through a guest context.
#include "core/log.h"
#include "support/log_capture.h"
#include "guest/memory_svc.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace memtest {

struct MapsEntry {
    uint64_t begin = 0, end = 0;
    std::string perms; // "rw-p", "---s", ...
};

inline std::vector<MapsEntry> read_maps() {
    std::vector<MapsEntry> out;
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        MapsEntry e;
        char perms[8] = {};
        unsigned long long b = 0, en = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s", &b, &en, perms) == 3) {
            e.begin = b;
            e.end = en;
            e.perms = perms;
            out.push_back(e);
        }
    }
    return out;
}

// The kernel's protection of the page at address ("" when nothing is mapped), e.g. "r-x".
inline std::string maps_prot(uint64_t address) {
    for (const MapsEntry& e : read_maps())
        if (address >= e.begin && address < e.end) return e.perms.substr(0, 3);
    return "";
}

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

// Pages resident in [begin, end), by the kernel's count.
inline std::vector<bool> resident(uint64_t begin, uint64_t end) {
    std::vector<unsigned char> v((end - begin) / 4096);
    std::vector<bool> out;
    if (mincore(reinterpret_cast<void*>(begin), end - begin, v.data()) != 0) return out;
    for (unsigned char c : v) out.push_back(c & 1);
    return out;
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
