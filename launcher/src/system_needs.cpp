/*
 * Finds what the player's system lacks and words each gap as a sentence to show. Programs come
 * from a fixed table and are looked up on PATH one by one. Libraries take a longer path: the
 * platform's checker runs on the runtime file, its text is searched for unresolved names, and each
 * name is looked up in a second table for the package that holds it. A library check that cannot
 * run gives an empty list, so callers cannot tell it from a check that found nothing missing.
 */
#include "system_needs.h"

#include <utility>

#include "platform/tool_names.h"
#include "setup/step_child.h"
#include "text.h"

namespace tervalis {

const std::vector<NeededProgram>& needed_programs() {
    using platform::kToolNames;
    // Built on the first call and kept for the life of the process, so the returned reference can
    // be held.
    static const std::vector<NeededProgram> programs = {
        {kToolNames.curl, "curl", "the update check, launcher updates and mod downloads"},
        {kToolNames.tar, "libarchive-tools", "unpacking a launcher update"},
        {kToolNames.file_opener, "xdg-utils", "opening folders, files and pages"},
        {kToolNames.driver_query, "vulkan-tools",
         "the graphics driver's version, which says when the pipelines are built again"},
    };
    return programs;
}

std::vector<std::string> missing_programs() {
    std::vector<std::string> out;
    for (const NeededProgram& p : needed_programs())
        if (!setup::find_on_path(p.program))
            out.push_back(
                format_message("{} is missing (Debian package {}): it is needed for {}.",
                               {std::string(p.program), std::string(p.package), std::string(p.for_what)}));
    return out;
}

std::optional<std::string_view> library_package(std::string_view soname) {
    // What libqorn_rt.so links on Debian 12 (readelf -d), each with the package dpkg -S
    // names for it; the launcher test checks this against the built runtime.
    static constexpr std::pair<std::string_view, std::string_view> kLibraries[] = {
        {"libSDL2-2.0.so.0", "libsdl2-2.0-0"}, {"libastcenc.so.3d", "libastcenc3d"},
        {"libavcodec.so.59", "libavcodec59"},  {"libavformat.so.59", "libavformat59"},
        {"libavutil.so.57", "libavutil57"},    {"libc.so.6", "libc6"},
        {"libcrypto.so.3", "libssl3"},         {"libdav1d.so.6", "libdav1d6"},
        {"libgcc_s.so.1", "libgcc-s1"},        {"libm.so.6", "libc6"},
        {"libpng16.so.16", "libpng16-16"},     {"libstb.so.0", "libstb0"},
        {"libstdc++.so.6", "libstdc++6"},      {"libswresample.so.4", "libswresample4"},
        {"libswscale.so.6", "libswscale6"},    {"libxxhash.so.0", "libxxhash0"},
        {"libzstd.so.1", "libzstd1"},          {"ld-linux-x86-64.so.2", "libc6"},
    };
    // The whole soname has to match, version suffix included: "libavcodec.so.60" finds no entry
    // here, and its message then goes out without a package.
    for (const auto& [name, package] : kLibraries)
        if (name == soname) return package;
    return std::nullopt;
}

std::vector<std::string> ldd_not_found(std::string_view output) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < output.size()) {
        size_t nl = output.find('\n', at);
        if (nl == std::string_view::npos) nl = output.size();
        const std::string_view line = trim(output.substr(at, nl - at));
        // Moves on before the filter below, so that its `continue` cannot stay on the same line.
        // After a last line without a newline, `at` ends up one past the size and the loop stops.
        at = nl + 1;
        // From "libzstd.so.1 => not found" the left side is kept. A line whose right side is a
        // path, or one with no arrow at all, is passed over.
        const size_t arrow = line.find(" => ");
        if (arrow == std::string_view::npos || trim(line.substr(arrow + 4)) != "not found") continue;
        names.emplace_back(trim(line.substr(0, arrow)));
    }
    return names;
}

std::vector<std::string> missing_runtime_libraries(const std::filesystem::path& runtime) {
    // An empty tool name in the platform's table turns the check off before PATH is searched.
    if (platform::kToolNames.library_check.empty()) return {};
    const auto ldd = setup::find_on_path(platform::kToolNames.library_check);
    if (!ldd) return {};
    const auto output = setup::standard_output(*ldd, {runtime.string()});
    if (!output) return {};
    std::vector<std::string> out;
    for (const std::string& name : ldd_not_found(*output)) {
        const auto package = library_package(name);
        out.push_back(package ? format_message("{} is missing (Debian package {}): {} needs it, so the game "
                                               "cannot start.",
                                               {name, std::string(*package), runtime.filename().string()})
                              : format_message("{} is missing: {} needs it, so the game cannot start.",
                                               {name, runtime.filename().string()}));
    }
    return out;
}

} // namespace tervalis
