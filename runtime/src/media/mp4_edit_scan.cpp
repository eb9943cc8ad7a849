/*
 * Walks an MP4's nested boxes and reduces each trak to a record from which one time offset can be
 * computed. A recursive walker carries the current track down, so media scale, handler and edit
 * list land in the right record, while the movie scale is shared by the whole scan. Empty edits
 * are turned into microseconds during the walk with the movie scale read so far; the media start
 * stays in track units until the offset is asked for, since its scale may come later.
 */
#include "media/mp4_edit_scan.h"
#include "core/byte_order.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelk::media {
namespace {

struct Scan {
    std::vector<Mp4TrackRecord> tracks;
    uint32_t movie_scale = 1000;

    void edit_list(Mp4TrackRecord& t, const uint8_t* p, size_t n) {
        if (n < 8) return;
        const int version = p[0];
        const uint32_t count = load_be32(p + 4);
        const size_t entry = version == 1 ? 20 : 12;
        t.has_edit_list = true;
        t.empty_edit_us = 0;
        t.media_time = 0;
        const uint64_t scale = movie_scale ? movie_scale : 1;
        for (uint32_t i = 0; i < count && 8 + (i + 1) * entry <= n; ++i) {
            const uint8_t* e = p + 8 + i * entry;
            uint64_t duration = version == 1 ? load_be64(e) : load_be32(e);
            int64_t media = version == 1 ? static_cast<int64_t>(load_be64(e + 8))
                                         : static_cast<int32_t>(load_be32(e + 4));
            // A media time of -1 marks an empty edit, a pause before the media starts. Leading
            // ones add up, and the first real entry ends the scan, so later entries have no
            // effect.
            if (media == -1) {
                int64_t add =
                    scale_to_us(static_cast<int64_t>(std::min<uint64_t>(duration, INT64_MAX)), scale);
                t.empty_edit_us = add > std::numeric_limits<int64_t>::max() - t.empty_edit_us
                                      ? std::numeric_limits<int64_t>::max()
                                      : t.empty_edit_us + add;
                continue;
            }
            t.media_time = media;
            break;
        }
    }

    void boxes(const uint8_t* p, size_t n, Mp4TrackRecord* track, int depth = 0) {
        // Real files nest these boxes four deep; a crafted one must not run the stack out.
        if (depth > 8) return;
        size_t at = 0;
        while (n - at >= 8) {
            uint64_t size = load_be32(p + at);
            size_t header = 8;
            if (size == 1) {
                if (n - at < 16) return;
                size = load_be64(p + at + 8);
                header = 16;
            } else if (size == 0) {
                size = n - at;
            }
            // A size of at least the header guarantees progress, and one within the remaining
            // bytes keeps n - at from wrapping.
            if (size < header || size > n - at) return;
            const char* type = reinterpret_cast<const char*>(p + at + 4);
            const uint8_t* body = p + at + header;
            const size_t len = static_cast<size_t>(size) - header;
            if (!std::memcmp(type, "moov", 4) || !std::memcmp(type, "mdia", 4) ||
                !std::memcmp(type, "edts", 4)) {
                boxes(body, len, track, depth + 1);
            } else if (!std::memcmp(type, "trak", 4)) {
                tracks.emplace_back();
                size_t index = tracks.size() - 1;
                // The slot is taken first to keep file order, but filled from a local record: a
                // nested trak could grow the vector and leave a reference dangling.
                Mp4TrackRecord record;
                boxes(body, len, &record, depth + 1);
                tracks[index] = record;
            } else if (!std::memcmp(type, "mvhd", 4) && len >= 20) {
                movie_scale = body[0] == 1 ? (len >= 24 ? load_be32(body + 20) : 1000) : load_be32(body + 12);
            } else if (track && !std::memcmp(type, "mdhd", 4) && len >= 20) {
                track->time_scale =
                    body[0] == 1 ? (len > 23 ? load_be32(body + 20) : 0) : load_be32(body + 12);
            } else if (track && !std::memcmp(type, "hdlr", 4) && len >= 12) {
                std::memcpy(track->handler, body + 8, 4);
            } else if (track && !std::memcmp(type, "elst", 4)) {
                edit_list(*track, body, len);
            }
            at += static_cast<size_t>(size);
        }
    }
};

} // namespace

int64_t scale_to_us(int64_t value, uint64_t scale) {
    if (scale == 0) return 0;
    constexpr int64_t kExact = std::numeric_limits<int64_t>::max() / 1000000;
    // Below about 9.22e12 the product fits in 64 bits, so integer division is exact up to
    // truncation; larger values go through double and are clamped before the cast.
    if (value > -kExact && value < kExact)
        return value * 1000000 / static_cast<int64_t>(std::min<uint64_t>(scale, INT64_MAX));
    const double us = static_cast<double>(value) * 1e6 / static_cast<double>(scale);
    if (us >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (us <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(us);
}

int64_t Mp4TrackRecord::edit_offset_us() const {
    const int64_t media_us = scale_to_us(media_time, time_scale);
    // Both parts may be huge in a damaged file: the difference is held to the 64-bit range.
    if (media_us < 0 && empty_edit_us > std::numeric_limits<int64_t>::max() + media_us)
        return std::numeric_limits<int64_t>::max();
    if (media_us > 0 && empty_edit_us < std::numeric_limits<int64_t>::min() + media_us)
        return std::numeric_limits<int64_t>::min();
    // With a movie scale of 1000, an empty edit of 500 and a media time of 1024 at 48000 give
    // 500000 - 21333 = 478667 us.
    return empty_edit_us - media_us;
}

std::vector<Mp4TrackRecord> scan_mp4_edits(const uint8_t* data, size_t size) {
    Scan s;
    // At the top level there is no track, so mdhd, hdlr and elst boxes outside a trak are ignored.
    if (data) s.boxes(data, size, nullptr);
    return s.tracks;
}

} // namespace zelk::media
