/*
 * Exchanges samples between the list's float mix buffers and rings of 32-bit integers in memory,
 * whose positions live in BufferInfo records. The auxiliary command sends its input to one ring
 * and replaces its output from another; the capture command only sends. Both go through an integer
 * staging buffer and the circular copy helpers, and both write the integer values back into the
 * input. Disabling an effect resets its ring positions.
 */
#include "services/audren/Dsp/Command/buffer_commands.h"

#include <algorithm>
#include <cmath>

namespace zelk::audren {
namespace {

BufferInfo* info_at(uint64_t address) {
    return reinterpret_cast<BufferInfo*>(uintptr_t(address));
}
int32_t* samples_at(uint64_t address) {
    return reinterpret_cast<int32_t*>(uintptr_t(address));
}

// The list's buffer at index, or null when the index names none (an exchange then skips it).
float* buffer_or_null(CommandList& list, int32_t index) {
    // The product is taken in 64 bits and must fit the storage as a whole: index 2 with 240
    // samples needs 720 floats.
    if (index < 0 || index >= list.buffer_count ||
        uint64_t(index + 1) * list.sample_count > list.storage.size())
        return nullptr;
    return list.storage.data() + size_t(index) * list.sample_count;
}

void reset_offsets(BufferInfo* info) {
    if (!info) return;
    info->read_offset = 0;
    info->write_offset = 0;
    info->total_count = 0;
}

} // namespace

// Truncates toward zero, so -1.7 becomes -1. The limits are tested first because converting NaN or
// an out-of-range float to an integer is undefined.
int32_t sample_to_s32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Copies in runs that end at the ring's edge: size 1000, p 900 and m 240 give 100 samples at 900
// and 140 at 0. p may equal size, which costs one empty run before wrapping to 0, but must not
// exceed it or size - p wraps. A zero size copies nothing.
void circular_write(int32_t* ring, uint32_t size, uint32_t p, const int32_t* from, uint32_t m) {
    for (uint32_t done = 0; done < m && size;) {
        const uint32_t k = std::min(m - done, size - p);
        std::copy(from + done, from + done + k, ring + p);
        done += k;
        p = (p + k) % size;
    }
}

void circular_read(const int32_t* ring, uint32_t size, uint32_t p, int32_t* to, uint32_t m) {
    for (uint32_t done = 0; done < m && size;) {
        const uint32_t k = std::min(m - done, size - p);
        std::copy(ring + p, ring + p + k, to + done);
        done += k;
        p = (p + k) % size;
    }
}

void AuxiliaryBufferCommand::process(CommandList& list) {
    float* in = buffer_or_null(list, input);
    float* out = buffer_or_null(list, output);
    BufferInfo* send = info_at(send_info);
    BufferInfo* ret = info_at(return_info);
    if (!effect_enabled) {
        reset_offsets(send);
        reset_offsets(ret);
        // When both indices name the same buffer the samples are already in place, and std::copy
        // does not allow a destination that starts inside its source.
        if (in && out && in != out) std::copy(in, in + list.sample_count, out);
        return;
    }
    const uint32_t n = list.sample_count;
    send_staging.assign(in ? n : 0, 0);
    return_staging.assign(out ? n : 0, 0);
    for (uint32_t i = 0; in && i < n; ++i)
        send_staging[i] = sample_to_s32(in[i]);
    if (count_max && send_data && send && in) {
        const uint32_t p = send->write_offset + write_offset;
        if (p <= count_max) {
            circular_write(samples_at(send_data), count_max, p, send_staging.data(), n);
            // With update_count 0 the ring's offset stays put and the samples are still written.
            // Otherwise it wraps: 900 + 240 in a ring of 1000 gives 140.
            if (update_count) send->write_offset = (update_count + send->write_offset) % count_max;
        }
    }
    // The input keeps the truncated values even if nothing was sent. This comes before the output
    // is filled, so that the returned samples win when input and output are the same buffer.
    for (uint32_t i = 0; in && i < n; ++i)
        in[i] = float(send_staging[i]);
    uint32_t r = 0;
    if (count_max && return_data && ret && out) {
        const uint32_t p = ret->read_offset + write_offset;
        if (p <= count_max) {
            circular_read(samples_at(return_data), count_max, p, return_staging.data(), n);
            r = n;
            if (update_count) ret->read_offset = (update_count + ret->read_offset) % count_max;
        }
    }
    if (!out) return;
    for (uint32_t i = 0; i < r; ++i)
        out[i] = float(return_staging[i]);
    // r is either 0 or n, so without a usable return ring the whole output becomes silence.
    std::fill(out + r, out + n, 0.0f);
}

void CaptureBufferCommand::process(CommandList& list) {
    BufferInfo* mine = info_at(renderer_info);
    const BufferInfo* game = info_at(game_info);
    if (!effect_enabled) {
        reset_offsets(mine);
        return;
    }
    float* in = buffer_or_null(list, input);
    if (!in) return;
    const uint32_t n = list.sample_count;
    staging.resize(n);
    int32_t* ints = staging.data();
    for (uint32_t i = 0; i < n; ++i)
        ints[i] = sample_to_s32(in[i]);
    if (data && count_max && mine && game) {
        const uint32_t p = write_offset + mine->write_offset;
        if (p <= count_max) {
            circular_write(samples_at(data), count_max, p, ints, n);
            if (update_count) {
                // Unsigned subtraction keeps the distance right when a counter has wrapped: 5 -
                // 0xFFFFFFFB gives 10.
                const uint32_t d = mine->total_count - game->total_count;
                if (d >= count_max) {
                    const uint64_t lost =
                        uint64_t(uint32_t(mine->lost_count - game->lost_count)) + update_count;
                    mine->lost_count = lost >> 32 ? game->lost_count - 1 : uint32_t(lost);
                }
                mine->write_offset = (update_count + mine->write_offset) % count_max;
                mine->total_count = d + mine->write_offset;
            }
        }
    }
    // The input is left holding the captured integer values, whether or not the ring took them.
    for (uint32_t i = 0; i < n; ++i)
        in[i] = float(ints[i]);
}

} // namespace zelk::audren
