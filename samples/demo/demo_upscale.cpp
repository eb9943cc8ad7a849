// Checks 210-214: a game's DLSS calls. A DLSS network for a 16x16 output, an 8x8 colour target
// the demo renders every frame (left half red, right half blue, by scissored clears), one
// evaluation per frame into the 16x16 output texture, the output copied back into a pool.
#include "demo_upscale.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The 18 slots of 256 bytes end at 0x1200, below the names.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes (the network takes three)
constexpr uint64_t kNames = 0x2000;
constexpr uint64_t kText = 0x6000;
constexpr uint64_t kHandles = 0x7000;
constexpr uint64_t kArgs = 0x7100;
constexpr uint64_t kControl = 0x8000;
// The three pools lie back to back, 64 KiB each, so the work area reaches up to 0x40000 (256 KiB).
constexpr uint64_t kCommands = 0x10000, kData = 0x20000, kTextures = 0x30000, kPoolSize = 0x10000;
// Each frame takes 0x1000 bytes of the command pool, so kFrames can't pass 16 without a larger
// pool; 8 frames use 0x8000.
constexpr int kIn = 8, kOut = 16, kFrames = 8;

// clang-format off
#define UPSCALE_PROCS(X)                                                                                         \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                   \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueSubmitCommands) X(QueueFenceSync)          \
    X(SyncInitialize) X(SyncWait) X(SyncFinalize) X(MemoryPoolBuilderSetDefaults) X(MemoryPoolBuilderSetDevice)    \
    X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) X(MemoryPoolFinalize)      \
    X(MemoryPoolGetBufferAddress) X(MemoryPoolInvalidateMappedRange) X(CommandBufferInitialize)                    \
    X(CommandBufferFinalize) X(CommandBufferAddCommandMemory) X(CommandBufferAddControlMemory)                     \
    X(CommandBufferBeginRecording) X(CommandBufferEndRecording) X(CommandBufferSetRenderTargets)                   \
    X(CommandBufferClearColor) X(CommandBufferSetScissor) X(CommandBufferSetViewport)                              \
    X(CommandBufferCopyTextureToBuffer) X(CommandBufferEvaluateDlss) X(TextureBuilderSetDefaults)                  \
    X(TextureBuilderSetDevice) X(TextureBuilderSetFlags) X(TextureBuilderSetSize2D) X(TextureBuilderSetFormat)     \
    X(TextureBuilderSetStorage) X(TextureInitialize) X(TextureFinalize) X(DlssNetworkBuilderSetDefaults)           \
    X(DlssNetworkBuilderSetDevice) X(DlssNetworkBuilderSetOutputResolution) X(DlssNetworkInitialize)               \
    X(DlssNetworkFinalize) X(DlssParametersSetDefaults) X(DlssParametersSetInputColor)                             \
    X(DlssParametersSetOutputColor)
// clang-format on

#define UPSCALE_ENUM(name) k##name,
#define UPSCALE_NAME(name) "nvn" #name,
// The enum and the name table expand from one list, so an entry's index in procs and its name
// can't drift apart; kProcCount falls out as the number of entries.
enum Proc : int { UPSCALE_PROCS(UPSCALE_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {UPSCALE_PROCS(UPSCALE_NAME)};

enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kSync,
    kPoolBuilder,
    // The three pools must stay adjacent and in this order: check() makes them as kCommandPool +
    // i, with i also picking their storage and flags.
    kCommandPool,
    kDataPool,
    kTexturePool,
    kCommandBuffer,
    kTextureBuilder,
    kColour,
    kOutput,
    kNetBuilder,
    kParams,
    kNetwork,
    // The network's object runs over the two slots after its own, so it stays last, and anything
    // added goes before it.
    kStructCount = kNetwork + 3
};

// Ties the guest context, the work area and the resolved entry points together, so that a call
// reads as n(kProc, {arguments}). Objects are named by Struct index and turned into guest
// addresses by s().
struct Upscale {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    // Set only once an object's initialize call has succeeded; the teardown in run_upscale_demo
    // finalizes just those.
    bool made[kStructCount] = {};
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    // Valid only after check() has filled procs; before that the address is zero.
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    uint64_t s(int index) const { return work + kStructs + 256 * index; }
    uint64_t arg(uint64_t offset) const { return work + kArgs + offset; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
    uint8_t* data(uint64_t offset) const { return reinterpret_cast<uint8_t*>(work + kData + offset); }
};

// Makes a square RGBA8 texture at offset in the texture pool and hands back the initialize result,
// 1 meaning success. The shared builder is reset first, so nothing carries over from the previous
// texture. The caller keeps the offsets apart and sets made.
uint64_t texture(Upscale& n, int which, int size, uint64_t offset) {
    n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
    n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
    n(kTextureBuilderSetFlags, {n.s(kTextureBuilder), 0x10});
    n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), uint64_t(size), uint64_t(size)});
    n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), 37});
    n(kTextureBuilderSetStorage, {n.s(kTextureBuilder), n.s(kTexturePool), offset});
    return n(kTextureInitialize, {n.s(which), n.s(kTextureBuilder)});
}

