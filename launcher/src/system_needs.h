// What the launcher and the game need of the player's system beyond their own
// files: the programs the launcher runs and the libraries the runtime loads,
// each named with what lacks it, for --report and docs/release.md.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervalis {

struct NeededProgram {
    std::string_view program; // looked up on PATH
    std::string_view package; // the Debian package that brings it
    std::string_view for_what;
};

// The programs the launcher starts, in the order --report lists them.
const std::vector<NeededProgram>& needed_programs();

// One sentence for each program that is not on PATH.
std::vector<std::string> missing_programs();

// The Debian package that holds a library the runtime links (by its soname),
// or none for a library the runtime does not link itself.
std::optional<std::string_view> library_package(std::string_view soname);

// The libraries the runtime library links that the system's loader cannot
// find (`ldd` here), one sentence each, with the package to install when it
// is known; none when they are all there or the check cannot run.
std::vector<std::string> missing_runtime_libraries(const std::filesystem::path& runtime);

// The names `ldd` reports as "not found", in its order.
std::vector<std::string> ldd_not_found(std::string_view output);

} // namespace tervalis
