#pragma once
// The registration batches of the sampler and state-object families. The texture families' batch
// stands with the textures (textures/texture_procs.h), the DLSS objects' with the recording
// (record/dlss_net.h).

namespace zelk::nvn {

void register_sampler_procs(); // sampler builders, samplers, sampler pools
void register_state_procs();

} // namespace zelk::nvn
