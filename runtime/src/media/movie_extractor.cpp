// The movie extractor and its reader thread.
#include "media/movie_extractor.h"
#include "media/movie_options.h"

#include "core/log.h"
#include "core/metrics.h"
#include "kernel/kthread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <system_error>
#include <unordered_map>

namespace zelk::media {
namespace {

using Clock = std::chrono::steady_clock;

// Guards g_open and is taken before an extractor's lock_, as the gauges do through
// for_each_extractor(); do not take it while holding a lock_.
std::mutex g_open_lock;
std::set<MovieExtractor*> g_open;
GaugeCounter g_worker_threads("media.worker_threads"); // reader threads running now

// Live tokens: id to the sample it names; an extractor drops its unsent ones at Advance, seek
// and close, and the decoder takes one out when the game sends it.
std::mutex g_token_lock;
// g_token_lock is taken while an extractor's lock_ or a decoder's mutex_ is held, so code under it
// must not take either of those.
std::unordered_map<uint64_t, SampleRef> g_tokens;
uint64_t g_next_token = 0x1000;

const bool g_gauges = [] {
    // for_each_extractor() takes a plain function pointer, so the inner lambda captures nothing
    // and reaches the sums through the user pointer.
    auto queued = [](bool video) {
        uint64_t sums[2] = {0, 0};
        for_each_extractor(
            [](MovieExtractor& e, void* u) {
                uint64_t v = 0, a = 0;
                e.queued(&v, &a);
                static_cast<uint64_t*>(u)[0] += v;
                static_cast<uint64_t*>(u)[1] += a;
            },
            sums);
        return static_cast<int64_t>(sums[video ? 0 : 1]);
    };
    register_gauge("media.queued_video", [queued] { return queued(true); });
    register_gauge("media.queued_audio", [queued] { return queued(false); });
    return true;
}();

bool is_av(int kind) {
    return kind == kTrackVideo || kind == kTrackAudio;
}

} // namespace

// Bytes of 16-bit PCM that lie before time zero, rounded up to whole frames so that nothing
// earlier than zero remains. -1000 us at 44100 Hz stereo is 44.1 frames, taken as 45, or 180
// bytes. Returns 0 for a time that is not negative or an unknown format.
uint64_t leading_trim_bytes(int64_t time_us, int32_t sample_rate, int32_t channels) {
    if (time_us >= 0 || sample_rate <= 0 || channels <= 0) return 0;
    const uint64_t frames =
        ((0 - static_cast<uint64_t>(time_us)) * static_cast<uint64_t>(sample_rate) + 999999) / 1000000;
    return frames * static_cast<uint64_t>(channels) * 2;
}

// The first member of MediaValue is its type: 0 for int32, 1 for int64, 2 for text and 3 for the
// extractor pointer that track_configuration() stores. find_number() accepts types 0 and 1 alone.
void set_int32(MediaStore& s, const char* key, int32_t v) {
    s[key] = MediaValue{0, v, {}, 0};
}
void set_int64(MediaStore& s, const char* key, int64_t v) {
    s[key] = MediaValue{1, v, {}, 0};
}
void set_text(MediaStore& s, const char* key, const char* v) {
    s[key] = MediaValue{2, 0, v, 0};
}
bool find_number(const MediaStore& s, const char* key, int64_t* v) {
    auto it = s.find(key);
    if (it == s.end() || it->second.type > 1) return false;
    *v = it->second.number;
    return true;
}

// Each call makes a new id, even for a sample already handed out. The id also goes into the
// caller's list so that drop_sample_tokens() can later remove it if the decoder has not redeemed
// it.
SampleToken hand_out_sample_token(SampleRef sample, int64_t time_us, uint32_t byte_offset,
                                  std::vector<uint64_t>& owner_ids) {
    SampleToken token;
    token.tag = kSampleTokenTag;
    token.time_us = time_us;
    token.byte_offset = byte_offset;
    std::lock_guard<std::mutex> g(g_token_lock);
    token.id = g_next_token++;
    g_tokens.emplace(token.id, std::move(sample));
    owner_ids.push_back(token.id);
    return token;
}

void drop_sample_tokens(std::vector<uint64_t>& ids) {
    std::lock_guard<std::mutex> g(g_token_lock);
    // Ids the decoder has already redeemed are no longer in the table, and erasing them does
    // nothing.
    for (uint64_t id : ids)
        g_tokens.erase(id);
    ids.clear();
}

// A token works once: its entry is removed here, so a second copy of the same bytes yields null. A
// cleared input buffer fails the id test, as ids start at 0x1000.
SampleRef redeem_sample_token(const SampleToken& token) {
    if (token.tag != kSampleTokenTag || !token.id) return nullptr;
    std::lock_guard<std::mutex> g(g_token_lock);
    auto it = g_tokens.find(token.id);
    if (it == g_tokens.end()) return nullptr;
    SampleRef s = std::move(it->second);
    g_tokens.erase(it);
    return s;
}

// fn runs with g_open_lock held, so it must not create or destroy an extractor; both take that
// lock.
void for_each_extractor(void (*fn)(MovieExtractor&, void*), void* user) {
    std::lock_guard<std::mutex> g(g_open_lock);
    for (MovieExtractor* e : g_open)
        fn(*e, user);
}

MovieExtractor::MovieExtractor(int32_t container_type) : container_type_(container_type) {
    std::lock_guard<std::mutex> g(g_open_lock);
    g_open.insert(this);
}

// The reader is joined before lock_ is taken because it needs that lock to see stop_ and leave.
// Once it is gone, nothing else fills the queues being cleared.
MovieExtractor::~MovieExtractor() {
    request_stop();
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard<std::mutex> g(g_open_lock);
        g_open.erase(this);
    }
    std::lock_guard<std::mutex> lk(lock_);
    release_tokens_locked();
    lookahead_.clear();
    tracks_.clear();
}

