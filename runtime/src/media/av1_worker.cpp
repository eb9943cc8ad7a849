// The decoder's "movie-vdec" worker: queued AV1 packets through dav1d into decoded pictures.
// dav1d 1.0 has no thread hook, so its worker threads are named and prioritised right after
// dav1d_open by finding the threads that appeared during the open.
#include "media/av1_worker.h"
#include "media/video_decoder.h"

#include "core/log.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "platform/thread_info.h"
#include "platform/thread_sched.h"
#include <chrono>

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

namespace zelk::media {
namespace {

constexpr int kAgain = -11; // DAV1D_ERR(EAGAIN) on every system dav1d runs on

// Counts over the whole process, so the threads of a reopened decoder get new numbers instead of
// repeating names.
std::atomic<int> g_av1_threads{0};

// The deleter of a DecodedPicture: it gives up dav1d's reference first, then the heap copy of the
// struct that filter made.
void free_picture(Dav1dPicture* p) {
    if (!p) return;
    dav1d_picture_unref(p);
    delete p;
}

uint64_t micros_now() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// An explicit limit is capped by the thread count, so a limit of 10 with 4 threads gives 4.
// Otherwise it is the square root rounded up: 8 threads give 3.
int derived_frame_delay(int threads, int max_frame_delay) {
    if (max_frame_delay > 0) return std::min(max_frame_delay, threads);
    return static_cast<int>(std::ceil(std::sqrt(static_cast<double>(threads))));
}

void name_movie_thread(const char* name) {
    kernel::set_current_thread_name(name);
    kernel::register_host_thread(name, nullptr, 0);
    int priority = video_decoder_options().priority;
    // A priority of 0 leaves the system's default in place.
    if (priority != 0) platform::set_thread_priority(platform::current_thread_id(), priority);
}

// before must have been taken ahead of dav1d_open, since a thread counts as new only by being
// absent from it. Returns how many threads were renamed.
int name_av1_threads(const std::vector<uint64_t>& before, const std::string& creator_name) {
    static const std::string kOwnName = "dav1d-worker"; // what dav1d's threads call themselves
    std::set<uint64_t> old(before.begin(), before.end());
    std::vector<uint64_t> fresh;
    // dav1d's threads start with the opener's name and rename themselves first thing: wait for
    // that (briefly) so our name is not overwritten. Threads that began elsewhere meanwhile
    // carry other names and are left alone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (;;) {
        // Rebuilt from nothing each round, as a thread seen under the creator's name last time may
        // carry dav1d's by now.
        fresh.clear();
        bool waiting = false;
        for (uint64_t tid : platform::process_thread_ids()) {
            if (old.count(tid)) continue;
            std::string name = platform::os_thread_name(tid);
            if (name == kOwnName)
                fresh.push_back(tid);
            else if (name == creator_name)
                waiting = true;
        }
        if (!waiting || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::yield();
    }
    int priority = video_decoder_options().priority;
    for (uint64_t tid : fresh) {
        char name[32];
        std::snprintf(name, sizeof name, "movie-av1-%d", g_av1_threads.fetch_add(1));
        platform::set_os_thread_name_of(tid, name);
        if (priority != 0) platform::set_thread_priority(tid, priority);
    }
    return static_cast<int>(fresh.size());
}

// One dav1d context and the calls on it, owned by the worker's stack frame. The worker runs open,
// decode and drain without the decoder's mutex, so they return pictures through a local queue
// rather than touching the shared one.
struct Av1Session {
    HostVideoDecoder& decoder;
    Dav1dContext* context = nullptr;
    bool& warned; // one once-flag for decode and drain errors

    ~Av1Session() { close(); }
    // May be called repeatedly: without a context it does nothing, so the destructor can follow an
    // explicit close.
    void close() {
        if (context) dav1d_close(&context);
        context = nullptr;
    }

    bool open(const std::vector<uint8_t>& config) {
        const VideoDecoderOptions& o = video_decoder_options();
        Dav1dSettings s;
        dav1d_default_settings(&s);
        s.n_threads = o.threads;
        s.max_frame_delay = o.frame_delay;
        std::vector<uint64_t> before = platform::process_thread_ids();
        if (dav1d_open(&context, &s) < 0) {
            // The null context makes the worker try to open again at the next AV1 packet.
            context = nullptr;
            log_message(LOG_ERROR, "movie", "dav1d failed to start");
            return false;
        }
        // The creator's name is read back from the system, because new threads inherit it in the
        // form the system stored.
        name_av1_threads(before, platform::os_thread_name(platform::current_thread_id()));
        if (config.size() > 4) {
            // The configuration only prepares the decoder. Any picture it yields has no place in
            // the stream and is released with this local queue.
            std::deque<DecodedPicture> dropped;
            decode(config.data() + 4, config.size() - 4, 0, dropped);
        }
        return true;
    }

