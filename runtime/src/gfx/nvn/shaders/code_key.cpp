/*
 * Gives shader code the key it is known by and reads the control section that comes with it.
 * code_key hashes the code, key_number and key_text carry a key between text and a 64-bit number,
 * and is_code_key accepts just the form code_key writes. On the guest side, ctrl_section_info asks
 * guest_bytes_readable, whose check can be replaced, before it dereferences an address, and
 * checked_code_size reduces the result to one size.
 */
#include "gfx/nvn/shaders/code_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "guest/memory_regions.h"

namespace zelk::nvn {

std::string code_key(const void* data, uint64_t size) {
    // The library's exit-time clean-up can run after other exit handlers freed what it walks;
    // keys are needed until the process ends, so it is left out.
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    (void)initialised;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(static_cast<const unsigned char*>(data), size, digest);
    static const char hex[] = "0123456789abcdef";
    std::string key(16, '0');
    // Eight digest bytes give sixteen digits, high half first: a byte 0x3f becomes '3', then 'f'.
    for (int i = 0; i < 8; ++i) {
        key[2 * i] = hex[digest[i] >> 4];
        key[2 * i + 1] = hex[digest[i] & 15];
    }
    return key;
}

uint64_t key_number(std::string_view key) {
    uint64_t v = 0;
    for (char c : key) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return 0;
        // Earlier digits move up four bits: "1f" gives 1, then 16 + 15 = 31. Length is not
        // checked, so past 16 digits the leading ones are shifted out; empty text gives 0.
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    return v;
}

std::string key_text(uint64_t number) {
    // Sixteen digits and the terminating zero. The zero padding keeps a key's leading zeros.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(number));
    return text;
}

bool is_code_key(std::string_view key) {
    if (key.size() != 16) return false;
    for (char c : key)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {
std::atomic<GuestRangeCheck> g_range_check{nullptr};

// Guest addresses are used directly as host pointers, so the range must have been checked before;
// memcpy allows unaligned fields.
uint32_t u32_at(uint64_t base, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(base + offset), 4);
    return v;
}
uint16_t u16_at(uint64_t base, uint32_t offset) {
    uint16_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(base + offset), 2);
    return v;
}
uint8_t u8_at(uint64_t base, uint32_t offset) {
    return *reinterpret_cast<const uint8_t*>(base + offset);
}
} // namespace

void set_guest_range_check(GuestRangeCheck check) {
    g_range_check.store(check);
}

bool guest_bytes_readable(uint64_t address, uint64_t size) {
    // The second test refuses a range that wraps past the top of the address space.
    if (address == 0 || address + size < address) return false;
    // Loaded once, so the pointer tested is the one called even if another thread replaces it.
    GuestRangeCheck check = g_range_check.load();
    return check ? check(address, size) : mem::guest_range_mapped(address, size);
}

StageInfo ctrl_section_info(uint64_t control) {
    StageInfo s;
    if (!guest_bytes_readable(control, 8)) return s;
    s.magic_ok = u32_at(control, 0) == kControlMagic;
    s.compact = u32_at(control, 4) == 201 && s.magic_ok;
    // The last compact field ends at 186 + 2 = 188, the last long one at 1876 + 4 = 1880.
    if (!guest_bytes_readable(control, s.compact ? kCompactReadBytes : 1880)) {
        s.magic_ok = 0;
        s.compact = 0;
        return s;
    }
    if (s.compact) {
        s.program_bytes = u32_at(control, 56);
        s.constant_size = u32_at(control, 60);
        s.constant_offset = u32_at(control, 64);
        s.code_size = u32_at(control, 68);
        s.extra_word = u32_at(control, 80);
        s.nvn_stage = u16_at(control, 86);
        if (s.nvn_stage == 5) {
            // The first word is the low half: 8 and 4 give 0x400000008.
            s.workgroup_xy = u32_at(control, 88) | (uint64_t(u32_at(control, 92)) << 32);
            s.workgroup_z = u32_at(control, 96);
            s.c0 = u8_at(control, 169);
            s.c1 = u8_at(control, 177);
            s.c2 = u8_at(control, 178);
            s.c3 = u8_at(control, 179);
            s.c4 = u8_at(control, 182);
            s.last_word = u16_at(control, 186);
        }
    } else {
        s.program_bytes = u32_at(control, 1784);
        s.constant_size = u32_at(control, 1788);
        s.constant_offset = u32_at(control, 1792);
        s.code_size = u32_at(control, 1796);
        s.program_start = u32_at(control, 1800);
        s.workgroup_xy = u32_at(control, 1864) | (uint64_t(u32_at(control, 1868)) << 32);
        s.workgroup_z = u32_at(control, 1872);
        s.extra_word = u32_at(control, 1876);
    }
    return s;
}

uint32_t checked_code_size(uint64_t control) {
    StageInfo s = ctrl_section_info(control);
    if (!s.magic_ok || s.code_size < 1 || s.code_size > kMaxCodeSize) return 0;
    return s.code_size;
}

} // namespace zelk::nvn
