#pragma once
// Where the final mix leaves the renderer: a device sink (to the host audio device) or a
// circular-buffer sink (a ring in guest memory the game reads).
#include "services/audren/Server/memory_pool.h"

#include <cstdint>
#include <memory>

namespace zelk::audren {

enum SinkType : uint8_t { kSinkNone = 0, kSinkDevice = 1, kSinkCircularBuffer = 2 };
inline constexpr uint32_t kSinkRecordSize = 320;
inline constexpr uint32_t kSinkOutputSize = 32;

class UpsamplerManager;

class BaseSink {
  public:
    virtual ~BaseSink() = default;
    virtual void clean_up();
    virtual SinkType sink_type() const { return kSinkNone; }
    virtual void frame_update() {}
    virtual void update(ErrorInfo& error, const uint8_t* record, uint8_t* output, const PoolMapper& mapper);

    uint8_t type = kSinkNone, in_use = 0, buffer_unmapped = 0;
    uint32_t node_id = 0;
};

class DeviceSink final : public BaseSink {
  public:
    explicit DeviceSink(UpsamplerManager* upsamplers);
    void clean_up() override;
    SinkType sink_type() const override { return kSinkDevice; }
    void update(ErrorInfo& error, const uint8_t* record, uint8_t* output, const PoolMapper& mapper) override;

    float shared_coefficients[4] = {};
    uint8_t parameter[267] = {};
    uint8_t downmix_enabled = 0;
    float downmix[4] = {};
    int32_t upsampler = -1; // assigned by command generation
    uint32_t input_count() const;
    const uint8_t* inputs() const { return parameter + 260; }

  private:
    UpsamplerManager* upsamplers_;
};

class CircularBufferSink final : public BaseSink {
  public:
    CircularBufferSink() { type = kSinkCircularBuffer; }
    void clean_up() override;
    SinkType sink_type() const override { return kSinkCircularBuffer; }
    void frame_update() override;
    void update(ErrorInfo& error, const uint8_t* record, uint8_t* output, const PoolMapper& mapper) override;

    uint64_t address = 0;
    uint32_t size = 0, input_count = 0, sample_count = 0, words[2] = {};
    uint8_t inputs[8] = {};
    uint32_t current_offset = 0, last_written = 0, previous_offset = 0;
    AddressInfo buffer;
};

// A new sink of the record's type; null for a type outside the table.
std::unique_ptr<BaseSink> make_sink(uint8_t type, UpsamplerManager* upsamplers);

} // namespace zelk::audren
