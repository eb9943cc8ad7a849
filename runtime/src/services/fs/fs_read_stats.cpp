#include "services/fs/fs_read_stats.h"

#include "core/metrics.h"

namespace zelk::services::fs {
namespace {

// Registered while the runtime's static objects are made, before any file is read.
GaugeCounter g_bytes_read("fs.bytes_read");

} // namespace

FsReadStats& fs_read_stats() {
    static FsReadStats* s = new FsReadStats();
    return *s;
}

void note_fs_read(uint64_t bytes, uint64_t elapsed_ns, bool ok) {
    FsReadStats& s = fs_read_stats();
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
    s.ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
    if (ok) g_bytes_read.add(int64_t(bytes));
}

int64_t fs_bytes_read() {
    return g_bytes_read.load();
}

} // namespace zelk::services::fs
