// A disk of a set size for the tests of what fits: a tmpfs mounted in a mount
// namespace of the test's own child process, so it reaches nothing else of the
// machine and goes away with the child. As root the child only needs a mount
// namespace; as another user it makes a user namespace first.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tervalis::testing {

struct SmallDiskRun {
    bool ran = false; // false: this machine lets the test make no such disk
    std::string text; // what the body gave back, or why it could not run
};

namespace small_disk_detail {

inline bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline void send_all(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

} // namespace small_disk_detail

// Runs `body` in a child that sees a tmpfs of `bytes` (and at most `entries`
// files and folders) at `at`, an existing folder.
inline SmallDiskRun on_small_disk(const std::filesystem::path& at, uint64_t bytes,
                                  std::optional<uint64_t> entries, const std::function<std::string()>& body) {
    using namespace small_disk_detail;
    int fds[2];
    if (::pipe(fds) != 0) return {false, "no pipe"};
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) return {false, "no fork"};
    if (pid == 0) {
        ::close(fds[0]);
        const auto skip = [&](const char* what) {
            send_all(fds[1], std::string("\1") + what + ": " + std::strerror(errno));
            ::_exit(0);
        };
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) skip("no mount namespace");
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) skip("no user namespace");
            write_text("/proc/self/setgroups", "deny");
            if (!write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                skip("no user mapping");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) skip("mounts not private");
        std::string options = "size=" + std::to_string(bytes);
        if (entries) options += ",nr_inodes=" + std::to_string(*entries);
        if (::mount("tervalis-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0) skip("no tmpfs");
        send_all(fds[1], "\2" + body());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a missing capability skips; a body that died gives no answer, a failure.
    if (out.empty())
        return {true, "the child ended without an answer (status " + std::to_string(status) + ")"};
    return {out[0] != '\1', out.substr(1)};
}

} // namespace tervalis::testing
