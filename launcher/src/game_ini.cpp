/*
 * Keeps Tervalis.ini in the game folder in step with the launcher's paths while leaving the
 * player's other settings alone. write_game_ini first makes sure that each path can be stored,
 * then finds the file, taking over an old qorn.ini if needed. It sets the managed keys that
 * differ, fills in a missing save folder and, for a new file, adds the start values. The file is
 * written only when something changed. The mods folder and the locale files are prepared on the
 * way.
 */
#include "game_ini.h"

#include <algorithm>
#include <system_error>

#include "dump_check.h"
#include "file_io.h"
#include "ini.h"
#include "layout.h"
#include "log.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis {
namespace {

namespace fs = std::filesystem;

struct StartValue {
    const char* section;
    const char* key;
    const char* value;
};

// Written only into a new file, so later choices of the player are not reset.
constexpr StartValue kStartValues[] = {
    {"log", "path", "Tervalis.log"}, {"log", "level", "info"}, {"boot", "gfx", "window"},
    {"dlss", "upscaler", "taau"},    {"qorn", "fps60", "0"},   {"qorn", "output", "console"},
};

// Does not follow links: a link whose target is gone still counts as present.
bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec && fs::exists(fs::symlink_status(p, ec));
}

std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// The package's files are copied before the repository's and existing targets are skipped. So the
// package wins where both have a name, and a file already in the game folder is kept.
void copy_locale_files(const fs::path& game_dir, const Layout& layout) {
    std::vector<fs::path> sources;
    if (layout.package_tools) sources.push_back(layout.package_tools->parent_path() / "locales");
    sources.push_back(layout.repo / "locales");
    const fs::path target = game_dir / "locales";
    for (const fs::path& source : sources) {
        std::error_code ec;
        fs::directory_iterator it(source, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path from = it->path();
            if (fold_ascii(from.extension().string()) != ".ini" || !is_plain_file(from)) continue;
            const fs::path to = target / from.filename();
            std::error_code exists_ec;
            if (fs::exists(fs::symlink_status(to, exists_ec))) continue;
            std::error_code ignored;
            // Made only once there is a file to copy, so no empty locales folder appears. A
            // failure here shows up as a copy error below.
            fs::create_directories(target, ignored);
            std::error_code copy_ec;
            fs::copy_file(from, to, fs::copy_options::none, copy_ec);
            if (copy_ec)
                log_line("locales",
                         "could not copy " + from.string() + " to " + to.string() + ": " + copy_ec.message());
        }
    }
}

} // namespace

// Looking up the path can also create the file: when Tervalis.ini is missing, the text of a
// readable qorn.ini is written under the new name, with its log name changed to match. An existing
// Tervalis.ini wins.
fs::path game_ini_path(const fs::path& game_dir) {
    const fs::path path = game_dir / "Tervalis.ini";
    if (metadata_readable(path)) return path;
    auto old = read_file(game_dir / "qorn.ini");
    if (!old || !is_valid_utf8(old.value())) return path;
    const std::string text = replace_all(old.value(), "qorn.log", "Tervalis.log");
    Status moved = ini_write_text(path, text);
    if (!moved) moved = ini_write_text(path, text); // one retry: a virus scanner may hold the file briefly
    // A failed move is only logged. The path is still returned, and write_game_ini then treats the
    // file as new.
    if (!moved) log_line("ini", "qorn.ini was not moved to Tervalis.ini: " + moved.error());
    return path;
}

// These keys belong to the launcher: write_game_ini replaces other values in them. An empty value
// counts too, so without add-on content an earlier aoc dir is cleared.
std::vector<ManagedKey> managed_ini_paths(const Layout& layout) {
    return {
        {"fs", "exefs", slash_path(exefs_dir(layout))},
        {"fs", "main", ""},
        {"fs", "romfs", slash_path(layout.romfs)},
        {"fs", "mods", slash_path(game_path(layout, {"mods"}))},
        {"aoc", "dir", layout.dlc ? slash_path(*layout.dlc) : std::string()},
        {"nvn", "shader_cache", slash_path(spirv_dir(layout))},
        {"nvn", "bc7_cache", slash_path(bc7_cache_dir(layout))},
    };
}

