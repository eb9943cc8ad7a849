#pragma once
// The host answers of the game's movie::VideoDecoder functions, in the order they are installed.
#include <velorecomp/ctx>

#include <cstddef>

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

} // namespace zelk::media