    // Takes over the caller's reference to p in either case: it passes to the queued picture or is
    // released here. The caller must not unreference p afterwards.
    void filter(Dav1dPicture& p, std::deque<DecodedPicture>& out, bool& format_warned) {
        if (p.p.bpc == 8 && p.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
            DecodedPicture d;
            // Copies the struct without taking another reference, so the single reference now
            // belongs to the copy and free_picture releases it.
            d.picture = {new Dav1dPicture(p), free_picture};
            d.has_picture = true;
            d.width = p.p.w;
            d.height = p.p.h;
            d.timestamp = p.m.timestamp;
            out.push_back(std::move(d));
            return;
        }
        if (!format_warned) {
            format_warned = true;
            log_message(LOG_WARN, "movie",
                        "a picture dropped: %d bits, layout %d (only 4:2:0 8-bit is converted)", p.p.bpc,
                        static_cast<int>(p.p.layout));
        }
        dav1d_picture_unref(&p);
    }

    void decode(const uint8_t* bytes, size_t size, int64_t timestamp, std::deque<DecodedPicture>& out) {
        Dav1dData data{};
        uint8_t* buf = dav1d_data_create(&data, size);
        if (!buf) {
            log_message(LOG_ERROR, "movie", "out of memory for a %zu-byte packet", size);
            return;
        }
        std::memcpy(buf, bytes, size);
        // dav1d carries this through to the picture made from the data, where filter reads it
        // back; decoding delay therefore does not shift timestamps.
        data.m.timestamp = timestamp;
        // dav1d lowers data.sz as it accepts data, so 0 means the packet is handed over. Each
        // round also takes at most one picture, which makes room for a refused rest; the limit of
        // 64 keeps a stalled decoder from holding the worker.
        for (int round = 0; round < 64 && data.sz > 0; ++round) {
            int sent = dav1d_send_data(context, &data);
            if (sent < 0 && sent != kAgain) {
                if (!warned) {
                    warned = true;
                    log_message(LOG_ERROR, "movie",
                                "AV1 decode error %d (packet at %lld): its data is dropped", sent,
                                static_cast<long long>(timestamp));
                }
                break;
            }
            Dav1dPicture p{};
            int got = dav1d_get_picture(context, &p);
            // Both busy: dav1d's frame threads still hold the pictures that make room. A
            // second request without new data waits for the oldest of them, so the packet's
            // remaining data is not dropped.
            if (sent == kAgain && got == kAgain) got = dav1d_get_picture(context, &p);
            if (got == 0)
                filter(p, out, decoder.format_warned_);
            else if (got != kAgain && !warned) {
                warned = true;
                log_message(LOG_ERROR, "movie", "AV1 decode error %d (packet at %lld)", got,
                            static_cast<long long>(timestamp));
            }
            // Neither side moved even after the second request, so further rounds would only
            // repeat this.
            if (sent == kAgain && got == kAgain) break;
        }
        // Whatever dav1d did not accept still belongs to this function; data it has accepted is
        // its own to release.
        if (data.sz > 0) dav1d_data_unref(&data);
    }

