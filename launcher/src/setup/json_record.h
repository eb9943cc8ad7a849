// The set-up's small JSON records: compact, keys in byte order, compared by
// value and kind (4 is not 4.0, nor "4").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tervalis::setup {

using record = nlohmann::json; // std::map keys: byte order

std::string record_text(const record& value);
bool same_record(const record& a, const record& b);
// The file's JSON, or none when it cannot be read or parsed.
std::optional<record> read_record(const std::filesystem::path& path);
// Writes through "<path>.tmp" and a rename; the system's error text on failure.
Status write_record(const std::filesystem::path& path, const record& value);

} // namespace tervalis::setup
