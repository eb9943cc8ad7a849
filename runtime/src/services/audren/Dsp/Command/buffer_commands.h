#pragma once
// The auxiliary and capture buffer effects: each frame a mix channel goes into a circular
// buffer in guest memory as 32-bit integers (and, for the auxiliary send, the game's processed
// samples come back from a return buffer). Offsets live in 64-byte records beside the samples.
#include "services/audren/Dsp/Command/command_list.h"
#include "services/audren/Dsp/Command/effect_command.h"

#include <cstdint>
#include <vector>

namespace zelk::audren {

// f32 to s32: NaN 0, saturating at both ends, otherwise truncated toward zero.
int32_t sample_to_s32(float v);
// Copies m samples to (or from) a ring of `size` samples starting at p (<= size).
void circular_write(int32_t* ring, uint32_t size, uint32_t p, const int32_t* from, uint32_t m);
void circular_read(const int32_t* ring, uint32_t size, uint32_t p, int32_t* to, uint32_t m);

// The 64-byte bookkeeping record (the renderer uses the first four words).
struct BufferInfo {
    uint32_t read_offset, write_offset, lost_count, total_count;
};

class AuxiliaryBufferCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdAuxiliaryBuffer; }
    void process(CommandList& list) override;

    int32_t input = 0, output = 0;
    uint64_t send_info = 0, send_data = 0, return_info = 0, return_data = 0;
    uint32_t count_max = 0, update_count = 0, write_offset = 0;
    uint8_t effect_enabled = 0;
    std::vector<int32_t> send_staging, return_staging;
};

class CaptureBufferCommand final : public ICommand {
  public:
    uint8_t type() const override { return kCmdCaptureBuffer; }
    void process(CommandList& list) override;

    int32_t input = 0;
    uint64_t game_info = 0, renderer_info = 0, data = 0;
    uint32_t count_max = 0, update_count = 0, write_offset = 0;
    uint8_t effect_enabled = 0;
    std::vector<int32_t> staging;
};

} // namespace zelk::audren
