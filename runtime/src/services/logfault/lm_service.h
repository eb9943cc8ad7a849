#pragma once
// The guest's log ("lm"): ILogger packets decoded into the runtime's log.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk::services {

struct GuestLogLine {
    uint8_t severity = 0;
    std::string message, file, function;
    uint32_t line = 0;
};

// Decodes one packet (a 0x18-byte header, then key/size/value fields with LEB128 keys and
// sizes); fields that run past the packet end it. Unprintable bytes become '?'.
GuestLogLine decode_log_packet(const uint8_t* data, size_t size);

} // namespace zelk::services
