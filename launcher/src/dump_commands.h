// The page's two commands on a dump folder.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tervalis {

// The dump check record of the folder; fails only when the repository is not found.
Result<nlohmann::ordered_json> validate_dump(std::string_view path);
// Like validate_dump, and stores the folder as dump_dir when it holds a usable copy.
Result<nlohmann::ordered_json> save_dump(std::string_view path);

} // namespace tervalis
