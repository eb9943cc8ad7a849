#pragma once
// The file-system proxy "fsp-srv" and the interfaces it hands out: the RomFS storage, file
// systems over host folders and their open files.
#include <memory>
#include <string>

#include "ipc/service.h"
#include "services/fs/romfs_image.h"
#include "services/fs/vfile.h"
#include "services/fs/volume.h"

namespace zelk::services::fs {

// Registers "fsp-srv" with make_fsp; the first registrar of services::register_all_services.
void register_fs();
ipc::ServicePtr make_fsp();
// An IStorage over the image: Read (0) and GetSize (4).
ipc::ServicePtr make_storage_rom(std::shared_ptr<RomfsImage> image);
// An IFileSystem over a host folder: CreateDirectory (2), GetEntryType (7), OpenFile (8). A
// non-empty name passes every path through the save-path hook with that name.
ipc::ServicePtr make_host_fs(const std::string& name, std::shared_ptr<Volume> volume);
// An IFile: Read (0), Write (1), Flush (2), SetSize (3), GetSize (4), OperateRange (5).
ipc::ServicePtr make_file(std::shared_ptr<VFile> file);

} // namespace zelk::services::fs
