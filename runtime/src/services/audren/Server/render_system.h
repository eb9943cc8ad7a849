#pragma once
// One open audio renderer: the parameter block it was opened with, its revision, its objects
// (voices, mixes, effects, sinks, splitters, memory pools), error list and statistics.
#include "services/audren/Server/Effect/effects.h"
#include "services/audren/Server/Mix/mix_context.h"
#include "services/audren/Server/Sink/sinks.h"
#include "services/audren/Server/Splitter/splitter_context.h"
#include "services/audren/Server/Upsampler/upsampler_manager.h"
#include "services/audren/Server/Voice/voice_info.h"
#include "services/audren/Server/memory_pool.h"
#include "services/audren/Server/performance_manager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zelk::audren {

inline constexpr uint32_t kResultBadState = 0x499;
inline constexpr uint32_t kResultWorkBufferTooSmall = 0x899;

// The renderer's event: signalled after each rendered frame, cleared by each good update.
class IWritableEvent {
  public:
    virtual ~IWritableEvent() = default;
    virtual void signal() = 0;
    virtual void clear() = 0;
};

struct RendererParameters {
    uint32_t sample_rate = 0, sample_count = 0, mix_buffer_count = 0, submix_count = 0, voice_count = 0,
             sink_count = 0, effect_count = 0, performance_frame_count = 0;
    uint8_t voice_drop_enable = 0, rendering_device = 0, execution_mode = 0;
    uint32_t splitter_count = 0, splitter_destination_count = 0, revision = 0;
};
inline constexpr size_t kParameterBlockSize = 52;
// Fewer than 52 bytes read as an all-zero block.
RendererParameters parse_renderer_parameters(const uint8_t* data, size_t size);

// The work-buffer size the game is told.
uint64_t work_buffer_size(const RendererParameters& p);

class AudioRendererManager;

struct UsageStatistics {
    uint64_t updates = 0;
    uint32_t max_playing = 0, max_enabled_effects = 0;
    uint64_t by_format[8] = {}, by_rate[9] = {};
    uint32_t channel_mask = 0, effect_mask = 0;
    uint64_t dropped_updates = 0;
};

class AudioRenderSystem {
  public:
    AudioRenderSystem(AudioRendererManager* manager, IWritableEvent* event);
    ~AudioRenderSystem();
    AudioRenderSystem(const AudioRenderSystem&) = delete;
    AudioRenderSystem& operator=(const AudioRenderSystem&) = delete;

    // 0, 0x499 or 0x899; the system takes the (formula-sized) host work buffer.
    uint32_t initialize(const RendererParameters& p, std::vector<uint8_t> work_buffer, uint64_t guest_address,
                        uint64_t guest_size, int32_t id, uint64_t applet_resource_user_id);
    void start();
    void stop();
    // Ends the renderer once: stops it, releases the pools, gives the id back.
    void finalize();
    // The update of RequestUpdate over host views of the checked guest buffers.
    uint32_t update(const uint8_t* input, size_t input_size, uint8_t* output, size_t output_size,
                    uint8_t* performance, size_t performance_size);
    std::string statistics_line() const;

    std::mutex lock;
    IWritableEvent* event;
    AudioRendererManager* manager;
    RendererParameters params;
    int32_t revision = 0;
    int32_t id = -1;
    uint64_t applet_resource_user_id = 0;
    uint64_t work_address = 0, work_dsp_address = 0, work_size = 0;
    // Whether [address, address + size) is mapped guest memory; the service sets it, so a memory
    // pool the game attaches must be its own memory (null: only the alignment is checked).
    bool (*memory_mapped)(uint64_t address, uint64_t size) = nullptr;
    std::atomic<uint8_t> started{0};
    std::atomic<uint32_t> rendering_time_limit{100};
    std::atomic<float> voice_drop_parameter{1.0f};
    uint8_t voice_drop_enabled = 0;
    uint64_t rendered_frames = 0;
    uint64_t behaviour_flags = 0;
    std::vector<ErrorInfo> errors;
    uint64_t total_update_ticks = 0;

    std::vector<VoiceInfo> voices;
    std::vector<int32_t> sorted_voices;
    std::vector<VoiceChannelResource> channel_resources;
    std::vector<VoiceState> voice_states;     // read back by the update
    std::vector<VoiceState> dsp_voice_states; // prepared by generation, advanced by the DSP
    MixContext mixes;
    SplitterContext splitters;
    std::vector<std::unique_ptr<BaseEffect>> effects;
    std::vector<ResultState> dsp_results, cpu_results;
    std::vector<std::unique_ptr<BaseSink>> sinks;
    std::vector<MemoryPool> pools;
    std::unique_ptr<UpsamplerManager> upsamplers;
    std::unique_ptr<PerformanceManager> performance;
    std::vector<uint8_t> performance_area;
    std::vector<uint8_t> work_buffer;    // host memory of the formula's size
    std::span<float> mix_buffer_storage; // (m + 6) x S floats at its start
    std::vector<float> depop;

    // Render-loop side.
    uint8_t dsp_overrun = 0;
    std::atomic<uint32_t> dropped_voices{0};
    uint64_t render_start_ticks = 0, generation_ticks = 0;
    int64_t published_voices = 0, published_wave_buffers = 0;
    UsageStatistics usage;

  private:
    void gather_statistics();
    std::atomic<bool> finalized_{false};
    int64_t pool_contribution_ = 0;
};

// ns -> ticks of the 19.2 MHz DSP clock.
inline uint64_t ns_to_ticks(uint64_t ns) {
    return ns * 192 / 10000;
}

} // namespace zelk::audren
