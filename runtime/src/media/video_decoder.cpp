// movie::VideoDecoder on the host: queues, frame lists, delivery into the game's frames, the
// movie clock and the statistics line. The dav1d side is in av1_worker.cpp.
#include "media/video_decoder.h"

#include "core/log.h"
#include "core/metrics.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/gpu_state.h"
#include "kernel/handle_table.h"
#include "kernel/kobject.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cstring>
#include <emmintrin.h>

namespace zelk::media {
namespace {

// Input is signalled while at most this many packets are queued, so the packet sent in answer can
// be the sixteenth.
constexpr size_t kPacketRoom = 15;

// Frames are plain addresses in the game's memory. Copying through memcpy avoids any demand on the
// alignment of the field.
template <typename T> T read_field(uint64_t frame, size_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(frame) + offset, sizeof v);
    return v;
}
template <typename T> void write_field(uint64_t frame, size_t offset, T v) {
    std::memcpy(reinterpret_cast<uint8_t*>(frame) + offset, &v, sizeof v);
}

double steady_seconds() {
    return static_cast<double>(now_ns()) * 1e-9;
}

// True when the GPU has finished the work submitted up to serial (0 always counts; without a
// back end nothing can still be reading the frame).
bool serial_passed(uint64_t serial) {
    return serial == 0 || !nvn::gpu_ctx() || nvn::completed_serial_or_zero() >= serial;
}

// Release tags a frame with this serial: work submitted up to now may still read the frame, and
// later work is not covered.
uint64_t last_submitted_serial() {
    return nvn::last_assigned_serial();
}

struct UnitRow {
    int64_t low, high;
    const char* name;
    double seconds;
};
// Each row spans picture spacings of 2 to 200 ms in its own unit, and the ranges do not overlap.
// At 30 pictures a second the spacing is about 33333 in us, 33333333 in ns or 33 in ms, so one row
// matches.
constexpr UnitRow kUnits[] = {
    {2000, 200000, "us", 1e-6}, {2000000, 200000000, "ns", 1e-9}, {2, 200, "ms", 1e-3}};

} // namespace

// One set of counters serves every decoder in the process, hence the atomic updates made by the
// callers.
VideoDecoderStats& video_decoder_stats() {
    static VideoDecoderStats s;
    return s;
}

// Writes luma rows packed at exactly width bytes, then interleaved chroma right behind them.
// Source strides may be larger than the rows; the destination has no padding.
void copy_picture_to_nv12(uint8_t* dst, int width, int height, const uint8_t* y, ptrdiff_t y_stride,
                          const uint8_t* u, const uint8_t* v, ptrdiff_t uv_stride) {
    const size_t w = static_cast<size_t>(width);
    if (y_stride == width) {
        std::memcpy(dst, y, w * static_cast<size_t>(height));
    } else {
        for (int row = 0; row < height; ++row)
            std::memcpy(dst + row * w, y + row * y_stride, w);
    }
    uint8_t* uv = dst + w * static_cast<size_t>(height);
    // Both chroma dimensions round up. A 5x5 picture has 25 luma bytes followed by 3 rows of 3
    // pairs, 18 bytes.
    const int pairs = (width + 1) / 2;
    const int rows = (height + 1) / 2;
    for (int row = 0; row < rows; ++row) {
        const uint8_t* su = u + row * uv_stride;
        const uint8_t* sv = v + row * uv_stride;
        uint8_t* d = uv + static_cast<size_t>(row) * static_cast<size_t>(pairs) * 2;
        int i = 0;
        // Sixteen pairs at a time: two byte unpacks of sixteen U and sixteen V bytes.
        for (; i + 16 <= pairs; i += 16) {
            const __m128i cu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(su + i));
            const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sv + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), _mm_unpacklo_epi8(cu, cv));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i + 16), _mm_unpackhi_epi8(cu, cv));
        }
        // The remaining pairs, fewer than sixteen, go one by one, so neither the loads nor the
        // stores run past the end of a row.
        for (; i < pairs; ++i) {
            d[2 * i] = su[i];
            d[2 * i + 1] = sv[i];
        }
    }
}

