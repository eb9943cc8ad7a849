// "audren:u", "aud:u" and the renderer objects they hand out.
#include "services/audio/audio_registrar.h"
#include "services/audio/audio_service_state.h"

#include "core/log.h"
#include "guest/memory_regions.h"
#include "kernel/handle_table.h"
#include "services/audren/Server/render_system.h"
#include "services/audren/Server/renderer_gauges.h"
#include "services/audren/Utils/revision.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace zelk::services {
namespace {

using audren::AudioRenderSystem;
using audren::renderer_gauge;
using audren::RendererGauge;

// Returned for a short payload, for unusable update buffers and for commands the execution mode
// rules out.
constexpr uint32_t kResultMissingData = 0x40299;
constexpr uint32_t kResultNotOffered = 0x40499;

// A null payload is passed with size 0, whatever size the request claims, so the parser is not
// told of bytes that are not there.
audren::RendererParameters parameters_of(const ipc::Request& q) {
    return audren::parse_renderer_parameters(q.payload, q.payload ? size_t(q.payload_size) : 0);
}

// A guest buffer the update may use: absent when it is empty or not wholly mapped.
uint8_t* mapped(const ipc::IpcBuffer& b) {
    if (!b.address || !b.size || !mem::guest_range_mapped(b.address, b.size)) return nullptr;
    return reinterpret_cast<uint8_t*>(b.address);
}

// Input and output are required and fail the command before the render system is touched. The
// performance buffer is optional: when unusable it goes on as null with size 0, so its pointer and
// size agree.
uint32_t request_update(AudioRenderSystem& s, ipc::Request& q) {
    const ipc::IpcBuffer in = q.in_buffer(0), out = q.out_buffer(0), perf = q.out_buffer(1);
    uint8_t* input = mapped(in);
    uint8_t* output = mapped(out);
    if (!input || !output) return kResultMissingData;
    uint8_t* performance = mapped(perf);
    return s.update(input, size_t(in.size), output, size_t(out.size), performance,
                    performance ? size_t(perf.size) : 0);
}

// The game's handle on one renderer. It owns the render system and shares the manager, so the
// manager stays alive at least as long as this object. The command handlers hold a bare pointer to
// the system and are valid only until on_close frees it.
class AudioRendererObj final : public ipc::Service {
  public:
    AudioRendererObj(std::unique_ptr<AudioRenderSystem> system,
                     std::shared_ptr<audren::AudioRendererManager> manager)
        : ipc::Service("nn::audio::detail::IAudioRenderer"), system_(std::move(system)),
          manager_(std::move(manager)) {
        renderer_gauge(RendererGauge::kRenderers).add(1);
        add_commands(system_.get());
    }
    ~AudioRendererObj() override {
        renderer_gauge(RendererGauge::kRenderers).sub(1);
        // Members are destroyed in reverse order, which would drop manager_ before system_.
        // Resetting here ends the system while the manager is still held; after on_close there is
        // nothing left to free.
        system_.reset();
    }
    void on_close() override {
        // Closing changes what the manager tracks, so it takes the lock that open_audio_renderer
        // holds while opening.
        std::lock_guard<std::mutex> lock(audio_service_state().audio_service_lock);
        system_.reset();
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "audren", "audio renderer closed");
    }

