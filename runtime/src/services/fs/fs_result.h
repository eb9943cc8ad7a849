#pragma once
// Result codes of the file services (module 2 of the console's numbering).
#include <cstdint>

namespace zelk::services::fs {

inline constexpr uint32_t kFsPathNotFound = 0x202;         // no such entry, or its parent is missing
inline constexpr uint32_t kFsPathExists = 0x402;           // the entry already exists
inline constexpr uint32_t kFsNoRomfs = 0x7D402;            // the title has no RomFS
inline constexpr uint32_t kFsInvalidCharacter = 0x2EE202;  // forbidden character or segment; no buffer
inline constexpr uint32_t kFsInvalidPathFormat = 0x2EE602; // no terminator within the limit, no leading "/"
inline constexpr uint32_t kFsReadOnly = 0x313802;          // the file system allows no new entries
inline constexpr uint32_t kFsHostFailure = 0x3E802;        // the host refused or could not be asked

// Longest guest path in bytes; its NUL may stand at this position at the latest.
inline constexpr size_t kMaxGuestPath = 768;

} // namespace zelk::services::fs
