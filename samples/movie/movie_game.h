#pragma once
// The movie title's game code, shared by its two files: guest calls, the title's imports, the
// clip in its RomFS, and the file every acquired frame and PCM block is written to.
#include <velorecomp/ctx>

#include <cstdint>
#include <initializer_list>

namespace movie_title {

// The main module's imports (the host answers the movie:: ones, the SDK module the nn::os ones).
enum Import : uint32_t {
    kExtractorNew,
    kExtractorDelete,
    kSetDataSource,
    kTrackCount,
    kTrackConfiguration,
    kSelectTrack,
    kTrackForData,
    kExtractorRead,
    kAdvance,
    kSeekTo,
    kMediaDataNew,
    kMediaDataDelete,
    kFindString,
    kDecoderNew,
    kDecoderDelete,
    kDecoderConfigure,
    kDecoderStart,
    kAcquireInput,
    kInputBuffer,
    kSendInput,
    kAcquireOutput,
    kOutputBuffer,
    kReleaseOutput,
    kVideoDecoderNew,
    kVideoInitialize,
    kVideoFinalize,
    kVideoConfigure,
    kVideoRequirements,
    kVideoRegisterFrames,
    kVideoOutputEvent,
    kVideoStart,
    kVideoDecodeAsync,
    kVideoAcquire,
    kVideoRelease,
    kTimedWaitSystemEvent,
    kClearSystemEvent,
    kImportCount
};
extern const char* const kImportNames[kImportCount];
// Where each import sits in the main module's symbol table (filled while the module is built).
extern uint32_t g_import_index[kImportCount];

// Calls the import with the arguments in X0.. and returns X0, as a recompiled call site does.
uint64_t call_import(GuestContext* ctx, Import which, std::initializer_list<uint64_t> args);
uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args);
uint64_t main_symbol(const char* name);

// The one file of the title's RomFS, read through fsp-srv's data storage.
struct RomFile {
    uint32_t storage = 0; // the IStorage session
    uint64_t at = 0, size = 0;
};
// Opens the clip; false when a service or the image's tables failed.
bool open_rom_file(GuestContext* ctx, uint64_t scratch, RomFile& file);
// Reads size bytes at offset of the file into out; false on an IPC failure.
bool read_rom_file(GuestContext* ctx, const RomFile& file, uint64_t offset, void* out, uint64_t size);

// The file the title writes what it received to: records of a kind, a size and a time.
enum RecordKind : uint32_t { kRecordFrame = 1, kRecordPcm = 2, kRecordPassEnd = 3 };
bool open_output();
void write_record(RecordKind kind, const void* bytes, uint32_t size, int64_t time_us);
void close_output();

// The two players; 0 when the movie played, else the failed step's number.
uint32_t play_av1_movie(GuestContext* ctx, uint64_t heap);
uint32_t play_mp4_movie(GuestContext* ctx, uint64_t heap);
// The stream reader's four virtual functions (the main module's movie_reader_*).
void movie_reader_open(GuestContext* ctx);
void movie_reader_read(GuestContext* ctx);
void movie_reader_close(GuestContext* ctx);
void movie_reader_size(GuestContext* ctx);

} // namespace movie_title
