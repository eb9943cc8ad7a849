#include "system_needs.h"

#include "platform/tool_names.h"
#include "setup/step_child.h"
#include "text.h"

namespace tervalis {

const std::vector<NeededProgram>& needed_programs() {
    using platform::kToolNames;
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

std::vector<std::string> ldd_not_found(std::string_view output) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at < output.size()) {
        size_t nl = output.find('\n', at);
        if (nl == std::string_view::npos) nl = output.size();
        const std::string_view line = trim(output.substr(at, nl - at));
        at = nl + 1;
        const size_t arrow = line.find(" => ");
        if (arrow == std::string_view::npos || trim(line.substr(arrow + 4)) != "not found") continue;
        names.emplace_back(trim(line.substr(0, arrow)));
    }
    return names;
}

std::vector<std::string> missing_runtime_libraries(const std::filesystem::path& runtime) {
    if (platform::kToolNames.library_check.empty()) return {};
    const auto ldd = setup::find_on_path(platform::kToolNames.library_check);
    if (!ldd) return {};
    const auto output = setup::standard_output(*ldd, {runtime.string()});
    if (!output) return {};
    std::vector<std::string> out;
    for (const std::string& name : ldd_not_found(*output))
        out.push_back(format_message("{} is missing: {} needs it, so the game cannot start.",
                                     {name, runtime.filename().string()}));
    return out;
}

} // namespace tervalis
