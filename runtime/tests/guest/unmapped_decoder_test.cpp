// The memory-operand decoder against GNU as and objdump: every form of the fixture is
// assembled and listed at build time (on the build host), and the base, index, scale,
// displacement and register operand objdump prints must be what the decoder finds; the forms
// after the label "refused" must not be handled.
#include "guest/x86_operand_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

using zelk::mem::decode_memory_access;
using zelk::mem::DecodedAccess;

namespace {

struct Form {
    std::string label;
    std::vector<unsigned char> bytes;
    std::string text;
};

// The fixture's forms from objdump's listing, made at build time (X86_FORMS_LISTING).
std::vector<Form> listed_forms() {
    std::ifstream in(X86_FORMS_LISTING, std::ios::binary);
    EXPECT_TRUE(in) << "no listing at " << X86_FORMS_LISTING;
    const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Form> forms;
    std::regex label_re(R"(^[0-9a-f]+ <([^>]+)>:$)");
    std::regex insn_re(R"(^\s*[0-9a-f]+:\t([0-9a-f ]+?)\s*\t(.*)$)");
    std::string label;
    size_t start = 0;
    while (start < dump.size()) {
        size_t end = dump.find('\n', start);
        if (end == std::string::npos) end = dump.size();
        std::string line = dump.substr(start, end - start);
        start = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, label_re)) {
            label = m[1];
        } else if (std::regex_match(line, m, insn_re)) {
            Form f{label, {}, m[2]};
            std::string hex = m[1];
            for (size_t i = 0; i + 1 < hex.size(); i += 3)
                f.bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
            size_t hash = f.text.find('#');
            if (hash != std::string::npos) f.text.resize(hash);
            forms.push_back(f);
        }
    }
    return forms;
}

// Register family in encoding order from any register name of any width; -1 when none.
int register_number(const std::string& name) {
    static const std::map<std::string, int> names = [] {
        std::map<std::string, int> m;
        const char* r64[] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"};
        const char* r32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
        const char* r16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
        const char* r8[] = {"al", "cl", "dl", "bl", "spl", "bpl", "sil", "dil"};
        const char* high[] = {"ah", "ch", "dh", "bh"};
        for (int i = 0; i < 8; ++i) {
            m[r64[i]] = m[r32[i]] = m[r16[i]] = m[r8[i]] = i;
            std::string r = "r" + std::to_string(i + 8);
            m[r] = m[r + "d"] = m[r + "w"] = m[r + "b"] = i + 8;
        }
        for (int i = 0; i < 4; ++i)
            m[high[i]] = i;
        return m;
    }();
    auto it = names.find(name);
    return it == names.end() ? -1 : it->second;
}

struct Operands {
    int base = -1, index = -1, scale = 1, reg = -1;
    int64_t displacement = 0;
};

Operands parse_operands(const std::string& text) {
    Operands out;
    size_t space = text.find_first_of(" \t");
    std::string ops = space == std::string::npos ? "" : text.substr(space);
    // Split at commas outside brackets.
    std::vector<std::string> parts;
    std::string cur;
    int depth = 0;
    for (char c : ops) {
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(cur);
            cur.clear();
        } else if (c != ' ' && c != '\t') {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    for (const std::string& p : parts) {
        size_t open = p.find('[');
        if (open == std::string::npos) {
            if (int r = register_number(p); r >= 0) out.reg = r;
            continue;
        }
        std::string inner = p.substr(open + 1, p.find(']') - open - 1);
        size_t i = 0;
        while (i < inner.size()) {
            int sign = 1;
            if (inner[i] == '+' || inner[i] == '-') sign = inner[i++] == '-' ? -1 : 1;
            size_t j = inner.find_first_of("+-", i);
            std::string term = inner.substr(i, j == std::string::npos ? std::string::npos : j - i);
            i = j == std::string::npos ? inner.size() : j;
            size_t star = term.find('*');
            if (star != std::string::npos) {
                if (term.substr(0, star) != "riz") {
                    out.index = register_number(term.substr(0, star));
                    out.scale = std::stoi(term.substr(star + 1));
                }
            } else if (term.rfind("0x", 0) == 0) {
                out.displacement = sign * static_cast<int64_t>(std::stoull(term, nullptr, 16));
            } else {
                out.base = register_number(term);
            }
        }
    }
    return out;
}

} // namespace

