// Checks 51-55: compute output read by the CPU and by a draw. A compute program writes three
// vertices into a storage buffer in a heap pool; after the fence the CPU reads them straight
// from the pool (no invalidate: its pages fault and the runtime fetches the GPU's output), then
// a second list draws them as vertex data into a 16x16 target whose pixels are checked.
#include "demo_compute.h"

#include "demo_lifted.h"
#include "demo_nvn.h"
#include "demo_shader_blocks.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Drives the guest's graphics API through entry points looked up by name, with its objects,
// shaders, argument blocks and memory pools at fixed offsets in one caller-supplied block. check
// runs set_up first, then records, submits and waits for one list that dispatches and another that
// draws. A step that fails returns its check number and ends the sequence, and 0 means success.
// The steps share a Compute, whose made flags tell run_compute_demo what to finalize after success
// or failure alike.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kStageData = 0x3000;
constexpr uint64_t kControls = 0x3100; // 512 bytes a control section
constexpr uint64_t kBlocks = 0x4000;   // 4 KiB a code block
constexpr uint64_t kText = 0x8000;
constexpr uint64_t kHandles = 0x8800;
constexpr uint64_t kArgs = 0x8900; // state objects, colours, target lists, the copy region
constexpr uint64_t kControl = 0x9000;
constexpr uint64_t kCommands = 0x10000, kData = 0x20000, kTextures = 0x30000, kPoolSize = 0x10000;
// Offsets within the data pool, not within work: the vertices sit at work + 0x22000 and the
// read-back at work + 0x24000. A fault acts on a whole page, so sharing one would let an access to
// one range affect the other.
constexpr uint64_t kVertices = 0x2000, kReadBack = 0x4000; // in the data pool, on pages of their own
constexpr uint32_t kControlMagic = 0x98761234u, kCompactVersion = 201;
constexpr int kSize = 16;

// clang-format off
#define COMPUTE_PROCS(X)                                                                                         \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                   \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(SyncInitialize) X(SyncWait) X(SyncFinalize) X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice)    \
    X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize)      \
    X(MemoryPoolGetBufferAddress) X(MemoryPoolInvalidateMappedRange) X(CommandBufferInitialize)                    \
    X(CommandBufferFinalize) X(CommandBufferAddCommandMemory) X(CommandBufferAddControlMemory)                     \
    X(CommandBufferBeginRecording) X(CommandBufferEndRecording) X(CommandBufferSetRenderTargets)                   \
    X(CommandBufferClearColor) X(CommandBufferBindProgram) X(CommandBufferBindPolygonState)                        \
    X(CommandBufferBindColorState) X(CommandBufferBindVertexAttribState) X(CommandBufferBindVertexStreamState)     \
    X(CommandBufferBindVertexBuffer) X(CommandBufferDrawArrays) X(CommandBufferCopyTextureToBuffer)                \
    X(CommandBufferSetViewport) X(CommandBufferSetScissor) X(CommandBufferBindStorageBuffer)                       \
    X(CommandBufferDispatchCompute) X(ProgramInitialize) X(ProgramSetShaders) X(ProgramFinalize)                   \
    X(TextureBuilderSetDefaults) X(TextureBuilderSetDevice) X(TextureBuilderSetFlags) X(TextureBuilderSetSize2D)   \
    X(TextureBuilderSetFormat) X(TextureBuilderSetStorage) X(TextureInitialize) X(TextureFinalize)                 \
    X(PolygonStateSetDefaults) X(ColorStateSetDefaults) X(VertexAttribStateSetDefaults)                            \
    X(VertexAttribStateSetFormat) X(VertexAttribStateSetStreamIndex) X(VertexStreamStateSetDefaults)               \
    X(VertexStreamStateSetStride)
// clang-format on

