/*
 * Turns the game's effect records into effect objects and keeps those objects current. make_effect
 * picks a class and sizes its parameter block; update copies routing and parameter out of a record
 * and, for effects with buffers, maps them through the PoolMapper; update_for_command_generation
 * then settles usage and, in the classes that have one, the status byte. mapping_pending links one
 * update to the next: a failed mapping leaves it at 1, so the next update tries again even when
 * the record is not new. update_for_command_generation overwrites the kUsageNew a mapping attempt
 * leaves, so that value lasts only until it runs.
 */
#include "services/audren/Server/Effect/effects.h"

#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/span_io.h"

#include <cstring>

namespace zelk::audren {
namespace {

// The input header every effect reads.
struct EffectInput {
    // parameter points into the record itself, so an EffectInput must not outlive the input buffer
    // it was read from.
    uint8_t is_new, enabled;
    int32_t mix_id;
    uint64_t address, size;
    int32_t order;
    const uint8_t* parameter;
};
EffectInput read_input(const uint8_t* in) {
    return {in[1],
            in[2],
            load<int32_t>(in + 4),
            load<uint64_t>(in + 8),
            load<uint64_t>(in + 16),
            load<int32_t>(in + 24),
            in + kEffectParameterOffset};
}

// What every effect takes whole: its mix, its place in the mix's order, its parameter (and,
// when asked, its enabled flag). Clears the error first.
EffectInput take_input(BaseEffect& e, ErrorInfo& error, const uint8_t* in, bool with_enabled = true) {
    error = {};
    const EffectInput i = read_input(in);
    e.mix_id = i.mix_id;
    e.processing_order = i.order;
    // The length is the one the constructor gave the vector, so the record must hold 32 bytes plus
    // that many: 180 for the buffer mix with its 148.
    std::memcpy(e.parameter.data(), i.parameter, e.parameter.size());
    if (with_enabled) e.enabled = i.enabled;
    return i;
}

// The common mapping step of the effects with one work buffer (delay, reverbs, limiter): a new
// effect or one whose mapping failed maps again and rebuilds its DSP state.
void map_work_buffer(BaseEffect& e, uint8_t& status, ErrorInfo& error, const EffectInput& i,
                     const PoolMapper& mapper) {
    // An effect that is already mapped and not new leaves here with usage and status untouched. A
    // retry after a failed mapping goes on and clears both again.
    if (!e.mapping_pending && !i.is_new) return;
    e.usage = kUsageNew;
    status = 0;
    e.mapping_pending = mapper.map(e.work_buffers[0], i.address, i.size, error) ? 0 : 1;
}

// Has no work buffer and no status byte, so taking the input is its whole update.
class BufferMixEffect final : public BaseEffect {
  public:
    BufferMixEffect() { parameter.assign(148, 0); }
    EffectType type() const override { return kEffectBufferMix; }
    void update_for_command_generation() override { usage = enabled ? kUsageEnabled : kUsageDisabled; }
    void update(ErrorInfo& error, const uint8_t* in, const PoolMapper&) override {
        take_input(*this, error, in);
    }
};

// Delay, reverb and reverb 3D: a channel-count-checked parameter and one work buffer.
class ChannelEffect final : public BaseEffect {
  public:
    // status_at is the index of the status byte inside the parameter and must be below size, since
    // it is used unchecked.
    ChannelEffect(EffectType t, size_t size, size_t status_at) : type_(t), status_at_(status_at) {
        parameter.assign(size, 0);
    }
    EffectType type() const override { return type_; }
    void update_for_command_generation() override {
        usage = enabled ? kUsageEnabled : kUsageDisabled;
        // The 2 records that commands were generated since the last update; update looks for this
        // value to decide whose status byte to keep.
        parameter[status_at_] = 2;
    }
    void update(ErrorInfo& error, const uint8_t* in, const PoolMapper& mapper) override {
        error = {};
        const EffectInput i = read_input(in);
        auto valid = [](uint16_t c) { return c == 1 || c == 2 || c == 4 || c == 6; };
        // Checked in the record before anything is copied, so a bad count here leaves the effect
        // exactly as it was, apart from the cleared error.
        if (!valid(load<uint16_t>(i.parameter + 12))) return;
        // Has to be read before take_input, which overwrites the whole parameter including this
        // byte.
        const uint8_t before = parameter[status_at_];
        take_input(*this, error, in, false);
        // By now the routing and the parameter are already taken; a bad count here only holds back
        // the enabled flag, the status restore and the mapping.
        if (!valid(load<uint16_t>(i.parameter + 14))) return;
        enabled = i.enabled;
        // The status byte the game sent stands only if the old one was 2. Otherwise the old one is
        // put back, so a 0 set by a mapping attempt survives updates until commands are generated.
        if (before != 2) parameter[status_at_] = before;
        map_work_buffer(*this, parameter[status_at_], error, i, mapper);
    }
    uint64_t work_buffer_address(int) override { return enabled ? work_buffers[0].dsp_address(true) : 0; }

