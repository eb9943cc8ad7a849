#include "core/build_info.h"

#include <atomic>
#include <mutex>

#include "qorn_version.h"

namespace zelk {
namespace {

// Leaked on purpose: readers at library unload still find them alive.
std::mutex& build_mutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::string& build_text() {
    static std::string* s = new std::string();
    return *s;
}

std::atomic<const char*> g_code_build{nullptr};

} // namespace

void set_build_string(const char* text) {
    std::lock_guard<std::mutex> lock(build_mutex());
    build_text() = text ? text : "";
}

const char* build_string() {
    std::lock_guard<std::mutex> lock(build_mutex());
    return build_text().c_str();
}

std::string default_build_string() {
    return std::string("Tervalis ") + QORN_VERSION_TEXT;
}

void set_game_code_build(const char* label) {
    g_code_build.store(label, std::memory_order_release);
}
const char* game_code_build() {
    return g_code_build.load(std::memory_order_acquire);
}

} // namespace zelk
