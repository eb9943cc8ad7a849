#pragma once
// What the host folder can hold. Windows makes symbolic links only with a privilege (Wine not
// at all) and matches names without regard to case: tests leave out the cases that need
// either, and say so, instead of failing on the host.
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qtest {

// Makes a link when the host can; false (and nothing made) when it cannot.
inline bool try_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                        bool folder = false) {
    std::error_code ec;
    if (folder)
        std::filesystem::create_directory_symlink(target, link, ec);
    else
        std::filesystem::create_symlink(target, link, ec);
    return !ec;
}

inline bool host_makes_symlinks(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / ".qorn_link_probe";
    const bool ok = try_symlink(dir, probe, true);
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return ok;
}

// True when "x" and "X" are two names in `dir`.
inline bool host_is_case_sensitive(const std::filesystem::path& dir) {
    const std::filesystem::path lower = dir / ".qorn_case_probe";
    { std::ofstream(lower) << "x"; }
    std::error_code ec;
    const bool two = !std::filesystem::exists(dir / ".QORN_CASE_PROBE", ec);
    std::filesystem::remove(lower, ec);
    return two;
}

} // namespace qtest
