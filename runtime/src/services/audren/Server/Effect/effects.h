#pragma once
// The effect objects of a renderer: each slot holds one of the BaseEffect family, which takes
// the game's effect input every update (routing, parameters, mapped work buffers) and keeps
// the DSP state its commands carry from frame to frame.
#include "services/audren/Server/Voice/voice_state.h"
#include "services/audren/Server/memory_pool.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace zelk::audren {

enum EffectType : uint8_t {
    kEffectNone = 0,
    kEffectBufferMix,
    kEffectAuxiliary,
    kEffectDelay,
    kEffectReverb,
    kEffectReverb3d,
    kEffectBiquad,
    kEffectLimiter,
    kEffectCapture,
    kEffectCompressor,
};
enum EffectUsage : uint8_t { kUsageInvalid = 0, kUsageNew = 1, kUsageEnabled = 2, kUsageDisabled = 3 };

inline constexpr uint32_t kEffectRecordSize = 192;
inline constexpr uint32_t kEffectParameterOffset = 32;
inline constexpr size_t kResultStateSize = 128;
using ResultState = std::array<uint8_t, kResultStateSize>;

// The running state an effect's DSP commands keep from frame to frame (delay lines, envelopes,
// filter memories). The commands build and replace it on the audio processor thread.
struct EffectDspState {
    virtual ~EffectDspState() = default;
};
// The biquad filter effect's six channel states, handed to its filter commands.
struct BiquadEffectState final : EffectDspState {
    BiquadState channels[6];
};

class BaseEffect {
  public:
    virtual ~BaseEffect() = default;
    virtual EffectType type() const { return kEffectNone; }
    virtual void update_for_command_generation() {}
    virtual void init_result_state(ResultState&) {}
    virtual void copy_result_state(ResultState&, const ResultState&) {}
    // Version 2 (revision 9 and later) and version 1 of the effect input.
    virtual void update(ErrorInfo& error, const uint8_t*, const PoolMapper&) { error = {}; }
    virtual void update_v1(ErrorInfo& error, const uint8_t* input, const PoolMapper& mapper) {
        update(error, input, mapper);
    }
    virtual uint64_t work_buffer_address(int index);

    uint8_t enabled = 0;
    uint8_t mapping_pending = 0;
    uint8_t usage = kUsageInvalid;
    int32_t mix_id = 0x7FFFFFFF;
    int32_t processing_order = -1;
    AddressInfo work_buffers[2];
    // The type's parameter as the game sent it (the biquad's in the version-2 layout).
    std::vector<uint8_t> parameter;
    std::unique_ptr<EffectDspState> dsp_state;
    // Auxiliary and capture buffers: send info, send data, return info, return data (capture:
    // the buffer's start and data, then zeros); 0 until both buffers are mapped.
    std::array<uint64_t, 4> buffer_addresses{};
};

// A new effect of the type (the biquad filter with its parameter version); null for a type
// outside the table.
std::unique_ptr<BaseEffect> make_effect(uint8_t type, int biquad_version);
// The performance detail type of an effect's commands.
uint8_t performance_detail_type(const BaseEffect& effect);

} // namespace zelk::audren
