// The draw paths' shared mappings (see the header).
#include "gfx/nvn/replay/draw_tables.h"

#include "gfx/vulkan/vk_api.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zelk::nvn {
namespace {
// Translates the values of a game's draw into what a Vulkan draw takes, using small tables and
// integer arithmetic. The mode functions have to agree with each other: vk_topology names the
// topology of the list convert_indices writes, and emulated_primitive_kind says which modes need
// that rewrite. A mode or index type outside its range is counted and replaced by a usable
// default, so callers get no error back.
std::atomic<uint64_t> g_bad_values{0};
} // namespace

// Relaxed order is enough because the count guards no other data.
void note_bad_value() {
    g_bad_values.fetch_add(1, std::memory_order_relaxed);
}
uint64_t bad_value_count() {
    return g_bad_values.load(std::memory_order_relaxed);
}

uint32_t vk_topology(uint32_t mode) {
    // Modes 2, 7, 8 and 9 carry the topology of their rewritten lists; without convert_indices a
    // line loop would miss its closing segment.
    static constexpr uint32_t kTable[15] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
                                            VK_PRIMITIVE_TOPOLOGY_LINE_STRIP,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                            VK_PRIMITIVE_TOPOLOGY_LINE_LIST_WITH_ADJACENCY,
                                            VK_PRIMITIVE_TOPOLOGY_LINE_STRIP_WITH_ADJACENCY,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST_WITH_ADJACENCY,
                                            VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP_WITH_ADJACENCY,
                                            VK_PRIMITIVE_TOPOLOGY_PATCH_LIST};
    if (mode > 14) {
        note_bad_value();
        return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    }
    return kTable[mode];
}

uint64_t primitive_count(uint32_t mode, uint64_t n, uint32_t patch_size) {
    // {divisor, subtracted, least n}: (n - subtracted) / divisor when n >= least, else 0.
    struct Rule {
        // In each row least is at least minus, so the unsigned subtraction can't wrap.
        uint64_t divisor, minus, least;
    };
    // Mode 8 with 7 vertices gives (7 - 2) / 2 = 2 quads; the division drops the odd vertex. These
    // are the game's primitives, not the triangles made from them.
    static constexpr Rule kRules[14] = {{1, 0, 0}, {2, 0, 0}, {1, 0, 2}, {1, 1, 1}, {3, 0, 0},
                                        {1, 2, 2}, {1, 2, 2}, {4, 0, 0}, {2, 2, 4}, {1, 2, 2},
                                        {4, 0, 0}, {1, 3, 3}, {6, 0, 0}, {2, 4, 6}};
    // Handled before the lookup, since kRules ends at mode 13.
    if (mode == 14) return n / std::max<uint32_t>(1, patch_size);
    if (mode > 14) {
        note_bad_value();
        return 0;
    }
    const Rule r = kRules[mode];
    return n < r.least ? 0 : (n - r.minus) / r.divisor;
}

uint32_t emulated_primitive_kind(uint32_t mode) {
    switch (mode) {
    case 2:
        return 1;
    case 7:
        return 2;
    case 8:
        return 3;
    case 9:
        return 4;
    default:
        if (mode > 14) note_bad_value();
        return 0;
    }
}

std::vector<uint32_t> convert_indices(const std::vector<uint32_t>& in, uint32_t kind) {
    std::vector<uint32_t> out;
    const size_t n = in.size();
    switch (kind) {
    case 1:
        // An empty list has no first index to close on.
        if (n == 0) return out;
        out = in;
        out.push_back(in[0]);
        break;
    case 2:
        out.reserve(n / 4 * 6);
        // Both triangles share the diagonal from corner 0 to corner 2. Ten indices give two quads,
        // 12 indices out, and the last two are ignored.
        for (size_t i = 0; i + 3 < n; i += 4)
            out.insert(out.end(), {in[i], in[i + 1], in[i + 2], in[i], in[i + 2], in[i + 3]});
        break;
    case 3:
        // Each step reuses the previous pair, so 6 indices make 2 quads. Starting the second
        // triangle at i + 2 keeps the winding of the first.
        for (size_t i = 0; i + 3 < n; i += 2)
            out.insert(out.end(), {in[i], in[i + 1], in[i + 2], in[i + 2], in[i + 1], in[i + 3]});
        break;
    case 4:
        // A fan around the first index: 5 indices make 3 triangles.
        for (size_t i = 1; i + 1 < n; ++i)
            out.insert(out.end(), {in[0], in[i], in[i + 1]});
        break;
    default:
        out = in;
        break;
    }
    return out;
}

uint32_t index_size_bytes(uint32_t t) {
    if (t > 2) {
        note_bad_value();
        return 2;
    }
    return 1u << t;
}

uint32_t vk_index_type(uint32_t t) {
    switch (t) {
    case 0:
        return VK_INDEX_TYPE_UINT8_EXT;
    case 2:
        return VK_INDEX_TYPE_UINT32;
    case 1:
        return VK_INDEX_TYPE_UINT16;
    default:
        note_bad_value();
        return VK_INDEX_TYPE_UINT16;
    }
}

Rect scaled_scissor(const int32_t s[4], float scale, uint32_t W, uint32_t H) {
    int64_t x = s[0], y = s[1], w = s[2], h = s[3];
    if (scale != 1.0f) {
        const double k = scale;
        // The 0.001 absorbs rounding in the scale: 10 * 1.1f is slightly above 11, and a bare ceil
        // would give 12 for a far edge.
        const int64_t x0 = int64_t(std::floor(double(s[0]) * k + 0.001)),
                      y0 = int64_t(std::floor(double(s[1]) * k + 0.001));
        const int64_t x1 = int64_t(std::ceil((double(s[0]) + s[2]) * k - 0.001));
        const int64_t y1 = int64_t(std::ceil((double(s[1]) + s[3]) * k - 0.001));
        x = x0, y = y0, w = x1 - x0, h = y1 - y0;
    }
    // The part left of the area comes off the width: x -20, width 100 becomes x 0, width 80.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    // A scissor starting beyond the area gets a negative remainder, hence width 0.
    w = std::max<int64_t>(0, std::min<int64_t>(int64_t(W) - x, w));
    h = std::max<int64_t>(0, std::min<int64_t>(int64_t(H) - y, h));
    return {int32_t(x), int32_t(y), uint32_t(w), uint32_t(h)};
}

bool restart_enabled(bool on, uint32_t index, bool indexed, uint32_t index_type) {
    if (!on || !indexed) return false;
    // Index 0xFFFF with 32-bit indices therefore leaves restart off.
    const uint32_t all_ones = index_type == 0 ? 0xFFu : index_type == 2 ? 0xFFFFFFFFu : 0xFFFFu;
    return index == all_ones;
}

} // namespace zelk::nvn
