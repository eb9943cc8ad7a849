#pragma once
// Samplers live only in the game's structs: initialising one copies the builder's 48 bytes of
// state into it and records its address in the live-sampler registry ("nvn.samplers").
#include <cstdint>

namespace zelk::nvn {

inline constexpr uint64_t kSamplerStateBytes = 48;

// nvnSamplerInitialize's body: false (nothing copied or recorded) for a null sampler or builder.
bool sampler_initialize(uint64_t sampler, uint64_t builder);
// nvnSamplerFinalize's body: the address leaves the registry; the sampler is not touched.
void sampler_finalize(uint64_t sampler);
int64_t live_samplers();

} // namespace zelk::nvn
