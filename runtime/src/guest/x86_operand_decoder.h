#pragma once
// Decodes the memory operand of one x86-64 instruction of the recompiled code, for the
// unmapped-access handler: which register is its base (so the handler can point it elsewhere
// for one step), what the instruction does with its register operand, and whether it is
// likely to write memory. Only the instruction forms the recompiler emits for guest loads and
// stores are handled; everything else answers base = -1.
#include <cstdint>

namespace zelk::mem {

// Register numbers are in encoding order: RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8..R15.
enum RegisterRole : int32_t {
    kRoleNone = 0,
    kRoleLoadWhole = 1,
    kRoleLoadPart = 2, // an 8- or 16-bit destination
    kRoleRead = 3,
    kRoleReadWrite = 4,
    kRoleStore = 5,
};

struct DecodedAccess {
    int32_t base = -1; // -1: not handled
    int32_t reg = -1;
    int32_t role = kRoleNone;
    bool writes = false;
    int32_t index = -1;
    int32_t scale = 1;
    int64_t displacement = 0;
    bool wide_compare_exchange = false; // CMPXCHG8B, CMPXCHG16B
    bool exact_displacement = true;     // false: an EVEX compressed 8-bit displacement
};

// Reads at most 15 bytes of prefixes plus the instruction's opcode, ModRM, SIB and
// displacement bytes.
void decode_memory_access(DecodedAccess& out, const unsigned char* instruction);

} // namespace zelk::mem
