#pragma once
// HIPC messages: the block of 32-bit little-endian words a guest thread writes into its message
// area before SendSyncRequest and that the reply overwrites. This file only moves bits; what a
// message means is decided by the session layer. Pure code: no guest memory, no logging.
//
// Widths are narrower than the console's own layout: X addresses and A/B/W addresses are 39
// bits, the X index is 4 bits, and the receive list always sits directly after the raw data.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::ipc {

struct XDescriptor {
    uint64_t address = 0;
    uint32_t size = 0;
    uint32_t index = 0;
    bool operator==(const XDescriptor&) const = default;
};

struct BufferDescriptor {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t attribute = 0; // the 2-bit mode field
    bool operator==(const BufferDescriptor&) const = default;
};

struct ReceiveEntry {
    uint64_t address = 0;
    uint32_t size = 0;
    bool operator==(const ReceiveEntry&) const = default;
};

struct HipcMessage {
    uint16_t type = 0;
    bool send_pid = false;
    uint64_t pid = 0;
    std::vector<uint32_t> copy_handles;
    std::vector<uint32_t> move_handles;
    std::vector<XDescriptor> x;
    std::vector<BufferDescriptor> a;
    std::vector<BufferDescriptor> b;
    std::vector<BufferDescriptor> w;
    uint32_t receive_flags = 0;
    std::vector<ReceiveEntry> receive_list;
    // Raw data after the leading alignment padding, to the end of the raw section.
    std::vector<uint8_t> raw;
    // Written after the raw data by the encoder; the parser leaves it empty (the table then
    // stays inside `raw`).
    std::vector<uint16_t> size_table;
    uint32_t raw_padding = 0; // leading padding bytes the parser skipped: 0, 4, 8 or 12

    bool operator==(const HipcMessage&) const = default;
};

// What the encoder will write for a message, as computed by check_hipc_layout.
struct HipcLayout {
    bool special_header = false;
    bool aligned = false;          // the raw section starts 16-byte aligned (with padding)
    uint32_t raw_offset = 0;       // byte offset of the raw section from the message start
    uint32_t leading_padding = 0;  // bytes
    uint32_t trailing_padding = 0; // bytes
    uint32_t raw_bytes = 0;        // raw data rounded up to 4
    uint32_t raw_words = 0;        // the 10-bit raw size field
    uint32_t receive_entries = 0;
    uint32_t total_words = 0;
};

// The console's largest message: min(size, 4096) / 4 whole words are read and written.
constexpr size_t kHipcMaxBytes = 4096;
constexpr size_t hipc_word_count(size_t area_bytes) {
    return (area_bytes < kHipcMaxBytes ? area_bytes : kHipcMaxBytes) / 4;
}

// Close messages and TIPC types (16 and above) carry no alignment padding.
constexpr bool hipc_type_is_aligned(uint32_t type) {
    return type < 16 && type != 2;
}

// Entries of the receive list (C descriptors) implied by the 4-bit flags of word 1.
constexpr uint32_t hipc_receive_entries(uint32_t flags) {
    return flags < 2 ? 0 : flags == 2 ? 1 : flags - 2;
}

// Leading padding of a raw section at the given word offset: it makes the data start at a
// byte offset that is a multiple of 16.
constexpr uint32_t hipc_raw_padding(uint32_t type, uint32_t word_offset) {
    return hipc_type_is_aligned(type) ? (16u - (4u * word_offset) % 16u) % 16u : 0u;
}

// Clears every field but keeps the vectors' storage, so a message reused per thread is filled
// again without allocating.
void reset_hipc_message(HipcMessage& m);

// Reads `word_count` words. Resets `out` first; false with the reason in `error` (when given).
// Never reads outside [words, words + word_count).
bool parse_hipc_message(const uint32_t* words, size_t word_count, HipcMessage& out,
                        std::string* error = nullptr);

// Validates every field against its width and computes the writer's layout.
bool check_hipc_layout(const HipcMessage& message, HipcLayout& layout, std::string* error = nullptr);

// Writes the message into `out` (capacity in words). Returns the words written, 0 on failure
// with the reason in `error`; a failed encode leaves `out` untouched, and every unused bit of a
// written message is 0.
size_t encode_hipc_message(const HipcMessage& message, uint32_t* out, size_t capacity_words,
                           std::string* error = nullptr);

// The same with the raw section laid out as for `layout_type` and `written_type` in word 0's
// type field (a TIPC reply is laid out unpadded and carries type 0).
bool check_hipc_layout_as(const HipcMessage& message, uint16_t layout_type, HipcLayout& layout,
                          std::string* error = nullptr);
size_t encode_hipc_message_as(const HipcMessage& message, uint16_t layout_type, uint16_t written_type,
                              uint32_t* out, size_t capacity_words, std::string* error = nullptr);

} // namespace zelk::ipc
