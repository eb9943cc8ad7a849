// The window builders' settings beyond their 64 bytes (colour space, HDR metadata), kept per
// builder address until its set-defaults clears them.
#include "gfx/nvn/api/nvn_window.h"

#include <map>
#include <mutex>

namespace zelk::nvn {

namespace {
struct BuilderTable {
    std::mutex lock;
    std::map<uint64_t, WindowBuilderExtras> extras;
};
BuilderTable& table() {
    static BuilderTable t;
    return t;
}
} // namespace

WindowBuilderExtras window_builder_extras(uint64_t builder) {
    BuilderTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.extras.find(builder);
    return it == t.extras.end() ? WindowBuilderExtras{} : it->second;
}

void update_window_builder_extras(uint64_t builder, const std::function<void(WindowBuilderExtras&)>& change) {
    if (!builder) return;
    BuilderTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    change(t.extras[builder]);
}

void clear_window_builder_extras(uint64_t builder) {
    BuilderTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.extras.erase(builder);
}

} // namespace zelk::nvn
