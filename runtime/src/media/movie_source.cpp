// The movie source reader on FFmpeg. The calls of the platform media framework map so:
//   memory stream over a copy of the data  -> our copy, read through an AVIOContext
//   byte stream on the memory stream       -> avio_alloc_context with read and seek callbacks
//   source reader from the byte stream     -> avformat_open_input with the container's demuxer
//                                             (mp4 with ignore_editlist: our box scan applies edits)
//   presentation duration                  -> AVFormatContext::duration
//   native media type of a stream          -> AVCodecParameters; MIME by codec id
//   stream selection                       -> our flag plus AVStream::discard
//   current media type NV12 / PCM 16-bit   -> avcodec_open2, then sws_scale / swr_convert
//   ReadSample                             -> av_read_frame into per-stream queues, then
//                                             avcodec_send_packet / avcodec_receive_frame
//   current position                       -> av_seek_frame and avcodec_flush_buffers
#include "media/movie_source.h"

#include "core/log.h"
#include "media/mp4_edit_scan.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <deque>

namespace zelk::media {
namespace {

constexpr int kBadObject = 4107, kFailure = 4096, kNoDecoderPath = 4102;
constexpr int kIoBufferBytes = 64 * 1024;

std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

struct MimeRow {
    int kind;
    AVCodecID codec;
    const char* mime;
};
constexpr MimeRow kMimeRows[] = {
    {kTrackAudio, AV_CODEC_ID_VORBIS, "audio/vorbis"},
    {kTrackAudio, AV_CODEC_ID_OPUS, "audio/opus"},
    {kTrackAudio, AV_CODEC_ID_AAC, "audio/mp4a-latm"},
    {kTrackAudio, AV_CODEC_ID_MP3, "audio/mpeg"},
    {kTrackVideo, AV_CODEC_ID_VP8, "video/x-vnd.on2.vp8"},
    {kTrackVideo, AV_CODEC_ID_VP9, "video/x-vnd.on2.vp9"},
    {kTrackVideo, AV_CODEC_ID_H264, "video/avc"},
    {kTrackVideo, AV_CODEC_ID_HEVC, "video/hevc"},
};

struct ContainerRow {
    uint32_t type;
    const char* demuxer;
};
constexpr ContainerRow kContainers[] = {{kContainerMatroska, "matroska"}, {kContainerWebm, "webm"}};

// A type without a row, kContainerMp4 among them, falls back to the mp4 demuxer.
const char* demuxer_for(uint32_t type) {
    for (const auto& row : kContainers)
        if (row.type == type) return row.demuxer;
    return "mp4";
}

// The position stays within 0 and the size of the bytes. read_memory depends on that, because its
// subtraction is unsigned and would wrap if the position passed the end.
struct Memory {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

// Hands out what is left, up to the size asked for. With 100 bytes and the position at 90, a
// request for 64 returns 10 and the next one returns AVERROR_EOF, which FFmpeg expects in place of
// 0.
int read_memory(void* opaque, uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    size_t n = std::min(static_cast<size_t>(size), m->bytes.size() - m->at);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, m->bytes.data() + m->at, n);
    m->at += n;
    return static_cast<int>(n);
}

int64_t seek_memory(void* opaque, int64_t offset, int whence) {
    auto* m = static_cast<Memory*>(opaque);
    const int64_t size = static_cast<int64_t>(m->bytes.size());
    // A size query, not a move: the position must stay where it is.
    if (whence == AVSEEK_SIZE) return size;
    // The mask drops FFmpeg's extra flag bits, such as AVSEEK_FORCE, and leaves the plain
    // SEEK_SET, SEEK_CUR or SEEK_END.
    int64_t base = (whence & 3) == SEEK_CUR   ? static_cast<int64_t>(m->at)
                   : (whence & 3) == SEEK_END ? size
                                              : 0;
    int64_t to = base + offset;
    // The end itself is a valid target; the next read there reports the end of the data. A refused
    // seek leaves the position unchanged.
    if (to < 0 || to > size) return AVERROR(EINVAL);
    m->at = static_cast<size_t>(to);
    return to;
}

// The decoding state of one stream. It owns its raw pointers but has no destructor, so whoever
// drops it must call close() first, as State's destructor does.
struct TrackDecoder {
    AVCodecContext* codec = nullptr;
    SwsContext* sws = nullptr;
    SwrContext* swr = nullptr;
    // Owned packets of this stream in demuxing order, often read while another track was being
    // asked for.
    std::deque<AVPacket*> packets;
    bool flushed = false; // the end was sent to the decoder
    AVFrame* frame = nullptr;