// stop_ is set under lock_ so that a thread between testing it and going to sleep cannot miss the
// wake-up. Both conditions are notified: callers wait on data_ready_, the reader on space_ready_.
void MovieExtractor::request_stop() {
    std::lock_guard<std::mutex> lk(lock_);
    stop_ = true;
    data_ready_.notify_all();
    space_ready_.notify_all();
}

uint64_t MovieExtractor::samples_read() const {
    std::lock_guard<std::mutex> lk(lock_);
    return samples_read_;
}

// Adds to the caller's sums rather than setting them, so they must start at zero. Samples decoded
// ahead in lookahead_ are not counted.
void MovieExtractor::queued(uint64_t* video, uint64_t* audio) {
    std::lock_guard<std::mutex> lk(lock_);
    for (const Track& t : tracks_) {
        if (t.info.kind == kTrackVideo) *video += t.q.queue.size();
        if (t.info.kind == kTrackAudio) *audio += t.q.queue.size();
    }
}

void MovieExtractor::release_tokens_locked() {
    drop_sample_tokens(tokens_);
}

// The look-ahead state is 0 for none, 1 while the reader moves the source back to the start, and 2
// once lookahead_ collects samples. Clearing lookahead_tried_ as well lets the next end of stream
// try again.
void MovieExtractor::clear_lookahead_locked() {
    lookahead_.clear();
    lookahead_state_ = 0;
    lookahead_tried_ = false;
}

// True once every selected track has ended without failing and no attempt was made yet. The reader
// then decodes the start of the movie in advance, so that a loop's seek to zero can be served from
// memory.
bool MovieExtractor::lookahead_due_locked() const {
    if (!movie_options().movie_lookahead || lookahead_state_ != 0 || !reading_began_ || lookahead_tried_ ||
        seek_pending_)
        return false;
    bool any_selected = false;
    for (const Track& t : tracks_)
        if (t.info.selected) {
            if (!t.q.ended || t.q.failed) return false;
            any_selected = true;
        }
    return any_selected;
}

size_t MovieExtractor::limit_of(int kind) {
    return kind == kTrackVideo ? 6 : kind == kTrackAudio ? 64 : 8;
}

