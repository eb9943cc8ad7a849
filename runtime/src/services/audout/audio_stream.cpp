/*
 * Plays or fills the buffers a game queues on a stream and gives them back at the pace of real
 * audio. append puts a buffer in queue_, the feeder thread submits it and, once its time has
 * passed, moves its tag to released_, and collect hands the tags to the game. command_mutex_
 * serialises start, stop and close and is taken before state_mutex_, which guards the queues and
 * counters. generation_ changes on stop and on flush, so the feeder can tell that the queue was
 * emptied while it had the lock released.
 */
#include "services/audout/audio_stream.h"

#include "audio/audio_threads.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "platform/thread_info.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace zelk::services::audout {
namespace {

// One gauge for all streams together, so each stream must take its own share back out, as the
// destructor does.
GaugeCounter& queued_gauge() {
    static GaugeCounter g("audout.buffers_queued");
    return g;
}
GaugeCounter& released_gauge() {
    static GaugeCounter g("audout.buffers_released");
    return g;
}

void log_sink_open(const audio::SinkWrite& w, uint32_t rate, uint32_t channels) {
    if (w.open == audio::SinkOpen::kOpened)
        log_message(LOG_INFO, "audout", "host sink %s open at %u Hz, %u channels", w.sink_name, rate,
                    channels);
    else if (w.open == audio::SinkOpen::kFailed)
        log_message(LOG_WARN, "audout",
                    "host sink %s would not open at %u Hz, %u channels: playing without sound", w.sink_name,
                    rate, channels);
}

// The stamp ties the samples to a position of the host sink; with the sink not open a default
// stamp is returned instead.
audio::SinkStamp write_audout_sink(audio::SinkWriter& sink, uint32_t rate, uint32_t channels,
                                   const int16_t* samples, uint32_t frames) {
    audio::SinkWrite w = sink.write(rate, channels, samples, frames, false);
    log_sink_open(w, rate, channels);
    return w.is_open ? w.stamp : audio::SinkStamp{};
}

constexpr int64_t kProgressWindowNs =
    200000000; // a sink position that stood still this long no longer counts

} // namespace

uint32_t out_latency_ms() {
    // Read once, on first use, and limited to 0..200 ms; later configuration changes have no
    // effect on the running process.
    static const uint32_t ms =
        static_cast<uint32_t>(std::clamp<int64_t>(get_int("audio", "out_latency_ms", 30), 0, 200));
    return ms;
}

Stream::Stream(StreamKind kind, uint32_t rate, uint32_t channels)
    : kind_(kind), rate_(rate), channels_(channels), event_(kernel::make_event_state(false)) {}

Stream::~Stream() {
    // Joins the feeder first, so nothing else moves buffers while the gauges are settled for tags
    // the game did not collect.
    close();
    std::lock_guard<std::mutex> lock(state_mutex_);
    queued_gauge().sub(static_cast<int64_t>(queue_.size()));
    released_gauge().sub(static_cast<int64_t>(released_.size()));
}

bool Stream::started() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return started_;
}

uint32_t Stream::start() {
    std::lock_guard<std::mutex> command(command_mutex_);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (started_) return kResultBadState;
    }
    // Done without state_mutex_, so queries and appends are not held up while the host device
    // opens; command_mutex_ still keeps a second start or a stop out.
    if (kind_ == StreamKind::kOutput) log_sink_open(sink_.open(rate_, channels_, false), rate_, channels_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Set before the thread starts, since the feeder leaves its loop as soon as it sees false.
    started_ = true;
    feeder_ = std::thread([this] { run_feeder(); });
    return 0;
}

void Stream::stop() {
    std::lock_guard<std::mutex> command(command_mutex_);
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        if (!started_) return;
        started_ = false;
        ++generation_;
    }
    cv_.notify_all();
    // state_mutex_ must be free here: the feeder has to take it again to notice the stop.
    if (feeder_.joinable()) feeder_.join();
    if (kind_ == StreamKind::kOutput) sink_.leave(); // what it wrote still plays
    std::lock_guard<std::mutex> lock(state_mutex_);
    flush_locked();
}

