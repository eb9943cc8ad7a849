#pragma once
// Turns a renderer's state into one frame's commands: voices in priority order, the sub-mixes,
// the final mix and the sinks, each command costed by the estimator as it is appended.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/command_estimator.h"

#include <cstdint>
#include <memory>

namespace zelk::audren {

class AudioRenderSystem;
class IHardwareDevice;
struct VoiceInfo;
struct VoiceState;
struct SplitterDestination;
struct MixInfo;
class BaseEffect;

// The list being filled and the running total of its estimates.
class AudioCommandBuffer {
  public:
    AudioCommandBuffer(CommandList& l, const EstimatorContext& e) : list(l), estimator(e) {}
    // Sets the command's node id and estimate, adds it to the total and appends it.
    ICommand& append(std::unique_ptr<ICommand> command, int32_t node_id, uint8_t enabled = 1);
    template <typename T> T& add(int32_t node_id, uint8_t enabled = 1) {
        auto c = std::make_unique<T>();
        T& ref = *c;
        append(std::move(c), node_id, enabled);
        return ref;
    }
    // Appends a command whose fields are all set (its estimate reads them).
    template <typename T> T& add(std::unique_ptr<T> c, int32_t node_id) {
        T& ref = *c;
        append(std::move(c), node_id, 1);
        return ref;
    }

    CommandList& list;
    EstimatorContext estimator;
    uint32_t total = 0;
};

class CommandGenerator {
  public:
    CommandGenerator(AudioRenderSystem& s, AudioCommandBuffer& b, uint32_t device_channels)
        : s_(s), b_(b), device_channels_(device_channels) {}
    // The whole frame; returns the total estimate reached after the voices.
    uint32_t generate();

  private:
    bool prepare_voice(VoiceInfo& v);
    void generate_voice_commands(VoiceInfo& v);
    void generate_data_source(VoiceInfo& v, VoiceState& state, uint32_t channel);
    void generate_biquad_commands(VoiceInfo& v, VoiceState& state, uint16_t buffer);
    // The filter-and-mix sends of one splitter destination, one per output with a volume.
    void filter_and_mix(SplitterDestination& d, const MixInfo& mix, uint16_t input, int32_t node,
                        VoiceState* state, bool ramp, const float* previous, const float* current,
                        float scale);
    void generate_submix_commands(uint32_t mix);
    // The mix's effects in its processing order, each bracketed with its detail type; an effect
    // still waiting for its work buffers is passed over.
    void generate_effects(const MixInfo& mix);
    void generate_effect_commands(const MixInfo& mix, uint32_t slot, BaseEffect& effect);
    void generate_final_mix_commands();
    void generate_sinks();
    void depop_for_mix(uint32_t mix);

    AudioRenderSystem& s_;
    AudioCommandBuffer& b_;
    uint32_t device_channels_;
};

} // namespace zelk::audren