HostVideoDecoder::HostVideoDecoder(int32_t mime, int32_t format, int32_t mode)
    : mime_type(mime), output_format(format), codec_mode(mode), input_ready_(kernel::make_event_state(false)),
      output_ready_(kernel::make_event_state(false)) {}

HostVideoDecoder::~HostVideoDecoder() {
    stop();
}

uint64_t HostVideoDecoder::frame_bytes() const {
    return nv12_frame_bytes(width_, height_);
}

void HostVideoDecoder::configure(int32_t width, int32_t height, int32_t standard, int32_t range,
                                 int32_t transfer, const uint8_t* config, size_t config_size) {
    std::lock_guard<std::mutex> lock(mutex_);
    width_ = width;
    height_ = height;
    standard_ = standard;
    range_ = range;
    transfer_ = transfer;
    // A null config counts as empty whatever size is passed.
    codec_config_.assign(config, config + (config ? config_size : 0));
    log_message(
        LOG_INFO, "movie",
        "VideoDecoder: %dx%d, colour standard %d range %d transfer %d, %zu bytes of codec configuration",
        width, height, standard, range, transfer, codec_config_.size());
}

void HostVideoDecoder::signal_output() {
    kernel::signal_event_state(output_ready_);
}

// Asks the game for another packet if neither the compressed queue nor the decoded queue is full.
// After an end of stream it stays quiet until a flush clears ended_. The caller holds mutex_.
void HostVideoDecoder::signal_input_if_room_locked() {
    if (!ended_ && !stopping_ && packets_.size() <= kPacketRoom &&
        static_cast<int64_t>(decoded_.size()) < video_decoder_options().decode_ahead)
        kernel::signal_event_state(input_ready_);
}

bool HostVideoDecoder::is_registered(uint64_t frame) const {
    return std::find(registered_.begin(), registered_.end(), frame) != registered_.end();
}

// The list is used as a stack taken from the back, so it is filled in reverse: with A, B, C
// registered it holds C, B, A and A is handed out first.
void HostVideoDecoder::reset_free_frames_locked() {
    free_frames_.assign(registered_.rbegin(), registered_.rend());
}

