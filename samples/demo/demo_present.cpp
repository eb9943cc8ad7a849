// Checks 240-249: the demo's first picture. Two 320x180 linear RGBA8 window textures in a heap
// pool; each frame acquires one, writes it as four quadrants (red, green, blue and a grey of the
// present count mod 256) and presents it, 120 frames.
#include "demo_present.h"

#include "demo_lifted.h"
#include "demo_nvn.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Offsets from work; the ranges must not overlap. The 11 structs end at 0xB00, and the 31 name
// slots (one for the loader's argument, 30 for the list) end at 0x1BA0.
constexpr uint64_t kStructs = 0x0000; // game structs of 256 bytes
constexpr uint64_t kNames = 0x1000;   // 96-byte name slots
constexpr uint64_t kRegion = 0x3000;
constexpr uint64_t kOut = 0x3100;
constexpr uint64_t kHandles = 0x3200;
constexpr uint64_t kText = 0x3400;
constexpr uint64_t kPixels = 0x4000;       // one frame's texels: 225 KiB
constexpr uint64_t kPoolStorage = 0x40000; // the two textures: 450 KiB
// One texture's 230400 bytes round up to 0x39000 in 4 KiB steps, and two of those make 0x72000. A
// change of kW or kH has to change this too.
constexpr uint64_t kPoolSize = 0x72000;
constexpr uint64_t kStruct = 256;
constexpr int32_t kW = 320, kH = 180, kFormatRgba8 = 37, kFrames = 120;
constexpr uint64_t kTexBytes = uint64_t(kW) * kH * 4;

// clang-format off
#define DEMO_PROCS(X)                                                                                                 \
    X(DeviceBuilderSetDefaults) X(DeviceInitialize) X(DeviceFinalize) X(QueueBuilderSetDefaults)                      \
    X(QueueBuilderSetDevice) X(QueueInitialize) X(QueueFinalize) X(QueueFinish) X(MemoryPoolBuilderSetDefaults)     \
    X(MemoryPoolBuilderSetDevice) X(MemoryPoolBuilderSetStorage) X(MemoryPoolBuilderSetFlags) X(MemoryPoolInitialize) \
    X(MemoryPoolFinalize) X(TextureBuilderSetDefaults) X(TextureBuilderSetDevice) X(TextureBuilderSetFlags)           \
    X(TextureBuilderSetSize2D) X(TextureBuilderSetFormat) X(TextureBuilderSetStorage) X(TextureInitialize)            \
    X(TextureFinalize) X(TextureWriteTexels) X(WindowBuilderSetDefaults) X(WindowBuilderSetDevice)                    \
    X(WindowBuilderSetTextures) X(WindowInitialize) X(WindowFinalize) X(WindowAcquireTexture) X(QueuePresentTexture)
// clang-format on

#define DEMO_ENUM(name) k##name,
#define DEMO_NAME(name) "nvn" #name,
// The enum and kProcNames expand the same list, so a Proc value is the index both of its name and
// of its address in Demo::procs: kDeviceInitialize is 1, and entry 1 is "nvnDeviceInitialize".
enum Proc : int { DEMO_PROCS(DEMO_ENUM) kProcCount };
constexpr const char* kProcNames[kProcCount] = {DEMO_PROCS(DEMO_NAME)};

// Slot numbers for Demo::s. kTexB must directly follow kTexA, because the texture code computes
// kTexA + 0 or kTexA + 1.
enum Struct : int {
    kDeviceBuilder,
    kDevice,
    kQueueBuilder,
    kQueue,
    kPoolBuilder,
    kPool,
    kTextureBuilder,
    kTexA,
    kTexB,
    kWindowBuilder,
    kWindow
};

// Carries the guest context, the memory base and the resolved entry points through every step.
// procs has to start zeroed: close_window takes a zero in its last entry to mean that nothing was
// made.
struct Demo {
    GuestContext* ctx = nullptr;
    uint64_t work = 0;
    uint64_t procs[kProcCount] = {};
    // Takes a raw guest address, which open_window needs for the loader and for get_proc while
    // procs is still empty.
    uint64_t call_at(uint64_t address, std::initializer_list<uint64_t> args) {
        return nvn_guest_call(ctx, address, args);
    }
    uint64_t operator()(Proc p, std::initializer_list<uint64_t> args) { return call_at(procs[p], args); }
    // Slots are 256 bytes apart, so kQueue, which is 3, lies at work + 0x300.
    uint64_t s(int index) const { return work + kStructs + kStruct * index; }
    uint64_t name(int slot, const char* text) const { return nvn_guest_name(work + kNames, slot, text); }
};

