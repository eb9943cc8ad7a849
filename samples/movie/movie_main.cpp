// The movie title's executable: C++ bodies for its module functions (as the recompiler would
// emit them), its SDK's system events and media property store, the RomFS read through
// fsp-srv, and the hand-over to qorn_rt_main. Two builds: MOVIE_NEWER_MODEL 1 plays an AV1
// movie through movie::VideoDecoder (newer-model profile), 0 an MP4 through movie::Extractor
// and movie::Decoder (older model). The output file is $MOVIE_TITLE_OUT (default
// "movie_out.bin" in the working folder).
#include "movie_game.h"

#include <qorn/entry.h>

#include "core/title_profile.h"
#include "port/title_profile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "demo_module_symbols.h"
#include "sample_module.h"

namespace movie_title {

// Builds the title's six modules, ties each function symbol to a C++ body by name and runs them as
// guest code. main publishes the profile and passes build_module to the runner; building the main
// module also records its import slots, which call_import needs. Control then goes from rtld_start
// to nn_main, which gets the heap, opens the output and starts one player. The players come back
// here to read the clip and write records. Guest addresses are used directly as host pointers, and
// arguments and results travel in ctx->x. The names below must stay in the order of Import, which
// indexes them.
const char* const kImportNames[kImportCount] = {
    "_ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE",
    "_ZN5movie9ExtractorD1Ev",
    "_ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc",
    "_ZN5movie9Extractor13GetTrackCountEPi",
    "_ZN5movie9Extractor21GetTrackConfigurationEiPNS_9MediaDataE",
    "_ZN5movie9Extractor11SelectTrackEi",
    "_ZN5movie9Extractor29GetTrackIndexForAvailableDataEPm",
    "_ZN5movie9Extractor4ReadEPNS_6BufferE",
    "_ZN5movie9Extractor7AdvanceEv",
    "_ZN5movie9Extractor6SeekToEl",
    "_ZN5movie9MediaDataC1Ev",
    "_ZN5movie9MediaDataD1Ev",
    "_ZNK5movie9MediaData10FindStringEPKcPS2_",
    "_ZN5movie7DecoderC1ENS_11DecoderTypeENS_19DecoderOutputFormatENS_11DecoderModeEi",
    "_ZN5movie7DecoderD1Ev",
    "_ZN5movie7Decoder9ConfigureEPNS_9MediaDataE",
    "_ZN5movie7Decoder5StartEv",
    "_ZN5movie7Decoder23AcquireInputBufferIndexEPiS1_",
    "_ZN5movie7Decoder14GetInputBufferEiPNS_6BufferE",
    "_ZN5movie7Decoder24SendInputBufferForDecodeEiiilj",
    "_ZN5movie7Decoder24AcquireOutputBufferIndexEPiPlPjS1_",
    "_ZN5movie7Decoder15GetOutputBufferEiPNS_6BufferEPNS_9MediaDataE",
    "_ZN5movie7Decoder24ReleaseOutputBufferIndexEi",
    "_ZN5movie12VideoDecoderC1Ev",
    "_ZN5movie12VideoDecoder10InitializeEPvmN2nn5movie13MediaMimeTypeENS_24VideoDecoderOutputFormatENS_"
    "14VideoCodecModeE",
    "_ZN5movie12VideoDecoder8FinalizeEv",
    "_ZN5movie12VideoDecoder9ConfigureEPKN2nn5movie13MediaPropertyEPKvm",
    "_ZN5movie12VideoDecoder25GetVideoFrameRequirementsEPN2nn5movie13MediaPropertyE",
    "_ZN5movie12VideoDecoder18RegisterVideoFrameEPPNS_10VideoFrameEi",
    "_ZN5movie12VideoDecoder19GetOutputReadyEventEPPN2nn2os15SystemEventTypeE",
    "_ZN5movie12VideoDecoder5StartEv",
    "_ZN5movie12VideoDecoder11DecodeAsyncEPKN2nn5movie6BufferE",
    "_ZN5movie12VideoDecoder17AcquireVideoFrameEPPNS_10VideoFrameEPi",
    "_ZN5movie12VideoDecoder17ReleaseVideoFrameEPNS_10VideoFrameE",
    "_ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE",
    "_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE",
};
// Indexed by Import; holds zeros until build_module has handled the main module, so call_import
// must not run before that.
uint32_t g_import_index[kImportCount];

namespace {

// A module's place here is its position in g_modules: "main" must stay at index 1 to match
// kMainModule, and index 0 gets the start function.
constexpr const char* kModuleNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
constexpr uint64_t kModuleSpan = 0x100000;
constexpr uint32_t kMainModule = 1;

uint64_t module_base(const char* name) {
    return sample_module_base(kDemoModuleBases, name);
}

} // namespace

uint64_t main_symbol(const char* name) {
    return sample_symbol(kDemoModuleSymbols, kDemoModuleData, name);
}

// The list holds copies, so arguments read from ctx->x are still right while the registers are
// being overwritten. At most eight fit the X0 to X7 convention.
uint64_t call_import(GuestContext* ctx, Import which, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    // Clears the argument registers the caller did not name, so the import sees 0 there and not
    // leftovers from an earlier call.
    for (; i < 8; ++i)
        ctx->x[i] = 0;
    // X30 holds the calling function's address during the call and is put back afterwards, so the
    // caller's own return address survives.
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    host_import(ctx, VELORECOMP_IMPORT_ID(kMainModule, g_import_index[which]));
    ctx->x[30] = saved_lr;
    return ctx->x[0];
}

// Unlike call_import, this leaves unlisted registers alone and does not save X30. Further results
// stay in ctx->x after the call: open_rom_file and nn_main take theirs from X1.
uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

// --- The SDK module: system events over kernel handles, a small property store --------------

namespace {

// nn::os::SystemEventType as this SDK lays it out.
struct SystemEvent {
    uint32_t readable, writable;
    uint8_t clear_mode, ready;
};
// nn::movie::MediaProperty: up to 16 keys with 64-bit values.
struct MediaProperty {
    // A row is 32 + 8 = 40 bytes, so count sits at 16 * 40 = 640. property_int and property_put in
    // movie_play.cpp use these offsets by hand; change both sides together.
    struct Row {
        char key[32];
        int64_t value;
    } rows[16];
    int32_t count;
};

SystemEvent* event_at(GuestContext* ctx) {
    return reinterpret_cast<SystemEvent*>(ctx->x[0]);
}
void create_system_event(GuestContext* ctx) {
    SystemEvent* e = event_at(ctx);
    // The mode has to be read before the svc, which returns a handle in the same register, X1.
    const uint8_t mode = static_cast<uint8_t>(ctx->x[1]);
    // On success the readable handle comes from X2 and the writable one from X1, the reverse of
    // the field order. On failure the event is left as it was.
    if (svc(ctx, 0x45, {}) == 0)
        *e = {static_cast<uint32_t>(ctx->x[2]), static_cast<uint32_t>(ctx->x[1]), mode, 1};
}
// The caller keeps the writable end, so that field is 0; the clear mode is the fourth argument,
// X3.
void attach_readable_handle(GuestContext* ctx) {
    *event_at(ctx) = {static_cast<uint32_t>(ctx->x[1]), 0, static_cast<uint8_t>(ctx->x[3]), 1};
}
// True when the event came within the time (X1, ns). The wait's handle array must be in guest
// memory: it goes on the guest stack, as the SDK's own wait puts it there (the event itself
// may live in the host decoder's object).
void timed_wait_system_event(GuestContext* ctx) {
    const SystemEvent* e = event_at(ctx);
    // Event and timeout are taken out first because svc reloads X0 to X3 with its own arguments.
    const uint64_t timeout = ctx->x[1];
    // Four bytes are needed, but SP moves by 16 because AArch64 requires it to stay 16-byte
    // aligned.
    ctx->sp -= 16;
    std::memcpy(reinterpret_cast<void*>(ctx->sp), &e->readable, 4);
    const uint32_t r = svc(ctx, 0x18, {0, ctx->sp, 1, timeout});
    ctx->sp += 16;
    // Any non-zero result, a timeout included, becomes 0. The AV1 player compares with 1 and gives
    // up with step 50 otherwise.
    ctx->x[0] = r == 0;
}
void clear_system_event(GuestContext* ctx) {
    SystemEvent* e = event_at(ctx);
    svc(ctx, 0x17, {e->readable});
}

// Finds a key by linear search. With add set, a missing key takes the next row, whose value the
// caller must fill in; null means not found, a full store, or a key of 32 characters or more,
// which would leave no room for its terminator.
MediaProperty::Row* property_row(uint64_t property, uint64_t key, bool add) {
    auto* p = reinterpret_cast<MediaProperty*>(property);
    const char* k = reinterpret_cast<const char*>(key);
    for (int32_t i = 0; i < p->count; ++i)
        if (std::strncmp(p->rows[i].key, k, sizeof p->rows[i].key) == 0) return &p->rows[i];
    if (!add || p->count == 16 || std::strlen(k) >= sizeof p->rows[0].key) return nullptr;
    MediaProperty::Row* r = &p->rows[p->count++];
    std::strcpy(r->key, k);
    return r;
}
void property_get_int32(GuestContext* ctx) {
    const MediaProperty::Row* r = property_row(ctx->x[0], ctx->x[2], false);
    if (r) {
        // Keeps the low 32 bits of the stored value. When the key is missing, the caller's output
        // is not written and X0 becomes 0.
        const int32_t v = static_cast<int32_t>(r->value);
        std::memcpy(reinterpret_cast<void*>(ctx->x[1]), &v, 4);
    }
    ctx->x[0] = r != nullptr;
}
void property_set(GuestContext* ctx, int64_t value) {
    if (MediaProperty::Row* r = property_row(ctx->x[0], ctx->x[1], true)) r->value = value;
}
void property_set_int32(GuestContext* ctx) {
    // The cast takes the low half of X2 and sign-extends it: 0xFFFFFFFF is stored as -1, not
    // 4294967295.
    property_set(ctx, static_cast<int32_t>(ctx->x[2]));
}
void property_set_size(GuestContext* ctx) {
    property_set(ctx, static_cast<int64_t>(ctx->x[2]));
}

// --- fsp-srv: a CMIF client on the thread's message area ------------------------------------

uint32_t* message_area(GuestContext* ctx) {
    return reinterpret_cast<uint32_t*>(ctx->tpidrro);
}

// Sends a request with the raw payload and at most one out buffer (type B); false when the
// session or the handler failed. The reply's raw words after the result land in *words.
bool request(GuestContext* ctx, uint32_t session, uint32_t command, std::initializer_list<uint32_t> payload,
             uint64_t out = 0, uint64_t out_size = 0, const uint32_t** words = nullptr) {
    uint32_t* m = message_area(ctx);
    std::memset(m, 0, 0x100);
    size_t pos = 2;
    // The count of type B buffers goes in bits 24 and up: 0x01000004 with an out buffer, 4
    // without.
    m[0] = 4 | (out ? 1u : 0u) << 24;
    if (out) {
        m[pos++] = static_cast<uint32_t>(out_size);
        m[pos++] = static_cast<uint32_t>(out);
        // The third descriptor word gathers the high bits: address bits 36-38 go to bits 2-4, size
        // bits 32-35 to 24-27, and address bits 32-35 to 28-31.
        m[pos++] = static_cast<uint32_t>(((out >> 36) & 7) << 2 | ((out_size >> 32) & 15) << 24 |
                                         ((out >> 32) & 15) << 28);
    }
    std::vector<uint32_t> data = {0x49434653, 0, command, 0};
    data.insert(data.end(), payload.begin(), payload.end());
    // The length in words includes 4 words of alignment padding: a read has 4 header and 4 payload
    // words, so 12.
    m[1] = static_cast<uint32_t>(data.size() + 4);
    // The data starts at the next multiple of 4 words: word 4 without a buffer (pos 2), word 8
    // with one (pos 5).
    std::memcpy(m + ((pos + 3) & ~size_t(3)), data.data(), 4 * data.size());
    if (svc(ctx, 0x21, {session}) != 0) return false;
    pos = 2;
    // The reply overwrites the request in the same area. If bit 31 marks a handle descriptor, skip
    // it, an optional two-word process id, and the copy and move handles. One move handle gives
    // pos 4, so the data is at word 4.
    if (m[1] >> 31) pos = 3 + ((m[2] & 1) ? 2 : 0) + ((m[2] >> 1) & 15) + ((m[2] >> 5) & 15);
    const uint32_t* d = m + ((pos + 3) & ~size_t(3));
    if (d[0] != 0x4F434653 || d[2] != 0) return false; // "SFCO", result 0
    if (words) *words = d + 4;
    return true;
}
// The reply's first move handle (sessions arrive as moves), 0 when it has none.
uint32_t moved_handle(GuestContext* ctx) {
    const uint32_t* m = message_area(ctx);
    if (!(m[1] >> 31) || ((m[2] >> 5) & 15) == 0) return 0;
    return m[3 + ((m[2] & 1) ? 2 : 0) + ((m[2] >> 1) & 15)];
}

uint64_t le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

} // namespace

// scratch must be guest memory with at least 0x220 bytes free: the port name goes at its start,
// the header at 0x100 and the file entry at 0x200.
bool open_rom_file(GuestContext* ctx, uint64_t scratch, RomFile& file) {
    std::strcpy(reinterpret_cast<char*>(scratch), "sm:");
    if (svc(ctx, 0x1F, {0, scratch}) != 0) return false;
    const uint32_t sm = static_cast<uint32_t>(ctx->x[1]);
    uint32_t name[2] = {};
    // Seven characters are copied into eight zeroed bytes, so the service name is padded with a
    // zero.
    std::memcpy(name, "fsp-srv", 7);
    if (!request(ctx, sm, 1, {name[0], name[1]})) return false;
    const uint32_t fsp = moved_handle(ctx);
    if (!fsp || !request(ctx, fsp, 200, {})) return false; // OpenDataStorageByCurrentProcess
    // Fetch the storage handle before the two svc calls that follow, and test it after them, so
    // both run even when no storage came back.
    file.storage = moved_handle(ctx);
    svc(ctx, 0x16, {fsp});
    svc(ctx, 0x16, {sm});
    if (!file.storage) return false;
    // The image header, then the first file entry: the clip is the image's one file.
    auto* header = reinterpret_cast<uint8_t*>(scratch + 0x100);
    // The payload is a 64-bit offset and a 64-bit size, each split low word first: offset 0, size
    // 0x50.
    if (!request(ctx, file.storage, 0, {0, 0, 0x50, 0}, scratch + 0x100, 0x50)) return false;
    if (le64(header) != 0x50) return false;
    const uint64_t file_meta = le64(header + 0x38), data = le64(header + 0x48);
    auto* entry = reinterpret_cast<uint8_t*>(scratch + 0x200);
    if (!request(ctx, file.storage, 0,
                 {static_cast<uint32_t>(file_meta), static_cast<uint32_t>(file_meta >> 32), 0x20, 0},
                 scratch + 0x200, 0x20))
        return false;
    // The entry's offset is relative to the data area, so with data at 0x200 and an entry offset
    // of 0x10 the clip starts at 0x210.
    file.at = data + le64(entry + 0x08);
    file.size = le64(entry + 0x10);
    return file.size != 0;
}

bool read_rom_file(GuestContext* ctx, const RomFile& file, uint64_t offset, void* out, uint64_t size) {
    // Subtracting, rather than adding offset and size, avoids wrap-around. For a 100-byte file,
    // offset 90 with size 20 fails because 20 > 10.
    if (offset > file.size || size > file.size - offset) return false;
    const uint64_t at = file.at + offset;
    return request(ctx, file.storage, 0,
                   {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), static_cast<uint32_t>(size),
                    static_cast<uint32_t>(size >> 32)},
                   reinterpret_cast<uint64_t>(out), size);
}

