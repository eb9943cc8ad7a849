#pragma once
// The movie source reader: a movie held in memory, demuxed and decoded with FFmpeg into NV12
// pictures and 16-bit PCM, sample by sample, with times in 100 ns units. It plays the part the
// platform's media framework plays on Windows, call for call (see movie_source.cpp).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelk::media {

inline constexpr int kTrackVideo = 0, kTrackAudio = 1, kTrackOther = 2;
inline constexpr uint32_t kContainerMp4 = 1, kContainerMatroska = 2, kContainerWebm = 3;

struct MovieTrack {
    int32_t kind = kTrackOther;
    uint32_t stream = 0;
    std::string mime;
    int32_t width = 0, height = 0, sample_rate = 0, channels = 0, bit_rate = 0;
    int32_t colour_space = 2; // bit 0 full range, bit 1 not BT.601
    double frame_rate = 0.0;
    int64_t edit_offset_us = 0;
    bool selected = false;
};

// A decoded sample: one contiguous buffer. Pictures are NV12 with `pitch` bytes a row (the
// width rounded up to even, so odd widths keep their last chroma pair); PCM is interleaved
// 16-bit (pitch 0).
struct DecodedSample {
    std::vector<uint8_t> bytes;
    int32_t pitch = 0;
    int32_t width = 0, height = 0;
    size_t total_length() const { return bytes.size(); }
};
using SampleRef = std::shared_ptr<const DecodedSample>;

// ReadSample's flags.
inline constexpr uint32_t kSampleError = 1, kSampleEndOfStream = 2, kSampleTypeChanged = 4;

class MovieSource {
  public:
    MovieSource();
    ~MovieSource();
    MovieSource(const MovieSource&) = delete;
    MovieSource& operator=(const MovieSource&) = delete;

    // Opens a copy of the data; false (with a warning naming the FFmpeg call) when it is no
    // movie of the container type.
    bool open(const uint8_t* data, size_t size, uint32_t container_type);
    const std::vector<MovieTrack>& tracks() const { return tracks_; }
    int64_t duration_us() const { return duration_us_; }

    // 0, 4096 (no such stream), 4102 (no decoder path; left unselected) or 4107 (bad index).
    int select_track(int index);
    // The next decoded sample of a selected track: 0 and flags, time in 100 ns units and the
    // sample (null at the end); a negative FFmpeg error when the read failed.
    int read_sample(int track, uint32_t* flags, int64_t* time_100ns, SampleRef* sample);
    // Repositions every selected track (100 ns units); 0 or the FFmpeg error.
    int set_position(int64_t time_100ns);

  private:
    struct State;
    std::unique_ptr<State> s_;
    std::vector<MovieTrack> tracks_;
    int64_t duration_us_ = 0;
};

// Bytes to skip at the start of an audio sample whose time is negative: whole frames up to
// time 0 (channels x 16-bit values a frame).
uint64_t leading_trim_bytes(int64_t time_us, int32_t sample_rate, int32_t channels);

// The MIME text of an FFmpeg codec id of a track kind.
const char* mime_for_codec(int kind, int codec_id);

} // namespace zelk::media
