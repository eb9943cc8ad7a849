// The window's initialiser with its gauges, and the window builders' settings beyond their 64
// bytes (colour space, HDR metadata), kept per builder address until its set-defaults clears them.
#include "gfx/nvn/api/nvn_window.h"

#include "core/metrics.h"

#include <cstring>
#include <map>
#include <mutex>

namespace zelk::nvn {

namespace {
// Turns a window builder into a Window attached to the game's window struct, and stores the
// builder settings that have no room in its 64 bytes. init_window copies the builder, looks up its
// extras, takes references to its textures and raises the gauges, which uncount_window lowers
// again. The extras sit in one locked map keyed by builder address.
struct BuilderTable {
    std::mutex lock;
    std::map<uint64_t, WindowBuilderExtras> extras;
};
BuilderTable& table() {
    static BuilderTable t;
    return t;
}

GaugeCounter& windows_gauge() {
    static GaugeCounter g("nvn.windows");
    return g;
}
GaugeCounter& window_textures_gauge() {
    static GaugeCounter g("nvn.window_textures");
    return g;
}
} // namespace

bool init_window(uint64_t window_struct, uint64_t builder_address) {
    if (!window_struct) return false;
    WindowBuilder b{};
    b.present_interval = 1;
    WindowBuilderExtras extras;
    if (builder_address) {
        // Overwrites the whole struct, so the interval of 1 set above holds only for a null
        // builder.
        std::memcpy(&b, reinterpret_cast<const void*>(builder_address), sizeof b);
        extras = window_builder_extras(builder_address);
    }
    // Keeps the loop inside the four texture slots: -1 becomes 0 and 7 becomes 4.
    const int count = b.texture_count < 0                    ? 0
                      : b.texture_count > kMaxWindowTextures ? kMaxWindowTextures
                                                             : b.texture_count;
    // A window already on this struct leaves the gauges before attach_obj puts the new one in its
    // place.
    if (Window* old = handle_obj<Window>(window_struct)) uncount_window(*old);

    auto* w = new Window();
    // Entries that give no texture object are skipped, so the list can be shorter than count; the
    // gauge adds its real length.
    for (int i = 0; i < count; ++i)
        if (Obj* t = handle_obj_of_type(b.textures[i], kTypeTexture))
            w->textures.push_back(Ref<Obj>::share(t));
    w->present_interval = b.present_interval;
    w->active_textures = b.active_textures;
    w->native_window = b.native_window;
    w->extras = extras;
    attach_obj(window_struct, w);
    publish_window_hdr(extras);
    windows_gauge().add(1);
    window_textures_gauge().add(static_cast<int64_t>(w->textures.size()));
    return true;
}

void uncount_window(const Window& w) {
    windows_gauge().sub(1);
    window_textures_gauge().sub(static_cast<int64_t>(w.textures.size()));
}

void register_window_gauges() {
    windows_gauge();
    window_textures_gauge();
}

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
    // The callback runs under the lock, so it must not call back into these extras functions. A
    // first setting creates the default record.
    change(t.extras[builder]);
}

void clear_window_builder_extras(uint64_t builder) {
    BuilderTable& t = table();
    std::lock_guard<std::mutex> lock(t.lock);
    t.extras.erase(builder);
}

} // namespace zelk::nvn
