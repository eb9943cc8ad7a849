// The command lines of the set-up's outside tools. Each builder takes the
// tool table and the paths as the system writes them, so the lines can be
// built for either system.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tool_names.h"
#include "setup/step_child.h"

namespace tervalis::setup {

using platform::ToolNames;

inline constexpr const char* kTranslatorRevision = "a82350bb774f70fcbd41c9987bf67a3775409963";
inline constexpr const char* kImportCheck = "import dwix, lz4, capstone, unicorn, elftools, zstandard";

// Joins with the table's separator (no doubled separator after a trailing one).
std::string join_tool_path(const ToolNames& t, std::string base,
                           std::initializer_list<std::string_view> parts);

Command python_import_check(const std::string& python);
Command uv_venv_command(const std::string& uv);
Command uv_pip_command(const std::string& uv);
Command prepare_exefs_command(const std::string& python, const std::string& dump_exefs,
                              const std::string& out);
Command lift_command(const ToolNames& t, uint32_t jobs, const std::string& sites);
Command textures_command(const ToolNames& t, const std::string& powershell);
Command exe_command(const ToolNames& t, const std::string& powershell, uint32_t jobs,
                    const std::string& lib_dir);
Command git_clone_command(const std::string& git, const std::string& address, const std::string& source);
Command git_checkout_command(const std::string& git, const std::string& source);
Command stage_translator_command(const ToolNames& t, const std::string& powershell,
                                 const std::string& source);
Command harness_build_command(const ToolNames& t);
Command package_build_command(const ToolNames& t, const std::string& python, const std::string& tools,
                              const std::string& dump_exefs, const std::string& game, uint32_t jobs,
                              const std::optional<std::string>& cpu);
Command package_check_command(const ToolNames& t, const std::string& python, const std::string& tools,
                              const std::string& game, const std::optional<std::string>& cpu);
Command extract_command(const std::string& python, const std::string& script, const std::string& romfs,
                        const std::string& main, const std::string& exefs, const std::string& corpus,
                        uint32_t jobs);
// `harness` runs under dotnet in a checkout and by itself in a package.
Command translator_command_for(const ToolNames& t, bool package, const std::string& harness,
                               const std::string& corpus, const std::string& spirv, uint32_t jobs, bool intel,
                               bool no_val);
Command edit_command(const std::string& python, const std::string& script, const std::string& spirv,
                     const std::string& edited);

} // namespace tervalis::setup