std::optional<std::string> ini_paths_problem(const Layout& layout) {
    // A bare prefix is not enough: "/a/games/x" starts with "/a/game", but the next character is
    // "s" and not "/", so it lies outside. A root that ends in "/" already has its separator.
    const auto under = [](const std::string& value, const fs::path& folder) {
        const std::string root = slash_path(folder);
        return !root.empty() && value.starts_with(root) &&
               (value.size() == root.size() || value[root.size()] == '/' || root.back() == '/');
    };
    // Stops at the first path that cannot be stored; the advice depends on which setting the path
    // comes from.
    for (const ManagedKey& m : managed_ini_paths(layout)) {
        if (ini_value_storable(m.value)) continue;
        const bool line_break = m.value.find_first_of("\r\n") != std::string::npos;
        // The reader has no escapes: a double quote ends a quoted value, and
        // " ;", " #" or an edge blank need one.
        const std::string what = line_break
                                     ? "a line break"
                                     : "a double quote (\") together with \";\", \"#\" or a blank at its end";
        const std::string avoid = line_break ? "no line break" : "no double quote";
        std::string folder, advice;
        // The game folder is tested before the repository, so a path inside both gets the advice
        // about the Run folder.
        if (under(m.value, layout.game_dir)) {
            folder = slash_path(layout.game_dir);
            advice = layout.package_tools && layout.package_tools->parent_path() == layout.game_dir
                         ? "Extract the release package into a folder whose path has " + avoid +
                               ", or choose such a Run folder in Settings, Launcher."
                         : "Choose a Run folder whose path has " + avoid + " in Settings, Launcher.";
        } else if (!layout.package_tools && under(m.value, layout.repo)) {
            folder = slash_path(layout.repo);
            advice = "Choose a repository folder whose path has " + avoid + " in Settings, Launcher.";
        } else {
            // Neither folder holds the path, so it is treated as the place of the player's game
            // files.
            folder = m.value;
            advice = "Move your game files to a folder whose path has " + avoid + ", then choose them again.";
        }
        // A line break is shown as \n: the sentence stays one line.
        folder = replace_all(replace_all(folder, "\n", "\\n"), "\r", "\\r");
        return "The folder " + folder + " cannot be used: its path holds " + what +
               ", which Tervalis.ini cannot store. " + advice;
    }
    return std::nullopt;
}

Status write_game_ini(const fs::path& game_dir, const Layout& layout) {
    // Comes before any change, so a path that cannot be stored leaves files and folders as they
    // were.
    if (const auto problem = ini_paths_problem(layout)) return Status::failure(*problem);
    const fs::path path = game_ini_path(game_dir);
    // Must follow game_ini_path: a file just taken over from qorn.ini is then not new and does not
    // get the start values.
    const bool is_new = !metadata_readable(path);
    auto read = ini_read_file(path);
    IniDoc doc = read ? std::move(*read) : ini_parse(kGameIniHeader);
    bool changed = is_new;

    std::error_code ignored;
    fs::create_directories(game_dir / "mods", ignored);
    copy_locale_files(game_dir, layout);

    // Every value can be stored (checked above); a failure here still fails
    // the whole write rather than storing a wrong path.
    for (const ManagedKey& m : managed_ini_paths(layout)) {
        // Slashes are evened out for the comparison only, so "C:\game\mods" equals "C:/game/mods"
        // and causes no rewrite. A missing key reads as empty, so a managed key with an empty
        // value is not added.
        const std::string current = slashed(ini_get(doc, m.section, m.key).value_or(""));
        if (current == m.value) continue;
        if (Status s = ini_set(doc, m.section, m.key, m.value); !s) return s;
        changed = true;
    }
    const auto save_dir = ini_get(doc, "fs", "save_dir");
    // A save folder the player has set is kept; only a missing or blank one becomes "save".
    if (!save_dir || trim(*save_dir).empty()) {
        fs::create_directories(game_dir / "save", ignored);
        (void)ini_set(doc, "fs", "save_dir", "save");
        changed = true;
    }
    if (is_new)
        for (const StartValue& v : kStartValues)
            (void)ini_set(doc, v.section, v.key, v.value);

    // An unchanged file is not written again.
    if (!changed) return {};
    return ini_write_text(path, ini_render(doc));
}

} // namespace tervalis
