/*
 * Hands out ids for SPIR-V types and constants, reusing the module's own declarations where it can
 * and writing new ones where it cannot. The constructor indexes the declarations ahead of the
 * first function; each lookup then searches that index, lets usable move a declaration that comes
 * too late, and otherwise takes the next id and appends an instruction to the pending words. What
 * is added goes back into the index, so a repeated request gets the same id. An operand's id must
 * be obtained before the type that names it, since pending words keep the order of the requests.
 */
#include "gfx/spirv/decl_finder.h"

namespace zelk::gfx::spirv {

DeclFinder::DeclFinder(const ModuleWalk& walk, uint32_t& next_id, Words& pending, uint64_t limit)
    : next_id_(next_id), pending_(pending), limit_(limit), walk_(walk) {
    for (const Inst& in : walk.insts) {
        // SPIR-V puts types and constants at module level ahead of all functions, so nothing of
        // interest follows.
        if (in.opcode == op::Function) break;
        const uint32_t* w = walk.at(in);
        const Entry here{w[1], in.offset};
        switch (in.opcode) {
        case op::TypeFloat:
            // Just the id is kept, without an offset, so the float type is never moved by usable.
            if (in.count >= 3 && w[2] == 32 && !float32_) float32_ = w[1];
            break;
        case op::TypeInt:
            if (in.count == 4 && w[2] == 32) int32_[w[3] ? 1 : 0] = here;
            break;
        case op::TypeVector:
            if (in.count == 4) {
                // The first declaration of a pair is the one handed out, while vector_info_ also
                // knows the ids of any later ones. Pointers work the same way.
                vectors_.try_emplace({w[2], w[3]}, here);
                vector_info_[w[1]] = {w[2], w[3]};
            }
            break;
        case op::TypePointer:
            if (in.count == 4) {
                pointers_.try_emplace({w[2], w[3]}, here);
                pointer_info_[w[1]] = {w[2], w[3]};
            }
            break;
        case op::TypeImage:
            // The key is the whole operand list, so image types that differ in one operand, or in
            // having an optional one, stay apart.
            if (in.count >= 3) images_.try_emplace(std::vector<uint32_t>(w + 2, w + in.count), here);
            break;
        case op::TypeSampledImage:
            if (in.count == 3) sampled_images_.try_emplace(w[2], here);
            break;
        case op::Constant:
            // Four words means a one-word value; wider constants are skipped. Here the type comes
            // before the result id, hence an entry of its own instead of the shared one.
            if (in.count == 4) {
                constants_.try_emplace({w[1], w[3]}, Entry{w[2], in.offset});
                constant_values_[w[2]] = w[3];
            }
            break;
        default:
            break;
        }
    }
}

// Makes a declaration available at the limit and so returns true in both cases. One at or past the
// limit is copied to the pending words under its old id, and its place is noted in hoisted_,
// because an id may be defined only once in a module. With limit 200, one at 260 is copied once;
// its offset then becomes 0, so later requests do not copy it again. Its operands are not copied
// along.
bool DeclFinder::usable(Entry& e) {
    if (e.offset < limit_) return true;
    const uint32_t* w = walk_.words.data() + e.offset;
    pending_.insert(pending_.end(), w, w + (w[0] >> 16));
    hoisted_.push_back(e.offset);
    e.offset = 0;
    return true;
}

// Fits instructions whose result id comes first, as in type declarations. The word count adds 2
// for the leading word and the id: an integer type with two operands takes 4 words.
uint32_t DeclFinder::take(uint32_t opcode, std::initializer_list<uint32_t> operands) {
    const uint32_t id = next_id_++;
    pending_.push_back(first_word(static_cast<uint32_t>(operands.size() + 2), opcode));
    pending_.push_back(id);
    pending_.insert(pending_.end(), operands.begin(), operands.end());
    return id;
}

uint32_t DeclFinder::pointer_type(uint32_t storage_class, uint32_t pointee) {
    auto it = pointers_.find({storage_class, pointee});
    if (it != pointers_.end() && usable(it->second)) return it->second.id;
    const uint32_t id = take(op::TypePointer, {storage_class, pointee});
    // Offset 0 marks the new declaration as lying before the limit.
    pointers_[{storage_class, pointee}] = {id, 0};
    pointer_info_[id] = {storage_class, pointee};
    return id;
}

uint32_t DeclFinder::vector_type(uint32_t component, uint32_t count) {
    auto it = vectors_.find({component, count});
    if (it != vectors_.end() && usable(it->second)) return it->second.id;
    const uint32_t id = take(op::TypeVector, {component, count});
    vectors_[{component, count}] = {id, 0};
    vector_info_[id] = {component, count};
    return id;
}

// Returns 0 instead of declaring the type, but may still move an existing one.
uint32_t DeclFinder::known_int_type(bool is_signed) {
    Entry& e = int32_[is_signed ? 1 : 0];
    return e.id && usable(e) ? e.id : 0;
}

uint32_t DeclFinder::int_type(bool is_signed) {
    if (uint32_t id = known_int_type(is_signed)) return id;
    const uint32_t id = take(op::TypeInt, {32, is_signed ? 1u : 0u});
    int32_[is_signed ? 1 : 0] = {id, 0};
    return id;
}

// Kind 0 is float, 1 signed and anything else unsigned. A missing float type is not added, whereas
// a missing integer type is.
uint32_t DeclFinder::scalar_type(uint32_t kind) {
    if (kind == 0) return float32_;
    return int_type(kind == 1);
}

// Type 0 stands for the 32-bit float. The value is the raw bit pattern, so float 1.0 is asked for
// as 0x3F800000, and equal bits of different types are separate constants.
uint32_t DeclFinder::constant(uint32_t type, uint32_t value) {
    if (!type) type = float32_;
    auto it = constants_.find({type, value});
    if (it != constants_.end() && usable(it->second)) return it->second.id;
    const uint32_t id = next_id_++;
    append_instruction(pending_, op::Constant, {type, id, value});
    constants_[{type, value}] = {id, 0};
    constant_values_[id] = value;
    return id;
}

uint32_t DeclFinder::image_type(const std::vector<uint32_t>& operands) {
    auto it = images_.find(operands);
    if (it != images_.end() && usable(it->second)) return it->second.id;
    const uint32_t id = next_id_++;
    pending_.push_back(first_word(static_cast<uint32_t>(operands.size() + 2), op::TypeImage));
    pending_.push_back(id);
    pending_.insert(pending_.end(), operands.begin(), operands.end());
    images_[operands] = {id, 0};
    return id;
}

uint32_t DeclFinder::sampled_image_type(uint32_t image) {
    auto it = sampled_images_.find(image);
    if (it != sampled_images_.end() && usable(it->second)) return it->second.id;
    const uint32_t id = take(op::TypeSampledImage, {image});
    sampled_images_[image] = {id, 0};
    return id;
}

const DeclFinder::PointerInfo* DeclFinder::pointer(uint32_t id) const {
    auto it = pointer_info_.find(id);
    return it == pointer_info_.end() ? nullptr : &it->second;
}

const DeclFinder::VectorInfo* DeclFinder::vector(uint32_t id) const {
    auto it = vector_info_.find(id);
    return it == vector_info_.end() ? nullptr : &it->second;
}

// Knows the one-word constants of the module and those made by constant(). For other ids value is
// left untouched.
bool DeclFinder::constant_value(uint32_t id, uint32_t& value) const {
    auto it = constant_values_.find(id);
    if (it == constant_values_.end()) return false;
    value = it->second;
    return true;
}

} // namespace zelk::gfx::spirv
