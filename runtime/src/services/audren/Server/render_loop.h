#pragma once
// The render thread: once per audio frame one command list per started renderer, handed to
// the audio processor, then paced on the host sink's queue or, without one, on a 5 ms clock.
#include <cstdint>
#include <functional>

namespace zelk::audren {

class AudioRendererManager;
class AudioRenderSystem;
class AudioProcessor;
class CommandList;

// The loop's clock; tests give their own.
class RenderClock {
  public:
    virtual ~RenderClock() = default;
    virtual uint64_t now() = 0; // ns
    virtual void sleep_ms(uint32_t ms) = 0;
};
RenderClock& steady_render_clock();

class FramePacer {
  public:
    explicit FramePacer(RenderClock& clock) : clock_(clock) {}
    // latency: the largest queued latency of the devices (-1 none can tell), null without devices.
    void pace(const std::function<int64_t()>& latency);

  private:
    void sleep_1ms();
    RenderClock& clock_;
    uint64_t last_ = 0, next_ = 0;
};

// Per-frame processing budget in ticks, and the limit handed with a list.
uint32_t frame_budget_ticks(int32_t revision);
int32_t processing_time_limit(int32_t revision, uint32_t rendering_time_limit);

// Disables the commands of voices from the front until the allowance covers the rest; stops at
// a voice of priority 0. Returns how many voices were dropped.
uint32_t drop_voices(CommandList& list, AudioRenderSystem& system, uint32_t voice_estimate,
                     uint32_t total_estimate, int32_t limit);

// One frame of one started renderer (the steps under the system lock). False when the
// processor still held its previous list (a DSP overrun).
bool render_system_frame(AudioRenderSystem& system, AudioProcessor& processor);

// The slow-frame warnings of one run (40 at most).
class SlowFrameReport {
  public:
    void frame(uint64_t generate_ns, uint64_t render_ns);

  private:
    int lines_ = 0;
};

void run_audio_renderer(AudioRendererManager& manager);

} // namespace zelk::audren
