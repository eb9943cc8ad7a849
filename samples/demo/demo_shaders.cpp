// Checks 140-149: a graphics and a compute program set from the demo's code blocks through the
// NVN calls a game makes. Each block comes with a compact control section (the layout of
// version 201) stating its size, stage and workgroup; the runtime finds the translated SPIR-V
// by the block's key in shader_cache/spirv.
#include "demo_shaders.h"

#include "demo_lifted.h"
#include "demo_nvn.h"
#include "demo_shader_blocks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

constexpr uint64_t kStructs = 0x0000;   // game structs of 256 bytes
constexpr uint64_t kNames = 0x1000;     // 96-byte name slots
constexpr uint64_t kStageData = 0x2000; // stage arrays: {code, control} per stage
constexpr uint64_t kControls = 0x3000;  // 512 bytes a control section
constexpr uint64_t kBlocks = 0x4000;    // 4 KiB a code block
constexpr uint64_t kText = 0xA000;
constexpr uint64_t kStruct = 256, kControlBytes = 512, kBlockBytes = 0x1000;
constexpr uint32_t kControlMagic = 0x98761234u, kCompactVersion = 201;

// clang-format off
#define DEMO_PROCS(X)                                                                                   \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(ProgramInitialize)              \
    X(ProgramSetDebugLabel) X(ProgramSetShaders) X(ProgramFinalize)
// clang-format on

#define DEMO_ENUM(name) k##name,
#define DEMO_NAME(name) "nvn" #name,
enum Proc : int { DEMO_PROCS(DEMO_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {DEMO_PROCS(DEMO_NAME)};

enum Struct : int { kDeviceBuilder, kDevice, kGraphics, kCompute, kAgain, kHalf };
enum Block : int { kVertex, kFragment, kComputeBlock, kUntranslated };

struct Demo {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    uint64_t block(int b) const { return work + kBlocks + kBlockBytes * b; }
    uint64_t control(int b) const { return work + kControls + kControlBytes * b; }
};

template <class T> void put(uint64_t at, T v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

// The block in guest memory and its compact control section: code size at 68, the game's
// stage at 86, a compute block's workgroup at 88.
void place_block(Demo& n, int b) {
    const DemoShaderBlock& d = kDemoShaderBlocks[b];
    std::memcpy(reinterpret_cast<void*>(n.block(b)), d.bytes, d.size);
    const uint64_t c = n.control(b);
    std::memset(reinterpret_cast<void*>(c), 0, kControlBytes);
    put<uint32_t>(c + 0, kControlMagic);
    put<uint32_t>(c + 4, kCompactVersion);
    put<uint32_t>(c + 68, d.size);
    put<uint16_t>(c + 86, d.nvn_stage);
    if (d.nvn_stage == 5) {
        put<uint32_t>(c + 88, 8);
        put<uint32_t>(c + 92, 1);
        put<uint32_t>(c + 96, 1);
    }
}

// A stage array of {code, control} pairs at slot; gives its address.
uint64_t stages(Demo& n, int slot, std::initializer_list<int> blocks) {
    const uint64_t at = n.work + kStageData + 0x100 * slot;
    uint64_t* pair = reinterpret_cast<uint64_t*>(at);
    for (int b : blocks) {
        *pair++ = n.block(b);
        *pair++ = n.control(b);
    }
    return at;
}

uint32_t check(Demo& n) {
    // 140: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 140;
    // 141: a device.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 141;
    for (int b = 0; b < 3; ++b)
        place_block(n, b);
    // A block the set-up never saw: the vertex block with its first byte changed.
    const DemoShaderBlock& v = kDemoShaderBlocks[kVertex];
    std::memcpy(reinterpret_cast<void*>(n.block(kUntranslated)), v.bytes, v.size);
    *reinterpret_cast<uint8_t*>(n.block(kUntranslated)) ^= 0x20;
    std::memcpy(reinterpret_cast<void*>(n.control(kUntranslated)),
                reinterpret_cast<const void*>(n.control(kVertex)), kControlBytes);
    // 142: a graphics program from the vertex and fragment blocks links.
    if (n(kProgramInitialize, {n.s(kGraphics), n.s(kDevice)}) != 1) return 142;
    n(kProgramSetDebugLabel, {n.s(kGraphics), n.name(20, "demo quad")});
    if (n(kProgramSetShaders, {n.s(kGraphics), 2, stages(n, 0, {kVertex, kFragment})}) != 1) return 142;
    // 143: a compute program from the compute block links.
    if (n(kProgramInitialize, {n.s(kCompute), n.s(kDevice)}) != 1) return 143;
    if (n(kProgramSetShaders, {n.s(kCompute), 1, stages(n, 1, {kComputeBlock})}) != 1) return 143;
    // 144: the same blocks set on another program, in the other order, link again.
    if (n(kProgramInitialize, {n.s(kAgain), n.s(kDevice)}) != 1) return 144;
    if (n(kProgramSetShaders, {n.s(kAgain), 2, stages(n, 2, {kFragment, kVertex})}) != 1) return 144;
    // 145: a stage without a control section is refused.
    if (n(kProgramInitialize, {n.s(kHalf), n.s(kDevice)}) != 1) return 145;
    uint64_t half = stages(n, 3, {kVertex, kFragment});
    put<uint64_t>(half + 24, 0);
    if (n(kProgramSetShaders, {n.s(kHalf), 2, half}) != 0) return 145;
    // 146: a block without a translation is refused (and dumped for the set-up).
    if (n(kProgramSetShaders, {n.s(kHalf), 2, stages(n, 4, {kUntranslated, kFragment})}) != 0) return 146;
    return 0;
}

} // namespace

uint32_t run_shaders_demo(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kText);
    Demo n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    if (n.procs[kProcCount - 1]) {
        for (int s : {kGraphics, kCompute, kAgain, kHalf})
            n(kProgramFinalize, {n.s(s)});
        n(kDeviceFinalize, {n.s(kDevice)});
    }
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(text, 1024,
                                  "demo: shaders: a graphics program (vertex %s, fragment %s) and a compute "
                                  "program (%s) linked from their code "
                                  "blocks by key; the same blocks linked again on a third program; a stage "
                                  "without a control section and a block without a translation refused",
                                  kDemoShaderBlocks[kVertex].key, kDemoShaderBlocks[kFragment].key,
                                  kDemoShaderBlocks[kComputeBlock].key);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
