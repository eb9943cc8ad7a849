// Names and folders of the set-up's tools that differ between operating
// systems, in one table: the files the set-up makes or looks for, and every
// program and script it runs or checks. Command builders take the table as a
// parameter, so the Windows command lines can be built and checked anywhere.
// Relative folder rows use "/" between components; script arguments are
// written as the system's shell expects them.
#pragma once

#include <array>
#include <string_view>

namespace tervalis::platform {

// Where a tool-check candidate lies: the variable's value (or `fallback` when
// it is unset; an empty fallback never matches) joined with `rel`.
struct ToolCandidate {
    const char* env;
    std::string_view fallback;
    std::string_view rel;
};

// One row of the Set up screen's tool check. An empty `program` means the
// tool has no program of that name on this system.
struct ToolCheckRow {
    std::string_view name;
    std::string_view program;
    std::array<ToolCandidate, 3> candidates; // unused slots have no env and no fallback
    std::string_view hint;
};

struct ToolNames {
    std::string_view game_exe;         // the built game executable
    std::string_view venv_python;      // Python of the checkout's environment, under tools/.venv
    std::string_view package_python;   // Python of a release package, under its tools folder
    std::string_view checkout_harness; // shader harness build output in a checkout, under tools/shaders/build
    std::string_view package_harness;  // shader harness of a release package, under its tools folder
    std::string_view lifted_lib_prefix; // recompiled module library: prefix + module + suffix
    std::string_view lifted_lib_suffix;
    const char* local_app_data_env; // per-user local data folder
    const char* program_files_env;  // installed programs (none: the default only)
    std::string_view program_files_default;

    char path_separator;      // joins the folders the set-up hands to its tools
    char path_list_separator; // between the folders of PATH
    bool path_links;          // a link on PATH to a program counts (how Debian installs them)
    std::string_view uv;
    std::string_view uv_candidate; // under the local data folder; empty: none
    std::string_view git;
    std::string_view pwsh;
    std::string_view pwsh_candidate; // the usual install place
    std::string_view powershell;     // the program used when pwsh is nowhere
    std::string_view dotnet;
    std::string_view spirv_val;
    std::string_view file_opener;                      // shows a folder, opens a file or an https page
    std::string_view driver_query;                     // lists the display drivers' versions
    std::string_view script_shell;                     // runs the game's build script
    std::array<std::string_view, 2> script_shell_args; // empty entries are left out
    std::string_view build_game_script;
    std::string_view fetch_textures_script;
    std::string_view build_exe_script;
    std::string_view setup_translator_script;
    std::string_view harness_project;
    std::array<ToolCheckRow, 7> tool_checks;

