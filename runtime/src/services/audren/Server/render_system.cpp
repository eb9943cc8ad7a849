/*
 * Sets up, starts, stops and tears down one renderer. initialize checks the caller's buffer
 * against work_buffer_size, then builds the voices, mixes, effects and sinks in containers of its
 * own; only the mix buffers live in the work buffer. The render loop works on this state under
 * lock, which is why start, stop and finalize take it too. finalize runs its body once and
 * detaches the renderer from its manager. Use statistics are gathered on the side and logged as
 * one line.
 */
#include "services/audren/Server/render_system.h"

#include "core/log.h"
#include "core/metrics.h"
#include "services/audren/Server/renderer_gauges.h"
#include "services/audren/Server/renderer_manager.h"
#include "services/audren/Utils/revision.h"
#include "services/audren/Utils/span_io.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zelk::audren {
namespace {

uint64_t align(uint64_t x, uint64_t k) {
    // Rounds up to a multiple of k, which need not be a power of two but must not be 0.
    return (x + k - 1) / k * k;
}
uint32_t align32(uint32_t x, uint32_t k) {
    return (x + k - 1) / k * k;
}

uint32_t frame_size_for(const RendererParameters& p, int32_t r) {
    const uint32_t objects = p.submix_count + p.voice_count + p.sink_count + p.effect_count;
    // Must agree with performance_frame_size for a capacity of objects + 1: at revision 5 with 10
    // objects, 24 * 10 + 2472 = 2712, and 48 + 24 * 11 + 24 * 100 is 2712 as well.
    return r < 5 ? 16 * objects + 1640 : 24 * objects + 2472;
}

} // namespace

RendererParameters parse_renderer_parameters(const uint8_t* d, size_t size) {
    RendererParameters p;
    // A missing or short block gives default parameters and no error, so the caller's later checks
    // have to reject them.
    if (!d || size < kParameterBlockSize) return p;
    p.sample_rate = load<uint32_t>(d);
    p.sample_count = load<uint32_t>(d + 4);
    p.mix_buffer_count = load<uint32_t>(d + 8);
    p.submix_count = load<uint32_t>(d + 12);
    p.voice_count = load<uint32_t>(d + 16);
    p.sink_count = load<uint32_t>(d + 20);
    p.effect_count = load<uint32_t>(d + 24);
    p.performance_frame_count = load<uint32_t>(d + 28);
    p.voice_drop_enable = d[32];
    p.rendering_device = d[34];
    p.execution_mode = d[35];
    p.splitter_count = load<uint32_t>(d + 36);
    p.splitter_destination_count = load<uint32_t>(d + 40);
    p.revision = load<uint32_t>(d + 48);
    return p;
}

