#include "platform/host_dirs.h"

#include <sched.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/env.h"
#include "text.h"

namespace tervalis::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || target.empty()) return std::nullopt;
    return target;
}

Result<std::filesystem::path> settings_base_dir() {
    // An unset or relative XDG_CONFIG_HOME is ignored, as the XDG rules ask.
    if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && !trim(*xdg).empty()) {
        std::filesystem::path p(*xdg);
        if (p.is_absolute()) return p;
    }
    if (auto home = get_env("HOME"); home && !trim(*home).empty())
        return std::filesystem::path(*home) / ".config";
    return Result<std::filesystem::path>::failure(
        "The settings folder was not found: neither XDG_CONFIG_HOME nor HOME is set.");
}

unsigned logical_processors() {
    // The processors this process may run on: `taskset` narrows them, and the build tools
    // it starts inherit that.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n > 0) return static_cast<unsigned>(n);
    return std::thread::hardware_concurrency();
}

} // namespace tervalis::platform
