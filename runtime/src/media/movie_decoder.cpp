// The movie decoder's buffer protocol and copies.
#include "media/movie_decoder.h"
#include "media/movie_options.h"

#include "core/log.h"
#include "core/metrics.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace zelk::media {
namespace {

// Guards g_open. The gauge takes this lock and then each decoder's mutex_, so code that holds a
// mutex_ must not take this one, or the two could deadlock.
std::mutex g_open_lock;
std::set<MovieDecoder*> g_open;

// The bool exists so that the lambda runs during static initialisation. The sum is taken under
// g_open_lock, which a dying decoder needs to leave g_open, so a pointer found in the set stays
// valid while its queued_work() runs.
const bool g_gauge = [] {
    register_gauge("media.decoder_queue", [] {
        std::lock_guard<std::mutex> g(g_open_lock);
        size_t n = 0;
        for (MovieDecoder* d : g_open)
            n += d->queued_work();
        return static_cast<int64_t>(n);
    });
    return true;
}();

constexpr uint32_t kEndOfStream = 4;
// Upper limit in bytes of one audio output block; dispatch_locked() rounds it down to whole
// frames. Six channels make a 12-byte frame, so the block becomes 32768 - 8 = 32760 bytes.
constexpr uint32_t kAudioBlock = 32768;

} // namespace

const char* decoder_type_name(int32_t type) {
    static const char* const kNames[] = {"?", "H.264", "VP8", "VP9", "AAC", "Vorbis"};
    return type >= 1 && type <= 5 ? kNames[type] : kNames[0];
}

// Types 1 to 3 are video and get 16 output slots; any other type is handled as audio and gets 64.
// is_video_ must stay declared before outputs_, whose size depends on it.
MovieDecoder::MovieDecoder(int32_t type, int32_t, int32_t)
    : type_(type), is_video_(type >= 1 && type <= 3), outputs_(is_video_ ? 16 : 64) {
    std::lock_guard<std::mutex> g(g_open_lock);
    g_open.insert(this);
}

// Leaves g_open and drops that lock before taking mutex_, which keeps to the gauge's lock order.
// reset_locked() then redeems tokens the game left in input buffers, so their samples do not stay
// in the token table.
MovieDecoder::~MovieDecoder() {
    {
        std::lock_guard<std::mutex> g(g_open_lock);
        g_open.erase(this);
    }
    std::lock_guard<std::mutex> lk(mutex_);
    reset_locked();
    log_message(LOG_INFO, "movie",
                "Decoder(%s) destroyed: %llu inputs, %llu buffers copied to the game, %llu refused", kind(),
                static_cast<unsigned long long>(inputs_), static_cast<unsigned long long>(copied_),
                static_cast<unsigned long long>(refused_));
}

size_t MovieDecoder::queued_work() {
    std::lock_guard<std::mutex> lk(mutex_);
    return work_.size();
}

// A key that is absent or holds no number leaves its field as it was, so a later call may pass
// just the values that change.
void MovieDecoder::configure(const MediaStore& in) {
    std::lock_guard<std::mutex> lk(mutex_);
    struct Key {
        const char* name;
        int32_t* field;
    } keys[] = {{"width", &width_},
                {"height", &height_},
                {"sample-rate", &sample_rate_},
                {"channel-count", &channels_},
                {"nn-colorspace", &colour_space_}};
    for (const Key& k : keys) {
        int64_t v = 0;
        if (find_number(in, k.name, &v)) *k.field = static_cast<int32_t>(v);
    }
    log_message(LOG_INFO, "movie", "Decoder(%s) configured: %dx%d, %d Hz, %d ch", kind(), width_, height_,
                sample_rate_, channels_);
}

// Video is NV12: the luma plane plus chroma pairs, both chroma dimensions rounded up. 5x3 gives 15
// + 3 * 2 * 2 = 27 bytes, the same total that copy_video() requires of the game's buffer.
void MovieDecoder::output_buffer_size(int32_t* size, int32_t* count) const {
    *size = is_video_ ? width_ * height_ + ((width_ + 1) / 2) * ((height_ + 1) / 2) * 2
                      : static_cast<int32_t>(kAudioBlock);
    if (count) *count = 16;
}

