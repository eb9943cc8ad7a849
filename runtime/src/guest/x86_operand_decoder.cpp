// The memory-operand decoder: prefixes, REX/VEX/EVEX, opcode tables per map, ModRM and SIB.
#include "guest/x86_operand_decoder.h"

#include <array>

namespace zelk::mem {
namespace {

enum OpFlags : uint16_t {
    kValid = 1,
    kGroup = 2,      // ModRM reg is an opcode extension, not a register
    kByteOp = 4,     // 8-bit register operand (AH..BH without REX)
    kPartWith66 = 8, // role 1 becomes 2 with a 66 prefix
    kNeedsF2F3 = 16,
    kNeedsF3 = 32,
    kImplicitRcx = 64,  // shifts by CL
    kImplicitRax = 128, // CMPXCHG
    kWideCx = 256,      // CMPXCHG8B/16B: RAX, RCX, RDX, RBX implicit
};

struct OpInfo {
    uint16_t flags = 0;
    uint8_t role = kRoleNone;
    uint8_t allowed = 0xFF; // groups: the /r values handled
    uint8_t writes = 0;     // bit r set: /r writes memory (plain forms: 0xFF or 0)
};

using OpTable = std::array<OpInfo, 256>;

constexpr void set(OpTable& t, int op, uint8_t role, bool writes, uint16_t flags = 0) {
    t[op] =
        OpInfo{static_cast<uint16_t>(kValid | flags), role, 0xFF, static_cast<uint8_t>(writes ? 0xFF : 0)};
}
constexpr void set_range(OpTable& t, int lo, int hi, uint8_t role, bool writes, uint16_t flags = 0) {
    for (int op = lo; op <= hi; ++op)
        set(t, op, role, writes, flags);
}
constexpr void group(OpTable& t, int op, uint8_t allowed, uint8_t writes, uint16_t flags = 0) {
    t[op] = OpInfo{static_cast<uint16_t>(kValid | kGroup | flags), kRoleNone, allowed, writes};
}

constexpr OpTable build_one_byte() {
    OpTable t{};
    for (int base : {0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30}) {
        set(t, base + 0, kRoleRead, true, kByteOp);       // op m8, r8
        set(t, base + 1, kRoleRead, true);                // op m, r
        set(t, base + 2, kRoleReadWrite, false, kByteOp); // op r8, m8
        set(t, base + 3, kRoleReadWrite, false);          // op r, m
    }
    set(t, 0x38, kRoleRead, false, kByteOp);
    set(t, 0x39, kRoleRead, false);
    set(t, 0x3A, kRoleRead, false, kByteOp);
    set(t, 0x3B, kRoleRead, false);
    set(t, 0x84, kRoleRead, false, kByteOp);
    set(t, 0x85, kRoleRead, false);
    set(t, 0x63, kRoleLoadWhole, false);
    set(t, 0x69, kRoleLoadWhole, false);
    set(t, 0x6B, kRoleLoadWhole, false);
    for (int op : {0x80, 0x81, 0x83})
        group(t, op, 0xFF, 0x7F);
    set(t, 0x86, kRoleLoadPart, true, kByteOp);
    set(t, 0x87, kRoleLoadWhole, true);
    set(t, 0x88, kRoleStore, true, kByteOp);
    set(t, 0x89, kRoleStore, true);
    set(t, 0x8A, kRoleLoadPart, false, kByteOp);
    set(t, 0x8B, kRoleLoadWhole, false, kPartWith66);
    for (int op : {0xC0, 0xC1, 0xD0, 0xD1})
        group(t, op, 0xBF, 0xBF);
    for (int op : {0xD2, 0xD3})
        group(t, op, 0xBF, 0xBF, kImplicitRcx);
    group(t, 0xC6, 0x01, 0x01);
    group(t, 0xC7, 0x01, 0x01);
    for (int op = 0xD8; op <= 0xDF; ++op)
        group(t, op, 0xFF, 0);
    group(t, 0xD9, static_cast<uint8_t>(~0x30), 0);
    group(t, 0xDD, static_cast<uint8_t>(~0x10), 0);
    group(t, 0xF6, 0x0F, 0x0C);
    group(t, 0xF7, 0x0F, 0x0C);
    group(t, 0xFE, 0x03, 0x03);
    group(t, 0xFF, 0x03, 0x03);
    return t;
}

// Map 1 (0F xx) forms that take SSE/MMX registers: legacy and VEX/EVEX alike.
constexpr void set_sse_map1(OpTable& t) {
    set_range(t, 0x10, 0x17, kRoleNone, false, kGroup);
    set_range(t, 0x28, 0x2B, kRoleNone, false, kGroup);
    set(t, 0x2E, kRoleNone, false, kGroup);
    set(t, 0x2F, kRoleNone, false, kGroup);
    set_range(t, 0x51, 0x70, kRoleNone, false, kGroup);
    set_range(t, 0x74, 0x76, kRoleNone, false, kGroup);
    set(t, 0x7E, kRoleNone, false, kGroup);
    set(t, 0x7F, kRoleNone, false, kGroup);
    set(t, 0xC2, kRoleNone, false, kGroup);
    set(t, 0xC4, kRoleNone, false, kGroup);
    set(t, 0xC6, kRoleNone, false, kGroup);
    set_range(t, 0xD1, 0xD6, kRoleNone, false, kGroup);
    set_range(t, 0xD8, 0xF6, kRoleNone, false, kGroup);
    set_range(t, 0xF8, 0xFE, kRoleNone, false, kGroup);
}

constexpr OpTable build_vex_map1() {
    OpTable t{};
    set_sse_map1(t);
    return t;
}

constexpr OpTable build_legacy_map1() {
    OpTable t{};
    set_sse_map1(t);
    set(t, 0x2C, kRoleLoadWhole, false, kNeedsF2F3);
    set(t, 0x2D, kRoleLoadWhole, false, kNeedsF2F3);
    set_range(t, 0x40, 0x4F, kRoleReadWrite, false);
    set(t, 0xAF, kRoleReadWrite, false);
    set(t, 0xBC, kRoleReadWrite, false);
    set(t, 0xBD, kRoleReadWrite, false);
    set(t, 0xB8, kRoleReadWrite, false, kNeedsF3);
    set_range(t, 0x90, 0x9F, kRoleNone, true, kGroup);
    set(t, 0xB0, kRoleStore, true, kByteOp | kImplicitRax);
    set(t, 0xB1, kRoleStore, true, kImplicitRax);
    set(t, 0xC3, kRoleStore, true);
    for (int op : {0xB6, 0xB7, 0xBE, 0xBF})
        set(t, op, kRoleLoadWhole, false, kPartWith66);
    group(t, 0xBA, 0xF0, 0xE0);
    set(t, 0xC0, kRoleLoadPart, true, kByteOp);
    set(t, 0xC1, kRoleLoadWhole, true, kPartWith66);
    group(t, 0xC7, 0x02, 0x02, kWideCx);
    return t;
}

constexpr OpTable build_map2() {
    OpTable t{};
    set_range(t, 0x00, 0x48, kRoleNone, false, kGroup);
    set(t, 0x4A, kRoleNone, false, kGroup);
    set_range(t, 0x4C, 0x8F, kRoleNone, false, kGroup);
    set_range(t, 0x94, 0x9F, kRoleNone, false, kGroup);
    set_range(t, 0xA4, 0xEF, kRoleNone, false, kGroup);
    return t;
}

constexpr OpTable build_map3() {
    OpTable t{};
    set_range(t, 0x00, 0x5F, kRoleNone, false, kGroup);
    set_range(t, 0x64, 0xEF, kRoleNone, false, kGroup);
    set_range(t, 0xF1, 0xFF, kRoleNone, false, kGroup);
    return t;
}

constexpr OpTable kOneByte = build_one_byte();
constexpr OpTable kLegacyMap1 = build_legacy_map1();
constexpr OpTable kVexMap1 = build_vex_map1();
constexpr OpTable kMap2 = build_map2();
constexpr OpTable kMap3 = build_map3();

// High-byte registers AH, CH, DH, BH are parts of RAX, RCX, RDX, RBX.
inline int byte_register(int reg, bool rex) {
    return !rex && reg >= 4 && reg <= 7 ? reg - 4 : reg;
}

} // namespace

void decode_memory_access(DecodedAccess& out, const unsigned char* p) {
    out = DecodedAccess{};
    int i = 0;
    bool opsize = false, lock = false, rep_f2 = false, rep_f3 = false;
    for (; i < 15; ++i) {
        unsigned char b = p[i];
        if (b == 0x66)
            opsize = true;
        else if (b == 0xF2)
            rep_f2 = true;
        else if (b == 0xF3)
            rep_f3 = true;
        else if (b == 0xF0)
            lock = true;
        else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65 || b == 0x67)
            return;
        else
            break;
    }
    if (i == 15) return;
    bool rex = false;
    int r_bit = 0, x_bit = 0, b_bit = 0;
    if ((p[i] & 0xF0) == 0x40) {
        rex = true;
        r_bit = (p[i] >> 2) & 1;
        x_bit = (p[i] >> 1) & 1;
        b_bit = p[i] & 1;
        ++i;
    }
    const OpTable* table = nullptr;
    bool evex = false;
    unsigned char lead = p[i];
    if (lead == 0xC5 || lead == 0xC4 || lead == 0x62) {
        if (rex) return; // a REX before a VEX/EVEX prefix does not encode
        int map = 0;
        if (lead == 0xC5) {
            r_bit = ((p[i + 1] >> 7) & 1) ^ 1;
            map = 1;
            i += 2;
        } else if (lead == 0xC4) {
            r_bit = ((p[i + 1] >> 7) & 1) ^ 1;
            x_bit = ((p[i + 1] >> 6) & 1) ^ 1;
            b_bit = ((p[i + 1] >> 5) & 1) ^ 1;
            map = p[i + 1] & 0x1F;
            i += 3;
        } else {
            r_bit = ((p[i + 1] >> 7) & 1) ^ 1;
            x_bit = ((p[i + 1] >> 6) & 1) ^ 1;
            b_bit = ((p[i + 1] >> 5) & 1) ^ 1;
            map = p[i + 1] & 0x07;
            evex = true;
            i += 4;
        }
        table = map == 1 ? &kVexMap1 : map == 2 ? &kMap2 : map == 3 ? &kMap3 : nullptr;
        rex = true; // no high-byte registers under VEX/EVEX
    } else if (lead == 0x0F) {
        unsigned char second = p[i + 1];
        if (second == 0x38) {
            table = &kMap2;
            i += 2;
        } else if (second == 0x3A) {
            table = &kMap3;
            i += 2;
        } else {
            table = &kLegacyMap1;
            i += 1;
        }
    } else {
        table = &kOneByte;
    }
    if (!table) return;
    unsigned char opcode = p[i++];
    const OpInfo& op = (*table)[opcode];
    if (!(op.flags & kValid)) return;
    if ((op.flags & kNeedsF2F3) && !rep_f2 && !rep_f3) return;
    if ((op.flags & kNeedsF3) && !rep_f3) return;

