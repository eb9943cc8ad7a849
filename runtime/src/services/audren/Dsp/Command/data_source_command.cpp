/*
 * Turns a voice's queued wave buffers into one frame of float samples for its channel buffer.
 * DataSourceCommand::process calls decode_wave_buffers, which works out how many input samples the
 * frame needs, gathers them as int16 in a work area through take_samples, and passes that area to
 * resample. VoiceState carries the queue index, offset, loop count, ADPCM history, resampling
 * fraction and last input samples from one frame to the next. The work area starts with those last
 * samples, so the filter runs across the frame boundary without a gap.
 */
#include "services/audren/Dsp/Command/data_source_command.h"

#include "services/audren/Dsp/dsp_math.h"
#include "services/audren/Dsp/resampler_tables.h"
#include "services/audren/Utils/audren_fatal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zelk::audren {
namespace {

// Input samples carried over between frames, indexed by quality.
constexpr uint32_t kHistory[3] = {4, 8, 4};

// Reads a T at byte `at` of the buffer; anything past its end reads as 0.
template <typename T> T read_bounded(uint64_t base, uint64_t size, uint64_t at) {
    // `at` is compared with size before the subtraction, which would otherwise wrap. A value that
    // straddles the end reads as 0 as a whole, and memcpy allows any alignment.
    if (base == 0 || at > size || size - at < sizeof(T)) return T{};
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(base + at), sizeof v);
    return v;
}

int16_t float_to_s16(float v) {
    if (std::isnan(v)) return 0;
    // Truncates toward zero after scaling: 0.5 gives 16383 and -1.0 gives -32767.
    const float x = v * 32767.0f;
    if (x > 32767.0f) return 32767;
    if (x < -32768.0f) return -32768;
    return static_cast<int16_t>(x);
}

struct AdpcmDecoder {
    const DecodeParameters& p;
    VoiceState& state;
    int32_t c0 = 0, c1 = 0;

    int32_t coefficient(uint32_t index) const {
        if (index >= p.coefficients_size / 2) {
            std::fprintf(stderr, "[audren] Out of bound read for coefficient at index %u\n", index);
            return 0;
        }
        return read_bounded<int16_t>(p.coefficients, p.coefficients_size, uint64_t(index) * 2);
    }
    // The high four bits pick a coefficient pair and the low four are the scale: header 0x27 uses
    // coefficients 4 and 5 with scale 7. The header is kept in the state so that a later call can
    // resume inside the frame.
    void load(uint16_t header) {
        state.adpcm_predictor_scale = header;
        const uint32_t predictor = (header >> 4) & 15;
        c0 = coefficient(predictor * 2);
        c1 = coefficient(predictor * 2 + 1);
    }
    // Samples [q, q + k) of the buffer into out.
    void take(const CommandWaveBuffer& wb, uint64_t q, uint32_t k, int16_t* out) {
        // Resuming inside a frame does not pass its header byte again, so the coefficients come
        // from the saved header.
        if (q % 14 != 0) load(state.adpcm_predictor_scale);
        int32_t h1 = state.adpcm_history[0], h2 = state.adpcm_history[1];
        for (uint32_t j = 0; j < k; ++j, ++q) {
            // Eight bytes hold 14 samples: a header byte, then seven bytes of two nibbles, high
            // one first. Sample 17 is in the frame at byte 8 as its sample 3, so it is the low
            // nibble of byte 10.
            const uint64_t frame = q / 14 * 8;
            const uint32_t in_frame = static_cast<uint32_t>(q % 14);
            if (in_frame == 0) load(read_bounded<uint8_t>(wb.buffer, wb.buffer_size, frame));
            const uint8_t byte = read_bounded<uint8_t>(wb.buffer, wb.buffer_size, frame + 1 + in_frame / 2);
            int32_t nibble = (in_frame & 1) ? (byte & 15) : (byte >> 4);
            if (nibble >= 8) nibble -= 16;
            const uint32_t scale = state.adpcm_predictor_scale & 15;
            // In 64 bits, then wrapped: the 32-bit form overflows on large histories.
            const int64_t wide =
                int64_t(c0) * h1 + int64_t(c1) * h2 + int64_t(nibble) * (int64_t(1) << (scale + 11));
            const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
            // The sum has 11 fraction bits, and adding 1024 rounds it to nearest. Nibble 3 at
            // scale 2 with zero history gives 24576, then 25600 >> 11 = 12. The clamped value is
            // what goes into the history.
            const int32_t sample =
                static_cast<int32_t>(std::clamp<int64_t>((int64_t(v) + 1024) >> 11, -32768, 32767));
            h2 = h1;
            h1 = sample;
            out[j] = static_cast<int16_t>(sample);
        }
        state.adpcm_history[0] = static_cast<int16_t>(h1);
        state.adpcm_history[1] = static_cast<int16_t>(h2);
    }
};

