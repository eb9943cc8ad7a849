/*
 * Packs the result word and payload into raw reply bytes, and separately hands finished messages
 * to the shared HIPC encoder.
 */
#include "ipc/tipc_message.h"

#include <cstring>

namespace zelk::ipc {

std::vector<uint8_t> tipc_reply_raw(uint32_t result, std::span<const uint8_t> payload) {
    std::vector<uint8_t> raw;
    tipc_reply_raw_into(raw, result, payload);
    return raw;
}

void tipc_reply_raw_into(std::vector<uint8_t>& raw, uint32_t result, std::span<const uint8_t> payload) {
    // A 3-byte payload gives 7 bytes in all. The payload must not view raw itself, since resizing
    // may move the storage.
    raw.resize(4 + payload.size());
    std::memcpy(raw.data(), &result, 4);
    if (!payload.empty()) std::memcpy(raw.data() + 4, payload.data(), payload.size());
}

size_t encode_tipc_reply(const HipcMessage& reply, uint32_t* out, size_t capacity, std::string* error) {
    return encode_hipc_message_as(reply, uint16_t(kTipcTypeBase), 0, out, capacity, error);
}

} // namespace zelk::ipc
