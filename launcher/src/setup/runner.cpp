/*
 * Carries a set-up from the RomFS check to the written ini and reports how it ended. run_setup
 * opens the log, then a Run goes through the steps of either a packaged release or a source
 * checkout, skipping most work that is already in place, so a later run picks up where an earlier
 * one stopped. A step hands back nothing to go on, or an Ending that stops the run at once.
 * Progress passes through a callback that also keeps the current step on disk, and the final
 * status goes into the shared state under its mutex.
 */
#include "setup/runner.h"

#include <system_error>

#include "cpu_flavour.h"
#include "dump_check.h"
#include "file_io.h"
#include "game_ini.h"
#include "ini.h"
#include "platform/env.h"
#include "platform/tool_names.h"
#include "setup/hook_sites.h"
#include "setup/run_record.h"
#include "setup/shaders.h"
#include "setup/step_child.h"
#include "setup/steps.h"
#include "setup/tool_commands.h"
#include "setup_paths.h"
#include "text.h"

#ifndef TERVALIS_TRANSLATOR_REPO
#define TERVALIS_TRANSLATOR_REPO ""
#endif

namespace tervalis::setup {
namespace {

namespace fs = std::filesystem;
using platform::kToolNames;

// How a run ends when a step stops it; none goes on.
struct Ending {
    enum class Kind { Done, Failed, Paused } kind;
    std::string message;
};

// Turns a step's outcome into the form the step methods return: finished gives none, so the caller
// goes on; stopped becomes a pause without a message; anything else fails with the outcome's own
// message.
std::optional<Ending> from(const Outcome& o) {
    if (o.is_finished()) return std::nullopt;
    if (o.is_stopped()) return Ending{Ending::Kind::Paused, {}};
    return Ending{Ending::Kind::Failed, o.message};
}

Ending failed(std::string message) {
    return {Ending::Kind::Failed, std::move(message)};
}

std::optional<int64_t> parse_i64(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto magnitude = parse_u64(text);
    // A negative number may be one larger in magnitude than a positive one: -9223372036854775808
    // is accepted, 9223372036854775808 is not.
    if (!magnitude || *magnitude > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
    // The negation is done on the unsigned value, where wrapping is defined; negating a signed
    // INT64_MIN would overflow.
    return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

// One pass through the set-up. It holds only references, so the inputs, their layout and the
// context must outlive it, as they do in run_setup.
class Run {
  public:
    Run(const RunInputs& in, SetupContext& context) : in_(in), l_(in.layout), c_(context) {}

    Ending go() {
        if (auto e = romfs_check()) return *e;
        // Steps that run to their end return no Ending, which is read as Done here.
        const auto ended = l_.package_tools ? package_steps() : checkout_steps();
        return ended.value_or(Ending{Ending::Kind::Done, {}});
    }

  private:
    std::optional<Ending> child(const char* step, const std::string& message, const Command& command,
                                const fs::path& cwd) {
        return from(run_step_child(c_, step, message, command, cwd));
    }

    std::optional<Ending> romfs_check() {
        // None means the check is switched off, not that it failed, so the run goes on after a log
        // line.
        const auto expected = expected_romfs_files(platform::get_env("ZELK_FS_ROMFS_FILES"), l_.game_dir);
        if (!expected) {
            log_step_lines(c_, {"RomFS check off ([fs] romfs_files)"});
            return std::nullopt;
        }
        // The check has no step id of its own; its progress is shown under the first step of this
        // layout.
        const std::string step = first_step_id(l_);
        const std::string message = "Checking the game's files (RomFS)";
        report_step_progress(c_, step, 0, *expected, message);
        const RomfsCount count = count_romfs_files(l_.romfs, [&](uint64_t files) {
            // Clamped so that a folder with more files than expected never shows progress beyond
            // the total.
            report_step_progress(c_, step, std::min(files, *expected), *expected, message);
            // Returning false makes the count stop early with stopped set, which becomes a pause
            // below before the partial count can be judged as incomplete.
            return !c_.shared.cancel_requested.load();
        });
        if (count.stopped) return Ending{Ending::Kind::Paused, {}};
        const uint64_t files = count.files, bytes = count.bytes;
        const std::string romfs = slash_path(l_.romfs);
        log_step_lines(c_,
                       {"RomFS " + romfs + ": " + std::to_string(files) + " files, " + std::to_string(bytes) +
                        " bytes (complete: " + std::to_string(*expected) + " files)"});
        if (!romfs_complete(files, *expected))
            return failed(romfs_incomplete_message(romfs, files, *expected, l_.game_dir));
        return std::nullopt;
    }

    // Last step of both paths. Only the checkout path asks for the log line that tells which
    // folder the ini is in.
    std::optional<Ending> write_ini(bool log_where) {
        report_step_progress(c_, "ini", 0, 0, "Writing Tervalis.ini");
        if (const Status s = write_game_ini(l_.game_dir, l_); !s) return failed(s.error());
        if (log_where) log_step_lines(c_, {"Tervalis.ini is in " + slash_path(l_.game_dir)});
        return std::nullopt;
    }

    std::optional<Ending> checkout_steps() {
        const fs::path& repo = l_.repo;
        const std::string python = setup_python_path(l_).string();
        const uint32_t jobs = in_.jobs;
        // The uv tool is looked for only when the Python environment is not in order, so a
        // finished checkout can be set up again without it.
        if (!python_env_ok(l_)) {
            std::vector<fs::path> candidates;
            if (!kToolNames.uv_candidate.empty())
                candidates.push_back(local_app_data_path(std::string(kToolNames.uv_candidate)));
            const auto uv = find_tool({std::string(kToolNames.uv)}, candidates);
            if (!uv)
                return failed(
                    "uv was not found. Install it (winget install astral-sh.uv) and press Set up again.");
            // The environment is created only when its interpreter is missing; the packages are
            // installed in either case, which also completes an environment whose package step was
            // cut off.
            if (!is_plain_file(setup_python_path(l_)))
                if (auto e = child("python", "Creating the Python environment (tools/.venv)",
                                   uv_venv_command(uv->string()), repo))
                    return e;
            if (auto e =
                    child("python", "Installing the Python packages", uv_pip_command(uv->string()), repo))
                return e;
        }
        if (!exefs_done(l_))
            if (auto e =
                    child("exefs", "Reading the game code from your dump",
                          prepare_exefs_command(python, l_.exefs.string(), exefs_dir(l_).string()), repo))
                return e;
        // A finished recompile is not enough: hook sites that a mod has added since, or an error
        // in the mods' sites, also lead in here.
        if (!lift_done(l_) || mod_sites_error(l_) || !mods_with_new_sites(l_).empty()) {
            // Merging the sites and preparing the list come before the child starts, so a bad site
            // ends the run with its message and not after a long recompile.
            const auto sites = merge_mod_sites(l_);
            if (!sites) return failed(sites.error());
            const auto list = prepare_lift_sites(l_, sites.value());
            if (!list) return failed(list.error());
            if (auto e = child("lift", "Recompiling the game code (an hour or more the first time)",
                               lift_command(kToolNames, jobs, list->string()), repo))
                return e;
        }
        if (!textures_done(repo))
            if (auto e = child("textures", "Fetching the texture transcoder sources (astc-encoder, bc7enc)",
                               textures_command(kToolNames, powershell_path()), repo))
                return e;
        if (!exe_done(l_))
            if (auto e = child(
                    "exe", "Building " + std::string(kToolNames.game_exe),
                    exe_command(kToolNames, powershell_path(), jobs, lift_build_dir(repo).string()), repo))
                return e;
        // The harness is needed to translate shaders, so it is built when it is missing or when
        // shaders remain to be done.
        if (!is_plain_file(harness_path(l_)) || !shaders_done(l_))
            if (auto e = harness_step()) return e;
        // Called on each run that gets this far, even when shaders_done already holds.
        if (auto e = from(translate_shaders(c_, l_, jobs, repo))) return e;
        return write_ini(true);
    }

    // Does only what is lacking. With staged sources it just builds; with a source folder at hand
    // it stages and builds; with neither it clones, checks out the tested revision, stages and
    // builds. Git and the address are therefore asked for only when a clone is needed.
    std::optional<Ending> harness_step() {
        const fs::path& repo = l_.repo;
        if (!is_folder(repo / "tools" / "shaders" / "third_party" / "translator")) {
            // TRANSLATOR_DIR can point to an existing copy of the sources; if that folder exists,
            // neither clone nor checkout runs.
            const fs::path source = translator_source_dir(platform::get_env("TRANSLATOR_DIR"), repo);
            if (!is_folder(source)) {
                const auto git = find_tool({std::string(kToolNames.git)}, {});
                if (!git) return failed(git_missing_message());
                if (in_.translator_address.empty()) return failed(kNoTranslatorAddress);
                if (auto e = child("harness", "Fetching the shader translator sources",
                                   git_clone_command(git->string(), in_.translator_address, source.string()),
                                   repo))
                    return e;
                if (auto e = child("harness", "Checking out the translator's tested revision",
                                   git_checkout_command(git->string(), source.string()), repo))
                    return e;
            }
            if (auto e =
                    child("harness", "Staging the translator sources",
                          stage_translator_command(kToolNames, powershell_path(), source.string()), repo))
                return e;
        }
        return child("harness", "Building the shader translator", harness_build_command(kToolNames), repo);
    }

    std::optional<Ending> package_steps() {
        std::error_code ec;
        // A folder that already exists is no error for this call, so repeated runs pass through.
        fs::create_directories(l_.game_dir, ec);
        if (ec) return failed("cannot create " + l_.game_dir.string() + ": " + ec.message());
        const fs::path python = setup_python_path(l_);
        // A package brings its own Python, and unlike the checkout path nothing here can create
        // one, so a missing interpreter ends the run.
        if (!is_plain_file(python))
            return failed("The bundled Python is missing (" + slash_path(python) +
                          "). Extract the release zip again so tools/ is complete.");
        if (!build_up_to_date(l_)) {
            // Asked once, so that the message shown and the command run agree on the processor
            // build.
            const auto cpu = build_cpu();
            std::string message = "Recompiling the game code from your dump";
            if (cpu && *cpu == "compat") message += " (the compatible build for processors without FMA3)";
            if (auto e = child("build", message,
                               package_build_command(kToolNames, python.string(), l_.package_tools->string(),
                                                     l_.exefs.string(), l_.game_dir.string(), in_.jobs, cpu),
                               l_.game_dir))
                return e;
            // Reached only after the build child has finished; a stopped or failed build has
            // returned above.
            forget_build_check();
        }
        const Outcome shaders = translate_shaders(c_, l_, in_.jobs, l_.game_dir);
        if (shaders.is_failed()) return failed(shaders.message);
        // The checkout path reads the stop from the outcome, while here the cancel flag decides,
        // after a failure has been ruled out. A cancel that arrives just as the shaders finish
        // thus still pauses the run before the ini is written.
        if (c_.shared.cancel_requested.load()) return Ending{Ending::Kind::Paused, {}};
        return write_ini(false);
    }

    const RunInputs& in_;
    const Layout& l_;
    SetupContext& c_;
};

} // namespace

std::string translator_address() {
    return TERVALIS_TRANSLATOR_REPO;
}

// Walks the tree with its own stack instead of recursion. Symbolic links are neither counted nor
// followed, so a link back to a parent folder cannot make the walk endless. An empty keep_going
// means the count cannot be stopped.
RomfsCount count_romfs_files(const fs::path& romfs, const std::function<bool(uint64_t)>& keep_going) {
    RomfsCount count;
    uint64_t entries = 0;
    std::vector<fs::path> stack{romfs};
    while (!stack.empty()) {
        // Moved out as a value, because push_back in the loop may reallocate the stack and would
        // leave a reference dangling.
        const fs::path folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // A folder that cannot be opened or read further ends only its own loop; the walk goes on
        // with the rest of the stack and the count comes out lower.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            const auto status = it->symlink_status(type_ec);
            if (!type_ec && !fs::is_symlink(status)) {
                if (fs::is_directory(status)) {
                    stack.push_back(it->path());
                } else {
                    ++count.files;
                    std::error_code size_ec;
                    const auto size = it->file_size(size_ec);
                    // A file whose size cannot be read still counts as a file and just adds no
                    // bytes.
                    if (!size_ec) count.bytes += size;
                }
            }
            // Folders and links count as entries too, so the pace does not depend on how many
            // files there are. A tree of 5000 entries asks keep_going once, at 4096; a smaller
            // tree than that never asks.
            if (++entries % 4096 == 0 && keep_going && !keep_going(count.files)) {
                count.stopped = true;
                return count;
            }
        }
    }
    return count;
}

bool romfs_complete(uint64_t files, uint64_t expected) {
    // Five per cent may be missing. The division rounds down: 1000 expected files need 950, and 10
    // need 9.
    return files >= expected * 95 / 100;
}

std::string romfs_incomplete_message(const std::string& romfs, uint64_t files, uint64_t expected,
                                     const fs::path& game_dir) {
    return "The game's files are incomplete: the RomFS folder " + romfs + " holds " + std::to_string(files) +
           " of the " + std::to_string(expected) +
           " files of this version's complete RomFS. Use the romfs of the update (updates/<version>/romfs, "
           "with the base game's files merged in), "
           "not the base game's, and make sure the dump or copy finished; then run Set up again. (To skip "
           "this check, set [fs] romfs_files = 0 in " +
           slash_path(game_dir / "Tervalis.ini") + ".)";
}

// The environment value wins over the ini, and the ini over the built-in count. None tells
// romfs_check to skip the check.
std::optional<uint64_t> expected_romfs_files(const std::optional<std::string>& env_value,
                                             const fs::path& game_dir) {
    std::optional<std::string> text = env_value;
    if (!text) {
        if (const auto doc = ini_read_file(game_ini_path(game_dir)))
            text = ini_get(*doc, "fs", "romfs_files");
        if (!text) return kRomfsFiles;
    }
    const auto n = parse_i64(*text);
    // Zero, a negative number and text that is no number all switch the check off. Such a value in
    // the environment does so without the ini being read.
    if (!n || *n < 1) return std::nullopt;
    return static_cast<uint64_t>(*n);
}

fs::path translator_source_dir(const std::optional<std::string>& env_value, const fs::path& repo) {
    // An empty value names no folder: it counts as unset.
    if (env_value && !env_value->empty()) return fs::path(*env_value);
    return repo / "work" / "refs" / "translator";
}

// Prefers pwsh, found by name or at its usual place; otherwise the plain name of the older shell
// is returned without looking for it.
std::string powershell_path() {
    if (const auto found =
            find_tool({std::string(kToolNames.pwsh)}, {fs::path(std::string(kToolNames.pwsh_candidate))}))
        return found->string();
    return std::string(kToolNames.powershell);
}

std::string git_missing_message() {
    return "Git was not found; it is needed once to fetch the shader translator's sources.";
}

SetupStatus run_setup(const RunInputs& in) {
    const Layout& l = in.layout;
    // The step that begins is kept on disk until the run ends, for the next start to tell
    // when the run never ended.
    const fs::path record = run_record_path(l);
    // Must be read before the run reports its first step, since that overwrites what the last run
    // left.
    const std::optional<std::string> cut = recorded_step(record);
    std::string recorded;
    const StatusCallback on_status = [&](const SetupStatus& s) {
        // Progress reports repeat the same step many times, so the record is written only when the
        // step changes. A status without a step leaves the record alone.
        if (!s.step.empty() && s.step != recorded) record_step(record, recorded = s.step);
        if (in.on_status) in.on_status(s);
    };
    SetupContext context(setup_log_path(l), in.shared, on_status, in.on_log);
    {
        // The folder of setup.log: the work folder of a checkout, the game folder of a package
        // (which a first run has yet to make). Nothing else: a package has no work folder.
        std::error_code ec;
        fs::create_directories(context.log_path.parent_path(), ec);
        // Append mode keeps the log of earlier runs, so the line about a cut-off run follows the
        // lines of that run.
        auto file = std::make_unique<std::ofstream>(context.log_path, std::ios::binary | std::ios::app);
        // If the log cannot be opened, the context gets no file and the set-up still runs.
        if (*file) context.log_file = std::move(file);
    }
    if (cut) log_step_lines(context, {cut_off_log_line(step_title(l, *cut))});
    log_step_lines(context,
                   {"--- setup: dump exefs " + slash_path(l.exefs) + ", romfs " + slash_path(l.romfs)});
    Run run(in, context);
    const Ending ending = run.go();
    // A pause leaves its step recorded: the set-up did not finish, and says so at the next start.
    if (ending.kind != Ending::Kind::Paused) clear_record(record);
    SetupStatus final_status;
    switch (ending.kind) {
    case Ending::Kind::Done:
        final_status = {"done", "", 0, 0, kSetupFinished};
        break;
    case Ending::Kind::Failed:
        // Only a failure adds a closing log line here; all three final statuses leave the step
        // empty.
        log_step_lines(context, {"error: " + ending.message});
        final_status = {"error", "", 0, 0, ending.message};
        break;
    case Ending::Kind::Paused:
        final_status = {"cancelled", "", 0, 0, kSetupPaused};
        break;
    }
    {
        // Other threads may read the shared status, so it is replaced under the mutex. This
        // happens after the record is cleared.
        std::lock_guard lock(in.shared.status_mutex);
        in.shared.status = final_status;
    }
    return final_status;
}

// Convenience form that fills in the translator address fixed at build time; the other overload
// lets a caller choose it.
SetupStatus run_setup(Shared& shared, const Layout& layout, uint32_t jobs, StatusCallback on_status,
                      LogCallback on_log) {
    return run_setup(
        RunInputs{shared, layout, jobs, std::move(on_status), std::move(on_log), translator_address()});
}

void setup_thread(const EventHub& hub, const Layout& layout, Shared& shared, uint32_t jobs) {
    // The callbacks hold hub by reference, so it must live until this function returns.
    const SetupStatus final_status = run_setup(
        shared, layout, jobs, [&hub](const SetupStatus& s) { emit_setup_status(hub, s); },
        [&hub](const std::vector<std::string>& lines) { emit_setup_log(hub, lines); });
    // run_setup does not pass the final status to on_status, so without this call listeners would
    // never hear how the run ended.
    emit_setup_status(hub, final_status);
}

} // namespace tervalis::setup