// Stops at the first failure and cleans up nothing itself: the made flags tell the caller what
// exists by then.
uint32_t check(Upscale& n) {
    // 210: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    // Slot 0 holds the loader's name, so entry point p uses slot 1 + p. A failure here leaves
    // every made flag false, so the teardown never calls through an unresolved address.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 210;
    // 211: device, queue, sync, pools, a command buffer, the colour and output textures and the network.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 211;
    n.made[kDevice] = true;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 211;
    n.made[kQueue] = true;
    if (n(kSyncInitialize, {n.s(kSync), n.s(kDevice)}) != 1) return 211;
    n.made[kSync] = true;
    // Both arrays are indexed in the order command, data, texture pool.
    const uint64_t storage[3] = {kCommands, kData, kTextures};
    const uint64_t flags[3] = {0x9, 0x9, 0xA};
    for (int i = 0; i < 3; ++i) {
        n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
        n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
        n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + storage[i], kPoolSize});
        n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), flags[i]});
        if (n(kMemoryPoolInitialize, {n.s(kCommandPool + i), n.s(kPoolBuilder)}) != 1) return 211;
        n.made[kCommandPool + i] = true;
    }
    if (n(kCommandBufferInitialize, {n.s(kCommandBuffer), n.s(kDevice)}) != 1) return 211;
    n.made[kCommandBuffer] = true;
    n(kCommandBufferAddControlMemory, {n.s(kCommandBuffer), n.work + kControl, 4096});
    if (texture(n, kColour, kIn, 0) != 1) return 211;
    n.made[kColour] = true;
    // The colour texture's texels need 8 * 8 * 4 = 256 bytes, so 0x4000 leaves ample room before
    // the output, whose own take 1 KiB.
    if (texture(n, kOutput, kOut, 0x4000) != 1) return 211;
    n.made[kOutput] = true;
    n(kDlssNetworkBuilderSetDefaults, {n.s(kNetBuilder)});
    n(kDlssNetworkBuilderSetDevice, {n.s(kNetBuilder), n.s(kDevice)});
    n(kDlssNetworkBuilderSetOutputResolution, {n.s(kNetBuilder), kOut, kOut});
    if (n(kDlssNetworkInitialize, {n.s(kNetwork), n.s(kNetBuilder)}) != 1) return 211;
    n.made[kNetwork] = true;

    // 212: one list per frame: the pattern rendered, then one evaluation.
    const uint64_t gpu = n(kMemoryPoolGetBufferAddress, {n.s(kDataPool)});
    if (!gpu) return 212;
    // The filler makes a copy that never happened show up: 0x5A is 90, which is neither at least
    // 200 nor at most 40, so untouched bytes fail check 214.
    std::memset(n.data(0), 0x5A, kOut * kOut * 4);
    // The arguments are packed into guest memory, since the calls take addresses: two 16-byte
    // colours, then an 8-byte list holding one texture address at 32, then the 24-byte copy region
    // at 48.
    const uint64_t red = n.arg(0), blue = n.arg(16), targets = n.arg(32), region = n.arg(48);
    const float r[4] = {1, 0, 0, 1}, b[4] = {0, 0, 1, 1};
    std::memcpy(reinterpret_cast<void*>(red), r, 16);
    std::memcpy(reinterpret_cast<void*>(blue), b, 16);
    const uint64_t colour = n.s(kColour);
    std::memcpy(reinterpret_cast<void*>(targets), &colour, 8);
    const int32_t whole[6] = {0, 0, 0, kOut, kOut, 1};
    std::memcpy(reinterpret_cast<void*>(region), whole, sizeof whole);
    // The parameters are filled once and passed unchanged to each frame's evaluation.
    n(kDlssParametersSetDefaults, {n.s(kParams)});
    n(kDlssParametersSetInputColor, {n.s(kParams), n.s(kColour), 0});
    n(kDlssParametersSetOutputColor, {n.s(kParams), n.s(kOutput), 0});
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    for (int f = 0; f < kFrames; ++f) {
        // Frames are submitted without waiting in between, so each list records into its own 4
        // KiB; frame 3, for example, gets 0x3000 to 0x3FFF. Reusing one range could overwrite
        // commands still pending.
        n(kCommandBufferAddCommandMemory,
          {n.s(kCommandBuffer), n.s(kCommandPool), uint64_t(f) * 0x1000, 0x1000});
        n(kCommandBufferBeginRecording, {n.s(kCommandBuffer)});
        n(kCommandBufferSetRenderTargets, {n.s(kCommandBuffer), 1, targets, 0, 0, 0});
        n(kCommandBufferSetViewport, {n.s(kCommandBuffer), 0, 0, kIn, kIn});
        // The scissor limits the clears: x 0 to 3 turns red here, then x 4 to 7 blue, together
        // covering the 8x8 target.
        n(kCommandBufferSetScissor, {n.s(kCommandBuffer), 0, 0, kIn / 2, kIn});
        n(kCommandBufferClearColor, {n.s(kCommandBuffer), 0, red, 0xF});
        n(kCommandBufferSetScissor, {n.s(kCommandBuffer), kIn / 2, 0, kIn / 2, kIn});
        n(kCommandBufferClearColor, {n.s(kCommandBuffer), 0, blue, 0xF});
        n(kCommandBufferEvaluateDlss, {n.s(kCommandBuffer), n.s(kNetwork), n.s(kParams)});
        // Only the last frame's output is read back, after the network has been evaluated on all
        // eight frames.
        if (f == kFrames - 1)
            n(kCommandBufferCopyTextureToBuffer, {n.s(kCommandBuffer), n.s(kOutput), 0, region, gpu, 0});
        // The single handle slot is rewritten each frame, after the previous submit call has
        // returned. Values under 0x1000 are taken as a failed recording.
        handles[0] = n(kCommandBufferEndRecording, {n.s(kCommandBuffer)});
        if (handles[0] < 0x1000) return 212;
        n(kQueueSubmitCommands, {n.s(kQueue), 1, n.work + kHandles});
    }
    // 213: fenced and waited for; the pool range is invalidated.
    n(kQueueFenceSync, {n.s(kQueue), n.s(kSync), 0, 0});
    // Results 0 and 1 both count as done; anything higher fails. The fence follows the last
    // submission, so the copy has finished by the time the bytes are read.
    if (n(kSyncWait, {n.s(kSync), ~0ull}) > 1) return 213;
    // Must come after the wait and before the CPU reads, or stale cached bytes might be compared.
    n(kMemoryPoolInvalidateMappedRange, {n.s(kDataPool), 0, kOut * kOut * 4});
    // 214: the output holds the pattern at twice the size: red on the left, blue on the right,
    // away from the edge between them.
    for (int y = 0; y < kOut; ++y)
        for (int x : {0, 1, 2, kOut - 3, kOut - 2, kOut - 1}) {
            // Rows are tightly packed at 4 bytes a texel: x 13 in row 1 starts at 4 * (16 + 13) =
            // 116. Byte 0 is red and byte 2 blue.
            const uint8_t* px = n.data(4 * uint64_t(y * kOut + x));
            // The edge falls between columns 7 and 8. Columns 3 to 12 are not sampled, as the
            // upscaler may blend there, and the bounds of 200 and 40 leave slack for filtering
            // elsewhere.
            const bool left = x < kOut / 2;
            if (px[0] < (left ? 200 : 0) || px[0] > (left ? 255 : 40) || px[2] < (left ? 0 : 200) ||
                px[2] > (left ? 40 : 255))
                return 214;
        }
    return 0;
}

} // namespace

