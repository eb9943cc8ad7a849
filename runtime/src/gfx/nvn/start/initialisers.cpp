// Initialisers reached through the proc table: each takes the game's struct in X0 and its
// builder (or device) in X1 and answers NVN's boolean.
#include "gfx/nvn/start/initialisers.h"

#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/api/nvn_window.h"
#include "gfx/nvn/api/sampler_registry.h"
#include "gfx/nvn/present/present_path.h"
#include "gfx/nvn/record/command_buffer.h"

namespace zelk::nvn {
namespace {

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

void register_initialiser_procs() {
    register_window_gauges();
    register_nvn_batch(kInitialiserProcs);
    register_window_hdr_procs();
    register_present_procs();
}

} // namespace zelk::nvn
