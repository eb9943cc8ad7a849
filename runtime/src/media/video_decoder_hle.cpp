// movie::VideoDecoder's functions answered on the host: the game's object holds a pointer to
// the HostVideoDecoder and a tag; arguments in X1.., results in X0.
#include "media/video_decoder_hle.h"
#include "media/video_decoder.h"

#include "core/log.h"
#include "guest/module_loader.h"
#include "guest/sdk_replacements.h"
#include "kernel/handle_table.h"

#include <cstring>
#include <mutex>

namespace zelk::media {
namespace {

// Indexes into the decoder's three event areas. Input and output get readable handles to host
// event states, while the format event is a plain guest system event with no host state behind it.
constexpr int kInputEvent = 0, kOutputEvent = 1, kFormatEvent = 2;

// The table is filled on the first call only. Later calls return the same object, so entries
// written through guest_movie_calls() after that stay in place.
GuestMovieCalls& lookup_guest_calls() {
    static GuestMovieCalls calls;
    static std::once_flag once;
    std::call_once(once, [] {
        if (calls.create_system_event) return; // given by a test
        calls.create_system_event =
            find_hle_function("_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb");
        calls.attach_readable_handle = find_hle_function(
            "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE");
        calls.property_get_int32 = find_hle_function("_ZNK2nn5movie13MediaProperty8GetInt32EPiPKc");
        calls.property_set_int32 = find_hle_function("_ZN2nn5movie13MediaProperty8SetInt32EPKci");
        calls.property_set_size = find_hle_function("_ZN2nn5movie13MediaProperty7SetSizeEPKcm");
        // One missing function is enough for the error, but its entry just stays 0. call_guest
        // then returns 0 without calling, so property reads fall back to their defaults and event
        // areas stay unattached.
        if (!calls.create_system_event || !calls.attach_readable_handle || !calls.property_get_int32 ||
            !calls.property_set_int32 || !calls.property_set_size)
            log_message(LOG_ERROR, "movie",
                        "guest nn::os / nn::movie::MediaProperty functions missing: movies will not play");
    });
    return calls;
}

} // namespace

uint64_t call_guest(GuestContext* ctx, uint64_t fn, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3,
                    uint64_t a4) {
    // Without a function or a context nothing is touched, and the caller sees 0, which
    // read_property takes as failure.
    if (!fn || !ctx) return 0;
    // Nine registers are kept although only five are written, because the guest function may
    // change any of X0..X8. Handlers can therefore go on reading their own arguments from ctx->x
    // after a call. Registers above X8 are not restored.
    uint64_t saved[9];
    std::memcpy(saved, ctx->x, sizeof saved);
    const uint64_t sp = ctx->sp, current = ctx->current_function;
    const uint64_t args[5] = {a0, a1, a2, a3, a4};
    std::memcpy(ctx->x, args, sizeof args);
    call_indirect(ctx, fn);
    // X0 has to be read before the restore below overwrites it with the caller's value.
    const uint64_t result = ctx->x[0];
    std::memcpy(ctx->x, saved, sizeof saved);
    ctx->sp = sp;
    ctx->current_function = current;
    return result;
}

namespace {

// Reads the first 16 bytes of the game's object: the host pointer, then the tag. The pointer
// counts only when the tag matches, so an object that was constructed but not initialized, or
// already finalized, gives null and the handlers skip their work.
HostVideoDecoder* decoder_of(uint64_t object) {
    if (!object) return nullptr;
    uint64_t words[2];
    std::memcpy(words, reinterpret_cast<const void*>(object), sizeof words);
    if (words[1] != kVideoDecoderTag) return nullptr;
    return reinterpret_cast<HostVideoDecoder*>(words[0]);
}

// Writes both words together. A null decoder also clears the tag, which is what makes decoder_of
// return null afterwards.
void set_object(uint64_t object, HostVideoDecoder* d) {
    uint64_t words[2] = {reinterpret_cast<uint64_t>(d), d ? kVideoDecoderTag : 0};
    std::memcpy(reinterpret_cast<void*>(object), words, sizeof words);
}

// The object's memory may hold anything at this point, so it is overwritten without looking for an
// old decoder. The host decoder itself is created in vd_initialize.
void vd_construct(GuestContext* ctx) {
    if (ctx->x[0]) set_object(ctx->x[0], nullptr);
}

// Serves both the destructor and Finalize. The first call clears the object, so a destructor that
// follows Finalize finds no tag and does not delete a second time.
void vd_destroy(GuestContext* ctx) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    if (d) {
        d->stop();
        delete d;
        media_counters().add(kDecodersDestroyed);
        set_object(ctx->x[0], nullptr);
    }
    ctx->x[0] = 0;
}

// Makes a new handle for the host's event state and has the guest attach it to the event area
// inside the decoder. The game then waits on its own event type while the host signals the shared
// state. Without a handle the area is left as it was.
void attach_event(GuestContext* ctx, const GuestMovieCalls& calls, HostVideoDecoder* d, int which,
                  const std::shared_ptr<kernel::EventState>& state) {
    uint32_t handle = kernel::new_event_handle(state);
    if (!handle) {
        log_message(LOG_ERROR, "movie", "no handle for a decoder event");
        return;
    }
    call_guest(ctx, calls.attach_readable_handle, reinterpret_cast<uint64_t>(d->event_area(which)), handle, 1,
               1);
}

void vd_initialize(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    const int32_t mime = static_cast<int32_t>(ctx->x[3]);
    const int32_t format = static_cast<int32_t>(ctx->x[4]), mode = static_cast<int32_t>(ctx->x[5]);
    if (!object) {
        ctx->x[0] = 0;
        return;
    }
    // Initializing an object twice replaces its decoder: the old one is stopped and deleted before
    // its pointer is overwritten, or it would leak with its worker still running.
    if (HostVideoDecoder* old = decoder_of(object)) {
        old->stop();
        delete old;
        media_counters().add(kDecodersDestroyed);
    }
    auto* d = new HostVideoDecoder(mime, format, mode);
    media_counters().add(kDecodersCreated);
    set_object(object, d);
    const GuestMovieCalls& calls = lookup_guest_calls();
    attach_event(ctx, calls, d, kInputEvent, d->input_ready());
    attach_event(ctx, calls, d, kOutputEvent, d->output_ready());
    call_guest(ctx, calls.create_system_event, reinterpret_cast<uint64_t>(d->event_area(kFormatEvent)), 1, 0);
    // The worker starts last, once the object and its events are set up, so that it cannot run
    // ahead of the attachments.
    d->start_worker();
    log_message(LOG_INFO, "movie", "VideoDecoder: MIME type %d%s, output format %d, mode %d", mime,
                mime == kMimeAv1 ? " (AV1)" : "", format, mode);
    ctx->x[0] = 0;
}

// The guest function writes through the address of a host local, which works because guest
// addresses are used directly as host pointers. Only the low byte of the result is tested, since a
// bool returned in X0 leaves the upper bits undefined. Zero and negative values count as absent: a
// width of 0 becomes 1920.
int32_t read_property(GuestContext* ctx, uint64_t property, const char* name, int32_t fallback) {
    int32_t value = 0;
    uint64_t ok = call_guest(ctx, lookup_guest_calls().property_get_int32, property,
                             reinterpret_cast<uint64_t>(&value), reinterpret_cast<uint64_t>(name));
    return (ok & 0xFF) && value > 0 ? value : fallback;
}

void vd_configure(GuestContext* ctx) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    const uint64_t property = ctx->x[1], config = ctx->x[2], size = ctx->x[3];
    if (d) {
        int32_t w = read_property(ctx, property, "width", 1920);
        int32_t h = read_property(ctx, property, "height", 1080);
        int32_t standard = read_property(ctx, property, "color-standard", 0);
        int32_t range = read_property(ctx, property, "color-range", 0);
        int32_t transfer = read_property(ctx, property, "color-transfer", 0);
        // The pointer and size are made to agree: a null config passes size 0, and a size of 0
        // passes a null pointer.
        d->configure(w, h, standard, range, transfer,
                     config && size ? reinterpret_cast<const uint8_t*>(config) : nullptr, config ? size : 0);
    }
    ctx->x[0] = 0;
}