    // The release package and the programs every HTTPS request and unpack runs.
    const char* system_root_env;          // the system folder's variable (none: tools come from PATH)
    std::string_view system_root_default; // used when that variable is unset
    std::string_view curl;
    std::string_view tar;
    std::string_view launcher_exe;         // the launcher in a release package
    std::string_view old_launcher_exe;     // its earlier name, still accepted
    std::string_view runtime_lib;          // the runtime library beside it
    std::string_view package_asset_suffix; // the release asset of this system ends so
    // The variable whose folders the game's loader searches first for the runtime library.
    const char* library_path_env;
    std::string_view file_opener_package; // what to install when the opener is missing
    bool file_opener_verdict;             // the opener's exit code says whether it could open the path
    std::string_view library_check;       // lists a library's dependencies the loader cannot find
};

inline constexpr std::string_view kLlvmHintWindows =
    "LLVM 23 or newer from https://github.com/llvm/llvm-project/releases (or set NX_LLVM to its bin "
    "folder, or NX_TOOLCHAIN to a folder with llvm\\bin).";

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
    '\\',
    ';',
    false,
    "uv.exe",
    "Microsoft\\WinGet\\Links\\uv.exe",
    "git.exe",
    "pwsh.exe",
    "C:\\Program Files\\PowerShell\\7\\pwsh.exe",
    "powershell.exe",
    "dotnet",
    "spirv-val.exe",
    "explorer.exe",
    "reg",
    "cmd.exe",
    {"/d", "/c"},
    "recomp\\scripts\\build_game.cmd",
    "tools/textures/scripts/fetch_third_party.ps1",
    "game-build\\scripts\\build_qorn.ps1",
    "tools\\shaders\\scripts\\setup_translator.ps1",
    "tools\\shaders\\harness\\SpirvHarness.csproj",
    {{
        {"Visual Studio C++ tools",
         "",
         {{{"ProgramFiles(x86)", "C:\\Program Files (x86)",
            "Microsoft Visual Studio\\Installer\\vswhere.exe"}}},
         "Visual Studio 2022 Build Tools or newer with \"Desktop development with C++\"."},
        {"LLVM (clang-cl)",
         "clang-cl.exe",
         {{{"NX_LLVM", "", "clang-cl.exe"},
           {"NX_TOOLCHAIN", "", "llvm\\bin\\clang-cl.exe"},
           {"ProgramFiles", "C:\\Program Files", "LLVM\\bin\\clang-cl.exe"}}},
         kLlvmHintWindows},
        {"CMake",
         "cmake.exe",
         {{{"ProgramFiles", "C:\\Program Files", "CMake\\bin\\cmake.exe"}}},
         "CMake 3.25 or newer (winget install Kitware.CMake)."},
        {"Ninja",
         "ninja.exe",
         {{{"LOCALAPPDATA", "", "Microsoft\\WinGet\\Links\\ninja.exe"}}},
         "winget install Ninja-build.Ninja"},
        {"uv (Python)",
         "uv.exe",
         {{{"LOCALAPPDATA", "", "Microsoft\\WinGet\\Links\\uv.exe"}}},
         "winget install astral-sh.uv"},
        {".NET SDK",
         "dotnet.exe",
         {{{"ProgramFiles", "C:\\Program Files", "dotnet\\dotnet.exe"}}},
         ".NET 10 SDK (winget install Microsoft.DotNet.SDK.10)."},
        {"Git",
         "git.exe",
         {{{"ProgramFiles", "C:\\Program Files", "Git\\cmd\\git.exe"}}},
         "winget install Git.Git (fetches the shader translator's sources)."},
    }},
    "SystemRoot",
    "C:\\Windows",
    "curl.exe",
    "tar.exe",
    "Tervalis-launcher.exe",
    "qorn-launcher.exe",
    "qorn_rt.dll",
    "-win64.zip",
    "PATH",
    "",
    false,
    "",
};

// Here the game's build script is a shell script and PowerShell is pwsh.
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
    '/',
    ':',
    true,
    "uv",
    "",
    "git",
    "pwsh",
    "/opt/microsoft/powershell/7/pwsh",
    "pwsh",
    "dotnet",
    "spirv-val",
    "xdg-open",
    "vulkaninfo",
    "sh",
    {"", ""},
    "recomp/scripts/build_game.sh",
    "tools/textures/scripts/fetch_third_party.ps1",
    "game-build/scripts/build_qorn.ps1",
    "tools/shaders/scripts/setup_translator.ps1",
    "tools/shaders/harness/SpirvHarness.csproj",
    {{
        {"Visual Studio C++ tools", "", {}, "Visual Studio is not used on this system."},
        {"LLVM (clang-cl)",
         "clang-cl",
         {{{"NX_LLVM", "", "clang-cl"},
           {"NX_TOOLCHAIN", "", "llvm/bin/clang-cl"},
           {"", "/usr/lib/llvm-*/bin", "clang-cl"}}},
         "LLVM 23 or newer from https://github.com/llvm/llvm-project/releases (or set NX_LLVM to its bin "
         "folder, or NX_TOOLCHAIN to a folder with llvm/bin)."},
        {"CMake",
         "cmake",
         {{{"", "/usr/local/bin", "cmake"}}},
         "CMake 3.25 or newer (apt-get install cmake)."},
        {"Ninja", "ninja", {{{"", "/usr/local/bin", "ninja"}}}, "apt-get install ninja-build"},
        {"uv (Python)",
         "uv",
         {{{"HOME", "", ".local/bin/uv"}}},
         "uv from https://docs.astral.sh/uv/ (in ~/.local/bin)."},
        {".NET SDK",
         "dotnet",
         {{{"", "/usr/share/dotnet", "dotnet"}}},
         ".NET 10 SDK (in /usr/share/dotnet or on PATH)."},
        {"Git",
         "git",
         {{{"", "/usr/local/bin", "git"}}},
         "apt-get install git (fetches the shader translator's sources)."},
    }},
    nullptr,
    "",
    "curl",
    "bsdtar",
    "Tervalis-launcher",
    "qorn-launcher",
    "libqorn_rt.so",
    "-linux-x64.zip",
    "LD_LIBRARY_PATH",
    "xdg-utils",
    true,
    "ldd",
};

#ifdef _WIN32
inline constexpr const ToolNames& kToolNames = kWindowsToolNames;
#else
inline constexpr const ToolNames& kToolNames = kPosixToolNames;
#endif

} // namespace tervalis::platform
