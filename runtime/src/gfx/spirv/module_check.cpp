/*
 * Walks a module once from its header to its last word and stops at the first broken rule, leaving
 * the reason through fail(). Operand ids and types are not examined, so a pass means the word
 * stream is intact, not that the shader is valid.
 */
#include "gfx/spirv/module_check.h"

namespace zelk::gfx::spirv {
namespace {

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

// The word of a declaration's result id: types name it first, constants, variables, functions
// and labels after their result type. 0 for instructions not checked.
uint32_t result_word(uint32_t opcode) {
    if (opcode >= op::TypeVoid && opcode <= op::TypeFunction) return 1;
    if (opcode == op::TypeForwardPointer || opcode == op::Label) return 1;
    if ((opcode >= op::ConstantTrue && opcode <= op::ConstantNull) ||
        (opcode >= op::SpecConstant && opcode <= op::SpecConstantOp) || opcode == op::Function ||
        opcode == op::FunctionParameter || opcode == op::Variable)
        return 2;
    return 0;
}

} // namespace

bool check_module(WordSpan words, std::string* error) {
    if (words.size() < kHeaderWords || words[0] != kMagic) return fail(error, "not a SPIR-V module");
    const uint32_t version = words[1];
    // The version word is laid out as 0x00MMmm00: 0x00010600 is 1.6 and passes, 0x00010700 does
    // not.
    if ((version & 0xFF0000FFu) != 0 || (version >> 16) != 1 || ((version >> 8) & 0xFF) > 6)
        return fail(error, "unknown SPIR-V version word " + std::to_string(version));
    const uint32_t bound = words[3];
    if (bound == 0 || bound > kMaxIdBound)
        return fail(error, "id bound " + std::to_string(bound) + " is past the limit of " +
                               std::to_string(kMaxIdBound));
    for (size_t at = kHeaderWords; at < words.size();) {
        const uint32_t n = words[at] >> 16, opcode = words[at] & 0xFFFF;
        // A zero length would hold the loop on the same word forever. The subtraction cannot wrap,
        // since at is below the size here.
        if (n == 0 || n > words.size() - at) return fail(error, "truncated instruction");
        const uint32_t r = result_word(opcode);
        // Testing r against n first keeps the read inside an instruction too short to hold its
        // result id.
        if (r && r < n && (words[at + r] == 0 || words[at + r] >= bound))
            return fail(error, "result id " + std::to_string(words[at + r]) + " of opcode " +
                                   std::to_string(opcode) + " is outside the id bound " +
                                   std::to_string(bound));
        at += n;
    }
    return true;
}

} // namespace zelk::gfx::spirv
