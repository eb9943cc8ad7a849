#pragma once
// The renderer's DSP side: one thread for every renderer of the process runs each frame's
// command lists on the renderers' mix buffers and answers the render thread per frame.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/host_audio_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace zelk::audren {

enum ProcessorMessage : uint32_t { kMsgStart = 0, kMsgStop = 1, kMsgRender = 2, kMsgFrameDone = 3 };
inline constexpr int kSessions = 2;
inline constexpr int64_t kDspBudgetNs = 5760000;

// A first-in-first-out queue of one message.
class Mailbox {
  public:
    void post(uint32_t message);
    uint32_t take();

  private:
    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::optional<uint32_t> slot_;
};

struct SubmittedList {
    std::unique_ptr<CommandList> list;
    int32_t time_limit = 0;
    uint64_t applet_resource_user_id = 0;
};

// The frame-time lines of one processor run.
class DspFrameReport {
  public:
    void frame(int64_t elapsed_ns);
    void reset() { warnings_ = 0; }

  private:
    int warnings_ = 0;
};

// How the processor thread lists itself for the sampling profiler (the kernel's host-thread
// list, set by the audio services); unset, it is not listed.
struct HostThreadHooks {
    void (*enter)(const char* name) = nullptr;
    void (*leave)() = nullptr;
};
void set_host_thread_hooks(HostThreadHooks hooks);

class AudioProcessor {
  public:
    ~AudioProcessor();
    // Opens the devices, starts the thread and waits for its start reply.
    void start(IHardwareDeviceDriver& driver);
    void stop();
    bool running() const { return thread_.joinable(); }

    // The render thread's side.
    void send(uint32_t message) { input_.post(message); }
    uint32_t receive() { return replies_.take(); }
    std::mutex& slot_mutex() { return slot_mutex_; }
    // Under slot_mutex().
    std::unique_ptr<SubmittedList>& slot(int index) { return slots_[index]; }
    void discard_slot(int index);
    // The largest queued latency of the devices (-1: none can tell, or there are none).
    int64_t device_latency_ns();
    bool has_devices();
    // Whether the last frame wrote to a device (ran a device sink command).
    bool devices_fed() const { return devices_fed_.load(std::memory_order_acquire); }
    IHardwareDevice* device(int index) { return devices_[index].get(); }

    // Runs every list in the slots once (the body of message 2).
    void run_frame();

  private:
    void thread_body();

    Mailbox input_, replies_;
    std::mutex slot_mutex_;
    std::unique_ptr<SubmittedList> slots_[kSessions];
    std::mutex devices_mutex_;
    std::unique_ptr<HostAudioDevice> devices_[kSessions];
    std::thread thread_;
    DspFrameReport report_;
    std::atomic<bool> devices_fed_{false};
};

} // namespace zelk::audren
