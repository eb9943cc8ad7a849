// The sink wrapper that also writes everything written to it into a WAV file. Callers only copy
// their samples into a queue; the file is written on the tee's own thread, so disk writes never
// block a writer. Each open in a new format (or after close) begins a new file.
#include "audio/audio_sink.h"
#include "audio/wav_writer.h"

#include "core/log.h"
#include "platform/thread_info.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::audio {

// The path of the dump numbered n, with the number put before the extension: "out/take.wav" stays
// as it is for 0 and becomes "out/take.2.wav" for 2.
std::string wav_dump_path(const std::string& path, uint32_t n) {
    if (n == 0) return path;
    const size_t slash = path.find_last_of("/\\");
    const size_t element = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    // A dot in a directory name is no extension: "a.b/take" with 1 gives "a.b/take.1".
    if (dot == std::string::npos || dot < element) dot = path.size();
    return path.substr(0, dot) + "." + std::to_string(n) + path.substr(dot);
}

namespace {

// One queue entry for the worker. Opens, samples and closes share the queue, so their order alone
// decides which file a block lands in. Path, rate and channels matter to kOpenFile only.
struct WavDumpMessage {
    enum Kind : uint32_t { kOpenFile = 0, kSamples = 1, kCloseFile = 2 } kind;
    std::string path;
    uint32_t rate = 0, channels = 0;
    std::vector<int16_t> samples;
};

// The calling side forwards to the wrapped sink and posts messages; the worker alone uses writer_
// until it is joined. Where both locks are needed, format_mutex_ is taken before mutex_.
class WavTeeSink final : public AudioSink {
  public:
    WavTeeSink(AudioSinkPtr wrapped, std::string path)
        : wrapped_(std::move(wrapped)), path_(std::move(path)),
          name_(std::string(wrapped_->name()) + "+wav") {
        // Started in the body, when every member the worker uses has been constructed.
        worker_ = std::thread([this] { run_worker(); });
    }
    // close ends the current dump and stop_ then lets the worker return. Only after the join may
    // this thread touch writer_.
    ~WavTeeSink() override {
        close();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        worker_.join();
        writer_.close();
    }

    bool open(uint32_t rate, uint32_t channels) override {
        const bool ok = wrapped_->open(rate, channels);
        std::lock_guard<std::mutex> lock(format_mutex_);
        // Opening again in the same format without a close goes on in the same file. The dump
        // begins even when the wrapped open failed. On the first open the close message finds no
        // file and does nothing.
        if (!dump_open_ || rate != dump_rate_ || channels != dump_channels_) {
            post({WavDumpMessage::kCloseFile, {}, 0, 0, {}});
            post({WavDumpMessage::kOpenFile, wav_dump_path(path_, dumps_++), rate, channels, {}});
        }
        dump_open_ = true;
        opened_ = true;
        dump_rate_ = rate;
        dump_channels_.store(channels);
        return ok;
    }
    void close() override {
        wrapped_->close();
        {
            std::lock_guard<std::mutex> lock(format_mutex_);
            if (!opened_) return; // closed already: nothing to end, nothing to report
            opened_ = false;
            post({WavDumpMessage::kCloseFile, {}, 0, 0, {}});
            dump_open_ = false;
        }
        // Waits until the worker has finished the file, outside format_mutex_ so that the wait for
        // the disk doesn't hold that lock.
        drain();
        AudioSinkStats s;
        stats(s);
        log_text(LOG_INFO, "audio", "sink statistics", format_sink_stats(name_.c_str(), s).c_str());
    }
    uint32_t write(const int16_t* samples, uint32_t frames) override {
        // Counts the frames offered, including those without samples or refused by the wrapped
        // sink.
        written_.fetch_add(frames, std::memory_order_relaxed);
        const uint32_t channels = dump_channels_.load();
        // Zero channels means no format has been set yet, so the block's size can't be told.
        if (samples && channels != 0 && dump_open_.load()) {
            WavDumpMessage m{WavDumpMessage::kSamples, {}, 0, 0, {}};
            m.samples.assign(samples, samples + size_t(frames) * channels);
            post(std::move(m));
        }
        return wrapped_->write(samples, frames);
    }
    uint32_t queued_frames() override { return wrapped_->queued_frames(); }
    bool has_clock() override { return wrapped_->has_clock(); }
    const char* name() const override { return name_.c_str(); }
    void stats(AudioSinkStats& out) override {
        wrapped_->stats(out);
        // The tee's own count replaces the wrapped sink's; it runs from construction and no open
        // resets it.
        out.frames_written = written_.load(std::memory_order_relaxed);
    }

  private:
    // The worker only sleeps on an empty queue: only the first message after that wakes it.
    void post(WavDumpMessage m) {
        bool was_empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            was_empty = queue_.empty();
            queue_.push_back(std::move(m));
        }
        if (was_empty) work_.notify_one();
    }
    void drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty queue isn't enough: the last message may be popped but still on its way to the
        // file.
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }
    void run_worker() {
        platform::set_current_thread_name("audio-wav");
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty() || stop_; });
            // Tested after the wait, so messages left at stop are still handled before the worker
            // ends.
            if (queue_.empty()) return;
            WavDumpMessage m = std::move(queue_.front());
            queue_.pop_front();
            // Set under the same lock as the pop, so drain can't see an empty queue and an idle
            // worker in between. The lock is then released so that posting never waits for the
            // disk.
            busy_ = true;
            lock.unlock();
            handle(m);
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }
    void handle(const WavDumpMessage& m) {
        switch (m.kind) {
        case WavDumpMessage::kCloseFile:
            writer_.close();
            break;
        case WavDumpMessage::kSamples: {
            // The vector holds interleaved samples: 2048 of them at 2 channels are 1024 frames.
            // The fallback of 1 avoids dividing by zero before any file was opened.
            const uint32_t ch = writer_.channels() ? writer_.channels() : 1;
            writer_.append(m.samples.data(), m.samples.size() / ch);
            break;
        }
        case WavDumpMessage::kOpenFile:
            // After a failed open the writer has no file and ignores the samples that follow;
            // playback isn't affected.
            if (writer_.open(m.path, m.rate, m.channels))
                log_message(LOG_INFO, "audio", "wav_dump: writing %s (%u Hz, %u channels)", m.path.c_str(),
                            m.rate, m.channels);
            else
                log_message(LOG_WARN, "audio", "wav_dump: cannot create %s", m.path.c_str());
            break;
        }
    }

    AudioSinkPtr wrapped_;
    const std::string path_, name_;
    // The dump's format, set by open and read by writers without the queue's lock.
    std::mutex format_mutex_;
    // Atomic because write reads it without format_mutex_, as it does dump_channels_; dump_rate_
    // and opened_ are used only under that lock.
    std::atomic<bool> dump_open_{false};
    bool opened_ = false; // opened since the last close
    uint32_t dump_rate_ = 0;
    std::atomic<uint32_t> dump_channels_{0};
    uint32_t dumps_ = 0;
    std::atomic<uint64_t> written_{0};
    WavWriter writer_; // the worker's
    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<WavDumpMessage> queue_;
    bool stop_ = false, busy_ = false;
    std::thread worker_;
};

} // namespace

// wrapped must not be null: the constructor asks it for its name.
AudioSinkPtr make_wav_tee_sink(AudioSinkPtr wrapped, std::string path) {
    return std::make_shared<WavTeeSink>(std::move(wrapped), std::move(path));
}

} // namespace zelk::audio