// Reads the whole movie into memory through the game's reader, opens it as the source and starts
// the reader thread. Any error returns kMovieFailed, and a handle that was opened is closed on
// each path.
uint64_t MovieExtractor::set_data_source(StreamReaderCalls& reader, const char* path) {
    if (path) path_ = path;
    uint64_t handle = 0;
    if (!reader.open(path, &handle)) {
        log_message(LOG_WARN, "movie", "SetDataSource: the game's reader could not open the movie");
        return kMovieFailed;
    }
    const int64_t size = reader.size(handle);
    if (size < 1 || size > (int64_t{1} << 31)) {
        log_message(LOG_WARN, "movie", "SetDataSource: size %lld", static_cast<long long>(size));
        reader.close(handle);
        return kMovieFailed;
    }
    std::vector<uint8_t> data;
    try {
        data.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        reader.close(handle);
        return kMovieFailed;
    }
    const auto began = Clock::now();
    int64_t got = 0;
    while (got < size) {
        // Asks for at most 8 MiB at a time, so a 20 MiB movie takes at least three reads.
        const int64_t n = reader.read(handle, got, data.data() + got,
                                      static_cast<uint64_t>(std::min<int64_t>(size - got, 0x800000)));
        if (n <= 0) break;
        // Clamped so that a reader reporting more than was asked cannot push got past size.
        got += std::min(n, size - got);
    }
    reader.close(handle);
    log_message(LOG_INFO, "movie",
                "SetDataSource: read %lld of %lld bytes through the game's reader in %.2f s",
                static_cast<long long>(got), static_cast<long long>(size),
                std::chrono::duration<double>(Clock::now() - began).count());
    if (got < size) return kMovieFailed;
    if (data.size() < 12 || std::memcmp(data.data() + 4, "ftyp", 4) != 0)
        log_message(LOG_WARN, "movie", "the movie data does not start with an MP4 'ftyp' box");
    bool opened;
    {
        // reader_lock_ covers the slow work on source_, and lock_ covers the queues and state.
        // They are not nested: one is released before the other is taken, so decoding does not
        // block game calls that need just lock_.
        std::lock_guard<std::mutex> r(reader_lock_);
        opened = source_.open(data.data(), data.size(), static_cast<uint32_t>(container_type_));
    }
    if (!opened) return kMovieFailed;
    std::lock_guard<std::mutex> lk(lock_);
    tracks_.clear();
    for (const MovieTrack& t : source_.tracks())
        tracks_.push_back(Track{t, {}});
    duration_us_ = source_.duration_us();
    open_ = true;
    // A later call on the same extractor keeps the running thread, which would otherwise be
    // counted and started twice.
    if (!reader_.joinable()) {
        // Counted from its start here, so the gauge never misses a thread that is starting.
        g_worker_threads.add(1);
        try {
            reader_ = std::thread([this] { reader_body(); });
        } catch (const std::system_error&) {
            g_worker_threads.sub(1);
            log_message(LOG_WARN, "movie", "the movie-read thread could not be started");
            open_ = false;
            return kMovieFailed;
        }
    }
    return kMovieOk;
}

uint64_t MovieExtractor::track_count(int32_t* count) {
    std::lock_guard<std::mutex> lk(lock_);
    *count = open_ ? static_cast<int32_t>(tracks_.size()) : 0;
    return open_ ? kMovieOk : kMovieFailed;
}

uint64_t MovieExtractor::track_configuration(int32_t index, MediaStore& out) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!open_ || index < 0 || static_cast<size_t>(index) >= tracks_.size()) return kMovieBadObject;
    const MovieTrack& t = tracks_[static_cast<size_t>(index)].info;
    out.clear();
    set_text(out, "mime", t.mime.c_str());
    set_int64(out, "durationUs", duration_us_);
    set_int32(out, "max-input-size", 65536);
    if (t.bit_rate > 0) set_int32(out, "bit-rate", t.bit_rate);
    if (t.kind == kTrackAudio) {
        set_int32(out, "sample-rate", t.sample_rate);
        set_int32(out, "channel-count", t.channels);
    } else if (t.kind == kTrackVideo) {
        set_int32(out, "width", t.width);
        set_int32(out, "height", t.height);
        // Rounded to the nearest whole rate: 29.97 becomes 30.
        set_int32(out, "frame-rate", static_cast<int32_t>(t.frame_rate + 0.5));
        set_int32(out, "nn-colorspace", t.colour_space);
    }
    // Stored as a raw address that does not keep the extractor alive, so it must not be used after
    // the extractor is destroyed.
    out["nn-extractor"] = MediaValue{3, 0, {}, reinterpret_cast<uint64_t>(this)};
    set_int32(out, "nn-track", index);
    return kMovieOk;
}

