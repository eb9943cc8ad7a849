#pragma once
// Shaders are known by the first 16 hexadecimal digits of the SHA-1 of their code block, and
// by the fields of the control section the game hands over with it.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::nvn {

inline constexpr uint32_t kControlMagic = 0x98761234u;
inline constexpr uint32_t kMaxCodeSize = 0x1000000u;

// The 16-character lowercase key of size bytes at data.
std::string code_key(const void* data, uint64_t size);
// A key as stored in numbers: the digits read as u64 (0-9, a-f, A-F; anything else gives 0).
uint64_t key_number(std::string_view key);
std::string key_text(uint64_t number);
// Exactly 16 lowercase hexadecimal digits: the only keys allowed to name files.
bool is_code_key(std::string_view key);

struct StageInfo {
    uint8_t magic_ok = 0;
    uint32_t program_bytes = 0, constant_size = 0, constant_offset = 0, code_size = 0, program_start = 0;
    uint64_t workgroup_xy = 0;
    uint32_t workgroup_z = 0, extra_word = 0;
    uint8_t compact = 0;
    int32_t nvn_stage = -1;
    uint8_t c1 = 0, c2 = 0, c3 = 0, c4 = 0, c0 = 0;
    uint16_t last_word = 0;
};

// Bytes of the control section each layout reads from (and, for dumps, at least holds).
inline constexpr uint32_t kCompactReadBytes = 188;
inline constexpr uint32_t kLongReadBytes = 2176;

// Whether guest bytes may be read; the runtime's map of guest memory by default.
using GuestRangeCheck = bool (*)(uint64_t address, uint64_t size);
void set_guest_range_check(GuestRangeCheck check);
bool guest_bytes_readable(uint64_t address, uint64_t size);

// Reads the control section at a guest address. A section whose header or fields lie in
// unmapped memory gives magic_ok 0 (a bad section), never a fault.
StageInfo ctrl_section_info(uint64_t control);
// The code size the section states, or 0 when the section is bad.
uint32_t checked_code_size(uint64_t control);

} // namespace zelk::nvn
