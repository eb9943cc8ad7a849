#pragma once
// The host side of the game's movie::VideoDecoder: the packet queue, the decoded pictures, the
// game's frames and their delivery, the movie clock and the statistics, with one dav1d worker
// thread per decoder (av1_worker.cpp).
#include "media/movie_options.h"

#include <velorecomp/ctx>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct Dav1dPicture;

namespace zelk::kernel {
struct EventState;
}

namespace zelk::media {

inline constexpr uint64_t kVideoDecoderTag = 0x5A454C434D564443ull; // "ZELCMVDC"
inline constexpr int32_t kMimeAv1 = 3;
inline constexpr size_t kMaxFrames = 64;
inline constexpr uint64_t kNoVideoFrame = 123;

// Offsets in the game's movie::VideoFrame.
inline constexpr size_t kFrameBuffer = 8, kFrameLumaBytes = 40, kFrameChromaBytes = 48, kFrameCapacity = 72,
                        kFrameTimestamp = 120, kFrameEnd = 136;

// Bytes a w x h NV12 frame needs: luma, then chroma rows of the even-rounded width.
inline uint64_t nv12_luma_bytes(int w, int h) {
    return static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
}
inline uint64_t nv12_chroma_bytes(int w, int h) {
    return static_cast<uint64_t>((h + 1) / 2) * static_cast<uint64_t>(w + (w & 1));
}
inline uint64_t nv12_frame_bytes(int w, int h) {
    return nv12_luma_bytes(w, h) + nv12_chroma_bytes(w, h);
}

struct VideoPacket {
    std::vector<uint8_t> bytes;
    int64_t timestamp = 0;
    bool end_of_stream = false;
};

// One entry of the decoded queue: a dav1d picture (owned) or the end-of-stream marker.
struct Av1Session;

struct DecodedPicture {
    std::unique_ptr<Dav1dPicture, void (*)(Dav1dPicture*)> picture{nullptr, nullptr};
    bool has_picture = false;
    int32_t width = 0;
    int32_t height = 0;
    int64_t timestamp = 0;
    bool end_marker = false;
};

struct PendingRelease {
    uint64_t frame;
    uint64_t serial;
};

class HostVideoDecoder {
  public:
    HostVideoDecoder(int32_t mime, int32_t output_format, int32_t mode);
    ~HostVideoDecoder();
    HostVideoDecoder(const HostVideoDecoder&) = delete;
    HostVideoDecoder& operator=(const HostVideoDecoder&) = delete;

    void start_worker();
    void stop();

    void configure(int32_t width, int32_t height, int32_t standard, int32_t range, int32_t transfer,
                   const uint8_t* config, size_t config_size);
    void register_frames(const uint64_t* frames, int count);
    void start();
    void decode_async(const uint8_t* data, uint64_t size, int64_t timestamp, uint32_t flags);
    // A ready frame (0 when none) and its position among the registered ones (-1 when absent).
    uint64_t acquire(int* index);
    void release(uint64_t frame);
    void flush();
    void write_stats_line();

    void properties(int32_t* w, int32_t* h, int32_t* standard, int32_t* range, int32_t* transfer);
    // The NV12 bytes a frame of the configured size needs.
    uint64_t frame_bytes() const;

    const std::shared_ptr<kernel::EventState>& input_ready() const { return input_ready_; }
    const std::shared_ptr<kernel::EventState>& output_ready() const { return output_ready_; }
    uint8_t* event_area(int which) { return event_areas_[which]; }

    // Figures for tests and the statistics line.
    size_t decoded_count();
    size_t ready_count();
    size_t pending_release_count();
    uint64_t skipped_here();

    const int32_t mime_type;
    const int32_t output_format;
    const int32_t codec_mode;

  private:
    friend struct Av1Session;
    enum class Limit { kOne, kAll };

    void signal_input_if_room_locked();
    void signal_output();
    void reclaim_locked();
    void deliver_locked(std::unique_lock<std::mutex>& lock, Limit limit, bool wait);
    bool apply_movie_clock_locked();
    void detect_unit_locked(int64_t ts);
    void update_cushion_locked();
    void clear_queues_locked();
    void reset_free_frames_locked();
    bool is_registered(uint64_t frame) const;
    void worker_body();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable delivered_;

    int32_t width_ = 1920, height_ = 1080, standard_ = 0, range_ = 0, transfer_ = 0;
    std::vector<uint8_t> codec_config_;
    std::deque<VideoPacket> packets_;
    std::deque<DecodedPicture> decoded_;
    std::vector<uint64_t> registered_;
    std::vector<uint64_t> free_frames_; // a stack: back() is used first
    std::deque<uint64_t> ready_frames_;
    std::deque<PendingRelease> pending_release_;
    bool stopping_ = false, delivering_ = false, ended_ = false;
    uint64_t generation_ = 0;
    uint64_t packets_in_ = 0, pictures_ = 0, acquired_since_register_ = 0;
    int64_t min_cushion_ = -1;
    bool clock_started_ = false;
    int64_t clock_base_ts_ = 0, last_delivered_ts_ = 0, previous_ts_ = 0;
    double clock_base_time_ = 0.0, seconds_per_unit_ = 0.0;
    uint64_t skipped_here_ = 0;
    bool size_warned_ = false, format_warned_ = false, mime_warned_ = false, decode_warned_ = false;
    bool skip_message_pending_ = true; // movies = skip: the next DecodeAsync ends the movie

    std::shared_ptr<kernel::EventState> input_ready_, output_ready_;
    alignas(16) uint8_t event_areas_[3][256] = {};
    std::thread worker_;
};

// Writes height rows of width luma bytes, then (height + 1) / 2 rows of (width + 1) / 2 U,V
// pairs directly behind them.
void copy_picture_to_nv12(uint8_t* dst, int width, int height, const uint8_t* y, ptrdiff_t y_stride,
                          const uint8_t* u, const uint8_t* v, ptrdiff_t uv_stride);

// Process-wide statistics.
struct VideoDecoderStats {
    std::atomic<uint64_t> packets{0}, pictures{0}, acquired{0}, released{0}, misses{0}, skipped{0};
    std::atomic<uint64_t> decode_us_total{0}, decode_us_slowest{0}, decode_count{0};
    std::atomic<uint64_t> last_line_ns{0};
    std::atomic<uint32_t> skip_messages{0};
};
VideoDecoderStats& video_decoder_stats();
// The statistics line of an acquire on a bad object (per-decoder figures 0).
void write_idle_stats_line();

// The dav1d thread count and frame delay as the version line states them.
int derived_frame_delay(int threads, int max_frame_delay);

} // namespace zelk::media
