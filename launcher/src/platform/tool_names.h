// Names and folders of the set-up's tools that differ between operating
// systems, in one table. Each row is a path relative to the folder the set-up
// functions join it to; "/" separates the components.
#pragma once

#include <string_view>

namespace tervalis::platform {

struct ToolNames {
  std::string_view game_exe;            // the built game executable
  std::string_view venv_python;         // Python of the checkout's environment, under tools/.venv
  std::string_view package_python;      // Python of a release package, under its tools folder
  std::string_view checkout_harness;    // shader harness build output in a checkout, under tools/shaders/build
  std::string_view package_harness;     // shader harness of a release package, under its tools folder
  std::string_view lifted_lib_prefix;   // recompiled module library: prefix + module + suffix
  std::string_view lifted_lib_suffix;
  const char* local_app_data_env;       // per-user local data folder
  const char* program_files_env;        // installed programs (none: the default only)
  std::string_view program_files_default;
};

inline constexpr ToolNames kWindowsToolNames = {
    "Tervalis.exe",
    "Scripts/python.exe",
    "python/python.exe",
    "bin/Release/net10.0/spirv_harness.dll",
    "spirv_harness/spirv_harness.exe",
    "qorn_",
    ".lib",
    "LOCALAPPDATA",
    "ProgramFiles",
    "C:\\Program Files",
};

inline constexpr ToolNames kPosixToolNames = {
    "Tervalis",
    "bin/python",
    "python/bin/python3",
    "bin/Release/net10.0/spirv_harness.dll",
    "spirv_harness/spirv_harness",
    "libqorn_",
    ".a",
    "XDG_DATA_HOME",
    nullptr,
    "/usr/local",
};

#ifdef _WIN32
inline constexpr const ToolNames& kToolNames = kWindowsToolNames;
#else
inline constexpr const ToolNames& kToolNames = kPosixToolNames;
#endif

}  // namespace tervalis::platform
