/*
 * Packs and unpacks the 16-byte CMIF and domain headers and assembles whole reply bodies. Readers
 * check the length first and then take fields at fixed offsets; writers start from a zeroed array,
 * so the fields they skip stay 0. For a domain request, domain_request_fits has to pass before the
 * ids from domain_input_object can be relied on, since an id outside the data also reads as 0. No
 * state is kept between calls.
 */
#include "ipc/cmif_message.h"

#include <cstring>

namespace zelk::ipc {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
    // memcpy works at any alignment, but the bytes come out in the host's order, so this relies on
    // a little-endian host.
    std::memcpy(p, &v, 4);
}

} // namespace

uint32_t read_u32_le(std::span<const uint8_t> bytes, size_t offset) {
    // Testing the offset first keeps the subtraction from wrapping. With 10 bytes, offset 6 leaves
    // 4 and is read, while offset 7 leaves 3 and gives 0.
    if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
    uint32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

bool read_cmif_in_header(std::span<const uint8_t> raw, CmifInHeader& out) {
    if (raw.size() < kCmifHeaderBytes) return false;
    out.magic = read_u32_le(raw, 0);
    out.version = read_u32_le(raw, 4);
    out.command_id = read_u32_le(raw, 8);
    out.token = read_u32_le(raw, 12);
    return true;
}

CmifHeaderBytes cmif_in_header(uint32_t command_id) {
    CmifHeaderBytes h{};
    put_u32(h.data(), kSfciMagic);
    put_u32(h.data() + 8, command_id);
    return h;
}

CmifHeaderBytes cmif_out_header(uint32_t result) {
    CmifHeaderBytes h{};
    put_u32(h.data(), kSfcoMagic);
    put_u32(h.data() + 8, result);
    return h;
}

bool read_domain_in_header(std::span<const uint8_t> raw, DomainInHeader& out) {
    if (raw.size() < kDomainHeaderBytes) return false;
    out.kind = raw[0];
    out.object_count = raw[1];
    out.data_size = uint16_t(raw[2] | raw[3] << 8);
    out.object_id = read_u32_le(raw, 4);
    return true;
}

bool domain_request_fits(const DomainInHeader& h, size_t raw_size) {
    // With a data size of 24 and 2 objects, 16 + 24 + 8 = 48 raw bytes are needed.
    return h.data_size >= kCmifHeaderBytes &&
           kDomainHeaderBytes + size_t{h.data_size} + 4 * size_t{h.object_count} <= raw_size;
}

uint32_t domain_input_object(std::span<const uint8_t> raw, const DomainInHeader& h, size_t i) {
    return read_u32_le(raw, kDomainHeaderBytes + size_t{h.data_size} + 4 * i);
}

CmifHeaderBytes domain_in_header(const DomainInHeader& h) {
    CmifHeaderBytes b{};
    b[0] = h.kind;
    b[1] = h.object_count;
    b[2] = uint8_t(h.data_size);
    b[3] = uint8_t(h.data_size >> 8);
    put_u32(b.data() + 4, h.object_id);
    return b;
}

CmifHeaderBytes domain_out_header(uint32_t object_count) {
    CmifHeaderBytes b{};
    put_u32(b.data(), object_count);
    return b;
}

uint32_t read_domain_out_count(std::span<const uint8_t> raw) {
    return read_u32_le(raw, 0);
}

std::vector<uint8_t> cmif_reply_raw(uint32_t result, std::span<const uint8_t> payload, bool domain,
                                    std::span<const uint32_t> object_ids) {
    std::vector<uint8_t> raw;
    cmif_reply_raw_into(raw, result, payload, domain, object_ids);
    return raw;
}

void cmif_reply_raw_into(std::vector<uint8_t>& raw, uint32_t result, std::span<const uint8_t> payload,
                         bool domain, std::span<const uint32_t> object_ids) {
    // The payload must not point into raw: clearing and refilling the vector would invalidate it.
    raw.clear();
    raw.reserve((domain ? 32 : 16) + payload.size() + 4 * object_ids.size());
    if (domain) {
        const auto h = domain_out_header(uint32_t(object_ids.size()));
        raw.insert(raw.end(), h.begin(), h.end());
    }
    const auto h = cmif_out_header(result);
    raw.insert(raw.end(), h.begin(), h.end());
    raw.insert(raw.end(), payload.begin(), payload.end());
    // Without the domain flag the ids are not written; they only enlarge the reservation above.
    if (domain) {
        for (uint32_t id : object_ids) {
            uint8_t b[4];
            put_u32(b, id);
            raw.insert(raw.end(), b, b + 4);
        }
    }
}

} // namespace zelk::ipc
