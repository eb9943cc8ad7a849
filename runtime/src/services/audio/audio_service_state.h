#pragma once
// What the renderer and audio-device services share for the whole process: the lock that
// serialises opening a renderer against closing one, the renderer manager with its driver and
// four renderer events, the device events and the device volumes.
#include "ipc/service.h"
#include "services/audren/Server/renderer_manager.h"

#include <array>
#include <memory>
#include <mutex>

namespace zelk::services {

// A renderer's event: signalled per rendered frame, cleared by each good update.
class SessionEvent final : public audren::IWritableEvent {
  public:
    SessionEvent();
    void signal() override;
    void clear() override;
    const std::shared_ptr<kernel::EventState>& state() const { return state_; }

  private:
    std::shared_ptr<kernel::EventState> state_;
};

struct AudioServiceState {
    std::mutex audio_service_lock;
    std::shared_ptr<audren::AudioRendererManager> manager; // guarded by the lock
    std::unique_ptr<audren::HostAudioDeviceDriver> driver;
    std::array<std::unique_ptr<SessionEvent>, 4> events;
    std::shared_ptr<ipc::ServiceEvent> device_events[3]; // system, input, output
    float volumes[4] = {1.0f, 1.0f, 1.0f, 1.0f};
};

// Made on first use; never destroyed (the render threads may run until the process ends).
AudioServiceState& audio_service_state();
// The manager, built on the first call; the caller holds audio_service_lock.
std::shared_ptr<audren::AudioRendererManager> audio_renderer_manager();
// The end of the run: renderers the game left open are ended and the render and processor
// threads stopped, before the host sink closes.
void shut_down_audio_renderers();

} // namespace zelk::services