// --- The output file ------------------------------------------------------------------------

namespace {
std::FILE* g_out = nullptr;
}

bool open_output() {
    const char* path = std::getenv("MOVIE_TITLE_OUT");
    // An empty variable counts as unset. Mode "wb" discards the contents of an earlier run.
    g_out = std::fopen(path && *path ? path : "movie_out.bin", "wb");
    return g_out != nullptr;
}
// Needs a successful open_output first. A record is a 16-byte head (kind, size, 8-byte time, in
// host byte order) and then the bytes, so 5 bytes of data take 21. A pass end passes null with
// size 0, hence the test before the last write.
void write_record(RecordKind kind, const void* bytes, uint32_t size, int64_t time_us) {
    const uint32_t head[2] = {kind, size};
    std::fwrite(head, sizeof head, 1, g_out);
    std::fwrite(&time_us, sizeof time_us, 1, g_out);
    if (size) std::fwrite(bytes, size, 1, g_out);
}
void close_output() {
    if (g_out) std::fclose(g_out);
    g_out = nullptr;
}

namespace {

// --- The game's entry -----------------------------------------------------------------------

void call_symbol(GuestContext* ctx, const char* name) {
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[30] = ctx->current_function;
    call_indirect(ctx, main_symbol(name));
    ctx->x[30] = saved_lr;
}
void rtld_start(GuestContext* ctx) {
    call_symbol(ctx, "nnMain");
}

// The players place frames from 16 MiB up, which leaves 48 MiB: eight AV1 frames may take up to 6
// MiB each.
constexpr uint64_t kHeapSize = 0x4000000; // 64 MiB: the clip, the frames, the objects

void nn_main(GuestContext* ctx) {
    // Failures here return 1 and 2, while the players' step numbers start at 10, so the final X0
    // tells them apart.
    if (svc(ctx, 0x01, {0, kHeapSize}) != 0) { // SetHeapSize
        ctx->x[0] = 1;
        return;
    }
    const uint64_t heap = ctx->x[1];
    if (!open_output()) {
        ctx->x[0] = 2;
        return;
    }
    const uint32_t failed = MOVIE_NEWER_MODEL ? play_av1_movie(ctx, heap) : play_mp4_movie(ctx, heap);
    // Closes the file after a failed movie too, so records written up to the failing step are
    // kept.
    close_output();
    std::printf("movie title: %s movie %s (%u)\n", MOVIE_NEWER_MODEL ? "AV1" : "MP4",
                failed ? "failed" : "played", failed);
    std::fflush(stdout);
    ctx->x[0] = failed;
}

void empty_body(GuestContext* ctx) {
    ctx->x[0] = 0;
}
// Stops with the function's address instead of letting the guest continue with a made-up result.
void unlifted(GuestContext* ctx) {
    guest_trap("movie title: function without a body", ctx->current_function);
}

struct Body {
    const char* name;
    GuestFn body;
};
// Matched by exact mangled name. TimedWaitSystemEvent and ClearSystemEvent also appear in
// kImportNames, as the main module calls them through its imports; keep both spellings equal.
constexpr Body kBodies[] = {
    {"rtld_start", rtld_start},
    {"nnMain", nn_main},
    {"movie_reader_open", movie_reader_open},
    {"movie_reader_read", movie_reader_read},
    {"movie_reader_close", movie_reader_close},
    {"movie_reader_size", movie_reader_size},
    {"_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb", create_system_event},
    {"_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE",
     attach_readable_handle},
    {"_ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE", timed_wait_system_event},
    {"_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE", clear_system_event},
    {"_ZNK2nn5movie13MediaProperty8GetInt32EPiPKc", property_get_int32},
    {"_ZN2nn5movie13MediaProperty8SetInt32EPKci", property_set_int32},
    {"_ZN2nn5movie13MediaProperty7SetSizeEPKcm", property_set_size},
};

GuestFn body_of(std::string_view name) {
    for (const Body& b : kBodies)
        if (name == b.name) return b.body;
    // The subsdk functions get one shared body that returns 0, as STUB_NAME does in C. Other
    // unmatched names give null.
    if (name.ends_with("_stub")) return empty_body;
    return nullptr;
}

SampleModule g_modules[6];

void build_module(size_t position) {
    const char* name = kModuleNames[position];
    SampleModule& m = g_modules[position];
    add_module_functions(m, kDemoModuleSymbols, name, body_of, unlifted);
    // Import slots are recorded for the main module alone, before finish, and call_import pairs
    // them with kMainModule.
    if (position == kMainModule)
        for (uint32_t i = 0; i < kImportCount; ++i)
            g_import_index[i] = m.import(kImportNames[i]);
    m.finish(name, position, module_base(name), kModuleSpan, position == 0 ? rtld_start : nullptr);
}

} // namespace
} // namespace movie_title

int main(int argc, char** argv) {
    static zelk::TitleProfile profile;
    // Copy the current profile first, then override, so fields not set here keep their values.
    // MOVIE_NEWER_MODEL also picks the player in nn_main, so the profile and the movie type change
    // together.
    zelk::copy_title_profile(&profile);
    profile.display_title = "movie title";
    profile.newer_model = MOVIE_NEWER_MODEL;
    profile.av1_movies = MOVIE_NEWER_MODEL;
    zelk::publish_title_profile(&profile);
    return run_sample_title(argc, argv, movie_title::g_modules, movie_title::build_module);
}
