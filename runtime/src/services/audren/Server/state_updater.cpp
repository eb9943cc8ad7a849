// The update of RequestUpdate: the game's input read section by section into the renderer's
// objects, one output record written per object.
#include "services/audren/Server/render_system.h"

#include "core/metrics.h"
#include "guest/memory_regions.h"
#include "services/audren/Utils/audren_fatal.h"
#include "services/audren/Utils/revision.h"
#include "services/audren/Utils/span_io.h"

#include <cstdio>
#include <cstring>

namespace zelk::audren {
namespace {

// Input header fields (byte offsets).
enum : uint32_t {
    // Each field holds the byte size of one input section, except kInTotal, which holds the size
    // of the whole input. The section methods compare these with the sizes they expect.
    kInBehaviour = 4,
    kInPools = 8,
    kInVoices = 12,
    kInChannels = 16,
    kInEffects = 20,
    kInMixes = 24,
    kInSinks = 28,
    kInPerformance = 32,
    kInSplitters = 36,
    kInTotal = 60,
};
// Output header fields.
enum : uint32_t {
    // Sections present in both headers share an offset. Channel resources, mixes and splitters
    // have no field here because they write no output record.
    kOutBehaviour = 4,
    kOutPools = 8,
    kOutVoices = 12,
    kOutEffects = 20,
    kOutSinks = 28,
    kOutPerformance = 32,
    kOutRenderInfo = 40,
    kOutTotal = 60,
};
constexpr uint32_t kHeaderSize = 64;
constexpr uint32_t kBehaviourOutputSize = 176;
// Ten errors of 16 bytes fill bytes 0 to 159 of the behaviour output, and the error count follows
// at byte 160. A larger limit would overwrite that count.
constexpr size_t kMaxErrors = 10;

enum PoolState : uint32_t {
    kPoolDetachRequested = 2,
    kPoolDetached = 3,
    kPoolAttachRequested = 4,
    kPoolAttached = 5
};

// Walks the input with reader_ and the output with writer_, one method per section. The methods
// rely on the cursors standing at their section, so they work only in the order run() calls them,
// and in_field() needs the header run() reads first.
class StateUpdater {
  public:
    StateUpdater(AudioRenderSystem& s, const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size)
        : s_(s), reader_(in, in_size), writer_(out, out_size) {}

    uint32_t run(uint8_t* performance, size_t performance_size);

  private:
    // Adds the size both to the section's field and to the running total. With four pools, the
    // total goes from 64 for the header to 64 + 4 * 16 = 128.
    void add_output_size(uint32_t field, uint32_t size) {
        store<uint32_t>(out_header_ + field, size);
        store<uint32_t>(out_header_ + kOutTotal, load<uint32_t>(out_header_ + kOutTotal) + size);
    }
    // Code 0 means no error, and errors beyond the tenth are dropped without failing the update.
    void add_error(const ErrorInfo& e) {
        if (e.code != 0 && s_.errors.size() < kMaxErrors) s_.errors.push_back(e);
    }
    uint32_t in_field(uint32_t at) const { return load<uint32_t>(in_header_ + at); }
    // Depends on the flags loaded by behaviour() and the table changed by pools(), so it must be
    // built after both have run.
    PoolMapper mapper() { return PoolMapper(s_.pools, (s_.behaviour_flags & 1) != 0); }

    uint32_t behaviour();
    uint32_t pools();
    uint32_t channel_resources();
    uint32_t voices();
    uint32_t effects();
    uint32_t splitters();
    uint32_t sinks();
    uint32_t performance(uint8_t* out, size_t size);

