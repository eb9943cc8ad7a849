// The lists are constant data, so they are ready before any static initialiser runs.
#include "hid/play_value_lists.h"

#include <iterator>

namespace zelk::hid {
namespace {

constexpr const char* kHdrModes[] = {"off", "auto", "on", "native"};
constexpr const char* kHdrFormats[] = {"auto", "hdr10", "scrgb"};
// One word per stored value. A second name for a value belongs in the read list, since an extra
// word here would shift the values after it.
constexpr const char* kUpscalerModes[] = {"off", "fsr1", "fsr3", "dlss", "xess", "nis", "dlaa"};
constexpr const char* kUpscalerQualities[] = {"native",      "quality",           "balanced",
                                              "performance", "ultra_performance", "custom"};
constexpr const char* kLatencyModes[] = {"off", "auto", "on", "boost"};
// The extra word spatial puts this list one step ahead of the stored values from fsr3 on, so a
// position must go through kUpscalerReadToStored: dlss is at 4 here and is stored as 3.
constexpr const char* kUpscalerModesRead[] = {"off",  "fsr1", "spatial", "fsr3",
                                              "dlss", "xess", "nis",     "dlaa"};
// Stored value of each word of the read list above.
constexpr uint8_t kUpscalerReadToStored[] = {0, 1, 1, 2, 3, 4, 5, 6};
// read_upscaler_mode indexes the table with a position in the word list and checks no further, so
// the lengths must match.
static_assert(std::size(kUpscalerReadToStored) == std::size(kUpscalerModesRead));

} // namespace

ValueList hdr_modes() {
    return kHdrModes;
}
ValueList hdr_formats() {
    return kHdrFormats;
}
ValueList upscaler_modes() {
    return kUpscalerModes;
}
ValueList upscaler_qualities() {
    return kUpscalerQualities;
}
ValueList latency_modes() {
    return kLatencyModes;
}
ValueList upscaler_modes_read() {
    return kUpscalerModesRead;
}

std::optional<uint8_t> value_index(ValueList list, std::string_view word) {
    for (size_t i = 0; i < list.size(); ++i)
        if (word == list[i]) return uint8_t(i);
    return std::nullopt;
}

const char* value_word(ValueList list, uint8_t stored) {
    return stored < list.size() ? list[stored] : nullptr;
}

std::optional<uint8_t> read_upscaler_mode(std::string_view word) {
    auto pos = value_index(kUpscalerModesRead, word);
    if (!pos) return std::nullopt;
    return kUpscalerReadToStored[*pos];
}

std::optional<uint8_t> read_hdr_mode(std::string_view word) {
    // Gives 3, the position of native, so value_word later writes native and not game.
    if (word == "game") return value_index(kHdrModes, "native");
    return value_index(kHdrModes, word);
}

} // namespace zelk::hid
