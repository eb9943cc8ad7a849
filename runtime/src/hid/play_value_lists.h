#pragma once
// Word lists of the small enumerations in "controls.ini". A setting is stored as the position of
// its word in its list, so the order of each list is part of the stored format.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelk::hid {

using ValueList = std::span<const char* const>;

ValueList hdr_modes();           // [hdr] mode, read and written
ValueList hdr_formats();         // [hdr] format, read and written
ValueList upscaler_modes();      // [upscale] mode, written
ValueList upscaler_qualities();  // [upscale] quality, read and written
ValueList latency_modes();       // [latency] mode, read and written
ValueList upscaler_modes_read(); // [upscale] mode, read ("spatial" is another name for "fsr1")

// Position of a word in a list (exact match), or nothing.
std::optional<uint8_t> value_index(ValueList list, std::string_view word);
// The word of a stored value, or nullptr when the value lies outside the list.
const char* value_word(ValueList list, uint8_t stored);

// The stored value of an [upscale] mode word, through the read list.
std::optional<uint8_t> read_upscaler_mode(std::string_view word);
// The stored value of an [hdr] mode word; "game" is another name for "native".
std::optional<uint8_t> read_hdr_mode(std::string_view word);

} // namespace zelk::hid
