/*
 * Runs the render thread: each started renderer gets a command list, trimmed by drop_voices when
 * voice dropping is on, and leaves it in its processor slot; one render message then covers all
 * slots, and the thread waits for the answer before pacing itself. A renderer whose slot is still
 * full skips the frame and is marked as overrun, which a later tap_frame reports. Locks are taken
 * in the order registry, system, slot.
 */
#include "services/audren/Server/render_loop.h"

#include "audio/audio_threads.h"
#include "core/log.h"
#include "core/metrics.h"
#include "platform/clock.h"
#include "services/audren/Server/command_generator.h"
#include "services/audren/Server/renderer_gauges.h"
#include "services/audren/Server/renderer_manager.h"
#include "services/audren/Utils/audren_fatal.h"

#include <algorithm>

namespace zelk::audren {
namespace {

constexpr uint64_t kMs = 1000000;
constexpr uint64_t kPeriod = 5 * kMs;

class SteadyClock final : public RenderClock {
  public:
    uint64_t now() override { return now_ns(); }
    void sleep_ms(uint32_t ms) override { platform::sleep_ns(uint64_t(ms) * kMs); }
};

bool is_voice_node(int32_t node) {
    // The top four bits of a node id hold its kind and bits 16 to 27 its index, so 0x10050000 is
    // voice 5.
    return (static_cast<uint32_t>(node) >> 28) == 1;
}

// Generates the frame's commands; returns the total estimate after the voices.
uint32_t generate_frame(AudioRenderSystem& s, CommandList& list, uint32_t& total, uint32_t device_channels) {
    const EstimatorContext estimator{estimator_version(s.revision), s.params.sample_count,
                                     s.params.mix_buffer_count};
    AudioCommandBuffer buffer(list, estimator);
    const uint32_t after_voices = CommandGenerator(s, buffer, device_channels).generate();
    total = buffer.total;
    return after_voices;
}

} // namespace

RenderClock& steady_render_clock() {
    static SteadyClock clock;
    return clock;
}

void FramePacer::sleep_1ms() {
    const uint64_t deadline = clock_.now() + kMs;
    // Rounds the rest up to a whole millisecond, so that 0.3 ms left does not become a sleep of 0
    // and a busy loop; the clock is read again in case the sleep ended early.
    for (uint64_t now = clock_.now(); now < deadline; now = clock_.now())
        clock_.sleep_ms(static_cast<uint32_t>((deadline - now + kMs - 1) / kMs));
}

void FramePacer::pace(const std::function<int64_t()>& latency) {
    if (latency) {
        int64_t queued = latency();
        // A negative latency means no device can tell, so pacing falls through to the clock below.
        if (queued >= 0) {
            const uint64_t began = clock_.now();
            // Waits for the queue to drain to 40 ms, but for about 40 ms at most, so a stalled
            // device cannot hold the thread here.
            while (queued > int64_t(40 * kMs) && clock_.now() - began < 40 * kMs) {
                sleep_1ms();
                queued = latency();
            }
            // Restarts the clock's history, so a later switch to clock pacing does not try to
            // catch up on the time spent here.
            last_ = next_ = clock_.now();
            return;
        }
    }
    uint64_t now = clock_.now();
    next_ = std::max(next_, now) + kPeriod;
    // Counts the periods between last_ and next_, each part rounded down on its own.
    const int64_t k = (static_cast<int64_t>(now - last_)) / int64_t(kPeriod) +
                      (static_cast<int64_t>(next_ - now)) / int64_t(kPeriod);
    // Limits the catch-up after a stall. With last_ and next_ at 60 ms and now at 100, next_
    // becomes 105, k is 8 + 1 = 9 and last_ moves to 60 + 45 - 15 = 90; the target of 95 has
    // passed, so this call returns at once.
    if (k >= 6) last_ = last_ + uint64_t(k) * kPeriod - 15 * kMs;
    const uint64_t target = last_ + kPeriod;
    while (clock_.now() < target)
        sleep_1ms();
    // Takes the target and not the current time, so that oversleeping does not add up from frame
    // to frame.
    last_ = target;
}

uint32_t frame_budget_ticks(int32_t revision) {
    if (revision <= 3) return 2016000;
    if (revision == 4) return 2160000;
    return 2304000;
}

int32_t processing_time_limit(int32_t revision, uint32_t rendering_time_limit) {
    const float percent = static_cast<float>(rendering_time_limit) / 100.0f;
    // A limit of 50 at revision 4 gives 2160000 * 0.5 = 1080000 ticks.
    return static_cast<int32_t>(static_cast<float>(frame_budget_ticks(revision)) * percent);
}

uint32_t drop_voices(CommandList& list, AudioRenderSystem& s, uint32_t voice_estimate,
                     uint32_t total_estimate, int32_t limit) {
    const float drop = s.voice_drop_parameter.load();
    const uint32_t V = static_cast<uint32_t>(static_cast<float>(voice_estimate) * drop);
    const uint32_t F = static_cast<uint32_t>(static_cast<float>(total_estimate) * drop);
    // What is left for voices once everything else is paid for. With a limit of 2304000, V of
    // 2000000 and F of 2500000, the rest costs 500000 and voices may keep 1804000, so at least
    // 196000 must go.
    int64_t allowance = int64_t(limit) - int64_t(static_cast<uint32_t>(F - V));
    if (allowance < 0) allowance = 0;
    auto& commands = list.commands;
    size_t i = 0;
    // Skips what precedes the first voice source command or performance marker; the loop below
    // then relies on each voice's commands being adjacent.
    while (i < commands.size()) {
        const uint8_t t = commands[i]->type();
        if ((t >= 1 && t <= 6) || t == kCmdPerformance) break;
        ++i;
    }
    uint32_t remaining = V, dropped = 0;
    while (i < commands.size() && int64_t(remaining) > allowance && is_voice_node(commands[i]->node_id())) {
        const int32_t node = commands[i]->node_id();
        const uint32_t index = (static_cast<uint32_t>(node) >> 16) & 0xFFF;
        // The list holds voices in priority order, so reaching priority 0 ends the dropping even
        // when the allowance is still exceeded.
        if (index >= s.voices.size() || s.voices[index].priority == 0) break;
        s.voices[index].dropped = 1;
        log_message(LOG_WARN, "AudioRenderer", "Dropping voice %d", node);
        for (; i < commands.size() && commands[i]->node_id() == node; ++i) {
            ICommand& c = *commands[i];
            // Works the other way round from the rest: it is switched on when its voice is
            // dropped. Performance commands keep their state, and commands already disabled are
            // not subtracted.
            if (c.type() == kCmdDepopPrepare) {
                c.enabled = 1;
            } else if (c.type() != kCmdPerformance && c.enabled) {
                c.enabled = 0;
                // Scaled by the same factor as V, otherwise remaining and the allowance would be
                // in different units.
                remaining -= static_cast<uint32_t>(static_cast<float>(c.estimated_time()) * drop);
            }
        }
        ++dropped;
    }
    s.dropped_voices = dropped;
    return dropped;
}

bool render_system_frame(AudioRenderSystem& s, AudioProcessor& processor) {
    {
        std::lock_guard<std::mutex> slot(processor.slot_mutex());
        if (processor.slot(s.id)) {
            s.dsp_overrun = 1;
            return false;
        }
    }
    // Cleared before generation, because address lookups made while building commands may set the
    // flag again.
    for (MemoryPool& p : s.pools)
        p.in_use = 0;
    const uint64_t start = ns_to_ticks(now_ns());
    const uint32_t buffers = s.params.mix_buffer_count + 6;
    auto list = std::make_unique<CommandList>(s.params.sample_count, s.params.sample_rate,
                                              s.mix_buffer_storage, static_cast<int32_t>(buffers));
    // Must come before generation: it closes the previous frame's records and frees the live frame
    // for the new ones. The overrun flag, drop count and start time handed over also belong to
    // earlier frames, so they are reset here.
    if (s.performance) {
        s.performance->tap_frame(s.dsp_overrun, s.dropped_voices, s.render_start_ticks);
        s.dsp_overrun = 0;
        s.dropped_voices = 0;
        s.render_start_ticks = 0;
    }
    uint32_t total = 0;
    // Only ids 0 and 1 have a device to look up; the others, and those without one, are generated
    // for 2 channels.
    IHardwareDevice* device = s.id >= 0 && s.id < 2 ? processor.device(s.id) : nullptr;
    const uint32_t after_voices = generate_frame(s, *list, total, device ? device->channel_count() : 2);
    const int32_t limit = processing_time_limit(s.revision, s.rendering_time_limit);
    if (s.voice_drop_enabled) drop_voices(*list, s, after_voices, total, limit);
    s.voice_states = s.dsp_voice_states;
    if (s.revision >= 9) {
        // The loop below indexes effects by result, so there must be at least as many effects as
        // results.
        if (s.cpu_results.size() > s.effects.size())
            audren_fatal("EffectContext: more result states than effects",
                         "runtime\\src\\services\\audren\\Server\\Effect\\EffectContext", 81);
        for (size_t i = 0; i < s.cpu_results.size(); ++i)
            s.effects[i]->copy_result_state(s.cpu_results[i], s.dsp_results[i]);
    }
    const uint64_t now = ns_to_ticks(now_ns());
    s.generation_ticks = now - start;
    s.render_start_ticks = now;
    ++s.rendered_frames;
    int64_t voices = 0, queued = 0;
    for (const VoiceInfo& v : s.voices) {
        if (!v.in_use) continue;
        ++voices;
        for (const WaveBuffer& wb : v.wave_buffers)
            queued += wb.samples.address != 0 && !wb.sent;
    }
    // Adds only the change since this renderer last published, so several renderers can share one
    // gauge; the destructor takes the remainder out again.
    renderer_gauge(RendererGauge::kVoicesInUse).add(voices - s.published_voices);
    renderer_gauge(RendererGauge::kWaveBuffersQueued).add(queued - s.published_wave_buffers);
    s.published_voices = voices;
    s.published_wave_buffers = queued;
    renderer_gauge(RendererGauge::kFramesRendered).add(1);
    // The list is completed before the slot lock is taken, so the processor finds either nothing
    // or a whole list.
    auto submitted = std::make_unique<SubmittedList>();
    submitted->list = std::move(list);
    submitted->time_limit = limit;
    submitted->applet_resource_user_id = s.applet_resource_user_id;
    {
        std::lock_guard<std::mutex> slot(processor.slot_mutex());
        processor.slot(s.id) = std::move(submitted);
    }
    if (s.event) s.event->signal();
    return true;
}

void SlowFrameReport::frame(uint64_t generate_ns, uint64_t render_ns) {
    const double g = static_cast<double>(generate_ns) / 1e6, r = static_cast<double>(render_ns) / 1e6;
    if ((g > 15.0 || r > 60.0) && lines_ < 40) {
        log_message(LOG_WARN, "AudioRenderer",
                    "slow frame: generating the commands took %.1f ms, rendering and waiting %.1f ms", g, r);
        ++lines_;
    }
}

namespace {
void wait_for_processor(AudioProcessor& processor, FramePacer& pacer) {
    if (processor.receive() != kMsgFrameDone)
        audren_fatal("Audio Processor Wait response was invalid!",
                     "runtime\\src\\services\\audren\\Server\\..\\Dsp\\AudioProcessor", 255);
    // A frame that wrote nothing to a device leaves its queue as it was: pacing on it would
    // spin, so such frames keep the 5 ms clock.
    if (processor.has_devices() && processor.devices_fed())
        pacer.pace([&processor] { return processor.device_latency_ns(); });
    else
        pacer.pace(nullptr);
}
} // namespace

void run_audio_renderer(AudioRendererManager& m) {
    audio::raise_audio_thread_priority();
    audio::TimerResolutionHold timer;
    log_message(LOG_INFO, "AudioRenderer", "Starting audio renderer");
    FramePacer pacer(*m.clock);
    SlowFrameReport report;
    // Takes one done message before any render has been sent; from then on each render message is
    // matched by one wait.
    wait_for_processor(m.processor, pacer);
    while (m.running_) {
        const uint64_t t0 = m.clock->now();
        {
            // Held while all renderers generate, so none can leave the slots in the middle of a
            // frame. The system lock comes second, and other code that needs both has to keep this
            // order.
            std::lock_guard<std::mutex> registry(m.registry_lock);
            for (AudioRenderSystem* s : m.slots) {
                if (!s) continue;
                std::lock_guard<std::mutex> guard(s->lock);
                if (s->started) render_system_frame(*s, m.processor);
            }
        }
        const uint64_t t1 = m.clock->now();
        // Sent even when no renderer produced a list, since the wait below needs an answer.
        m.processor.send(kMsgRender);
        wait_for_processor(m.processor, pacer);
        report.frame(t1 - t0, m.clock->now() - t1);
    }
}

} // namespace zelk::audren