void fill_quadrants(uint8_t* p, uint8_t grey) {
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Rows are packed without padding, 1280 bytes each: x = 200, y = 100 lands at byte
            // (100 * 320 + 200) * 4 = 128800.
            uint8_t* px = p + (size_t(y) * kW + x) * 4;
            const bool right = x >= kW / 2, bottom = y >= kH / 2;
            const uint8_t c[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {grey, grey, grey}};
            // The row of c is 2 for the lower half plus 1 for the right half, so x = 200, y = 100
            // gives 3, the grey.
            const uint8_t* rgb = c[(bottom ? 2 : 0) + (right ? 1 : 0)];
            px[0] = rgb[0];
            px[1] = rgb[1];
            px[2] = rgb[2];
            px[3] = 255;
        }
}

// 240-242: the entry points, the device, queue, pool, the two window textures and the window.
uint32_t open_window(Demo& n) {
    // 240: every entry point by name.
    const uint64_t get_proc =
        n.call_at(demo_symbol("nvnBootstrapLoader"), {n.name(0, "nvnDeviceGetProcAddress")});
    // Slot 0 already holds the loader's argument, so name p goes into slot p + 1. The loop stops
    // at the first zero address and leaves the later entries zero.
    for (int p = 0; p < kProcCount; ++p)
        if (!(n.procs[p] = n.call_at(get_proc, {0, n.name(1 + p, kProcNames[p])}))) return 240;
    // 241: device, queue, a heap pool and the two window textures in it.
    n(kDeviceBuilderSetDefaults, {n.s(kDeviceBuilder)});
    if (n(kDeviceInitialize, {n.s(kDevice), n.s(kDeviceBuilder)}) != 1) return 241;
    n(kQueueBuilderSetDefaults, {n.s(kQueueBuilder)});
    n(kQueueBuilderSetDevice, {n.s(kQueueBuilder), n.s(kDevice)});
    if (n(kQueueInitialize, {n.s(kQueue), n.s(kQueueBuilder)}) != 1) return 241;
    n(kMemoryPoolBuilderSetDefaults, {n.s(kPoolBuilder)});
    n(kMemoryPoolBuilderSetDevice, {n.s(kPoolBuilder), n.s(kDevice)});
    n(kMemoryPoolBuilderSetStorage, {n.s(kPoolBuilder), n.work + kPoolStorage, kPoolSize});
    n(kMemoryPoolBuilderSetFlags, {n.s(kPoolBuilder), 0xA}); // CPU uncached, GPU cached
    if (n(kMemoryPoolInitialize, {n.s(kPool), n.s(kPoolBuilder)}) != 1) return 241;
    // One builder struct serves both textures, so its defaults and every setting are written again
    // on each pass.
    for (int t = 0; t < 2; ++t) {
        n(kTextureBuilderSetDefaults, {n.s(kTextureBuilder)});
        n(kTextureBuilderSetDevice, {n.s(kTextureBuilder), n.s(kDevice)});
        n(kTextureBuilderSetFlags, {n.s(kTextureBuilder), 0x10});
        n(kTextureBuilderSetSize2D, {n.s(kTextureBuilder), kW, kH});
        n(kTextureBuilderSetFormat, {n.s(kTextureBuilder), kFormatRgba8});
        // Texture 0 starts at pool offset 0 and texture 1 at 0x39000, the 4 KiB multiple above
        // 230400.
        n(kTextureBuilderSetStorage,
          {n.s(kTextureBuilder), n.s(kPool), t * ((kTexBytes + 0xFFF) & ~0xFFFull)});
        if (n(kTextureInitialize, {n.s(kTexA + t), n.s(kTextureBuilder)}) != 1) return 241;
    }
    // 242: the window over both textures.
    auto* handles = reinterpret_cast<uint64_t*>(n.work + kHandles);
    // The order here fixes the index an acquire reports: 0 for kTexA, 1 for kTexB. present_one
    // turns that index back into a struct slot.
    handles[0] = n.s(kTexA);
    handles[1] = n.s(kTexB);
    n(kWindowBuilderSetDefaults, {n.s(kWindowBuilder)});
    n(kWindowBuilderSetDevice, {n.s(kWindowBuilder), n.s(kDevice)});
    n(kWindowBuilderSetTextures, {n.s(kWindowBuilder), 2, n.work + kHandles});
    if (n(kWindowInitialize, {n.s(kWindow), n.s(kWindowBuilder)}) != 1) return 242;
    // Origin 0, 0, 0 and size 320x180x1, the whole texture. It is written once and used by
    // present_one for each frame, so kRegion must stay untouched while the window is open.
    const int32_t region[6] = {0, 0, 0, kW, kH, 1};
    std::memcpy(reinterpret_cast<void*>(n.work + kRegion), region, sizeof region);
    return 0;
}

