#pragma once
// The DSP-time cost model of each command (ticks), by estimator version (from the revision),
// frame sample count s and mix buffer count b; the totals drive voice dropping.
#include <cstdint>

namespace zelk::audren {

class ICommand;

struct EstimatorContext {
    int version = 5;          // 1..5
    uint32_t samples = 240;   // s
    uint32_t mix_buffers = 0; // b
};

int estimator_version(int32_t revision);
uint32_t estimate_command(const ICommand& command, const EstimatorContext& e);

} // namespace zelk::audren
