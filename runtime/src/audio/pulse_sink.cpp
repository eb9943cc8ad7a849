// The PulseAudio sink: one playback stream on the chosen server sink, fed in chunks of at most
// 1024 frames, at most 64 chunks in flight and none submitted while more than 59 are queued
// (the contract the callers pace themselves by). libpulse is loaded by name at run time and
// driven through its threaded main loop; every wait on the server is bounded.
//
// The stream asks for a short latency (kLatencyMs overall), so the server reads little ahead
// of what is heard, and it pauses when it runs dry (a small prebuffer) instead of playing on:
// its read position never passes what was written, so a chunk is never placed behind it (and
// lost) or over what the server still holds, and the stream's clock stands still while
// nothing plays. Its time is thus the frames heard, which is what the callers release by.
// Six channels on a device of fewer are folded here (centre and backs at -3 dB into the
// fronts), as the shared open folds them: the server's own downmix would lower the fronts.
//
// The sink's own mutex is held by open, close, write (including the once-a-second device check
// that may reopen the stream) and queued_frames, so a reopen never runs while another thread
// submits. The statistics are atomics, readable from any thread.
#include "audio/pulse_sink.h"

#include "audio/chunk_table.h"
#include "audio/output_settings.h"
#include "audio/sink_binding.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "platform/dynlib.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace zelk::audio {
namespace {

// --- libpulse, loaded once ------------------------------------------------------------------

// clang-format off
#define QORN_PULSE_FUNCTIONS(X)                                                                                      \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start)                          \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock)                        \
    X(pa_threaded_mainloop_wait) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_get_api)                     \
    X(pa_context_new) X(pa_context_unref) X(pa_context_connect) X(pa_context_disconnect) X(pa_context_get_state)   \
    X(pa_context_set_state_callback) X(pa_context_get_server_info) X(pa_context_get_sink_info_list)                 \
    X(pa_context_set_sink_input_volume) X(pa_context_rttime_new) X(pa_context_errno) X(pa_operation_unref)          \
    X(pa_operation_get_state) X(pa_stream_new) X(pa_stream_unref) X(pa_stream_connect_playback)                    \
    X(pa_stream_disconnect) X(pa_stream_get_state) X(pa_stream_set_state_callback)                                  \
    X(pa_stream_set_underflow_callback) X(pa_stream_writable_size) X(pa_stream_write) X(pa_stream_get_time)         \
    X(pa_stream_drain) X(pa_stream_update_timing_info)                                                             \
    X(pa_stream_get_index) X(pa_rtclock_now) X(pa_cvolume_set) X(pa_sw_volume_from_linear) X(pa_strerror)
// clang-format on

struct PulseApi {
#define QORN_PULSE_FIELD(name) decltype(&::name) name = nullptr;
    QORN_PULSE_FUNCTIONS(QORN_PULSE_FIELD)
#undef QORN_PULSE_FIELD
};