  private:
    EffectType type_;
    size_t status_at_;
};

// Keeps its parameter in one layout whatever the input version, so code that reads it needs no
// version check.
class BiquadFilterEffect final : public BaseEffect {
  public:
    explicit BiquadFilterEffect(int version) : version_(version) {
        parameter.assign(40, 0);
        // The filter state exists from construction on and update never touches it, so new
        // coefficients do not restart the filter.
        dsp_state = std::make_unique<BiquadEffectState>();
    }
    EffectType type() const override { return kEffectBiquad; }
    void update_for_command_generation() override {
        usage = enabled ? kUsageEnabled : kUsageDisabled;
        parameter[37] = 2;
    }
    void update(ErrorInfo& error, const uint8_t* in, const PoolMapper&) override {
        error = {};
        const EffectInput i = read_input(in);
        mix_id = i.mix_id;
        processing_order = i.order;
        if (version_ == 2) {
            std::memcpy(parameter.data(), i.parameter, parameter.size());
        } else {
            // inputs 6, outputs 6, five Q14 coefficients, channel count, status.
            std::memcpy(parameter.data(), i.parameter, 12);
            // Q14 means 16384 stands for 1.0, so a stored 8192 becomes 0.5. The five floats fill
            // bytes 16 to 35; bytes 12 to 15 keep the zeros from the constructor.
            for (int c = 0; c < 5; ++c)
                store<float>(parameter.data() + 16 + 4 * c,
                             static_cast<float>(load<int16_t>(i.parameter + 12 + 2 * c)) / 16384.0f);
            parameter[36] = i.parameter[22];
            parameter[37] = i.parameter[23];
        }
        enabled = i.enabled;
    }

  private:
    int version_;
};

// Limiter and compressor: f32 parameters, statistics in the result state.
class DynamicsEffect final : public BaseEffect {
  public:
    DynamicsEffect(EffectType t, size_t size, size_t status_at) : type_(t), status_at_(status_at) {
        parameter.assign(size, 0);
    }
    EffectType type() const override { return type_; }
    void update_for_command_generation() override {
        usage = enabled ? kUsageEnabled : kUsageDisabled;
        parameter[status_at_] = 2;
        // The request byte sits right after the status byte. Clearing it here makes a reset
        // request count once, until the game sends it again.
        parameter[status_at_ + 1] = 0; // the statistics reset request
    }
    // Limiter: input maximum[6] at 0, gain minimum[6] at 24. Compressor: maximum mean power at
    // 0, minimum gain at 4, last samples[6] at 8 (only the channel count's are cleared).
    void init_result_state(ResultState& r) override {
        // Minimum values start at 1.0 and maximum values at 0.0, so the first real measurement can
        // replace either.
        if (type_ == kEffectLimiter) {
            for (int c = 0; c < 6; ++c) {
                store<float>(r.data() + 4 * c, 0.0f);
                store<float>(r.data() + 24 + 4 * c, 1.0f);
            }
            return;
        }
        // Read from the stored parameter, so update must have taken the game's input before this
        // runs.
        const uint16_t channels = load<uint16_t>(parameter.data() + 14);
        if (channels > 6)
            audren_fatal("CompressorStatistics.Reset: channelCount above the 6 last samples",
                         "runtime\\src\\services\\audren\\Server\\Effect\\EffectParameterHelpers", 81);
        store<float>(r.data(), 0.0f);
        store<float>(r.data() + 4, 1.0f);
        for (uint16_t c = 0; c < channels; ++c)
            store<float>(r.data() + 8 + 4 * c, 0.0f);
    }
    void copy_result_state(ResultState& to, const ResultState& from) override { to = from; }
    void update(ErrorInfo& error, const uint8_t* in, const PoolMapper& mapper) override {
        const EffectInput i = take_input(*this, error, in);
        // The compressor maps no buffer; for it the update ends with take_input.
        if (type_ == kEffectLimiter) map_work_buffer(*this, parameter[status_at_], error, i, mapper);
    }
    // With version 1 input the compressor ignores the record: routing, parameter and enabled flag
    // stay as they were.
    void update_v1(ErrorInfo& error, const uint8_t* in, const PoolMapper& mapper) override {
        if (type_ == kEffectCompressor) {
            error = {};
            return;
        }
        update(error, in, mapper);
    }
    uint64_t work_buffer_address(int) override { return enabled ? work_buffers[0].dsp_address(true) : 0; }

