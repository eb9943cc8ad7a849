/*
 * Keeps a fixed ring of formatted lines about recently used files behind one mutex.
 * note_recent_file overwrites the oldest line once the ring is full, and its first call hands both
 * readers to the diag code; recent_files waits for the lock, while visit_recent_files gives up
 * when it is taken.
 */
#include "services/fs/recent_files.h"

#include <array>
#include <cstdio>
#include <mutex>

#include "diag/thread_samples.h"
#include "platform/thread_info.h"

namespace zelk::services::fs {
namespace {

struct Ring {
    std::mutex mutex;
    std::array<std::string, kRecentFileCount> entries;
    size_t next = 0, count = 0;
};

Ring& ring() {
    static Ring* r = new Ring();
    return *r;
}

} // namespace

void note_recent_file(const char* name, const char* text) {
    static std::once_flag handed_over;
    std::call_once(handed_over, [] {
        diag::set_recent_files_source(&recent_files);
        diag::set_recent_files_visitor(&visit_recent_files);
    });
    char line[kRecentFileTextMax];
    int n = std::snprintf(line, sizeof line, "[%lu] %s %s", (unsigned long)platform::current_thread_id(),
                          name ? name : "?", text ? text : "(null)");
    if (n < 0) return;
    // snprintf returns the length the whole text would have had, so a longer line counts as the
    // 599 bytes that fit.
    size_t len = size_t(n) < sizeof line ? size_t(n) : sizeof line - 1;
    len = platform::utf8_cut(line, len, len);
    Ring& r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[r.next].assign(line, len);
    r.next = (r.next + 1) % kRecentFileCount;
    if (r.count < kRecentFileCount) ++r.count;
}

std::vector<std::string> recent_files() {
    Ring& r = ring();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> out;
    // With a full ring and next at 5 this gives 5, the oldest line; with 3 lines and next at 3 it
    // gives 0.
    size_t start = (r.next + kRecentFileCount - r.count) % kRecentFileCount;
    for (size_t i = 0; i < r.count; ++i)
        out.push_back(r.entries[(start + i) % kRecentFileCount]);
    return out;
}

bool visit_recent_files(void (*each)(const char* entry, void* user), void* user) {
    Ring& r = ring();
    std::unique_lock<std::mutex> lock(r.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const size_t start = (r.next + kRecentFileCount - r.count) % kRecentFileCount;
    // The callback runs under the lock: calling note_recent_file or recent_files from it would
    // deadlock.
    for (size_t i = 0; i < r.count; ++i)
        each(r.entries[(start + i) % kRecentFileCount].c_str(), user);
    return true;
}

} // namespace zelk::services::fs
