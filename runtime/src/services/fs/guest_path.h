#pragma once
// Guest paths: the checked, rebuilt form every folder-backed file system works on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelk::services::fs {

// Reads a NUL-terminated guest path from at most `limit` bytes. False with kFsInvalidPathFormat
// when no NUL stands at a position of at most 768 within the limit or the path lacks its
// leading "/"; false with kFsInvalidCharacter for a "." or ".." segment, a control byte, one
// of " * : < > ? \ |, a segment of only dots and spaces, or a Windows device name (CON, NUL,
// COM1...), which would leave the volume on the Windows build. Otherwise `out` is "/" plus
// the non-empty segments joined by "/" ("/" for the root) and `result` is 0.
bool normalize_path(const void* bytes, size_t limit, std::string& out, uint32_t& result);
bool normalize_path(std::string_view text, std::string& out, uint32_t& result);

// Whether a path segment names a Windows device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, also with
// an extension or trailing dots and spaces, in any case).
bool is_device_name(std::string_view segment);

// The folder part of a "/"-separated path: everything before the last "/" unless that "/" is
// the first character; otherwise (or without any "/") "/".
std::string parent_guest_path(std::string_view path);

} // namespace zelk::services::fs