void MovieDecoder::output_format(MediaStore& out) const {
    out.clear();
    if (!is_video_) {
        set_text(out, "mime", "audio/raw");
        set_int32(out, "sample-rate", sample_rate_);
        set_int32(out, "channel-count", channels_);
        set_int32(out, "pcm-encoding", 2);
        return;
    }
    // Chroma rows hold (width + 1) / 2 pairs: an odd width's row is the even-rounded width.
    const int32_t uv_stride = width_ + (width_ & 1);
    set_text(out, "mime", "video/raw");
    const std::pair<const char*, int32_t> rows[] = {{"width", width_},
                                                    {"height", height_},
                                                    {"stride", width_},
                                                    {"slice-height", height_},
                                                    {"crop-width", width_},
                                                    {"crop-height", height_},
                                                    {"color-format", 21},
                                                    {"nv12-width", width_},
                                                    {"nv12-height", height_},
                                                    {"nv12-y-stride", width_},
                                                    {"nv12-uv-stride", uv_stride},
                                                    {"nv12-y-offset", 0},
                                                    {"nv12-uv-offset", width_ * height_},
                                                    {"nv12-colorspace", colour_space_}};
    for (const auto& r : rows)
        set_int32(out, r.first, r.second);
}

// The caller holds mutex_. Leaves input states at 0 and the free list empty, so acquire_input()
// finds nothing and send_input() refuses until start() fills them again.
void MovieDecoder::reset_locked() {
    for (Slot& s : outputs_)
        s = Slot{};
    for (int32_t i = 0; i < kInputs; ++i) {
        SampleToken token;
        // Copied out because the input memory is a plain byte array with no alignment promised for
        // a SampleToken.
        std::memcpy(&token, input_memory_ + i * 64, sizeof token);
        redeem_sample_token(token); // a token still lying there: its sample goes
        std::memset(input_memory_ + i * 64, 0, 64);
        input_state_[i] = 0;
    }
    work_.clear();
    ready_.clear();
    free_inputs_.clear();
}

void MovieDecoder::start() {
    std::lock_guard<std::mutex> lk(mutex_);
    // A repeated start() must not reach reset_locked(), which would discard queued work and slots
    // the game still holds.
    if (started_) return;
    reset_locked();
    for (int32_t i = 0; i < kInputs; ++i) {
        // Input states are 0 not started, 1 free, 2 held by the game and 3 queued in work_.
        input_state_[i] = 1;
        free_inputs_.push_back(i);
    }
    started_ = true;
}

void MovieDecoder::stop() {
    std::lock_guard<std::mutex> lk(mutex_);
    reset_locked();
    started_ = false;
}

uint64_t MovieDecoder::acquire_input(int32_t* index, int32_t* free_count) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (free_inputs_.empty()) {
        *index = -1;
        *free_count = 0;
        return kMovieNoInput;
    }
    *index = free_inputs_.front();
    // Buffers are handed out in the order they became free. The count excludes the one just taken:
    // the first call after start() gives index 0 and a count of 7.
    free_inputs_.pop_front();
    input_state_[*index] = 2;
    *free_count = static_cast<int32_t>(free_inputs_.size());
    return kMovieOk;
}

uint8_t* MovieDecoder::input_buffer(int32_t index) {
    return index >= 0 && index < kInputs ? input_memory_ + index * 64 : nullptr;
}

uint64_t MovieDecoder::send_input(int32_t index, int32_t size, int64_t time_us, uint32_t flags) {
    if (index < 0 || index >= kInputs) return kMovieBadObject;
    std::lock_guard<std::mutex> lk(mutex_);
    SampleToken token;
    std::memcpy(&token, input_memory_ + index * 64, sizeof token);
    // Cleared before the state check, so the token is used up even when the call is refused, and
    // sending this buffer again cannot present it twice.
    std::memset(input_memory_ + index * 64, 0, sizeof token);
    // Only a token its extractor still holds names a sample; anything else is no sample.
    SampleRef sample = redeem_sample_token(token);
    const uint32_t eos = flags & kEndOfStream;
    if (!sample && !eos && !token_warned_) {
        token_warned_ = true;
        log_message(LOG_WARN, "movie",
                    "Decoder(%s): input buffer %d holds no sample token (size %d): dropped", kind(), index,
                    size);
    }
    if (input_state_[index] != 2) {
        ++refused_;
        return kMovieBadObject;
    }
    ++inputs_;
    // Input with nothing to output goes straight back to the free list and the game still gets
    // kMovieOk. That covers a missing sample without end of stream, and audio whose offset leaves
    // no bytes; an end-of-stream input passes regardless, since its flag must reach the output.
    const bool refuse =
        (!sample && !eos) || (!is_video_ && sample && !eos && token.byte_offset >= sample->total_length());
    if (refuse) {
        ++refused_;
        input_state_[index] = 1;
        free_inputs_.push_back(index);
        return kMovieOk;
    }
    Work w;
    // A time of zero or less from the game falls back to the time stored in the token when it was
    // read.
    w.time_us = time_us > 0 ? time_us : token.time_us;
    w.flags = eos;
    w.input_index = index;
    if (!is_video_ && sample) {
        const uint32_t total = static_cast<uint32_t>(sample->total_length());
        // An end-of-stream input skips the offset refusal above, so the offset is clamped here;
        // otherwise the unsigned subtraction could wrap.
        w.byte_offset = std::min(token.byte_offset, total);
        w.remaining = total - w.byte_offset;
    }
    w.sample = std::move(sample);
    if (movie_options().movie_log)
        log_message(LOG_INFO, "movie", "SendInput(%s) idx %d t=%.3f flags %x", kind(), index,
                    static_cast<double>(w.time_us) / 1e6, flags);
    input_state_[index] = 3;
    work_.push_back(std::move(w));
    dispatch_locked();
    return kMovieOk;
}

