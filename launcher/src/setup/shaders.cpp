/*
 * Checks whether the game's shaders are translated for the current settings and, where they are
 * not, drives extraction, translation and the lighting edit as child tools. Control runs through
 * translate_shaders; the other functions supply its paths, commands and records. A record is a
 * small JSON file compared with values built afresh, so a changed input makes the work due again.
 * Extraction and translation drop their old record before the tool runs and write a new one only
 * after it succeeded, which lets an interrupted run pick up at the unfinished stage.
 */
#include "setup/shaders.h"

#include <chrono>
#include <system_error>

#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "ini.h"
#include "platform/env.h"
#include "setup/tool_commands.h"
#include "setup_paths.h"
#include "text.h"

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;

bool package_mode(const Layout& l) {
    return l.package_tools.has_value();
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

// The corpus, the edited folder and the translation's setup.json sit beside the SPIR-V folder, so
// their paths are derived from its parent.
fs::path shader_dir(const Layout& l) {
    return spirv_dir(l).parent_path();
}
fs::path shader_setup_path(const Layout& l) {
    return shader_dir(l) / "setup.json";
}
fs::path corpus_dir(const Layout& l) {
    return shader_dir(l) / "corpus";
}
fs::path edited_dir(const Layout& l) {
    return spirv_dir(l).parent_path() / "edited";
}
// A second setup.json, separate from the translation's: the edit can be due while the translation
// is current.
fs::path edit_stamp_path(const Layout& l) {
    return edited_dir(l) / "setup.json";
}

fs::path extract_corpus_script(const Layout& l) {
    return package_mode(l) ? *l.package_tools / "shaders" / "extract_corpus.py"
                           : l.repo / "tools" / "shaders" / "ampere" / "extract_corpus.py";
}

fs::path lighting_edit_script(const Layout& l) {
    return package_mode(l) ? *l.package_tools / "shaders" / "lighting_edit.py"
                           : l.repo / "tools" / "shaders" / "lighting_edit.py";
}

// An unreadable file gives an empty stamp instead of an error, and two empty stamps compare equal.
// Times are floored to whole seconds and those before 1970 count as 0, so a 4096-byte file dated
// 1969 gives "4096:0".
std::string file_stamp(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return "";
    const auto time = fs::last_write_time(path, ec);
    if (ec) return "";
    const auto since = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time))
                           .time_since_epoch()
                           .count();
    return std::to_string(size) + ":" + std::to_string(since < 0 ? 0 : since);
}

// A missing INI file is treated as an empty one, and a missing key or any word other than the four
// below means off.
bool intel_shaders_wanted(const fs::path& game_dir) {
    const auto text = read_file(game_ini_path(game_dir));
    const auto value = ini_get(ini_parse(text ? text.value() : std::string()), "setup", "intel_shaders");
    if (!value) return false;
    const std::string v = fold_ascii(trim(*value));
    return v == "1" || v == "on" || v == "yes" || v == "true";
}

uint64_t count_crashed(std::string_view results) {
    uint64_t crashed = 0;
    size_t start = results.find('\n'); // the header line is skipped
    while (start != std::string_view::npos && start < results.size()) {
        ++start;
        size_t end = results.find('\n', start);
        std::string_view line =
            results.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Lets files with CRLF line ends match too: "crash\r" would not equal "crash".
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Moves past four tabs to reach the fifth field. For "a\tb\tc\td\tcrash" the position goes
        // 2, 4, 6, 8 and the field is "crash"; a line with fewer than four tabs ends at npos and
        // is not counted.
        size_t field = 0, at = 0;
        for (; field < 4 && at != std::string_view::npos; ++field) {
            at = line.find('\t', at);
            if (at != std::string_view::npos) ++at;
        }
        if (at != std::string_view::npos) {
            const std::string_view fifth = line.substr(at, line.find('\t', at) - at);
            if (fifth == "crash") ++crashed;
        }
        start = end;
    }
    return crashed;
}