// k samples of the buffer's channel from position p on; false when the buffer gives nothing.
bool take_samples(const DecodeParameters& prm, const CommandWaveBuffer& wb, VoiceState& state, uint64_t p,
                  uint32_t k, int16_t* out) {
    if (wb.buffer == 0 || wb.buffer_size == 0 || wb.end < wb.start) return false;
    // ADPCM is read as a single channel. PCM is interleaved: position 10 of channel 1 in a stereo
    // int16 buffer is at byte (10 * 2 + 1) * 2 = 42.
    const uint32_t c = prm.format == kFormatAdpcm ? 1 : std::max<uint32_t>(prm.channel_count, 1);
    const uint32_t ch = prm.format == kFormatAdpcm ? 0 : prm.channel;
    switch (prm.format) {
    case kFormatPcm16:
        for (uint32_t j = 0; j < k; ++j)
            out[j] = read_bounded<int16_t>(wb.buffer, wb.buffer_size, ((p + j) * c + ch) * 2);
        return true;
    case kFormatPcmFloat:
        for (uint32_t j = 0; j < k; ++j)
            out[j] = float_to_s16(read_bounded<float>(wb.buffer, wb.buffer_size, ((p + j) * c + ch) * 4));
        return true;
    case kFormatAdpcm:
        AdpcmDecoder{prm, state}.take(wb, p, k, out);
        return true;
    default:
        return false;
    }
}

void release(const CommandWaveBuffer& wb, VoiceState& s) {
    // The flag belongs to the buffer being left, so it is cleared before the index moves on around
    // the four slots.
    s.wave_buffer_valid[s.wave_buffer_index] = 0;
    s.loop_count = 0;
    s.wave_buffer_index = (s.wave_buffer_index + 1) % 4;
    s.wave_buffer_consumed += 1;
    if (wb.end_of_stream) s.played_sample_count = 0;
    s.offset = 0;
}

template <size_t N>
void resample_taps(const int16_t* w, float* out, const float (*table)[N], float step, float& f, uint32_t n) {
    size_t base = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The fraction picks one of 128 filter rows: 0.5 gives row 64.
        const float* r = table[std::min<int32_t>(static_cast<int32_t>(f * 128.0f), 127)];
        float acc = static_cast<float>(w[base]) * r[0];
        for (size_t k = 1; k < N; ++k)
            acc = acc + static_cast<float>(w[base + k]) * r[k];
        out[i] = round_sample(acc);
        // Whole steps move the window and the rest stays in f. At step 1.5 from fraction 0, the
        // outputs start at inputs 0, 1 and 3, with fractions 0, 0.5 and 0.
        f = f + step;
        const float whole = std::trunc(f);
        base += static_cast<size_t>(whole);
        f = f - whole;
    }
}

bool skip_flag(const DecodeParameters& p) {
    return p.flags & kDecodeSkipConversion;
}

// The input samples n outputs advance over, counted as the resampler counts them.
int32_t consumed(float step, float f, uint32_t n) {
    int64_t base = 0;
    // Has to repeat the float operations of the resampling loops in the same order; if the two
    // drift apart, the saved history no longer starts where the resampler stopped.
    for (uint32_t i = 0; i < n; ++i) {
        f = f + step;
        const float whole = std::trunc(f);
        base += static_cast<int64_t>(whole);
        f = f - whole;
    }
    return static_cast<int32_t>(std::min<int64_t>(base, INT32_MAX));
}

} // namespace

void resample(const int16_t* w, float* out, float step, float& f, uint32_t n, uint8_t quality) {
    // The filter table depends on the ratio: one for steps up to 1, one up to about 4/3, and one
    // beyond that.
    const bool up = step <= 1.0f, far = step > 1.33331298828125f;
    switch (quality) {
    case 0:
        resample_taps(w, out, up ? kResamplerA : far ? kResamplerB : kResamplerC, step, f, n);
        return;
    case 1:
        resample_taps(w, out, up ? kResamplerD : far ? kResamplerE : kResamplerF, step, f, n);
        return;
    case 2: {
        size_t base = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Quality 2 takes the input sample as it is, without interpolating.
            out[i] = static_cast<float>(w[base]);
            f = f + step;
            const float whole = std::trunc(f);
            base += static_cast<size_t>(whole);
            f = f - whole;
        }
        return;
    }
    default:
        audren_fatal("ResamplerHelper.Resample: unsupported SampleRateConversionQuality",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\..\\ResamplerHelper", 379);
    }
}