void HostVideoDecoder::register_frames(const uint64_t* frames, int count) {
    if (count <= 0 || !frames) return;
    if (static_cast<size_t>(count) > kMaxFrames) {
        log_message(LOG_WARN, "movie", "%d frames registered, %zu used", count, kMaxFrames);
        count = static_cast<int>(kMaxFrames);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A running delivery writes into its frame without holding mutex_, so the lists may change
    // only once it has finished. Otherwise an old frame could enter the new ready queue.
    delivered_.wait(lock, [&] { return !delivering_; });
    ready_frames_.clear();
    pending_release_.clear();
    acquired_since_register_ = 0;
    registered_.assign(frames, frames + count);
    reset_free_frames_locked();
    // Pictures decoded before the game supplied frames are moved into the new ones at once, as
    // many as fit.
    deliver_locked(lock, Limit::kAll, true);
    if (video_decoder_options().log)
        log_message(LOG_INFO, "movie", "VideoDecoder: %d frames registered", count);
}

void HostVideoDecoder::start() {
    kernel::signal_event_state(input_ready_);
}

void HostVideoDecoder::decode_async(const uint8_t* data, uint64_t size, int64_t timestamp, uint32_t flags) {
    const VideoDecoderOptions& o = video_decoder_options();
    std::unique_lock<std::mutex> lock(mutex_);
    // In skip mode the first packet after a flush is replaced by an end marker and the following
    // ones are swallowed. Input is signalled regardless of room, because swallowed packets do not
    // fill the queue.
    if (o.skip) {
        if (skip_message_pending_) {
            skip_message_pending_ = false;
            packets_.push_back(VideoPacket{{}, timestamp, true});
            ended_ = true;
            if (video_decoder_stats().skip_messages.fetch_add(1) < 16)
                log_message(LOG_INFO, "movie", "[media] movies = skip: a movie ended at its first packet");
        }
        kernel::signal_event_state(input_ready_);
        lock.unlock();
        work_.notify_all();
        return;
    }
    const bool end = (flags & 8) != 0;
    if (size && data) {
        // The data is copied, so the caller may reuse its buffer as soon as the call returns.
        packets_.push_back(VideoPacket{std::vector<uint8_t>(data, data + size), timestamp, false});
        ++packets_in_;
        video_decoder_stats().packets.fetch_add(1, std::memory_order_relaxed);
    }
    // An end flag on a packet with data queues two entries, the data first and then an empty end
    // marker with the same timestamp.
    if (end) {
        packets_.push_back(VideoPacket{{}, timestamp, true});
        ended_ = true;
    }
    signal_input_if_room_locked();
    // Tops up with one frame when the game has none waiting. Passing false for wait means that
    // this call does not block behind another thread's delivery.
    if (ready_frames_.empty() && !decoded_.empty() && (!free_frames_.empty() || !pending_release_.empty()))
        deliver_locked(lock, Limit::kOne, false);
    if (o.log)
        log_message(LOG_INFO, "movie",
                    "DecodeAsync: %llu bytes at %lld%s; queued %zu, decoded %zu, ready %zu, free %zu",
                    static_cast<unsigned long long>(size), static_cast<long long>(timestamp),
                    end ? " (end of stream)" : "", packets_.size(), decoded_.size(), ready_frames_.size(),
                    free_frames_.size());
    // The lock is dropped before the notify so that a woken worker does not immediately block on
    // it.
    lock.unlock();
    work_.notify_all();
}

// Returns the oldest ready frame, or 0 with index -1 when there is none. It first tries to deliver
// one itself, waiting for a delivery in progress, so a picture that is decoded and has a free
// frame is not reported as a miss.
uint64_t HostVideoDecoder::acquire(int* index) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (ready_frames_.empty()) deliver_locked(lock, Limit::kOne, true);
    if (ready_frames_.empty()) {
        video_decoder_stats().misses.fetch_add(1, std::memory_order_relaxed);
        if (index) *index = -1;
        return 0;
    }
    uint64_t frame = ready_frames_.front();
    ready_frames_.pop_front();
    ++acquired_since_register_;
    // The event is raised again for the frames still queued behind this one.
    if (!ready_frames_.empty()) signal_output();
    if (index) {
        auto it = std::find(registered_.begin(), registered_.end(), frame);
        *index = it == registered_.end() ? -1 : static_cast<int>(it - registered_.begin());
    }
    bool wake = !decoded_.empty() && (!free_frames_.empty() || !pending_release_.empty());
    lock.unlock();
    if (wake) work_.notify_all();
    return frame;
}

// A released frame does not become free at once, because the GPU may still be reading it. It waits
// in pending_release_ with the latest serial until reclaim_locked sees that serial completed.
// Frames that are unregistered, already free or already waiting are not queued a second time, so
// one frame cannot be handed out twice.
void HostVideoDecoder::release(uint64_t frame) {
    const VideoDecoderOptions& o = video_decoder_options();
    std::unique_lock<std::mutex> lock(mutex_);
    video_decoder_stats().released.fetch_add(1, std::memory_order_relaxed);
    const char* note = "";
    bool registered = is_registered(frame);
    bool is_free = std::find(free_frames_.begin(), free_frames_.end(), frame) != free_frames_.end();
    bool waiting = std::any_of(pending_release_.begin(), pending_release_.end(),
                               [&](const PendingRelease& p) { return p.frame == frame; });
    if (!registered)
        note = " (not registered)";
    else if (is_free)
        note = " (already free)";
    else if (!waiting && pending_release_.size() + free_frames_.size() < kMaxFrames)
        pending_release_.push_back(PendingRelease{frame, last_submitted_serial()});
    if (o.log)
        log_message(LOG_INFO, "movie",
                    "ReleaseVideoFrame: %llx%s; queued %zu, decoded %zu, ready %zu, free %zu",
                    static_cast<unsigned long long>(frame), note, packets_.size(), decoded_.size(),
                    ready_frames_.size(), free_frames_.size());
    if (ready_frames_.empty() && !decoded_.empty()) deliver_locked(lock, Limit::kOne, false);
    lock.unlock();
    work_.notify_all();
}

void HostVideoDecoder::clear_queues_locked() {
    packets_.clear();
    decoded_.clear();
    ready_frames_.clear();
    pending_release_.clear();
}

