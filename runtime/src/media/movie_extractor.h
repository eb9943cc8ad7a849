#pragma once
// The host side of the game's movie::Extractor: the whole movie in memory, its tracks decoded
// by the movie source on a reader thread "movie-read" into bounded per-track queues, served to
// the game one sample at a time in time order, with seeks, a preroll and a look-ahead that
// lets a looping movie restart from samples decoded ahead of its end.
#include "media/movie_source.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::media {

// Result codes the game's movie:: library answers.
inline constexpr uint64_t kMovieOk = 0, kMovieFailed = 0x1000, kMovieNoDecoderPath = 0x1006,
                          kMovieBadObject = 0x100B, kMovieNoInput = 0x1011, kMovieNoOutput = 0x100E,
                          kMovieNoMoreSamples = 0x2000;
inline constexpr uint64_t kMovieObjectTag = 0x5A454C4D4F564945ull; // "ZELMOVIE"
inline constexpr uint64_t kSampleTokenTag = 0x4D4F564945544F4Bull; // "MOVIETOK"

// movie::MediaData's store: key to value, keys compared byte by byte.
struct MediaValue {
    uint32_t type = 0; // 0 int32, 1 int64, 2 string, 3 host pointer
    int64_t number = 0;
    std::string text;
    uint64_t pointer = 0;
};
using MediaStore = std::map<std::string, MediaValue>;
void set_int32(MediaStore& s, const char* key, int32_t v);
void set_int64(MediaStore& s, const char* key, int64_t v);
void set_text(MediaStore& s, const char* key, const char* v);
bool find_number(const MediaStore& s, const char* key, int64_t* v);

struct QueuedSample {
    SampleRef sample;
    int64_t time_us = 0;
    uint32_t byte_offset = 0;
};

// A track's queue, or the look-ahead's copy of it while the start is decoded ahead.
struct TrackQueue {
    std::deque<QueuedSample> queue;
    bool ended = false, failed = false;
    int64_t last_time_us = INT64_MIN;
    void reset() {
        queue.clear();
        ended = failed = false;
        last_time_us = INT64_MIN;
    }
};

// What the game's movie::ClientStreamReader offers: the whole file, read through its functions.
struct StreamReaderCalls {
    virtual ~StreamReaderCalls() = default;
    virtual bool open(const char* path, uint64_t* handle) = 0;
    virtual int64_t read(uint64_t handle, int64_t offset, uint8_t* dst, uint64_t count) = 0;
    virtual void close(uint64_t handle) = 0;
    virtual int64_t size(uint64_t handle) = 0;
};

// The token Read writes: a tag, an id the extractor keeps, the time and the data offset. The id
// names a sample only while the extractor that handed it out still holds it (a token the game
// overwrote or copied twice names nothing).
struct SampleToken {
    uint64_t tag = 0;
    uint64_t id = 0;
    int64_t time_us = 0;
    uint32_t byte_offset = 0;
    uint32_t zero = 0;
};
static_assert(sizeof(SampleToken) == 32);
// Makes a live token for a sample (the extractor's Read; owner_ids collects its id).
SampleToken hand_out_sample_token(SampleRef sample, int64_t time_us, uint32_t byte_offset,
                                  std::vector<uint64_t>& owner_ids);
// Drops the live tokens of ids (those already redeemed are gone already).
void drop_sample_tokens(std::vector<uint64_t>& ids);
// Takes the sample a token names out of its extractor's hands (null: not a live token).
SampleRef redeem_sample_token(const SampleToken& token);

class MovieExtractor {
  public:
    explicit MovieExtractor(int32_t container_type);
    ~MovieExtractor(); // the close: stops and joins the reader, drops every sample

    uint64_t set_data_source(StreamReaderCalls& reader, const char* path);
    uint64_t track_count(int32_t* count);
    uint64_t track_configuration(int32_t index, MediaStore& out);
    uint64_t select_track(int32_t index);
    uint64_t track_for_available_data(uint64_t* track);
    uint64_t sample_time(int64_t* time_us);
    // Writes a token for the current sample into dst (capacity bytes); *time_us its time.
    uint64_t read(uint8_t* dst, uint64_t capacity, int64_t* time_us);
    uint64_t advance();
    uint64_t seek_to(int64_t time_us);
    // Sets stop and wakes both sides (the asynchronous close runs the rest on its own thread).
    void request_stop();

    uint64_t samples_read() const;
    // Samples queued on video and audio tracks (gauges).
    void queued(uint64_t* video, uint64_t* audio);

  private:
    struct Track {
        MovieTrack info;
        TrackQueue q;
    };
    static size_t limit_of(int kind);
    uint64_t wait_current(std::unique_lock<std::mutex>& lk);
    bool all_selected_settled() const;
    bool lookahead_due_locked() const;
    void reader_body();
    void release_tokens_locked();
    void clear_lookahead_locked();
    TrackQueue& target_of(size_t i) { return lookahead_state_ == 2 ? lookahead_[i] : tracks_[i].q; }

    const int32_t container_type_;
    std::string path_;
    MovieSource source_;
    std::vector<Track> tracks_;
    int64_t duration_us_ = 0;
    bool open_ = false;

    mutable std::mutex lock_;
    std::mutex reader_lock_;
    std::condition_variable data_ready_, space_ready_;
    std::thread reader_;
    bool stop_ = false, seek_pending_ = false, reading_began_ = false;
    int64_t seek_target_us_ = 0;
    std::vector<TrackQueue> lookahead_;
    int lookahead_state_ = 0; // 0 none, 1 repositioning, 2 reading ahead
    bool lookahead_tried_ = false;
    int32_t loop_generation_ = 0;
    bool current_chosen_ = false;
    int32_t current_track_ = -1;
    int64_t current_time_us_ = 0;
    uint64_t samples_read_ = 0;
    std::vector<uint64_t> tokens_; // ids handed out and not yet sent
};

// The process-wide set of open extractors (gauges; its own mutex).
void for_each_extractor(void (*fn)(MovieExtractor&, void*), void* user);

} // namespace zelk::media
