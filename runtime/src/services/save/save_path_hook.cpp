/*
 * Keeps the path callback in an atomic, so it can be swapped while other threads run it.
 */
#include "services/save/save_path_hook.h"

#include <atomic>

namespace zelk::services {

namespace {
std::atomic<SavePathHook> g_hook{nullptr};
}

void set_save_path_hook(SavePathHook hook) {
    g_hook.exchange(hook);
}

SavePathHook save_path_hook() {
    return g_hook.load();
}

void apply_save_path_hook(const char* service_name, std::string* path, int for_write) {
    // One load serves both the test and the call, so a concurrent clear cannot cause a null call.
    if (SavePathHook hook = g_hook.load()) hook(service_name, path, for_write);
}

} // namespace zelk::services