// Works in three steps: check the index under lock_, select in the source under reader_lock_, then
// publish the result under lock_ again. The middle step waits for a sample the reader is decoding
// at that moment.
uint64_t MovieExtractor::select_track(int32_t index) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (!open_ || index < 0 || static_cast<size_t>(index) >= tracks_.size()) return kMovieBadObject;
        if (reading_began_)
            log_message(LOG_WARN, "movie", "track %d selected after reading began: the stream may start late",
                        index);
    }
    int result;
    MovieTrack updated;
    {
        std::lock_guard<std::mutex> r(reader_lock_);
        result = source_.select_track(index);
        updated = source_.tracks()[static_cast<size_t>(index)];
    }
    // These two results leave the track's state and queue untouched. Any other non-zero result
    // marks the track unselected and empties its queue before kMovieFailed is returned.
    if (result == static_cast<int>(kMovieNoDecoderPath) || result == static_cast<int>(kMovieBadObject))
        return static_cast<uint64_t>(result);
    std::unique_lock<std::mutex> lk(lock_);
    Track& t = tracks_[static_cast<size_t>(index)];
    const bool selected = result == 0;
    t.info.selected = selected;
    if (selected) {
        t.info.sample_rate = updated.sample_rate;
        t.info.channels = updated.channels;
        if (updated.width && updated.height) {
            t.info.width = updated.width;
            t.info.height = updated.height;
        }
    }
    // Samples decoded ahead belong to the old selection, and the chosen sample may sit in the
    // queue being reset, so both are given up.
    clear_lookahead_locked();
    t.q.reset();
    current_chosen_ = false;
    space_ready_.notify_all();
    log_message(LOG_INFO, "movie", "selected track %d (%s)", index, t.info.mime.c_str());
    if (!selected) return kMovieFailed;

    // Preroll: once every audio and video track is selected, wait briefly for their first
    // samples so that the game's first reads do not wait on the decoders.
    if (!movie_options().movie_preroll || reading_began_) return kMovieOk;
    bool any = false;
    for (const Track& o : tracks_) {
        if (!is_av(o.info.kind)) continue;
        // With a video and an audio track, selecting the first returns here at once and selecting
        // the second goes on to the wait.
        if (!o.info.selected) return kMovieOk;
        any = true;
    }
    if (!any) return kMovieOk;
    // The reader decodes nothing until this is set, so the wait below depends on it.
    reading_began_ = true;
    space_ready_.notify_all();
    const auto began = Clock::now();
    const bool ready = data_ready_.wait_until(lk, began + std::chrono::seconds(2), [this] {
        if (seek_pending_ || stop_) return stop_;
        for (const Track& o : tracks_)
            if (o.info.selected && o.q.queue.empty() && !o.q.ended && !o.q.failed) return false;
        return true;
    });
    if (ready)
        log_message(LOG_INFO, "movie", "preroll: first samples decoded in %.1f ms",
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    else
        log_message(LOG_WARN, "movie", "preroll: no decoded sample after 2 s");
    // A timeout is not an error, because wait_current() waits again when the game first asks for a
    // sample.
    return kMovieOk;
}

bool MovieExtractor::all_selected_settled() const {
    for (const Track& t : tracks_)
        if (t.info.selected && t.q.queue.empty() && !t.q.ended && !t.q.failed) return false;
    return true;
}

