/*
 * Runs submitted command lists on a dedicated thread and exchanges messages with the render thread
 * through two one-message mailboxes. Starting opens the devices and clears the slots before the
 * thread exists, then waits for its reply. A render message runs the lists in the slots and
 * answers with a frame-done message. The slot mutex guards the lists, and stopping joins the
 * thread before the devices are released.
 */
#include "services/audren/Dsp/audio_processor.h"

#include "audio/audio_threads.h"
#include "core/config.h"
#include "core/log.h"
#include "core/metrics.h"
#include "services/audren/Utils/audren_fatal.h"

namespace zelk::audren {
namespace {
// Copied once when the processor thread begins, so hooks set later apply from the next start.
HostThreadHooks g_thread_hooks;
constexpr const char* kSource = "runtime\\src\\services\\audren\\Server\\..\\Dsp\\AudioProcessor";
} // namespace

void set_host_thread_hooks(HostThreadHooks hooks) {
    g_thread_hooks = hooks;
}

// Blocks while an earlier message is still waiting, so nothing is overwritten.
void Mailbox::post(uint32_t message) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [this] { return !slot_.has_value(); });
    slot_ = message;
    not_empty_.notify_one();
}

uint32_t Mailbox::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return slot_.has_value(); });
    const uint32_t m = *slot_;
    slot_.reset();
    not_full_.notify_one();
    return m;
}

void DspFrameReport::frame(int64_t elapsed) {
    // Two limits apply: above 5.76 ms a debug line is written if enabled, and above 15 ms a
    // warning too, at most 40 until reset.
    if (elapsed <= kDspBudgetNs) return;
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "AudioRenderer", "DSP too slow (exceeded by %lldns)",
                    static_cast<long long>(elapsed - kDspBudgetNs));
    if (elapsed > 15000000 && warnings_ < 40) {
        log_message(LOG_WARN, "AudioRenderer", "slow DSP frame: %.1f ms", static_cast<double>(elapsed) / 1e6);
        ++warnings_;
    }
}

AudioProcessor::~AudioProcessor() {
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread_.joinable()) stop();
}

void AudioProcessor::start(IHardwareDeviceDriver& driver) {
    {
        std::lock_guard<std::mutex> lock(devices_mutex_);
        const uint32_t channels = driver.supports_channel_count(6) ? 6 : 2;
        for (auto& d : devices_)
            d = driver.open_device(48000, channels);
    }
    {
        std::lock_guard<std::mutex> lock(slot_mutex_);
        for (auto& s : slots_)
            s.reset();
    }
    report_.reset();
    thread_ = std::thread([this] { thread_body(); });
    send(kMsgStart);
    if (receive() != kMsgStart) audren_fatal("Audio Processor Start response was invalid!", kSource, 180);
}

// The next reply must be the stop reply, so the caller has to take each frame-done message first,
// including the one sent after start.
void AudioProcessor::stop() {
    send(kMsgStop);
    if (receive() != kMsgStop) audren_fatal("Audio Processor Stop response was invalid!", kSource, 189);
    thread_.join();
    std::lock_guard<std::mutex> lock(devices_mutex_);
    for (auto& d : devices_)
        d.reset();
}

void AudioProcessor::discard_slot(int index) {
    std::lock_guard<std::mutex> lock(slot_mutex_);
    slots_[index].reset();
}

bool AudioProcessor::has_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    return devices_[0] || devices_[1];
}

// Starting from -1 lets any real latency, even 0, win over a missing device.
int64_t AudioProcessor::device_latency_ns() {
    std::lock_guard<std::mutex> lock(devices_mutex_);
    int64_t largest = -1;
    for (auto& d : devices_) {
        const int64_t l = d ? d->queued_latency_ns() : -1;
        if (l > largest) largest = l;
    }
    return largest;
}

void AudioProcessor::run_frame() {
    const int64_t t0 = static_cast<int64_t>(now_ns());
    // Held for the whole frame, so discard_slot waits until the lists have run.
    std::lock_guard<std::mutex> lock(slot_mutex_);
    bool fed = false;
    for (int i = 0; i < kSessions; ++i) {
        if (!slots_[i]) continue;
        CommandList& list = *slots_[i]->list;
        // Slot i plays on device i. The raw pointer stays valid because stop joins this thread
        // before it resets the devices.
        list.device = devices_[i].get();
        list.start_time = static_cast<int64_t>(now_ns());
        for (auto& command : list.commands) {
            if (command->enabled != 1) continue;
            command->process(list);
            fed = fed || command->type() == kCmdDeviceSink;
        }
        // The list is freed before the reply, so the slot is empty when the render thread hears
        // that the frame is done.
        slots_[i].reset();
    }
    // Stored before the reply is posted, so the receiver sees this frame's value.
    devices_fed_.store(fed, std::memory_order_release);
    report_.frame(static_cast<int64_t>(now_ns()) - t0);
    replies_.post(kMsgFrameDone);
}

void AudioProcessor::thread_body() {
    audio::raise_audio_thread_priority();
    // A local copy pairs enter and leave from the same set even if the hooks are replaced
    // meanwhile.
    const HostThreadHooks hooks = g_thread_hooks;
    const bool listed = hooks.enter && get_int("prof", "sample_hz", 0) > 0;
    if (listed) hooks.enter("audio-dsp");
    if (input_.take() != kMsgStart) audren_fatal("Audio Processor Start message was invalid!", kSource, 96);
    replies_.post(kMsgStart);
    // Sent before any frame has run, so the render thread's first wait for a frame-done message
    // returns at once.
    replies_.post(kMsgFrameDone);
    log_message(LOG_INFO, "AudioRenderer", "Starting audio processor");
    for (;;) {
        const uint32_t m = input_.take();
        if (m == kMsgRender) run_frame();
        if (m == kMsgStop) break;
    }
    log_message(LOG_INFO, "AudioRenderer", "Stopping audio processor");
    if (listed && hooks.leave) hooks.leave();
    // The last reply; start and stop both rely on it coming after the loop has ended.
    replies_.post(kMsgStop);
}

} // namespace zelk::audren
