#pragma once
// SPIR-V modules as flat 32-bit words: the instruction walk every edit starts from, the opcode
// and enum numbers the edits use, and a rebuild that copies a module with insertions, drops and
// replacements keyed by instruction index. Pure functions: no device, no state between calls.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zelk::gfx::spirv {

using Words = std::vector<uint32_t>;
using WordSpan = std::span<const uint32_t>;

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kVersion14 = 0x00010400; // versions above 0x103FF list every global in the entry point
constexpr size_t kHeaderWords = 5;

namespace op {
enum : uint32_t {
    Nop = 0,
    SourceContinued = 2,
    Source = 3,
    SourceExtension = 4,
    Name = 5,
    MemberName = 6,
    String = 7,
    Line = 8,
    Extension = 10,
    ExtInstImport = 11,
    ExtInst = 12,
    MemoryModel = 14,
    EntryPoint = 15,
    ExecutionMode = 16,
    Capability = 17,
    TypeVoid = 19,
    TypeBool = 20,
    TypeInt = 21,
    TypeFloat = 22,
    TypeVector = 23,
    TypeMatrix = 24,
    TypeImage = 25,
    TypeSampler = 26,
    TypeSampledImage = 27,
    TypeArray = 28,
    TypeRuntimeArray = 29,
    TypeStruct = 30,
    TypeOpaque = 31,
    TypePointer = 32,
    TypeFunction = 33,
    TypeForwardPointer = 39,
    ConstantTrue = 41,
    ConstantFalse = 42,
    Constant = 43,
    ConstantComposite = 44,
    ConstantNull = 46,
    SpecConstant = 50,
    SpecConstantComposite = 51,
    SpecConstantOp = 52,
    Function = 54,
    FunctionParameter = 55,
    FunctionEnd = 56,
    FunctionCall = 57,
    Variable = 59,
    ImageTexelPointer = 60,
    Load = 61,
    Store = 62,
    CopyMemory = 63,
    CopyMemorySized = 64,
    AccessChain = 65,
    InBoundsAccessChain = 66,
    PtrAccessChain = 67,
    InBoundsPtrAccessChain = 70,
    Decorate = 71,
    MemberDecorate = 72,
    DecorationGroup = 73,
    GroupDecorate = 74,
    GroupMemberDecorate = 75,
    VectorShuffle = 79,
    CompositeConstruct = 80,
    CompositeExtract = 81,
    CompositeInsert = 82,
    CopyObject = 83,
    SampledImage = 86,
    ImageSampleImplicitLod = 87,
    ImageSampleExplicitLod = 88,
    ImageSampleProjImplicitLod = 91,
    ImageSampleProjExplicitLod = 92,
    ImageFetch = 95,
    ImageGather = 96,
    ImageDrefGather = 97,
    ImageRead = 98,
    ImageWrite = 99,
    Image = 100,
    ImageQuerySizeLod = 103,
    ImageQuerySize = 104,
    ImageQueryLod = 105,
    ImageQueryLevels = 106,
    ImageQuerySamples = 107,
    FConvert = 115,
    Bitcast = 124,
    FAdd = 129,
    FSub = 131,
    FMul = 133,
    FOrdEqual = 180,
    FOrdNotEqual = 182,
    FOrdLessThan = 184,
    FOrdGreaterThan = 186,
    FOrdLessThanEqual = 188,
    FOrdGreaterThanEqual = 190,
    Select = 169,
    Phi = 245,
    LoopMerge = 246,
    SelectionMerge = 247,
    Label = 248,
    Branch = 249,
    BranchConditional = 250,
    Kill = 252,
    Return = 253,
    ReturnValue = 254,
    EmitVertex = 218,
    EmitStreamVertex = 220,
    AtomicLoad = 227,
    AtomicStore = 228,
    AtomicExchange = 229,
    AtomicCompareExchange = 230,
    AtomicXor = 242,
    AtomicFlagTestAndSet = 318,
    AtomicFlagClear = 319,
    NoLine = 317,
    DecorateId = 332,
    TerminateInvocation = 4416,
    DecorateString = 5632,
    MemberDecorateString = 5633,
    AtomicFMinEXT = 5614,
    AtomicFMaxEXT = 5615,
    DemoteToHelperInvocation = 5380,
    AtomicFAddEXT = 6035,
};
} // namespace op