  private:
    EffectType type_;
    size_t status_at_;
};

// Auxiliary (send and return) and capture buffers: circular buffers in guest memory.
class BufferEffect final : public BaseEffect {
  public:
    explicit BufferEffect(EffectType t) : type_(t) { parameter.assign(108, 0); }
    EffectType type() const override { return type_; }
    void update_for_command_generation() override { usage = enabled ? kUsageEnabled : kUsageDisabled; }
    void update(ErrorInfo& error, const uint8_t* in, const PoolMapper& mapper) override {
        const EffectInput i = take_input(*this, error, in);
        // As with the single-buffer effects, addresses are taken from the record only when the
        // effect is new or its last mapping failed.
        if (!mapping_pending && !i.is_new) return;
        // count max x 4 + 128 in 64 bits: a large count max must not wrap to a small buffer.
        const uint64_t size = uint64_t(load<uint32_t>(i.parameter + 56)) * 4 + 128;
        if (type_ == kEffectAuxiliary) {
            // Both buffers are mapped on each try, even if the first fails. The send buffer's
            // error goes to this local, so the caller sees only the return buffer's, while
            // mapping_pending covers both.
            ErrorInfo ignored;
            const bool send = mapper.map(work_buffers[0], load<uint64_t>(i.parameter + 64), size, ignored);
            const bool ret = mapper.map(work_buffers[1], load<uint64_t>(i.parameter + 80), size, error);
            mapping_pending = send && ret ? 0 : 1;
            if (send && ret) {
                const uint64_t s = work_buffers[0].dsp_address(false), r = work_buffers[1].dsp_address(false);
                // Each buffer starts with 128 bytes of header, then 4 bytes per sample. The
                // auxiliary effect uses the header's second half, at 64; the capture effect below
                // uses its start.
                buffer_addresses = {s + 64, s + 128, r + 64, r + 128};
            }
        } else {
            const bool ok = mapper.map(work_buffers[0], load<uint64_t>(i.parameter + 64), size, error);
            mapping_pending = ok ? 0 : 1;
            if (ok) {
                const uint64_t s = work_buffers[0].dsp_address(false);
                buffer_addresses = {s, s + 128, 0, 0};
            }
        }
    }
    // The mask keeps the index inside the two buffers: 0 is send or capture, 1 is return.
    uint64_t work_buffer_address(int index) override { return work_buffers[index & 1].dsp_address(true); }

  private:
    EffectType type_;
};

} // namespace

// Reached by effects that do not override it, such as the buffer mix and the biquad filter. They
// fail loudly instead of returning 0, which other effects use to mean disabled.
uint64_t BaseEffect::work_buffer_address(int) {
    audren_fatal("GetWorkBuffer is not implemented for this effect",
                 "runtime\\src\\services\\audren\\Server\\Effect\\BaseEffect", 98);
}

std::unique_ptr<BaseEffect> make_effect(uint8_t type, int biquad_version) {
    switch (type) {
    case kEffectNone:
        return std::make_unique<BaseEffect>();
    case kEffectBufferMix:
        return std::make_unique<BufferMixEffect>();
    case kEffectAuxiliary:
        return std::make_unique<BufferEffect>(kEffectAuxiliary);
    case kEffectDelay:
        // The numbers are the parameter size and the index of the status byte, here the last byte.
        // The limiter and compressor below leave room after it for the reset request.
        return std::make_unique<ChannelEffect>(kEffectDelay, 53, 52);
    case kEffectReverb:
        return std::make_unique<ChannelEffect>(kEffectReverb, 65, 64);
    case kEffectReverb3d:
        return std::make_unique<ChannelEffect>(kEffectReverb3d, 73, 72);
    case kEffectBiquad:
        return std::make_unique<BiquadFilterEffect>(biquad_version);
    case kEffectLimiter:
        return std::make_unique<DynamicsEffect>(kEffectLimiter, 68, 64);
    case kEffectCapture:
        return std::make_unique<BufferEffect>(kEffectCapture);
    case kEffectCompressor:
        return std::make_unique<DynamicsEffect>(kEffectCompressor, 56, 52);
    default:
        return nullptr;
    }
}

uint8_t performance_detail_type(const BaseEffect& effect) {
    // Indexed by EffectType, so a new type needs an entry at its own position. The order is not
    // the enum's: the biquad filter, type 6, gives 4.
    static constexpr uint8_t kDetail[] = {0, 5, 7, 6, 8, 9, 4, 11, 12, 13};
    const uint8_t t = effect.type();
    // Entries are single bytes, so sizeof is the number of entries.
    if (t == 0 || t >= sizeof kDetail)
        audren_fatal("EffectType has no PerformanceDetailType",
                     "runtime\\src\\services\\audren\\Server\\Effect\\BaseEffect", 138);
    return kDetail[t];
}

} // namespace zelk::audren
