/*
 * Turns the stored name bytes of a .zip entry into a UTF-8 name. zip_entry_name picks the
 * encoding, the most explicit sign first, and falls back to cp437_to_utf8; whichever way is taken,
 * the result passes through composed_name. Nothing is kept between calls.
 */
#include "mod_install/entry_names.h"

#include <glib.h>

#include <cstdint>
#include <memory>

#include "text.h"

namespace tervalis::mods {
namespace {

// Code page 437 from 0x80 up; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Works bit by bit without a table, lowest bit first. The mask 0 - (crc & 1) is all ones or zero,
// so the polynomial is mixed in only when a set bit is shifted out. "123456789" gives 0xCBF43926.
uint32_t crc32(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Needs at least four bytes, which the caller checks. The casts to unsigned char stop a byte from
// 0x80 up from spreading its sign bit: 26 39 F4 CB gives 0xCBF43926.
uint32_t le32(std::string_view p) {
    return static_cast<uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

} // namespace

std::string cp437_to_utf8(std::string_view bytes) {
    std::u32string text;
    text.reserve(bytes.size());
    // Each byte has a mapping, so no input fails: 0x82 takes entry 2, U+00E9.
    for (unsigned char b : bytes)
        text.push_back(b < 0x80 ? char32_t(b) : char32_t(kCp437High[b - 0x80]));
    return encode_utf8(text);
}

std::string zip_entry_name(std::string_view stored, bool utf8_flag,
                           std::optional<std::string_view> unicode_path_field) {
    // The shortest usable field has five bytes, one of version and four of checksum. A differing
    // checksum means the field belongs to another name, and it is passed over.
    std::string name;
    // The field: version 1, the CRC-32 of the stored name, then the name in UTF-8.
    if (utf8_flag)
        name = std::string(stored);
    else if (unicode_path_field && unicode_path_field->size() >= 5 && (*unicode_path_field)[0] == 1 &&
             le32(unicode_path_field->substr(1)) == crc32(stored))
        name = std::string(unicode_path_field->substr(5));
    else if (is_valid_utf8(stored))
        name = std::string(stored);
    else
        name = cp437_to_utf8(stored);
    return composed_name(name);
}

std::string composed_name(std::string_view utf8) {
    if (!is_valid_utf8(utf8)) return std::string(utf8);
    // An "e" followed by U+0301 becomes the single U+00E9. GLib allocates the result, so g_free
    // has to release it.
    std::unique_ptr<gchar, void (*)(gpointer)> composed(
        g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC), g_free);
    return composed ? std::string(composed.get()) : std::string(utf8);
}

} // namespace tervalis::mods
