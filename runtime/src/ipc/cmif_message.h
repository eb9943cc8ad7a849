#pragma once
// CMIF: the headers that ride inside the raw data of a HIPC message. A request starts with
// "SFCI" and the command id, a reply with "SFCO" and the result; on a domain session a 16-byte
// domain header comes first and object ids follow the data. Pure code, no guest memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelk::ipc {

constexpr uint32_t kSfciMagic = 0x49434653; // "SFCI"
constexpr uint32_t kSfcoMagic = 0x4F434653; // "SFCO"
constexpr size_t kCmifHeaderBytes = 16;
constexpr size_t kDomainHeaderBytes = 16;

using CmifHeaderBytes = std::array<uint8_t, 16>;

// Little-endian u32 at a byte offset; 0 when it does not lie wholly inside the bytes.
uint32_t read_u32_le(std::span<const uint8_t> bytes, size_t offset);

struct CmifInHeader {
    uint32_t magic = 0;
    uint32_t version = 0; // ignored by the runtime
    uint32_t command_id = 0;
    uint32_t token = 0; // ignored by the runtime
};

// The first 16 raw bytes as an "SFCI" header; false when fewer than 16 bytes are given (the
// magic is not checked here: the caller answers a bad one).
bool read_cmif_in_header(std::span<const uint8_t> raw, CmifInHeader& out);
// An "SFCI" header for a request of the given command (what a guest client writes).
CmifHeaderBytes cmif_in_header(uint32_t command_id);
// The "SFCO" header of a reply: magic, two u16 zeros, the result, u32 0.
CmifHeaderBytes cmif_out_header(uint32_t result);

enum class DomainKind : uint8_t { send_message = 1, close_object = 2 };

struct DomainInHeader {
    uint8_t kind = 0;
    uint8_t object_count = 0; // input object ids after the data
    uint16_t data_size = 0;   // bytes of the CMIF part: SFCI header plus payload
    uint32_t object_id = 0;   // the target object
};

// The first 16 raw bytes as a domain request header; false when fewer than 16 bytes.
bool read_domain_in_header(std::span<const uint8_t> raw, DomainInHeader& out);
// Whether a send-message request's data and input ids lie inside the raw data: data size at
// least 16 and 16 + data size + 4 * count within the raw size.
bool domain_request_fits(const DomainInHeader& header, size_t raw_size);
// Input object id i (after the data); 0 when it lies beyond the raw data.
uint32_t domain_input_object(std::span<const uint8_t> raw, const DomainInHeader& header, size_t i);
CmifHeaderBytes domain_in_header(const DomainInHeader& header);

// The domain reply header: the number of output objects and 12 zero bytes.
CmifHeaderBytes domain_out_header(uint32_t object_count);
uint32_t read_domain_out_count(std::span<const uint8_t> raw);

// The raw data of a CMIF reply: [domain header with the ids' count], "SFCO" with the result,
// the payload, then (domain) the output object ids.
std::vector<uint8_t> cmif_reply_raw(uint32_t result, std::span<const uint8_t> payload, bool domain,
                                    std::span<const uint32_t> object_ids = {});
// The same into `raw` (replaced; its storage is reused).
void cmif_reply_raw_into(std::vector<uint8_t>& raw, uint32_t result, std::span<const uint8_t> payload,
                         bool domain, std::span<const uint32_t> object_ids = {});

} // namespace zelk::ipc
