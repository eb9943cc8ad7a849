#pragma once
// The save file system of the file-system proxy: one IFileSystem service per save data, over
// the journaled volume of that save under the save folder. The title's own account save is the
// one the save slots rewrite (its file system is named "save" for the save-path callback).
#include <cstdint>

#include "ipc/service.h"

namespace zelk::services {

// (space id, 64-byte save data attribute, flag) -> 0 with the IFileSystem service in out, or
// the host-failure result when the save's folder cannot be opened.
uint32_t open_save_data_fs(uint8_t space_id, const uint8_t attribute[64], uint32_t flag,
                           ipc::ServicePtr* out);

// The body of fsp-srv "OpenSaveDataFileSystem" (51): space id at payload byte 0, the attribute
// from byte 8 (its program id, when 0, becomes the title's); 0x2EE202 for a shorter payload.
uint32_t open_save_data_fs_command(ipc::Request& request, ipc::Response& response);

} // namespace zelk::services