#define COMPUTE_ENUM(name) k##name,
#define COMPUTE_NAME(name) "nvn" #name,
// The enum and the name table expand from the same list, so kProcNames[p] is the name for Proc p.
// Adding an entry point means adding it to COMPUTE_PROCS alone.
enum Proc : int { COMPUTE_PROCS(COMPUTE_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {COMPUTE_PROCS(COMPUTE_NAME)};

// Each value indexes both a 256-byte slot and a made flag. The three pools must stay consecutive
// and in this order, because set_up reaches them as kCommandPool + i.
enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    kCommandPool,
    kDataPool,
    kTexturePool,
    kCommandBuffer,
    kDrawProgram,
    kComputeProgram,
    kTextureBuilder,
    kTarget,
    kStructCount
};
// Indices into kDemoShaderBlocks, so they must follow that table's order. They are separate from
// the slot and stage list entry that place_block also takes.
enum Block : int { kVertexBlock = 3, kFragmentBlock = 4, kFillBlock = 5 };

// Needs ctx and work set before use; procs stays zero until set_up has filled it.
struct Compute {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    // Set only after the object's initialize call returned 1, so an object that failed or was
    // never reached is not finalized.
    bool made[kStructCount] = {};
    // Takes a raw address because the loader and the lookup function have to be called before
    // procs holds anything.
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    // Arguments travel as 64-bit integers in a braced list, which rejects narrowing: a signed int
    // variable will not compile here, while a constant that fits or an unsigned value will.
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    // s(kTarget) is work + 256 * 13 = work + 0xD00; the 14 slots end at 0xE00, well below the
    // names at 0x2000.
    uint64_t s(int index) const { return work + kStructs + 256 * index; }
    uint64_t arg(uint64_t offset) const { return work + kArgs + offset; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    // Guest addresses are used directly as host pointers, so this is the CPU's view of the data
    // pool.
    uint8_t* data(uint64_t offset) const { return reinterpret_cast<uint8_t*>(work + kData + offset); }
};

// T fixes how many bytes are written, so callers name it explicitly; memcpy puts no alignment
// demand on the address.
template <class T> void put(uint64_t at, T v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

// A code block with its compact control section (code size at 68, the game's stage at 86);
// the stage list entry at `entry`.
void place_block(Compute& n, int b, int slot, int entry) {
    const DemoShaderBlock& d = kDemoShaderBlocks[b];
    // Slot 2 gives code at work + 0x6000 and control at work + 0x3500. A block's code must fit in
    // 0x1000 bytes or it runs into the next slot.
    const uint64_t code = n.work + kBlocks + 0x1000 * uint64_t(slot),
                   control = n.work + kControls + 512 * uint64_t(slot);
    std::memcpy(reinterpret_cast<void*>(code), d.bytes, d.size);
    std::memset(reinterpret_cast<void*>(control), 0, 512);
    put<uint32_t>(control + 0, kControlMagic);
    put<uint32_t>(control + 4, kCompactVersion);
    put<uint32_t>(control + 68, d.size);
    put<uint16_t>(control + 86, d.nvn_stage);
    // A stage list entry is a 16-byte pair, code address then control address. Entry 2 therefore
    // starts at byte 32, the offset set_up passes for the compute program.
    put<uint64_t>(n.work + kStageData + 16 * uint64_t(entry), code);
    put<uint64_t>(n.work + kStageData + 16 * uint64_t(entry) + 8, control);
}

// What the shader writes: {x, y, r, g, b, a} of each vertex.
constexpr float kExpected[18] = {1, -1, 0, 1, 0, 1, 1, 1, 0, 1, 0, 1, -1, 1, 0, 1, 0, 1};

// Returns 51 or 52 at the first failure, else 0. Each object is flagged as soon as it exists, so a
// failure halfway still leaves an accurate record for the teardown.
uint32_t set_up(Compute& n) {
    // 51: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    // The device argument is 0 because no device exists yet. Name slot 0 holds the lookup
    // function's own name, hence 1 + p.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 51;
    // 52: device, queue, sync, three pools, a command buffer, the two programs and the target.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 52;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 52;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 52;
    n.made[kSync] = true;
    // storage[i] and flags[i] belong to pool kCommandPool + i, so their order must match the
    // enum's.
    const uint64_t storage[3] = {kCommands, kData, kTextures};
    const uint64_t flags[3] = {0x9, 0x9, 0xA};
    for (int i = 0; i < 3; ++i) {
        // One builder serves all three pools; resetting it on each pass keeps settings from
        // carrying over.
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + storage[i], kPoolSize});
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), flags[i]});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 52;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 52;
    n.made[kCommandBuffer] = true;
    // Control memory is given once for both lists, while check adds a fresh range of command
    // memory before each recording.
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    for (int p : {kDrawProgram, kComputeProgram}) {
        if (n(kProgramInitialize, {n.s(p), n.s(kDevice)}) != 1) return 52;
        n.made[p] = true;
    }
    // Vertex and fragment go into adjacent entries 0 and 1 because the draw program is given a
    // count of 2 from the list's start.
    place_block(n, kVertexBlock, 0, 0);
    place_block(n, kFragmentBlock, 1, 1);
    if (n(kProgramSetShaders, {n.s(kDrawProgram), 2, n.work + kStageData}) != 1) return 52;
    place_block(n, kFillBlock, 2, 2);
    if (n(kProgramSetShaders, {n.s(kComputeProgram), 1, n.work + kStageData + 32}) != 1) return 52;
    n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
    n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
    n(kTextureBuilderSetFlags, {n.s(kTextureBuilder), 0x10});
    n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), kSize, kSize});
    // check reads this target back as 4 bytes a pixel, so another format would also need new sizes
    // and expected bytes there.
    n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), 37});
    n(kTextureBuilderSetStorage, {n.s(kTextureBuilder), n.s(kTexturePool), 0});
    if (n(kTextureInitialize, {n.s(kTarget), n.s(kTextureBuilder)}) != 1) return 52;
    n.made[kTarget] = true;
    return 0;
}

