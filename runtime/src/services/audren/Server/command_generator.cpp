/*
 * Turns the renderer's current state into the ordered command list the DSP runs for one frame.
 * Control starts in generate(): a clear, then the voices by priority, the submixes in sorted
 * order, the final mix at index 0 and the sinks. Each stage appends to the shared buffer b_, which
 * also sums the estimated cost. Voices decode into scratch buffers behind the mix buffers and are
 * then mixed into their targets. Previous volumes, filter flags and the splitters' consumed marks
 * carry over between steps and frames, so the point at which each is updated matters.
 */
#include "services/audren/Server/command_generator.h"

#include "services/audren/Dsp/Command/biquad_commands.h"
#include "services/audren/Dsp/Command/buffer_commands.h"
#include "services/audren/Dsp/Command/data_source_command.h"
#include "services/audren/Dsp/Command/delay_command.h"
#include "services/audren/Dsp/Command/dynamics_commands.h"
#include "services/audren/Dsp/Command/mix_commands.h"
#include "services/audren/Dsp/Command/reverb3d_command.h"
#include "services/audren/Dsp/Command/reverb_command.h"
#include "services/audren/Dsp/Command/sink_commands.h"
#include "services/audren/Server/command_estimator.h"
#include "services/audren/Server/render_system.h"
#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/span_io.h"

#include <algorithm>
#include <numeric>

namespace zelk::audren {
namespace {

constexpr const char* kVoiceSource = "runtime\\src\\services\\audren\\Server\\Voice\\VoiceInfo";
constexpr const char* kGeneratorSource = "runtime\\src\\services\\audren\\Server\\CommandGenerator";
enum EntryType : uint8_t { kEntryVoice = 1, kEntrySubMix = 2, kEntryFinalMix = 3, kEntrySink = 4 };

// A performance entry (or a detail of one) around the commands made while it lives; none when
// the manager refuses. Details are asked for only on the manager's target node, except the
// effects' details.
class Bracket {
  public:
    // A whole entry, asked for without the target node test that details go through.
    Bracket(AudioRenderSystem& s, AudioCommandBuffer& b, uint8_t entry, uint32_t node)
        : b_(b), node_(int32_t(node)) {
        if (s.performance) open(s.performance->next_entry(addresses_, entry, node));
    }
    Bracket(AudioRenderSystem& s, AudioCommandBuffer& b, uint8_t entry, uint32_t node, uint8_t detail,
            bool target_test = true)
        : b_(b), node_(int32_t(node)) {
        if (s.performance && (!target_test || s.performance->is_target_node_id(node)))
            open(s.performance->next_detail(addresses_, detail, entry, node));
    }
    // Closes only what was granted, so start and end commands pair up. Since this runs at scope
    // exit, the braces around a Bracket decide which commands it measures, and nested brackets
    // close innermost first.
    ~Bracket() {
        if (open_) b_.append(std::make_unique<PerformanceCommand>(addresses_, 2, node_), node_);
    }
    // A copy would append the end command a second time.
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

