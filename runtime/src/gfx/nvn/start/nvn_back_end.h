#pragma once
// The NVN back end: command replay and submission on the render thread, its statistics.
#include <array>
#include <cstdint>
#include <string>

namespace zelk::gfx {
struct Device;
}
namespace zelk::gfx {
class FrameLimiter;
}

namespace zelk::nvn {

class Renderer;

struct BackEndOptions {
    gfx::Device* device = nullptr;
    Renderer* renderer = nullptr;
    gfx::FrameLimiter* limiter = nullptr;
    bool keep_aspect = false;
    bool install_entry_points = true;
};

inline constexpr size_t kBackendCounterCount = 23;
using BackendCounters = std::array<uint64_t, kBackendCounterCount>;

// Brings up the GPU side and, with install_entry_points, installs the implementations of
// every family built so far. False without a device or when the GPU side cannot start.
bool install_nvn_back_end(const BackEndOptions& options);
// The registration batches of all families, once per process.
void register_nvn_procs();
bool nvn_back_end_running();
// The back end's 23 statistics counters; all 0 when it is not running.
BackendCounters nvn_backend_stats();
// One line per unsupported operation ("name: count"); empty without a back end.
std::string unsupported_operations_list();
// Stops the back end (waits for its work, releases its objects).
void tear_down();

} // namespace zelk::nvn