    void drain(std::deque<DecodedPicture>& out) {
        // A single "again" is not the end, since the next request may wait for a frame still being
        // decoded. Two in a row are: the answers again, picture, again, again end the loop with
        // one picture.
        int again = 0;
        for (int i = 0; i < 256 && again < 2; ++i) {
            Dav1dPicture p{};
            int got = dav1d_get_picture(context, &p);
            if (got == 0) {
                again = 0;
                filter(p, out, decoder.format_warned_);
            } else if (got == kAgain) {
                ++again;
            } else {
                if (!warned) {
                    warned = true;
                    log_message(LOG_ERROR, "movie", "AV1 drain error %d", got);
                }
                break;
            }
        }
    }
};

void HostVideoDecoder::start_worker() {
    worker_ = std::thread([this] { worker_body(); });
}

void HostVideoDecoder::worker_body() {
    name_movie_thread("movie-vdec");
    // The braces fill the fields in declaration order, so the context must stay between the two
    // references. The thread was named before this, so the name that open reads back is already
    // "movie-vdec".
    Av1Session session{*this, nullptr, decode_warned_};
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t noted = generation_;
    const int64_t ahead = video_decoder_options().decode_ahead;
    while (!stopping_) {
        if (!decoded_.empty()) {
            // deliver_locked is handed the lock, so what was known before the call is looked at
            // afresh: stopping_ right after it, packets_ and decoded_ below.
            if (!free_frames_.empty() || !pending_release_.empty()) {
                deliver_locked(lock, Limit::kAll, false);
                if (stopping_) break;
            }
            // Limits how far decoding runs ahead. With decode_ahead 4, three queued entries let
            // the next packet through and four leave it in the queue.
            if (packets_.empty() || static_cast<int64_t>(decoded_.size()) >= ahead) {
                // With a release pending the wait lasts at most 1 ms and the release is then tried
                // again; otherwise the worker sleeps until notified. Either way continue rechecks
                // stopping_, so a spurious wake does no harm.
                if (!decoded_.empty() && !pending_release_.empty())
                    work_.wait_for(lock, std::chrono::milliseconds(1));
                else
                    work_.wait(lock);
                continue;
            }
        } else if (packets_.empty()) {
            work_.wait(lock);
            continue;
        }
        // The context still holds frames of the earlier generation, so it is closed and the next
        // AV1 packet opens a new one. noted is updated under the lock and later tells whether the
        // result is still wanted.
        if (generation_ != noted) {
            session.close();
            noted = generation_;
        }
        VideoPacket packet = std::move(packets_.front());
        packets_.pop_front();
        kernel::signal_event_state(input_ready_);
        std::vector<uint8_t> config;
        bool open_now = !session.context && !packet.end_of_stream && mime_type == kMimeAv1;
        // Copied while the mutex is held, because open uses it after the unlock.
        if (open_now) config = codec_config_;
        lock.unlock();
        if (open_now) session.open(config);
        std::deque<DecodedPicture> out;
        if (packet.end_of_stream) {
            if (session.context) session.drain(out);
            // Queued behind the drained pictures so that the marker comes last. It is made even if
            // no context was ever opened, so the end of the stream still arrives.
            DecodedPicture end;
            end.end_marker = true;
            end.timestamp = packet.timestamp;
            out.push_back(std::move(end));
        } else if (session.context) {
            uint64_t t0 = micros_now();
            session.decode(packet.bytes.data(), packet.bytes.size(), packet.timestamp, out);
            uint64_t us = micros_now() - t0;
            VideoDecoderStats& s = video_decoder_stats();
            s.decode_us_total.fetch_add(us, std::memory_order_relaxed);
            s.decode_count.fetch_add(1, std::memory_order_relaxed);
            uint64_t slow = s.decode_us_slowest.load(std::memory_order_relaxed);
            // A failed exchange reloads slow, so the loop goes on only while this packet is still
            // the slowest. With 900 stored, 1200 replaces it, unless another thread has stored
            // 1500 first.
            while (us > slow && !s.decode_us_slowest.compare_exchange_weak(slow, us)) {
            }
        } else if (mime_type != kMimeAv1 && !mime_warned_) {
            mime_warned_ = true;
            log_message(LOG_WARN, "movie",
                        "video of MIME type %d is not decoded on the host (AV1 only): pictures left out",
                        mime_type);
        }
        lock.lock();
        // The lock was free during decoding, so generation_ may have changed; the pictures then
        // belong to the earlier one and are released with out instead of being queued.
        if (generation_ == noted) {
            for (DecodedPicture& d : out) {
                if (d.has_picture) {
                    ++pictures_;
                    video_decoder_stats().pictures.fetch_add(1, std::memory_order_relaxed);
                }
                decoded_.push_back(std::move(d));
            }
            update_cushion_locked();
            deliver_locked(lock, Limit::kAll, false);
            kernel::signal_event_state(input_ready_);
        }
    }
    // Unlocked first, since closing dav1d waits for its threads to finish and nobody needing the
    // mutex should wait with it.
    lock.unlock();
    session.close();
    kernel::unregister_host_thread();
}

} // namespace zelk::media
