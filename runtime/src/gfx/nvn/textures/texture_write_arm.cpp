/*
 * Makes a texture's watched pages read-only, on the calling thread or through one background
 * worker. A deferred request carries a texture reference, the storage it was made for and the
 * upload hash through the queue. The worker drops requests that are superseded or whose storage
 * changed, arms the pages, hashes again and reports a mismatch through cpu_wrote. The queue state
 * is shared under one mutex, which is released during the slow work.
 */
#include "gfx/nvn/textures/texture_write_arm.h"

#include "diag/frame_time.h"
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "guest/write_watch.h"
#include "platform/thread_info.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <xxhash.h>

namespace zelk::nvn {
namespace {

constexpr uint64_t kPage = 4096;

struct ArmRequest {
    Ref<Texture> texture;
    uint64_t address = 0, size = 0; // the storage when asked: a texture given new storage is not armed
    uint64_t hash = 0, sequence = 0;
};

struct ArmQueue {
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<ArmRequest> fifo;
    // Sequence of the latest request per texture. An entry is erased before its request lets go of
    // the texture, so the key does not outlive the reference.
    std::unordered_map<Texture*, uint64_t> newest;
    uint64_t sequence = 0;
    bool started = false, held = false, busy = false;
};

ArmQueue& queue() {
    static ArmQueue* q = new ArmQueue; // the worker never ends, so neither does its queue
    return *q;
}

void count_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        diag::add_hitch_counter("tex_arms_async", [] { return int64_t(tex_arms_async_counter().load()); });
        diag::add_hitch_counter("tex_rewritten_before_arm",
                                [] { return int64_t(tex_rewritten_before_arm_counter().load()); });
    });
}

void worker() {
    platform::set_current_thread_name("nvn-ww-arm");
    ArmQueue& q = queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.wake.wait(lock, [&] { return !q.fifo.empty() && !q.held; });
        ArmRequest r = std::move(q.fifo.front());
        q.fifo.pop_front();
        Texture* t = r.texture.get();
        auto it = q.newest.find(t);
        // With requests 4 and 5 queued for one texture, newest holds 5, so 4 is skipped here and
        // only 5 arms.
        if (it == q.newest.end() || it->second != r.sequence) {
            // Skipping the last request also empties the queue, so waiters must be woken on this
            // path too.
            if (q.fifo.empty()) q.idle.notify_all();
            continue; // superseded by a newer request
        }
        q.busy = true;
        lock.unlock();
        const bool gone = t->finalized.load(std::memory_order_acquire) || t->host_address != r.address ||
                          t->storage_size != r.size;
        ArmRange range;
        bool armed = false, same = false;
        if (!gone && texture_arm_range(*t, false, range)) {
            // Arming must come before the hash: a write before the protection shows up in the
            // hash, and a later one hits the read-only page. In the other order a write between
            // the two would go unnoticed.
            armed = mem::ww::ww_arm_pages(range.region, range.first, range.count);
            uint64_t now = 0;
            same = texture_storage_hash(*t, &now) && now == r.hash;
        }
        lock.lock();
        it = q.newest.find(t);
        // A newer request may have arrived while the mutex was free. Its entry is then left alone,
        // and that request does its own comparison with its own hash.
        if (it != q.newest.end() && it->second == r.sequence) {
            q.newest.erase(it);
            if (armed && !same) {
                tex_rewritten_before_arm_counter().fetch_add(1);
                // cpu_wrote runs without the queue mutex. busy stays set, so wait_for_write_arms
                // cannot return before the report is made.
                lock.unlock();
                cpu_wrote(t->host_address, t->storage_size);
                lock.lock();
            }
        }
        if (armed) tex_arms_async_counter().fetch_add(1);
        q.busy = false;
        // This may be the last reference, so it is dropped with the mutex free and the texture's
        // release does not run under the queue lock.
        lock.unlock();
        r.texture.reset();
        lock.lock();
        if (q.fifo.empty()) q.idle.notify_all();
    }
}

} // namespace

std::atomic<uint64_t>& tex_arms_async_counter() {
    static std::atomic<uint64_t> c{0};
    return c;
}
std::atomic<uint64_t>& tex_rewritten_before_arm_counter() {
    static std::atomic<uint64_t> c{0};
    return c;
}

bool texture_arm_range(const Texture& t, bool rendered, ArmRange& out) {
    if (!t.write_watched || !t.host_address || !t.storage_size || rendered) return false;
    mem::ww::WatchRegion* w = texture_heap_watch();
    if (!w || t.host_address < w->base) return false;
    const uint64_t first = (t.host_address - w->base) / kPage;
    // Page of the last byte, inclusive. Storage at offset 0x1800 of size 0x1000 ends at 0x27FF, so
    // it spans pages 1 to 2 and the count is 2.
    const uint64_t last = (t.host_address + t.storage_size - 1 - w->base) / kPage;
    if (last >= w->pages) return false; // past the watched region: its protection is not ours to change
    out = {w, first, last - first + 1};
    return true;
}

bool texture_storage_hash(const Texture& t, uint64_t* hash) {
    if (!t.host_address || !t.storage_size) return false;
    *hash = XXH64(reinterpret_cast<const void*>(t.host_address), size_t(t.storage_size), 0);
    return true;
}

void arm_now(Texture* t, bool rendered) {
    ArmRange r;
    if (t && texture_arm_range(*t, rendered, r)) mem::ww::ww_arm_pages(r.region, r.first, r.count);
}

void arm_write_watch(Texture* t, bool rendered, bool deferred, uint64_t content_hash) {
    ArmRange range;
    if (!t || !texture_arm_range(*t, rendered, range)) return;
    if (!deferred) {
        mem::ww::ww_arm_pages(range.region, range.first, range.count);
        return;
    }
    count_once();
    ArmQueue& q = queue();
    std::lock_guard lock(q.mutex);
    // Tested under the queue mutex, so concurrent first requests start only one worker.
    if (!q.started) {
        q.started = true;
        std::thread(worker).detach();
    }
    ArmRequest r;
    r.texture = Ref<Texture>::share(t);
    r.address = t->host_address;
    r.size = t->storage_size;
    r.hash = content_hash;
    r.sequence = ++q.sequence;
    q.newest[t] = r.sequence;
    q.fifo.push_back(std::move(r));
    q.wake.notify_one();
}

void hold_write_arms(bool hold) {
    ArmQueue& q = queue();
    std::lock_guard lock(q.mutex);
    q.held = hold;
    if (!hold) q.wake.notify_one();
}

void wait_for_write_arms() {
    ArmQueue& q = queue();
    std::unique_lock lock(q.mutex);
    // Held requests do not count as pending, otherwise a wait during a hold would not end.
    q.idle.wait(lock, [&] { return (q.fifo.empty() || q.held) && !q.busy; });
}

} // namespace zelk::nvn
