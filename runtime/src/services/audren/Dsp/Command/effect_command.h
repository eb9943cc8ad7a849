#pragma once
// What the effect commands share: the effect's running state (kept in the effect object), the
// channel routing as list buffer indices, and the pass-through of a disabled effect.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Server/Effect/effects.h"

#include <cstdint>
#include <memory>

namespace zelk::audren {

enum EffectCommandType : uint8_t {
    kCmdDelay = 16,
    kCmdAuxiliaryBuffer = 19,
    kCmdReverb = 22,
    kCmdReverb3d = 23,
    kCmdLimiterV1 = 27,
    kCmdLimiterV2 = 28,
    kCmdCaptureBuffer = 31,
    kCmdCompressor = 32,
};

// The 16 bytes every channel effect's parameter starts with: routing and channel counts.
struct EffectRouting {
    uint8_t inputs[6] = {}, outputs[6] = {};
    uint16_t channel_count_max = 0, channel_count = 0;
    void read_routing(const uint8_t* p);
};

inline bool supported_effect_channels(uint32_t count) {
    return count == 1 || count == 2 || count == 4 || count == 6;
}

class EffectCommand : public ICommand {
  public:
    // The channel count the DSP works with (the parameter's).
    virtual uint16_t channel_count() const = 0;
    // inputs[i] := offset + in[i], outputs[i] := offset + out[i] for the first min(count, 6);
    // with six channels and `reorder`, both lists become entries 0, 1, 4, 5, 2, 3.
    void route(uint32_t offset, const uint8_t* in, const uint8_t* out, uint32_t count, bool reorder);

    std::unique_ptr<EffectDspState>* state = nullptr; // the effect's, replaced on a rebuild
    uint64_t work_buffer = 0;                         // carried, the state lives in the effect
    uint16_t inputs[6] = {}, outputs[6] = {};
    uint8_t effect_enabled = 0;

  protected:
    // Each channel below the count (at most 6) whose input differs from its output gets a copy.
    void bypass(CommandList& list) const;
    // The channels' buffers (a bad index is fatal).
    void resolve(CommandList& list, const float** in, float** out) const;
    // The effect's state as T, or null when there is none of that type.
    template <typename T> T* state_as() const {
        return state && *state ? dynamic_cast<T*>(state->get()) : nullptr;
    }
};

} // namespace zelk::audren