// Ends the recording, submits, fences and waits; false when the list or the wait failed.
bool submit_and_wait(Compute& n) {
    // The submit call takes the address of a handle array, so the single handle is stored in guest
    // memory rather than in a local.
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
    // A handle below 0x1000, 0 included, counts as a failed recording and nothing is submitted.
    if (handles[0] < 0x1000) return false;
    n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
    // Queued after the list, so the wait covers its work. The one sync object can serve both lists
    // because each wait finishes before the next fence.
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    // Waits without a practical time limit; results 0 and 1 pass and anything higher is a failure.
    return n(kSyncWait, {n.s(kSync), ~0ull}) <= 1;
}

uint32_t check(Compute& n) {
    if (const uint32_t failed = set_up(n)) return failed;
    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 53;
    // 53: the dispatch's list: the storage buffer (seeded with a pattern the shader overwrites).
    std::memset(n.data(kVertices), 0x5A, 0x1000);
    // 0x5A matches neither 0 nor 255, so a copy that never arrived cannot pass for clear or green
    // pixels.
    std::memset(n.data(kReadBack), 0x5A, kSize * kSize * 4);
    // The first list records into bytes 0 to 0x3FFF of the command pool, the second into the next
    // 0x4000, so they never overlap.
    n(kCommandBufferAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0, 0x4000});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferBindProgram, {n.s(kCommandBuffer), n.s(kComputeProgram), 0x20});
    // The bound range is exactly 72 bytes: 18 floats, or three vertices of 24 bytes.
    n(kCommandBufferBindStorageBuffer, {n.s(kCommandBuffer), 5, 0, gpu + kVertices, sizeof kExpected});
    n(kCommandBufferDispatchCompute, {n.s(kCommandBuffer), 1, 1, 1});
    if (!submit_and_wait(n)) return 53;
    // 54: the CPU reads the output straight from the pool, with no invalidate.
    float got[18];
    std::memcpy(got, n.data(kVertices), sizeof got);
    // Compares bits, not values: a shader writing -0.0 where 0 is expected would fail.
    if (std::memcmp(got, kExpected, sizeof got) != 0) return 54;
    // 55: a second list draws the same buffer as vertex data; the target's pixels past the
    // diagonal are the triangle's green, those before it the clear colour.
    const uint64_t polygon = n.arg(0), color = n.arg(16), attribs = n.arg(32), stream = n.arg(48);
    const uint64_t clear = n.arg(64), targets = n.arg(96), region = n.arg(112);
    n(kPolygonStateSetDefaults, {polygon});
    n(kColorStateSetDefaults, {color});
    for (int a = 0; a < 2; ++a) {
        n(kVertexAttribStateSetDefaults, {attribs + 4 * uint64_t(a)});
        // Attribute 0 is the position at byte 0, attribute 1 the colour at byte 8, right after two
        // floats. The u suffixes keep these run-time choices unsigned, as the argument list
        // requires.
        n(kVertexAttribStateSetFormat,
          {attribs + 4 * uint64_t(a), a == 0 ? 22u : 46u, a == 0 ? 0u : 8u}); // RG32F, RGBA32F
        n(kVertexAttribStateSetStreamIndex, {attribs + 4 * uint64_t(a), 0});
    }
    n(kVertexStreamStateSetDefaults, {stream});
    // Six floats a vertex: vertex 2 starts at byte 48, which is kExpected[12], giving position
    // (-1, 1).
    n(kVertexStreamStateSetStride, {stream, 24});
    const float black[4] = {0, 0, 0, 1};
    std::memcpy(reinterpret_cast<void*>(clear), black, 16);
    put<uint64_t>(targets, n.s(kTarget));
    const int32_t whole[6] = {0, 0, 0, kSize, kSize, 1};
    std::memcpy(reinterpret_cast<void*>(region), whole, sizeof whole);
    n(kCommandBufferAddCommandMemory, {n.s(kCommandBuffer), n.s(kCommandPool), 0x4000, 0x4000});
    n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
    n(kCommandBufferSetRenderTargets, {n.s(kCommandBuffer), 1, targets, 0, 0, 0});
    n(kCommandBufferSetViewport, {n.s(kCommandBuffer), 0, 0, kSize, kSize});
    n(kCommandBufferSetScissor, {n.s(kCommandBuffer), 0, 0, kSize, kSize});
    // Recorded before the draw, so pixels the triangle misses keep this black.
    n(kCommandBufferClearColor, {n.s(kCommandBuffer), 0, clear, 0xF});
    n(kCommandBufferBindProgram, {n.s(kCommandBuffer), n.s(kDrawProgram), 0x3});
    n(kCommandBufferBindPolygonState, {n.s(kCommandBuffer), polygon});
    n(kCommandBufferBindColorState, {n.s(kCommandBuffer), color});
    n(kCommandBufferBindVertexAttribState, {n.s(kCommandBuffer), 2, attribs});
    n(kCommandBufferBindVertexStreamState, {n.s(kCommandBuffer), 1, stream});
    // Binds the address the dispatch wrote to; the CPU's copy in got is never uploaded, so the
    // draw depends on the shader's output.
    n(kCommandBufferBindVertexBuffer, {n.s(kCommandBuffer), 0, gpu + kVertices, sizeof kExpected});
    n(kCommandBufferDrawArrays, {n.s(kCommandBuffer), 4, 0, 3});
    // Recorded after the draw in the same list, so one wait covers both the rendering and the
    // copy.
    n(kCommandBufferCopyTextureToBuffer, {n.s(kCommandBuffer), n.s(kTarget), 0, region, gpu + kReadBack, 0});
    if (!submit_and_wait(n)) return 55;
    // Unlike the vertex read, this one invalidates explicitly before the CPU looks. The range is
    // given as an offset in the pool.
    n(kMemoryPoolInvalidateMappedRange, {n.s(kDataPool), kReadBack, kSize * kSize * 4});
    const uint8_t green[4] = {0, 255, 0, 255}, clear_px[4] = {0, 0, 0, 255};
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // The triangle covers clip positions with x + y > 0. A pixel centre is at (x + 0.5) /
            // 8 - 1, so the sum is (x + y + 1) / 8 - 2, which is zero exactly when x + y is 15.
            if (x + y == kSize - 1) continue; // centres on the diagonal edge
            const uint8_t* px = n.data(kReadBack + 4 * uint64_t(y * kSize + x));
            // Pixel (5, 12) sums to 17 and must be green; (3, 4) sums to 7 and must be the clear
            // colour.
            if (std::memcmp(px, x + y > kSize - 1 ? green : clear_px, 4) != 0) return 55;
        }
    return 0;
}

} // namespace