// Chooses the sample the game sees next and keeps that choice until advance(), a seek or a track
// selection. This way track_for_available_data(), sample_time() and read() agree on one sample.
// The caller holds lock_, which is released while waiting.
uint64_t MovieExtractor::wait_current(std::unique_lock<std::mutex>& lk) {
    if (current_chosen_) return kMovieOk;
    if (!reading_began_) {
        reading_began_ = true;
        space_ready_.notify_all();
    }
    // Fixed before the loop, so wake-ups for other tracks do not extend the 8 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(8);
    for (;;) {
        bool any_selected = false;
        for (const Track& t : tracks_)
            any_selected |= t.info.selected;
        if (!any_selected) return kMovieNoMoreSamples;
        // The earliest sample is known only when each selected track has one queued or has ended;
        // choosing sooner could pass over an earlier sample still being decoded.
        if (!seek_pending_ && all_selected_settled()) {
            int best = -1;
            for (size_t i = 0; i < tracks_.size(); ++i) {
                const Track& t = tracks_[i];
                if (!t.info.selected || t.q.queue.empty()) continue;
                // With video at 40000 us and audio at 21333 us the audio comes first. On equal
                // times the lower track index wins.
                if (best < 0 ||
                    t.q.queue.front().time_us < tracks_[static_cast<size_t>(best)].q.queue.front().time_us)
                    best = static_cast<int>(i);
            }
            // Everything selected has ended and its queues are empty, so this is the end of the
            // movie.
            if (best < 0) return kMovieNoMoreSamples;
            current_chosen_ = true;
            current_track_ = best;
            current_time_us_ = tracks_[static_cast<size_t>(best)].q.queue.front().time_us;
            return kMovieOk;
        }
        if (stop_ || data_ready_.wait_until(lk, deadline) == std::cv_status::timeout) {
            log_message(LOG_WARN, "movie", "the worker did not deliver a sample in %d ms", 8000);
            return kMovieFailed;
        }
    }
}

uint64_t MovieExtractor::track_for_available_data(uint64_t* track) {
    std::unique_lock<std::mutex> lk(lock_);
    uint64_t r = wait_current(lk);
    if (r == kMovieOk) *track = static_cast<uint64_t>(current_track_);
    return r;
}

uint64_t MovieExtractor::sample_time(int64_t* time_us) {
    std::unique_lock<std::mutex> lk(lock_);
    uint64_t r = wait_current(lk);
    *time_us = r == kMovieOk ? current_time_us_ : -1;
    return r;
}

// Writes a SampleToken, not media data, so dst must hold at least that many bytes. The sample
// stays queued: reading again before advance() gives another token for the same one.
uint64_t MovieExtractor::read(uint8_t* dst, uint64_t capacity, int64_t* time_us) {
    std::unique_lock<std::mutex> lk(lock_);
    uint64_t r = wait_current(lk);
    if (r != kMovieOk) return r;
    std::deque<QueuedSample>& q = tracks_[static_cast<size_t>(current_track_)].q.queue;
    if (!dst || capacity < sizeof(SampleToken) || q.empty()) return kMovieFailed;
    const SampleToken token =
        hand_out_sample_token(q.front().sample, q.front().time_us, q.front().byte_offset, tokens_);
    std::memcpy(dst, &token, sizeof token);
    *time_us = token.time_us;
    return kMovieOk;
}

// Removes the chosen sample, if any, and cancels tokens not yet redeemed. The game must therefore
// pass a token to the decoder's send_input() before it advances.
uint64_t MovieExtractor::advance() {
    std::lock_guard<std::mutex> lk(lock_);
    if (current_chosen_) {
        std::deque<QueuedSample>& q = tracks_[static_cast<size_t>(current_track_)].q.queue;
        if (!q.empty()) q.pop_front();
        current_chosen_ = false;
    }
    release_tokens_locked();
    space_ready_.notify_all();
    return kMovieOk;
}

