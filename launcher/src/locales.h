// Translations of the page: one "<code>.json" a language in the "locales"
// folder beside the launcher.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"

namespace tervalis {

struct Locale {
    std::string code;
    std::string name;
    std::map<std::string, std::string> strings;
};

std::filesystem::path locales_dir();
Result<Locale> read_locale_file(const std::filesystem::path& path);
// {"code", "name", "strings"}, or "not a language code: {}" or the file's error.
Result<nlohmann::ordered_json> read_locale(std::string_view code);
// [{"code", "name"}] by code; bad files are skipped with a line on standard error.
nlohmann::ordered_json list_locales();

} // namespace tervalis
