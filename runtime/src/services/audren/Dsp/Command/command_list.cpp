/*
 * Gives a frame's commands checked access to the mix buffers, which lie end to end in one float
 * span, and implements the commands that clear them and record timings. copy_buffer reaches both
 * its buffers through GetBufferPointer, while the clear works on the whole span at once. A timing
 * takes two performance commands on the same entry, state 1 and then state 2, because the second
 * subtracts the word the first one wrote.
 */
#include "services/audren/Dsp/Command/command_list.h"

#include "core/metrics.h"
#include "services/audren/Utils/audren_fatal.h"

#include <algorithm>
#include <cstring>

namespace zelk::audren {

CommandList::CommandList(uint32_t samples, uint32_t rate, std::span<float> buffers, int32_t count)
    : sample_count(samples), sample_rate(rate), storage(buffers), buffer_count(count) {
    commands.reserve(256);
}

float* CommandList::GetBufferPointer(int32_t index) {
    // With 240 samples per buffer, index 2 starts at float 480 and needs a span of at least 720.
    if (index < 0 || index >= buffer_count || uint64_t(index + 1) * sample_count > storage.size())
        audren_fatal("CommandList::GetBufferPointer: index out of range",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\..\\Dsp\\Command\\CommandList", 40);
    return storage.data() + size_t(index) * sample_count;
}

void CommandList::copy_buffer(int32_t destination, int32_t source) {
    float* to = GetBufferPointer(destination);
    const float* from = GetBufferPointer(source);
    std::memmove(to, from, sizeof(float) * sample_count);
}

void ClearMixBufferCommand::process(CommandList& list) {
    std::fill(list.storage.begin(), list.storage.end(), 0.0f);
}

void PerformanceCommand::process(CommandList& list) {
    // Microseconds since start_time, cut to 32 bits; the unsigned subtraction in state 2 still
    // holds across one wrap.
    const uint32_t t = static_cast<uint32_t>(
        ((list.clock ? list.clock() : now_ns()) - static_cast<uint64_t>(list.start_time)) / 1000);
    auto word = [this](int32_t offset) -> uint32_t* {
        if (offset < 0 || uint64_t(offset) / 4 >= addresses.frame_words) return nullptr;
        return addresses.frame + offset / 4;
    };
    if (!addresses.frame) return;
    if (state == 1) {
        if (uint32_t* w = word(addresses.start_offset)) *w = t;
    } else if (state == 2) {
        uint32_t* start = word(addresses.start_offset);
        uint32_t* time = word(addresses.processing_offset);
        uint32_t* count = word(addresses.count_offset);
        if (start && time) *time = t - *start;
        if (count) *count += 1;
    }
}

} // namespace zelk::audren
