// The game's movie:: extractor, decoder, buffer and media-data calls answered on the host:
// `this` in X0, arguments in X1.., the result in X0; the game's objects are read and written in
// place.
#include "media/movie_decoder.h"
#include "media/movie_extractor.h"
#include "media/movie_options.h"
#include "media/movie_replacements.h"

#include "core/log.h"
#include "guest/hle_thunks.h"
#include "guest/sdk_replacements.h"
#include "kernel/kthread.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zelk::media {
namespace {

// Turns calls on the game's movie objects into calls on host objects: a table pairs mangled names
// with handlers that take their arguments from the guest context, find the host object behind the
// game's one, forward the call and leave the result in X0. Extractors and decoders are bound by a
// tag and a host pointer, media data by a bare pointer to its store, while a buffer is just fields
// in game memory. Read fills a buffer with a sample token, which the game hands on through a
// decoder's input buffer. Deleting an extractor may run on its own thread, so join_movie_closes
// has to run before the process ends.
template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
// Copies bytes as load does, so the address needs no alignment. sizeof(T) decides how much game
// memory is overwritten, so T must have the width of the game's field: an int32_t output takes 4
// bytes, and storing an int64_t there would overwrite its neighbour. The address is not checked
// for null.
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// movie::Buffer fields.
constexpr uint64_t kBufOffset = 0, kBufSize = 4, kBufFlags = 12, kBufCapacity = 24, kBufTime = 32,
                   kBufBase = 40;

// The first word of a bound object is the tag and the second, at +8, the host pointer. Extractors
// and decoders share one tag, so the caller must ask for the same T that bind stored. A null
// object or one without the tag gives null.
template <typename T> T* host_of(uint64_t object) {
    if (!object || load<uint64_t>(object) != kMovieObjectTag) return nullptr;
    return reinterpret_cast<T*>(load<uint64_t>(object + 8));
}
// Binding null clears the tag as well as the pointer, so host_of then answers null for that
// object.
template <typename T> void bind(uint64_t object, T* host) {
    store<uint64_t>(object, host ? kMovieObjectTag : 0);
    store<uint64_t>(object + 8, reinterpret_cast<uint64_t>(host));
}
// The first word of a media-data object is its store pointer, with no tag before it, so the object
// must have been constructed or zeroed before this reads it.
MediaStore* store_of(uint64_t media_data) {
    return media_data ? load<MediaStore*>(media_data) : nullptr;
}

// --- movie::Buffer ---------------------------------------------------------------------------

void buffer_construct(GuestContext* c) {
    // Clears 64 bytes, which covers the fields used here: the last, the base pointer, takes bytes
    // 40 to 47.
    std::memset(reinterpret_cast<void*>(c->x[0]), 0, 64);
}
void buffer_construct_with(GuestContext* c) {
    std::memset(reinterpret_cast<void*>(c->x[0]), 0, 64);
    store<uint64_t>(c->x[0] + kBufBase, c->x[1]);
    store<uint64_t>(c->x[0] + kBufCapacity, c->x[2]);
}
// The memory behind the base is not freed, because the buffer does not own it: it came from the
// game or from a decoder's input buffer.
void buffer_destroy(GuestContext* c) {
    store<uint64_t>(c->x[0] + kBufBase, 0);
    store<uint64_t>(c->x[0] + kBufCapacity, 0);
}
void buffer_base(GuestContext* c) {
    c->x[0] = load<uint64_t>(c->x[0] + kBufBase);
}
// The field is 32 bits wide; loading it as unsigned clears the upper half of X0.
void buffer_size(GuestContext* c) {
    c->x[0] = load<uint32_t>(c->x[0] + kBufSize);
}
void buffer_offset(GuestContext* c) {
    c->x[0] = load<uint32_t>(c->x[0] + kBufOffset);
}

// --- movie::MediaData ------------------------------------------------------------------------

void media_construct(GuestContext* c) {
    // The game's object owns this store until media_destroy deletes it.
    store(c->x[0], new MediaStore);
}
// Makes a deep copy, so the two objects can be changed and destroyed independently. A source
// without a store gives an empty store, not a null one.
void media_copy(GuestContext* c) {
    const MediaStore* from = store_of(c->x[1]);
    store(c->x[0], from ? new MediaStore(*from) : new MediaStore);
}
void media_destroy(GuestContext* c) {
    delete store_of(c->x[0]);
    // Clearing the pointer makes later lookups on this object answer "not found" instead of
    // reaching the deleted store.
    store<uint64_t>(c->x[0], 0);
}
// Empties the store but keeps it bound, so the object can be filled again. Text pointers handed
// out by media_find_string end here.
void media_clear(GuestContext* c) {
    if (MediaStore* s = store_of(c->x[0])) s->clear();
}
// Serves both widths, since find_number yields 64 bits. X0 becomes 1 when the key is found and 0
// otherwise; on a miss the output is left untouched.
void media_find_number(GuestContext* c, bool wide) {
    const MediaStore* s = store_of(c->x[0]);
    int64_t v = 0;
    if (!s || !c->x[1] || !find_number(*s, reinterpret_cast<const char*>(c->x[1]), &v)) {
        c->x[0] = 0;
        return;
    }
    // A null output is allowed and makes the call a plain test for the key. The width matters: the
    // 32-bit form writes 4 bytes and keeps the low half of the value, so 0x100000005 would arrive
    // as 5.
    if (c->x[2]) {
        if (wide)
            store<int64_t>(c->x[2], v);
        else
            store<int32_t>(c->x[2], static_cast<int32_t>(v));
    }
    c->x[0] = 1;
}
void media_find_int32(GuestContext* c) {
    media_find_number(c, false);
}
void media_find_int64(GuestContext* c) {
    media_find_number(c, true);
}
void media_find_string(GuestContext* c) {
    const MediaStore* s = store_of(c->x[0]);
    auto it = s && c->x[1] ? s->find(reinterpret_cast<const char*>(c->x[1])) : MediaStore::const_iterator{};
    // The order of the tests matters: without a store or a key the iterator is only a placeholder,
    // and the first two tests keep it from being compared or followed. An entry of another type
    // than 2 (string) counts as not found.
    if (!s || !c->x[1] || it == s->end() || it->second.type != 2) {
        c->x[0] = 0;
        return;
    }
    // The game receives a pointer into the store's own string, not a copy. It holds only while the
    // entry is unchanged and the store is neither cleared nor destroyed.
    if (c->x[2]) store<uint64_t>(c->x[2], reinterpret_cast<uint64_t>(it->second.text.c_str()));
    c->x[0] = 1;
}

// The game's allocation functions are logged and not kept, so host objects made here come from the
// host's own allocator.
void set_allocator(GuestContext* c) {
    log_message(LOG_DEBUG, "movie", "SetAllocator(alloc %llx, free %llx)",
                static_cast<unsigned long long>(c->x[0]), static_cast<unsigned long long>(c->x[1]));
    c->x[0] = 0;
}

// --- movie::Extractor ------------------------------------------------------------------------

// The game's movie::ClientStreamReader, called through its virtual table on the game's context.
class GuestStreamReader final : public StreamReaderCalls {
  public:
    // The table address is read once, so reader must be a valid object here; the null check is the
    // caller's job.
    GuestStreamReader(GuestContext* c, uint64_t reader)
        : c_(c), reader_(reader), vtable_(load<uint64_t>(reader)) {}
    bool open(const char* path, uint64_t* handle) override {
        // Only the low byte of a returned bool is defined in the ARM64 calling convention, so the
        // other bits are masked off. A result of 0x100 therefore means false.
        return (call(2, reinterpret_cast<uint64_t>(path), reinterpret_cast<uint64_t>(handle)) & 0xFF) != 0;
    }
    int64_t read(uint64_t handle, int64_t offset, uint8_t* dst, uint64_t count) override {
        return static_cast<int64_t>(
            call(3, handle, static_cast<uint64_t>(offset), reinterpret_cast<uint64_t>(dst), count));
    }
    void close(uint64_t handle) override { call(4, handle); }
    // The size comes back through a pointer, so it stays 0 if the game's function writes nothing.
    int64_t size(uint64_t handle) override {
        int64_t size = 0;
        call(5, handle, reinterpret_cast<uint64_t>(&size));
        return size;
    }