const PulseApi* pulse_api() {
    static const PulseApi* api = []() -> const PulseApi* {
        platform::LibHandle lib = platform::open_library("libpulse.so.0");
        if (!lib) return nullptr;
        static PulseApi table;
        bool complete = true;
#define QORN_PULSE_LOAD(name)                                                                                \
    table.name = reinterpret_cast<decltype(&::name)>(platform::library_symbol(lib, #name));                  \
    complete = complete && table.name;
        QORN_PULSE_FUNCTIONS(QORN_PULSE_LOAD)
#undef QORN_PULSE_LOAD
        if (!complete) {
            platform::close_library(lib);
            return nullptr;
        }
        return &table; // stays loaded for the process
    }();
    return api;
}

constexpr pa_usec_t kServerWaitUs = 2000000; // no server reply is awaited longer than this

// --- A connection to the server: main loop, context and bounded waits -------------------------

class Connection {
  public:
    explicit Connection(const PulseApi& pa) : pa_(pa) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects without spawning a server; false when none answers.
    bool connect() {
        loop_ = pa_.pa_threaded_mainloop_new();
        if (!loop_) return false;
        ctx_ = pa_.pa_context_new(pa_.pa_threaded_mainloop_get_api(loop_), "Tervalis");
        if (!ctx_) return false;
        pa_.pa_context_set_state_callback(ctx_, &Connection::on_context_state, this);
        if (pa_.pa_threaded_mainloop_start(loop_) < 0) return false;
        running_ = true;
        Lock lock(*this);
        if (pa_.pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = pa_.pa_strerror(pa_.pa_context_errno(ctx_));
            return false;
        }
        wait([this] {
            pa_context_state_t s = pa_.pa_context_get_state(ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (pa_.pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
            error_ = pa_.pa_strerror(pa_.pa_context_errno(ctx_));
            return false;
        }
        return true;
    }

    void close() {
        if (loop_ && running_) {
            Lock lock(*this);
            if (ctx_) pa_.pa_context_disconnect(ctx_);
        }
        if (loop_ && running_) pa_.pa_threaded_mainloop_stop(loop_);
        running_ = false;
        if (ctx_) pa_.pa_context_unref(ctx_);
        ctx_ = nullptr;
        if (loop_) pa_.pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    bool alive() const { return ctx_ && !lost_.load(); }
    const std::string& error() const { return error_; }
    pa_context* context() const { return ctx_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    struct Lock {
        explicit Lock(Connection& c) : loop(c.loop_), pa(c.pa_) { pa.pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa.pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
        const PulseApi& pa;
    };

    // With the loop locked: waits until done() holds or the bound passes; false on the bound.
    template <typename Done> bool wait(Done done) {
        bool expired = false;
        struct Timer {
            Connection* self;
            bool* expired;
        } timer{this, &expired};
        pa_time_event* event = pa_.pa_context_rttime_new(
            ctx_, pa_.pa_rtclock_now() + kServerWaitUs,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* t = static_cast<Timer*>(user);
                *t->expired = true;
                t->self->pa_.pa_threaded_mainloop_signal(t->self->loop_, 0);
            },
            &timer);
        while (!done() && !expired)
            pa_.pa_threaded_mainloop_wait(loop_);
        if (event) pa_.pa_threaded_mainloop_get_api(loop_)->time_free(event);
        return done();
    }

    // With the loop locked: waits for an operation to finish (or the bound), then drops it.
    bool finish(pa_operation* op) {
        if (!op) return false;
        bool ok = wait([&] { return pa_.pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        pa_.pa_operation_unref(op);
        return ok;
    }

    void signal() { pa_.pa_threaded_mainloop_signal(loop_, 0); }

    // The server's sinks and its default sink's name.
    bool query_endpoints(std::vector<OutputEndpoint>* list, std::string& default_name) {
        struct Query {
            Connection* self;
            std::vector<OutputEndpoint>* list;
            std::string* default_name;
        } q{this, list, &default_name};
        Lock lock(*this);
        bool ok = finish(pa_.pa_context_get_server_info(
            ctx_,
            [](pa_context*, const pa_server_info* info, void* user) {
                auto* q = static_cast<Query*>(user);
                if (info && info->default_sink_name) *q->default_name = info->default_sink_name;
                q->self->signal();
            },
            &q));
        if (ok && list)
            ok = finish(pa_.pa_context_get_sink_info_list(
                ctx_,
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    auto* q = static_cast<Query*>(user);
                    if (eol == 0 && info)
                        q->list->push_back({info->name ? info->name : "",
                                            info->description ? info->description : "", false,
                                            info->sample_spec.channels});
                    q->self->signal();
                },
                &q));
        if (list)
            for (OutputEndpoint& e : *list)
                e.is_default = !default_name.empty() && e.id == default_name;
        return ok;
    }

  private:
    static void on_context_state(pa_context* c, void* user) {
        auto* self = static_cast<Connection*>(user);
        if (!PA_CONTEXT_IS_GOOD(self->pa_.pa_context_get_state(c))) self->lost_.store(true);
        self->signal();
    }

    const PulseApi& pa_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool running_ = false;
    std::atomic<bool> lost_{false};
    std::string error_;
};

// The default sink's name through a connection of its own; empty without a server.
std::string default_sink_name_fresh(const PulseApi& pa) {
    Connection c(pa);
    std::string name;
    if (c.connect()) c.query_endpoints(nullptr, name);
    return name;
}

void log_output_endpoints(const std::vector<OutputEndpoint>& list) {
    if (list.empty()) log_message(LOG_INFO, "audio", "pulse: no active output endpoints");
    for (const OutputEndpoint& e : list)
        log_message(LOG_INFO, "audio", "pulse: output device%s: %s [%s]", e.is_default ? " (default)" : "",
                    e.friendly_name.c_str(), e.id.c_str());
}

// [audio] device: empty or "default" is the default sink; then an exact sink name; then the
// first sink whose description holds the value, letter case aside.
std::string choose_output_endpoint(const std::string& value, const std::vector<OutputEndpoint>& list) {
    if (value.empty() || to_lower_ascii(value) == "default") return "";
    for (const OutputEndpoint& e : list)
        if (e.id == value) return e.id;
    const std::string needle = to_lower_ascii(value);
    for (const OutputEndpoint& e : list)
        if (to_lower_ascii(e.friendly_name).find(needle) != std::string::npos) return e.id;
    log_message(LOG_WARN, "audio",
                "pulse: [audio] device = %s matches no active output device; using the default device",
                value.c_str());
    return "";
}

constexpr uint32_t kBufferFrames = ChunkTable::kChunkFrames;
constexpr uint32_t kLatencyMs = 80;     // asked of the server: about 20 ms of it in the device
constexpr uint32_t kPrebufFrames = 240; // after a dry spell, playback goes on with the next block
constexpr uint32_t kTimingMs = 5;       // how stale the stream's time may be before it is asked anew

int64_t now_ms() {
    return static_cast<int64_t>(now_ns() / 1000000);
}

void raise_to(std::atomic<uint32_t>& peak, uint32_t v) {
    uint32_t cur = peak.load();
    while (v > cur && !peak.compare_exchange_weak(cur, v)) {
    }
}
void lower_to(std::atomic<uint32_t>& low, uint32_t v) {
    uint32_t cur = low.load();
    while (v < cur && !low.compare_exchange_weak(cur, v)) {
    }
}

class PulseSink final : public AudioSink {
  public:
    explicit PulseSink(const PulseApi& pa) : pa_(pa) {}
    ~PulseSink() override { close(); }

    bool open(uint32_t rate, uint32_t channels) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_locked(rate, channels);
    }
    void close() override {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_rate_ = requested_channels_ = 0;
        play_out();
        shutdown();
    }
    uint32_t write(const int16_t* samples, uint32_t frames) override {
        std::lock_guard<std::mutex> lock(mutex_);
        device_check();
        uint32_t taken = 0;
        if (samples && frames && stream_) taken = submit(samples, frames);
        written_ += frames;
        accepted_ += taken;
        dropped_ += frames - taken;
        return taken;
    }
    uint32_t queued_frames() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stream_ || !conn_->alive() || stream_failed_.load()) return 0; // a lost server holds nothing
        Connection::Lock l(*conn_);
        return track_queued_frames(played_frames());
    }
    bool has_clock() override { return true; }
    const char* name() const override { return "pulse"; }
    void stats(AudioSinkStats& out) override {
        out = {};
        out.frames_written = written_.load();
        out.frames_accepted = accepted_.load();
        out.frames_dropped = dropped_.load();
        out.underruns = underruns_.load();
        out.queued_buffers_peak = buffers_peak_.load();
        out.queued_frames_peak = frames_peak_.load();
        const uint32_t low = frames_low_.load();
        out.queued_frames_low = low == 0xFFFFFFFFu ? 0 : low;
        out.sample_rate = rate_.load();
    }

    bool server_answered() const { return server_answered_.load(); }

  private:
    bool open_locked(uint32_t rate, uint32_t channels) {
        shutdown();
        if (channels != 2 && channels != 6) {
            log_message(LOG_WARN, "audio", "pulse: %u channels not supported (2 or 6)", channels);
            return false;
        }
        if (rate < 1000 || rate > 200000) {
            log_message(LOG_WARN, "audio", "pulse: sample rate %u out of range", rate);
            return false;
        }
        requested_rate_ = rate;
        requested_channels_ = channels;
        conn_ = std::make_unique<Connection>(pa_);
        const bool connected = conn_->connect();
        server_answered_.store(connected);
        if (!connected) {
            log_message(LOG_WARN, "audio", "pulse: cannot connect to the server (%s)",
                        conn_->error().c_str());
            conn_.reset();
            return false;
        }
        std::vector<OutputEndpoint> list;
        std::string default_name;
        conn_->query_endpoints(&list, default_name);
        log_output_endpoints(list);
        device_at_open_ = get_string("audio", "device", "default");
        const std::string chosen = choose_output_endpoint(device_at_open_, list);
        follows_default_ = chosen.empty();
        default_at_open_ = default_name;

        // The chunk table and its copy space are sized here: write allocates nothing.
        scratch_.assign(size_t(kBufferFrames) * channels, 0);
        chunks_.reset();
        started_ = false;
        in_underrun_.store(false);

        std::string error;
        const uint32_t device_channels = endpoint_channels(list, chosen.empty() ? default_name : chosen);
        bool ok = connect_stream(rate, stream_channels(channels, device_channels), chosen, error);
        if (!ok && !chosen.empty()) {
            log_message(LOG_WARN, "audio",
                        "pulse: the chosen output device failed (%s); using the default device",
                        error.c_str());
            ok = connect_stream(rate, stream_channels(channels, endpoint_channels(list, default_name)), "",
                                error);
        }
        if (!ok) {
            log_message(LOG_WARN, "audio", "pulse: no audio output device (%s)", error.c_str());
            release_stream();
            conn_.reset();
            return false;
        }
        boost_gain_ = 1.0f;
        channels_ = channels;
        rate_.store(rate);
        if (stream_channels_ != channels)
            log_message(LOG_INFO, "audio",
                        "pulse: opened %u Hz, %u channels folded to the device's %u, volume %.2f", rate,
                        channels, stream_channels_, static_cast<double>(output_volume()));
        else
            log_message(LOG_INFO, "audio", "pulse: opened %u Hz, %u channels, volume %.2f", rate, channels,
                        static_cast<double>(output_volume()));
        return true;
    }

    static uint32_t endpoint_channels(const std::vector<OutputEndpoint>& list, const std::string& id) {
        for (const OutputEndpoint& e : list)
            if (e.id == id) return e.channels;
        return 0;
    }
    // Six channels go to the server as six only when the device has as many (or is unknown).
    static uint32_t stream_channels(uint32_t channels, uint32_t device_channels) {
        return channels == 6 && device_channels != 0 && device_channels < 6 ? 2 : channels;
    }

    bool connect_stream(uint32_t rate, uint32_t channels, const std::string& device, std::string& error) {
        release_stream();
        Connection::Lock lock(*conn_);
        pa_sample_spec spec{PA_SAMPLE_S16LE, rate, static_cast<uint8_t>(channels)};
        pa_channel_map map{};
        map.channels = static_cast<uint8_t>(channels);
        static constexpr pa_channel_position_t kSix[6] = {
            PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER,
            PA_CHANNEL_POSITION_LFE,        PA_CHANNEL_POSITION_REAR_LEFT,   PA_CHANNEL_POSITION_REAR_RIGHT};
        for (uint32_t i = 0; i < channels; ++i)
            map.map[i] = kSix[i];
        stream_ = pa_.pa_stream_new(conn_->context(), "game", &spec, &map);
        if (!stream_) {
            error = pa_.pa_strerror(pa_.pa_context_errno(conn_->context()));
            return false;
        }
        stream_failed_.store(false);
        pa_.pa_stream_set_state_callback(stream_, &PulseSink::on_stream_state, this);
        pa_.pa_stream_set_underflow_callback(stream_, &PulseSink::on_underflow, this);
        const uint32_t frame_bytes = channels * 2;
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = rate * kLatencyMs / 1000 * frame_bytes;
        attr.prebuf = kPrebufFrames * frame_bytes;
        attr.minreq = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        volume_given_ = std::min(1.0f, output_volume());
        pa_cvolume cv;
        pa_.pa_cvolume_set(&cv, channels, pa_.pa_sw_volume_from_linear(volume_given_));
        // No interpolation: libpulse's estimate runs on past a pause until the next update.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
        update_pending_.store(false);
        last_update_ns_ = 0;
        if (pa_.pa_stream_connect_playback(stream_, device.empty() ? nullptr : device.c_str(), &attr, flags,
                                           &cv, nullptr) < 0) {
            error = pa_.pa_strerror(pa_.pa_context_errno(conn_->context()));
            return false;
        }
        conn_->wait([this] {
            pa_stream_state_t s = pa_.pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (pa_.pa_stream_get_state(stream_) != PA_STREAM_READY) {
            error = pa_.pa_strerror(pa_.pa_context_errno(conn_->context()));
            return false;
        }
        stream_channels_ = channels;
        return true;
    }

    // What the callers handed over as played must be heard: the server plays what it still
    // holds before the stream goes (a disconnect would drop it). Bounded like every wait; the
    // server answers at once when it holds nothing (the clock is not asked: it is an estimate).
    void play_out() {
        if (!stream_ || !conn_) return;
        Connection::Lock lock(*conn_);
        if (pa_.pa_stream_get_state(stream_) != PA_STREAM_READY || chunks_.submitted() == 0) return;
        if (!conn_->finish(pa_.pa_stream_drain(
                stream_, [](pa_stream*, int, void* user) { static_cast<Connection*>(user)->signal(); },
                conn_.get())))
            log_message(LOG_WARN, "audio",
                        "pulse: the server did not say within 2 s that it played out what it held: the rest "
                        "may be lost");
    }

    void release_stream() {
        if (!stream_) return;
        Connection::Lock lock(*conn_);
        pa_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_.pa_stream_disconnect(stream_);
        pa_.pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    void shutdown() {
        if (stream_) {
            AudioSinkStats s;
            stats(s);
            log_text(LOG_INFO, "audio", "sink statistics", format_sink_stats("pulse", s).c_str());
            started_ = false;
        }
        release_stream();
        conn_.reset();
        channels_ = 0;
    }

    // Once a second while a format is requested: a lost server, another [audio] device or a
    // new default sink (when following it) reopens the stream in the requested format.
    void device_check() {
        if (requested_rate_ == 0) return;
        const int64_t now = now_ms();
        if (now < next_check_ms_) return;
        next_check_ms_ = now + 1000;
        const bool lost = !stream_ || !conn_ || !conn_->alive() || stream_failed_.load();
        const bool same = get_string("audio", "device", "default") == device_at_open_;
        const char* reason = nullptr;
        if (!same || lost) {
            if (!default_sink_name(lost).empty())
                reason = lost ? "the output device was lost" : "another output device was chosen";
        } else if (follows_default_) {
            const std::string id = default_sink_name(false);
            if (!id.empty() && id != default_at_open_) reason = "the default output device changed";
        }
        if (!reason) return;
        log_message(LOG_INFO, "audio", "pulse: %s: opening the output device again", reason);
        const uint32_t rate = requested_rate_, channels = requested_channels_;
        open_locked(rate, channels);
        // A failed reopen keeps the format, so the next check tries again.
        requested_rate_ = rate;
        requested_channels_ = channels;
    }

    std::string default_sink_name(bool lost) {
        if (!lost && conn_ && conn_->alive()) {
            std::string name;
            conn_->query_endpoints(nullptr, name);
            return name;
        }
        return default_sink_name_fresh(pa_);
    }

    // With the loop locked: the frames heard since open (the stream's clock, which stands
    // still while the stream is paused by a dry spell).
    uint64_t played_frames() {
        // The time told is that of the server's last answer: one is asked for when it is older
        // than kTimingMs and none is on its way, so it is never ahead of what was heard.
        const int64_t now = static_cast<int64_t>(now_ns());
        if (!update_pending_.load() && now - last_update_ns_ > int64_t(kTimingMs) * 1000000) {
            last_update_ns_ = now;
            update_pending_.store(true);
            pa_operation* op = pa_.pa_stream_update_timing_info(
                stream_,
                [](pa_stream*, int, void* user) {
                    static_cast<PulseSink*>(user)->update_pending_.store(false);
                },
                this);
            if (op)
                pa_.pa_operation_unref(op);
            else
                update_pending_.store(false);
        }
        pa_usec_t usec = 0;
        if (pa_.pa_stream_get_time(stream_, &usec) < 0) return 0;
        return std::min<uint64_t>(usec * rate_.load() / 1000000ull, chunks_.submitted());
    }

    uint32_t track_queued_frames(uint64_t played) {
        const uint64_t submitted = chunks_.submitted();
        const uint32_t q = static_cast<uint32_t>(std::min<uint64_t>(submitted - played, 0xFFFFFFFFu));
        raise_to(frames_peak_, q);
        if (q > 0 && submitted > q + rate_.load() / 2) lower_to(frames_low_, q);
        return q;
    }

    uint32_t submit(const int16_t* samples, uint32_t frames) {
        Connection::Lock lock(*conn_);
        if (pa_.pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
        const float gain = output_volume();
        const float v = std::min(gain, 1.0f);
        if (v != volume_given_) {
            pa_cvolume cv;
            pa_.pa_cvolume_set(&cv, stream_channels_, pa_.pa_sw_volume_from_linear(v));
            pa_operation* op = pa_.pa_context_set_sink_input_volume(
                conn_->context(), pa_.pa_stream_get_index(stream_), &cv, nullptr, nullptr);
            if (op) pa_.pa_operation_unref(op);
            volume_given_ = v;
        }
        const size_t in_frame = size_t(channels_) * 2, out_frame = size_t(stream_channels_) * 2;
        uint32_t taken = 0;
        while (taken < frames) {
            const uint64_t played = played_frames();
            chunks_.retire(played);
            // More than the server asked for is taken (up to its maximum): the callers keep
            // the sink only a little ahead of what is heard.
            if (pa_.pa_stream_writable_size(stream_) == static_cast<size_t>(-1)) break;
            const uint32_t n = chunks_.next_chunk(frames - taken, kBufferFrames);
            if (n == 0) break;
            const int16_t* block = samples + size_t(taken) * channels_;
            if (stream_channels_ != channels_)
                convert_channels(block, channels_, n, stream_channels_, scratch_.data());
            else
                std::memcpy(scratch_.data(), block, n * in_frame);
            apply_output_boost(scratch_.data(), n, stream_channels_, gain, rate_.load(), boost_gain_);
            if (pa_.pa_stream_write(stream_, scratch_.data(), n * out_frame, nullptr, 0, PA_SEEK_RELATIVE) <
                0)
                break;
            const uint32_t queued_before = chunks_.queued();
            chunks_.push(n);
            started_ = true;
            in_underrun_.store(false);
            raise_to(buffers_peak_, queued_before + 1);
            track_queued_frames(played);
            taken += n;
        }
        return taken;
    }

    static void on_stream_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseSink*>(user);
        self->stream_failed_.store(!PA_STREAM_IS_GOOD(self->pa_.pa_stream_get_state(s)));
        if (self->conn_) self->conn_->signal();
    }
    // One underrun per dry spell: the flag is cleared by the next submit.
    static void on_underflow(pa_stream*, void* user) {
        auto* self = static_cast<PulseSink*>(user);
        if (!self->in_underrun_.exchange(true)) self->underruns_.fetch_add(1);
    }

    const PulseApi& pa_;
    std::mutex mutex_;
    std::unique_ptr<Connection> conn_;
    pa_stream* stream_ = nullptr;
    std::atomic<bool> stream_failed_{false};
    std::atomic<bool> server_answered_{false};
    uint32_t requested_rate_ = 0, requested_channels_ = 0, channels_ = 0;
    uint32_t stream_channels_ = 0; // the server stream's: channels_, or 2 when six are folded
    bool follows_default_ = true, started_ = false;
    std::string default_at_open_, device_at_open_;
    int64_t next_check_ms_ = 0;
    float volume_given_ = 1.0f, boost_gain_ = 1.0f;
    std::vector<int16_t> scratch_;
    ChunkTable chunks_;
    std::atomic<bool> update_pending_{false};
    int64_t last_update_ns_ = 0;
    std::atomic<uint64_t> written_{0}, accepted_{0}, dropped_{0}, underruns_{0};
    std::atomic<uint32_t> buffers_peak_{0}, frames_peak_{0}, frames_low_{0xFFFFFFFFu}, rate_{48000};
    std::atomic<bool> in_underrun_{false};
};

} // namespace

AudioSinkPtr make_pulse_sink() {
    const PulseApi* pa = pulse_api();
    if (!pa) return nullptr;
    return std::make_shared<PulseSink>(*pa);
}

bool pulse_server_answered(AudioSink& sink) {
    auto* pulse = dynamic_cast<PulseSink*>(&sink);
    return pulse && pulse->server_answered();
}

std::vector<OutputEndpoint> list_output_endpoints() {
    std::vector<OutputEndpoint> list;
    const PulseApi* pa = pulse_api();
    if (!pa) return list;
    Connection c(*pa);
    std::string default_name;
    if (c.connect()) c.query_endpoints(&list, default_name);
    return list;
}

} // namespace zelk::audio
