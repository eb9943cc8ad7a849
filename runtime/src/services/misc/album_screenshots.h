#pragma once
// Photos the game saves to the console's album through "caps:su": the RGBA8 image it passes is
// written as a 24-bit RGB PNG into the album folder, named by the local date and time, and the
// game gets the album entry record back.
#include <cstdint>
#include <string>

#include "ipc/service.h"

namespace zelk::services {

// [album] dir; a relative folder (or an empty value, "album") lies beside the executable.
std::string album_folder();
uint32_t save_album_screenshot(ipc::Request& request, ipc::Response& reply);
ipc::ServicePtr make_screenshot_service();
// The wall clock the names come from (ns since 1970); tests hold it still. Null: the system's.
void set_album_clock(int64_t (*clock)());
// Called once a photo is written whole, just before it takes its name (tests stand another
// process's save of the same millisecond in there). Null: none.
void set_album_claim_hook(void (*hook)());

} // namespace zelk::services
