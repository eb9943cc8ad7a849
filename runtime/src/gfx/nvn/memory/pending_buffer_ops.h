#pragma once
// The buffers that recorded transfer work (copies, fills, report and memory writes, mirror
// copies) still uses: each with the serial of the last submission that named it. Pool code asks
// before it gives a buffer back early.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace zelk::nvn {

// The buffer is read or written by work of that submission (0: the one being recorded).
void note_buffer_op(VkBuffer buffer, uint64_t serial = 0);
// True while some submission that named the buffer has not completed.
bool buffer_in_replay_ops(VkBuffer buffer);
// Back-end tear-down: nothing is pending any more.
void reset_buffer_ops();

} // namespace zelk::nvn
