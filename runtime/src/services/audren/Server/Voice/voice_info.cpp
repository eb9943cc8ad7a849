/*
 * Applies the game's voice parameter records to the server's voices. A record is a byte block
 * whose field offsets depend on the revision, so fields that move are read through one of two
 * layout tables. voice_record_indices_valid has to pass before update_voice runs, because the
 * latter indexes the shared voice states with the record's channel ids unchecked. update_voice
 * resets a new voice, copies the fields, then maps the data source state and the four wave
 * buffers, appending mapping failures to the error list instead of stopping. An unknown play state
 * or sample format is fatal.
 */
#include "services/audren/Server/Voice/voice_info.h"

#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/span_io.h"

namespace zelk::audren {
namespace {

// Field offsets of the voice parameter record: from revision 15, and below.
struct VoiceLayout {
    // The two tables below fill these fields by position, so a field added or moved here must be
    // moved in both.
    uint32_t filters, filter_size, wave_buffer_count, wave_buffer_index, ds_address, ds_size, mix_id,
        splitter_id, wave_buffers, channel_ids, clear_dropped, flush_count, option_word, option_byte;
};
constexpr VoiceLayout kNewLayout{36, 24, 84, 88, 96, 104, 112, 116, 120, 344, 368, 369, 372, 374};
// The two filter records are 12 bytes smaller each, which puts every later field 24 bytes lower:
// wave_buffer_count is at 60 instead of 84.
constexpr VoiceLayout kOldLayout{36, 12, 60, 64, 72, 80, 88, 92, 96, 320, 344, 345, 348, 350};

uint32_t next_play_state(uint32_t current, uint8_t input) {
    switch (input) {
    case 0:
        return kPlayStarted;
    case 2:
        return kPlayPaused;
    case 1:
        // A stop request leaves a stopped voice stopped; from any other state the voice only goes
        // to stopping.
        return current == kPlayStopped ? kPlayStopped : kPlayStopping;
    default:
        audren_fatal("Unhandled PlayState", "runtime/src/services/audren/Server/Voice/VoiceInfo", 201);
    }
}

bool offsets_valid(uint8_t format, int32_t start, int32_t end, uint64_t size) {
    // Offsets are widened to 64 bits before scaling, so a large 32-bit offset cannot overflow. An
    // offset equal to the buffer size passes: format 2 with end 1000 needs at least 2000 bytes.
    auto fits = [size](int64_t bytes) { return bytes >= 0 && static_cast<uint64_t>(bytes) <= size; };
    switch (format) {
    case 2:
        return fits(2 * int64_t(start)) && fits(2 * int64_t(end));
    case 5:
        return fits(4 * int64_t(start)) && fits(4 * int64_t(end));
    case 6:
        return fits(adpcm_bytes(start)) && fits(adpcm_bytes(end));
    default:
        audren_fatal("IsSampleOffsetValid: sample format not implemented",
                     "runtime/src/services/audren/Server/Voice/WaveBuffer", 72);
    }
}

void map_or_flag(AddressInfo& info, uint64_t address, uint64_t size, const PoolMapper& mapper,
                 uint8_t& unmapped, std::vector<ErrorInfo>& errors) {
    ErrorInfo e;
    if (address != 0 && mapper.find(address, size)) {
        mapper.map(info, address, size, e);
        unmapped = 0;
        return;
    }
    // Address 0 also ends up here. The error is recorded either way, but with forced mapping the
    // flag stays 0.
    mapper.map(info, address, size, e);
    errors.push_back(e);
    unmapped = mapper.force_mapping() ? 0 : 1;
}

void update_wave_buffers(VoiceInfo& v, const uint8_t* records, std::span<VoiceState> channel0,
                         const PoolMapper& mapper, int32_t revision, std::vector<ErrorInfo>& errors) {
    for (int i = 0; i < 4; ++i) {
        WaveBuffer& wb = v.wave_buffers[i];
        const uint8_t* r = records + 56 * i;
        // Once channel 0's state no longer marks a sent buffer as valid, its sample mapping is
        // released, even if the record brings nothing new for it.
        if (!channel0.empty() && !channel0[0].wave_buffer_valid[i] && wb.sent && wb.samples.address != 0)
            wb.samples.clear();
        // A buffer the record marks as already sent is skipped, unless an earlier mapping failed;
        // then it is processed again so that the mapping is retried.
        if (r[26] == 1 && !v.wave_buffers_unmapped) continue;
        const uint64_t address = load<uint64_t>(r), size = load<uint64_t>(r + 8);
        const int32_t start = load<int32_t>(r + 16), end = load<int32_t>(r + 20);
        if (!offsets_valid(v.sample_format, start, end, size)) {
            errors.push_back({kResultUnmappedBuffer, address});
            // Leaving before the first write keeps the buffer's previous offsets and sent flag.
            continue;
        }
        wb.sent = 0;
        wb.start = start;
        wb.end = end;
        wb.loop = r[24];
        wb.end_of_stream = r[25];
        wb.loop_count = load<int32_t>(r + 28);
        wb.loop_start = load<int32_t>(r + 48);
        wb.loop_end = load<int32_t>(r + 52);
        map_or_flag(wb.samples, address, size, mapper, v.wave_buffers_unmapped, errors);
        const uint64_t ctx = load<uint64_t>(r + 32), ctx_size = load<uint64_t>(r + 40);
        // Only ADPCM from revision 2 on has a context to map. In other cases the old one is
        // cleared, so it does not outlive a change of format.
        if (v.sample_format == 6 && revision >= 2 && ctx != 0) {
            ErrorInfo e;
            if (!mapper.map(wb.context, ctx, ctx_size, e) || e.code) {
                errors.push_back({kResultUnmappedBuffer, ctx});
                if (!mapper.force_mapping()) v.wave_buffers_unmapped = 1;
            }
        } else {
            wb.context.clear();
        }
    }
}

} // namespace

// Coefficients start at byte 4 as floats, or at byte 2 as 16-bit values divided by 16384, so a
// stored 8192 becomes 0.5.
BiquadFilter read_biquad_filter(const uint8_t* p, bool floats) {
    BiquadFilter f;
    f.enable = p[0];
    float* c[5] = {&f.b0, &f.b1, &f.b2, &f.a1, &f.a2};
    for (int i = 0; i < 5; ++i)
        *c[i] =
            floats ? load<float>(p + 4 + 4 * i) : static_cast<float>(load<int16_t>(p + 2 + 2 * i)) / 16384.0f;
    return f;
}

// The play state itself returns to stopped; its old value survives only as the previous state,
// which update_voice then overwrites.
void VoiceInfo::reset_state() {
    VoiceInfo fresh;
    fresh.previous_play_state = play_state; // not named by the reset; kept
    fresh.flush_counter = flush_counter;
    fresh.priority = 255;
    for (WaveBuffer& wb : fresh.wave_buffers)
        wb.sent = 1;
    *this = fresh;
}

int64_t adpcm_bytes(int64_t s) {
    int64_t bytes = 8 * (s / 14);
    const int64_t r = s % 14;
    // The s % 2 term rounds an odd sample up to a whole byte: 15 samples take 8 + 1 + 0 + 1 = 10
    // bytes, and so do 16.
    if (r != 0) bytes += 1 + r / 2 + s % 2;
    return bytes;
}

bool voice_record_indices_valid(const uint8_t* record, int32_t revision, uint32_t voice_count) {
    // Records not in use pass unchecked, so their channel fields must not be used as indices.
    if (record[9] != 1) return true;
    const uint32_t channels = load<uint32_t>(record + 24);
    if (channels == 0 || channels > kMaxVoiceChannels) return false;
    const VoiceLayout& L = revision >= 15 ? kNewLayout : kOldLayout;
    for (uint32_t c = 0; c < channels; ++c) {
        const int32_t id = load<int32_t>(record + L.channel_ids + 4 * c);
        if (id < 0 || static_cast<uint32_t>(id) >= voice_count) return false;
    }
    return true;
}

void update_voice(VoiceInfo& v, const uint8_t* r, int32_t revision, std::span<VoiceState> all_states,
                  const PoolMapper& mapper, std::vector<ErrorInfo>& errors) {
    // The caller must have validated the record with the same revision, or the channel ids are
    // read from the wrong offsets.
    const VoiceLayout& L = revision >= 15 ? kNewLayout : kOldLayout;
    const uint32_t channels = load<uint32_t>(r + 24);
    VoiceState* states[kMaxVoiceChannels] = {};
    const uint32_t n = channels <= kMaxVoiceChannels ? channels : kMaxVoiceChannels;
    for (uint32_t c = 0; c < n; ++c)
        states[c] = &all_states[size_t(load<int32_t>(r + L.channel_ids + 4 * c))];
    const bool is_new = r[8] != 0;
    // The reset has to precede the play-state step below, so that a stop request on a new voice
    // finds it stopped and leaves it so.
    if (is_new) v.reset_state();
    v.in_use = 1;
    v.voice_id = load<uint32_t>(r);
    v.node_id = load<uint32_t>(r + 4);
    const uint32_t state = next_play_state(v.play_state, r[10]);
    v.previous_play_state = v.play_state;
    v.play_state = state;
    v.option_byte = r[L.option_byte];
    v.priority = load<uint32_t>(r + 16);
    v.sorting_order = load<uint32_t>(r + 20);
    v.sample_rate = load<uint32_t>(r + 12);
    v.sample_format = r[11];
    v.channel_count = channels;
    v.pitch = load<float>(r + 28);
    v.volume = load<float>(r + 32);
    for (int f = 0; f < 2; ++f)
        v.filters[f] = read_biquad_filter(r + L.filters + L.filter_size * f, revision >= 15);
    v.wave_buffer_count = load<uint32_t>(r + L.wave_buffer_count);
    v.wave_buffer_index = load<uint32_t>(r + L.wave_buffer_index);
    // The record carries an increment, not a total; the 8-bit counter wraps, so 250 plus 10 gives
    // 4.
    if (revision >= 5) v.flush_counter = static_cast<uint8_t>(v.flush_counter + r[L.flush_count]);
    v.mix_id = load<int32_t>(r + L.mix_id);
    v.splitter_id = revision >= 2 ? load<int32_t>(r + L.splitter_id) : -1;
    // All six ids are copied, but validation covers only the first channel_count of them.
    for (uint32_t c = 0; c < kMaxVoiceChannels; ++c)
        v.channel_resource_ids[c] = load<int32_t>(r + L.channel_ids + 4 * c);
    v.option_word = revision >= 5 ? load<uint16_t>(r + L.option_word) : 0;
    if (r[L.clear_dropped] == 1) v.dropped = 0;

    const uint64_t ds = load<uint64_t>(r + L.ds_address), ds_size = load<uint64_t>(r + L.ds_size);
    // An unchanged address and size keep the existing mapping and its flag, so a failed mapping is
    // not retried here.
    if (ds != v.data_source_state.address || ds_size != v.data_source_state.size)
        map_or_flag(v.data_source_state, ds, ds_size, mapper, v.data_source_unmapped, errors);

    // Stale valid marks from a voice's earlier use are cleared in each of its channels before the
    // wave buffers are looked at.
    if (is_new)
        for (uint32_t c = 0; c < n; ++c)
            for (uint8_t& valid : states[c]->wave_buffer_valid)
                valid = 0;
    // Release reads channel 0's state only.
    update_wave_buffers(v, r + L.wave_buffers, std::span<VoiceState>(states[0], states[0] ? 1 : 0), mapper,
                        revision, errors);
}

} // namespace zelk::audren
