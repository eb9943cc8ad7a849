#pragma once
// The 256 KiB hid shared memory the game maps and reads its input from: its regions, the npad
// entries with their headers, state rings and six-axis rings, and the block's life (made,
// initialised, remade once it is no longer mapped).
#include "kernel/kobject.h"

#include <cstdint>
#include <memory>

namespace zelk::hid {

struct PadInput;
struct HidState;

inline constexpr uint64_t kHidSharedMemorySize = 0x40000;

// Regions and their entry sizes (sequence word included).
inline constexpr uint64_t kDebugPadLifo = 0x00000, kDebugPadEntry = 0x28;
inline constexpr uint64_t kTouchLifo = 0x00400, kTouchEntry = 0x298;
inline constexpr uint64_t kMouseLifo = 0x03400, kMouseEntry = 0x30;
inline constexpr uint64_t kKeyboardLifo = 0x03800, kKeyboardEntry = 0x38;
inline constexpr uint64_t kNpadEntries = 0x09A00, kNpadEntrySize = 0x5000;
inline constexpr uint64_t kTrailerWords = 0x3E200;

// Inside an npad entry.
inline constexpr uint64_t kNpadStyleSet = 0x0000, kNpadAssignmentMode = 0x0004;
inline constexpr uint64_t kNpadStateRings = 0x0028, kNpadStateRingStride = 0x350, kNpadStateEntry = 0x30;
inline constexpr uint64_t kNpadSixAxisRings = 0x1758, kNpadSixAxisRingStride = 0x708,
                          kNpadSixAxisEntry = 0x68;
inline constexpr uint64_t kNpadDeviceType = 0x4188, kNpadProperties = 0x4190, kNpadBattery = 0x419C;
inline constexpr int kNpadStateRingCount = 7, kNpadSixAxisRingCount = 6, kNpadPositions = 10;

// Npad position of an npad identifier (0-7, handheld 0x20 at 8, "other" 0x10 at 9), or -1.
int npad_position(uint32_t npad_id);

inline uint8_t* npad_entry(uint8_t* block, int position) {
    return block + kNpadEntries + position * kNpadEntrySize;
}

// Zeroes the block, writes 17 into every ring's size word and the words 0, 1, 1, 1 at 0x3E200.
void init_hid_shared_memory(uint8_t* block);

// Drops the holder's object and asks the kernel for a new one of 0x40000 bytes named "hid".
void create_hid_shared_memory(std::shared_ptr<kernel::KSharedMemory>& holder);

// Caller holds the hid lock. True when the block exists and is mapped, remaking and
// initialising it when needed; false when the kernel gives none (the holder is then empty).
bool ensure_hid_shared_memory(HidState& state);

// The block's address (ensured under the hid lock), or null.
uint8_t* hid_shared_memory();

// Header words and device words of an npad entry for a style set (0: no pad, colours kept).
void update_npad_header(uint8_t* entry, uint32_t style_set, const PadInput& pad);

} // namespace zelk::hid