uint32_t run_compute_demo(GuestContext* ctx, uint64_t work) {
    // Clears everything below the pools, the first 64 KiB; the pools keep their contents except
    // where check seeds them.
    std::memset(reinterpret_cast<void*>(work), 0, kCommands);
    Compute n;
    n.ctx = ctx;
    n.work = work;
    // The result is held until the teardown is done, so a failed check releases its objects too.
    const uint32_t failed = check(n);
    // Objects go before what they rest on: the target before its texture pool, the command buffer
    // before the pools, and the device last.
    if (n.made[kTarget]) n(kTextureFinalize, {n.s(kTarget)});
    for (int p : {kComputeProgram, kDrawProgram})
        if (n.made[p]) n(kProgramFinalize, {n.s(p)});
    if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
    for (int p : {kTexturePool, kDataPool, kCommandPool})
        if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    // snprintf returns the length the full text would have had, so a cut-off message can report
    // more than was stored.
    const int len =
        std::snprintf(text, 1024,
                      "demo: compute: a dispatch (%s) filled a pool buffer with a triangle; the CPU read it "
                      "without an invalidate and a draw used it as vertex data: the target holds its pixels",
                      kDemoShaderBlocks[kFillBlock].key);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // Clamped to the 1023 characters the buffer can hold besides the terminator; a formatting
    // error gives length 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