// Moves work into free output slots in the order it was sent; the caller holds mutex_. With no
// free slot the rest waits in work_ until release_output() calls this again. An input buffer
// becomes free once its work is fully handed over, not when the game has copied the output.
void MovieDecoder::dispatch_locked() {
    while (!work_.empty()) {
        auto free_slot =
            std::find_if(outputs_.begin(), outputs_.end(), [](const Slot& s) { return s.state == 0; });
        if (free_slot == outputs_.end()) return;
        Work& w = work_.front();
        Slot& s = *free_slot;
        s.sample = w.sample;
        s.time_us = w.time_us;
        s.flags = w.flags;
        s.state = 1;
        ready_.push_back(static_cast<int32_t>(free_slot - outputs_.begin()));
        if (!is_video_ && w.sample) {
            const uint32_t frame = 2 * static_cast<uint32_t>(std::max(channels_, 1));
            // An 80000-byte stereo sample becomes blocks of 32768, 32768 and 14464 bytes. At 48000
            // Hz the first holds 8192 frames, so the second is stamped 170666 us later.
            const uint32_t block = std::min(kAudioBlock - kAudioBlock % frame, w.remaining);
            s.byte_offset = w.byte_offset;
            s.length = block;
            w.byte_offset += block;
            w.remaining -= block;
            if (sample_rate_ > 0) w.time_us += static_cast<int64_t>(block / frame) * 1000000 / sample_rate_;
            // The rest of the sample stays at the head of work_ and takes the next free slot,
            // which keeps its blocks together and in order.
            if (w.remaining > 0) continue;
        }
        input_state_[w.input_index] = 1;
        free_inputs_.push_back(w.input_index);
        work_.pop_front();
    }
}

uint64_t MovieDecoder::acquire_output(int32_t* index, int64_t* time_us, uint32_t* flags,
                                      int32_t* ready_count) {
    std::lock_guard<std::mutex> lk(mutex_);
    if (ready_.empty()) {
        *index = -1;
        *time_us = 0;
        *flags = 0;
        *ready_count = 0;
        return kMovieNoOutput;
    }
    *index = ready_.front();
    ready_.pop_front();
    Slot& s = outputs_[static_cast<size_t>(*index)];
    s.state = 2;
    *time_us = s.time_us;
    *flags = s.flags;
    *ready_count = static_cast<int32_t>(ready_.size());
    return kMovieOk;
}

