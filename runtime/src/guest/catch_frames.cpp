// nx_catch_call: the guest's exception handling on host jumps.
//
// Delivery unwinds with longjmp, which runs no C++ destructors. So every runtime frame that
// can sit between a catch frame and a delivery (call_indirect, host_import, the HLE dispatch,
// guest_svc) owns no lock and no object with a destructor while it runs guest code: they save
// and restore by hand, take locks only inside leaf calls that return before guest code runs,
// and nx_catch_call restores the per-thread words (HLE name, import name and site, NVN callback
// state) that an unwound frame could not.
#include "guest/catch_frames.h"

#include "core/export.h"
#include "guest/guest_interface.h"
#include "guest/hle_thunks.h"

#include <csetjmp>
#include <vector>

static_assert(sizeof(std::jmp_buf) <= sizeof(CatchFrame::jump), "the jump buffer fits the frame");

namespace zelk {
namespace {

// Freed by its destructor when the thread ends.
thread_local std::vector<CatchFrame*> t_frames;

std::jmp_buf& jump_of(CatchFrame* f) {
    return *reinterpret_cast<std::jmp_buf*>(f->jump);
}

} // namespace

CatchFrame* innermost_catch_frame() {
    return t_frames.empty() ? nullptr : t_frames.back();
}
size_t catch_frame_depth() {
    return t_frames.size();
}

bool deliver_guest_exception(uint64_t payload) {
    CatchFrame* f = innermost_catch_frame();
    if (!f) return false;
    f->payload = payload;
    std::longjmp(jump_of(f), 1);
}

} // namespace zelk

QORN_EXPORT void nx_catch_call(GuestContext* ctx, GuestCatchBody body) {
    using namespace zelk;
    CatchFrame frame;
    __builtin_memset(&frame, 0, sizeof frame);
    frame.guest_sp = ctx->sp;
    t_frames.push_back(&frame);

    const char* const saved_hle = current_hle_name();
    const char* const saved_import = ctx->import_name;
    const uint64_t saved_site = ctx->import_site;
    const uint32_t saved_nvn = nvn_callback_state();

    volatile uint64_t payload = 0;
    while (setjmp(jump_of(&frame)) != 0) {
        set_current_hle_name(saved_hle);
        ctx->import_name = saved_import;
        ctx->import_site = saved_site;
        nvn_callback_state() = saved_nvn;
        payload = *static_cast<volatile uint64_t*>(&frame.payload);
    }
    body(ctx, payload);

    for (size_t i = t_frames.size(); i-- > 0;) {
        if (t_frames[i] == &frame) {
            t_frames.resize(i);
            break;
        }
    }
}
