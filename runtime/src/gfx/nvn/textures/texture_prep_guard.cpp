// Texture::prepare: the background workers' preparation under the platform's fault guard, so
// that a fault in one texture's preparation (storage that went away, a codec reading past bad
// data) fails that preparation only; the render thread prepares the texture again later.
#include "core/log.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_content.h"
#include "gfx/nvn/textures/texture_prep.h"
#include "platform/fault_guard.h"

#include <atomic>
#include <new>

namespace zelk::nvn {

bool Texture::prepare(uint32_t image_format, PreparedTexture& out, const PrepPass& pass,
                      bool* crashed) const {
    bool ok = false;
    platform::GuardedFault fault;
    const bool returned = platform::run_fault_guarded(
        [&] { ok = prepare_texture_content(*this, image_format, out, pass); }, &fault);
    if (crashed) *crashed = !returned;
    if (returned) return ok;
    // The preparation was left midway: its result is rebuilt from nothing.
    // Left midway: the old result may be inconsistent, so it is not destroyed (it leaks).
    new (&out) PreparedTexture();
    out.crashed = true;
    out.error = "the preparation faulted";
    static std::atomic<uint32_t> logged{0};
    if (logged.fetch_add(1) < 16)
        log_message(LOG_WARN, "nvn.texprep",
                    "texture %u: its preparation faulted (%s at 0x%llx): the render thread prepares it", id,
                    fault.kind == platform::FaultKind::access_violation ? "access violation"
                    : fault.kind == platform::FaultKind::bus_error      ? "bus error"
                                                                        : "trap",
                    static_cast<unsigned long long>(fault.address));
    return false;
}

} // namespace zelk::nvn
