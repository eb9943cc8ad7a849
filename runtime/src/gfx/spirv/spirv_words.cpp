// The instruction walk and the rebuild every SPIR-V edit shares.
#include "gfx/spirv/spirv_words.h"

namespace zelk::gfx::spirv {

// Reads each word count from the high half of an instruction's first word and steps by it. A bad
// count empties the list, so a failed walk has size() 0 rather than a partial list. A module of
// exactly five words walks with `ok` true and no instructions.
ModuleWalk::ModuleWalk(WordSpan module) : words(module) {
    if (module.size() <= 4 || module.size() < kHeaderWords) return;
    insts.reserve(module.size() / 4);
    size_t at = kHeaderWords;
    while (at < module.size()) {
        const uint32_t count = module[at] >> 16;
        // A zero count would leave `at` where it is and loop forever. Comparing with the words
        // that remain, rather than adding to `at`, rules out overflow.
        if (count == 0 || count > module.size() - at) {
            insts.clear();
            return;
        }
        insts.push_back({at, module[at] & 0xFFFFu, count});
        at += count;
    }
    ok = true;
}

size_t ModuleWalk::first(uint32_t opcode) const {
    for (size_t i = 0; i < insts.size(); ++i)
        if (insts[i].opcode == opcode) return i;
    return insts.size();
}

size_t ModuleWalk::first_in(uint32_t lo, uint32_t hi) const {
    for (size_t i = 0; i < insts.size(); ++i)
        if (insts[i].opcode >= lo && insts[i].opcode <= hi) return i;
    return insts.size();
}

size_t ModuleWalk::first_in(uint32_t lo, uint32_t hi, uint32_t lo2, uint32_t hi2) const {
    for (size_t i = 0; i < insts.size(); ++i) {
        const uint32_t o = insts[i].opcode;
        if ((o >= lo && o <= hi) || (o >= lo2 && o <= hi2)) return i;
    }
    return insts.size();
}

std::string read_literal_string(const uint32_t* first, size_t limit) {
    std::string out;
    for (size_t i = 0; i < limit; ++i) {
        for (int b = 0; b < 4; ++b) {
            const char c = static_cast<char>((first[i] >> (8 * b)) & 0xFF);
            if (c == 0) return out;
            out += c;
        }
    }
    return out;
}

// The +1 makes room for the zero byte: three characters fit one word, but "main" needs two, the
// second all zero.
size_t literal_words(const std::string& text) {
    return text.size() / 4 + 1;
}

void append_literal_string(Words& out, const std::string& text) {
    const size_t n = literal_words(text);
    for (size_t i = 0; i < n; ++i) {
        uint32_t w = 0;
        for (size_t b = 0; b < 4; ++b) {
            const size_t k = i * 4 + b;
            // Going through unsigned char stops bytes from 0x80 up from sign-extending into the
            // higher bytes. Positions past the text stay zero, which ends and pads the literal.
            if (k < text.size()) w |= static_cast<uint32_t>(static_cast<unsigned char>(text[k])) << (8 * b);
        }
        out.push_back(w);
    }
}

// The name starts at word 3, and its last word is the first one holding a zero byte. For "main"
// that is word 4, so the result is 5; a name with no zero byte gives `count`.
uint32_t entry_interface_start(const uint32_t* inst, uint32_t count) {
    for (uint32_t k = 3; k < count; ++k) {
        const uint32_t w = inst[k];
        if ((w & 0xFF000000u) == 0 || (w & 0x00FF0000u) == 0 || (w & 0x0000FF00u) == 0 || (w & 0xFFu) == 0)
            return k + 1;
    }
    return count;
}

void append_instruction(Words& out, uint32_t opcode, std::initializer_list<uint32_t> operands) {
    out.push_back(first_word(static_cast<uint32_t>(operands.size() + 1), opcode));
    out.insert(out.end(), operands.begin(), operands.end());
}

void append_instruction(Words& out, uint32_t opcode, const uint32_t* operands, size_t n) {
    out.push_back(first_word(static_cast<uint32_t>(n + 1), opcode));
    out.insert(out.end(), operands, operands + n);
}

bool has_no_result_type(uint32_t o) {
    return (o >= 2 && o <= 8) || o == 10 || o == 11 || (o >= 14 && o <= 17) || (o >= 19 && o <= 39) ||
           (o >= 71 && o <= 75) || o == 317 || o == 330 || o == 331 || o == 332 || o == 5632 || o == 5633;
}

bool is_type_declaration(uint32_t o) {
    return o >= 19 && o <= 39;
}
bool is_constant_declaration(uint32_t o) {
    return o >= 41 && o <= 52;
}

// Keeps a reference, and the walk itself only views the module's words, so both must live until
// the last build().
Rebuild::Rebuild(const ModuleWalk& walk) : walk_(walk) {}

namespace {
// Growing the vector can move its elements, so a reference from before(3) may dangle after
// before(10). Finish with one before asking for a higher index in the same list.
Words& slot(std::vector<Words>& v, size_t index) {
    if (v.size() <= index) v.resize(index + 1);
    return v[index];
}
} // namespace

Words& Rebuild::before(size_t index) {
    return slot(before_, index);
}
Words& Rebuild::after(size_t index) {
    return slot(after_, index);
}

// The separate flag tells an instruction replaced by nothing from one never touched.
Words& Rebuild::replace(size_t index) {
    if (replaced_.size() <= index) replaced_.resize(index + 1);
    replaced_[index] = 1;
    return slot(replacement_, index);
}

void Rebuild::drop(size_t index) {
    replace(index).clear();
}

// Needs a module with the full header, which a walk with `ok` set guarantees. Words inserted
// before or after a dropped instruction are still written.
Words Rebuild::build(uint32_t bound) const {
    size_t extra = 0;
    for (const auto& w : before_)
        extra += w.size();
    for (const auto& w : after_)
        extra += w.size();
    for (const auto& w : replacement_)
        extra += w.size();
    Words out;
    out.reserve(walk_.words.size() + extra + 8);
    out.insert(out.end(), walk_.words.begin(), walk_.words.begin() + kHeaderWords);
    out[3] = bound;
    const size_t n = walk_.insts.size();
    for (size_t i = 0; i < n; ++i) {
        if (i < before_.size()) out.insert(out.end(), before_[i].begin(), before_[i].end());
        if (i < replaced_.size() && replaced_[i]) {
            out.insert(out.end(), replacement_[i].begin(), replacement_[i].end());
        } else {
            const uint32_t* w = walk_.at(i);
            out.insert(out.end(), w, w + walk_.insts[i].count);
        }
        if (i < after_.size()) out.insert(out.end(), after_[i].begin(), after_[i].end());
    }
    // Insertions keyed one past the last instruction go at the end.
    if (n < before_.size()) out.insert(out.end(), before_[n].begin(), before_[n].end());
    return out;
}

} // namespace zelk::gfx::spirv
