#pragma once
// SDK-symbol replacements: chosen SDK functions answered by host code. A replacement is the
// HLE thunk of the SDK symbol's mangled name, preferred over the SDK's own export so every
// import and relocation of the name binds to it; a replacement that still needs the SDK's
// behaviour runs the SDK's own definition found by name.
#include <velorecomp/ctx>

#include <atomic>
#include <cstdint>

namespace zelk {

struct SdkHookRecord {
    const char* symbol; // mangled
    GuestFn replacement;
    std::atomic<uint64_t> sdk_address{0}; // the SDK's own definition, 0 until found
};

// Runs the SDK's own definition of a hooked symbol on the caller's context; X0 = 0 and an
// error line when the SDK has none.
void call_sdk_function(SdkHookRecord& record, GuestContext* ctx);

// Once per process, after the movie and video-decoder replacements and after the service
// families handed over their bodies; only for titles of the newer console model.
void install_sdk_hooks();

// The shared "return 0" body.
void hle_return_zero(GuestContext* ctx);

// Host bodies that other subsystems own (display, layer and window answers, the vsync event,
// HDR state, ...), handed over before install_sdk_hooks by mangled name. A row without one
// gets a stand-in that answers success with zeroed or stand-in outputs.
void set_sdk_host_body(const char* symbol, GuestFn body);

// The graphics-boot skip and its instruction-pattern decoders (exposed for tests).
void nv_initialize_graphics_stub(GuestContext* ctx);
// ADRP at `address` (w0) followed by a 64-bit ADD immediate (w1): the address they form, or 0.
uint64_t decode_adrp_add(uint64_t address, uint32_t w0, uint32_t w1);
// The first ADRP / 64-bit LDR (unsigned offset) / 64-bit CBZ triple in the first 24
// instructions at `code`: the address the LDR reads, or 0. Reads only mapped guest memory.
uint64_t decode_adrp_ldr_cbz(uint64_t code);
uint64_t find_gs_initialized_flag();
uint64_t find_nv_driver_pointer();
// The 4096-byte zero block that stands in for the guest's GPU driver object.
uint64_t nv_driver_stand_in_address();

// The luminance range the guest last asked for on its layer (kind 1 extended, 0 standard).
struct HdrLuminanceHint {
    uint32_t kind = 0;
    uint32_t min_luminance = 0;
    uint32_t max_luminance = 0;
    uint32_t set = 0;
};
HdrLuminanceHint hdr_luminance_hint();

// Set once the video-decoder replacements are installed: the movie rows are then left to them.
extern std::atomic<bool> video_decoder_replaced;

} // namespace zelk
