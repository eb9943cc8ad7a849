#pragma once
// Services of the miscellaneous family with answers of their own: csrng (random bytes), aoc:u
// (no add-on content installed) and hwopus (the Opus decoder manager's work-buffer answer).
#include "ipc/service.h"

namespace zelk::services {

inline constexpr uint32_t kOpusWorkBufferSize = 32768;

// Logs that the game asked, pushes u32 32768; result 0.
uint32_t answer_opus_work_buffer_size(uint32_t command, ipc::Response& response);

void setup_csrng(ipc::Service& service);
void setup_aoc(ipc::Service& service);
void setup_hwopus(ipc::Service& service);

} // namespace zelk::services
