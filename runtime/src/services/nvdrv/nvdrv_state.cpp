/*
 * Backs the driver service with one process-wide state object guarded by a single mutex. Open
 * stores a path in the file map and returns its number; Ioctl and Close look that number up again,
 * so both fail for a number that was never opened or is already closed. Those driver failures
 * travel as a word in the reply payload, while the service result itself stays 0.
 */
#include "services/nvdrv/nvdrv_state.h"

#include "core/metrics.h"
#include "kernel/handle_table.h"
#include "services/misc/guest_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace zelk::services {

namespace {

constexpr const char* kDevicePrefix = "/dev/";
constexpr size_t kMaxPath = 64;

void tear_down() {
    NvdrvState& state = ensure_nvdrv_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.files.clear();
    state.objects.clear();
    state.object_ids.clear();
    state.channels.clear();
}

// A path longer than 64 bytes is cut there, and the spare zeroed byte keeps the text terminated. A
// failed guest read gives an empty path, which Open then refuses.
std::string read_path(const ipc::Request& in) {
    const ipc::IpcBuffer b = in.in_buffer(0);
    char text[kMaxPath + 1] = {};
    if (!read_guest_buffer(b, text, std::min<size_t>(size_t(b.size), kMaxPath))) return {};
    return text;
}

} // namespace

NvdrvState& ensure_nvdrv_state() {
    static NvdrvState* state = [] {
        auto* s = new NvdrvState(); // kept for threads still running at exit; emptied there
        std::atexit(tear_down);
        return s;
    }();
    return *state;
}

// Each callback takes the state mutex, which is not recursive, so gauges must not be read by code
// that already holds it.
void register_nvdrv_gauges() {
    register_gauge("nv.files", [] {
        NvdrvState& state = ensure_nvdrv_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        return int64_t(state.files.size());
    });
    register_gauge("nv.nvmap_objects", [] {
        NvdrvState& state = ensure_nvdrv_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        return int64_t(state.objects.size());
    });
}

void setup_nvdrv(ipc::Service& s) {
    s.add(0, "Open", [](ipc::Request& in, ipc::Response& out) {
        const std::string path = read_path(in);
        // The prefix has five characters, so "/dev/" alone is refused while "/dev/nvmap" passes.
        // The name after the prefix is not compared with a list of devices.
        if (path.rfind(kDevicePrefix, 0) != 0 || path.size() <= 5) {
            out.push_u32(0);
            out.push_u32(kNvErrorBadParameter);
            return 0u;
        }
        NvdrvState& state = ensure_nvdrv_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        const uint32_t fd = state.next_fd++;
        state.files[fd] = {path};
        out.push_u32(fd);
        out.push_u32(0);
        return 0u;
    });
    s.add(1, "Ioctl", [](ipc::Request& in, ipc::Response& out) {
        const uint32_t fd = in.read<uint32_t>(0);
        {
            // This lock covers the lookup alone and is released before guest memory is written.
            NvdrvState& state = ensure_nvdrv_state();
            std::lock_guard<std::mutex> lock(state.mutex);
            if (!state.files.count(fd)) {
                out.push_u32(kNvErrorBadParameter);
                return 0u;
            }
        }
        const ipc::IpcBuffer b = in.out_buffer(0);
        if (b.size) {
            // At most 0x10000 bytes are zeroed; the rest of a larger buffer is not written.
            std::vector<uint8_t> zeros(std::min<uint64_t>(b.size, 0x10000), 0);
            write_guest_buffer(b, zeros.data(), zeros.size());
        }
        out.push_u32(0);
        return 0u;
    });
    s.add(2, "Close", [](ipc::Request& in, ipc::Response& out) {
        NvdrvState& state = ensure_nvdrv_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        const uint32_t fd = in.read<uint32_t>(0);
        // erase returns how many entries it removed, so closing the same number twice answers 0
        // first and kNvErrorBadParameter the second time.
        out.push_u32(state.files.erase(fd) ? 0 : kNvErrorBadParameter);
        state.channels.erase(fd);
        return 0u;
    });
    s.add(3, "Initialize", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(0);
        return 0u;
    });
    s.add(4, "QueryEvent", [](ipc::Request&, ipc::Response& out) {
        out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
        out.push_u32(0);
        return 0u;
    });
    s.add(8, "SetAruid", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(0);
        return 0u;
    });
    s.add(13, "SetGraphicsFirmwareMemoryMarginEnabled", [](ipc::Request&, ipc::Response&) { return 0u; });
}

} // namespace zelk::services
