#pragma once
// The astcenc decoder contexts of the CPU transcoder. A context costs megabytes of RAM (its block
// tables) and up to 30 ms to make, so idle ones are kept for the next image of the same profile
// and block size, but only up to a budget of the RAM they fill: the least recently used go
// first. One context serves every thread of one image (astcenc splits the image's blocks among
// them).
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

struct astcenc_context;

namespace zelk::nvn {

class AstcContextPool {
  public:
    // budget: the RAM contexts may fill (those in use first); threads: the most threads one image
    // uses (a thread slot costs address space, no RAM).
    AstcContextPool(uint64_t budget, unsigned threads) : budget_(budget), threads_(threads) {}
    ~AstcContextPool();
    AstcContextPool(const AstcContextPool&) = delete;
    AstcContextPool& operator=(const AstcContextPool&) = delete;

    struct Lease {
        astcenc_context* context = nullptr;
        uint32_t key = 0;
        uint64_t bytes = 0;
        unsigned threads = 0; // the thread indexes it takes
    };
    // A context for (sRGB, block width, block height), idle or new; a null context when astcenc
    // refuses the configuration or cannot make one.
    Lease take(bool srgb, uint32_t block_width, uint32_t block_height);
    // Back to the pool after an image (reset for the next); the oldest idle ones beyond the
    // budget are freed.
    void give(const Lease& lease);

    uint64_t idle_bytes() const;
    uint64_t busy_bytes() const;
    size_t idle_count() const;
    uint64_t made() const;

  private:
    // Takes the oldest idle contexts beyond the budget off the pool, to be freed by the caller
    // outside the pool's mutex.
    std::vector<astcenc_context*> trim_locked();
    mutable std::mutex mutex_;
    std::list<Lease> idle_; // most recently used first
    uint64_t budget_;
    unsigned threads_;
    uint64_t idle_bytes_ = 0, busy_bytes_ = 0, made_ = 0;
};

// The process's pool (64 MiB of RAM, threads for every processor).
AstcContextPool& astc_context_pool();

} // namespace zelk::nvn