void HostVideoDecoder::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The generation changes before the wait, so a delivery in progress notices it when it takes
    // the lock again and drops its stale picture. The wait then lets the lists be rebuilt with
    // nobody writing to a frame.
    ++generation_;
    delivered_.wait(lock, [&] { return !delivering_; });
    ended_ = false;
    clock_started_ = false;
    // Zero means no earlier picture, so the jump across a flush is not measured as a spacing. A
    // unit already detected is kept.
    previous_ts_ = 0;
    acquired_since_register_ = 0;
    min_cushion_ = -1;
    skip_message_pending_ = true;
    clear_queues_locked();
    reset_free_frames_locked();
    lock.unlock();
    work_.notify_all();
    if (video_decoder_options().log) log_message(LOG_INFO, "movie", "VideoDecoder flushed");
    kernel::signal_event_state(input_ready_);
}

void HostVideoDecoder::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both values change under the lock, so a waiting thread cannot miss them between its
        // check and its sleep.
        stopping_ = true;
        ++generation_;
    }
    work_.notify_all();
    // The join happens without mutex_, since a worker that needs the lock to finish would
    // otherwise deadlock. A repeated call finds no thread to join.
    if (worker_.joinable()) worker_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // A delivery can also run on a thread that called acquire, release or another entry point, so
    // joining the worker alone is not enough before the lists are emptied.
    delivered_.wait(lock, [&] { return !delivering_; });
    clear_queues_locked();
    free_frames_.clear();
    registered_.clear();
}

// Frames are checked in release order and the loop stops at the first serial that has not
// completed; the ones behind it were tagged no earlier. The caller holds mutex_.
void HostVideoDecoder::reclaim_locked() {
    while (!pending_release_.empty() && serial_passed(pending_release_.front().serial)) {
        free_frames_.push_back(pending_release_.front().frame);
        pending_release_.pop_front();
    }
}

// Tracks the lowest number of decoded entries since the last statistics line. A negative value
// means nothing has been measured yet, and nothing is counted before the first picture.
void HostVideoDecoder::update_cushion_locked() {
    if (pictures_ == 0) return;
    int64_t n = static_cast<int64_t>(decoded_.size());
    if (min_cushion_ < 0 || n < min_cushion_) min_cushion_ = n;
}

void HostVideoDecoder::detect_unit_locked(int64_t ts) {
    // Works out the timestamp unit from two rising timestamps and then keeps it. For example 33333
    // followed by 66666 gives a spacing of 33333, which falls in the microsecond row. A previous
    // timestamp of 0 cannot be told from none, so that pair is passed over.
    if (seconds_per_unit_ == 0.0 && previous_ts_ != 0 && previous_ts_ < ts) {
        int64_t d = ts - previous_ts_;
        for (const UnitRow& u : kUnits)
            if (d >= u.low && d <= u.high) {
                seconds_per_unit_ = u.seconds;
                log_message(LOG_INFO, "movie", "movie clock: timestamps in %s (picture spacing %lld)", u.name,
                            static_cast<long long>(d));
                break;
            }
    }
    previous_ts_ = ts;
}

// Drops late pictures; true when something is still decoded.
bool HostVideoDecoder::apply_movie_clock_locked() {
    // The clock stays out of the way until the unit is known and the game has acquired as many
    // frames as it registered, so filling the initial set of frames does not count as playback.
    if (!video_decoder_options().movie_clock || seconds_per_unit_ == 0.0 || decoded_.empty() ||
        !decoded_.front().has_picture || acquired_since_register_ < registered_.size())
        return !decoded_.empty();
    const double now = steady_seconds();
    auto due = [&](int64_t t) {
        return static_cast<double>(t - clock_base_ts_) * seconds_per_unit_ + clock_base_time_;
    };
    const int64_t first = decoded_.front().timestamp;
    // The clock starts afresh at the front picture on first use, when timestamps jump back, or
    // when the picture is over a second late. After a long pause the movie thus resumes where it
    // was instead of dropping everything it missed.
    if (!clock_started_ || first < last_delivered_ts_ || now > due(first) + 1.0) {
        clock_started_ = true;
        clock_base_ts_ = first;
        clock_base_time_ = now;
        return true;
    }
    // The front picture is dropped when its successor is itself at least 50 ms overdue. With base
    // timestamp 0 at time 10.0, a successor at 66666 us is due at 10.067, so the front goes from
    // 10.117 on. The last decoded entry and a picture directly before an end marker are kept.
    while (decoded_.size() >= 2 && decoded_[1].has_picture && now - 0.05 >= due(decoded_[1].timestamp)) {
        decoded_.pop_front();
        video_decoder_stats().skipped.fetch_add(1, std::memory_order_relaxed);
        if (skipped_here_++ == 0)
            log_message(
                LOG_INFO, "movie",
                "movie clock: late pictures skipped to keep the movie in time (the game shows fewer pictures "
                "a second than the movie has)");
    }
    return !decoded_.empty();
}