uint64_t MovieExtractor::seek_to(int64_t t) {
    const auto began = Clock::now();
    std::unique_lock<std::mutex> lk(lock_);
    if (!open_) return kMovieBadObject;
    release_tokens_locked();
    // The reader adds the edit offset to each sample time, so it is taken off the target here.
    // With an offset of -80000 us, a seek to 1000000 looks for 1080000 in the source. A result of
    // zero or less counts as a seek to the start.
    if (t > 0) {
        for (const Track& tr : tracks_)
            if (tr.info.selected && tr.info.kind == kTrackVideo) {
                t -= tr.info.edit_offset_us;
                break;
            }
    }
    if (t <= 0) {
        t = 0;
        // A game that loops seeks as soon as the movie ended: the reader may not have begun the
        // look-ahead it is due to start yet. Wait for it rather than throw it away.
        if (lookahead_due_locked())
            data_ready_.wait_until(lk, began + std::chrono::seconds(8),
                                   [this] { return !lookahead_due_locked() || stop_; });
        // State 1 means the reader is still moving the source, so its outcome is awaited under the
        // same deadline.
        if (lookahead_state_ != 0) {
            data_ready_.wait_until(lk, began + std::chrono::seconds(8),
                                   [this] { return lookahead_state_ != 1 || stop_; });
            if (lookahead_state_ == 2 && !seek_pending_ && lookahead_.size() == tracks_.size()) {
                size_t queued = 0;
                for (size_t i = 0; i < tracks_.size(); ++i) {
                    // The swap puts the old queues into lookahead_, where clear_lookahead_locked()
                    // discards them. The source already stands after the samples decoded ahead, so
                    // reading goes on without a seek.
                    std::swap(tracks_[i].q, lookahead_[i]);
                    queued += tracks_[i].q.queue.size();
                }
                clear_lookahead_locked();
                // Tells a read in progress that its look-ahead sample now belongs to the tracks'
                // own queues.
                ++loop_generation_;
                current_chosen_ = false;
                log_message(LOG_INFO, "movie",
                            "SeekTo(0): loop restart from the samples decoded ahead (%zu queued)", queued);
                space_ready_.notify_all();
                return kMovieOk;
            }
        }
    }
    // The ordinary path hands the seek to the reader thread and waits with a new 8-second limit.
    // On a timeout seek_pending_ stays set, so the reader can still carry it out after
    // kMovieFailed was returned.
    clear_lookahead_locked();
    seek_target_us_ = t;
    seek_pending_ = true;
    current_chosen_ = false;
    space_ready_.notify_all();
    const auto posted = Clock::now();
    return data_ready_.wait_until(lk, posted + std::chrono::seconds(8),
                                  [this] { return !seek_pending_ || stop_; }) &&
                   !seek_pending_
               ? kMovieOk
               : kMovieFailed;
}

