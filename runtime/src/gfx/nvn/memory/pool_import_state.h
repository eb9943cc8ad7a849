#pragma once
// The process-wide state of the pool import, shared by its files: the plan set, the slab map,
// the copy set, the dummy buffer, the worker and the log limiters.
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_pools.h"
#include "gfx/nvn/memory/pool_import.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zelk::nvn {

struct AddressHash {
    size_t operator()(uint64_t v) const {
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < 8; ++i)
            h = (h ^ ((v >> (8 * i)) & 0xFF)) * 1099511628211ull;
        return static_cast<size_t>(h);
    }
};

struct SlabEntry {
    PoolChunk* raw = nullptr;
    std::weak_ptr<PoolChunk> weak;
};

struct ImportState {
    std::mutex plan_mutex;
    std::unordered_set<PoolGpu*> plans;

    std::mutex slab_mutex;
    std::unordered_map<uint64_t, SlabEntry, AddressHash> slabs;
    std::unordered_set<uint64_t, AddressHash> failed_slabs;

    std::mutex copy_mutex;
    std::unordered_set<PoolChunk*> copies;
    std::atomic<bool> copies_exist{false};
    std::atomic<bool> copy_filled{false};

    std::mutex dummy_mutex;
    std::unordered_set<uint64_t> dummy_pages;
    std::once_flag* dummy_once = new std::once_flag;
    gfx::Buffer dummy;
    std::atomic<VkBuffer> dummy_handle{VK_NULL_HANDLE}; // published once made

    std::mutex worker_mutex;
    std::condition_variable worker_cv;
    std::deque<nvn::Ref<nvn::MemoryPool>> queue;
    bool stop = false;
    bool started = false;
    std::thread worker;

    std::atomic<uint64_t> imports{0}, dummy_binds{0};
    std::atomic<uint32_t> headroom_log{0}, import_error_log{0}, fallback_log{0};
    std::atomic<bool> injected{false};
};

ImportState& import_state();
gfx::Device* import_device();
// The first 16 occurrences, then every one whose count is 15 modulo 256.
bool rate_limited(std::atomic<uint32_t>& counter);
uint32_t current_present();
// Copies the guest bytes into the snapshot and the mapped copy and flushes it.
void fill_copy(PoolChunk& chunk);
void add_to_copy_set(PoolChunk& chunk);

} // namespace zelk::nvn
