#pragma once
// The upsampler slots of a renderer (sub-mixes + sinks of them), handed to the sinks that run
// at another rate than the device by command generation and given back by their clean-up.
#include <cstdint>
#include <mutex>
#include <vector>

namespace zelk::audren {

class UpsamplerManager {
public:
    explicit UpsamplerManager(uint32_t count) : used_(count, 0) {}
    // A free slot, or -1.
    int32_t allocate() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < used_.size(); ++i)
            if (!used_[i]) {
                used_[i] = 1;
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
        for (uint8_t u : used_) n += u;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<uint8_t> used_;
};

} // namespace zelk::audren
