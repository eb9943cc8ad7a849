/*
 * Loads and saves the launcher's settings as one flat JSON object. The kFields table ties each key
 * to a LauncherConfig member, and both the reader and the writer loop over it, so a new setting of
 * a supported type needs only a row there. load_config and save_config hold the file mutex around
 * read_or_keep, which falls back to the defaults when the file is missing or refused. Saving goes
 * through read_or_keep as well, so a refused file is copied aside before it is replaced.
 */
#include "launcher_config.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>

#include "file_io.h"
#include "ini.h"
#include "json_read.h"
#include "log.h"
#include "platform/host_dirs.h"
#include "text.h"
#include "version.h"

namespace tervalis {
namespace {

using json = nlohmann::json;

using Field = std::variant<std::string LauncherConfig::*, bool LauncherConfig::*, uint32_t LauncherConfig::*,
                           uint64_t LauncherConfig::*>;

// The variant holds a pointer to a member, so one row serves any LauncherConfig object, and the
// type of that member decides which JSON type is accepted and written.
struct FieldRow {
    const char* key;
    Field field;
};

// Declared order: the order of the keys in the file and in every answer.
const FieldRow kFields[] = {
    {"repo_dir", &LauncherConfig::repo_dir},
    {"dump_dir", &LauncherConfig::dump_dir},
    {"game_dir", &LauncherConfig::game_dir},
    {"jobs", &LauncherConfig::jobs},
    {"minimize_on_play", &LauncherConfig::minimize_on_play},
    {"skip_update_check", &LauncherConfig::skip_update_check},
    {"runner", &LauncherConfig::runner},
    {"lang", &LauncherConfig::lang},
    {"game_art", &LauncherConfig::game_art},
    {"build_pipelines", &LauncherConfig::build_pipelines},
    {"pipelines_driver", &LauncherConfig::pipelines_driver},
    {"pipelines_cold_log", &LauncherConfig::pipelines_cold_log},
    {"mods_browse", &LauncherConfig::mods_browse},
    {"mods_registry", &LauncherConfig::mods_registry},
};

// Loads and saves of the settings file run one at a time.
std::mutex& file_mutex() {
    static std::mutex m;
    return m;
}

std::string json_error_text(const std::exception& e) {
    std::string what = e.what();
    if (what.rfind("[json.exception.", 0) == 0) {
        const size_t close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

// Visiting the row's member pointer compiles one branch for each field type. Nothing is converted
// between types: the string "true" is refused for a bool field, and 1 is as well.
Status assign(LauncherConfig& config, const FieldRow& row, const json& value) {
    auto wrong = [&](const char* wanted) {
        return Status::failure(std::string("\"") + row.key + "\" must be " + wanted + ".");
    };
    return std::visit(
        [&](auto member) -> Status {
            using T = std::remove_reference_t<decltype(config.*member)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (!value.is_string()) return wrong("a string");
                config.*member = value.get<std::string>();
            } else if constexpr (std::is_same_v<T, bool>) {
                if (!value.is_boolean()) return wrong("true or false");
                config.*member = value.get<bool>();
            } else {
                // Negative numbers parse as signed and fractions or exponents as
                // floating point; only a plain non-negative integer is accepted.
                if (!value.is_number_unsigned()) return wrong("a whole number of at least 0");
                const uint64_t n = value.get<uint64_t>();
                // For a 32-bit field 4294967296 is refused here; the cast below would turn it into
                // 0. For a 64-bit field the test cannot be true.
                if (n > std::numeric_limits<T>::max()) return wrong("a smaller whole number");
                config.*member = static_cast<T>(n);
            }
            return {};
        },
        row.field);
}

} // namespace

Result<LauncherConfig> parse_launcher_config(std::string_view text) {
    // Duplicate members of the top-level object are refused; nested values of
    // unknown keys are skipped whatever they hold.
    std::vector<std::set<std::string>> keys_by_depth;
    std::string duplicate;
    // The parser keeps the last of two equal members without complaint, so repeats have to be
    // caught while it runs. Keys of the top-level object arrive at depth 1, and by then the sets
    // of nested objects have been popped, so back() is the top-level set. For
    // {"lang":"a","lang":"b"} the second insert fails and "lang" is remembered. Returning true
    // keeps every value in the document.
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            keys_by_depth.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!keys_by_depth.empty()) keys_by_depth.pop_back();
        } else if (event == json::parse_event_t::key && depth == 1 && !keys_by_depth.empty()) {
            const std::string key = parsed.get<std::string>();
            if (!keys_by_depth.back().insert(key).second && duplicate.empty()) duplicate = key;
        }
        return true;
    };
    if (const Status ok = check_json_text(text); !ok)
        return Result<LauncherConfig>::failure("not JSON: " + ok.error());
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                          /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        return Result<LauncherConfig>::failure("not JSON: " + json_error_text(e));
    }
    if (!doc.is_object()) return Result<LauncherConfig>::failure("not a JSON object.");
    if (!duplicate.empty()) return Result<LauncherConfig>::failure("\"" + duplicate + "\" is written twice.");
    // Starts from the defaults, so a key absent from the text keeps its default. One value of the
    // wrong type refuses the whole text; no half-filled config is returned.
    LauncherConfig config;
    for (const FieldRow& row : kFields) {
        const auto it = doc.find(row.key);
        if (it == doc.end()) continue;
        if (Status s = assign(config, row, *it); !s) return Result<LauncherConfig>::failure(s.error());
    }
    return config;
}