    unsigned char modrm = p[i++];
    int mod = modrm >> 6, reg_field = (modrm >> 3) & 7, rm = modrm & 7;
    if (mod == 3) return;
    if ((op.flags & kGroup) && !((op.allowed >> reg_field) & 1)) return;
    bool writes = (op.writes >> ((op.flags & kGroup) ? reg_field : 0)) & 1;
    if (lock && !writes) return;

    int base = -1, index = -1, scale = 1;
    bool no_base = false;
    if (rm == 4) {
        unsigned char sib = p[i++];
        scale = 1 << (sib >> 6);
        int idx = ((sib >> 3) & 7) | (x_bit << 3);
        int sib_base = sib & 7;
        if (idx != 4) index = idx;
        if (mod == 0 && sib_base == 5) no_base = true;
        base = sib_base | (b_bit << 3);
    } else {
        if (mod == 0 && rm == 5) return; // RIP-relative
        base = rm | (b_bit << 3);
    }
    if (no_base) return;
    if (index < 0) scale = 1;
    int64_t displacement = 0;
    if (mod == 1) {
        displacement = static_cast<int8_t>(p[i]);
    } else if (mod == 2) {
        uint32_t d = static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
                     static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
        displacement = static_cast<int32_t>(d);
    }

    if (base == 4 || base == index) return;
    if ((op.flags & kImplicitRcx) && base == 1) return;
    if ((op.flags & kImplicitRax) && base == 0) return;
    if ((op.flags & kWideCx) && base <= 3) return;

    int reg = -1;
    int role = op.role;
    if (!(op.flags & kGroup)) {
        reg = reg_field | (r_bit << 3);
        if (op.flags & kByteOp) reg = byte_register(reg, rex);
        if (role == kRoleLoadWhole && opsize && (op.flags & kPartWith66)) role = kRoleLoadPart;
        if (reg == base && role != kRoleLoadWhole && role != kRoleStore) return;
    } else {
        role = kRoleNone;
    }

    out.base = base;
    out.reg = reg;
    out.role = role;
    out.writes = writes;
    out.index = index;
    out.scale = scale;
    out.displacement = displacement;
    out.wide_compare_exchange = (op.flags & kWideCx) != 0;
    out.exact_displacement = !(evex && mod == 1);
}

} // namespace zelk::mem