namespace dec {
enum : uint32_t {
    Block = 2,
    BufferBlock = 3,
    ArrayStride = 6,
    BuiltIn = 11,
    NoContraction = 42,
    Location = 30,
    Component = 31,
    Index = 32,
    Binding = 33,
    DescriptorSet = 34,
    Offset = 35,
    XfbBuffer = 36,
    XfbStride = 37,
    Aliased = 20,
};
} // namespace dec

namespace sc {
enum : uint32_t {
    UniformConstant = 0,
    Input = 1,
    Uniform = 2,
    Output = 3,
    Workgroup = 4,
    Private = 6,
    Function = 7,
    PushConstant = 9,
    StorageBuffer = 12,
};
} // namespace sc

constexpr uint32_t first_word(uint32_t count, uint32_t opcode) {
    return count << 16 | opcode;
}

// One instruction of a walked module.
struct Inst {
    uint64_t offset = 0; // word index of its first word
    uint32_t opcode = 0;
    uint32_t count = 0;
};

// The instruction list of a module. `ok` is false for a module of 16 bytes or less, without
// the header, or with an instruction of word count 0 or running past the end.
struct ModuleWalk {
    WordSpan words;
    std::vector<Inst> insts;
    bool ok = false;

    explicit ModuleWalk(WordSpan module);
    const uint32_t* at(const Inst& inst) const { return words.data() + inst.offset; }
    const uint32_t* at(size_t index) const { return at(insts[index]); }
    uint32_t word(size_t index, uint32_t k) const { return k < insts[index].count ? at(index)[k] : 0; }
    uint32_t version() const { return words.size() > 1 ? words[1] : 0; }
    uint32_t bound() const { return words.size() > 3 ? words[3] : 0; }
    size_t size() const { return insts.size(); }
    // Index of the first instruction with this opcode, or size().
    size_t first(uint32_t opcode) const;
    // Index of the first type, constant or global-variable declaration (opcodes lo..hi), or size().
    size_t first_in(uint32_t lo, uint32_t hi) const;
    size_t first_in(uint32_t lo, uint32_t hi, uint32_t lo2, uint32_t hi2) const;
};

// The string of a literal, low byte first, up to the first zero byte or `limit` words.
std::string read_literal_string(const uint32_t* first, size_t limit);
// The number of words a literal string of this text takes (its zero byte included).
size_t literal_words(const std::string& text);
void append_literal_string(Words& out, const std::string& text);
// Index of the first word after an OpEntryPoint's name (where its interface list starts).
uint32_t entry_interface_start(const uint32_t* inst, uint32_t count);

// Appends one instruction: first word, then the operands.
void append_instruction(Words& out, uint32_t opcode, std::initializer_list<uint32_t> operands);
void append_instruction(Words& out, uint32_t opcode, const uint32_t* operands, size_t n);

// True for opcodes whose word 1 is not a result type id.
bool has_no_result_type(uint32_t opcode);
// True for opcodes that produce a result id (at word 1 for types, word 2 otherwise) we track.
bool is_type_declaration(uint32_t opcode);
bool is_constant_declaration(uint32_t opcode);

// Copies a walked module with edits by instruction index; insertions before an index go before
// the instruction (and before its replacement); `at_end` after the last instruction.
class Rebuild {
  public:
    explicit Rebuild(const ModuleWalk& walk);
    Words& before(size_t index);
    Words& after(size_t index);
    Words& replace(size_t index); // the instruction's words are these instead (empty: dropped)
    void drop(size_t index);
    bool touched(size_t index) const { return index < replaced_.size() && replaced_[index]; }
    // Writes the module with `bound` as its id bound.
    Words build(uint32_t bound) const;

  private:
    const ModuleWalk& walk_;
    std::vector<Words> before_, after_, replacement_;
    std::vector<uint8_t> replaced_;
};

// The header word 3, read or written.
inline uint32_t module_bound(WordSpan module) {
    return module.size() > 3 ? module[3] : 0;
}

} // namespace zelk::gfx::spirv
