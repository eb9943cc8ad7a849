// Initialisers reached through the proc table: each takes the game's struct in X0 and its
// builder (or device) in X1 and answers NVN's boolean.
#include "gfx/nvn/start/initialisers.h"

#include "core/metrics.h"
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/api/sampler_registry.h"
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/record/command_buffer.h"

#include <cstring>

namespace zelk::nvn {
namespace {

GaugeCounter& windows_gauge() {
    static GaugeCounter g("nvn.windows");
    return g;
}
GaugeCounter& window_textures_gauge() {
    static GaugeCounter g("nvn.window_textures");
    return g;
}

void command_buffer_initialize(GuestContext* c) {
    ret_bool(c, initialize_command_buffer(c->x[0], c->x[1]));
}
void sampler_initialize_proc(GuestContext* c) {
    ret_bool(c, sampler_initialize(c->x[0], c->x[1]));
}
void sampler_finalize_proc(GuestContext* c) {
    sampler_finalize(c->x[0]);
}
void window_initialize(GuestContext* c) {
    ret_bool(c, init_window(c->x[0], c->x[1]));
}

constexpr NvnProcImpl kInitialiserProcs[] = {
    {"nvnCommandBufferInitialize", entry<command_buffer_initialize>, 'i', "pp"},
    {"nvnSamplerInitialize", entry<sampler_initialize_proc>, 'i', "pp"},
    {"nvnSamplerFinalize", entry<sampler_finalize_proc>, 'v', "p"},
    {"nvnWindowInitialize", entry<window_initialize>, 'i', "pp"},
};

} // namespace

bool init_window(uint64_t window_struct, uint64_t builder_address) {
    if (!window_struct) return false;
    WindowBuilder b{};
    b.present_interval = 1;
    WindowBuilderExtras extras;
    if (builder_address) {
        std::memcpy(&b, reinterpret_cast<const void*>(builder_address), sizeof b);
        extras = window_builder_extras(builder_address);
    }
    const int count = b.texture_count < 0                    ? 0
                      : b.texture_count > kMaxWindowTextures ? kMaxWindowTextures
                                                             : b.texture_count;
    if (Window* old = handle_obj<Window>(window_struct)) uncount_window(*old);

    auto* w = new Window();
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

void register_initialiser_procs() {
    windows_gauge();
    window_textures_gauge();
    register_nvn_batch(kInitialiserProcs);
    register_window_hdr_procs();
    register_present_procs();
}

} // namespace zelk::nvn
