#pragma once
// TIPC: the headerless request form. The message type minus 16 is the command id and the whole
// raw data is the payload; the reply's raw data is the u32 result followed by the payload,
// laid out without alignment padding and with word 0's type field written as 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipc/hipc_message.h"

namespace zelk::ipc {

constexpr uint32_t kTipcTypeBase = 16;

constexpr bool is_tipc_type(uint32_t type) {
    return type >= kTipcTypeBase;
}
constexpr uint32_t tipc_command_id(uint32_t type) {
    return type - kTipcTypeBase;
}
constexpr uint16_t tipc_request_type(uint32_t command_id) {
    return uint16_t(command_id + kTipcTypeBase);
}

std::vector<uint8_t> tipc_reply_raw(uint32_t result, std::span<const uint8_t> payload);
// The same into `raw` (replaced; its storage is reused).
void tipc_reply_raw_into(std::vector<uint8_t>& raw, uint32_t result, std::span<const uint8_t> payload);

// Encodes `reply` (its type is ignored) as a TIPC reply: unaligned raw section, type field 0.
// Same contract as encode_hipc_message.
size_t encode_tipc_reply(const HipcMessage& reply, uint32_t* out, size_t capacity_words,
                         std::string* error = nullptr);

} // namespace zelk::ipc
