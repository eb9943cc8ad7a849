// The device's modes and integer table, the queue's memory size and the event's word: what the
// device family answers without the GPU. The entry points are the submission's
// (submit/device_procs).
#include "gfx/nvn/api/nvn_device.h"

namespace zelk::nvn {
namespace {

// Both modes read 0 until set_device_modes first runs, and each is loaded on its own rather than
// as a pair.
std::atomic<uint32_t> g_window_origin_mode{0};
std::atomic<uint32_t> g_depth_mode{0};

// Properties 0-97 on either model.
constexpr uint32_t kTableA[98] = {
    55,   15,    14,        65536,  256,   8,      16,      4,    16,    32,   //
    16,   4,     4,         4,      16,    32,     32,      256,  256,   4,    //
    8,    512,   256,       2,      256,   4096,   131072,  16,   1536,  1024, //
    64,   1536,  65535,     65535,  65535, 8,      1048576, 4096, 16,    4096, //
    1,    1,     1,         262144, 15,    2048,   1,       1,    15,    5,    //
    1,    8,     8,         4,      32,    128,    32,      128,  65536, 1,    //
    4,    16384, 134217728, 2048,   16384, 16384,  1,       1,    1,     1,    //
    5,    1,     1,         1,      1,     1,      1,       16,   1024,  32,   //
    4096, 65536, 65536,     256,    16384, 262144, 4096,    1,    4,     2,    //
    1,    4096,  16384,     4096,   128,   32,     65535,   1,                 //
};
// Properties 98-169, newer model at NVN level 40 or more.
constexpr uint32_t kTableB[72] = {
    0,         256,      16,       65535,      65535,  256, 1,     16, 16,    16,         //
    1,         1,        1,        256,        0,      16,  8,     16, 32,    31,         //
    536870912, 16777216, 16777216, 1073741824, 32,     1,   64,    0,  1,     2147483647, //
    32,        32,       4194303,  512,        256,    32,  16383, 0,  8,     0,          //
    0,         4,        256,      16,         0,      1,   31,    0,  64,    1,          //
    58368,     0,        0,        256,        262144, 0,   0,     0,  201,   14,         //
    201,       20,       163840,   8,          4,      256, 256,   4,  65536, 201,        //
    5,         1,                                                                         //
};
// Newer-model answers that do not depend on the NVN level (properties 1 and 48 do).
struct Override {
    int32_t property;
    uint32_t value;
};
// A listed 0 is a real answer, not a gap: property 49 gives 5 from kTableA on the older model but
// 0 on the newer one.
constexpr Override kNewerOverrides[] = {
    {0, 231}, {6, 32},   {14, 32},  {26, 16384}, {28, 1024}, {31, 1024}, {32, 2147483647},
    {44, 16}, {46, 201}, {47, 201}, {49, 0},     {90, 0},    {78, 2048},
};

} // namespace

// The result points straight into the pool's storage and adds no reference to the pool.
std::atomic<uint32_t>* Event::word() const {
    if (!pool || !pool->storage) return nullptr;
    // The 2^63 bound keeps offset + 4 from wrapping: an offset of 2^64 - 4 is a multiple of 4, and
    // its sum would be 0 and pass the size test. In a 4096-byte pool the last accepted offset is
    // 4092.
    if (offset % 4 != 0 || offset >= (1ull << 63) || offset + 4 > pool->size) return nullptr;
    return reinterpret_cast<std::atomic<uint32_t>*>(pool->storage + offset);
}

void set_device_modes(uint32_t window_origin_mode, uint32_t depth_mode) {
    g_window_origin_mode.store(window_origin_mode, std::memory_order_release);
    g_depth_mode.store(depth_mode, std::memory_order_release);
}
uint32_t device_window_origin_mode() {
    return g_window_origin_mode.load(std::memory_order_acquire);
}
uint32_t device_depth_mode() {
    return g_depth_mode.load(std::memory_order_acquire);
}

// The newer model tries its level-dependent answers, then the overrides, then kTableB, and falls
// back to kTableA for what is left; the older model reads kTableA alone, so 98 and up give 0
// there.
uint32_t device_integer(int32_t property, bool newer, uint32_t nvn_level) {
    if (newer) {
        if (property == 1) return nvn_level;
        if (property == 48) return nvn_level < 40 ? 17 : 20;
        for (const Override& o : kNewerOverrides)
            if (o.property == property) return o.value;
        // The table starts at property 98, so property 99 reads kTableB[1], 256, at level 40 but
        // gives 0 at level 39.
        if (property >= 98 && property <= 169) return nvn_level >= 40 ? kTableB[property - 98] : 0;
    }
    // The property is signed, so both ends are tested before it indexes the table; a negative or
    // unknown one gives 0.
    return property >= 0 && property <= 97 ? kTableA[property] : 0;
}

// Each size is rounded up to whole 4096-byte pages before adding: sizes 1, 4096 and 4097 give 4096
// + 4096 + 8192 = 16384, while rounding their sum would give only 12288. A size of 0 adds nothing.
uint64_t queue_memory_size(const QueueSettings& s) {
    auto page = [](uint64_t v) { return (v + 4095) & ~4095ull; };
    return page(s.command_memory_size) + page(s.compute_memory_size) + page(s.control_memory_size);
}

} // namespace zelk::nvn