  private:
    // Entries are 8 bytes apart, so slot 3, the read, is loaded from vtable_ + 24. The game's
    // reader goes first as its `this`, followed by the arguments; unused ones are passed as 0.
    uint64_t call(int slot, uint64_t a1, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0) {
        return call_guest(c_, load<uint64_t>(vtable_ + 8 * static_cast<uint64_t>(slot)), reader_, a1, a2, a3,
                          a4);
    }
    GuestContext* c_;
    uint64_t reader_, vtable_;
};

// A required pointer argument that is null: the call answers 4107.
bool missing(GuestContext* c, uint64_t pointer) {
    if (pointer) return false;
    c->x[0] = kMovieBadObject;
    return true;
}

// On null the error is already in X0, so the handler must return without writing it again.
MovieExtractor* extractor_or_fail(GuestContext* c) {
    MovieExtractor* e = host_of<MovieExtractor>(c->x[0]);
    if (!e) c->x[0] = kMovieBadObject;
    return e;
}

// Closes that run beside the game: joined, never detached, so none is still freeing decoder
// state while the process ends (the run's end joins them all).
struct CloseThreads {
    std::mutex lock;
    struct Entry {
        std::thread thread;
        // Shared by the entry and the thread's closure, so the flag outlives whichever of them
        // goes first.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Entry> threads;
    // Call with lock held. The flag is set as a thread's last step, so the join here waits at most
    // for the thread to exit and not for a whole close. Joining comes before erasing because
    // destroying a joinable std::thread terminates the process.
    void reap_finished() {
        for (auto it = threads.begin(); it != threads.end();)
            if (it->done->load(std::memory_order_acquire)) {
                it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
    }
};

// Entries may only be touched under the set's lock, which extractor_destroy and join_movie_closes
// both take.
CloseThreads& close_threads() {
    static CloseThreads* ct = new CloseThreads; // joined by the run's end, not by static destruction
    return *ct;
}

// The host extractor belongs to the game's object until extractor_destroy. The cache size, the
// second constructor argument in X2, is not used.
void extractor_construct(GuestContext* c) {
    const int32_t type = static_cast<int32_t>(c->x[1]);
    bind(c->x[0], new MovieExtractor(type));
    media_counters().add(kExtractorsCreated);
    log_message(LOG_INFO, "movie", "Extractor created (container type %d)", type);
}

void extractor_destroy(GuestContext* c) {
    MovieExtractor* e = host_of<MovieExtractor>(c->x[0]);
    if (!e) return;
    // Unbinding comes before the close, so the game's object no longer leads to an extractor that
    // is being deleted, and a second destroy returns early.
    bind<MovieExtractor>(c->x[0], nullptr);
    log_message(LOG_INFO, "movie", "Extractor destroyed (%llu samples read)",
                static_cast<unsigned long long>(e->samples_read()));
    media_counters().add(kExtractorsDestroyed);
    if (movie_options().movie_async_close) {
        // Wakes the reader before the close thread exists, so it can already be winding down when
        // the destructor joins it.
        e->request_stop();
        CloseThreads& ct = close_threads();
        std::lock_guard<std::mutex> hold(ct.lock);
        // Finished closes are collected at each asynchronous destroy, which keeps the list from
        // growing over a long run.
        ct.reap_finished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            // From here the thread owns the extractor, and this handler must not touch it again.
            // The release store after the delete pairs with the acquire load in reap_finished.
            ct.threads.push_back({std::thread([e, done] {
                                      kernel::set_current_thread_name("movie-close");
                                      delete e;
                                      done->store(true, std::memory_order_release);
                                  }),
                                  done});
            return;
        } catch (const std::system_error&) {
        }
    }
    // Reached when asynchronous closing is off or no thread could be started. In the second case
    // the closure never ran, so this is the only delete; the list's lock is already released, and
    // the game waits for the close.
    delete e;
}

void extractor_set_data_source(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    if (missing(c, c->x[1])) return;
    // Lives only for this call, and its functions run game code on this context, so the extractor
    // has to finish its reading before set_data_source returns.
    GuestStreamReader reader(c, c->x[1]);
    const char* path = reinterpret_cast<const char*>(c->x[2]);
    c->x[0] = e->set_data_source(reader, path);
}

void extractor_track_count(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    if (missing(c, c->x[1])) return;
    int32_t n = 0;
    uint64_t r = e->track_count(&n);
    // The count is written even when the call fails; it is then 0 unless track_count set it.
    store<int32_t>(c->x[1], n);
    c->x[0] = r;
}

void extractor_track_configuration(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    MediaStore* s = store_of(c->x[2]);
    c->x[0] = s ? e->track_configuration(static_cast<int32_t>(c->x[1]), *s) : kMovieBadObject;
}

// The cast takes the low 32 bits of X1, as the upper half of a register holding an int is not
// defined. 0x00000000FFFFFFFF thus becomes track -1.
void extractor_select_track(GuestContext* c) {
    if (MovieExtractor* e = extractor_or_fail(c)) c->x[0] = e->select_track(static_cast<int32_t>(c->x[1]));
}

void extractor_track_for_data(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    uint64_t track = 0;
    if (missing(c, c->x[1])) return;
    uint64_t r = e->track_for_available_data(&track);
    // Unlike the track count and the sample time, the index is written only on success, so the
    // game's variable keeps its old value otherwise.
    if (r == kMovieOk) store<uint64_t>(c->x[1], track);
    c->x[0] = r;
}

void extractor_sample_time(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    if (missing(c, c->x[1])) return;
    int64_t t = 0;
    uint64_t r = e->sample_time(&t);
    store<int64_t>(c->x[1], t);
    c->x[0] = r;
}

void extractor_read(GuestContext* c) {
    MovieExtractor* e = extractor_or_fail(c);
    if (!e) return;
    const uint64_t buffer = c->x[1];
    if (missing(c, buffer)) return;
    int64_t time_us = 0;
    // The destination and its capacity come from the game's buffer, which must have been given
    // memory beforehand.
    uint64_t r = e->read(reinterpret_cast<uint8_t*>(load<uint64_t>(buffer + kBufBase)),
                         load<uint64_t>(buffer + kBufCapacity), &time_us);
    if (r == kMovieOk) {
        store<uint32_t>(buffer + kBufOffset, 0);
        // The size is that of the token, 32 bytes, and not of the compressed sample it names. On
        // failure offset, size and time keep their former values.
        store<uint32_t>(buffer + kBufSize, sizeof(SampleToken));
        store<int64_t>(buffer + kBufTime, time_us);
    }
    c->x[0] = r;
}

void extractor_advance(GuestContext* c) {
    if (MovieExtractor* e = extractor_or_fail(c)) c->x[0] = e->advance();
}

// X1 is a signed time in microseconds, so 1500000 seeks to 1.5 seconds.
void extractor_seek_to(GuestContext* c) {
    if (MovieExtractor* e = extractor_or_fail(c)) c->x[0] = e->seek_to(static_cast<int64_t>(c->x[1]));
}

// --- movie::Decoder --------------------------------------------------------------------------

MovieDecoder* decoder_or_fail(GuestContext* c) {
    MovieDecoder* d = host_of<MovieDecoder>(c->x[0]);
    if (!d) c->x[0] = kMovieBadObject;
    return d;
}

// The last constructor argument, in X4, is not used.
void decoder_construct(GuestContext* c) {
    const int32_t type = static_cast<int32_t>(c->x[1]), format = static_cast<int32_t>(c->x[2]),
                  mode = static_cast<int32_t>(c->x[3]);
    bind(c->x[0], new MovieDecoder(type, format, mode));
    media_counters().add(kDecodersCreated);
    log_message(LOG_INFO, "movie", "Decoder created (type %d = %s, output format %d, mode %d)", type,
                decoder_type_name(type), format, mode);
    // Types 1 to 3 are the video ones. Another format is only warned about: the decoder is created
    // all the same.
    if (type >= 1 && type <= 3 && format != 4)
        log_message(LOG_WARN, "movie", "output format %d requested for video: only 4 (NV12) is produced",
                    format);
}

// Unlike an extractor, a decoder is deleted on the calling thread, so the game waits until it is
// gone.
void decoder_destroy(GuestContext* c) {
    MovieDecoder* d = host_of<MovieDecoder>(c->x[0]);
    if (!d) return;
    bind<MovieDecoder>(c->x[0], nullptr);
    delete d;
    media_counters().add(kDecodersDestroyed);
}

void decoder_register_events(GuestContext* c) {
    if (!decoder_or_fail(c)) return;
    // Either of the first two words being non-zero counts as a real event object. The call still
    // answers 0, so the game carries on by polling.
    if (c->x[1] && (load<uint64_t>(c->x[1]) || load<uint64_t>(c->x[1] + 8)))
        log_message(LOG_WARN, "movie",
                    "Decoder client events with real event objects are not signalled (the game polls)");
    c->x[0] = 0;
}

void decoder_configure(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    const MediaStore* s = store_of(c->x[1]);
    if (s) d->configure(*s);
    c->x[0] = s ? kMovieOk : kMovieBadObject;
}

void decoder_output_buffer_size(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    if (missing(c, c->x[1])) return;
    int32_t size = 0, count = 0;
    d->output_buffer_size(&size, &count);
    store<int32_t>(c->x[1], size);
    // The count is optional, while the size pointer in X1 is required.
    if (c->x[2]) store<int32_t>(c->x[2], count);
    c->x[0] = 0;
}

void decoder_output_format(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    MediaStore* s = store_of(c->x[1]);
    if (s) d->output_format(*s);
    c->x[0] = s ? kMovieOk : kMovieBadObject;
}

void decoder_start(GuestContext* c) {
    if (MovieDecoder* d = decoder_or_fail(c)) {
        d->start();
        c->x[0] = 0;
    }
}
void decoder_stop(GuestContext* c) {
    if (MovieDecoder* d = decoder_or_fail(c)) {
        d->stop();
        c->x[0] = 0;
    }
}

// Both outputs are written whatever the result, so the game has to go by X0 before using the
// index.
void decoder_acquire_input(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    if (!c->x[1] || !c->x[2]) {
        c->x[0] = kMovieBadObject;
        return;
    }
    int32_t index = 0, free_count = 0;
    uint64_t r = d->acquire_input(&index, &free_count);
    store(c->x[1], index);
    store(c->x[2], free_count);
    c->x[0] = r;
}

void decoder_input_buffer(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    // The memory stays the decoder's: the game's buffer only points at it, and destroying that
    // buffer does not free it.
    uint8_t* memory = d->input_buffer(static_cast<int32_t>(c->x[1]));
    const uint64_t buffer = c->x[2];
    if (!memory || !buffer) {
        c->x[0] = kMovieBadObject;
        return;
    }
    store<uint64_t>(buffer + kBufBase, reinterpret_cast<uint64_t>(memory));
    // Room for the 32-byte token, with space to spare. The number must not exceed what
    // input_buffer really provides, since Read takes it as the limit for its write.
    store<uint64_t>(buffer + kBufCapacity, 64);
    store<uint32_t>(buffer + kBufOffset, 0);
    store<uint32_t>(buffer + kBufSize, 0);
    c->x[0] = 0;
}

// X2, the second int of the game's call, is skipped: the index comes from X1 and the remaining
// arguments from X3 to X5.
void decoder_send_input(GuestContext* c) {
    if (MovieDecoder* d = decoder_or_fail(c))
        c->x[0] = d->send_input(static_cast<int32_t>(c->x[1]), static_cast<int32_t>(c->x[3]),
                                static_cast<int64_t>(c->x[4]), static_cast<uint32_t>(c->x[5]));
}

void decoder_acquire_output(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    // All four outputs are required and checked before the decoder is asked, so a bad call does
    // not acquire an output.
    if (!c->x[1] || !c->x[2] || !c->x[3] || !c->x[4]) {
        c->x[0] = kMovieBadObject;
        return;
    }
    int32_t index = 0, ready = 0;
    int64_t time_us = 0;
    uint32_t flags = 0;
    uint64_t r = d->acquire_output(&index, &time_us, &flags, &ready);
    // Each store takes its width from the variable: 8 bytes for the time and 4 for each of the
    // others.
    store(c->x[1], index);
    store(c->x[2], time_us);
    store(c->x[3], flags);
    store(c->x[4], ready);
    c->x[0] = r;
}

void decoder_output_buffer(GuestContext* c) {
    MovieDecoder* d = decoder_or_fail(c);
    if (!d) return;
    const int32_t index = static_cast<int32_t>(c->x[1]);
    const uint64_t buffer = c->x[2];
    if (missing(c, buffer)) return;
    // The media data is optional. It is filled before the copy, so it is updated even if
    // get_output then fails.
    if (MediaStore* s = store_of(c->x[3])) d->output_format(*s);
    uint32_t copied = 0, flags = 0;
    int64_t time_us = 0;
    uint64_t r = d->get_output(index, reinterpret_cast<uint8_t*>(load<uint64_t>(buffer + kBufBase)),
                               load<uint64_t>(buffer + kBufCapacity), &copied, &time_us, &flags);
    // Only a successful copy changes the buffer's fields; the size is the number of bytes copied,
    // not the capacity.
    if (r == kMovieOk) {
        store<uint32_t>(buffer + kBufOffset, 0);
        store<uint32_t>(buffer + kBufSize, copied);
        store<int64_t>(buffer + kBufTime, time_us);
        store<uint32_t>(buffer + kBufFlags, flags);
    }
    c->x[0] = r;
}

void decoder_release_output(GuestContext* c) {
    if (MovieDecoder* d = decoder_or_fail(c)) c->x[0] = d->release_output(static_cast<int32_t>(c->x[1]));
}

// Names must match the game's symbols exactly, parameter types included. A handler gets only the
// context, so nothing checks that it reads the registers its mangled signature implies; change the
// two together.
constexpr HostFunctionRow kMovieRows[] = {
    {"_ZN5movie12SetAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", set_allocator},
    {"_ZN5movie11SetCoreMaskEm", hle_do_nothing},
    {"_ZN5movie17GetThreadPriorityEv", hle_return_zero},
    {"_ZN5movie6BufferC1Ev", buffer_construct},
    {"_ZN5movie6BufferC1EPvm", buffer_construct_with},
    {"_ZN5movie6BufferD1Ev", buffer_destroy},
    {"_ZNK5movie6Buffer4BaseEv", buffer_base},
    {"_ZNK5movie6Buffer4SizeEv", buffer_size},
    {"_ZNK5movie6Buffer6OffsetEv", buffer_offset},
    {"_ZN5movie9MediaDataC1Ev", media_construct},
    {"_ZN5movie9MediaDataC1ERKS0_", media_copy},
    {"_ZN5movie9MediaDataD1Ev", media_destroy},
    {"_ZN5movie9MediaData5ClearEv", media_clear},
    {"_ZNK5movie9MediaData9FindInt32EPKcPi", media_find_int32},
    {"_ZNK5movie9MediaData9FindInt64EPKcPl", media_find_int64},
    {"_ZNK5movie9MediaData10FindStringEPKcPS2_", media_find_string},
    {"_ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE", extractor_construct},
    {"_ZN5movie9ExtractorD1Ev", extractor_destroy},
    {"_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc", extractor_set_data_source},
    {"_ZN5movie9Extractor13GetTrackCountEPi", extractor_track_count},
    {"_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE", extractor_track_configuration},
    {"_ZN5movie9Extractor11SelectTrackEi", extractor_select_track},
    {"_ZN5movie9Extractor29GetTrackIndexForAvailableDataEPm", extractor_track_for_data},
    {"_ZN5movie9Extractor13GetSampleTimeEPl", extractor_sample_time},
    {"_ZN5movie9Extractor4ReadEPNS_6BufferE", extractor_read},
    {"_ZN5movie9Extractor7AdvanceEv", extractor_advance},
    {"_ZN5movie9Extractor6SeekToEl", extractor_seek_to},
    {"_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi", decoder_construct},
    {"_ZN5movie7DecoderD1Ev", decoder_destroy},
    {"_ZN5movie7Decoder20RegisterClientEventsEPNS_13DecoderEventsE", decoder_register_events},
    {"_ZN5movie7Decoder9ConfigureEPNS_9MediaDataE", decoder_configure},
    {"_ZN5movie7Decoder19GetOutputBufferSizeEPiS1_", decoder_output_buffer_size},
    {"_ZN5movie7Decoder15GetOutputFormatEPNS_9MediaDataE", decoder_output_format},
    {"_ZN5movie7Decoder5StartEv", decoder_start},
    {"_ZN5movie7Decoder4StopEv", decoder_stop},
    {"_ZN5movie7Decoder23AcquireInputBufferIndexEPiS1_", decoder_acquire_input},
    {"_ZN5movie7Decoder14GetInputBufferEiPNS_6BufferE", decoder_input_buffer},
    {"_ZN5movie7Decoder24SendInputBufferForDecodeEiiilj", decoder_send_input},
    {"_ZN5movie7Decoder24AcquireOutputBufferIndexEPiPlPjS1_", decoder_acquire_output},
    {"_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE", decoder_output_buffer},
    {"_ZN5movie7Decoder24ReleaseOutputBufferIndexEi", decoder_release_output},
};

} // namespace

// The table is static, so the returned pointer stays valid for the whole run and must not be
// freed.
const HostFunctionRow* movie_rows(size_t* count) {
    *count = sizeof kMovieRows / sizeof kMovieRows[0];
    return kMovieRows;
}

// Waits for the closes listed at the time of the call. One started after the swap is not covered,
// so call this once the game can no longer destroy extractors.
void join_movie_closes() {
    CloseThreads& ct = close_threads();
    std::vector<CloseThreads::Entry> all;
    {
        std::lock_guard<std::mutex> hold(ct.lock);
        // Taking the list out lets the joins run without the lock, so a long close does not block
        // an extractor_destroy on another thread.
        all.swap(ct.threads);
    }
    for (auto& e : all)
        e.thread.join();
}

} // namespace zelk::media
