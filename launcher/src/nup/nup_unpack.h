// Unpacking a ".nup" package into an ordinary dump folder ("base", "updates/N",
// "dlc/ID", each with "exefs" and "romfs"). A folder whose ".nup_done" marker
// names this very package is left alone. Data is streamed through 1 MiB
// buffers and zstd entries are decoded as a stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "fs/nup_reader.h"
#include "result.h"

namespace tervalis::nup {

using ProgressCallback = std::function<void(uint64_t done, uint64_t total, const std::string& file)>;
using CancelCallback = std::function<bool()>;

inline constexpr uint32_t kMaxDepth = 64;
inline constexpr size_t kBufferSize = 1u << 20;
inline constexpr const char* kMarkerName = ".nup_done";
inline constexpr const char* kTreeInvalid = "The .nup package tree is invalid.";

// The marker text: identity in lower-case hex, ":", the real length, and ":dlc"
// when any title is add-on content.
std::string marker_text(const zelk::services::fs::NupPackage& package);

// The name, or "The .nup contains an unsafe file name: " and the name quoted.
Result<std::string> nup_check_name(std::string_view name);

// The summed size of every file the tree holds (saturating); a folder reached a
// second time counts nothing. Never fails.
uint64_t nup_tree_bytes(const zelk::services::fs::NupPackage& package, uint32_t folder);

// Unpacks the package into `out` (or finds it already there) and returns `out`.
Result<std::filesystem::path> nup_open(const std::filesystem::path& package, const std::filesystem::path& out,
                                       const ProgressCallback& progress, const CancelCallback& cancel);

} // namespace tervalis::nup
