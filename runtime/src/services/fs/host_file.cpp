/*
 * Serves file reads, writes and size changes from a C stream on the host. Stream operations hold
 * the file's mutex, because each seeks and then transfers, and another thread in between would
 * move the position. Size calls go through the path instead, so they flush the stream first.
 */
#include <cstdio>

#include "platform/file_seek.h"
#include "platform/process.h"
#include "services/fs/fs_result.h"
#include "services/fs/vfile.h"

namespace zelk::services::fs {

// Operations a file does not support answer as the console does for a read-only file.
uint32_t VFile::write(uint64_t, const void*, uint64_t) {
    return kFsReadOnly;
}
uint32_t VFile::flush() {
    return 0;
}
uint32_t VFile::set_size(uint64_t) {
    return kFsReadOnly;
}

std::shared_ptr<HostFile> HostFile::open(const std::filesystem::path& path, uint32_t mode) {
    // "r+b" allows writing but neither creates nor empties a file, so a missing file gives null in
    // both cases.
    const char* how = (mode & (kOpenWrite | kOpenAppend)) ? "r+b" : "rb";
    std::FILE* f = platform::open_file(path, how);
    if (!f) return nullptr;
    return std::shared_ptr<HostFile>(new HostFile(path, f, mode));
}

HostFile::~HostFile() {
    std::fclose(file_);
}

uint32_t HostFile::read(uint64_t offset, void* dst, uint64_t size, uint64_t* bytes_read) {
    std::lock_guard<std::mutex> lock(mutex_);
    *bytes_read = 0;
    if (size == 0) return 0;
    if (!platform::seek_file(file_, offset)) return kFsHostFailure;
    size_t got = std::fread(dst, 1, size_t(size), file_);
    // A short count alone is just the end of the file: 100 bytes asked at offset 950 of 1000 give
    // 50 and success.
    if (got < size && std::ferror(file_)) {
        std::clearerr(file_);
        return kFsHostFailure;
    }
    std::clearerr(file_);
    *bytes_read = got;
    return 0;
}

uint32_t HostFile::write(uint64_t offset, const void* src, uint64_t size) {
    if (!(mode_ & (kOpenWrite | kOpenAppend))) return kFsReadOnly;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!platform::seek_file(file_, offset)) return kFsHostFailure;
    // The bytes may still sit in the stream's buffer after this succeeds; a failure to store them
    // can surface later, in flush.
    if (size && std::fwrite(src, 1, size_t(size), file_) != size) return kFsHostFailure;
    return 0;
}

uint32_t HostFile::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::fflush(file_) == 0 ? 0 : kFsHostFailure;
}

uint32_t HostFile::set_size(uint64_t size) {
    if (!(mode_ & (kOpenWrite | kOpenAppend))) return kFsReadOnly;
    std::lock_guard<std::mutex> lock(mutex_);
    // Otherwise buffered bytes could reach the file after the change and lengthen it again.
    std::fflush(file_);
    return platform::set_file_length(path_, size) ? 0 : kFsHostFailure;
}

uint32_t HostFile::get_size(uint64_t* size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file system does not know of bytes still in the stream's buffer, so without this the
    // size could come out too small.
    std::fflush(file_);
    std::error_code ec;
    uint64_t n = std::filesystem::file_size(path_, ec);
    if (ec) return kFsHostFailure;
    *size = n;
    return 0;
}

} // namespace zelk::services::fs
