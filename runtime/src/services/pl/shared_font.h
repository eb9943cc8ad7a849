#pragma once
// The shared fonts of "pl:u" / "pl:s". The console's own fonts are not ours to ship, so every
// font slot holds a font of the host (the first of a short list that exists), each behind the
// 8-byte header the guest's font library expects. Without a host font the slots are empty.
#include "ipc/service.h"
#include "kernel/kobject.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::services {

inline constexpr int kSharedFontCount = 6;
inline constexpr uint32_t kSharedFontMagic = 0x18029A7F;
inline constexpr uint32_t kSharedFontKey = 0x49621806;

struct SharedFontSlot {
    uint32_t offset = 0; // of the font's bytes in the shared memory (after its header)
    uint32_t size = 0;
};

struct SharedFonts {
    std::shared_ptr<kernel::KSharedMemory> memory; // empty when the kernel region is full
    SharedFontSlot slots[kSharedFontCount];
};

// Lays the font out for every slot: header words (magic ^ key, size ^ key, big-endian), then
// the bytes, each slot 8-byte aligned. Returns the image.
std::vector<uint8_t> build_shared_font_image(const std::vector<uint8_t>& font,
                                             SharedFontSlot slots[kSharedFontCount]);

// Made on first use: the image in a shared memory "pl" of whole pages.
SharedFonts& shared_fonts();

void setup_pl(ipc::Service& service);

} // namespace zelk::services