// The configured picture's properties. "output-buf-size" is what delivery writes (the chroma
// rows of an odd width are rounded up to even), so a game sizing its frames by it gets pictures.
void vd_frame_requirements(GuestContext* ctx) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    const uint64_t property = ctx->x[1];
    if (d) {
        const GuestMovieCalls& calls = lookup_guest_calls();
        int32_t w, h, standard, range, transfer;
        d->properties(&w, &h, &standard, &range, &transfer);
        // The cast to uint32_t zero-extends the value, so a negative int fills only the low half
        // of the 64-bit argument register.
        auto set_int = [&](const char* name, int32_t v) {
            call_guest(ctx, calls.property_set_int32, property, reinterpret_cast<uint64_t>(name),
                       static_cast<uint32_t>(v));
        };
        auto set_size = [&](const char* name, uint64_t v) {
            call_guest(ctx, calls.property_set_size, property, reinterpret_cast<uint64_t>(name), v);
        };
        set_int("width", w);
        set_int("height", h);
        // For 1920 x 1080 this is 2073600 luma plus 540 * 1920 = 1036800 chroma bytes, 3110400 in
        // all. For 5 x 3 it is 15 + 2 * 6 = 27.
        set_size("output-buf-size", nv12_frame_bytes(w, h));
        // A fixed 4 MiB, whatever the picture size.
        set_size("input-buf-size", 4194304);
        set_int("color-standard", standard);
        set_int("color-range", range);
        set_int("color-transfer", transfer);
    }
    ctx->x[0] = 0;
}