// Adds up the regions in a fixed order, each start aligned, so reordering terms changes the
// result. The per-object sizes are plain constants and not sizeof of the C++ types; changing a
// struct does not change what a game has to provide.
uint64_t work_buffer_size(const RendererParameters& p) {
    const uint64_t m = p.mix_buffer_count, s = p.submix_count, n = s + 1, v = p.voice_count, k = p.sink_count,
                   e = p.effect_count, S = p.sample_count, P = p.splitter_count,
                   D = p.splitter_destination_count, F = p.performance_frame_count;
    const int32_t r = revision_number(p.revision);
    // The mix buffers come first: 240 samples and 24 buffers need 4 * 240 * 30 = 28800 bytes.
    const uint64_t a = align(4 * S * (m + 6), 16);
    const uint64_t b = align(a + 4 * (k + s) * (m + 6) * 240, 64);
    const uint64_t c = align(b + align(4 * m, 256) + 536 * v, 16);
    const uint64_t d = align(c + 212 * v, 16);
    const uint64_t f = align(d + 216 * v + 2368 * n, 16);
    uint64_t g = align(f + 4 * n * e, 16) + 4 * n;
    if (r >= 2) {
        const uint32_t n32 = static_cast<uint32_t>(n);
        // Grows with the square of the mix count n: for n = 4 it is 128 + 64 + 48 + 64 = 304,
        // already a multiple of 16.
        g += align32(align32(2 * n32 * n32, 128) + 4 * n32 * n32 + 12 * n32 + align32(n32 * n32, 64), 16);
    }
    uint64_t h = align(g, 16) + 32 * uint64_t(static_cast<uint32_t>(e + 4 * v));
    if (r >= 2) {
        // Splitters add 32 bytes each and a per-destination size that depends on the revision;
        // from revision 5 on, 4 more bytes per destination follow.
        h = align(h, 16) + 32 * P;
        if (r >= 12)
            h = align(h + 296 * D, 16) + 4 * D;
        else if (r >= 5)
            h = align(h + 224 * D, 16) + 4 * D;
        else
            h = h + 224 * D;
    }
    if (r >= 12 && P != 0 && D != 0) h = align(h, 16) + 128 * D;
    uint64_t i = align(h, 16) + 216 * v;
    if (F != 0) {
        const uint32_t objects = static_cast<uint32_t>(s + v + k + e);
        const uint64_t frame = r < 5 ? uint64_t(16 * objects + 1640) : uint64_t(24 * objects + 2472);
        // F history frames, the live frame and 12 bytes: at revision 5 with 10 objects and F = 2
        // that is 2712 * 3 + 12 = 8148, rounded up to 8192.
        i += align(frame * (F + 1) + 12, 256);
    }
    return align(i, 4096);
}

AudioRenderSystem::AudioRenderSystem(AudioRendererManager* owner, IWritableEvent* e)
    : event(e), manager(owner) {}

AudioRenderSystem::~AudioRenderSystem() {
    // Comes first so that the renderer is stopped and unregistered before its published values are
    // subtracted; a frame rendered afterwards would change them again.
    finalize();
    renderer_gauge(RendererGauge::kVoicesInUse).sub(published_voices);
    renderer_gauge(RendererGauge::kWaveBuffersQueued).sub(published_wave_buffers);
    renderer_gauge(RendererGauge::kMemoryPools).sub(pool_contribution_);
}