void decode_wave_buffers(std::span<float> out, const DecodeParameters& p,
                         const CommandWaveBuffer (&buffers)[4], VoiceState& s, uint32_t target_rate,
                         uint32_t n) {
    // Input samples per output sample: a 24000 Hz source at 48000 Hz and pitch 1 gives 0.5.
    const float step = static_cast<float>(p.sample_rate) / static_cast<float>(target_rate) * p.pitch;
    if (p.quality >= 3)
        audren_fatal("ArgumentException: unknown SampleRateConversionQuality",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\..\\DataSourceHelper", 52);
    const uint32_t H = kHistory[std::min<uint8_t>(p.quality, 2)];
    n = std::min<uint32_t>(n, static_cast<uint32_t>(out.size()));
    const float wanted = static_cast<float>(n) * step + s.fraction;
    // A frame whose input would not fit in the work area behind the history is dropped here,
    // leaving out and the voice state untouched.
    if (std::isnan(wanted) ? false : (wanted <= -1.0f || wanted >= float(kDecodeWorkSamples + 1 - H))) return;
    // The samples the resampler's own f32 steps consume: a single multiply can disagree with
    // them by one, which skipped or repeated a sample at every such frame boundary.
    const int32_t need = std::isnan(wanted)
                             ? 0
                             : (skip_flag(p) ? static_cast<int32_t>(wanted) : consumed(step, s.fraction, n));
    // Checked again on the counted value, which can differ from the product tested above.
    if (need < 0 || uint32_t(need) + H >= kDecodeWorkSamples + 1) return;

    // Zeroed, so that whatever the queue cannot supply plays as silence.
    int16_t work[kDecodeWorkSamples] = {};
    const bool skip = p.flags & kDecodeSkipConversion;
    int16_t* dst = work;
    if (!skip) {
        for (uint32_t i = 0; i < H && i < 8; ++i)
            work[i] = s.history[i];
        dst += H;
    }
    uint32_t decoded = 0;
    while (decoded < uint32_t(need)) {
        const CommandWaveBuffer& wb = buffers[s.wave_buffer_index & 3];
        if (!s.wave_buffer_valid[s.wave_buffer_index & 3]) break;
        // Offset 0 also follows a loop back, so a buffer with a context restarts from it on each
        // pass.
        if (p.format == kFormatAdpcm && s.offset == 0 && wb.context != 0) {
            s.adpcm_predictor_scale = read_bounded<uint16_t>(wb.context, wb.context_size, 0);
            s.adpcm_history[0] = read_bounded<int16_t>(wb.context, wb.context_size, 2);
            s.adpcm_history[1] = read_bounded<int16_t>(wb.context, wb.context_size, 4);
        }
        // The loop region applies only after a first full pass. With start 0, end 1000 and loop
        // 200 to 800, the first pass has 1000 samples and later ones 600. A loop_start of 0
        // repeats the whole buffer.
        const bool looped = s.loop_count >= 1 && wb.loop_start != 0 && wb.loop_end >= wb.loop_start;
        const int64_t region_start = looped ? wb.loop_start : wb.start;
        const int64_t length = (looped ? wb.loop_end : wb.end) - region_start;
        const int64_t left = length - int64_t(s.offset);
        if (left < 0) {
            std::fputs("[audren] Decoding failed, skipping WaveBuffer\n", stderr);
            release(wb, s);
            // For a looping buffer the rest of the frame stays silent; otherwise decoding goes on
            // with the next one.
            if (wb.loop) break;
            continue;
        }
        uint32_t k = static_cast<uint32_t>(std::min<int64_t>(left, need - int64_t(decoded)));
        if (region_start < 0 || !take_samples(p, wb, s, uint64_t(region_start) + s.offset, k, dst + decoded))
            k = 0;
        decoded += k;
        s.played_sample_count += k;
        s.offset += k;
        // Samples are left in this buffer only when the frame has all it needs, so this ends the
        // loop and the offset is kept for the next frame.
        if (k > 0 && int64_t(s.offset) < length) continue;
        if (!wb.loop) {
            release(wb, s);
            continue;
        }
        s.loop_count += 1;
        // A negative count loops without end. A count of 2 plays the buffer three times, since it
        // is released when the state's count reaches 3.
        if (wb.loop_count >= 0 && (k == 0 || s.loop_count > wb.loop_count)) release(wb, s);
        s.offset = 0;
        // Without this, an endless loop over a buffer that gives no samples would never leave the
        // while.
        if (k == 0) break;
        if (p.flags & kDecodeResetAtLoop) s.played_sample_count = 0;
    }
    // Samples go out one for one here; neither the fraction nor the history is used or changed.
    if (skip) {
        for (uint32_t i = 0; i < n; ++i)
            out[i] = static_cast<float>(work[i]);
        return;
    }
    resample(work, out.data(), step, s.fraction, n, p.quality);
    // The last H samples of the work area become the next frame's history: with H 4 and need 160,
    // those at 160 to 163.
    for (uint32_t i = 0; i < H && i < 8; ++i)
        s.history[i] = work[size_t(need) + i];
}

void DataSourceCommand::process(CommandList& list) {
    // Without a state or a valid output the channel buffer keeps what it had.
    if (!state || output >= list.buffer_count) return;
    decode_wave_buffers(std::span<float>(list.GetBufferPointer(output), list.sample_count), parameters,
                        wave_buffers, *state, list.sample_rate, list.sample_count);
}

} // namespace zelk::audren
