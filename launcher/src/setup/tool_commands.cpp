/*
 * Builds the command line of each outside tool as a program, its arguments and a list of name and
 * value pairs, and starts nothing itself. Differences between systems come from the ToolNames
 * table, so script names, shell and separator are not fixed here. Several arguments, such as
 * tools/.venv, are relative and depend on the working directory the command is run in. Some
 * commands build on others: the environment must exist before packages go into it, and the clone
 * before its checkout.
 */
#include "setup/tool_commands.h"

namespace tervalis::setup {

std::string join_tool_path(const ToolNames& t, std::string base,
                           std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
        // With '\' as separator, "C:\t" plus "build" and "x.py" gives "C:\t\build\x.py". An empty
        // base gets no leading separator, so the result stays relative.
        if (!base.empty() && base.back() != t.path_separator) base += t.path_separator;
        base += p;
    }
    return base;
}

// -I isolates Python from PYTHON* variables and the user's own site-packages, so a package
// installed only there cannot make the check pass. All modules are in one import statement, so one
// missing module fails it.
Command python_import_check(const std::string& python) {
    return {python, {"-I", "-c", kImportCheck}, {}};
}

// Creates the folder in which setup_python_path looks for a checkout's interpreter; the two must
// agree.
Command uv_venv_command(const std::string& uv) {
    return {uv, {"venv", "tools/.venv", "--python", "3.13"}, {}};
}

// --python points uv at the environment made by uv_venv_command, which has to run first.
Command uv_pip_command(const std::string& uv) {
    return {uv, {"pip", "install", "--python", "tools/.venv", "-r", "recomp/requirements.txt"}, {}};
}

Command prepare_exefs_command(const std::string& python, const std::string& dump_exefs,
                              const std::string& out) {
    return {python, {"-I", "tools/nso/prepare_exefs.py", "--exefs", dump_exefs, "--out", out}, {}};
}

Command lift_command(const ToolNames& t, uint32_t jobs, const std::string& sites) {
    Command c{std::string(t.script_shell), {}, {{"NX_JOBS", std::to_string(jobs)}, {"QORN_SITES", sites}}};
    // Unused slots of the table are empty and skipped, since an empty string would reach the shell
    // as a real argument.
    for (std::string_view a : t.script_shell_args)
        if (!a.empty()) c.args.emplace_back(a);
    c.args.emplace_back(t.build_game_script);
    c.args.emplace_back("qorn");
    return c;
}

namespace {
// PowerShell hands everything after the -File script to the script itself, so its own options must
// stand before it. exe_command and stage_translator_command rely on this when they append
// arguments at the end.
Command powershell_file(const std::string& powershell, std::string_view script) {
    return {powershell, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", std::string(script)}, {}};
}
} // namespace

Command textures_command(const ToolNames& t, const std::string& powershell) {
    return powershell_file(powershell, t.fetch_textures_script);
}

Command exe_command(const ToolNames& t, const std::string& powershell, uint32_t jobs,
                    const std::string& lib_dir) {
    Command c = powershell_file(powershell, t.build_exe_script);
    c.args.insert(c.args.end(), {"-Jobs", std::to_string(jobs), "-LibDir", lib_dir});
    return c;
}

// blob:none leaves file contents out of the clone, and --no-checkout keeps git from fetching them
// for the default branch; git_checkout_command then brings in those of the pinned revision.
Command git_clone_command(const std::string& git, const std::string& address, const std::string& source) {
    return {git, {"clone", "--filter=blob:none", "--no-checkout", address, source}, {}};
}

Command git_checkout_command(const std::string& git, const std::string& source) {
    return {git, {"-C", source, "checkout", kTranslatorRevision}, {}};
}

Command stage_translator_command(const ToolNames& t, const std::string& powershell,
                                 const std::string& source) {
    Command c = powershell_file(powershell, t.setup_translator_script);
    c.args.push_back(source);
    return c;
}

Command harness_build_command(const ToolNames& t) {
    return {std::string(t.dotnet), {"build", std::string(t.harness_project), "-c", "Release"}, {}};
}

Command package_build_command(const ToolNames& t, const std::string& python, const std::string& tools,
                              const std::string& dump_exefs, const std::string& game, uint32_t jobs,
                              const std::optional<std::string>& cpu) {
    Command c{python,
              {"-I", join_tool_path(t, tools, {"build", "qorn_build.py"}), "--exefs", dump_exefs, "--game",
               game, "--jobs", std::to_string(jobs)},
              {}};
    // Without a value the option is left out altogether, which leaves the choice to the script.
    if (cpu) c.args.insert(c.args.end(), {"--cpu", *cpu});
    return c;
}

// Calls the same script as package_build_command, but with --check and without dump folder or job
// count. build_up_to_date takes its answer from this command.
Command package_check_command(const ToolNames& t, const std::string& python, const std::string& tools,
                              const std::string& game, const std::optional<std::string>& cpu) {
    Command c{
        python, {"-I", join_tool_path(t, tools, {"build", "qorn_build.py"}), "--check", "--game", game}, {}};
    if (cpu) c.args.insert(c.args.end(), {"--cpu", *cpu});
    return c;
}

Command extract_command(const std::string& python, const std::string& script, const std::string& romfs,
                        const std::string& main, const std::string& exefs, const std::string& corpus,
                        uint32_t jobs) {
    // At most eight jobs: 16 becomes 8, 4 stays 4.
    return {python,
            {"-I", script, "--romfs", romfs, "--main", main, "--exefs", exefs, "--out", corpus, "--jobs",
             std::to_string(jobs < 8 ? jobs : 8), "--progress"},
            {}};
}

Command translator_command_for(const ToolNames& t, bool package, const std::string& harness,
                               const std::string& corpus, const std::string& spirv, uint32_t jobs, bool intel,
                               bool no_val) {
    Command c;
    if (package) {
        c.program = harness;
    } else {
        c.program = std::string(t.dotnet);
        // dotnet takes the program to run as its first argument, so the harness has to precede
        // --batch; what follows is the same in both layouts.
        c.args.push_back(harness);
    }
    c.args.insert(c.args.end(), {"--batch", corpus, "--out", spirv, "--jobs", std::to_string(jobs)});
    if (intel) c.args.insert(c.args.end(), {"--no-float64", "--no-divergent-barriers"});
    if (no_val) c.args.emplace_back("--no-val");
    return c;
}

Command edit_command(const std::string& python, const std::string& script, const std::string& spirv,
                     const std::string& edited) {
    return {python, {"-I", script, "--spirv", spirv, "--out", edited}, {}};
}

} // namespace tervalis::setup
