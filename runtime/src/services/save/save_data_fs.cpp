/*
 * Opens save data as a file-system service whose commands act on a shared volume.
 * open_save_data_fs_command checks the payload and fills in a zero program id, open_save_data_fs
 * turns the attribute into a host folder and opens it, and two factory functions wrap the volume
 * in guest-facing services. The handlers hold the volume by shared pointer, so it lives on after
 * the open call returns. A non-empty fs_name marks the save that the slots divide: its paths go
 * through the save-path hook and its successful commits are reported to the slots.
 */
#include "services/save/save_data_fs.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/metrics.h"
#include "guest/host_writes.h"
#include "guest/title_info.h"
#include "services/fs/fs_read_stats.h"
#include "services/misc/guest_buffer.h"
#include "services/save/save_attribute.h"
#include "services/save/save_folder.h"
#include "services/save/save_path_hook.h"
#include "services/save/save_slots.h"
#include "services/save/save_volume.h"

namespace zelk::services {

namespace {

using ipc::Request;
using ipc::Response;
using ipc::Service;
using VolumePtr = std::shared_ptr<SaveVolume>;

constexpr uint32_t kPayloadTooShort = 0x2EE202;

// The path of input buffer n, passed through the save-path callback when the file system has a
// name.
bool save_path(const Request& req, size_t n, const std::string& fs_name, int for_write, std::string* path,
               uint32_t* result) {
    // Setting the result on failure is left to read_guest_path; the handlers return it unchanged
    // when this gives false.
    if (!read_guest_path(req, n, *path, *result)) return false;
    if (!fs_name.empty()) apply_save_path_hook(fs_name.c_str(), path, for_write);
    return true;
}

// OpenFile passes in a path that has already been through the hook, so reads and writes do not
// apply it again.
ipc::ServicePtr make_save_file(VolumePtr volume, std::string path) {
    return ipc::make_service("IFile", [volume, path](Service& s) {
        s.add(0, "Read", [volume, path](Request& req, Response& res) -> uint32_t {
            // Fields are taken only if the payload is long enough to hold them: a missing offset
            // counts as 0, and a missing size makes this a read of nothing.
            const uint64_t offset = req.payload_size < 16 ? 0 : req.read<uint64_t>(8);
            const uint64_t size = req.payload_size < 24 ? 0 : req.read<uint64_t>(16);
            const ipc::IpcBuffer out = req.out_buffer(0);
            if (out.address == 0 && size > 0) return kPayloadTooShort;
            // Limits the read to what the buffer holds: a request for 0x1000 bytes with a
            // 0x200-byte buffer reads at most 0x200.
            const uint64_t want = std::min(out.size, size);
            uint64_t got = 0;
            const uint64_t start = now_ns();
            uint32_t r = 0;
            if (want > 0)
                r = host_write_into_guest(out.address, want, [&](void* dst) {
                    // The volume fills dst directly, and got, not want, is the count the guest is
                    // told.
                    return volume->read_file(path, offset, dst, want, &got);
                });
            // Noted before the error return, so failed reads reach the statistics too.
            fs::note_fs_read(got, now_ns() - start, r == 0);
            if (r != 0) return r;
            res.push_u64(got);
            return 0;
        });
        s.add(1, "Write", [volume, path](Request& req, Response&) -> uint32_t {
            const uint64_t offset = req.read<uint64_t>(8);
            const uint64_t size = req.read<uint64_t>(16);
            const ipc::IpcBuffer in = req.in_buffer(0);
            if (in.address == 0 && size > 0) return kPayloadTooShort;
            const uint64_t n = std::min(in.size, size);
            if (n == 0) return 0;
            // The guest address is used directly as a host pointer below, so an unmapped range
            // must be turned away first.
            if (!guest_bytes_mapped(in.address, n)) return kGuestBufferUnmapped;
            return volume->write_file(path, offset, reinterpret_cast<const void*>(in.address), n);
        });
        s.add(2, "Flush", [](Request&, Response&) -> uint32_t { return 0; });
        s.add(3, "SetSize", [volume, path](Request& req, Response&) -> uint32_t {
            return volume->set_file_size(path, req.read<uint64_t>(0));
        });
        s.add(4, "GetSize", [volume, path](Request&, Response& res) -> uint32_t {
            uint64_t size = 0;
            const uint32_t r = volume->file_size(path, &size);
            if (r == 0) res.push_u64(size);
            return r;
        });
        s.add(5, "OperateRange", [](Request&, Response& res) -> uint32_t {
            res.push_zeros(0x40);
            return 0;
        });
    });
}

// One path argument, one volume operation.
using PathOp = uint32_t (*)(SaveVolume&, const std::string&);

struct PathCommand {
    uint32_t id;
    const char* name;
    PathOp op;
};

// An entry here is enough to give the file system another command that takes one path and returns
// a bare result, since the loop in make_save_file_system registers them all.
constexpr PathCommand kPathCommands[] = {
    {1, "DeleteFile", [](SaveVolume& v, const std::string& p) { return v.delete_file(p); }},
    {3, "DeleteDirectory", [](SaveVolume& v, const std::string& p) { return v.delete_directory(p); }},
    {4, "DeleteDirectoryRecursively",
     [](SaveVolume& v, const std::string& p) { return v.delete_directory_recursively(p); }},
    {13, "CleanDirectoryRecursively",
     [](SaveVolume& v, const std::string& p) { return v.clean_directory_recursively(p); }},
};

ipc::ServicePtr make_save_file_system(VolumePtr volume, std::string fs_name) {
    return ipc::make_service("IFileSystem", [volume, fs_name](Service& s) {
        s.add(0, "CreateFile", [volume, fs_name](Request& req, Response&) -> uint32_t {
            std::string path;
            uint32_t r = 0;
            if (!save_path(req, 0, fs_name, 1, &path, &r)) return r;
            return volume->create_file(path, req.read<uint64_t>(8));
        });
        for (const PathCommand& c : kPathCommands) {
            const PathOp op = c.op;
            s.add(c.id, c.name, [volume, fs_name, op](Request& req, Response&) -> uint32_t {
                std::string path;
                uint32_t r = 0;
                if (!save_path(req, 0, fs_name, 0, &path, &r)) return r;
                return op(*volume, path);
            });
        }
        s.add(2, "CreateDirectory", [volume, fs_name](Request& req, Response&) -> uint32_t {
            std::string path;
            uint32_t r = 0;
            if (!save_path(req, 0, fs_name, 1, &path, &r)) return r;
            return volume->create_directory(path);
        });
        s.add(7, "GetEntryType", [volume, fs_name](Request& req, Response& res) -> uint32_t {
            std::string path;
            uint32_t r = 0;
            if (!save_path(req, 0, fs_name, 0, &path, &r)) return r;
            // Has no initial value, so it may be read only after entry_type has returned 0.
            SaveEntryType type;
            r = volume->entry_type(path, &type);
            if (r == 0) res.push_u32(static_cast<uint32_t>(type));
            return r;
        });
        s.add(8, "OpenFile", [volume, fs_name](Request& req, Response& res) -> uint32_t {
            std::string path;
            uint32_t r = 0;
            if (!save_path(req, 0, fs_name, 0, &path, &r)) return r;
            SaveEntryType type;
            r = volume->entry_type(path, &type);
            if (r != 0) return r;
            // A directory at this path is reported as not found, because this command opens files
            // only.
            if (type != SaveEntryType::File) return kFsPathNotFound;
            res.push_object(make_save_file(volume, path));
            return 0;
        });
        s.add(10, "Commit", [volume, fs_name](Request&, Response&) -> uint32_t {
            const uint32_t r = volume->commit();
            if (r == 0 && !fs_name.empty()) save_slots().note_commit();
            return r;
        });
    });
}

// The size is returned and the journal size goes out through the pointer, which every branch sets.
// Types without a case of their own give 0 for both.
uint64_t save_size_of(const TitleInfo& t, SaveDataType type, uint64_t* journal) {
    switch (type) {
    case SaveDataType::Account:
        *journal = t.account_save_journal;
        return t.account_save_size;
    case SaveDataType::Device:
        *journal = t.device_save_journal;
        return t.device_save_size;
    case SaveDataType::Cache:
        *journal = t.cache_save_journal;
        return t.cache_save_size;
    default:
        *journal = 0;
        return 0;
    }
}

} // namespace

// out is written only on success, so callers must check the result before using it.
uint32_t open_save_data_fs(uint8_t space_id, const uint8_t attribute[64], uint32_t flag,
                           ipc::ServicePtr* out) {
    const TitleInfo& title = title_info();
    SaveMeta meta;
    meta.attribute = parse_save_attribute(attribute);
    meta.owner_id = title.save_owner_id;
    meta.size = save_size_of(title, meta.attribute.type, &meta.journal_size);
    const std::filesystem::path folder = save_folder() / save_volume_relative_path(meta.attribute);
    std::string why;
    // meta is passed by pointer with attribute, owner and sizes already filled in, so those steps
    // must stay ahead of this call.
    VolumePtr volume = open_shared_save_volume(folder, &meta, &why);
    if (!volume) {
        // The open logged why, in a sentence that says what the player can do.
        log_message(LOG_DEBUG, "save", "save data in %s not opened: the game gets file-system error 0x%X",
                    folder.string().c_str(), kFsHostFailure);
        return kFsHostFailure;
    }
    // The title's own account save is the one the slots divide; its paths get the slot.
    std::string fs_name;
    std::error_code ec;
    const std::filesystem::path slots_root = save_slots().save_root();
    // equivalent compares the file-system entries and not the spelling, so a differently written
    // path to the same folder still matches. With an error code passed in, a failed comparison
    // gives false instead of throwing, and the save stays unnamed.
    if (!slots_root.empty() && std::filesystem::equivalent(slots_root, volume->folder(), ec)) {
        fs_name = "save";
        save_slots().attach_volume(volume);
    }
    log_message(LOG_DEBUG, "save", "save data opened: %s (space %u, flag %u)",
                volume->folder().string().c_str(), unsigned(space_id), flag);
    *out = make_save_file_system(volume, fs_name);
    return 0;
}

uint32_t open_save_data_fs_command(Request& request, Response& response) {
    // The space id is byte 0 and the attribute fills bytes 8 to 71, hence the minimum of 72.
    if (!request.payload || request.payload_size < 72) return kPayloadTooShort;
    const uint8_t space_id = request.payload[0];
    uint8_t attribute[64];
    std::memcpy(attribute, request.payload + 8, 64);
    uint64_t program_id;
    std::memcpy(&program_id, attribute, 8);
    // A zero program id stands for the running title. It is replaced in the local copy before
    // parsing; otherwise the folder name would be sixteen zeros.
    if (program_id == 0) {
        program_id = title_info().program_id;
        std::memcpy(attribute, &program_id, 8);
    }
    ipc::ServicePtr fs;
    const uint32_t r = open_save_data_fs(space_id, attribute, 0, &fs);
    if (r != 0) return r;
    response.push_object(std::move(fs));
    return 0;
}

} // namespace zelk::services
