#include "ipc/tipc_message.h"

#include <cstring>

namespace zelk::ipc {

std::vector<uint8_t> tipc_reply_raw(uint32_t result, std::span<const uint8_t> payload) {
    std::vector<uint8_t> raw(4 + payload.size());
    std::memcpy(raw.data(), &result, 4);
    if (!payload.empty()) std::memcpy(raw.data() + 4, payload.data(), payload.size());
    return raw;
}

size_t encode_tipc_reply(const HipcMessage& reply, uint32_t* out, size_t capacity, std::string* error) {
    // Any type of 16 or above lays the raw section out unpadded; the field is cleared after.
    HipcMessage m = reply;
    m.type = uint16_t(kTipcTypeBase);
    const size_t words = encode_hipc_message(m, out, capacity, error);
    if (words) out[0] &= 0xFFFF0000u;
    return words;
}

} // namespace zelk::ipc
