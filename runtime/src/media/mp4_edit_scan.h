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
    int64_t edit_offset_us() const {
        return empty_edit_us - (time_scale ? media_time * 1000000 / static_cast<int64_t>(time_scale) : 0);
    }
};

// The trak records in file order. Never reads outside [data, data + size).
std::vector<Mp4TrackRecord> scan_mp4_edits(const uint8_t* data, size_t size);

} // namespace zelk::media