void vd_register_frames(GuestContext* ctx) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    const uint64_t array = ctx->x[1];
    const int count = static_cast<int>(ctx->x[2]);
    // The count is the low 32 bits of X2, read as a signed int. Zero, negative counts and a null
    // array are ignored, and the frames registered before stay as they are.
    if (d && array && count > 0) d->register_frames(reinterpret_cast<const uint64_t*>(array), count);
    ctx->x[0] = 0;
}

// Shared by the three event getters. The pointer leads into the HostVideoDecoder itself, so it is
// valid only until Finalize, destruction or another Initialize. Without a decoder the game gets a
// null pointer, yet the call still returns 0.
void store_event_pointer(GuestContext* ctx, int which) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    if (ctx->x[1]) {
        uint64_t p = d ? reinterpret_cast<uint64_t>(d->event_area(which)) : 0;
        std::memcpy(reinterpret_cast<void*>(ctx->x[1]), &p, 8);
    }
    ctx->x[0] = 0;
}
void vd_input_event(GuestContext* ctx) {
    store_event_pointer(ctx, kInputEvent);
}
void vd_output_event(GuestContext* ctx) {
    store_event_pointer(ctx, kOutputEvent);
}
void vd_format_event(GuestContext* ctx) {
    store_event_pointer(ctx, kFormatEvent);
}

void vd_start(GuestContext* ctx) {
    if (HostVideoDecoder* d = decoder_of(ctx->x[0])) d->start();
    ctx->x[0] = 0;
}

void vd_decode_async(GuestContext* ctx) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    const uint64_t buffer = ctx->x[1];
    if (d && buffer) {
        uint64_t address, size;
        int64_t ts;
        uint32_t flags;
        // Fields of the game's buffer object by offset: data address at 0, size at 16, timestamp
        // at 24 and flags at 32. The eight bytes at 8 are not used.
        const auto* b = reinterpret_cast<const uint8_t*>(buffer);
        std::memcpy(&address, b + 0, 8);
        std::memcpy(&size, b + 16, 8);
        std::memcpy(&ts, b + 24, 8);
        std::memcpy(&flags, b + 32, 4);
        d->decode_async(reinterpret_cast<const uint8_t*>(address), size, ts, flags);
    }
    ctx->x[0] = 0;
}

// Both AcquireVideoFrame overloads end here; only the indexed one has an index pointer in X2, so
// the other must not read that register as an address.
void acquire_frame(GuestContext* ctx, bool with_index) {
    HostVideoDecoder* d = decoder_of(ctx->x[0]);
    const uint64_t out = ctx->x[1], out_index = with_index ? ctx->x[2] : 0;
    int index = -1;
    uint64_t frame = d ? d->acquire(&index) : 0;
    // With no decoder there is no acquire call, so the miss is counted here.
    if (!d) video_decoder_stats().misses.fetch_add(1, std::memory_order_relaxed);
    // Both outputs are written on a miss too: the frame becomes 0 and the index -1.
    if (out) std::memcpy(reinterpret_cast<void*>(out), &frame, 8);
    if (out_index) std::memcpy(reinterpret_cast<void*>(out_index), &index, 4);
    if (frame) {
        video_decoder_stats().acquired.fetch_add(1, std::memory_order_relaxed);
        if (video_decoder_options().log) {
            uint64_t luma, chroma;
            int64_t ts;
            uint8_t end;
            const auto* f = reinterpret_cast<const uint8_t*>(frame);
            std::memcpy(&luma, f + kFrameLumaBytes, 8);
            std::memcpy(&chroma, f + kFrameChromaBytes, 8);
            std::memcpy(&ts, f + kFrameTimestamp, 8);
            std::memcpy(&end, f + kFrameEnd, 1);
            log_message(LOG_INFO, "movie", "AcquireVideoFrame: %llx at %lld (luma %llu, chroma %llu bytes%s)",
                        static_cast<unsigned long long>(frame), static_cast<long long>(ts),
                        static_cast<unsigned long long>(luma), static_cast<unsigned long long>(chroma),
                        end && !with_index ? ", end of stream" : "");
        }
    }
    // Runs on hits and misses alike, so a game that keeps polling keeps the statistics going.
    if (d)
        d->write_stats_line();
    else
        write_idle_stats_line();
    ctx->x[0] = frame ? 0 : kNoVideoFrame;
}
void vd_acquire(GuestContext* ctx) {
    acquire_frame(ctx, false);
}
void vd_acquire_indexed(GuestContext* ctx) {
    acquire_frame(ctx, true);
}