TEST(UnmappedDecoder, AgreesWithObjdumpOnEveryAssembledForm) {
    std::vector<Form> forms = listed_forms();
    ASSERT_GT(forms.size(), 300u);
    std::regex handled_re(R"(h_r(\d)_w(\d).*)");
    int handled = 0, refused = 0;
    for (const Form& f : forms) {
        std::vector<unsigned char> bytes = f.bytes;
        bytes.resize(bytes.size() + 16, 0x90); // the decoder may look past a short form
        DecodedAccess d;
        decode_memory_access(d, bytes.data());
        std::smatch m;
        SCOPED_TRACE(f.label + ": " + f.text);
        if (f.label == "refused") {
            EXPECT_LT(d.base, 0);
            ++refused;
            continue;
        }
        ASSERT_TRUE(std::regex_match(f.label, m, handled_re));
        ++handled;
        Operands want = parse_operands(f.text);
        ASSERT_GE(d.base, 0);
        EXPECT_EQ(d.base, want.base);
        EXPECT_EQ(d.index, want.index);
        EXPECT_EQ(d.scale, want.scale);
        if (d.exact_displacement) {
            EXPECT_EQ(d.displacement, want.displacement);
        } else {
            // EVEX full-vector forms scale their 8-bit displacement by the 64-byte vector.
            EXPECT_EQ(d.displacement * 64, want.displacement);
        }
        int role = std::stoi(m[1]);
        EXPECT_EQ(d.role, role);
        EXPECT_EQ(d.writes, m[2] == "1");
        EXPECT_EQ(d.reg, role == 0 ? -1 : want.reg);
        EXPECT_EQ(d.wide_compare_exchange, f.text.find("cmpxchg16b") != std::string::npos ||
                                               f.text.find("cmpxchg8b") != std::string::npos);
    }
    EXPECT_GT(handled, 250);
    EXPECT_GT(refused, 40);
}

TEST(UnmappedDecoder, EvexCompressedDisplacementIsMarked) {
    // vmovdqu64 zmm0, [rax+0x40]: EVEX with a one-byte displacement of 1.
    const unsigned char evex[] = {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x40, 0x01, 0x90};
    DecodedAccess d;
    decode_memory_access(d, evex);
    EXPECT_EQ(d.base, 0);
    EXPECT_EQ(d.displacement, 1);
    EXPECT_FALSE(d.exact_displacement);
    // The same with a four-byte displacement is exact.
    const unsigned char evex32[] = {0x62, 0xF1, 0xFE, 0x48, 0x6F, 0x80, 0x40, 0x00, 0x00, 0x00};
    decode_memory_access(d, evex32);
    EXPECT_EQ(d.displacement, 0x40);
    EXPECT_TRUE(d.exact_displacement);
}

TEST(UnmappedDecoder, PrefixLimits) {
    struct Case {
        std::vector<unsigned char> bytes;
        int base;
    } cases[] = {
        {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x8B, 0x01}, 1},
        {{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x8B,
          0x01},
         -1},
        {{0xF3, 0x66, 0x48, 0x8B, 0x01}, 1},        // REX right before the opcode counts
        {{0x48, 0x66, 0x8B, 0x01}, -1},             // a REX that is not is refused
        {{0x40, 0x8A, 0x20}, 0},                    // mov spl, [rax]: with REX, reg 4 is SPL, not AH
        {{0x41, 0x8B, 0x45, 0x00}, 13},             // mov eax, [r13+0]: R13 needs a displacement
        {{0x41, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, -1}, // [disp32] with REX.B: still no base
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> b = c.bytes;
        b.resize(b.size() + 16, 0x90);
        DecodedAccess d;
        decode_memory_access(d, b.data());
        EXPECT_EQ(d.base, c.base) << c.bytes.size() << " bytes, first " << int(c.bytes[0]);
    }
}
