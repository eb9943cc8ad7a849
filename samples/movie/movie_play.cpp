// The movie title's two players, as a game's cut-scene code drives its movie library. The AV1
// player demuxes the IVF clip itself and hands packets to movie::VideoDecoder, waiting on its
// output event between frames. The MP4 player gives movie::Extractor the game's stream reader
// over the RomFS file, feeds each sample to its track's movie::Decoder, plays the movie twice
// (SeekTo(0) between the passes, as a looping cut-scene does) and drains the outputs.
#include "movie_game.h"

#include <algorithm>
#include <cstring>

namespace movie_title {
namespace {

template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}
template <typename T> uint64_t at(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

// Where the players keep things on the heap.
constexpr uint64_t kScratch = 0, kObjects = 0x10000, kBounce = 0x100000, kClip = 0x200000,
                   kFrames = 0x1000000;
constexpr uint64_t kBounceSize = 0x100000, kClipRoom = 0xE00000;

RomFile g_clip;
uint64_t g_bounce = 0;

// --- AV1 through movie::VideoDecoder ---------------------------------------------------------

constexpr uint64_t kNoVideoFrame = 123;
constexpr int kFrameCount = 8;
// movie::VideoFrame fields (144 bytes).
constexpr uint64_t kFrameBuffer = 8, kFrameLuma = 40, kFrameChroma = 48, kFrameCapacity = 72,
                   kFrameTime = 120, kFrameEnd = 136, kFrameObject = 144;

// The property store's value of key, -1 when absent (the SDK's MediaProperty: 16 rows of a
// 32-byte key and a 64-bit value, then the count).
int32_t property_int(uint64_t property, const char* key) {
    const int32_t count = load<int32_t>(property + 16 * 40);
    for (int32_t i = 0; i < count; ++i) {
        const uint64_t row = property + static_cast<uint64_t>(i) * 40;
        if (std::strcmp(reinterpret_cast<const char*>(row), key) == 0)
            return static_cast<int32_t>(load<int64_t>(row + 32));
    }
    return -1;
}
void property_put(uint64_t property, int32_t index, const char* key, int64_t value) {
    char* row = reinterpret_cast<char*>(property + static_cast<uint64_t>(index) * 40);
    std::memset(row, 0, 40);
    std::strcpy(row, key);
    std::memcpy(row + 32, &value, 8);
    store<int32_t>(property + 16 * 40, index + 1);
}

} // namespace

uint32_t play_av1_movie(GuestContext* ctx, uint64_t heap) {
    if (!open_rom_file(ctx, heap + kScratch, g_clip)) return 10;
    if (g_clip.size > kClipRoom) return 11;
    auto* clip = reinterpret_cast<uint8_t*>(heap + kClip);
    for (uint64_t got = 0; got < g_clip.size; got += kBounceSize)
        if (!read_rom_file(ctx, g_clip, got, clip + got, std::min(kBounceSize, g_clip.size - got))) return 12;
    if (g_clip.size < 32 || std::memcmp(clip, "DKIF", 4) != 0) return 13;
    const int32_t width = load<uint16_t>(at(clip + 12)), height = load<uint16_t>(at(clip + 14));
    const uint32_t rate = load<uint32_t>(at(clip + 16)), scale = load<uint32_t>(at(clip + 20));
    if (rate == 0) return 13;

    const uint64_t decoder = heap + kObjects, property = heap + kObjects + 0x100,
                   event_slot = heap + kObjects + 0x400;
    const uint64_t buffer = heap + kObjects + 0x500, list = heap + kObjects + 0x600,
                   frames = heap + kObjects + 0x1000;
    call_import(ctx, kVideoDecoderNew, {decoder});
    if (call_import(ctx, kVideoInitialize, {decoder, 0, 0, 3, 0, 0}) != 0) return 14;
    property_put(property, 0, "width", width);
    property_put(property, 1, "height", height);
    call_import(ctx, kVideoConfigure, {decoder, property, 0, 0});
    std::memset(reinterpret_cast<void*>(property), 0, 16 * 40 + 4);
    call_import(ctx, kVideoRequirements, {decoder, property});
    const int32_t frame_bytes = property_int(property, "output-buf-size");
    if (property_int(property, "width") != width || frame_bytes <= 0) return 15;
    call_import(ctx, kVideoOutputEvent, {decoder, event_slot});
    const uint64_t output_ready = load<uint64_t>(event_slot);
    if (!output_ready) return 16;

    // The game's frames, sized by what the decoder asked for.
    for (int i = 0; i < kFrameCount; ++i) {
        const uint64_t f = frames + static_cast<uint64_t>(i) * kFrameObject;
        std::memset(reinterpret_cast<void*>(f), 0, kFrameObject);
        store<uint64_t>(f + kFrameBuffer,
                        heap + kFrames + static_cast<uint64_t>(i) * static_cast<uint64_t>(frame_bytes));
        store<uint64_t>(f + kFrameCapacity, static_cast<uint64_t>(frame_bytes));
        store<uint64_t>(list + 8 * static_cast<uint64_t>(i), f);
    }
    call_import(ctx, kVideoRegisterFrames, {decoder, list, kFrameCount});
    call_import(ctx, kVideoStart, {decoder});

    // Every packet of the clip, then the end of the stream (flags 8).
    for (uint64_t p = 32;;) {
        std::memset(reinterpret_cast<void*>(buffer), 0, 40);
        const bool end = p + 12 > g_clip.size;
        const uint32_t size = end ? 0 : load<uint32_t>(at(clip + p));
        if (!end && p + 12 + size > g_clip.size) return 17;
        const uint64_t pts = end ? 0 : load<uint64_t>(at(clip + p + 4));
        store<uint64_t>(buffer + 0, end ? 0 : at(clip + p + 12));
        store<uint64_t>(buffer + 16, size);
        store<int64_t>(buffer + 24, static_cast<int64_t>((pts * 1000000ull * scale + rate / 2) /
                                                         rate)); // to the nearest us
        store<uint32_t>(buffer + 32, end ? 8u : 0u);
        call_import(ctx, kVideoDecodeAsync, {decoder, buffer});
        if (end) break;
        p += 12 + size;
    }

    for (int guard = 0; guard < 100000; ++guard) {
        call_import(ctx, kClearSystemEvent, {output_ready});
        const uint64_t frame_out = heap + kScratch + 0x800, index_out = heap + kScratch + 0x808;
        if (call_import(ctx, kVideoAcquire, {decoder, frame_out, index_out}) == kNoVideoFrame) {
            // A picture is never more than a few seconds away; a lost wake-up fails the title.
            if (call_import(ctx, kTimedWaitSystemEvent, {output_ready, 10'000'000'000ull}) != 1) return 50;
            continue;
        }
        const uint64_t f = load<uint64_t>(frame_out);
        if (!f) return 18;
        const bool end = load<uint8_t>(f + kFrameEnd) != 0;
        if (!end) {
            const uint64_t bytes = load<uint64_t>(f + kFrameLuma) + load<uint64_t>(f + kFrameChroma);
            if (bytes > static_cast<uint64_t>(frame_bytes)) return 19;
            write_record(kRecordFrame, reinterpret_cast<const void*>(load<uint64_t>(f + kFrameBuffer)),
                         static_cast<uint32_t>(bytes), load<int64_t>(f + kFrameTime));
        }
        call_import(ctx, kVideoRelease, {decoder, f});
        if (end) {
            call_import(ctx, kVideoFinalize, {decoder});
            return 0;
        }
    }
    return 20;
}

// --- MP4 through movie::Extractor and movie::Decoder -----------------------------------------

// The game's stream reader over the RomFS file: a handle of 1, reads through a guest bounce
// buffer (the file service writes only into guest memory).
void movie_reader_open(GuestContext* ctx) {
    store<uint64_t>(ctx->x[2], 1);
    ctx->x[0] = g_clip.size != 0;
}
void movie_reader_read(GuestContext* ctx) {
    const int64_t offset = static_cast<int64_t>(ctx->x[2]);
    uint8_t* out = reinterpret_cast<uint8_t*>(ctx->x[3]);
    const uint64_t want = ctx->x[4];
    if (offset < 0 || static_cast<uint64_t>(offset) >= g_clip.size) {
        ctx->x[0] = 0;
        return;
    }
    const uint64_t n = std::min({want, kBounceSize, g_clip.size - static_cast<uint64_t>(offset)});
    const bool ok =
        read_rom_file(ctx, g_clip, static_cast<uint64_t>(offset), reinterpret_cast<void*>(g_bounce), n);
    if (ok) std::memcpy(out, reinterpret_cast<const void*>(g_bounce), n);
    ctx->x[0] = ok ? n : 0;
}
void movie_reader_close(GuestContext* ctx) {
    ctx->x[0] = 0;
}
void movie_reader_size(GuestContext* ctx) {
    store<int64_t>(ctx->x[2], static_cast<int64_t>(g_clip.size));
    ctx->x[0] = 0;
}

namespace {

constexpr uint64_t kNoMoreSamples = 0x2000;
// movie::Buffer fields (64 bytes).
constexpr uint64_t kBufSize = 4, kBufCapacity = 24, kBufTime = 32, kBufBase = 40;

struct Mp4Player {
    GuestContext* ctx;
    uint64_t heap, extractor, media, buffer, out_words;
    uint64_t decoders[2] = {};
    bool video[2] = {};
    int tracks = 0;

    uint64_t output_room(int t) const { return heap + kFrames + static_cast<uint64_t>(t) * 0x400000; }

    // Every output the track's decoder has ready, written to the file.
    uint32_t drain(int t) {
        const uint64_t index = out_words, time = out_words + 8, flags = out_words + 16,
                       ready = out_words + 24;
        while (call_import(ctx, kAcquireOutput, {decoders[t], index, time, flags, ready}) == 0) {
            std::memset(reinterpret_cast<void*>(buffer), 0, 64);
            store<uint64_t>(buffer + kBufBase, output_room(t));
            store<uint64_t>(buffer + kBufCapacity, 0x400000);
            if (call_import(ctx, kOutputBuffer, {decoders[t], load<uint32_t>(index), buffer, 0}) != 0)
                return 40;
            write_record(video[t] ? kRecordFrame : kRecordPcm, reinterpret_cast<const void*>(output_room(t)),
                         load<uint32_t>(buffer + kBufSize), load<int64_t>(buffer + kBufTime));
            if (call_import(ctx, kReleaseOutput, {decoders[t], load<uint32_t>(index)}) != 0) return 41;
        }
        return 0;
    }

    // One pass: the next sample's track, its decoder's input, Read, send, Advance, then the
    // outputs; until the extractor has no sample left.
    uint32_t play_pass() {
        for (int guard = 0; guard < 100000; ++guard) {
            const uint64_t track_out = out_words + 32;
            const uint64_t r = call_import(ctx, kTrackForData, {extractor, track_out});
            if (r == kNoMoreSamples) break;
            if (r != 0) return 30;
            const uint64_t t = load<uint64_t>(track_out);
            if (t >= static_cast<uint64_t>(tracks)) return 31;
            const uint64_t d = decoders[t], index = out_words + 40, free_count = out_words + 44;
            if (call_import(ctx, kAcquireInput, {d, index, free_count}) != 0) return 32;
            std::memset(reinterpret_cast<void*>(buffer), 0, 64);
            if (call_import(ctx, kInputBuffer, {d, load<uint32_t>(index), buffer}) != 0) return 33;
            if (call_import(ctx, kExtractorRead, {extractor, buffer}) != 0) return 34;
            if (call_import(ctx, kSendInput,
                            {d, load<uint32_t>(index), 0, load<uint32_t>(buffer + kBufSize),
                             load<uint64_t>(buffer + kBufTime), 0}) != 0)
                return 35;
            if (call_import(ctx, kAdvance, {extractor}) != 0) return 36;
            if (uint32_t failed = drain(static_cast<int>(t))) return failed;
        }
        for (int t = 0; t < tracks; ++t)
            if (uint32_t failed = drain(t)) return failed;
        write_record(kRecordPassEnd, nullptr, 0, 0);
        return 0;
    }
};

} // namespace

uint32_t play_mp4_movie(GuestContext* ctx, uint64_t heap) {
    if (!open_rom_file(ctx, heap + kScratch, g_clip)) return 10;
    g_bounce = heap + kBounce;
    Mp4Player p{
        ctx, heap, heap + kObjects, heap + kObjects + 0x40, heap + kObjects + 0x80, heap + kObjects + 0x100};
    p.decoders[0] = heap + kObjects + 0x200;
    p.decoders[1] = heap + kObjects + 0x240;
    // The reader object: its virtual table's slots 2 to 5 are the main module's functions.
    const uint64_t reader = heap + kObjects + 0x300, vtable = heap + kObjects + 0x340;
    const char* slots[4] = {"movie_reader_open", "movie_reader_read", "movie_reader_close",
                            "movie_reader_size"};
    for (int i = 0; i < 4; ++i)
        store<uint64_t>(vtable + 8 * static_cast<uint64_t>(2 + i), main_symbol(slots[i]));
    store<uint64_t>(reader, vtable);
    const uint64_t path = heap + kScratch + 0x900;
    std::strcpy(reinterpret_cast<char*>(path), "rom:/movie.mp4");

    call_import(ctx, kMediaDataNew, {p.media});
    call_import(ctx, kExtractorNew, {p.extractor, 1, 0}); // container type 1: MP4
    if (call_import(ctx, kSetDataSource, {p.extractor, reader, path}) != 0) return 21;
    const uint64_t count = heap + kScratch + 0xA00;
    if (call_import(ctx, kTrackCount, {p.extractor, count}) != 0) return 22;
    p.tracks = load<int32_t>(count);
    if (p.tracks < 1 || p.tracks > 2) return 23;
    for (int t = 0; t < p.tracks; ++t) {
        if (call_import(ctx, kTrackConfiguration, {p.extractor, static_cast<uint64_t>(t), p.media}) != 0)
            return 24;
        const uint64_t mime_out = heap + kScratch + 0xA08;
        if (call_import(ctx, kFindString, {p.media, at("mime"), mime_out}) != 1) return 25;
        p.video[t] = std::strncmp(reinterpret_cast<const char*>(load<uint64_t>(mime_out)), "video/", 6) == 0;
        // Video decodes to NV12 (format 4), audio (type 4) to 16-bit PCM.
        call_import(ctx, kDecoderNew, {p.decoders[t], p.video[t] ? 1u : 4u, p.video[t] ? 4u : 0u, 0, 0});
        if (call_import(ctx, kDecoderConfigure, {p.decoders[t], p.media}) != 0) return 26;
        if (call_import(ctx, kDecoderStart, {p.decoders[t]}) != 0) return 27;
        if (call_import(ctx, kSelectTrack, {p.extractor, static_cast<uint64_t>(t)}) != 0) return 28;
    }
    if (uint32_t failed = p.play_pass()) return failed;
    if (call_import(ctx, kSeekTo, {p.extractor, 0}) != 0) return 29;
    if (uint32_t failed = p.play_pass()) return failed;
    for (int t = 0; t < p.tracks; ++t)
        call_import(ctx, kDecoderDelete, {p.decoders[t]});
    call_import(ctx, kExtractorDelete, {p.extractor});
    call_import(ctx, kMediaDataDelete, {p.media});
    return 0;
}

} // namespace movie_title