  private:
    void add_commands(AudioRenderSystem* s) {
        add(0, "GetSampleRate", [s](ipc::Request&, ipc::Response& r) {
            r.push_u32(s->params.sample_rate);
            return 0u;
        });
        add(1, "GetSampleCount", [s](ipc::Request&, ipc::Response& r) {
            r.push_u32(s->params.sample_count);
            return 0u;
        });
        add(2, "GetMixBufferCount", [s](ipc::Request&, ipc::Response& r) {
            r.push_u32(s->params.mix_buffer_count);
            return 0u;
        });
        add(3, "GetState", [s](ipc::Request&, ipc::Response& r) {
            // 0 means started and 1 stopped, the reverse of the flag.
            r.push_u32(s->started ? 0 : 1);
            return 0u;
        });
        // Both update commands share one handler, since they differ only in their number here.
        auto update = [s](ipc::Request& q, ipc::Response&) { return request_update(*s, q); };
        add(4, "RequestUpdate", update);
        add(10, "RequestUpdateAuto", update);
        add(5, "Start", [s](ipc::Request&, ipc::Response&) {
            s->start();
            return 0u;
        });
        add(6, "Stop", [s](ipc::Request&, ipc::Response&) {
            s->stop();
            return 0u;
        });
        add(7, "QuerySystemEvent", [s](ipc::Request&, ipc::Response& r) {
            // Execution mode 1 offers no event to wait on, so the query fails before s->event is
            // used.
            if (s->params.execution_mode == 1) return kResultMissingData;
            // The cast holds because audio_renderer_manager fills the manager's event array with
            // SessionEvent objects; another IWritableEvent type there would break it.
            auto* event = static_cast<SessionEvent*>(s->event);
            r.copy_handles.push_back(kernel::new_event_handle(event->state()));
            return 0u;
        });
        add(8, "SetRenderingTimeLimit", [s](ipc::Request& q, ipc::Response&) {
            s->rendering_time_limit = q.read<uint32_t>(0, 0);
            return 0u;
        });
        add(9, "GetRenderingTimeLimit", [s](ipc::Request&, ipc::Response& r) {
            r.push_u32(s->rendering_time_limit);
            return 0u;
        });
        // Nothing is rendered on request: both branches are errors, and the parameters only choose
        // which one the game sees.
        add(11, "ExecuteAudioRendererRendering", [s](ipc::Request&, ipc::Response&) {
            return s->params.rendering_device == 1 && s->params.execution_mode == 1 ? kResultNotOffered
                                                                                    : kResultMissingData;
        });
        add(12, "SetVoiceDropParameter", [s](ipc::Request& q, ipc::Response&) {
            float v = q.read<float>(0, 0.0f);
            // Limits the value to 0..4, so 5.0 becomes 4.0 and -1.0 becomes 0.0. NaN fails every
            // comparison and is stored as it came.
            if (!std::isnan(v)) v = v < 0.0f ? 0.0f : (v > 4.0f ? 4.0f : v);
            s->voice_drop_parameter = v;
            return 0u;
        });
        add(13, "GetVoiceDropParameter", [s](ipc::Request&, ipc::Response& r) {
            r.push(s->voice_drop_parameter.load());
            return 0u;
        });
    }

    std::unique_ptr<AudioRenderSystem> system_;
    std::shared_ptr<audren::AudioRendererManager> manager_;
};

// Serves both open commands, which lay out the payload after the parameters differently. Without
// manual, the size is at byte 56 and the aruid at 64, with the memory coming from a
// transfer-memory handle. With manual, the address is at 56, the size at 64 and the aruid at 72.
uint32_t open_audio_renderer(ipc::Request& q, ipc::Response& response, bool manual) {
    // 72 bytes cover the u64 at byte 64, the last one both layouts need.
    if (!q.payload || q.payload_size < 72) return kResultMissingData;
    const audren::RendererParameters p = parameters_of(q);
    uint64_t address = 0, size = 0, aruid = 0;
    // The work buffer is guest memory the game lends: a claimed size beyond the lent memory
    // counts as too small, so the host allocates no more for a renderer than the game gave.
    // Without transfer memory nothing is lent, and the claim alone (up to 2^64) is no bound.
    if (!manual) {
        const uint64_t claimed = q.read<uint64_t>(56, 0);
        if (!q.copy_handles.empty())
            if (auto tm = kernel::lookup_transfer_memory(q.copy_handles[0])) {
                address = tm->address;
                // A claim of 0x200000 over transfer memory of 0x100000 bytes counts as 0x100000.
                // With no handle, or one that is not transfer memory, address and size stay 0.
                size = std::min(claimed, tm->size);
            }
        aruid = q.read<uint64_t>(64, 0);
    } else {
        address = q.read<uint64_t>(56, 0);
        size = q.read<uint64_t>(64, 0);
        // An address the guest has not mapped is treated as an empty work buffer, leaving the
        // refusal to the manager's own size check.
        if (!mem::guest_range_mapped(address, size)) size = 0;
        // The aruid ends at byte 80, beyond the minimum checked above, so a shorter payload gives
        // 0.
        aruid = q.payload_size >= 80 ? q.read<uint64_t>(72, 0) : 0;
    }
    std::unique_ptr<AudioRenderSystem> system;
    std::shared_ptr<audren::AudioRendererManager> manager;
    uint32_t result;
    {
        // Covers building the manager as well as opening, as audio_renderer_manager demands; it is
        // released before logging and before the session object is made.
        std::lock_guard<std::mutex> lock(audio_service_state().audio_service_lock);
        manager = audio_renderer_manager();
        // Counts the game asks for that the host cannot hold answer as a work buffer too small.
        try {
            result = manager->open(system, p, aruid, address, size);
        } catch (const std::bad_alloc&) {
            // Two exceptions lead here: a container asked for more elements than it can ever hold
            // throws length_error, while a request that is merely too big for the host throws
            // bad_alloc.
            result = audren::kResultWorkBufferTooSmall;
        } catch (const std::length_error&) {
            result = audren::kResultWorkBufferTooSmall;
        }
    }
    // On failure no object is pushed, and the local manager reference is dropped on return.
    if (result != 0) {
        log_message(LOG_WARN, "audren", "OpenAudioRenderer failed: 0x%x (revision 0x%x, voices %u, mixes %u)",
                    result, p.revision, p.voice_count, p.mix_buffer_count);
        return result;
    }
    log_message(LOG_INFO, "audren",
                "OpenAudioRenderer: rate %u, samples %u, mixbuffers %u, voices %u, sinks %u, effects %u, "
                "revision REV%d",
                p.sample_rate, p.sample_count, p.mix_buffer_count, p.voice_count, p.sink_count,
                p.effect_count, audren::revision_number(p.revision));
    // Ownership of the system moves into the session object, which from here on is what ends the
    // renderer.
    response.push_object(std::make_shared<AudioRendererObj>(std::move(system), std::move(manager)));
    return 0;
}

