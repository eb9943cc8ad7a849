#pragma once
// The host side of the game's movie::Decoder: the samples were decoded by the extractor's
// reader already, so the decoder keeps the game's input/output index protocol and copies the
// NV12 picture or blocks of 16-bit PCM into the game's buffers, on the calling thread.
#include "media/movie_extractor.h"

#include <deque>
#include <mutex>
#include <vector>

namespace zelk::media {

class MovieDecoder {
  public:
    MovieDecoder(int32_t type, int32_t output_format, int32_t mode);
    ~MovieDecoder();

    const char* kind() const { return is_video_ ? "video" : "audio"; }
    void configure(const MediaStore& in);
    void output_buffer_size(int32_t* size, int32_t* count) const;
    void output_format(MediaStore& out) const;
    void start();
    void stop();
    uint64_t acquire_input(int32_t* index, int32_t* free_count);
    // The 64 bytes of input buffer `index` (null: out of range).
    uint8_t* input_buffer(int32_t index);
    uint64_t send_input(int32_t index, int32_t size, int64_t time_us, uint32_t flags);
    uint64_t acquire_output(int32_t* index, int64_t* time_us, uint32_t* flags, int32_t* ready_count);
    // Copies the held slot into dst; *copied the bytes, *time_us and *flags the slot's.
    uint64_t get_output(int32_t index, uint8_t* dst, uint64_t capacity, uint32_t* copied, int64_t* time_us,
                        uint32_t* flags);
    uint64_t release_output(int32_t index);
    size_t queued_work();

  private:
    struct Work {
        SampleRef sample;
        uint32_t byte_offset = 0, remaining = 0;
        int64_t time_us = 0;
        uint32_t flags = 0;
        int32_t input_index = 0;
    };
    struct Slot {
        int32_t state = 0; // 0 free, 1 ready, 2 held by the game
        SampleRef sample;
        uint32_t byte_offset = 0, length = 0;
        int64_t time_us = 0;
        uint32_t flags = 0;
    };
    void reset_locked();
    void dispatch_locked();
    uint32_t copy_video(const Slot& s, uint8_t* dst, uint64_t capacity);
    uint32_t copy_audio(const Slot& s, uint8_t* dst, uint64_t capacity);

    const int32_t type_;
    const bool is_video_;
    int32_t width_ = 0, height_ = 0, sample_rate_ = 0, channels_ = 0, colour_space_ = 2;
    static constexpr int32_t kInputs = 8;
    uint8_t input_memory_[1024] = {};
    uint8_t input_state_[kInputs] = {};
    std::deque<int32_t> free_inputs_;
    std::deque<Work> work_;
    std::vector<Slot> outputs_;
    std::deque<int32_t> ready_;
    bool started_ = false;
    uint64_t inputs_ = 0, copied_ = 0, refused_ = 0;
    bool token_warned_ = false, size_warned_ = false;
    std::mutex mutex_;
};

const char* decoder_type_name(int32_t type);

} // namespace zelk::media