uint32_t MovieDecoder::copy_video(const Slot& s, uint8_t* dst, uint64_t capacity) {
    const DecodedSample& p = *s.sample;
    const size_t w = static_cast<size_t>(std::max(width_, 0)), h = static_cast<size_t>(std::max(height_, 0));
    const size_t pitch = p.pitch > 0 ? static_cast<size_t>(p.pitch) : w;
    const size_t uv_row = w + (w & 1);
    const size_t length = p.total_length();
    // The picture may be stored with more rows than configured, and the chroma starts after the
    // stored ones. NV12 luma is two thirds of the data: 3133440 bytes at pitch 1920 give 1088
    // rows, so for height 1080 the chroma is read from row 1088.
    const size_t plane_rows = std::max(h, pitch ? (length * 2 / 3) / pitch : 0);
    const size_t chroma_rows = std::max<size_t>((h + 1) / 2, 1);
    const size_t required = w * h + uv_row * ((h + 1) / 2);
    // The picture must hold what is read from it, whatever size the game configured.
    const bool fits = pitch >= uv_row && plane_rows * pitch + (chroma_rows - 1) * pitch + uv_row <= length &&
                      h <= plane_rows;
    if (capacity < required || !fits) {
        if (!size_warned_) {
            size_warned_ = true;
            if (capacity < required)
                log_message(LOG_WARN, "movie",
                            "the game's buffer of %zu bytes is smaller than a %dx%d NV12 frame (%zu)",
                            static_cast<size_t>(capacity), width_, height_, required);
            else
                log_message(LOG_WARN, "movie",
                            "a %dx%d picture does not match the configured %dx%d: not copied", p.width,
                            p.height, width_, height_);
        }
        return 0;
    }
    if (!dst) return 0;
    // Rows are copied one by one to drop the source's pitch padding; the game's buffer is packed
    // as output_format() describes.
    for (size_t y = 0; y < h; ++y)
        std::memcpy(dst + y * w, p.bytes.data() + y * pitch, w);
    uint8_t* uv = dst + w * h;
    for (size_t y = 0; y < (h + 1) / 2; ++y)
        std::memcpy(uv + y * uv_row, p.bytes.data() + (plane_rows + y) * pitch, uv_row);
    return static_cast<uint32_t>(required);
}

// Both start and length are clamped to the sample. A buffer smaller than the block receives the
// block's first bytes, and *copied reports the shorter count.
uint32_t MovieDecoder::copy_audio(const Slot& s, uint8_t* dst, uint64_t capacity) {
    const size_t length = s.sample->total_length();
    const size_t start = std::min<size_t>(length, s.byte_offset);
    const size_t block = std::min<size_t>(length - start, s.length);
    size_t n = block;
    if (capacity < block) {
        n = static_cast<size_t>(capacity);
        if (!size_warned_) {
            size_warned_ = true;
            log_message(LOG_WARN, "movie",
                        "the game's audio buffer of %zu bytes is smaller than a block (%zu)",
                        static_cast<size_t>(capacity), block);
        }
    }
    if (!dst) return 0;
    std::memcpy(dst, s.sample->bytes.data() + start, n);
    return static_cast<uint32_t>(n);
}

// Works on a slot taken with acquire_output() and leaves it held, so the call can be repeated
// until release_output(). A slot without a sample, such as a bare end of stream, succeeds with
// *copied at 0 and its flags set.
uint64_t MovieDecoder::get_output(int32_t index, uint8_t* dst, uint64_t capacity, uint32_t* copied,
                                  int64_t* time_us, uint32_t* flags) {
    if (index < 0 || static_cast<size_t>(index) >= outputs_.size()) return kMovieBadObject;
    std::lock_guard<std::mutex> lk(mutex_);
    const Slot& s = outputs_[static_cast<size_t>(index)];
    if (s.state != 2) return kMovieBadObject;
    *copied = s.sample ? (is_video_ ? copy_video(s, dst, capacity) : copy_audio(s, dst, capacity)) : 0;
    *time_us = s.time_us;
    *flags = s.flags;
    if (*copied) {
        if (copied_++ == 0)
            log_message(LOG_INFO, "movie", "Decoder(%s): first %s copied to the game (%zu bytes, t=%.3f s)",
                        kind(), is_video_ ? "frame" : "block", static_cast<size_t>(*copied),
                        static_cast<double>(s.time_us) / 1e6);
        if (is_video_) {
            media_counters().add(kVideoFramesCopied);
        } else {
            media_counters().add(kAudioBlocksCopied);
            media_counters().add(kAudioBytesCopied, *copied);
        }
    }
    return kMovieOk;
}

uint64_t MovieDecoder::release_output(int32_t index) {
    if (index < 0 || static_cast<size_t>(index) >= outputs_.size()) return kMovieBadObject;
    std::lock_guard<std::mutex> lk(mutex_);
    Slot& s = outputs_[static_cast<size_t>(index)];
    // Releasing a slot that is not held changes nothing and still returns kMovieOk. Otherwise the
    // freed slot is offered at once to work that was waiting for one.
    if (s.state == 2) {
        s = Slot{};
        dispatch_locked();
    }
    return kMovieOk;
}

} // namespace zelk::media