uint32_t AudioRenderSystem::initialize(const RendererParameters& p, std::vector<uint8_t> buffer,
                                       uint64_t guest_address, uint64_t guest_size, int32_t renderer_id,
                                       uint64_t aruid) {
    if (!revision_supported(p.revision)) return kResultBadState;
    // Both sizes are checked: the one the caller states and the one of the bytes actually
    // received, which are what gets used below.
    if (work_buffer_size(p) > guest_size || buffer.size() < work_buffer_size(p))
        return kResultWorkBufferTooSmall;
    revision = revision_number(p.revision);
    log_message(LOG_INFO, "AudioRenderer", "Initializing with REV%d", revision);
    params = p;
    id = renderer_id;
    applet_resource_user_id = aruid;
    const uint32_t v = p.voice_count, e = p.effect_count, n = p.submix_count + 1, m = p.mix_buffer_count;
    const int64_t pool_count = int64_t(4) * v + e;
    // Adds the difference to the earlier contribution, so a second initialize does not count the
    // pools twice.
    renderer_gauge(RendererGauge::kMemoryPools).add(pool_count - pool_contribution_);
    pool_contribution_ = pool_count;
    work_buffer = std::move(buffer);
    std::memset(work_buffer.data(), 0, work_buffer.size());
    work_address = guest_address;
    work_dsp_address = guest_address;
    work_size = guest_size;

    // The mandatory regions: none may be empty.
    const uint64_t mix_floats = uint64_t(m + 6) * p.sample_count;
    const uint64_t upsampler_floats = uint64_t(p.submix_count + p.sink_count) * (m + 6) * 240;
    const uint64_t depop_floats = align(m, 64);
    // The upsampler size is zero when there are neither sub-mixes nor sinks, so such a renderer is
    // refused, as is one without voices.
    if (mix_floats == 0 || upsampler_floats == 0 || depop_floats == 0 || v == 0)
        return kResultWorkBufferTooSmall;
    // Points into work_buffer, which must not be resized while the span is in use. It fits because
    // it covers the first region counted by work_buffer_size.
    mix_buffer_storage = std::span<float>(reinterpret_cast<float*>(work_buffer.data()), size_t(mix_floats));
    depop.assign(size_t(depop_floats), 0.0f);

    voices.assign(v, VoiceInfo{});
    for (VoiceInfo& vi : voices)
        vi.reset_state();
    sorted_voices.assign(v, -1);
    channel_resources.assign(v, VoiceChannelResource{});
    for (uint32_t i = 0; i < v; ++i)
        channel_resources[i].id = static_cast<int32_t>(i);
    voice_states.assign(v, VoiceState{});
    dsp_voice_states.assign(v, VoiceState{});
    mixes.set_up(n, e, revision);
    pools.assign(size_t(pool_count), MemoryPool{});
    splitters.set_up(revision, p.splitter_count, p.splitter_destination_count);
    upsamplers = std::make_unique<UpsamplerManager>(p.submix_count + p.sink_count);
    effects.clear();
    // Fills every slot with an effect of type none, so effects can be indexed up to effect_count
    // without meeting a null.
    for (uint32_t i = 0; i < e; ++i)
        effects.push_back(make_effect(kEffectNone, 1));
    // Stays empty below revision 9, the same bound at which render_system_frame copies results.
    dsp_results.assign(revision >= 9 ? e : 0, ResultState{});
    cpu_results.assign(revision >= 9 ? e : 0, ResultState{});
    sinks.clear();
    // The sinks are given the upsampler manager's address, so it has to be created before them.
    for (uint32_t i = 0; i < p.sink_count; ++i)
        sinks.push_back(make_sink(kSinkNone, upsamplers.get()));
    if (p.performance_frame_count) {
        // One more than the objects counted in frame_size_for; without the + 1 the area and the
        // manager's own frame size would disagree.
        const uint32_t capacity = p.submix_count + v + p.sink_count + e + 1;
        const uint64_t area = uint64_t(frame_size_for(p, revision)) * (p.performance_frame_count + 1) + 12;
        performance_area.assign(size_t(area), 0);
        performance = make_performance_manager(revision < 5 ? 1 : 2, performance_area.data(), area, capacity);
    } else {
        performance.reset();
        performance_area.clear();
    }
    total_update_ticks = 0;
    rendering_time_limit = 100;
    // Needs both the game's request and execution mode 0.
    voice_drop_enabled = (p.voice_drop_enable == 1 && p.execution_mode == 0) ? 1 : 0;
    rendered_frames = 0;
    voice_drop_parameter = 1.0f;
    return 0;
}

void AudioRenderSystem::start() {
    log_message(LOG_INFO, "AudioRenderer", "Starting renderer id %d", id);
    std::lock_guard<std::mutex> guard(lock);
    rendered_frames = 0;
    started = 1;
}

void AudioRenderSystem::stop() {
    log_message(LOG_INFO, "AudioRenderer", "Stopping renderer id %d", id);
    {
        // The render loop holds this lock for the whole of a renderer's frame, so once it is
        // acquired no frame is in progress and later ones see started cleared.
        std::lock_guard<std::mutex> guard(lock);
        started = 0;
    }
    log_message(LOG_INFO, "AudioRenderer", "Stopped renderer id %d", id);
}