// Moves decoded entries into free frames and queues them as ready. The lock is held on entry and
// return but released during each copy, so delivering_ marks the single thread allowed to deliver.
// With wait false a second caller leaves at once; with wait true it takes its turn.
void HostVideoDecoder::deliver_locked(std::unique_lock<std::mutex>& lock, Limit limit, bool wait) {
    if (delivering_) {
        if (!wait) return;
        delivered_.wait(lock, [&] { return !delivering_; });
    }
    // Checked after the wait, since the other delivery or a stop may have emptied the queues
    // meanwhile.
    if (stopping_ || decoded_.empty()) return;
    reclaim_locked();
    if (free_frames_.empty()) return;
    delivering_ = true;
    size_t made_ready = 0, taken = 0;
    const size_t skipped_before = skipped_here_;
    while (limit == Limit::kAll || taken == 0) {
        reclaim_locked();
        if (stopping_ || decoded_.empty() || free_frames_.empty()) break;
        if (!apply_movie_clock_locked()) break;
        DecodedPicture entry = std::move(decoded_.front());
        decoded_.pop_front();
        ++taken;
        if (entry.has_picture) {
            detect_unit_locked(entry.timestamp);
            last_delivered_ts_ = entry.timestamp;
        }
        update_cushion_locked();
        uint64_t frame = free_frames_.back();
        free_frames_.pop_back();
        // Remembered before unlocking, to tell afterwards whether a flush came during the copy.
        const uint64_t generation = generation_;
        const int w = entry.width, h = entry.height;
        // Copying a whole picture takes time; without the lock other threads can go on queuing
        // packets and decoding.
        lock.unlock();
        uint64_t luma = 0, chroma = 0;
        if (entry.has_picture) {
            uint64_t buffer = read_field<uint64_t>(frame, kFrameBuffer);
            uint64_t capacity = read_field<uint64_t>(frame, kFrameCapacity);
            // The buffer is checked against this picture's own size, which may differ from the
            // configured one. If it does not fit, both byte counts stay 0, but the frame still
            // goes out with its timestamp.
            if (buffer && capacity >= nv12_frame_bytes(w, h)) {
                const Dav1dPicture* p = entry.picture.get();
                copy_picture_to_nv12(reinterpret_cast<uint8_t*>(buffer), w, h,
                                     static_cast<const uint8_t*>(p->data[0]), p->stride[0],
                                     static_cast<const uint8_t*>(p->data[1]),
                                     static_cast<const uint8_t*>(p->data[2]), p->stride[1]);
                luma = nv12_luma_bytes(w, h);
                chroma = nv12_chroma_bytes(w, h);
                media_counters().add(kVideoFramesCopied);
            } else if (!size_warned_) {
                size_warned_ = true; // only this thread delivers now (delivering_ is set)
                log_message(LOG_WARN, "movie",
                            "a %ux%u picture (%llu bytes) does not fit its frame's %llu-byte buffer: frames "
                            "left empty",
                            static_cast<unsigned>(w), static_cast<unsigned>(h),
                            static_cast<unsigned long long>(nv12_frame_bytes(w, h)),
                            static_cast<unsigned long long>(capacity));
            }
        }
        write_field<uint64_t>(frame, kFrameLumaBytes, luma);
        write_field<uint64_t>(frame, kFrameChromaBytes, chroma);
        write_field<int64_t>(frame, kFrameTimestamp, entry.timestamp);
        // An end marker also uses up a frame: it has no picture bytes and tells the game that the
        // stream is over.
        write_field<uint8_t>(frame, kFrameEnd, entry.end_marker ? 1 : 0);
        // The picture reference is given up before locking again, so any freeing happens outside
        // the lock.
        entry.picture.reset();
        lock.lock();
        // The frame is left out of the ready queue after a flush or stop; those calls wait for
        // delivering_ to clear and then rebuild or empty the frame lists.
        if (stopping_ || generation != generation_) break;
        ready_frames_.push_back(frame);
        ++made_ready;
    }
    delivering_ = false;
    delivered_.notify_all();
    if (made_ready) signal_output();
    // Dropped pictures make room in decoded_ just as delivered ones do, so either is a reason to
    // ask for input and wake the worker.
    if (taken || skipped_here_ != skipped_before) {
        signal_input_if_room_locked();
        work_.notify_all();
    }
}

