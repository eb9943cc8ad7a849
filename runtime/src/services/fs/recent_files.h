#pragma once
// The last 32 files the game opened, for crash, freeze and stall reports.
#include <string>
#include <vector>

namespace zelk::services::fs {

inline constexpr size_t kRecentFileCount = 32;
inline constexpr size_t kRecentFileTextMax = 600; // bytes per entry, the terminator included

// Stores "[thread id] name text" ("?" for a null name, "(null)" for a null text).
void note_recent_file(const char* name, const char* text);
// A copy of the ring, oldest first.
std::vector<std::string> recent_files();
// Walks the ring oldest first without allocating; false (nothing walked) when it is busy.
bool visit_recent_files(void (*each)(const char* entry, void* user), void* user);

} // namespace zelk::services::fs