void AudioRenderSystem::finalize() {
    // The exchange lets the first caller through and turns later calls, such as the destructor's,
    // into no-ops.
    if (finalized_.exchange(true)) return;
    if (usage.updates) log_text(LOG_INFO, "audren-use", "renderer use statistics", statistics_line().c_str());
    // Has to precede the guard below, because stop takes the same non-recursive mutex.
    if (started) stop();
    {
        // The render thread may still be generating for this system until it is unregistered.
        std::lock_guard<std::mutex> guard(lock);
        work_address = work_dsp_address = work_size = 0;
        for (MemoryPool& p : pools)
            p.in_use = 0;
        for (MemoryPool& p : pools)
            if (p.dsp_address) p.address = p.dsp_address = p.size = 0;
    }
    // Called with the system lock released: the render loop takes the registry lock first and the
    // system lock second, and holding this one here could reverse that order.
    if (manager) manager->unregister_system(this);
}

void AudioRenderSystem::gather_statistics() {
    static constexpr uint32_t kRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000};
    ++usage.updates;
    uint32_t playing = 0, enabled = 0;
    for (const VoiceInfo& v : voices) {
        if (!v.in_use || v.play_state != kPlayStarted || v.wave_buffer_count == 0) continue;
        if (v.sample_format < 8) ++usage.by_format[v.sample_format];
        size_t r = 0;
        // A rate not in the table leaves r at 8, the "other" counter.
        while (r < 8 && kRates[r] != v.sample_rate)
            ++r;
        ++usage.by_rate[r];
        // Bit n stands for n channels, so mono and stereo together give 0x6; the bound keeps the
        // shift within 32 bits.
        if (v.channel_count <= 31) usage.channel_mask |= 1u << v.channel_count;
        ++playing;
        if (v.dropped) ++usage.dropped_updates;
    }
    for (const auto& e : effects) {
        if (!e || !e->enabled) continue;
        usage.effect_mask |= 1u << e->type();
        ++enabled;
    }
    if (playing > usage.max_playing) usage.max_playing = playing;
    if (enabled > usage.max_enabled_effects) usage.max_enabled_effects = enabled;
    if (usage.updates % 2000 == 0)
        log_text(LOG_INFO, "audren-use", "renderer use statistics", statistics_line().c_str());
}

std::string AudioRenderSystem::statistics_line() const {
    static const char* kNames[] = {"8k", "11.025k", "16k", "22.05k", "24k", "32k", "44.1k", "48k", "other"};
    char rates[160] = "";
    for (size_t i = 0; i < 9; ++i) {
        // Stops adding rates once 140 of the 160 characters are used; snprintf cuts and terminates
        // whatever does not fit.
        if (!usage.by_rate[i] || std::strlen(rates) >= 140) continue;
        const size_t len = std::strlen(rates);
        std::snprintf(rates + len, sizeof rates - len, " %s=%llu", kNames[i],
                      static_cast<unsigned long long>(usage.by_rate[i]));
    }
    char line[640];
    // The effect mask is shifted down by one so that bit 0 means type 1: types 2 and 4 are kept as
    // 0x14 and printed as 0xa. Formats 3 and 4 share one figure.
    std::snprintf(
        line, sizeof line,
        "updates %llu: max playing voices %u (of %u), voice-updates by format pcm8=%llu pcm16=%llu "
        "pcm24/32=%llu float=%llu adpcm=%llu, by rate:%s, channel counts mask 0x%x, max enabled effects %u, "
        "effect type mask 0x%x (1 BufferMix 2 Aux 3 Delay 4 Reverb 5 Reverb3d 6 Biquad 7 Limiter 8 Capture "
        "9 Compressor), dropped voices %llu",
        static_cast<unsigned long long>(usage.updates), usage.max_playing, params.voice_count,
        static_cast<unsigned long long>(usage.by_format[1]),
        static_cast<unsigned long long>(usage.by_format[2]),
        static_cast<unsigned long long>(usage.by_format[3] + usage.by_format[4]),
        static_cast<unsigned long long>(usage.by_format[5]),
        static_cast<unsigned long long>(usage.by_format[6]), rates, usage.channel_mask,
        usage.max_enabled_effects, usage.effect_mask >> 1,
        static_cast<unsigned long long>(usage.dropped_updates));
    return line;
}

} // namespace zelk::audren