    AudioRenderSystem& s_;
    SequenceReader reader_;
    SpanIOHelper writer_;
    const uint8_t* in_header_ = nullptr;
    uint8_t* out_header_ = nullptr;
};

// Rejects an update whose revision differs from the one the renderer was opened with, since record
// sizes below depend on it. Errors are cleared only once the section is accepted, so the list then
// covers this update alone.
uint32_t StateUpdater::behaviour() {
    const uint8_t* b = reader_.read(16);
    const uint32_t word = load<uint32_t>(b);
    if (!revision_supported(word) || revision_number(word) != s_.revision || in_field(kInBehaviour) != 16)
        return kResultInvalidUpdate;
    s_.errors.clear();
    s_.behaviour_flags = load<uint64_t>(b + 8);
    return 0;
}

// Applies attach and detach requests in pool order. An invalid request ends the update at once,
// while pools handled before it keep their changes. For other states the pool is untouched and its
// output record stays zero.
uint32_t StateUpdater::pools() {
    const uint32_t count = static_cast<uint32_t>(s_.pools.size());
    if (in_field(kInPools) != 32 * count) return kResultInvalidUpdate;
    auto aligned = [](uint64_t x) { return x != 0 && x % 4096 == 0; };
    for (MemoryPool& pool : s_.pools) {
        const uint8_t* r = reader_.read(32);
        uint8_t* o = writer_.take(16);
        const uint64_t address = load<uint64_t>(r), size = load<uint64_t>(r + 8);
        const uint32_t state = load<uint32_t>(r + 16);
        if (state == kPoolAttachRequested) {
            // Voices and effects read their samples through the pool: it must be the game's own
            // mapped memory, not only aligned numbers.
            if (!aligned(address) || !aligned(size) || !mem::guest_range_mapped(address, size))
                return kResultInvalidUpdate;
            pool.address = pool.dsp_address = address;
            pool.size = size;
            store<uint32_t>(o, kPoolAttached);
        } else if (state == kPoolDetachRequested) {
            if (!aligned(address) || !aligned(size)) return kResultInvalidUpdate;
            // A detach must name exactly the range that was attached.
            if (address != pool.address || size != pool.size) return kResultInvalidUpdate;
            // A pool still in use keeps its range. The update goes on, and the game sees a zero
            // state instead of kPoolDetached.
            if (pool.in_use) {
                std::fprintf(stderr, "Unmap of memory pool (address: 0x%llx, size 0x%llx) failed!\n",
                             static_cast<unsigned long long>(address), static_cast<unsigned long long>(size));
            } else {
                pool.address = pool.dsp_address = pool.size = 0;
                store<uint32_t>(o, kPoolDetached);
            }
        }
    }
    add_output_size(kOutPools, 16 * count);
    return 0;
}

// Input only: the volumes are copied into the renderer's objects and no output record is taken.
uint32_t StateUpdater::channel_resources() {
    const uint32_t count = static_cast<uint32_t>(s_.channel_resources.size());
    if (in_field(kInChannels) != kChannelResourceRecordSize * count) return kResultInvalidUpdate;
    for (VoiceChannelResource& c : s_.channel_resources) {
        const uint8_t* r = reader_.read(kChannelResourceRecordSize);
        c.id = load<int32_t>(r);
        std::memcpy(c.mix_volumes, r + 4, sizeof c.mix_volumes);
        c.in_use = r[100];
    }
    return 0;
}

// Record size varies with the revision, so the section must be exactly that size times the voice
// count. An output record is taken for every voice, even an unused one, to keep record i at voice
// i.
uint32_t StateUpdater::voices() {
    const uint32_t count = static_cast<uint32_t>(s_.voices.size());
    const uint32_t record = voice_record_size(s_.revision);
    if (in_field(kInVoices) != record * count) return kResultInvalidUpdate;
    const size_t start = reader_.position();
    // Cleared first so that a voice whose record isn't marked in use (byte 9 not 1) drops out of
    // use when the loop skips it.
    for (VoiceInfo& v : s_.voices)
        v.in_use = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = reader_.read(record);
        uint8_t* o = writer_.take(16);
        if (r[9] != 1) continue;
        // Indices outside the voice's arrays leave the voice as it was.
        if (!voice_record_indices_valid(r, s_.revision, count)) return kResultInvalidUpdate;
        VoiceInfo& v = s_.voices[i];
        std::vector<ErrorInfo> errors;
        update_voice(v, r, s_.revision, s_.voice_states, mapper(), errors);
        for (const ErrorInfo& e : errors)
            add_error(e);
        // A new or resetting voice reports zeros, because its state may still hold the counts of
        // earlier playback. The output record was already zeroed by update().
        if (r[8] != 0 || v.reset) {
            v.reset = 1;
            continue;
        }
        const VoiceState& st = s_.voice_states[size_t(v.channel_resource_ids[0])];
        store<uint64_t>(o, st.played_sample_count);
        store<uint32_t>(o + 8, st.wave_buffer_consumed);
        o[12] = v.dropped;
    }
    add_output_size(kOutVoices, 16 * count);
    reader_.set_position(start + in_field(kInVoices));
    return 0;
}

// Replaces an effect object when its type byte changes, then updates it from the record and
// reports its status. Objects stay at their index, which also selects their result states.
uint32_t StateUpdater::effects() {
    const uint32_t count = static_cast<uint32_t>(s_.effects.size());
    if (in_field(kInEffects) != kEffectRecordSize * count) return kResultInvalidUpdate;
    const size_t start = reader_.position();
    // From revision 9 on, the 16-byte status is followed by the effect's result state, which is
    // copied to byte 16 of the record.
    const uint32_t out_size = s_.revision >= 9 ? 144 : 16;
    const PoolMapper map = mapper();
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* r = reader_.read(kEffectRecordSize);
        uint8_t* o = writer_.take(out_size);
        if (r[0] != s_.effects[k]->type()) {
            // An unknown type yields null and ends the process, so the slot never holds a null
            // effect.
            std::unique_ptr<BaseEffect> e = make_effect(r[0], s_.revision >= 15 ? 2 : 1);
            if (!e)
                audren_fatal("StateUpdater::ResetEffect: EffectType not implemented",
                             "runtime\\src\\services\\audren\\Server\\StateUpdater", 255);
            s_.effects[k] = std::move(e);
        }
        BaseEffect& e = *s_.effects[k];
        ErrorInfo error;
        if (s_.revision >= 9)
            e.update(error, r, map);
        else
            e.update_v1(error, r, map);
        add_error(error);
        // The status byte depends on whether the renderer runs: a started one reports 4 only for a
        // disabled effect, a stopped one reports 3 only for a new effect.
        if (s_.started)
            o[0] = e.usage == kUsageDisabled ? 4 : 3;
        else
            o[0] = e.usage == kUsageNew ? 3 : 4;
        if (s_.revision >= 9) {
            if (r[1] == 1) {
                // Both copies are reset, so neither the DSP's nor the one returned below carries
                // over old results.
                e.init_result_state(s_.dsp_results[k]);
                e.init_result_state(s_.cpu_results[k]);
            }
            std::memcpy(o + 16, s_.cpu_results[k].data(), kResultStateSize);
        }
    }
    add_output_size(kOutEffects, out_size * count);
    reader_.set_position(start + in_field(kInEffects));
    return 0;
}

