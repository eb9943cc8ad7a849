#pragma once
// The device sink's submission contract as a table: a write goes out in chunks of at most 1024
// frames, at most 64 chunks are in flight, and none is submitted while more than 59 are queued.
// A chunk is queued until the play position passes its end.
#include <algorithm>
#include <array>
#include <cstdint>

namespace zelk::audio {

class ChunkTable {
  public:
    static constexpr uint32_t kChunks = 64;
    static constexpr uint32_t kChunkFrames = 1024;
    static constexpr uint32_t kMaxQueuedToSubmit = 59;

    void reset() {
        head_ = count_ = 0;
        submitted_ = 0;
    }
    // Forgets the chunks that played out by `played` frames since the open.
    void retire(uint64_t played) {
        while (count_ && ends_[head_] <= played) {
            head_ = (head_ + 1) % kChunks;
            --count_;
        }
    }
    uint32_t queued() const { return count_; }
    uint64_t submitted() const { return submitted_; }
    // Frames of the next chunk of a write with `left` frames when the server has room for
    // `room` frames; 0 when nothing may be submitted now.
    uint32_t next_chunk(uint32_t left, uint32_t room) const {
        if (count_ > kMaxQueuedToSubmit || count_ == kChunks) return 0;
        return std::min({kChunkFrames, left, room});
    }
    void push(uint32_t frames) {
        submitted_ += frames;
        ends_[(head_ + count_) % kChunks] = submitted_;
        ++count_;
    }

  private:
    std::array<uint64_t, kChunks> ends_{};
    uint32_t head_ = 0, count_ = 0;
    uint64_t submitted_ = 0;
};

} // namespace zelk::audio
