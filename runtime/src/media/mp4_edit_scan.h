#pragma once
// A scan of an MP4's boxes for the tracks' handlers, time scales and edit lists, so the movie
// source applies the edits itself (the demuxer is opened with its own edit handling off).
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelk::media {

struct Mp4TrackRecord {
    char handler[5] = {};
    uint32_t time_scale = 0;
    int64_t empty_edit_us = 0;
    int64_t media_time = 0;
    bool has_edit_list = false;

    // What the edit list adds to every sample time of the track, in microseconds.
    int64_t edit_offset_us() const;
};

// value * 1000000 / scale, held to the 64-bit range (the file's values are untrusted).
int64_t scale_to_us(int64_t value, uint64_t scale);

// The trak records in file order. Never reads outside [data, data + size).
std::vector<Mp4TrackRecord> scan_mp4_edits(const uint8_t* data, size_t size);

} // namespace zelk::media
