#pragma once
// The upsampler slots of a renderer (sub-mixes + sinks of them), handed to the sinks that run
// at another rate than the device by command generation and given back by their clean-up.
// Each slot owns six channels of 240 floats and one interpolation state per input.
#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::audren {

inline constexpr uint32_t kUpsampledSamples = 240;
inline constexpr uint32_t kUpsamplerFloats = 6 * kUpsampledSamples;

struct UpsamplerState {
    float scale = 0;
    float history[20] = {}; // oldest first
    uint8_t initialised = 0;
    int32_t phase = 0;
};

struct UpsamplerInfo {
    std::vector<float> buffer = std::vector<float>(kUpsamplerFloats, 0.0f);
    uint32_t input_count = 0;
    uint16_t inputs[6] = {};
    std::vector<UpsamplerState> states;
};

class UpsamplerManager {
  public:
    explicit UpsamplerManager(uint32_t count) : used_(count, 0), infos_(count) {}
    // A free slot with a fresh info, or -1.
    int32_t allocate() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < used_.size(); ++i)
            if (!used_[i]) {
                used_[i] = 1;
                infos_[i] = UpsamplerInfo{};
                return static_cast<int32_t>(i);
            }
        return -1;
    }
    void free(int32_t slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= 0 && static_cast<size_t>(slot) < used_.size()) used_[size_t(slot)] = 0;
    }
    uint32_t in_use() {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t n = 0;
        for (uint8_t u : used_)
            n += u;
        return n;
    }
    // The slot's info (render and processor threads, never while the slot changes hands).
    UpsamplerInfo* info(int32_t slot) {
        return slot >= 0 && static_cast<size_t>(slot) < infos_.size() ? &infos_[size_t(slot)] : nullptr;
    }

  private:
    std::mutex mutex_;
    std::vector<uint8_t> used_;
    std::vector<UpsamplerInfo> infos_;
};

} // namespace zelk::audren