    void clear_packets() {
        for (AVPacket* p : packets)
            av_packet_free(&p);
        packets.clear();
    }
    // Can be called repeatedly and on an unopened decoder, since the FFmpeg free calls accept
    // null. sws_freeContext takes the pointer by value and cannot clear it, hence the explicit
    // reset.
    void close() {
        clear_packets();
        avcodec_free_context(&codec);
        sws_freeContext(sws);
        sws = nullptr;
        swr_free(&swr);
        av_frame_free(&frame);
        flushed = false;
    }
};

// (Re)opens the stream's decoder. A seek reopens it too: a flush keeps decoder state such as
// AAC's noise generator, and a looping movie would then not play the same twice.
int open_decoder(TrackDecoder& d, const AVStream* st) {
    // Closing first also drops the queued packets, the converters and the flushed mark, so nothing
    // from before a seek reaches the new decoder.
    d.close();
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    // Stands when there is no decoder for the codec, and also when its context cannot be
    // allocated.
    int err = AVERROR_DECODER_NOT_FOUND;
    if (codec && (d.codec = avcodec_alloc_context3(codec))) {
        err = avcodec_parameters_to_context(d.codec, st->codecpar);
        // Tells the decoder the unit of the packet timestamps, which it cannot learn from the
        // codec parameters.
        d.codec->pkt_timebase = st->time_base;
        // Leading audio is trimmed by the edit offset, not by the decoder.
        d.codec->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        if (err >= 0) err = avcodec_open2(d.codec, codec, nullptr);
    }
    d.frame = av_frame_alloc();
    // A failure can leave a context or frame allocated in d; both callers close it then.
    return err < 0 ? err : d.frame ? 0 : AVERROR(ENOMEM);
}

} // namespace

const char* mime_for_codec(int kind, int codec_id) {
    for (const MimeRow& row : kMimeRows)
        if (row.kind == kind && row.codec == codec_id) return row.mime;
    return kind == kTrackAudio   ? "audio/unknown"
           : kind == kTrackVideo ? "video/unknown"
                                 : "application/octet-stream";
}

struct MovieSource::State {
    Memory memory;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    std::vector<TrackDecoder> decoders; // by stream index
    bool demux_ended = false;