void Stream::close() {
    // stop takes command_mutex_ itself, so it has to return before the lock below.
    stop();
    std::lock_guard<std::mutex> command(command_mutex_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    // stop returns early on a stream that was not started, yet append accepts buffers there too;
    // this flush releases those.
    flush_locked();
}

uint32_t Stream::append(StreamBuffer buffer) {
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        // Tags released but not yet collected count too: a game that does not collect is refused
        // at the limit even with an empty queue.
        if (released_.size() + queue_.size() > kMaxBuffersInFlight - 1) return kResultTooManyBuffers;
        queue_.push_back(buffer);
        queued_gauge().add(1);
    }
    cv_.notify_all();
    return 0;
}

std::vector<uint64_t> Stream::collect(size_t max) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    std::vector<uint64_t> tags;
    while (tags.size() < max && !released_.empty()) {
        tags.push_back(released_.front());
        released_.pop_front();
        released_gauge().sub(1);
    }
    // Leaves the event signalled when max was reached with tags still waiting.
    update_event_locked();
    return tags;
}

bool Stream::contains(uint64_t tag) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return std::any_of(queue_.begin(), queue_.end(), [&](const StreamBuffer& b) { return b.tag == tag; }) ||
           std::find(released_.begin(), released_.end(), tag) != released_.end();
}

uint32_t Stream::buffer_count() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Counts the queue alone; released tags are not included, unlike in the limit of append.
    return static_cast<uint32_t>(queue_.size());
}

uint64_t Stream::played_frames() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Grows in release_front_locked alone, so flushed buffers do not count as played.
    return played_;
}

bool Stream::flush_if_started() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!started_) return false;
    flush_locked();
    return true;
}

// Hands every queued tag back in order, played or not, without adding to played_. The new
// generation makes a feeder in mid-submission drop its result.
void Stream::flush_locked() {
    for (const StreamBuffer& b : queue_)
        released_.push_back(b.tag);
    queued_gauge().sub(static_cast<int64_t>(queue_.size()));
    released_gauge().add(static_cast<int64_t>(queue_.size()));
    queue_.clear();
    ++generation_;
    cv_.notify_all();
    update_event_locked();
}

// b refers into the queue, so its fields must be read before pop_front.
void Stream::release_front_locked() {
    const StreamBuffer& b = queue_.front();
    played_ += b.frames;
    released_.push_back(b.tag);
    queue_.pop_front();
    queued_gauge().sub(1);
    released_gauge().add(1);
    update_event_locked();
}

// Keeps the event equal to "there are tags to collect"; call it after any change to released_,
// with state_mutex_ held.
void Stream::update_event_locked() {
    if (released_.empty())
        event_->signalled.store(0);
    else
        kernel::signal_event_state(event_);
}

