#pragma once
// One frame boundary of a harness run: frame counter and virtual clock, the game's state and
// the hashed memory, one trace line, the pad of the frame (replay, script or the player's own),
// the recording and the frame budget.
#include "tt/game_probes.h"
#include "tt/pad_frame.h"

#include <cstdint>
#include <string>
#include <vector>

struct GuestContext;

namespace zelk::tt {

void tt_frame_step(GuestContext* ctx);
// A frame source's boundary: steps only when the run's frame source is `source`.
void tt_source_boundary(uint32_t source, GuestContext* ctx);
inline void tt_frame_boundary(GuestContext* ctx) {
    tt_frame_step(ctx);
}

uint64_t hash_frame_state(uint64_t frame, const GameState& state, bool valid);
uint64_t hash_memory_regions(uint64_t h);
void add_checkpoint(const std::string& label);
// Guarded read of guest memory: false below 0x10000 or when any byte cannot be read.
bool read_guest_bytes(uint64_t address, void* out, uint64_t size);
std::vector<std::string> split_commas(const std::string& text);
// Lower-case hex of 16 bytes in memory order.
std::string hex16(const uint8_t bytes[16]);

// The script runner's hook into the frame step (run one frame, give its pad); none: no runner.
struct ScriptHooks {
    void (*run_frame)(uint64_t frame, const GameState& state, bool valid, GuestContext* ctx) = nullptr;
    PadFrame (*scripted_pad)() = nullptr;
};
void set_script_hooks(const ScriptHooks& hooks);

} // namespace zelk::tt