uint32_t StateUpdater::splitters() {
    const size_t start = reader_.position();
    uint32_t result = 0;
    if (s_.splitters.active()) result = s_.splitters.update(reader_);
    // Moves past the section by its stated size even when splitters are inactive and nothing was
    // read; otherwise the mixes would be read from the wrong place.
    reader_.set_position(start + in_field(kInSplitters));
    return result;
}

// Works like effects(), but each sink writes its own output record.
uint32_t StateUpdater::sinks() {
    const uint32_t count = static_cast<uint32_t>(s_.sinks.size());
    if (in_field(kInSinks) != kSinkRecordSize * count) return kResultInvalidUpdate;
    const size_t start = reader_.position();
    const PoolMapper map = mapper();
    for (uint32_t k = 0; k < count; ++k) {
        const uint8_t* r = reader_.read(kSinkRecordSize);
        uint8_t* o = writer_.take(kSinkOutputSize);
        if (r[0] != s_.sinks[k]->sink_type()) {
            std::unique_ptr<BaseSink> sink = make_sink(r[0], s_.upsamplers.get());
            if (!sink)
                audren_fatal("StateUpdater::ResetSink: SinkType not implemented",
                             "runtime\\src\\services\\audren\\Server\\StateUpdater", 425);
            // The old sink is cleaned up before its object is destroyed, and only after a
            // replacement has been made.
            s_.sinks[k]->clean_up();
            s_.sinks[k] = std::move(sink);
        }
        ErrorInfo error;
        s_.sinks[k]->update(error, r, o, map);
        add_error(error);
    }
    add_output_size(kOutSinks, kSinkOutputSize * count);
    reader_.set_position(start + in_field(kInSinks));
    return 0;
}