void vd_release(GuestContext* ctx) {
    if (HostVideoDecoder* d = decoder_of(ctx->x[0])) d->release(ctx->x[1]);
    ctx->x[0] = 0;
}

void vd_flush(GuestContext* ctx) {
    if (HostVideoDecoder* d = decoder_of(ctx->x[0])) d->flush();
    ctx->x[0] = 0;
}

// The thread getters give fixed answers, 1 here and 16 for the priority. The matching setters do
// nothing, so a value the game sets is not read back.
void vd_core_mask(GuestContext* ctx) {
    ctx->x[0] = 1;
}
void vd_thread_priority(GuestContext* ctx) {
    ctx->x[0] = 16;
}

// Maps mangled guest names to host bodies. Constructor and destructor list their C2 and D2
// variants as aliases of C1 and D1. Stop only returns zero and does not reach the decoder; its
// worker is stopped by Finalize, the destructor or a new Initialize.
constexpr HostFunctionRow kRows[] = {
    {"_ZN5movie12VideoDecoderC1Ev", vd_construct, "_ZN5movie12VideoDecoderC2Ev"},
    {"_ZN5movie12VideoDecoderD1Ev", vd_destroy, "_ZN5movie12VideoDecoderD2Ev"},
    {"_ZN5movie12VideoDecoder10InitializeEPvmN2nn5movie13MediaMimeTypeENS_24VideoDecoderOutputFormatENS_"
     "14VideoCodecModeE",
     vd_initialize},
    {"_ZN5movie12VideoDecoder8FinalizeEv", vd_destroy},
    {"_ZN5movie12VideoDecoder9ConfigureEPKN2nn5movie13MediaPropertyEPKvm", vd_configure},
    {"_ZN5movie12VideoDecoder25GetVideoFrameRequirementsEPN2nn5movie13MediaPropertyE", vd_frame_requirements},
    {"_ZN5movie12VideoDecoder24GetOutputFramePropertiesEPN2nn5movie13MediaPropertyE", vd_frame_requirements},
    {"_ZN5movie12VideoDecoder18RegisterVideoFrameEPPNS_10VideoFrameEi", vd_register_frames},
    {"_ZN5movie12VideoDecoder18GetInputReadyEventEPPN2nn2os15SystemEventTypeE", vd_input_event},
    {"_ZN5movie12VideoDecoder19GetOutputReadyEventEPPN2nn2os15SystemEventTypeE", vd_output_event},
    {"_ZN5movie12VideoDecoder21GetFormatChangedEventEPPN2nn2os15SystemEventTypeE", vd_format_event},
    {"_ZN5movie12VideoDecoder5StartEv", vd_start},
    {"_ZN5movie12VideoDecoder4StopEv", hle_return_zero},
    {"_ZN5movie12VideoDecoder11DecodeAsyncEPKN2nn5movie6BufferE", vd_decode_async},
    {"_ZN5movie12VideoDecoder17AcquireVideoFrameEPPNS_10VideoFrameE", vd_acquire},
    {"_ZN5movie12VideoDecoder17AcquireVideoFrameEPPNS_10VideoFrameEPi", vd_acquire_indexed},
    {"_ZN5movie12VideoDecoder17ReleaseVideoFrameEPNS_10VideoFrameE", vd_release},
    {"_ZN5movie12VideoDecoder5FlushEv", vd_flush},
    {"_ZN5movie12VideoDecoder17SetThreadCoreMaskEm", hle_do_nothing},
    {"_ZN5movie12VideoDecoder17GetThreadCoreMaskEv", vd_core_mask},
    {"_ZN5movie12VideoDecoder17SetThreadPriorityEi", hle_do_nothing},
    {"_ZN5movie12VideoDecoder17GetThreadPriorityEv", vd_thread_priority},
};

} // namespace

// Leaves every register alone, X0 included.
void hle_do_nothing(GuestContext*) {}

GuestMovieCalls& guest_movie_calls() {
    return lookup_guest_calls();
}

// The table has static storage, so the pointer stays valid and the caller must not free it.
const HostFunctionRow* video_decoder_rows(size_t* count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

} // namespace zelk::media