// Each round does one job: a pending seek first, then a due look-ahead, then one sample. lock_ is
// dropped around calls into source_, so whatever was decided before such a call must be checked
// again after it.
void MovieExtractor::reader_body() {
    kernel::set_current_thread_name("movie-read");
    std::unique_lock<std::mutex> lk(lock_);
    while (!stop_) {
        if (seek_pending_) {
            const int64_t target = seek_target_us_;
            lk.unlock();
            int err;
            {
                std::lock_guard<std::mutex> r(reader_lock_);
                // The source counts in units of 100 ns, ten to the microsecond.
                err = source_.set_position(target * 10);
            }
            lk.lock();
            for (Track& t : tracks_)
                t.q.reset();
            clear_lookahead_locked();
            current_chosen_ = false;
            seek_pending_ = false;
            log_message(LOG_INFO, "movie", "SeekTo(%.3f s) 0x%08lx", static_cast<double>(target) / 1e6,
                        static_cast<unsigned long>(static_cast<uint32_t>(err)));
            data_ready_.notify_all();
            continue;
        }
        if (lookahead_due_locked()) {
            // Set before the attempt, because after a failure the look-ahead would otherwise be
            // due again at once and this loop would spin.
            lookahead_tried_ = true;
            lookahead_state_ = 1;
            lk.unlock();
            int err;
            {
                std::lock_guard<std::mutex> r(reader_lock_);
                err = source_.set_position(0);
            }
            lk.lock();
            // While unlocked, a track selection may have cleared the state or a seek may have been
            // posted. State 1 is undone only if it is still there.
            if (err != 0 || lookahead_state_ != 1 || seek_pending_ || stop_) {
                if (lookahead_state_ == 1) lookahead_state_ = 0;
            } else {
                lookahead_.assign(tracks_.size(), TrackQueue{});
                lookahead_state_ = 2;
                log_message(LOG_DEBUG, "movie", "end of stream: the start is being decoded ahead for a loop");
            }
            data_ready_.notify_all();
            continue;
        }
        int chosen = -1;
        if (reading_began_) {
            for (size_t i = 0; i < tracks_.size(); ++i) {
                if (!tracks_[i].info.selected) continue;
                const TrackQueue& q = target_of(i);
                if (q.ended || q.failed || q.queue.size() >= limit_of(tracks_[i].info.kind)) continue;
                // Reading the track that is furthest behind keeps audio and video close together.
                // A full queue is passed over: with six pictures waiting, audio is read even if
                // its time is later.
                if (chosen < 0 || q.last_time_us < target_of(static_cast<size_t>(chosen)).last_time_us)
                    chosen = static_cast<int>(i);
            }
        }
        if (chosen < 0) {
            // No predicate is needed, as each wake-up runs the whole loop again. Code that frees
            // space, changes the selection, posts a seek or stops must notify space_ready_, or the
            // reader sleeps on.
            space_ready_.wait(lk);
            continue;
        }
        const size_t ci = static_cast<size_t>(chosen);
        // Remembered so that the result can be matched to the queues as they stand after the
        // unlocked read.
        const int state_before = lookahead_state_, generation_before = loop_generation_;
        lk.unlock();
        uint32_t flags = 0;
        int64_t ts = 0;
        SampleRef sample;
        int err;
        {
            std::lock_guard<std::mutex> r(reader_lock_);
            err = source_.read_sample(chosen, &flags, &ts, &sample);
        }
        lk.lock();
        // A pending seek repositions the source and resets the queues, so a sample from the old
        // position is dropped.
        if (seek_pending_ || stop_) continue;
        if (lookahead_state_ != state_before) {
            // A sample for the track's own queue is stale; one read ahead belongs to the
            // queues the loop restart has just swapped in.
            if (state_before != 2 || loop_generation_ == generation_before) continue;
        }
        Track& track = tracks_[ci];
        // After a loop restart the state is 0 again, so a sample that was read ahead goes to
        // track.q, which now holds the swapped-in queue.
        TrackQueue& target = lookahead_state_ == 2 && state_before == 2 ? lookahead_[ci] : track.q;
        if (err != 0 || (flags & kSampleError)) {
            media_counters().add(kSampleReadsFailed);
            log_message(
                LOG_WARN, "movie",
                "ReadSample(track %zu) failed (0x%08lx, flags 0x%lx) after %llu samples: treated as its end",
                ci, static_cast<unsigned long>(static_cast<uint32_t>(err)), static_cast<unsigned long>(flags),
                static_cast<unsigned long long>(samples_read_));
            // ended releases callers waiting for this track, while failed keeps
            // lookahead_due_locked() from starting a look-ahead on a broken stream.
            target.ended = target.failed = true;
            data_ready_.notify_all();
            continue;
        }
        if (movie_options().movie_log)
            log_message(LOG_INFO, "movie", "ReadSample(track %zu): flags 0x%lx ts %lld sample %p", ci,
                        static_cast<unsigned long>(flags), static_cast<long long>(ts),
                        static_cast<const void*>(sample.get()));
        if (flags & kSampleEndOfStream) {
            log_message(LOG_DEBUG, "movie", "track %zu: end of stream after %zu queued", ci,
                        target.queue.size());
            target.ended = true;
            data_ready_.notify_all();
        } else if (flags & kSampleTypeChanged) {
            log_message(LOG_WARN, "movie", "track %zu: media type changed mid-stream", ci);
        }
        // End of stream may arrive with or without a sample, so the flags are handled before this
        // test.
        if (!sample) continue;
        const int64_t time_us = ts / 10 + track.info.edit_offset_us;
        ++samples_read_;
        media_counters().add(kSamplesRead);
        // A sample starting before zero is dropped, unless it is audio that reaches past zero. At
        // -10000 us, 48000 Hz stereo, 480 frames or 1920 bytes are skipped; a 4096-byte sample
        // keeps its last 2176 bytes and is stamped 0.
        if (time_us < 0) {
            const uint64_t skip =
                track.info.kind == kTrackAudio
                    ? leading_trim_bytes(time_us, track.info.sample_rate, track.info.channels)
                    : UINT64_MAX;
            if (track.info.kind != kTrackAudio || track.info.sample_rate <= 0 || track.info.channels <= 0 ||
                skip >= sample->total_length())
                continue;
            target.queue.push_back(QueuedSample{std::move(sample), 0, static_cast<uint32_t>(skip)});
            target.last_time_us = 0;
        } else {
            target.queue.push_back(QueuedSample{std::move(sample), time_us, 0});
            target.last_time_us = time_us;
        }
        data_ready_.notify_all();
    }
    lk.unlock();
    // Balances the add made in set_data_source() before the thread was started.
    g_worker_threads.sub(1);
}

} // namespace zelk::media