size_t HostVideoDecoder::decoded_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decoded_.size();
}
size_t HostVideoDecoder::ready_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_frames_.size();
}
size_t HostVideoDecoder::pending_release_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_release_.size();
}
uint64_t HostVideoDecoder::skipped_here() {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_here_;
}

void HostVideoDecoder::properties(int32_t* w, int32_t* h, int32_t* standard, int32_t* range,
                                  int32_t* transfer) {
    std::lock_guard<std::mutex> lock(mutex_);
    *w = width_;
    *h = height_;
    *standard = standard_;
    *range = range_;
    *transfer = transfer_;
}

namespace {

// At most one line every 5 s process-wide, the first at once.
bool stats_line_due() {
    VideoDecoderStats& s = video_decoder_stats();
    const uint64_t now = now_ns();
    uint64_t last = s.last_line_ns.load(std::memory_order_relaxed);
    if (last != 0 && now - last < 5000000000ull) return false;
    // When several threads find the interval over at the same moment, the exchange lets one of
    // them write the line.
    return s.last_line_ns.compare_exchange_strong(last, now);
}

// The totals are process-wide, while the queue sizes come from the calling decoder. Times are kept
// in microseconds, so 30000 over 10 packets prints as 3.00 ms; a count of 0 prints 0 instead of
// dividing.
void log_stats_line(size_t cushion, size_t min_cushion, size_t queued, size_t ready, size_t pending) {
    VideoDecoderStats& s = video_decoder_stats();
    const uint64_t count = s.decode_count.load();
    log_message(
        LOG_INFO, "movie",
        "stats: packets %llu, pictures %llu, frames acquired %llu, released %llu, misses %llu, skipped %llu; "
        "decode %.2f ms per packet (slowest %.1f) over %llu; cushion %zu (min %zu), queued %zu, ready %zu, "
        "gpu-pending %zu",
        static_cast<unsigned long long>(s.packets.load()), static_cast<unsigned long long>(s.pictures.load()),
        static_cast<unsigned long long>(s.acquired.load()),
        static_cast<unsigned long long>(s.released.load()), static_cast<unsigned long long>(s.misses.load()),
        static_cast<unsigned long long>(s.skipped.load()),
        count ? static_cast<double>(s.decode_us_total.load()) / 1000.0 / static_cast<double>(count) : 0.0,
        static_cast<double>(s.decode_us_slowest.load()) / 1000.0, static_cast<unsigned long long>(count),
        cushion, min_cushion, queued, ready, pending);
}

} // namespace

// Without a decoder to ask, the queue figures are zero, and the shared interval still applies.
void write_idle_stats_line() {
    if (stats_line_due()) log_stats_line(0, 0, 0, 0, 0);
}

void HostVideoDecoder::write_stats_line() {
    if (!stats_line_due()) return;
    size_t cushion, min_cushion, queued, ready, pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cushion = decoded_.size();
        min_cushion = min_cushion_ < 0 ? cushion : static_cast<size_t>(min_cushion_);
        // The minimum restarts from the present level, so each line reports the low point since
        // the one before. Logging follows after the lock is released.
        min_cushion_ = static_cast<int64_t>(cushion);
        queued = packets_.size();
        ready = ready_frames_.size();
        pending = pending_release_.size();
    }
    log_stats_line(cushion, min_cushion, queued, ready, pending);
}

} // namespace zelk::media