// Reads and writes 16 bytes even without a performance manager, so the sizes still add up and the
// game gets a zero. Histories are copied out before the new target node takes effect.
uint32_t StateUpdater::performance(uint8_t* out, size_t size) {
    if (in_field(kInPerformance) != 16) return kResultInvalidUpdate;
    const uint8_t* r = reader_.read(16);
    uint8_t* o = writer_.take(16);
    if (s_.performance) {
        store<uint32_t>(o, s_.performance->copy_histories(out, size));
        s_.performance->set_target_node_id(load<uint32_t>(r));
    }
    add_output_size(kOutPerformance, 16);
    return 0;
}

// Returns 0 or the first failing section's error. Input order is behaviour, pools, channels,
// voices, effects, splitters, mixes, sinks, performance; the behaviour output comes late because
// it carries errors gathered from the other sections.
uint32_t StateUpdater::run(uint8_t* perf, size_t perf_size) {
    in_header_ = reader_.read(kHeaderSize);
    out_header_ = writer_.take(kHeaderSize);
    store<uint32_t>(out_header_, s_.params.revision);
    store<uint32_t>(out_header_ + kOutTotal, kHeaderSize);
    uint32_t result;
    // Pools come before voices and effects, which map their addresses through them.
    if ((result = behaviour()) || (result = pools()) || (result = channel_resources()) ||
        (result = voices()) || (result = effects()))
        return result;
    // Splitters and effects are updated before the mixes, whose update takes both.
    if (s_.revision >= 2 && (result = splitters())) return result;
    {
        const size_t start = reader_.position();
        std::vector<BaseEffect*> effects;
        for (auto& e : s_.effects)
            effects.push_back(e.get());
        result =
            s_.mixes.update(reader_, in_field(kInMixes), s_.params.mix_buffer_count, s_.splitters, effects);
        if (result) return result;
        reader_.set_position(start + in_field(kInMixes));
    }
    if ((result = sinks()) || (result = performance(perf, perf_size))) return result;
    uint8_t* b = writer_.take(kBehaviourOutputSize);
    for (size_t i = 0; i < s_.errors.size(); ++i) {
        store<uint32_t>(b + 16 * i, s_.errors[i].code);
        store<uint64_t>(b + 16 * i + 8, s_.errors[i].detail);
    }
    store<uint32_t>(b + 160, static_cast<uint32_t>(s_.errors.size()));
    add_output_size(kOutBehaviour, kBehaviourOutputSize);
    if (s_.revision >= 5) {
        // The frame count fills the first 8 bytes; the rest of the 16 stay zero.
        store<uint64_t>(writer_.take(16), s_.rendered_frames);
        add_output_size(kOutRenderInfo, 16);
    }
    // Catches an input whose sections fit individually but don't add up to the stated total. By
    // now the objects have already been changed.
    if (reader_.position() != in_field(kInTotal)) {
        std::fprintf(stderr, "Consumed input size mismatch (got %lld expected %u)\n",
                     static_cast<long long>(reader_.position()), in_field(kInTotal));
        return kResultInvalidUpdate;
    }
    // Checks that each record taken from the writer was also counted in the header.
    if (writer_.position() != load<uint32_t>(out_header_ + kOutTotal)) {
        std::fprintf(stderr, "Consumed output size mismatch (got %lld expected %u)\n",
                     static_cast<long long>(writer_.position()), load<uint32_t>(out_header_ + kOutTotal));
        return kResultInvalidUpdate;
    }
    return 0;
}

} // namespace

// Holds the renderer's lock for the whole update. On failure the event stays as it was, and
// neither statistics nor update time are counted.
uint32_t AudioRenderSystem::update(const uint8_t* input, size_t input_size, uint8_t* output,
                                   size_t output_size, uint8_t* performance_out, size_t performance_size) {
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t start = ns_to_ticks(now_ns());
    // The section methods rely on this: records they take but don't fill must read as zero.
    std::memset(output, 0, output_size);
    StateUpdater updater(*this, input, input_size, output, output_size);
    const uint32_t result = updater.run(performance_out, performance_size);
    if (result == 0) {
        if (event) event->clear();
        gather_statistics();
        total_update_ticks += ns_to_ticks(now_ns()) - start;
    }
    return result;
}

} // namespace zelk::audren