// One pass submits every new buffer, advances the wall-clock estimate, then releases finished
// buffers from the front. The lock is dropped around sink calls, and after each of them started_
// and generation_ are checked again before the queue is touched.
void Stream::run_feeder() {
    platform::set_current_thread_name(kind_ == StreamKind::kOutput ? "audout-feed" : "audin-feed");
    audio::raise_audio_thread_priority();
    audio::TimerResolutionHold timer;
    const bool output = kind_ == StreamKind::kOutput;
    // How many frames early a buffer may be released: 48000 Hz at 30 ms gives 1440.
    const uint64_t margin = output ? uint64_t(rate_) * out_latency_ms() / 1000 : 0;
    double estimate = 0; // wall-clock play position of the stream
    int64_t estimate_at = 0, progress_at = 0;
    uint64_t seen_generation = 0, seen_position = 0;
    bool seen = false, reanchor = true;
    std::vector<int16_t> block;

    std::unique_lock<std::mutex> lock(state_mutex_);
    while (started_) {
        if (queue_.empty()) {
            cv_.wait(lock, [&] { return !started_ || !queue_.empty(); });
            if (!started_) break;
            // Idle time must not count as playing time, so the estimate starts afresh with the
            // next buffer.
            reanchor = true;
        }
        const uint64_t generation = generation_;
        bool changed = false;
        for (size_t i = 0; i < queue_.size() && !changed; ++i) {
            if (queue_[i].submitted) continue;
            if (reanchor) {
                // Everything submitted so far counts as played, and the clock runs from now for
                // the new buffer.
                estimate = static_cast<double>(submitted_);
                estimate_at = progress_at = static_cast<int64_t>(now_ns());
            }
            // A copy, because a flush may clear the queue while the lock is released.
            const StreamBuffer b = queue_[i];
            lock.unlock();
            audio::SinkStamp stamp;
            const uint64_t bytes = uint64_t(b.frames) * channels_ * 2;
            const bool readable = b.samples && mem::guest_range_mapped(b.samples, b.size);
            if (b.frames > 0 && output) {
                // Starts as zeros, so a buffer that cannot be read plays as silence of the same
                // length and the timing holds.
                block.assign(size_t(b.frames) * channels_, 0);
                if (readable)
                    std::memcpy(block.data(), reinterpret_cast<const void*>(b.samples), size_t(bytes));
                stamp = write_audout_sink(sink_, rate_, channels_, block.data(), b.frames);
            } else if (b.frames > 0 && readable) {
                mem::HostWriteScope open(b.samples, b.size);
                // Capture delivers silence: the guest's buffer is cleared, not filled from a host
                // device.
                std::memset(reinterpret_cast<void*>(b.samples), 0, size_t(b.size));
            }
            lock.lock();
            if (!started_ || generation_ != generation) {
                reanchor = false;
                changed = true;
                break;
            }
            // Index i still names the same buffer: appends go to the back, flushes change the
            // generation, and releases happen on this thread.
            StreamBuffer& kept = queue_[i];
            kept.submitted = true;
            kept.stamp = stamp;
            submitted_ += kept.frames;
            // Position in the stream where this buffer ends: three buffers of 1024 frames from
            // zero end at 1024, 2048 and 3072.
            kept.end_position = submitted_;
            reanchor = false;
            if (output && kept.frames > 0 && !first_logged_) {
                first_logged_ = true;
                log_message(LOG_INFO, "audout", "first buffer: %u frames (%.1f ms); release margin %u ms",
                            kept.frames, kept.frames * 1000.0 / rate_, out_latency_ms());
            }
        }
        if (changed) continue;

        const int64_t now = static_cast<int64_t>(now_ns());
        // At 48000 Hz, 5 ms add 240 frames. The cap keeps the estimate from running past what was
        // submitted.
        estimate = std::min(static_cast<double>(submitted_),
                            estimate + rate_ * static_cast<double>(now - estimate_at) / 1e9);
        estimate_at = now;
        // Strictly in order: the first buffer that is not finished ends the pass.
        while (!queue_.empty() && queue_.front().submitted) {
            const StreamBuffer front = queue_.front();
            bool release = false, by_wall_clock = true;
            if (front.stamp.has_clock) {
                lock.unlock();
                uint64_t position = 0;
                const bool known = audio::sink_binding().play_position(front.stamp.generation, position);
                lock.lock();
                if (!started_ || generation_ != generation) {
                    changed = true;
                    break;
                }
                if (known) {
                    // Any change of position or of sink generation counts as progress and restarts
                    // the 200 ms window.
                    if (!seen || front.stamp.generation != seen_generation || position != seen_position) {
                        progress_at = now;
                        seen = true;
                        seen_generation = front.stamp.generation;
                        seen_position = position;
                    }
                    // With 4800 frames written and a margin of 1440, the buffer is released from
                    // position 3360 on, giving the game time to refill it.
                    if (position + margin >= front.stamp.frames_written) {
                        release = true;
                        by_wall_clock = false;
                    } else if (now - progress_at < kProgressWindowNs) {
                        // The sink is still moving, so its clock is trusted and the buffer waits.
                        // After 200 ms without movement the wall clock below decides, so a stuck
                        // device cannot hold the game's buffers.
                        break;
                    }
                }
            }
            if (by_wall_clock) {
                // The half frame absorbs rounding in the estimate: a buffer ending at 1024 is
                // released from 1023.5 on.
                if (static_cast<double>(front.end_position) > estimate + 0.5) break;
                release = true;
            }
            if (release) release_front_locked();
        }
        if (changed) continue;
        if (started_ && generation_ == generation)
            cv_.wait_for(lock, std::chrono::milliseconds(1), [&] {
                return !started_ || generation_ != generation ||
                       std::any_of(queue_.begin(), queue_.end(),
                                   [](const StreamBuffer& b) { return !b.submitted; });
            });
    }
}

} // namespace zelk::services::audout
