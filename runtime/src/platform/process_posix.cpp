/*
 * Wraps Linux and POSIX calls for the environment, paths, files, fork handlers and raw output,
 * turning errno failures into false, null or an empty result. Most functions stand alone, but the
 * image base is found by looking up the executable's path in the process's memory map. The
 * environment writer takes no lock itself: set_env and unset_env call it while holding theirs.
 */
#include "platform/process.h"
#include "platform/process_os.h"

#include <atomic>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk::platform {

bool process_os::put_env(const char* name, const char* value) {
    // The 1 makes setenv overwrite an existing value. Removing a name that is not set also counts
    // as success.
    return value ? ::setenv(name, value, 1) == 0 : ::unsetenv(name) == 0;
}

void exit_process_now(int code) {
    ::_exit(code);
}

int process_id() {
    return static_cast<int>(::getpid());
}

std::string current_directory() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        // Only ERANGE, a buffer too small, is worth another try. The size doubles from 256 bytes,
        // and the last attempt is made with 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

bool set_current_directory(const std::string& path) {
    return ::chdir(path.c_str()) == 0;
}

std::string executable_path() {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // readlink adds no terminator and cuts a long path without an error, so a completely filled
    // buffer is taken as cut and refused.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Its lowest mapping in the process's map listing.
uint64_t executable_image_base() {
    std::string exe = executable_path();
    if (exe.empty()) return 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uint64_t best = 0;
    while (std::getline(maps, line)) {
        size_t slash = line.find('/');
        // The path starts at the line's first slash, and everything from there must equal the
        // executable's path; a file whose path merely begins the same is not counted.
        if (slash == std::string::npos || line.compare(slash, std::string::npos, exe) != 0) continue;
        // Parsing stops at the dash between the two addresses: "00400000-00452000" gives 0x400000.
        uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
        if (best == 0 || start < best) best = start;
    }
    return best;
}

std::string native_path(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

bool rename_file(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

NewNameResult rename_to_new_name(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return NewNameResult::Moved;
    if (errno == EEXIST) return NewNameResult::Taken;
    // Just the errors that mean the no-replace flag is unsupported go on to the hard link; others,
    // such as a missing source, end here.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return NewNameResult::Failed;
    // A file system without the no-replace rename: a hard link is just as atomic.
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno == EEXIST ? NewNameResult::Taken : NewNameResult::Failed;
    ::unlink(from.c_str());
    return NewNameResult::Moved;
}

bool remove_file(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::FILE* open_text_file(const std::string& path, const char* mode) {
    // No text mode here: '\n' stays LF on disk.
    return std::fopen(path.c_str(), mode);
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

std::FILE* create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "wb");
    // The stream owns the descriptor only once fdopen succeeds; until then it has to be closed
    // here or it leaks.
    if (!f) ::close(fd);
    return f;
}

bool set_file_length(const std::filesystem::path& path, uint64_t length) {
    // The bound is tested before the cast, since a length above INT64_MAX would turn negative as a
    // signed off_t.
    return length <= uint64_t(INT64_MAX) && truncate(path.c_str(), off_t(length)) == 0;
}

std::FILE* create_append_text_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, "a");
    if (!f) ::close(fd);
    return f;
}

bool append_file_bytes(std::FILE* file, const char* data, size_t size) {
    if (!file) return false;
    // Text still in the stream's buffer goes out first; otherwise it would land after the bytes
    // written directly below.
    std::fflush(file);
    const int fd = ::fileno(file);
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal that interrupts the call before anything was written is no error: the same
            // bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

const char* text_line_ending() {
    return "\n";
}

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    // Prepare handlers run in reverse order of registration, parent and child handlers in the
    // order registered, which matters when several modules take locks around a fork.
    pthread_atfork(prepare, parent, child);
}

void write_stderr(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(2, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace zelk::platform
