#include "locales.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "file_io.h"
#include "json_read.h"
#include "layout.h"
#include "log.h"
#include "text.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string json_error_text(const std::exception& e) {
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
        const size_t close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

bool is_language_code(std::string_view code) {
    return !code.empty() && std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

} // namespace

fs::path locales_dir() {
    return launcher_dir() / "locales";
}

Result<Locale> read_locale_file(const fs::path& path) {
    std::optional<std::string> expected;
    if (const std::string stem = path.stem().string(); is_valid_utf8(stem)) expected = stem;
    auto bytes = read_file(path);
    if (!bytes) return Result<Locale>::failure(bytes.error());
    if (!is_valid_utf8(bytes.value())) return Result<Locale>::failure("the file is not UTF-8 text");
    std::string_view text = bytes.value();
    while (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.remove_prefix(3);
    if (const Status ok = check_json_text(text); !ok)
        return Result<Locale>::failure("not JSON: " + ok.error());
    json doc;
    try {
        doc = json::parse(text);
    } catch (const std::exception& e) {
        return Result<Locale>::failure("not JSON: " + json_error_text(e));
    }
    Locale locale;
    const json* member_code = nullptr;
    if (doc.is_object()) {
        if (auto it = doc.find("code"); it != doc.end() && it->is_string()) member_code = &*it;
    }
    if (member_code) {
        locale.code = member_code->get<std::string>();
        if (expected && !equals_folded(locale.code, *expected))
            return Result<Locale>::failure("code \"" + locale.code + "\" does not match the file name \"" +
                                           *expected + ".json\"");
    } else if (expected) {
        locale.code = *expected;
    } else {
        return Result<Locale>::failure("no code");
    }
    locale.name = locale.code;
    if (doc.is_object()) {
        if (auto it = doc.find("name"); it != doc.end() && it->is_string())
            locale.name = it->get<std::string>();
        if (auto it = doc.find("strings"); it != doc.end() && it->is_object())
            for (const auto& [key, value] : it->items())
                if (value.is_string()) locale.strings[key] = value.get<std::string>();
    }
    if (locale.strings.empty()) return Result<Locale>::failure("no strings");
    return locale;
}

Result<ojson> read_locale(std::string_view code) {
    if (!is_language_code(code)) return Result<ojson>::failure("not a language code: " + std::string(code));
    auto locale = read_locale_file(locales_dir() / (std::string(code) + ".json"));
    if (!locale) return Result<ojson>::failure(locale.error());
    ojson strings = ojson::object();
    for (const auto& [key, value] : locale->strings)
        strings[key] = value;
    ojson j;
    j["code"] = locale->code;
    j["name"] = locale->name;
    j["strings"] = std::move(strings);
    return j;
}

ojson list_locales() {
    struct Entry {
        std::string code, name;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(locales_dir(), ec), end;
    if (!ec) {
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            if (path.extension() != ".json" || fold_ascii(path.filename().string()) == "template.json")
                continue;
            auto locale = read_locale_file(path);
            if (!locale) {
                log_line("locale", "skipping " + path.string() + ": " + locale.error());
                continue;
            }
            entries.push_back({locale->code, locale->name});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.code < b.code; });
    ojson out = ojson::array();
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0 && entries[i].code == entries[i - 1].code) continue;
        out.push_back({{"code", entries[i].code}, {"name", entries[i].name}});
    }
    return out;
}

} // namespace tervalis
