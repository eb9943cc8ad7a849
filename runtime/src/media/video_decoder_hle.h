#pragma once
// The host answers of the game's movie::VideoDecoder functions, in the order they are installed.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>

namespace zelk::media {

struct HostFunctionRow {
    const char* symbol;
    GuestFn body;                // null: not built on this host
    const char* alias = nullptr; // a second name for the same body
};

// The 24 movie::VideoDecoder rows.
const HostFunctionRow* video_decoder_rows(size_t* count);
// The empty host function (SetCoreMask and the VideoDecoder thread setters).
void hle_do_nothing(GuestContext* ctx);

// The guest SDK functions the decoder calls, looked up by name once (0: missing).
struct GuestMovieCalls {
    uint64_t create_system_event = 0;
    uint64_t attach_readable_handle = 0;
    uint64_t property_get_int32 = 0;
    uint64_t property_set_int32 = 0;
    uint64_t property_set_size = 0;
};
GuestMovieCalls& guest_movie_calls();

// Runs a guest function on the caller's context with up to five arguments (the rest zero),
// keeping X0..X8, SP and the current-function field; X0 of the call, or 0 when fn is missing.
uint64_t call_guest(GuestContext* ctx, uint64_t fn, uint64_t a0, uint64_t a1 = 0, uint64_t a2 = 0,
                    uint64_t a3 = 0, uint64_t a4 = 0);

} // namespace zelk::media
