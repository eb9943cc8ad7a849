// Process calls the same on every system: the environment as the C library holds it, with
// the count of changes made here, and the normal exit.
#include "platform/process.h"

#include "platform/process_os.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace zelk::platform {
namespace {

// The C library adds a name by moving the variables' array and freeing the old one, and its
// getenv walks the array without a lock: a read on one thread while another adds a variable
// reads freed memory (a settings read on the RomFS prescan thread crashed so while the GPU
// bring-up set the driver's cache variables). Reads and writes made here take this lock, and a
// read copies the value out under it.
// Never destroyed: read until the end. Made through call_once, not a function-local static,
// so that ThreadSanitizer sees it published to the other threads when this file is taken
// uninstrumented (a static's guard is checked inline); no thread-local copy of the pointer, since
// the library's initial-exec thread-local block must stay small enough to be loaded late.
constinit std::once_flag g_environment_once;
std::shared_mutex* g_environment_mutex = nullptr;

std::shared_mutex& environment_mutex() {
    std::call_once(g_environment_once, [] { g_environment_mutex = new std::shared_mutex; });
    return *g_environment_mutex;
}

} // namespace

std::optional<std::string> get_env(const char* name) {
    if (!name) return std::nullopt;
    std::shared_lock<std::shared_mutex> lock(environment_mutex());
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool has_env(const char* name) {
    if (!name) return false;
    std::shared_lock<std::shared_mutex> lock(environment_mutex());
    return std::getenv(name) != nullptr;
}

bool set_env(const char* name, const char* value) {
    if (!name || !value) return false;
    std::unique_lock<std::shared_mutex> lock(environment_mutex());
    bool ok = process_os::put_env(name, value);
    if (ok) environment_changes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

bool unset_env(const char* name) {
    if (!name) return false;
    std::unique_lock<std::shared_mutex> lock(environment_mutex());
    bool ok = process_os::put_env(name, nullptr);
    if (ok) environment_changes.fetch_add(1, std::memory_order_acq_rel);
    return ok;
}

void exit_process(int code) {
    std::exit(code);
}

} // namespace zelk::platform