// Everything the extraction depends on. The script and the main file are stamped, so a change to
// either makes a kept corpus stale; the RomFS is compared by path alone.
record corpus_record(const Layout& l) {
    return {{"exefs", slash_path(exefs_dir(l))},
            {"extractor", file_stamp(extract_corpus_script(l))},
            {"main", file_stamp(exefs_dir(l) / "main")},
            {"romfs", slash_path(l.romfs)},
            {"translator_version", kTranslatorVersion}};
}

// The crash count is stored for information: shaders_done does not look at it, so a translation
// that left shaders out still counts as complete.
record shader_record(const Layout& l, uint64_t crashed, bool intel) {
    return {{"complete", true},
            {"crashed", crashed},
            {"intel_shaders", intel},
            {"romfs", slash_path(l.romfs)},
            {"translator_version", kTranslatorVersion}};
}

// Stamping results.tsv ties the edit to one translation: a new translation changes the stamp and
// makes the edit due again. A missing script is stamped as "", so the edit becomes due once the
// script appears.
record edit_stamp_expected(const Layout& l) {
    return {{"shaders", file_stamp(spirv_dir(l) / "results.tsv")},
            {"tool", file_stamp(lighting_edit_script(l))}};
}

Command translator_command(const Layout& l, bool intel, uint32_t jobs) {
    const bool package = package_mode(l);
    // A package run always sets this; otherwise it is set only when VULKAN_SDK is unset and the
    // spirv-val tool is not on PATH.
    const bool no_val =
        package || (!platform::get_env("VULKAN_SDK") && !find_on_path(platform::kToolNames.spirv_val));
    return translator_command_for(platform::kToolNames, package, harness_path(l).string(),
                                  corpus_dir(l).string(), spirv_dir(l).string(), jobs, intel, no_val);
}

// Every field is checked for presence and type before it is read, so a damaged or older record
// means "not done" rather than an exception.
bool shaders_done(const Layout& l) {
    if (!is_plain_file(spirv_dir(l) / "results.tsv")) return false;
    const auto r = read_record(shader_setup_path(l));
    if (!r || !r->is_object()) return false;
    const auto get = [&](const char* key) -> const record* {
        const auto it = r->find(key);
        return it == r->end() ? nullptr : &*it;
    };
    const record* complete = get("complete");
    const record* version = get("translator_version");
    const record* romfs = get("romfs");
    const record* intel = get("intel_shaders");
    if (!complete || !complete->is_boolean() || !complete->get<bool>()) return false;
    if (!version || !version->is_number_unsigned() || version->get<uint64_t>() != kTranslatorVersion)
        return false;
    if (!romfs || !romfs->is_string() || romfs->get<std::string>() != slash_path(l.romfs)) return false;
    // A record without the key counts as off. Switching the setting in either direction therefore
    // makes the translation due again.
    const bool recorded_intel = intel && intel->is_boolean() && intel->get<bool>();
    return recorded_intel == intel_shaders_wanted(l.game_dir);
}

bool lighting_edit_done(const Layout& l) {
    const auto r = read_record(edit_stamp_path(l));
    return r && same_record(*r, edit_stamp_expected(l));
}

