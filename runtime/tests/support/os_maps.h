#pragma once
// The system's own view of this process's mappings, for tests that check what the platform
// layer asked for: /proc/self/maps here, VirtualQuery's walk on Windows. Each entry has the
// "rwx" letters and "p" or "s" (private or a shared section's view); reserved ranges read "---".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fstream>
#endif

namespace qorn_test {

struct MapsEntry {
    uint64_t begin = 0, end = 0;
    std::string perms; // "rw-p", "---s", ...
};

inline std::vector<MapsEntry> read_maps() {
    std::vector<MapsEntry> out;
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION mbi{};
    for (uint64_t a = 0x10000; a < 0x7FFFFFFF0000ull;) {
        if (!VirtualQuery(reinterpret_cast<void*>(a), &mbi, sizeof mbi)) break;
        uint64_t begin = reinterpret_cast<uint64_t>(mbi.BaseAddress), end = begin + mbi.RegionSize;
        if (mbi.State != MEM_FREE) {
            std::string perms = "---";
            if (mbi.State == MEM_COMMIT && !(mbi.Protect & PAGE_GUARD)) {
                switch (mbi.Protect & 0xFF) {
                case PAGE_READONLY:
                    perms = "r--";
                    break;
                case PAGE_READWRITE:
                case PAGE_WRITECOPY:
                    perms = "rw-";
                    break;
                case PAGE_EXECUTE:
                    perms = "--x";
                    break;
                case PAGE_EXECUTE_READ:
                    perms = "r-x";
                    break;
                case PAGE_EXECUTE_READWRITE:
                case PAGE_EXECUTE_WRITECOPY:
                    perms = "rwx";
                    break;
                default:
                    break;
                }
            }
            perms += mbi.Type == MEM_MAPPED ? "s" : "p";
            // Adjacent runs with the same letters are one entry, as the kernel merges them.
            if (!out.empty() && out.back().end == begin && out.back().perms == perms)
                out.back().end = end;
            else
                out.push_back({begin, end, perms});
        }
        if (end <= a) break;
        a = end;
    }
#else
    std::ifstream in("/proc/self/maps");
    std::string line;
    while (std::getline(in, line)) {
        char perms[8] = {};
        unsigned long long b = 0, e = 0;
        if (sscanf(line.c_str(), "%llx-%llx %7s", &b, &e, perms) == 3) out.push_back({b, e, perms});
    }
#endif
    return out;
}

// The "rwx" letters of the mapping holding address; empty when nothing is mapped there.
inline std::string maps_perms(uint64_t address) {
    for (const MapsEntry& e : read_maps())
        if (address >= e.begin && address < e.end) return e.perms.substr(0, 3);
    return "";
}

} // namespace qorn_test
