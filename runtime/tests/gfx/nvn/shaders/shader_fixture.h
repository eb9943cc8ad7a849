#pragma once
// Game shaders as the back end receives them: a code block and a control section in "guest
// memory" (host buffers that a test range check declares mapped), and a cache folder.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/nvn/shaders/code_key.h"

namespace shader_test {

// Ranges the test declares mapped; everything else reads as unmapped.
struct MappedRanges {
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    static MappedRanges& get() {
        static MappedRanges m;
        return m;
    }
    static bool check(uint64_t address, uint64_t size) {
        auto& m = get();
        std::lock_guard<std::mutex> g(m.lock);
        for (auto [b, e] : m.ranges)
            if (address >= b && address + size <= e) return true;
        return false;
    }
};

inline uint64_t map_bytes(std::vector<uint8_t>& bytes) {
    auto& m = MappedRanges::get();
    std::lock_guard<std::mutex> g(m.lock);
    uint64_t b = reinterpret_cast<uint64_t>(bytes.data());
    m.ranges.emplace_back(b, b + bytes.size());
    return b;
}

inline void install_range_check() {
    zelk::nvn::set_guest_range_check(&MappedRanges::check);
}

template <class T> void put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

struct ControlFields {
    uint32_t version = 201;
    uint32_t code_size = 64;
    uint32_t constant_size = 0, constant_offset = 0;
    uint16_t nvn_stage = 0;
    uint32_t wg_x = 0, wg_y = 0, wg_z = 0;
    uint32_t dump_size = 0; // compact u32 at 48
};

// A control section of the layout the version selects; length bytes (default: the layout's).
inline std::vector<uint8_t> control_section(const ControlFields& f, size_t length = 0) {
    bool compact = f.version == 201;
    std::vector<uint8_t> b(length ? length : (compact ? 512 : 2176), 0);
    put<uint32_t>(b, 0, zelk::nvn::kControlMagic);
    put<uint32_t>(b, 4, f.version);
    if (compact) {
        put<uint32_t>(b, 48, f.dump_size);
        put<uint32_t>(b, 60, f.constant_size);
        put<uint32_t>(b, 64, f.constant_offset);
        put<uint32_t>(b, 68, f.code_size);
        put<uint16_t>(b, 86, f.nvn_stage);
        put<uint32_t>(b, 88, f.wg_x);
        put<uint32_t>(b, 92, f.wg_y);
        put<uint32_t>(b, 96, f.wg_z);
    } else {
        put<uint32_t>(b, 1788, f.constant_size);
        put<uint32_t>(b, 1792, f.constant_offset);
        put<uint32_t>(b, 1796, f.code_size);
        put<uint32_t>(b, 1812, f.nvn_stage);
        put<uint32_t>(b, 1864, f.wg_x);
        put<uint32_t>(b, 1868, f.wg_y);
        put<uint32_t>(b, 1872, f.wg_z);
    }
    return b;
}

// A code block whose bytes depend on the seed (so each seed has its own key).
inline std::vector<uint8_t> code_block(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x = x * 1664525u + 1013904223u;
        c = uint8_t(x >> 24);
    }
    return b;
}

// A game shader kept alive together with its mapped bytes.
struct GameShader {
    std::vector<uint8_t> code, control;
    uint64_t code_address = 0, control_address = 0;
    std::string key;
    GameShader(uint32_t seed, ControlFields f = {}) {
        code = code_block(f.code_size, seed);
        control = control_section(f);
        code_address = map_bytes(code);
        control_address = map_bytes(control);
        key = zelk::nvn::code_key(code.data(), code.size());
    }
};

} // namespace shader_test
