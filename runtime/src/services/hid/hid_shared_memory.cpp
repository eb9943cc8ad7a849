/*
 * Creates and lays out the input block that the guest reads, and writes the npad headers in it.
 * ensure_hid_shared_memory is the gate: it keeps a block that is still mapped, else makes a new
 * one, initializes it and clears last_style. It works on state guarded by the hid lock, which
 * hid_shared_memory takes for itself. Header words go in through relaxed atomics, so each word is
 * whole but no order between words is promised.
 */
#include "services/hid/hid_shared_memory.h"

#include "guest/memory_regions.h"
#include "hid/input_source.h"
#include "kernel/handle_table.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_state.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace zelk::hid {
namespace {

void store32(uint8_t* at, uint32_t value) {
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).store(value, std::memory_order_relaxed);
}
void store64(uint8_t* at, uint64_t value) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at)).store(value, std::memory_order_relaxed);
}

struct DeviceWords {
    uint32_t style_set, device_type;
    uint64_t properties;
};
constexpr DeviceWords kDeviceWords[] = {
    {0x01, 0x01, 0x6838}, {0x02, 0x0C, 0x6838}, {0x04, 0x30, 0x6838},
    {0x08, 0x10, 0x5038}, {0x10, 0x20, 0x3038},
};
constexpr DeviceWords kSeveralStyles = {0, 0x00, 0x0038};

} // namespace

// Positions index the npad entries and per-pad arrays, so callers must check for -1 first.
int npad_position(uint32_t npad_id) {
    if (npad_id < 8) return static_cast<int>(npad_id);
    if (npad_id == kNpadHandheld) return 8;
    if (npad_id == kNpadOther) return 9;
    return -1;
}

void init_hid_shared_memory(uint8_t* block) {
    std::memset(block, 0, kHidSharedMemorySize);
    // The entry counts go in after the memset, which would wipe them.
    for (uint64_t ring : {kDebugPadLifo, kTouchLifo, kMouseLifo, kKeyboardLifo})
        store64(block + ring + kLifoSizeWord, kLifoEntryCount);
    for (int p = 0; p < kNpadPositions; ++p) {
        uint8_t* entry = npad_entry(block, p);
        for (int k = 0; k < kNpadStateRingCount; ++k)
            store64(entry + kNpadStateRings + k * kNpadStateRingStride + kLifoSizeWord, kLifoEntryCount);
        for (int k = 0; k < kNpadSixAxisRingCount; ++k)
            store64(entry + kNpadSixAxisRings + k * kNpadSixAxisRingStride + kLifoSizeWord, kLifoEntryCount);
    }
    const uint32_t trailer[4] = {0, 1, 1, 1};
    for (int i = 0; i < 4; ++i)
        store32(block + kTrailerWords + 4 * i, trailer[i]);
}

void create_hid_shared_memory(std::shared_ptr<kernel::KSharedMemory>& holder) {
    holder.reset();
    holder = kernel::create_shared_memory(kHidSharedMemorySize, "hid");
}

bool ensure_hid_shared_memory(HidState& state) {
    if (state.shared_memory && state.shared_memory->address &&
        mem::guest_range_mapped(state.shared_memory->address, kHidSharedMemorySize))
        return true;
    create_hid_shared_memory(state.shared_memory);
    if (!state.shared_memory || !state.shared_memory->address) {
        state.shared_memory.reset();
        return false;
    }
    init_hid_shared_memory(reinterpret_cast<uint8_t*>(state.shared_memory->address));
    // A fresh block has no headers: every pad's header is written again on the next pass.
    for (uint32_t& style : state.last_style)
        style = 0;
    return true;
}

// The lock is free again on return, so take the pointer anew for each use: a remade block leaves
// the old one stale.
uint8_t* hid_shared_memory() {
    HidState& state = hid_state();
    std::lock_guard<std::mutex> lock(state.lock);
    if (!ensure_hid_shared_memory(state)) return nullptr;
    return reinterpret_cast<uint8_t*>(state.shared_memory->address);
}

void update_npad_header(uint8_t* entry, uint32_t style_set, const PadInput& pad) {
    store32(entry + kNpadStyleSet, style_set);
    // An absent pad loses its style, type and properties; colours, battery and assignment mode
    // keep their last values.
    if (style_set == 0) {
        store32(entry + kNpadDeviceType, 0);
        store64(entry + kNpadProperties, 0);
        return;
    }
    // Only an exact match picks a row: style 0x08 gives type 0x10 and properties 0x5038, while
    // 0x03 has two bits set, matches no row and keeps kSeveralStyles.
    DeviceWords words = kSeveralStyles;
    for (const DeviceWords& w : kDeviceWords)
        if (w.style_set == style_set) words = w;
    // Styles 0x08 and 0x10 are written as single (1), other nonzero styles as dual (0).
    store32(entry + kNpadAssignmentMode, style_set == 0x08 || style_set == 0x10 ? 1 : 0);
    store32(entry + 0x0008, 0);
    store32(entry + 0x0014, 0);
    for (uint64_t colour : {0x000Cu, 0x0018u, 0x0020u}) {
        store32(entry + colour, pad.color_main);
        store32(entry + colour + 4, pad.color_sub);
    }
    for (int i = 0; i < 3; ++i)
        store32(entry + kNpadBattery + 4 * i, 4);
    store32(entry + kNpadDeviceType, words.device_type);
    store64(entry + kNpadProperties, words.properties);
}

} // namespace zelk::hid
