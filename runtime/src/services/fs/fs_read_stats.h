#pragma once
// File-read statistics: the load statistics read "fs_read_kb" and "fs_read_ms"; the gauge
// "fs.bytes_read" counts bytes served to the guest by successful reads.
#include <atomic>
#include <cstdint>

namespace zelk::services::fs {

struct FsReadStats {
    std::atomic<uint64_t> bytes{0}; // every read, failed ones included
    std::atomic<uint64_t> ns{0};
    int64_t read_kb() const { return int64_t(bytes.load(std::memory_order_relaxed) / 1024); }
    int64_t read_ms() const { return int64_t(ns.load(std::memory_order_relaxed) / 1000000); }
};

FsReadStats& fs_read_stats();
// One IFile or IStorage read: adds to the statistics, and to "fs.bytes_read" when it succeeded.
void note_fs_read(uint64_t bytes, uint64_t elapsed_ns, bool ok);
// The total behind "fs.bytes_read".
int64_t fs_bytes_read();

} // namespace zelk::services::fs
