/*
 * Stores finished transcodes as cache files on one background thread, so that callers do not wait
 * for the disk. queue_cache_write takes over an item and starts the thread if none is running; the
 * thread takes items in order, writes each one, counts it as written or failed and releases its
 * buffer. stop_cache_writer lets it empty the queue, joins it and leaves the writer ready to start
 * again. The mutex guards the queue, the thread handle and the flags, while the counters are
 * atomic and read without it.
 */
#include "gfx/nvn/textures/astc_gpu_cache_writer.h"

#include "core/log.h"
#include "platform/thread_info.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace zelk::nvn {
namespace {

struct Writer {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ReadbackItem> queue;
    std::thread thread;
    bool stop = false, running = false;
    std::atomic<uint64_t> written{0}, failed{0};
};
Writer& writer() {
    // Deliberately not deleted, so it outlives static destruction at exit and a thread still
    // running can use it.
    static Writer* w = new Writer;
    return *w;
}

void release(ReadbackItem& item) {
    if (item.buffer.buffer && item.device) {
        // Subtracts the buffer's own size, so the same amount must have been added before or the
        // unsigned count wraps.
        astc_readback_bytes().fetch_sub(item.buffer.size);
        gfx::free_buffer(*item.device, item.buffer);
    }
    item.buffer = {};
}

void write_one(ReadbackItem& item) {
    Writer& w = writer();
    const uint64_t bytes = gpu_result_bytes(item.desc);
    bool ok = false;
    // An item without a buffer carries its result in bytes. Otherwise the buffer must be mapped
    // and at least as large as the result; anything beyond that is left out of the copy.
    if (!item.buffer.buffer) {
        ok = write_gpu_result(item.desc, std::move(item.bytes));
    } else if (item.buffer.mapped && item.buffer.size >= bytes && item.device) {
        // Must precede the read, or memory that is not host-coherent could show stale data instead
        // of the GPU's.
        gfx::invalidate_buffer(*item.device, item.buffer);
        const uint8_t* from = static_cast<const uint8_t*>(item.buffer.mapped);
        ok = write_gpu_result(item.desc, std::vector<uint8_t>(from, from + bytes));
    }
    if (!ok)
        log_message(LOG_WARN, "nvn.astcgpu", "GPU result not stored as cache file %s",
                    item.desc.path.c_str());
    (ok ? w.written : w.failed).fetch_add(1);
    release(item);
}

void cache_writer_main() {
    platform::set_current_thread_name("nvn-astcgpu");
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    for (;;) {
        w.cv.wait(lock, [&] { return !w.queue.empty() || w.stop; });
        if (w.queue.empty()) break; // stopped, and everything queued before is written
        ReadbackItem item = std::move(w.queue.front());
        w.queue.pop_front();
        // Writing happens outside the lock, so queue_cache_write is not held up by a slow file.
        lock.unlock();
        write_one(item);
        lock.lock();
    }
}

} // namespace

std::atomic<uint64_t>& astc_readback_bytes() {
    static std::atomic<uint64_t> bytes{0};
    return bytes;
}

CacheWriterCounts cache_writer_counts() {
    return {writer().written.load(), writer().failed.load()};
}

// Partial 4x4 blocks count as whole ones: a 10x10 level has 3x3 blocks, which is 144 bytes a layer
// at 16 bytes each.
uint64_t gpu_result_bytes(const AstcGpuCacheDesc& d) {
    uint64_t bytes = 0;
    for (const CacheLevel& l : d.levels)
        bytes += uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * l.depth * d.block_bytes * d.layers;
    return bytes;
}

bool write_gpu_result(const AstcGpuCacheDesc& d, std::vector<uint8_t> data) {
    if (d.path.empty() || d.levels.empty() || !d.layers || (d.block_bytes != 16 && d.block_bytes != 8))
        return false;
    CacheContent content;
    content.format = d.format;
    content.layers = d.layers;
    uint64_t offset = 0;
    for (const CacheLevel& l : d.levels) {
        const uint64_t size =
            uint64_t((l.width + 3) / 4) * ((l.height + 3) / 4) * l.depth * d.block_bytes * d.layers;
        // Levels follow each other without padding, each with all its layers. With one layer and
        // 16-byte blocks, 8x8 takes 64 bytes at offset 0 and 4x4 takes 16 at offset 64.
        content.levels.push_back({l.width, l.height, l.depth, offset, size});
        offset += size;
    }
    // The data must match the levels exactly; longer data is refused as well as shorter.
    if (data.size() != offset) return false;
    content.data = std::move(data);
    return write_cache_file(d.path, d.key, content);
}

void queue_cache_write(ReadbackItem item) {
    Writer& w = writer();
    std::unique_lock lock(w.mutex);
    if (w.stop) {
        // While a stop is in progress the item is refused and its buffer freed on the calling
        // thread, after the lock is dropped.
        lock.unlock();
        w.failed.fetch_add(1); // not stored
        release(item);
        return;
    }
    w.queue.push_back(std::move(item));
    if (!w.running) {
        if (w.thread.joinable()) w.thread.join(); // one that ended at an earlier stop
        w.running = true;
        w.thread = std::thread(cache_writer_main);
    }
    w.cv.notify_one();
}

void stop_cache_writer() {
    Writer& w = writer();
    std::thread ending;
    {
        std::lock_guard lock(w.mutex);
        w.stop = true;
        // Moved out so the join can happen without the lock. The thread needs the mutex to empty
        // the queue, so joining while holding it would deadlock.
        ending = std::move(w.thread);
    }
    w.cv.notify_all();
    if (ending.joinable()) ending.join();
    std::lock_guard lock(w.mutex);
    // Cleared only after the join; from here on a new item is accepted and starts a fresh thread.
    w.stop = false;
    w.running = false;
}

} // namespace zelk::nvn
