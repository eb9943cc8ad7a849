/*
 * Walks a guest log packet field by field after its fixed header and gathers the known fields into
 * one line. Damaged input raises no error: decoding stops and returns what it has so far.
 */
#include "services/logfault/lm_service.h"

#include <algorithm>
#include <cstring>

namespace zelk::services {
namespace {

constexpr size_t kHeaderSize = 0x18;
constexpr size_t kMaxText = 1024;
enum : uint64_t { kFieldMessage = 2, kFieldLine = 3, kFieldFile = 4, kFieldFunction = 5 };

// Seven bits per byte, lowest first: 0xAC 0x02 gives 300. Fails when the data ends, or ten bytes
// pass, without a closing byte; `at` has moved on by then.
bool read_leb(const uint8_t* data, size_t size, size_t& at, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < size; shift += 7) {
        const uint8_t b = data[at++];
        value |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// Stops at the first zero byte or after 1024 bytes. Bytes from 0x80 up pass unchanged, which keeps
// UTF-8 text whole.
std::string printable(const uint8_t* p, size_t n) {
    std::string out;
    n = std::min(n, kMaxText);
    for (size_t i = 0; i < n && p[i]; ++i)
        out += (p[i] >= 0x20 && p[i] != 0x7F) || p[i] >= 0x80 ? char(p[i]) : '?';
    // Line breaks have become '?' by now, so a real question mark at the end is dropped too.
    while (!out.empty() && (out.back() == '?' || out.back() == ' '))
        out.pop_back(); // trailing line breaks
    return out;
}

} // namespace

GuestLogLine decode_log_packet(const uint8_t* data, size_t size) {
    GuestLogLine line;
    if (!data || size < kHeaderSize) return line;
    line.severity = data[0x12];
    size_t at = kHeaderSize;
    while (at < size) {
        uint64_t key = 0, length = 0;
        // `at` never exceeds `size`, so the subtraction cannot wrap, and a huge length is caught
        // before it moves `at`.
        if (!read_leb(data, size, at, key) || !read_leb(data, size, at, length) || length > size - at) break;
        const uint8_t* value = data + at;
        switch (key) {
        case kFieldMessage:
            // Repeated message fields are joined, while a repeated file or function replaces the
            // earlier one.
            line.message += printable(value, size_t(length));
            break;
        case kFieldFile:
            line.file = printable(value, size_t(length));
            break;
        case kFieldFunction:
            line.function = printable(value, size_t(length));
            break;
        case kFieldLine:
            if (length >= 4) std::memcpy(&line.line, value, 4);
            break;
        default:
            break;
        }
        // Unknown keys are skipped by their length too, so later fields still decode.
        at += size_t(length);
    }
    return line;
}

} // namespace zelk::services