// The object is put together by hand because nlohmann::json sorts its members by name, which would
// lose the order of kFields. Library dumps still do the quoting and escaping of each key and
// value.
std::string write_launcher_config(const LauncherConfig& config) {
    std::string out = "{\n";
    for (size_t i = 0; i < std::size(kFields); ++i) {
        const FieldRow& row = kFields[i];
        const json value = std::visit([&](auto member) { return json(config.*member); }, row.field);
        out +=
            "  " + json(row.key).dump() + ": " + value.dump(-1, ' ', false, json::error_handler_t::replace);
        out += i + 1 < std::size(kFields) ? ",\n" : "\n";
    }
    out += "}";
    return out;
}

// Creates the settings folder as a side effect, on loading as well as on saving, so callers can
// write to the returned path at once.
Result<std::filesystem::path> config_path() {
    auto base = platform::settings_base_dir();
    if (!base) return Result<std::filesystem::path>::failure(base.error());
    const std::filesystem::path folder = base.value() / kApplicationId;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    if (ec)
        return Result<std::filesystem::path>::failure("cannot create " + folder.string() + ": " +
                                                      ec.message());
    return folder / "launcher.json";
}

namespace {

// Reads the settings file at path. A file that is present but refused is
// copied to "<path>.bad" and the reason logged, so a later save cannot lose
// the player's settings; the caller then works from the defaults.
LauncherConfig read_or_keep(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file is the normal first start: defaults, with nothing logged and no copy made.
    if (!std::filesystem::exists(path, ec)) return {};
    auto bytes = read_file(path);
    if (!bytes) {
        log_line("config",
                 "cannot read " + path.string() + ": " + bytes.error() + ". The default settings are used.");
        return {};
    }
    std::string reason;
    // Checked before parsing so that the log names the encoding as the reason, not a parser
    // message.
    if (!is_valid_utf8(bytes.value())) {
        reason = "the text is not UTF-8.";
    } else {
        auto parsed = parse_launcher_config(bytes.value());
        if (parsed) return parsed.value();
        reason = parsed.error();
    }
    std::filesystem::path bad = path;
    bad += ".bad";
    // Stores the bytes exactly as read, as "launcher.json.bad" beside the original; a copy from an
    // earlier refusal is replaced.
    const Status kept = ini_write_text(bad, bytes.value());
    log_line("config",
             path.string() + " was refused: " + reason +
                 (kept ? " It is kept as " + bad.string() + "; the default settings are used."
                       : " It could not be kept (" + kept.error() + "); the default settings are used."));
    return {};
}

} // namespace

// Has no way to report failure: each problem is logged and answered with the default settings.
LauncherConfig load_config() {
    std::lock_guard lock(file_mutex());
    auto path = config_path();
    if (!path) {
        log_line("config", path.error() + " The default settings are used.");
        return {};
    }
    return read_or_keep(path.value());
}

Status save_config(const LauncherConfig& config) {
    const std::string text = write_launcher_config(config);
    // Held from the check of the old file to its replacement, so no other load or save gets in
    // between. The mutex is not recursive, which is why read_or_keep is called below and not
    // load_config, which would lock it again.
    std::lock_guard lock(file_mutex());
    auto path = config_path();
    if (!path) return Status::failure(path.error());
    (void)read_or_keep(path.value()); // keeps a refused file before it is replaced
    if (Status s = ini_write_text(path.value(), text); !s)
        return Status::failure("cannot save launcher settings: " + s.error());
    return {};
}

} // namespace tervalis