// Teardown runs whether or not the checks held, and in dependency order: the network and textures
// go before the pools that back the textures, and the device goes last because the others were
// made from it.
uint32_t run_upscale_demo(GuestContext* ctx, uint64_t work) {
    // Clears the structs, names and arguments but not the pools, which start at kCommands.
    std::memset(reinterpret_cast<void*>(work), 0, kCommands);
    Upscale n;
    n.ctx = ctx;
    n.work = work;
    const uint32_t failed = check(n);
    if (n.made[kNetwork]) n(kDlssNetworkFinalize, {n.s(kNetwork)});
    for (int t : {kOutput, kColour})
        if (n.made[t]) n(kTextureFinalize, {n.s(t)});
    if (n.made[kCommandBuffer]) n(kCommandBufferFinalize, {n.s(kCommandBuffer)});
    for (int p : {kTexturePool, kDataPool, kCommandPool})
        if (n.made[p]) n(kMemoryPoolFinalize, {n.s(p)});
    if (n.made[kSync]) n(kSyncFinalize, {n.s(kSync)});
    if (n.made[kQueue]) n(kQueueFinalize, {n.s(kQueue)});
    if (n.made[kDevice]) n(kDeviceFinalize, {n.s(kDevice)});
    // A failed run returns its number without printing a line.
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: upscale: a DLSS network evaluated on %d frames over an 8x8 pattern rendered each frame; "
        "the built-in temporal upscaler filled the 16x16 output with the pattern at twice the size",
        kFrames);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf gives the length the full text would have had, so a cut text is clamped to the 1023
    // characters that fit before the terminator, and an error becomes 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}