  private:
    void open(bool granted) {
        if (!granted) return;
        open_ = true;
        b_.append(std::make_unique<PerformanceCommand>(addresses_, 1, node_), node_);
    }
    AudioCommandBuffer& b_;
    int32_t node_;
    bool open_ = false;
    PerformanceEntryAddresses addresses_;
};

enum DetailType : uint8_t {
    kDetailPcm16 = 1,
    kDetailAdpcm = 2,
    kDetailVolume = 3,
    kDetailBiquad = 4,
    kDetailMix = 5,
    kDetailPcmFloat = 10
};

// Flattens a server wave buffer for the DSP command. Sizes are 64-bit here and 32-bit in the
// command, so they saturate at UINT32_MAX instead of wrapping to a small number.
CommandWaveBuffer command_wave_buffer(const WaveBuffer& wb, bool version1) {
    CommandWaveBuffer c;
    c.buffer = wb.samples.dsp_address(true);
    c.buffer_size = static_cast<uint32_t>(std::min<uint64_t>(wb.samples.size, UINT32_MAX));
    c.context = wb.context.dsp_address(true);
    c.context_size = static_cast<uint32_t>(std::min<uint64_t>(wb.context.size, UINT32_MAX));
    c.start = wb.start;
    c.end = wb.end;
    c.loop = wb.loop;
    c.end_of_stream = wb.end_of_stream;
    // Version 1 data sources get fixed loop fields (0, 0, -1) whatever the wave buffer holds; the
    // real range and count go only to version 2.
    c.loop_start = version1 ? 0 : wb.loop_start;
    c.loop_end = version1 ? 0 : wb.loop_end;
    c.loop_count = version1 ? -1 : wb.loop_count;
    return c;
}

// Retires the channel's current wave buffer and steps round the ring of four. With index 3, slot 3
// is cleared, the index becomes 0 and the consumed count grows by one. The mask keeps any stored
// index inside the array.
void consume_valid(VoiceState& st) {
    const uint32_t i = st.wave_buffer_index & 3;
    st.wave_buffer_valid[i] = 0;
    st.wave_buffer_index = (i + 1) % 4;
    st.wave_buffer_consumed += 1;
}

} // namespace

// Takes ownership and returns a reference for the caller to fill in. The reference outlives the
// move because only the pointer changes hands, not the command object.
ICommand& AudioCommandBuffer::append(std::unique_ptr<ICommand> command, int32_t node_id, uint8_t enabled) {
    ICommand& c = *command;
    c.enabled = enabled;
    c.node = node_id;
    // The cost is fixed at this moment, after enabled and node are set. Changing a field that the
    // cost depends on later means correcting total as well, as generate_data_source does for the
    // command type.
    c.estimate = static_cast<int32_t>(estimate_command(c, estimator));
    total += static_cast<uint32_t>(c.estimate);
    list.append(std::move(command));
    return c;
}

// Brings the voice's server and DSP states in step and returns whether it gets commands this
// frame. The order is reset, flush, then play state, so buffers flushed here are already marked
// sent when the started case looks for new ones.
bool CommandGenerator::prepare_voice(VoiceInfo& v) {
    // Leaving here keeps a pending reset or flush_counter untouched, so both are carried out in
    // the first later frame in which the voice passes this test.
    if (!v.in_use || v.wave_buffer_count == 0 || v.data_source_unmapped || v.wave_buffers_unmapped ||
        v.dropped)
        return false;
    const uint32_t channels = std::min(v.channel_count, kMaxVoiceChannels);
    auto state = [&](uint32_t c) -> VoiceState& {
        return s_.dsp_voice_states[size_t(v.channel_resource_ids[c])];
    };
    // A reset voice starts with empty decoder state and with previous volumes equal to the current
    // ones. Its first ramp is then flat: a mix volume of 0.8 goes from 0.8 to 0.8 and does not
    // slide from a stale value.
    if (v.reset) {
        for (uint32_t c = 0; c < channels; ++c) {
            state(c) = VoiceState{};
            VoiceChannelResource& r = s_.channel_resources[size_t(v.channel_resource_ids[c])];
            std::copy(std::begin(r.mix_volumes), std::end(r.mix_volumes), r.previous_mix_volumes);
        }
        v.previous_volume = v.volume;
        v.reset = 0;
    }
    // Flushing walks from the voice's current slot: with index 3 and a counter of 2 it covers
    // slots 3 and 0. Marking them sent keeps the started case below from queueing them again.
    if (v.flush_counter) {
        for (uint32_t k = 0; k < v.flush_counter; ++k) {
            const uint32_t i = (v.wave_buffer_index + k) % 4;
            v.wave_buffers[i].sent = 1;
            for (uint32_t c = 0; c < channels; ++c)
                if (state(c).wave_buffer_valid[i]) consume_valid(state(c));
        }
        v.flush_counter = 0;
    }
    switch (v.play_state) {
    case kPlayStarted:
        // Each wave buffer is handed over once, to every channel together; sent guards against
        // setting the valid flag again after the DSP has finished with it.
        for (uint32_t i = 0; i < 4; ++i) {
            if (v.wave_buffers[i].sent) continue;
            v.wave_buffers[i].sent = 1;
            for (uint32_t c = 0; c < channels; ++c)
                state(c).wave_buffer_valid[i] = 1;
        }
        v.was_playing = 0;
        // Channel 0 speaks for all channels, as they receive the same flags above. The channel
        // test comes first so that state(0) is not evaluated for a voice without channels. A
        // started voice with nothing valid yields no commands.
        return channels > 0 &&
               std::any_of(std::begin(state(0).wave_buffer_valid), std::end(state(0).wave_buffer_valid),
                           [](uint8_t f) { return f != 0; });
    case kPlayStopped:
    case kPlayPaused:
        // No data source command is built on this path, so the addresses are dropped; these are
        // the same calls that generate_data_source makes for a playing voice.
        for (WaveBuffer& wb : v.wave_buffers) {
            wb.samples.dsp_address(true);
            wb.context.dsp_address(true);
        }
        if (v.sample_format == kFormatAdpcm) v.data_source_state.dsp_address(true);
        // A voice that was started before passes through once more with was_playing set.
        // generate_data_source then enables the depop command and queues no decoding.
        v.was_playing = v.previous_play_state == kPlayStarted;
        return v.was_playing;
    // Drains the queue, clears the decoder position and history, and settles in the stopped state.
    // The consumed count and ring index keep their advance: with index 2 and slots 2 and 3 valid,
    // the loop retires both, ends at index 0 and finds nothing in its last two passes.
    case kPlayStopping:
        for (WaveBuffer& wb : v.wave_buffers)
            wb.sent = 1;
        for (uint32_t c = 0; c < channels; ++c) {
            VoiceState& st = state(c);
            for (int i = 0; i < 4; ++i)
                if (st.wave_buffer_valid[st.wave_buffer_index & 3]) consume_valid(st);
            st.played_sample_count = 0;
            st.offset = 0;
            std::fill(std::begin(st.history), std::end(st.history), int16_t(0));
            st.fraction = 0;
            st.adpcm_predictor_scale = 0;
            st.adpcm_history[0] = st.adpcm_history[1] = 0;
        }
        v.play_state = kPlayStopped;
        v.was_playing = v.previous_play_state == kPlayStarted;
        return v.was_playing;
    default:
        audren_fatal("VoiceInfo::UpdateParametersForCommandGeneration: unhandled PlayState", kVoiceSource,
                     457);
    }
}

// The splitter destinations of a voice or mix in list order (up to the splitter's count).
static std::vector<SplitterDestination*> splitter_list(SplitterContext& sc, int32_t splitter) {
    // An id outside the table gives an empty list. The size limit also ends the walk if the next
    // links form a cycle. The pointers lead into the context's own array, so they hold only while
    // that array is not resized.
    std::vector<SplitterDestination*> out;
    if (splitter < 0 || size_t(splitter) >= sc.infos().size()) return out;
    const SplitterInfo& info = sc.infos()[size_t(splitter)];
    for (int32_t d = info.first;
         d >= 0 && size_t(d) < sc.destinations().size() && out.size() < size_t(info.destination_count);
         d = sc.destinations()[size_t(d)].next)
        out.push_back(&sc.destinations()[size_t(d)]);
    return out;
}

// Callers index the mixes with d->mix_id right after this test, so it must cover both the in-use
// flag and the full range.
static bool usable(const SplitterDestination* d, size_t mix_count) {
    return d->in_use && d->mix_id != kNoMix && d->mix_id >= 0 && size_t(d->mix_id) < mix_count;
}

// Queues a depop command for each mix the voice feeds and then, unless the voice is just ending,
// the command that decodes this channel into its scratch buffer.
void CommandGenerator::generate_data_source(VoiceInfo& v, VoiceState& state, uint32_t channel) {
    auto& mixes = s_.mixes.mixes();
    const int32_t node = int32_t(v.node_id);
    // The command is queued on playing frames too, but was_playing is passed as its enabled flag,
    // so it is active only on the frame in which the voice falls silent. Buffer numbers are made
    // absolute by adding the mix's offset.
    auto depop = [&](const MixInfo& mix) {
        auto& d = b_.add<DepopPrepareCommand>(node, v.was_playing);
        d.state = &state;
        d.depop = s_.depop;
        d.count = std::min(mix.buffer_count, kMaxMixBuffers);
        for (uint32_t i = 0; i < 24; ++i)
            d.buffers[i] = static_cast<uint16_t>(mix.buffer_offset + i);
    };
    if (v.mix_id != kNoMix && v.mix_id >= 0 && size_t(v.mix_id) < mixes.size()) {
        depop(mixes[size_t(v.mix_id)]);
    } else if (v.splitter_id >= 0) {
        for (SplitterDestination* d : splitter_list(s_.splitters, v.splitter_id)) {
            if (!usable(d, mixes.size())) continue;
            depop(mixes[size_t(d->mix_id)]);
            // Marks the destination as used this frame, which lets generate() carry its volumes
            // over as the next frame's previous ones.
            d->consumed = 1;
        }
    }
    if (v.was_playing) return;
    const bool version2 = s_.revision >= 8;
    auto& c = b_.add<DataSourceCommand>(node);
    if (v.sample_format == kFormatPcm16)
        c.command_type = version2 ? kCmdDataSourceV2Pcm16 : kCmdPcmInt16DataSourceV1;
    else if (v.sample_format == kFormatPcmFloat)
        c.command_type = version2 ? kCmdDataSourceV2Float : kCmdPcmFloatDataSourceV1;
    else if (v.sample_format == kFormatAdpcm)
        c.command_type = version2 ? kCmdDataSourceV2Adpcm : kCmdAdpcmDataSourceV1;
    else if (version2)
        audren_fatal("NotImplementedException: unsupported sample format for DataSourceVersion2Command",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\Command\\DataSourceVersion2Command",
                     90);
    else
        audren_fatal("NotImplementedException: unsupported data source", kGeneratorSource, 243);
    // The estimate depends on the type, set only now.
    b_.total -= uint32_t(c.estimate);
    // The provisional cost was taken off total above and the new one goes on below, so total stays
    // the sum of the estimates stored in the commands.
    c.estimate = int32_t(estimate_command(c, b_.estimator));
    b_.total += uint32_t(c.estimate);
    // Voice scratch buffers lie directly behind the mix buffers: with 24 mix buffers, channel 1
    // decodes into buffer 25. generate_voice_commands computes the same number for its filters,
    // ramp and mixes.
    c.output = static_cast<uint16_t>(s_.params.mix_buffer_count + channel);
    c.state = &state;
    DecodeParameters& p = c.parameters;
    p.sample_rate = v.sample_rate;
    p.pitch = v.pitch;
    p.channel = static_cast<uint16_t>(channel);
    p.channel_count = v.channel_count;
    p.format = v.sample_format;
    p.flags = v.option_word;
    p.quality = version2 ? v.option_byte : 0;
    p.coefficients = v.data_source_state.dsp_address(true);
    p.coefficients_size = v.data_source_state.size;
    for (int i = 0; i < 4; ++i)
        c.wave_buffers[i] = command_wave_buffer(v.wave_buffers[i], !version2);
}

// For each channel this queues decode, filters, volume ramp and mixes, in that order. The first
// three work in place on the channel's scratch buffer, and the mixes read the result.
void CommandGenerator::generate_voice_commands(VoiceInfo& v) {
    auto& mixes = s_.mixes.mixes();
    const int32_t node = int32_t(v.node_id);
    const bool has_mix = v.mix_id != kNoMix && v.mix_id >= 0 && size_t(v.mix_id) < mixes.size();
    const uint32_t channels = std::min(v.channel_count, kMaxVoiceChannels);
    for (uint32_t c = 0; c < channels; ++c) {
        const int32_t resource = v.channel_resource_ids[c];
        VoiceState& state = s_.dsp_voice_states[size_t(resource)];
        VoiceChannelResource& r = s_.channel_resources[size_t(resource)];
        const uint16_t buffer = static_cast<uint16_t>(s_.params.mix_buffer_count + c);
        {
            const uint8_t detail = v.sample_format == kFormatPcm16      ? kDetailPcm16
                                   : v.sample_format == kFormatPcmFloat ? kDetailPcmFloat
                                                                        : kDetailAdpcm;
            Bracket bracket(s_, b_, kEntryVoice, v.node_id, detail);
            generate_data_source(v, state, c);
        }
        if (v.was_playing) {
            // The ending voice has no more signal, so a later start without a reset ramps up from
            // silence.
            v.previous_volume = 0;
            continue;
        }
        // A voice without a target has its decode command queued already; only the filters, the
        // ramp and the mixes are left out.
        if (!has_mix && v.splitter_id < 0) continue;
        {
            Bracket bracket(s_, b_, kEntryVoice, v.node_id, kDetailBiquad);
            generate_biquad_commands(v, state, buffer);
        }
        {
            Bracket bracket(s_, b_, kEntryVoice, v.node_id, kDetailVolume);
            auto& ramp = b_.add<VolumeRampCommand>(node);
            ramp.input = ramp.output = buffer;
            ramp.previous_volume = v.previous_volume;
            ramp.volume = v.volume;
            v.previous_volume = v.volume;
        }
        // Takes the current volumes before the previous ones, the reverse of filter_and_mix;
        // swapping them compiles but turns every fade round.
        auto sends = [&](const MixInfo& mix, const float* current, const float* previous) {
            const uint32_t B = std::min(mix.buffer_count, kMaxMixBuffers);
            // Wide mixes use one grouped command: seven buffers make a single command, while six
            // make up to six separate ones.
            if (B > 6) {
                auto& g = b_.add<MixRampGroupedCommand>(node);
                g.count = B;
                g.state = &state;
                for (uint32_t i = 0; i < B; ++i) {
                    g.inputs[i] = buffer;
                    g.outputs[i] = static_cast<uint16_t>(mix.buffer_offset + i);
                    g.previous_volumes[i] = previous[i];
                    g.volumes[i] = current[i];
                }
                return;
            }
            for (uint32_t i = 0; i < B; ++i) {
                // Both ends must be zero to skip. A send going from 0.5 to 0 still needs its
                // command for the fade, or the sound would be cut off.
                if (current[i] == 0.0f && previous[i] == 0.0f) continue;
                auto& m = b_.add<MixRampCommand>(node);
                m.input = buffer;
                m.output = static_cast<uint16_t>(mix.buffer_offset + i);
                m.previous_volume = previous[i];
                m.volume = current[i];
                m.state = &state;
                m.last_sample_slot = int32_t(i);
            }
        };
        if (has_mix) {
            Bracket bracket(s_, b_, kEntryVoice, v.node_id, kDetailMix);
            sends(mixes[size_t(v.mix_id)], r.mix_volumes, r.previous_mix_volumes);
            // Direct sends are carried over at once, as each channel has its own resource.
            // Splitter volumes wait until generate() has passed all voices, so voices sharing a
            // splitter ramp from the same values.
            std::copy(std::begin(r.mix_volumes), std::end(r.mix_volumes), r.previous_mix_volumes);
        } else {
            const auto list = splitter_list(s_.splitters, v.splitter_id);
            // Destinations are interleaved by channel: for stereo, channel 0 takes entries 0, 2, 4
            // and channel 1 takes 1, 3, 5. The lower bound of 1 keeps the step from being zero.
            for (size_t k = c; k < list.size(); k += std::max<uint32_t>(v.channel_count, 1)) {
                SplitterDestination* d = list[k];
                if (!usable(d, mixes.size())) continue;
                // One enabled filter is enough for the filtering path. The scale is 1.0 because
                // the volume ramp has already applied the voice volume to the buffer.
                if (d->filters[0].enable || d->filters[1].enable)
                    filter_and_mix(*d, mixes[size_t(d->mix_id)], buffer, node, &state, true,
                                   d->previous_volumes, d->volumes, 1.0f);
                else
                    sends(mixes[size_t(d->mix_id)], d->volumes, d->previous_volumes);
                d->consumed = 1;
            }
        }
    }
    // Done after all channels, since generate_biquad_commands reads these flags for each one.
    // Updating them inside the loop would make the second channel skip initialising a newly
    // enabled filter.
    for (int k = 0; k < 2; ++k)
        v.previous_filter_enabled[k] = v.filters[k].enable;
}

void CommandGenerator::generate_biquad_commands(VoiceInfo& v, VoiceState& state, uint16_t buffer) {
    const int32_t node = int32_t(v.node_id);
    // From revision 10 two enabled filters share one command. In all other cases each enabled
    // filter gets its own, and as both work in place, the second filters the output of the first.
    if (s_.revision >= 10 && v.filters[0].enable && v.filters[1].enable) {
        auto& m = b_.add<MultiTapBiquadFilterCommand>(node);
        m.parameters[0] = v.filters[0];
        m.parameters[1] = v.filters[1];
        m.states = state.biquad;
        m.input = m.output = buffer;
        // Bit k says that filter k was already running: 2 means only the second was on before. The
        // sense is opposite to needs_init in the single filter command below.
        m.initialised =
            uint8_t((v.previous_filter_enabled[0] ? 1 : 0) | (v.previous_filter_enabled[1] ? 2 : 0));
        return;
    }
    for (int k = 0; k < 2; ++k) {
        if (!v.filters[k].enable) continue;
        auto& f = b_.add<BiquadFilterCommand>(node);
        f.parameter = v.filters[k];
        f.state = &state.biquad[k];
        f.input = f.output = buffer;
        f.needs_init = v.previous_filter_enabled[k] ? 0 : 1;
    }
}

// Queues one combined filter and mix command per audible target buffer, all reading the same
// input. At least one filter must be enabled, which the callers check first. A null previous makes
// each volume start at 0, and scale applies to the current volume only.
void CommandGenerator::filter_and_mix(SplitterDestination& d, const MixInfo& mix, uint16_t input,
                                      int32_t node, VoiceState* state, bool ramp, const float* previous,
                                      const float* current, float scale) {
    bool first = true;
    for (uint32_t i = 0; i < std::min(mix.buffer_count, kMaxMixBuffers); ++i) {
        const float from = previous ? previous[i] : 0.0f, to = current[i] * scale;
        if (from == 0.0f && to == 0.0f) continue;
        const bool both = d.filters[0].enable && d.filters[1].enable;
        auto& c = b_.add<BiquadFilterAndMixCommand>(node);
        c.taps = both ? 2 : 1;
        c.input = input;
        c.output = static_cast<uint16_t>(mix.buffer_offset + i);
        // With a single filter, its parameters move to position 0 whichever of the two is enabled;
        // with none enabled this would pick the second.
        const int single = d.filters[0].enable ? 0 : 1;
        c.parameters[0] = both ? d.filters[0] : d.filters[single];
        c.parameters[1] = d.filters[1];
        c.states[0] = &d.filter_states[0];
        // The four state slots are shared out by tap count: two taps work in 0 and 1 and save to 2
        // and 3, one tap works in 0 and saves to 1.
        c.saved[0] = &d.filter_states[both ? 2 : 1];
        c.states[1] = &d.filter_states[1];
        c.saved[1] = &d.filter_states[3];
        // Read before filter_used is set at the end of the pass, so only the first command after a
        // filter becomes enabled asks for initialisation, and the target's further buffers do not.
        c.needs_init[0] = both ? !d.filter_used[0] : !d.filter_used[single];
        c.needs_init[1] = !d.filter_used[1];
        c.voice_state = state;
        c.last_sample_slot = state ? int32_t(i) : 0;
        c.previous_volume = from;
        c.volume = to;
        c.ramp = ramp ? 1 : 0;
        // Marks the first command actually queued, not i == 0: if buffer 0 is silent and skipped,
        // buffer 1 carries the flag.
        c.first_output = first ? 1 : 0;
        first = false;
        for (int k = 0; k < 2; ++k)
            if (d.filters[k].enable) d.filter_used[k] = 1;
    }
}

void CommandGenerator::depop_for_mix(uint32_t index) {
    const MixInfo& mix = s_.mixes.mixes()[index];
    auto& d = b_.add<DepopForMixBuffersCommand>(int32_t(mix.node_id));
    d.first = mix.buffer_offset;
    d.count = mix.buffer_count;
    // Anything other than exactly 48000 takes the other decay constant.
    d.decay = mix.sample_rate == 48000 ? kDepopDecay48k : kDepopDecayOther;
    d.depop = s_.depop;
}

void CommandGenerator::generate_effects(const MixInfo& mix) {
    for (uint32_t e = 0; mix.effect_order && e < mix.effect_count; ++e) {
        const int32_t slot = mix.effect_order[e];
        // A negative slot ends the order list early, whereas a slot that is out of range or empty
        // is merely passed over.
        if (slot < 0) break;
        if (size_t(slot) >= s_.effects.size() || !s_.effects[size_t(slot)]) continue;
        BaseEffect& effect = *s_.effects[size_t(slot)];
        // An effect still waiting for its mapping queues nothing and is not updated for this frame
        // either.
        if (!effect.mapping_pending) generate_effect_commands(mix, uint32_t(slot), effect);
    }
}

namespace {

// The samples of a guest ring that fit in its mapped work buffer (samples after 128 bytes): the
// game may raise the count in an update that does not map the buffer again.
uint32_t mapped_count(uint32_t count_max, const AddressInfo& buffer) {
    // For example, a buffer of 4224 bytes leaves 4096 after the header, room for 1024 samples.
    // With 128 bytes or fewer the result is 0, and the test keeps the unsigned subtraction from
    // wrapping.
    const uint64_t room = buffer.size > 128 ? (buffer.size - 128) / 4 : 0;
    return uint32_t(std::min<uint64_t>(count_max, room));
}

} // namespace

void CommandGenerator::generate_effect_commands(const MixInfo& mix, uint32_t slot, BaseEffect& effect) {
    const uint8_t type = effect.type();
    if (type < kEffectBufferMix || type > kEffectCompressor)
        audren_fatal("NotImplementedException: unsupported effect type", kGeneratorSource, 705);
    Bracket bracket(s_, b_, mix.mix_id == 0 ? kEntryFinalMix : kEntrySubMix, mix.node_id,
                    performance_detail_type(effect), false);
    const int32_t node = int32_t(mix.node_id);
    const uint32_t offset = mix.buffer_offset;
    const uint8_t* p = effect.parameter.data();
    const uint32_t n = s_.params.sample_count;
    // Null when the slot has no result storage; only the limiter and the compressor use it.
    uint8_t* statistics = slot < s_.dsp_results.size() ? s_.dsp_results[slot].data() : nullptr;
    // Delay, reverbs and dynamics: the state reference, the work buffer and the enabled flag.
    auto effect_fields = [&](EffectCommand& c) {
        c.state = &effect.dsp_state;
        c.work_buffer = effect.work_buffer_address(0);
        c.effect_enabled = effect.enabled;
    };
    // Only the delay, reverb, limiter and compressor cases use this. For the buffer mix and
    // auxiliary types these bytes belong to the input index table.
    const uint16_t channels = load<uint16_t>(p + 14);
    // Disabled effects are treated by type: a buffer mix queues nothing, a biquad falls back to
    // copies, and the others still queue their command with the enabled flag passed along.
    switch (type) {
    case kEffectBufferMix:
        if (!effect.enabled) break;
        // The cap of 24 matches the parameter layout: inputs at 0, outputs at 24, volumes at 48,
        // and 48 + 24 * 4 = 144 is where the count itself lies.
        for (uint32_t i = 0; i < std::min<uint32_t>(load<uint32_t>(p + 144), 24); ++i) {
            const float volume = load<float>(p + 48 + 4 * i);
            if (volume == 0.0f) continue;
            auto& m = b_.add<MixCommand>(node);
            m.input = static_cast<uint16_t>(offset + p[i]);
            m.output = static_cast<uint16_t>(offset + p[24 + i]);
            m.volume = volume;
        }
        break;
    case kEffectAuxiliary:
    case kEffectCapture: {
        const bool aux = type == kEffectAuxiliary;
        if (effect.enabled) {
            effect.work_buffer_address(0);
            if (aux) effect.work_buffer_address(1);
        }
        const auto& a = effect.buffer_addresses;
        // An auxiliary effect needs both its send and its return data, a capture only the one
        // buffer. Without them nothing is queued, but the update after the switch still runs.
        if (aux ? !(a[1] && a[3]) : !a[1]) break;
        const uint32_t count = std::min<uint32_t>(load<uint32_t>(p + 48), 24);
        uint32_t count_max = mapped_count(load<uint32_t>(p + 56), effect.work_buffers[0]);
        // Send and return rings share one count, so the smaller buffer decides.
        if (aux) count_max = std::min(count_max, mapped_count(count_max, effect.work_buffers[1]));
        for (uint32_t i = 0; i < count; ++i) {
            // Only the last channel reports progress, for all channels together. With two channels
            // of 240 samples the write offsets are 0 and 240, and the updates are 0 and 480.
            const uint32_t update = i + 1 == count ? count * n : 0;
            if (aux) {
                auto c = std::make_unique<AuxiliaryBufferCommand>();
                c->input = int32_t(offset + p[i]);
                c->output = int32_t(offset + p[24 + i]);
                c->send_info = a[0];
                c->send_data = a[1];
                c->return_info = a[2];
                c->return_data = a[3];
                c->count_max = count_max;
                c->update_count = update;
                c->write_offset = i * n;
                c->effect_enabled = effect.enabled;
                b_.add(std::move(c), node);
            } else {
                auto c = std::make_unique<CaptureBufferCommand>();
                c->input = int32_t(offset + p[i]);
                c->game_info = a[0];
                // The renderer's info block follows the game's at a distance of 64 bytes.
                c->renderer_info = a[0] + 64;
                c->data = a[1];
                c->count_max = count_max;
                c->update_count = update;
                c->write_offset = i * n;
                c->effect_enabled = effect.enabled;
                b_.add(std::move(c), node);
            }
        }
        break;
    }
    case kEffectDelay: {
        if (!supported_effect_channels(channels)) break;
        // Built and filled in before it is added, so the cost estimate sees the finished
        // parameters. The other cases below that use make_unique do the same.
        auto c = std::make_unique<DelayCommand>();
        c->parameter = DelayParameter::read(p);
        // The revision flag has the opposite sense to the one passed for the reverbs: here it is
        // true up to revision 10, there from 11 on.
        c->route(offset, p, p + 6, channels, s_.revision <= 10);
        effect_fields(*c);
        b_.add(std::move(c), node);
        break;
    }
    case kEffectReverb: {
        if (!supported_effect_channels(channels)) break;
        auto c = std::make_unique<ReverbCommand>();
        c->initialize(offset, ReverbParameter::read(p), mix.effect_flag != 0, s_.revision >= 11);
        effect_fields(*c);
        b_.add(std::move(c), node);
        break;
    }
    case kEffectReverb3d: {
        if (!supported_effect_channels(channels)) break;
        auto c = std::make_unique<Reverb3dCommand>();
        c->parameter = Reverb3dParameter::read(p);
        c->route(offset, p, p + 6, channels, s_.revision >= 11);
        effect_fields(*c);
        b_.add(std::move(c), node);
        break;
    }
    case kEffectBiquad: {
        auto& states = static_cast<BiquadEffectState&>(*effect.dsp_state);
        // Six is the width of the index tables: inputs occupy bytes 0 to 5 and outputs 6 to 11.
        const uint32_t count = std::min<uint32_t>(p[36], 6);
        for (uint32_t c = 0; c < count; ++c) {
            const uint16_t in = static_cast<uint16_t>(offset + p[c]),
                           out = static_cast<uint16_t>(offset + p[6 + c]);
            if (!effect.enabled) {
                // A disabled filter must still pass its signal on, which takes a copy only when
                // input and output differ.
                if (in == out) continue;
                auto& copy = b_.add<CopyMixBufferCommand>(node);
                copy.input = in;
                copy.output = out;
                continue;
            }
            auto& f = b_.add<BiquadFilterCommand>(node);
            f.parameter = {1,
                           load<float>(p + 16),
                           load<float>(p + 20),
                           load<float>(p + 24),
                           load<float>(p + 28),
                           load<float>(p + 32)};
            f.state = &states.channels[c];
            f.input = in;
            f.output = out;
            // Byte 37 equal to 0 always initialises, 1 does so only before revision 6, and other
            // values keep the running filter state.
            f.needs_init = p[37] == 0 || (p[37] == 1 && s_.revision < 6);
        }
        break;
    }
    case kEffectLimiter: {
        if (!supported_effect_channels(channels)) break;
        auto c = std::make_unique<LimiterCommand>(s_.revision < 9 ? 1 : 2);
        c->initialize(offset, LimiterParameter::read(p));
        effect_fields(*c);
        if (c->version == 2 && c->parameter.statistics_enabled) c->statistics = statistics;
        b_.add(std::move(c), node);
        break;
    }
    case kEffectCompressor: {
        if (!supported_effect_channels(channels)) break;
        auto c = std::make_unique<CompressorCommand>();
        c->initialize(offset, CompressorParameter::read(p));
        effect_fields(*c);
        if (c->parameter.statistics_enabled) c->statistics = statistics;
        b_.add(std::move(c), node);
        break;
    }
    default:
        break;
    }
    // Reached from every case, so an effect that was disabled or had an unsupported channel count
    // is still updated once per pass.
    effect.update_for_command_generation();
}

// Fades out leftover depop samples, runs the effects in place on the mix's buffers and only then
// sends them on, so the target receives the processed signal.
void CommandGenerator::generate_submix_commands(uint32_t index) {
    auto& mixes = s_.mixes.mixes();
    MixInfo& mix = mixes[index];
    depop_for_mix(index);
    generate_effects(mix);
    Bracket bracket(s_, b_, kEntrySubMix, mix.node_id, kDetailMix);
    const int32_t node = int32_t(mix.node_id);
    auto mix_to = [&](uint32_t in, uint32_t out, float gain) {
        auto& m = b_.add<MixCommand>(node);
        m.input = static_cast<uint16_t>(in);
        m.output = static_cast<uint16_t>(out);
        m.volume = gain;
    };
    if (mix.destination_mix_id != kNoMix && mix.destination_mix_id >= 0 &&
        size_t(mix.destination_mix_id) < mixes.size()) {
        const MixInfo& to = mixes[size_t(mix.destination_mix_id)];
        for (uint32_t i = 0; i < std::min(mix.buffer_count, kMaxMixBuffers); ++i)
            for (uint32_t j = 0; j < std::min(to.buffer_count, kMaxMixBuffers); ++j) {
                // Submix sends use fixed gains without a ramp, so a product of zero contributes
                // nothing and needs no command.
                const float gain = mix.volume * mix.volumes[i][j];
                if (gain != 0.0f) mix_to(mix.buffer_offset + i, to.buffer_offset + j, gain);
            }
    } else if (mix.destination_splitter_id >= 0 && mix.buffer_count > 0) {
        const auto list = splitter_list(s_.splitters, mix.destination_splitter_id);
        for (size_t k = 0; k < list.size(); ++k) {
            SplitterDestination* d = list[k];
            if (!usable(d, mixes.size())) continue;
            const MixInfo& to = mixes[size_t(d->mix_id)];
            // Source buffers are dealt out in turn: with two buffers, destinations 0 and 2 read
            // the first, 1 and 3 the second. The buffer_count test above protects this modulo from
            // zero.
            const uint32_t in = mix.buffer_offset + uint32_t(k % mix.buffer_count);
            if (d->filters[0].enable || d->filters[1].enable) {
                filter_and_mix(*d, to, static_cast<uint16_t>(in), node, nullptr, false, nullptr, d->volumes,
                               mix.volume);
                continue;
            }
            for (uint32_t i = 0; i < std::min(to.buffer_count, kMaxMixBuffers); ++i) {
                const float gain = mix.volume * d->volumes[i];
                if (gain != 0.0f) mix_to(in, to.buffer_offset + i, gain);
            }
        }
    }
}

void CommandGenerator::generate_final_mix_commands() {
    auto& mixes = s_.mixes.mixes();
    if (mixes.empty()) return;
    MixInfo& mix = mixes[0];
    depop_for_mix(0);
    generate_effects(mix);
    Bracket bracket(s_, b_, kEntryFinalMix, mix.node_id, kDetailMix);
    // At exactly unity gain the buffers are already right and no volume commands are needed.
    if (mix.volume == 1.0f) return;
    for (uint32_t i = 0; i < std::min(mix.buffer_count, kMaxMixBuffers); ++i) {
        Bracket volume(s_, b_, kEntryFinalMix, mix.node_id, kDetailVolume);
        auto& v = b_.add<VolumeCommand>(int32_t(mix.node_id));
        v.input = v.output = static_cast<uint16_t>(mix.buffer_offset + i);
        v.volume = mix.volume;
    }
}

// Queues the output commands. Sink inputs are indexes relative to the final mix, so its buffer
// offset is added throughout.
void CommandGenerator::generate_sinks() {
    const uint32_t offset = s_.mixes.mixes().empty() ? 0 : s_.mixes.mixes()[0].buffer_offset;
    for (auto& sink : s_.sinks) {
        if (!sink || !sink->in_use) continue;
        Bracket bracket(s_, b_, kEntrySink, sink->node_id);
        // The entry bracket still appears for an unmapped sink, but it has no commands inside and
        // its frame_update is not called.
        if (sink->buffer_unmapped) continue;
        if (auto* circular = dynamic_cast<CircularBufferSink*>(sink.get())) {
            auto& c = b_.add<CircularBufferSinkCommand>(kFixedNodeId);
            c.input_count = std::min<uint32_t>(circular->input_count, 6);
            for (uint32_t i = 0; i < 6; ++i)
                c.inputs[i] = static_cast<uint16_t>(offset + circular->inputs[i]);
            c.buffer = circular->buffer.dsp_address(true);
            c.size = circular->size;
            c.offset = circular->current_offset;
        } else if (auto* device = dynamic_cast<DeviceSink*>(sink.get())) {
            const uint32_t inputs = std::min<uint32_t>(device->input_count(), 6);
            const uint8_t* index = device->inputs();
            // Allocated on first need and kept in the sink, so later frames reuse the same
            // upsampler.
            if (s_.params.sample_rate != 48000 && device->upsampler < 0)
                device->upsampler = s_.upsamplers->allocate();
            // Happens before upsampling and the device command, which read the same buffers,
            // because the downmix overwrites its inputs. Six inputs to a stereo device force it
            // even when not requested; the command then keeps its default coefficients.
            if (device_channels_ == 2 && (device->downmix_enabled || inputs == 6)) {
                auto& d = b_.add<DownMixSurroundToStereoCommand>(kFixedNodeId);
                for (int i = 0; i < 6; ++i)
                    d.inputs[i] = d.outputs[i] = static_cast<uint16_t>(offset + index[i]);
                if (device->downmix_enabled) std::copy(device->downmix, device->downmix + 4, d.coefficients);
            }
            UpsamplerInfo* up = s_.upsamplers->info(device->upsampler);
            if (up) {
                up->input_count = inputs;
                for (uint32_t i = 0; i < inputs; ++i)
                    up->inputs[i] = static_cast<uint16_t>(offset + index[i]);
                // Resized only when the input count changes, so the existing states carry on from
                // frame to frame.
                if (up->states.size() != inputs) up->states.resize(inputs);
                auto& u = b_.add<UpsampleCommand>(kFixedNodeId);
                u.buffer_count = uint32_t(b_.list.buffer_count);
                u.sample_count = s_.params.sample_count;
                u.sample_rate = s_.params.sample_rate;
                u.upsampler = up;
            }
            auto& d = b_.add<DeviceSinkCommand>(kFixedNodeId);
            d.session_id = uint32_t(s_.id);
            d.input_count = inputs;
            for (uint32_t i = 0; i < inputs; ++i)
                d.inputs[i] = static_cast<uint16_t>(offset + index[i]);
            // With an upsampler the device takes the upsampled samples from its buffer.
            if (up) d.samples = up->buffer;
        }
        // Comes after the commands have copied the sink's fields, such as current_offset, so they
        // describe this frame's position.
        sink->frame_update();
    }
}

// Builds the whole frame and returns the cost reached at the end of the voice stage, which
// includes the initial clear and the performance commands queued so far.
uint32_t CommandGenerator::generate() {
    b_.add<ClearMixBufferCommand>(kFixedNodeId);
    auto& order = s_.sorted_voices;
    order.resize(s_.voices.size());
    std::iota(order.begin(), order.end(), 0);
    // Smaller priority numbers come first, with sorting_order breaking ties, so the voices with
    // the largest numbers end up last in the list. Indexes are sorted, and the voices themselves
    // stay in place.
    std::sort(order.begin(), order.end(), [this](int32_t a, int32_t b) {
        const VoiceInfo &x = s_.voices[size_t(a)], &y = s_.voices[size_t(b)];
        return x.priority != y.priority ? x.priority < y.priority : x.sorting_order < y.sorting_order;
    });
    for (int32_t i : order) {
        VoiceInfo& v = s_.voices[size_t(i)];
        // Called for each voice because it also advances play state and flushes. The bracket opens
        // only afterwards, so a skipped voice leaves no performance entry.
        if (!prepare_voice(v)) continue;
        Bracket bracket(s_, b_, kEntryVoice, v.node_id);
        generate_voice_commands(v);
    }
    const uint32_t after_voices = b_.total;
    // Runs after the last voice, when no ramp needs the old values any more. A destination that
    // was not consumed keeps its previous volumes, and the mark is cleared for the next frame.
    for (SplitterDestination& d : s_.splitters.destinations()) {
        if (d.in_use && d.consumed) std::copy(std::begin(d.volumes), std::end(d.volumes), d.previous_volumes);
        d.consumed = 0;
    }
    auto& mixes = s_.mixes.mixes();
    for (int32_t m : s_.mixes.sorted()) {
        // Mix 0 is excluded here because it is the final mix, generated below once the submixes
        // have fed into it.
        if (m <= 0 || size_t(m) >= mixes.size() || !mixes[size_t(m)].in_use || mixes[size_t(m)].mix_id == 0)
            continue;
        Bracket bracket(s_, b_, kEntrySubMix, mixes[size_t(m)].node_id);
        generate_submix_commands(uint32_t(m));
    }
    if (!mixes.empty()) {
        Bracket bracket(s_, b_, kEntryFinalMix, mixes[0].node_id);
        generate_final_mix_commands();
    }
    generate_sinks();
    return after_voices;
}

} // namespace zelk::audren
