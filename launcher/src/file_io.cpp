/*
 * Reads whole files, tests what a path is and tries whether a folder can be written. Failures come
 * back as results or as false instead of exceptions. Both readers collect 64 KiB pieces until a
 * short read; the limited one also refuses anything that is not a regular file or is too large.
 */
#include "file_io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <system_error>

namespace tervalis {

Result<std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // On Linux a folder can be opened for reading and fails only at the read, so it is refused
    // beforehand with the matching text.
    if (std::filesystem::is_directory(path, ec)) return Result<std::string>::failure(std::strerror(EISDIR));
    // Cleared so that an error left by an earlier call is not reported for this one.
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return Result<std::string>::failure(std::strerror(errno ? errno : ENOENT));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        bytes.append(buffer, n);
        // A short read means the end or an error; ferror below tells them apart.
        if (n < sizeof buffer) break;
    }
    if (std::ferror(f.get())) return Result<std::string>::failure(std::strerror(errno ? errno : EIO));
    return bytes;
}

Result<std::string> read_file_limited(const std::filesystem::path& path, uint64_t limit) {
    using R = Result<std::string>;
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec) return R::failure(ec.message());
    // Tested before opening, because opening a named pipe could wait for a writer.
    if (!std::filesystem::is_regular_file(st)) return R::failure("not a regular file");
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return R::failure(std::strerror(errno ? errno : ENOENT));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        bytes.append(buffer, n);
        // Tested after each piece, so at most one buffer beyond the limit is held. A file of
        // exactly `limit` bytes passes.
        if (bytes.size() > limit) return R::failure("larger than " + std::to_string(limit) + " bytes");
        if (n < sizeof buffer) break;
    }
    if (std::ferror(f.get())) return R::failure(std::strerror(errno ? errno : EIO));
    return bytes;
}

bool is_plain_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Looks at the link itself, unlike is_folder, which follows it.
    const auto st = std::filesystem::symlink_status(path, ec);
    if (ec) return false;
    return std::filesystem::exists(st) && !std::filesystem::is_directory(st) &&
           !std::filesystem::is_symlink(st);
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

Status check_folder_writable(const std::filesystem::path& folder) {
    static std::atomic<uint32_t> seq{0};
    // The random number separates processes and the counter separates calls within one.
    const std::filesystem::path probe =
        folder / (".tervalis-write-check-" + std::to_string(std::random_device{}()) + "-" +
                  std::to_string(seq.fetch_add(1)));
    errno = 0;
    // The "x" makes the open fail if the name exists, so no existing file is emptied.
    std::FILE* f = std::fopen(probe.c_str(), "wbx");
    if (!f) return Status::failure(std::strerror(errno ? errno : EACCES));
    std::fclose(f);
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return {};
}

} // namespace tervalis
