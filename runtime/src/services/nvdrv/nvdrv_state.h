#pragma once
// The GPU driver's process state behind "nvdrv": the open driver files and the nvmap objects,
// and the gauges that count them.
#include "ipc/service.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zelk::services {

struct NvFile {
    std::string path; // "/dev/nvmap", "/dev/nvhost-gpu", ...
};

struct NvMapObject {
    uint32_t size = 0;
    uint32_t alignment = 0;
    uint64_t address = 0; // guest address once allocated
};

struct NvdrvState {
    std::mutex mutex;
    std::map<uint32_t, NvFile> files;        // by fd
    std::map<uint32_t, NvMapObject> objects; // by nvmap handle
    std::map<uint32_t, uint32_t> object_ids; // nvmap id -> handle
    std::map<uint32_t, uint64_t> channels;   // fd of a channel -> its submit count
    uint32_t next_fd = 1;
    uint32_t next_object = 1;
};

// Made once per process; its maps are emptied at exit.
NvdrvState& ensure_nvdrv_state();

// "nv.files" and "nv.nvmap_objects": the numbers of open driver files and nvmap objects.
void register_nvdrv_gauges();

// INvDrvServices: "Open" (0), "Ioctl" (1), "Close" (2), "Initialize" (3), "QueryEvent" (4),
// "SetAruid" (8) and "SetGraphicsFirmwareMemoryMarginEnabled" (13). Ioctls on an open file
// answer success with their output zeroed; the device work is the graphics back end's.
void setup_nvdrv(ipc::Service& service);

inline constexpr uint32_t kNvErrorBadParameter = 4;
inline constexpr uint32_t kNvErrorNotSupported = 1;

} // namespace zelk::services
