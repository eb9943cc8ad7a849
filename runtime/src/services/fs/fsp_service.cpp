/*
 * Answers the guest's file-system commands by turning each request into a call on the RomFS image,
 * a volume or an open file. Control starts at "fsp-srv", whose commands push further service
 * objects; a file system in turn pushes an IFile for each file it opens. The handlers capture
 * shared pointers, so the image, volume or file lives at least as long as the service that uses
 * it. Reads into guest memory share one helper, which also does the counting, and paths share
 * another, which checks them before the save-path hook sees them.
 */
#include "services/fs/fsp_service.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"
#include "ipc/service_registry.h"
#include "services/fs/fs_read_stats.h"
#include "services/fs/fs_result.h"
#include "services/fs/recent_files.h"
#include "services/misc/guest_buffer.h"
#include "services/save/save_data_fs.h"
#include "services/save/save_path_hook.h"

namespace zelk::services::fs {
namespace {

// Reads into a guest buffer, checked and opened for the host first, and counts the read.
template <typename ReadFn>
uint32_t read_into_guest(uint64_t address, uint64_t size, uint64_t* got, ReadFn&& read) {
    *got = 0;
    // An empty read succeeds without a look at the address, and is not counted.
    if (size == 0) return 0;
    // The lambda gets the host pointer to write through, and its result code becomes the
    // command's. The timing covers just the read itself, not the opening of the guest range.
    return host_write_into_guest(address, size, [&](void* dst) {
        uint64_t t0 = now_ns();
        uint32_t r = read(dst, size, got);
        note_fs_read(*got, now_ns() - t0, r == 0);
        return r;
    });
}

void setup_storage(ipc::Service& s, const std::shared_ptr<RomfsImage>& image) {
    s.add(0, "Read", [image](ipc::Request& rq, ipc::Response&) -> uint32_t {
        uint64_t offset = rq.read<uint64_t>(0), size = rq.read<uint64_t>(8);
        ipc::IpcBuffer out = rq.out_buffer(0);
        if (out.address == 0 && size > 0) return kFsInvalidCharacter;
        // The smaller of the buffer and the requested size wins, so a request of 4096 bytes with a
        // 1024-byte buffer reads 1024 and cannot run past the buffer.
        uint64_t n = std::min(out.size, size), got = 0;
        // The count in got feeds the statistics but is not sent back: unlike IFile's Read, this
        // command answers with a result code alone.
        return read_into_guest(out.address, n, &got, [&](void* dst, uint64_t len, uint64_t* g) {
            return image->read(offset, dst, len, g) ? 0u : kFsHostFailure;
        });
    });
    s.add(4, "GetSize", [image](ipc::Request&, ipc::Response& rs) -> uint32_t {
        rs.push_u64(image->size());
        return 0;
    });
}

// The path of input buffer 0 through the save-path hook of a named file system.
bool take_path(ipc::Request& rq, const std::string& fs_name, int for_write, std::string& path,
               uint32_t& result) {
    // The hook may change the path in place, so callers must use path as it stands after this
    // call. On false, result holds the code for the command to return. An empty fs_name leaves the
    // hook out.
    if (!read_guest_path(rq, 0, path, result)) return false;
    if (!fs_name.empty()) services::apply_save_path_hook(fs_name.c_str(), &path, for_write);
    return true;
}

} // namespace

ipc::ServicePtr make_storage_rom(std::shared_ptr<RomfsImage> image) {
    return ipc::make_service("nn::fssrv::sf::IStorage",
                             [image](ipc::Service& s) { setup_storage(s, image); });
}

ipc::ServicePtr make_file(std::shared_ptr<VFile> file) {
    return ipc::make_service("nn::fssrv::sf::IFile", [file](ipc::Service& s) {
        s.add(0, "Read", [file](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
            // The arguments start at byte 8 here and in Write, not at byte 0 as in the storage's
            // Read.
            uint64_t offset = rq.read<uint64_t>(8), size = rq.read<uint64_t>(16);
            ipc::IpcBuffer out = rq.out_buffer(0);
            if (out.address == 0 && size > 0) return kFsInvalidCharacter;
            uint64_t got = 0;
            uint32_t r = read_into_guest(
                out.address, std::min(out.size, size), &got,
                [&](void* dst, uint64_t len, uint64_t* g) { return file->read(offset, dst, len, g); });
            // A failed read returns before the count is pushed. A read that meets the end of the
            // file is no failure, and the guest learns of the shorter length from got.
            if (r) return r;
            rs.push_u64(got);
            return 0;
        });
        s.add(1, "Write", [file](ipc::Request& rq, ipc::Response&) -> uint32_t {
            uint64_t offset = rq.read<uint64_t>(8), size = rq.read<uint64_t>(16);
            ipc::IpcBuffer in = rq.in_buffer(0);
            if (in.address == 0 && size > 0) return kFsInvalidCharacter;
            uint64_t n = std::min(in.size, size);
            // The host reads straight from the guest address below, so the whole range must be
            // known to be mapped first. The check covers the clamped length n, not the size asked
            // for.
            if (!guest_bytes_mapped(in.address, n)) return kGuestBufferUnmapped;
            return file->write(offset, reinterpret_cast<const void*>(in.address), n);
        });
        s.add(2, "Flush", [file](ipc::Request&, ipc::Response&) -> uint32_t { return file->flush(); });
        s.add(3, "SetSize", [file](ipc::Request& rq, ipc::Response&) -> uint32_t {
            return file->set_size(rq.read<uint64_t>(0));
        });
        s.add(4, "GetSize", [file](ipc::Request&, ipc::Response& rs) -> uint32_t {
            uint64_t size = 0;
            uint32_t r = file->get_size(&size);
            // The size is pushed only on success, so a failing answer carries no made-up 0.
            if (r == 0) rs.push_u64(size);
            return r;
        });
        // The range query's 64-byte answer: nothing to report for host files.
        s.add(5, "OperateRange", [](ipc::Request&, ipc::Response& rs) -> uint32_t {
            rs.push_zeros(64);
            return 0;
        });
    });
}

ipc::ServicePtr make_host_fs(const std::string& name, std::shared_ptr<Volume> volume) {
    return ipc::make_service("nn::fssrv::sf::IFileSystem", [name, volume](ipc::Service& s) {
        s.add(2, "CreateDirectory", [name, volume](ipc::Request& rq, ipc::Response&) -> uint32_t {
            std::string path;
            uint32_t result = 0;
            // The 1 tells the hook that this path is for writing; the two lookups below pass 0.
            if (!take_path(rq, name, 1, path, result)) return result;
            return volume->create_directory(path);
        });
        s.add(7, "GetEntryType", [name, volume](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
            std::string path;
            uint32_t result = 0, type = 0;
            if (!take_path(rq, name, 0, path, result)) return result;
            if (uint32_t r = volume->get_entry_type(path, type)) return r;
            rs.push_u32(type);
            return 0;
        });
        // The only way to an IFile: the console's OpenFile (mode at byte 0, path in buffer 0).
        s.add(8, "OpenFile", [name, volume](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
            std::string path;
            uint32_t result = 0;
            if (!take_path(rq, name, 0, path, result)) return result;
            // Filled by the volume on success. The failure return comes before note_recent_file,
            // so only files that did open are listed as recent.
            std::shared_ptr<VFile> file;
            if (uint32_t r = volume->open_file(path, rq.read<uint32_t>(0), file)) return r;
            note_recent_file(name.empty() ? "fs" : name.c_str(), path.c_str());
            // Ownership moves into the new IFile, whose handlers then share the file between them.
            rs.push_object(make_file(std::move(file)));
            return 0;
        });
    });
}

ipc::ServicePtr make_fsp() {
    return ipc::make_service("fsp-srv", [](ipc::Service& s) {
        s.add(51, "OpenSaveDataFileSystem", [](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
            return services::open_save_data_fs_command(rq, rs);
        });
        s.add(200, "OpenDataStorageByCurrentProcess", [](ipc::Request&, ipc::Response& rs) -> uint32_t {
            std::shared_ptr<RomfsImage> image = romfs_image();
            // Without an image there is nothing to wrap, so the guest gets an error and no storage
            // object.
            if (!image) return kFsNoRomfs;
            note_recent_file("romfs", "OpenDataStorageByCurrentProcess");
            rs.push_object(make_storage_rom(std::move(image)));
            return 0;
        });
    });
}

void register_fs() {
    // Passes the factory itself, not a finished service.
    ipc::register_service("fsp-srv", make_fsp);
}

} // namespace zelk::services::fs
