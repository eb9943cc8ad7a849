#pragma once
// The one owner of what the game's renderers share: the device driver, the renderer events,
// the registry of open renderers (two at most), the render thread and the audio processor,
// which run while at least one renderer is open.
#include "services/audren/Dsp/audio_processor.h"
#include "services/audren/Server/render_loop.h"
#include "services/audren/Server/render_system.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace zelk::audren {

// A third renderer while two are open.
inline constexpr uint32_t kResultNoFreeRenderer = 0xA99;
inline constexpr int kMaxRenderers = 2;

class AudioRendererManager {
  public:
    AudioRendererManager(IHardwareDeviceDriver* driver, std::array<IWritableEvent*, 4> events);
    ~AudioRendererManager();

    uint32_t open(std::unique_ptr<AudioRenderSystem>& out, const RendererParameters& p, uint64_t aruid,
                  uint64_t guest_address, uint64_t guest_size);
    void unregister_system(AudioRenderSystem* system);
    void dispose();
    int taken() const { return taken_; }
    bool running() const { return running_; }

    std::mutex registry_lock;
    AudioRenderSystem* slots[kMaxRenderers] = {};
    AudioProcessor processor;
    RenderClock* clock = &steady_render_clock();

  private:
    void register_system(AudioRenderSystem* system);
    void start();
    void stop();

    std::mutex state_lock_;
    int32_t free_[kMaxRenderers] = {0, 1};
    int32_t taken_ = 0;
    std::array<IWritableEvent*, 4> events_;
    std::thread render_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> disposed_{false};
    IHardwareDeviceDriver* driver_;
    friend void run_audio_renderer(AudioRendererManager&);
};

} // namespace zelk::audren