    ~State() {
        // The order matters: decoders first, then the demuxer, then the I/O context it reads
        // through. avformat_close_input leaves a caller-supplied I/O context alone, so that is
        // freed here. The memory member goes last, after this body has run.
        for (TrackDecoder& d : decoders)
            d.close();
        avformat_close_input(&format);
        // Freed through the context, because FFmpeg may have replaced the buffer that open()
        // allocated. avio_context_free does not free it.
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

MovieSource::MovieSource() = default;
MovieSource::~MovieSource() = default;

bool MovieSource::open(const uint8_t* data, size_t size, uint32_t container_type) {
    tracks_.clear();
    duration_us_ = 0;
    // A new State releases any movie opened before. With empty input its format stays null, which
    // makes the other calls refuse.
    s_ = std::make_unique<State>();
    if (!data || size == 0) return false;
    // The reader works on its own copy, so the demuxer never reads the caller's buffer after
    // open() returns.
    s_->memory.bytes.assign(data, data + size);
    // Must come from av_malloc, since FFmpeg may free or reallocate the buffer itself.
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    s_->io =
        buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, &s_->memory, read_memory, nullptr, seek_memory)
               : nullptr;
    if (!s_->io) {
        // Reached when either allocation failed; av_free accepts null, so one call covers both.
        av_free(buffer);
        log_message(LOG_WARN, "movie",
                    "avio_alloc_context (in place of MFCreateMFByteStreamOnStream) failed");
        return false;
    }
    s_->format = avformat_alloc_context();
    // With pb set beforehand, avformat_open_input reads through the callbacks, and "movie" is only
    // a label, not a file to open.
    s_->format->pb = s_->io;
    const AVInputFormat* demuxer = av_find_input_format(demuxer_for(container_type));
    AVDictionary* options = nullptr;
    // The edit offset is reported with the track, so letting the demuxer apply the edit list as
    // well would shift the times twice.
    if (container_type == kContainerMp4) av_dict_set(&options, "ignore_editlist", "1", 0);
    // On failure this frees the format context and sets the pointer to null, so State's destructor
    // does not free it again.
    int err = avformat_open_input(&s_->format, "movie", demuxer, &options);
    // The call leaves options it did not use in the dictionary, so it has to be freed on success
    // and failure alike.
    av_dict_free(&options);
    if (err >= 0) err = avformat_find_stream_info(s_->format, nullptr);
    if (err < 0) {
        log_message(LOG_WARN, "movie",
                    "avformat_open_input (in place of MFCreateSourceReaderFromByteStream) 0x%08x: %s",
                    static_cast<unsigned>(err), av_error_text(err).c_str());
        return false;
    }
    // An unknown duration is AV_NOPTS_VALUE, which is negative, so duration_us_ stays 0.
    if (s_->format->duration > 0) duration_us_ = s_->format->duration * 1000000 / AV_TIME_BASE;
    // Sized once per stream, so a decoder is found by the FFmpeg stream index and not by the
    // track's place in tracks_.
    s_->decoders.resize(s_->format->nb_streams);

    std::vector<MovieTrack> streams;
    for (unsigned i = 0; i < s_->format->nb_streams; ++i) {
        AVStream* st = s_->format->streams[i];
        // Nothing is demuxed for a stream until select_track lifts this.
        st->discard = AVDISCARD_ALL;
        const AVCodecParameters* par = st->codecpar;
        MovieTrack t;
        t.stream = i;
        t.kind = par->codec_type == AVMEDIA_TYPE_VIDEO   ? kTrackVideo
                 : par->codec_type == AVMEDIA_TYPE_AUDIO ? kTrackAudio
                                                         : kTrackOther;
        t.mime = mime_for_codec(t.kind, par->codec_id);
        if (t.kind == kTrackAudio) {
            t.sample_rate = par->sample_rate;
            t.channels = par->ch_layout.nb_channels;
            t.bit_rate = static_cast<int32_t>(par->bit_rate);
        } else if (t.kind == kTrackVideo) {
            t.width = par->width;
            t.height = par->height;
            // A zero denominator marks an unknown rate. The average rate is preferred, then
            // r_frame_rate, then 0.0; 30000/1001 comes out as about 29.97.
            AVRational r = st->avg_frame_rate.den ? st->avg_frame_rate : st->r_frame_rate;
            t.frame_rate = r.den ? static_cast<double>(r.num) / r.den : 0.0;
            t.bit_rate = static_cast<int32_t>(par->bit_rate);
            const bool bt601 =
                par->color_space == AVCOL_SPC_BT470BG || par->color_space == AVCOL_SPC_SMPTE170M;
            // Bit 0 is full range and bit 1 is set for anything but the two BT.601 matrices,
            // unspecified included. Limited BT.601 gives 0, full BT.601 gives 1, limited BT.709
            // gives 2 and full BT.709 gives 3.
            t.colour_space = (par->color_range == AVCOL_RANGE_JPEG ? 1 : 0) | (bt601 ? 0 : 2);
        }
        streams.push_back(t);
    }
    // The edits of the MP4's trak boxes, matched to the streams by handler and order.
    if (container_type == kContainerMp4) {
        std::vector<Mp4TrackRecord> traks = scan_mp4_edits(data, size);
        // Tracks in the order of the file's boxes. It is used only when it holds as many entries
        // as there are streams; if a box found no partner, the demuxer's order is kept.
        std::vector<MovieTrack> ordered;
        int seen[2] = {0, 0};
        for (const Mp4TrackRecord& r : traks) {
            int kind = !std::memcmp(r.handler, "vide", 4)   ? kTrackVideo
                       : !std::memcmp(r.handler, "soun", 4) ? kTrackAudio
                                                            : -1;
            if (kind < 0) continue;
            // n is this box's rank within its kind and k counts the streams of that kind only. The
            // second "soun" box has n = 1, so it passes the first audio stream at k = 0 and takes
            // the second at k = 1.
            int n = seen[kind]++, k = 0;
            for (MovieTrack& t : streams)
                if (t.kind == kind && k++ == n) {
                    if (r.has_edit_list) t.edit_offset_us = r.edit_offset_us();
                    ordered.push_back(t);
                    break;
                }
        }
        // Streams that are neither video nor audio go to the end, wherever their boxes stood.
        for (const MovieTrack& t : streams)
            if (t.kind == kTrackOther) ordered.push_back(t);
        // The offsets were set on the streams themselves, so they hold in either order.
        tracks_ = ordered.size() == streams.size() && !traks.empty() ? ordered : streams;
    } else {
        tracks_ = streams;
    }

    std::string text;
    for (size_t i = 0; i < tracks_.size(); ++i) {
        const MovieTrack& t = tracks_[i];
        char one[161];
        if (t.kind == kTrackVideo)
            std::snprintf(one, sizeof one, " [%zu] %s %dx%d %.2f fps (edit offset %lld us)", i,
                          t.mime.c_str(), t.width, t.height, t.frame_rate,
                          static_cast<long long>(t.edit_offset_us));
        else if (t.kind == kTrackAudio)
            std::snprintf(one, sizeof one, " [%zu] %s %d Hz %d ch (edit offset %lld us)", i, t.mime.c_str(),
                          t.sample_rate, t.channels, static_cast<long long>(t.edit_offset_us));
        else
            std::snprintf(one, sizeof one, " [%zu] %s", i, t.mime.c_str());
        text += one;
    }
    log_message(LOG_INFO, "movie", "opened %zu bytes, %.3f s, %zu tracks:%s", size,
                static_cast<double>(duration_us_) / 1e6, tracks_.size(), text.c_str());
    return true;
}

// The index is a place in tracks_, which may differ from the stream index after the reordering, so
// the stream and decoder are looked up through t.stream. Selecting a track again reopens its
// decoder and drops its queued packets.
int MovieSource::select_track(int index) {
    if (!s_ || !s_->format || index < 0 || static_cast<size_t>(index) >= tracks_.size()) return kBadObject;
    MovieTrack& t = tracks_[static_cast<size_t>(index)];
    AVStream* st = s_->format->streams[t.stream];
    TrackDecoder& d = s_->decoders[t.stream];
    // Other kinds are selected without a decoder; read_sample then reports the end of the stream
    // for them.
    if (t.kind == kTrackVideo || t.kind == kTrackAudio) {
        int err = open_decoder(d, st);
        if (err < 0) {
            log_message(LOG_WARN, "movie",
                        "track %d (%s): no FFmpeg decoder path (avcodec_open2 0x%08x: %s); left unselected",
                        index, t.mime.c_str(), static_cast<unsigned>(err), av_error_text(err).c_str());
            d.close();
            st->discard = AVDISCARD_ALL;
            t.selected = false;
            return kNoDecoderPath;
        }
        // Once open, the decoder's own figures replace those of the container. A picture size of
        // zero means it does not know yet, so the container's size stays.
        if (t.kind == kTrackAudio) {
            t.sample_rate = d.codec->sample_rate;
            t.channels = d.codec->ch_layout.nb_channels;
        } else if (d.codec->width && d.codec->height) {
            t.width = d.codec->width;
            t.height = d.codec->height;
        }
    }
    // From here av_read_frame returns this stream's packets. Those the demuxer has already passed
    // do not come back without a seek.
    st->discard = AVDISCARD_DEFAULT;
    t.selected = true; // the extractor logs the selection
    return 0;
}

namespace {

SampleRef convert_picture(TrackDecoder& d, const AVFrame* f) {
    auto out = std::make_shared<DecodedSample>();
    // The pitch is rounded up to even because an NV12 chroma row holds a two-byte pair for every
    // two pixels: a width of 5 needs 3 pairs, so 6 bytes.
    const int w = f->width, h = f->height, pitch = w + (w & 1);
    // Returns the same context while size and format are unchanged and builds a new one when they
    // change, so a picture size may vary within a stream.
    d.sws = sws_getCachedContext(d.sws, w, h, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_NV12,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    if (!d.sws) return nullptr;
    // Full luma rows plus half as many chroma rows, rounded up. A 5x3 picture has pitch 6 and 3 +
    // 2 rows, so 30 bytes, with the chroma starting at byte 18.
    out->bytes.assign(static_cast<size_t>(pitch) * static_cast<size_t>(h + (h + 1) / 2), 0);
    uint8_t* planes[4] = {out->bytes.data(), out->bytes.data() + static_cast<size_t>(pitch) * h, nullptr,
                          nullptr};
    int strides[4] = {pitch, pitch, 0, 0};
    sws_scale(d.sws, f->data, f->linesize, 0, h, planes, strides);
    out->pitch = pitch;
    out->width = w;
    out->height = h;
    return out;
}

SampleRef convert_audio(TrackDecoder& d, AVFrame* f) {
    // Built from the first frame and kept until close(). Rate and layout are the same on both
    // sides, so only the sample format changes, to interleaved 16-bit.
    if (!d.swr) {
        if (swr_alloc_set_opts2(&d.swr, &f->ch_layout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout,
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
            swr_init(d.swr) < 0)
            return nullptr;
    }
    auto out = std::make_shared<DecodedSample>();
    const int channels = f->ch_layout.nb_channels;
    // Two bytes per sample and channel: 1024 stereo samples take 4096 bytes.
    out->bytes.resize(static_cast<size_t>(f->nb_samples) * channels * 2);
    uint8_t* dst[1] = {out->bytes.data()};
    int n =
        swr_convert(d.swr, dst, f->nb_samples, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0) return nullptr;
    // Trimmed to the samples actually written, so no unwritten tail is handed out as sound.
    out->bytes.resize(static_cast<size_t>(n) * channels * 2);
    return out;
}

} // namespace

// Returns one decoded sample of the track. Each turn of the loop asks the decoder for a frame, and
// only when it wants input feeds it a queued packet, or else demuxes one more, or else sends the
// end. Packets met on the way for other decoding tracks go to their queues, so tracks can be read
// in any order.
int MovieSource::read_sample(int track, uint32_t* flags, int64_t* time_100ns, SampleRef* sample) {
    *flags = 0;
    *time_100ns = 0;
    sample->reset();
    if (!s_ || !s_->format || track < 0 || static_cast<size_t>(track) >= tracks_.size() ||
        !tracks_[static_cast<size_t>(track)].selected) {
        *flags = kSampleError;
        return AVERROR(EINVAL);
    }
    const MovieTrack& t = tracks_[static_cast<size_t>(track)];
    TrackDecoder& d = s_->decoders[t.stream];
    AVStream* st = s_->format->streams[t.stream];
    // Also the state of a track whose decoder could not be reopened after a seek.
    if (!d.codec) { // a track without decoding: nothing to hand out
        *flags = kSampleEndOfStream;
        return 0;
    }
    AVPacket* pkt = av_packet_alloc();
    for (;;) {
        int got = avcodec_receive_frame(d.codec, d.frame);
        if (got == 0) {
            // The best-effort time fills gaps in the stream's own timestamps, and 0 is used when
            // neither is known. A pts of 3003 at a time base of 1/90000 becomes 333667 units of
            // 100 ns. The edit offset is not applied here.
            int64_t pts = d.frame->best_effort_timestamp;
            if (pts == AV_NOPTS_VALUE) pts = d.frame->pts;
            *time_100ns =
                pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, st->time_base, AVRational{1, 10000000});
            *sample = t.kind == kTrackVideo ? convert_picture(d, d.frame) : convert_audio(d, d.frame);
            // The sample holds its own converted copy, so the frame can be released and reused for
            // the next call.
            av_frame_unref(d.frame);
            av_packet_free(&pkt);
            // A failed conversion of any cause is reported as out of memory.
            if (!*sample) {
                *flags = kSampleError;
                return AVERROR(ENOMEM);
            }
            return 0;
        }
        // The decoder is fully drained. It stays so until it is reopened, so further reads report
        // the end again.
        if (got == AVERROR_EOF) {
            *flags = kSampleEndOfStream;
            av_packet_free(&pkt);
            return 0;
        }
        if (got != AVERROR(EAGAIN)) {
            *flags = kSampleError;
            av_packet_free(&pkt);
            return got;
        }
        // The queue goes before the demuxer, which keeps the track's packets in file order.
        if (!d.packets.empty()) {
            AVPacket* next = d.packets.front();
            d.packets.pop_front();
            int sent = avcodec_send_packet(d.codec, next);
            av_packet_free(&next);
            // Invalid data costs only that packet; decoding goes on with the next. Other errors
            // end this read.
            if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
                *flags = kSampleError;
                av_packet_free(&pkt);
                return sent;
            }
            continue;
        }
        // The end of the file is shared by all tracks, but each decoder gets its own end signal,
        // when its queue is empty.
        if (s_->demux_ended) {
            if (d.flushed) { // the decoder said EAGAIN after the end: nothing more will come
                *flags = kSampleEndOfStream;
                av_packet_free(&pkt);
                return 0;
            }
            d.flushed = true;
            // A null packet starts draining; the next turns of the loop collect the frames the
            // decoder was still holding back.
            avcodec_send_packet(d.codec, nullptr);
            continue;
        }
        int read = av_read_frame(s_->format, pkt);
        if (read < 0) {
            s_->demux_ended = true; // the end, or data that cannot be read further: both end the tracks
            continue;
        }
        // Packets of streams without an open decoder are dropped, as no read would ever take them
        // from a queue.
        if (pkt->stream_index >= 0 && static_cast<size_t>(pkt->stream_index) < s_->decoders.size() &&
            s_->decoders[static_cast<size_t>(pkt->stream_index)].codec) {
            // The clone holds its own reference to the data, so the unref below does not take it
            // from the queue.
            s_->decoders[static_cast<size_t>(pkt->stream_index)].packets.push_back(av_packet_clone(pkt));
        }
        av_packet_unref(pkt);
    }
}

// Moves all tracks at once, since they share one demuxer. Stream -1 means the target is in
// AV_TIME_BASE units: 25000000 units of 100 ns become 2500000. The backward flag lands at or
// before the target, so the first samples afterwards can be earlier than the time asked for.
int MovieSource::set_position(int64_t time_100ns) {
    if (!s_ || !s_->format) return AVERROR(EINVAL);
    int err =
        av_seek_frame(s_->format, -1, av_rescale(time_100ns, AV_TIME_BASE, 10000000), AVSEEK_FLAG_BACKWARD);
    // Returns before any decoder is touched, so their queues and state stay as they were.
    if (err < 0) {
        log_message(LOG_WARN, "movie", "av_seek_frame (in place of SetCurrentPosition) 0x%08x: %s",
                    static_cast<unsigned>(err), av_error_text(err).c_str());
        return err;
    }
    // Without this, a movie that had played to its end would report the end again straight after
    // the seek.
    s_->demux_ended = false;
    for (size_t i = 0; i < s_->decoders.size(); ++i) {
        TrackDecoder& d = s_->decoders[i];
        if (!d.codec) continue;
        const int err2 = open_decoder(d, s_->format->streams[i]);
        // A track that fails here loses its decoder but does not fail the seek. Later seeks skip
        // it; select_track can open it again.
        if (err2 < 0) {
            log_message(LOG_WARN, "movie", "avcodec_open2 after a seek 0x%08x: %s",
                        static_cast<unsigned>(err2), av_error_text(err2).c_str());
            d.close();
        }
    }
    return 0;
}

} // namespace zelk::media
