#include "services/fs/romfs_prescan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "diag/run_summary.h"
#include "platform/thread_info.h"
#include "services/fs/romfs_image.h"

namespace zelk::services::fs {
namespace {

struct PrescanState {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false, done = false;
};

PrescanState& state() {
    static PrescanState* s = new PrescanState();
    return *s;
}

} // namespace

void start_romfs_prescan() {
    PrescanState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.started) return;
        s.started = true;
    }
    if (!get_bool("fs", "prescan", true)) {
        log_message(LOG_DEBUG, "fs",
                    "RomFS prescan is off ([fs] prescan = false): the RomFS is read at first use");
        std::lock_guard<std::mutex> lock(s.mutex);
        s.done = true;
        return;
    }
    // The scan thread is detached: the run's end waits for it, because a process that ends while
    // it still reads the folders tears the C library's streams down under it (seen under Wine as
    // an access violation in the scan thread when a title returned at once).
    add_run_end_step(finish_romfs_prescan);
    try {
        std::thread([] {
            platform::set_current_thread_name("fs-prescan");
            scan_romfs_once();
            PrescanState& st = state();
            std::lock_guard<std::mutex> lock(st.mutex);
            st.done = true;
            st.done_cv.notify_all();
        }).detach();
    } catch (const std::exception&) {
        log_message(LOG_WARN, "fs",
                    "RomFS prescan: no thread could be started: the RomFS is read at first use");
        std::lock_guard<std::mutex> lock(s.mutex);
        s.done = true;
    }
}

void finish_romfs_prescan() {
    PrescanState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) return;
    if (!s.done_cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.done; }))
        log_message(LOG_WARN, "fs",
                    "RomFS prescan still running after 10 s at the end of the run: not waited for");
}

void wait_romfs_prescan() {
    PrescanState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) return;
    s.done_cv.wait(lock, [&] { return s.done; });
}

} // namespace zelk::services::fs