// Finished can also mean that the lighting edit failed or was skipped; only a cancel, a failed
// extraction or translation, a missing translator or an unwritable record ends the step early.
Outcome translate_shaders(SetupContext& context, const Layout& l, uint32_t jobs, const fs::path& cwd) {
    const std::string step = "shaders";
    const std::string python = setup_python_path(l).string();
    std::error_code ec;
    if (!shaders_done(l)) {
        if (!is_plain_file(harness_path(l)))
            return Outcome::failed("The shader translator is missing (" + slash_path(harness_path(l)) + ").");
        // From here until the new record is written, an interrupted run must not be taken for a
        // finished one.
        fs::remove(shader_setup_path(l), ec);
        const fs::path corpus = corpus_dir(l);
        const record wanted = corpus_record(l);
        const auto found = read_record(corpus / "setup-corpus.json");
        // A corpus is left over when an earlier run extracted it but did not complete the
        // translation; reusing it saves the extraction.
        if (found && found->is_object() && same_record(*found, wanted) &&
            is_plain_file(corpus / "unique.tsv")) {
            log_step_lines(context, {"Reusing the shaders found earlier in " + slash_path(corpus)});
        } else {
            fs::remove(corpus / "setup-corpus.json", ec);
            const Outcome extracted =
                run_step_child(context, step, "Finding the shaders in your romfs",
                               extract_command(python, extract_corpus_script(l).string(), l.romfs.string(),
                                               (exefs_dir(l) / "main").string(), exefs_dir(l).string(),
                                               corpus.string(), jobs),
                               cwd);
            if (!extracted.is_finished()) return extracted;
            if (const Status w = write_record(corpus / "setup-corpus.json", wanted); !w)
                return Outcome::failed(w.error());
        }
        const bool intel = intel_shaders_wanted(l.game_dir);
        if (intel)
            log_step_lines(
                context,
                {"[setup] intel_shaders is on: the shaders are translated with 64-bit floats lowered to "
                 "32-bit and no barriers in divergent branches (for Intel GPUs)."});
        Outcome translated = run_step_child(context, step, "Translating the shaders to SPIR-V",
                                            translator_command(l, intel, jobs), cwd);
        // A cancel must not lead into the retry below, which is meant for failures alone.
        if (translated.is_stopped()) return translated;
        if (translated.is_failed()) {
            // A failure message may hold several lines, since "@error" texts can carry line feeds;
            // the first is enough inside this sentence.
            log_step_lines(context, {"The shader translation failed (" + first_line(translated.message) +
                                     "); trying again with one job, from where it stopped."});
            translated =
                run_step_child(context, step, "Translating the shaders to SPIR-V (again, one at a time)",
                               translator_command(l, intel, 1), cwd);
            if (!translated.is_finished()) return translated;
        }
        const fs::path results = spirv_dir(l) / "results.tsv";
        const auto text = read_file(results);
        const uint64_t crashed = count_crashed(text ? text.value() : std::string());
        if (crashed > 0)
            log_step_lines(context,
                           {std::to_string(crashed) +
                            " shaders crashed the translator and were left out; the game draws without them "
                            "(status \"crash\" in " +
                            slash_path(results) + ")."});
        // Written before the corpus is deleted: if the write fails, the next run still finds the
        // corpus and need not extract again.
        if (const Status w = write_record(shader_setup_path(l), shader_record(l, crashed, intel)); !w)
            return Outcome::failed(w.error());
        // The corpus is only an intermediate result. A later translation, for example after the
        // Intel setting changed, extracts it anew.
        fs::remove_all(corpus, ec);
    }
    // Tested after the translation because the expected stamp reads results.tsv, which may just
    // have been rewritten.
    if (lighting_edit_done(l)) return Outcome::finished();
    const fs::path script = lighting_edit_script(l);
    if (is_plain_file(script)) {
        const Outcome edited = run_step_child(
            context, step, "Editing the lighting shader",
            edit_command(python, script.string(), spirv_dir(l).string(), edited_dir(l).string()), cwd);
        if (edited.is_stopped()) return edited;
        // The edit is optional, so its failure is logged and the step goes on to write the stamp;
        // the edit is then not tried again until results.tsv or the script changes.
        if (edited.is_failed())
            log_step_lines(context, {"Lighting shader edit: the tool did not finish (" +
                                     first_line(edited.message) + "). The game uses the translated shader."});
    } else {
        log_step_lines(context,
                       {"Lighting shader edit: " + slash_path(script) + " is missing, nothing was changed."});
    }
    // The edit tool may not have run at all, so the folder for the stamp may not exist yet.
    fs::create_directories(edited_dir(l), ec);
    if (const Status w = write_record(edit_stamp_path(l), edit_stamp_expected(l)); !w)
        return Outcome::failed(w.error());
    return Outcome::finished();
}

} // namespace tervalis::setup
