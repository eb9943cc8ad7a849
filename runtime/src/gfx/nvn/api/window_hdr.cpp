// The HDR entry points of NVN windows and window builders. A builder keeps its colour space and
// metadata beside its 64 bytes; the window keeps its own copy, and every change the game makes
// to a window (or a window made with HDR data) reaches set_window_hdr.
#include <cstring>
#include <mutex>

#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/output/picture/output_settings.h"

namespace zelk::nvn {

namespace {

// Guards the metadata arrays and their set flags in Window::extras. Builder data does not use it:
// that goes through update_window_builder_extras and window_builder_extras.
std::mutex g_hdr_mutex; // the windows' HDR copies

// Taken from the arrays themselves, so the copies follow the struct. The local buffers in the
// window setters have fixed lengths (10 and 2 floats) and must stay at least this large.
constexpr size_t kDisplayBytes = sizeof(WindowBuilderExtras::display_metadata);
constexpr size_t kContentBytes = sizeof(WindowBuilderExtras::content_metadata);

// A null source leaves the destination as it was, so the setters test the pointer first rather
// than mark unchanged data as set.
void copy_in(float* out, uint64_t from, size_t bytes) {
    if (from) std::memcpy(out, reinterpret_cast<const void*>(from), bytes);
}
void copy_out(uint64_t to, const float* in, size_t bytes) {
    if (to) std::memcpy(reinterpret_cast<void*>(to), in, bytes);
}

void builder_set_colour_space(GuestContext* c) {
    // Only the low 32 bits of the register count, read as signed. A negative value means no colour
    // space to publish_window_hdr.
    const int32_t space = static_cast<int32_t>(c->x[1]);
    update_window_builder_extras(c->x[0], [&](WindowBuilderExtras& e) { e.color_space = space; });
}
void builder_set_display_metadata(GuestContext* c) {
    // Returning here keeps a null pointer from raising the set flag or disturbing metadata given
    // earlier.
    if (!c->x[1]) return;
    update_window_builder_extras(c->x[0], [&](WindowBuilderExtras& e) {
        copy_in(e.display_metadata, c->x[1], kDisplayBytes);
        // The flag, not the contents, tells publish_window_hdr whether this block was supplied.
        e.display_metadata_set = true;
    });
}
void builder_set_content_metadata(GuestContext* c) {
    if (!c->x[1]) return;
    update_window_builder_extras(c->x[0], [&](WindowBuilderExtras& e) {
        copy_in(e.content_metadata, c->x[1], kContentBytes);
        e.content_metadata_set = true;
    });
}
void builder_get_display_metadata(GuestContext* c) {
    // Works on a local copy of the extras. The set flag is not consulted, so the game receives
    // whatever the array holds.
    const WindowBuilderExtras e = window_builder_extras(c->x[0]);
    copy_out(c->x[1], e.display_metadata, kDisplayBytes);
}
void builder_get_content_metadata(GuestContext* c) {
    const WindowBuilderExtras e = window_builder_extras(c->x[0]);
    copy_out(c->x[1], e.content_metadata, kContentBytes);
}

void window_set_display_metadata(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    if (!w || !c->x[1]) return;
    // The game's memory is read once into a local, before the lock. The window's copy and the
    // output call then get identical values, even if the game rewrites its buffer meanwhile.
    float display[10];
    copy_in(display, c->x[1], kDisplayBytes);
    {
        // The lock covers just the window's copy and its flag, and is released before the output
        // is called.
        std::lock_guard<std::mutex> lock(g_hdr_mutex);
        std::memcpy(w->extras.display_metadata, display, kDisplayBytes);
        w->extras.display_metadata_set = true;
    }
    // Passes on only the part that changed: -1 stands for no colour space, as in
    // publish_window_hdr, and null for no content metadata.
    gfx::set_window_hdr(-1, display, nullptr);
}
void window_set_content_metadata(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    if (!w || !c->x[1]) return;
    float content[2];
    copy_in(content, c->x[1], kContentBytes);
    {
        std::lock_guard<std::mutex> lock(g_hdr_mutex);
        std::memcpy(w->extras.content_metadata, content, kContentBytes);
        w->extras.content_metadata_set = true;
    }
    // The mirror of the display case: content alone, with the display pointer null.
    gfx::set_window_hdr(-1, nullptr, content);
}
void window_get_display_metadata(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    if (!w) return;
    // Held across the copy so that a setter on another thread cannot leave the game with half old
    // and half new values.
    std::lock_guard<std::mutex> lock(g_hdr_mutex);
    copy_out(c->x[1], w->extras.display_metadata, kDisplayBytes);
}
void window_get_content_metadata(GuestContext* c) {
    Window* w = handle_obj<Window>(c->x[0]);
    if (!w) return;
    std::lock_guard<std::mutex> lock(g_hdr_mutex);
    copy_out(c->x[1], w->extras.content_metadata, kContentBytes);
}

constexpr NvnProcImpl kWindowHdrProcs[] = {
    {"nvnWindowBuilderSetColorSpace", entry<builder_set_colour_space>, 'v', "pi"},
    {"nvnWindowBuilderSetHdrDisplayMetadata", entry<builder_set_display_metadata>, 'v', "pp"},
    {"nvnWindowBuilderSetHdrContentMetadata", entry<builder_set_content_metadata>, 'v', "pp"},
    {"nvnWindowBuilderGetHdrDisplayMetadata", entry<builder_get_display_metadata>, 'v', "pp"},
    {"nvnWindowBuilderGetHdrContentMetadata", entry<builder_get_content_metadata>, 'v', "pp"},
    {"nvnWindowSetHdrDisplayMetadata", entry<window_set_display_metadata>, 'v', "pp"},
    {"nvnWindowSetHdrContentMetadata", entry<window_set_content_metadata>, 'v', "pp"},
    {"nvnWindowGetHdrDisplayMetadata", entry<window_get_display_metadata>, 'v', "pp"},
    {"nvnWindowGetHdrContentMetadata", entry<window_get_content_metadata>, 'v', "pp"},
};

} // namespace

void publish_window_hdr(const WindowBuilderExtras& e) {
    // Without any HDR data the output is not called at all, so its settings stay as they are.
    if (e.color_space < 0 && !e.display_metadata_set && !e.content_metadata_set) return;
    // Blocks that were not set go as null. With only display metadata set and colour space -1, the
    // call is the same as the one window_set_display_metadata makes.
    gfx::set_window_hdr(e.color_space, e.display_metadata_set ? e.display_metadata : nullptr,
                        e.content_metadata_set ? e.content_metadata : nullptr);
}

void register_window_hdr_procs() {
    register_nvn_batch(kWindowHdrProcs);
}

} // namespace zelk::nvn