// 243: one frame: acquire (the two textures in turn), write, present.
uint32_t present_one(Demo& n, int frame) {
    // -1 is no texture's index, so an acquire that returns 0 without storing an index still fails
    // the check below.
    auto* index = reinterpret_cast<int32_t*>(n.work + kOut);
    *index = -1;
    // Frames count from 1 and the textures must alternate: frame 1 expects index 0, frame 2 index
    // 1, frame 3 index 0 again.
    if (n(kWindowAcquireTexture, {n.s(kWindow), 0, n.work + kOut}) != 0 || *index != (frame - 1) % 2)
        return 243;
    // The grey wraps in a long frame loop: frame 255 gives 255, frame 256 gives 0.
    fill_quadrants(reinterpret_cast<uint8_t*>(n.work + kPixels), static_cast<uint8_t>(frame % 256));
    // The texels go into the texture just acquired, and before the present that hands it to the
    // window.
    n(kTextureWriteTexels, {n.s(kTexA + *index), 0, n.work + kRegion, n.work + kPixels});
    n(kQueuePresentTexture, {n.s(kQueue), n.s(kWindow), static_cast<uint64_t>(*index)});
    return 0;
}

void close_window(Demo& n) {
    // open_window looks the entry points up in order and stops at the first one not found, so a
    // last entry that is set proves the others are set as well.
    if (!n.procs[kProcCount - 1]) return;
    // Teardown runs in reverse of open_window: the window refers to the textures, the textures lie
    // in the pool, and all of them belong to the device.
    n(kWindowFinalize, {n.s(kWindow)});
    n(kTextureFinalize, {n.s(kTexB)});
    n(kTextureFinalize, {n.s(kTexA)});
    n(kMemoryPoolFinalize, {n.s(kPool)});
    n(kQueueFinalize, {n.s(kQueue)});
    n(kDeviceFinalize, {n.s(kDevice)});
}

// presented holds the last frame that succeeded, so it reaches 120 only when every frame did.
uint32_t check(Demo& n, int& presented) {
    if (uint32_t failed = open_window(n)) return failed;
    for (int frame = 1; frame <= kFrames; ++frame) {
        if (uint32_t failed = present_one(n, frame)) return failed;
        presented = frame;
    }
    // The queue finishes its work before the caller tears down the window and its textures.
    n(kQueueFinish, {n.s(kQueue)});
    return 0;
}

} // namespace

uint32_t run_present_demo(GuestContext* ctx, uint64_t work) {
    // Guest addresses are used directly as host pointers. The clear covers 0xB2000 bytes, up to
    // the end of the pool storage.
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    Demo n;
    n.ctx = ctx;
    n.work = work;
    int presented = 0;
    const uint32_t failed = check(n, presented);
    // Runs before the result is looked at, so a failed check is torn down too.
    close_window(n);
    if (failed) return failed;
    char* text = reinterpret_cast<char*>(work + kText);
    const int len = std::snprintf(
        text, 1024,
        "demo: present: a window of two %dx%d linear RGBA8 textures, %d frames acquired, written "
        "as four quadrants and presented",
        kW, kH, presented);
    ctx->x[0] = reinterpret_cast<uint64_t>(text);
    // snprintf returns the length the full text would have had, so it is capped at the 1023
    // characters that fit, and a negative error becomes 0.
    ctx->x[1] = static_cast<uint64_t>(len < 0 ? 0 : len > 1023 ? 1023 : len);
    guest_svc(ctx, 0x27);
    return 0;
}

// Keeps the window and the frame count between calls. open_demo_frames allocates it and the caller
// owns it until close_demo_frames.
struct DemoFrames {
    Demo n;
    int frame = 0;
};

DemoFrames* open_demo_frames(GuestContext* ctx, uint64_t work) {
    std::memset(reinterpret_cast<void*>(work), 0, kPoolStorage + kPoolSize);
    auto* f = new DemoFrames;
    f->n.ctx = ctx;
    f->n.work = work;
    if (open_window(f->n) == 0) return f;
    close_demo_frames(f);
    return nullptr;
}

bool present_demo_frame(DemoFrames* f) {
    // The count goes up before the call, so the first frame is 1, as the texture order check in
    // present_one expects.
    return present_one(f->n, ++f->frame) == 0;
}

void close_demo_frames(DemoFrames* f) {
    // Null is accepted, so a caller can pass on the result of a failed open_demo_frames.
    if (!f) return;
    close_window(f->n);
    delete f;
}
