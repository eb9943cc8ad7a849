#pragma once
// A game's movie::VideoFrame objects (144 bytes each, buffer address at 8, capacity at 72) with
// their picture buffers, and the frame array the game registers.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qorn_test {

struct GameFrames {
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<std::array<uint8_t, 144>> objects;
    std::vector<uint64_t> list; // the addresses the game registers

    GameFrames(size_t count, size_t capacity)
        : buffers(count, std::vector<uint8_t>(capacity)), objects(count) {
        for (size_t i = 0; i < count; ++i) {
            objects[i].fill(0);
            uint64_t b = reinterpret_cast<uint64_t>(buffers[i].data()), cap = capacity;
            std::memcpy(objects[i].data() + 8, &b, 8);
            std::memcpy(objects[i].data() + 72, &cap, 8);
            list.push_back(reinterpret_cast<uint64_t>(objects[i].data()));
        }
    }
    GameFrames(const GameFrames&) = delete;
    GameFrames& operator=(const GameFrames&) = delete;
};

} // namespace qorn_test