uint32_t get_work_buffer_size(ipc::Request& q, ipc::Response& r) {
    const audren::RendererParameters p = parameters_of(q);
    // Checked before the size is computed, so an unsupported revision gets an error and no size.
    if (!audren::revision_supported(p.revision)) {
        log_message(LOG_WARN, "audren", "library revision REV%d is not supported",
                    audren::revision_number(p.revision));
        return audren::kResultBadState;
    }
    const uint64_t size = audren::work_buffer_size(p);
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "audren", "GetWorkBufferSize = 0x%llx", static_cast<unsigned long long>(size));
    r.push_u64(size);
    return 0;
}

} // namespace

ipc::ServicePtr make_audren() {
    // Called for its side effect; the returned gauge is not used.
    renderer_gauge(RendererGauge::kRenderers); // the gauges exist from the first port on
    return ipc::make_service("audren:u", [](ipc::Service& s) {
        s.add(0, "OpenAudioRenderer",
              [](ipc::Request& q, ipc::Response& r) { return open_audio_renderer(q, r, false); });
        s.add(1, "GetWorkBufferSize", get_work_buffer_size);
        s.add(2, "GetAudioDeviceService", [](ipc::Request&, ipc::Response& r) {
            r.push_object(make_audio_device(0x31564552)); // "REV1"
            return 0u;
        });
        // Same path as command 0, but the game passes a mapped address instead of transfer memory.
        s.add(3, "OpenAudioRendererForManualExecution",
              [](ipc::Request& q, ipc::Response& r) { return open_audio_renderer(q, r, true); });
        s.add(4, "GetAudioDeviceServiceWithRevisionInfo", get_audio_device_service_with_revision_info);
    });
}

// The managers handed out are the same objects that the ports "audin:u", "audout:u" and "audren:u"
// give, so both routes behave alike.
ipc::ServicePtr make_aud_user() {
    return ipc::make_service("aud:u", [](ipc::Service& s) {
        s.add(0, "CreateAudioInManager", [](ipc::Request&, ipc::Response& r) {
            r.push_object(make_audin());
            return 0u;
        });
        s.add(1, "CreateAudioOutManager", [](ipc::Request&, ipc::Response& r) {
            r.push_object(make_audout());
            return 0u;
        });
        s.add(2, "CreateAudioRendererManager", [](ipc::Request&, ipc::Response& r) {
            r.push_object(make_audren());
            return 0u;
        });
    });
}

} // namespace zelk::services
