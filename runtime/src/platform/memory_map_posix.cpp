/*
 * Reads the process's regions and page presence from /proc/self and its heap totals from
 * mallinfo2. The three queries are independent, and the only state kept between calls is the
 * pagemap descriptor.
 */
#include "platform/memory_map.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace zelk::platform {

std::vector<MemoryRegion> list_memory_regions() {
    std::vector<MemoryRegion> out;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return out;
    char line[4352];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
        char perms[8] = {}, dev[16] = {};
        int path_at = 0;
        // Six fields must convert; %n is not counted and stores where the path begins. A region
        // without a name leaves an empty path.
        if (std::sscanf(line, "%llx-%llx %7s %llx %15s %llu %n", &begin, &end, perms, &offset, dev, &inode,
                        &path_at) < 6)
            continue;
        // 0x800000000000 is 2^47, the end of the lower half of x86-64 addresses; regions from
        // there up are left out.
        if (begin >= 0x800000000000ull) continue;
        MemoryRegion r;
        r.begin = r.allocation_base = begin;
        r.end = end;
        std::string path = path_at > 0 ? std::string(line + path_at) : std::string();
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.pop_back();
        r.path = path;
        // "---p" is space without read, write or execute access, counted as reserved only.
        r.committed = std::strncmp(perms, "---", 3) != 0;
        // Names such as "[heap]" have inode 0 and so stay private memory. A shared mapping is
        // mapped whether or not a file is behind it.
        const bool file = inode != 0 && !path.empty() && path[0] == '/';
        // Private file mappings are the executable's and the libraries' segments.
        r.kind = perms[3] == 's' ? RegionKind::mapped : file ? RegionKind::image : RegionKind::private_memory;
        out.push_back(r);
    }
    std::fclose(maps);
    return out;
}

bool pages_in_ram(uint64_t address, uint64_t pages, std::vector<uint8_t>& out) {
    out.assign(pages, 0);
    // Opened on the first call and kept for the life of the process; a failed open is remembered
    // too, and later calls also return false.
    static const int map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (map < 0) return false;
    uint64_t words[512];
    for (uint64_t done = 0; done < pages;) {
        const uint64_t n = pages - done < 512 ? pages - done : 512;
        // The pagemap has one 8-byte entry per 4096-byte page: address 0x10000 is page 16, whose
        // entry starts at byte 128.
        const off_t at = static_cast<off_t>((address / 4096 + done) * 8);
        // pread leaves the shared descriptor's position alone, so concurrent calls do not disturb
        // each other.
        const ssize_t got = pread(map, words, n * 8, at);
        if (got <= 0) return false;
        const uint64_t entries = static_cast<uint64_t>(got) / 8;
        for (uint64_t i = 0; i < entries; ++i)
            out[done + i] = (words[i] >> 63) & 1; // present in RAM
        done += entries;
    }
    return true;
}

bool process_heap_totals(HeapTotals& out) {
    const struct mallinfo2 info = mallinfo2();
    out.heaps = 1 + (info.hblks ? 1 : 0);
    // Blocks that malloc mapped separately (hblkhd) are outside arena and uordblks, so they are
    // added to both totals and count as fully allocated.
    out.committed = info.arena + info.hblkhd;
    out.allocated = info.uordblks + info.hblkhd;
    return true;
}

} // namespace zelk::platform
