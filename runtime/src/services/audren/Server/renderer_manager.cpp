/*
 * Hands out renderer ids, keeps the open renderers in slots and runs one render thread and one
 * audio processor for them. The first registration starts both and the last unregistration stops
 * them. registry_lock guards the ids and slots, while state_lock_ guards starting and stopping;
 * where both are held, state_lock_ is taken first.
 */
#include "services/audren/Server/renderer_manager.h"

#include "core/log.h"

#include <cstdlib>

namespace zelk::audren {

AudioRendererManager::AudioRendererManager(IHardwareDeviceDriver* driver,
                                           std::array<IWritableEvent*, 4> events)
    : events_(events), driver_(driver) {}

AudioRendererManager::~AudioRendererManager() {
    dispose();
}

uint32_t AudioRendererManager::open(std::unique_ptr<AudioRenderSystem>& out, const RendererParameters& p,
                                    uint64_t aruid, uint64_t guest_address, uint64_t guest_size) {
    int32_t id;
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        // Refused before an id is taken: the id stack has two entries.
        if (taken_ >= kMaxRenderers) return kResultNoFreeRenderer;
        // free_ works as a stack indexed by taken_: two opens yield 0 then 1; closing 0 stores it
        // in free_[1], so the next open gets 0 again.
        id = free_[taken_];
        free_[taken_] = -1;
        ++taken_;
    }
    log_message(LOG_INFO, "AudioRenderer", "Registered new renderer (%d)", id);
    auto system = std::make_unique<AudioRenderSystem>(this, events_[size_t(id)]);
    system->id = id;
    // Only the formula's size is allocated, and only once the game's size covers it.
    const uint64_t needed = work_buffer_size(p);
    std::vector<uint8_t> buffer;
    if (needed <= guest_size) buffer.assign(size_t(needed), 0);
    const uint32_t result = system->initialize(p, std::move(buffer), guest_address, guest_size, id, aruid);
    if (result != 0) return result; // the system's end gives the id back
    out = std::move(system);
    register_system(out.get());
    return 0;
}

void AudioRendererManager::register_system(AudioRenderSystem* system) {
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        slots[system->id] = system;
    }
    std::lock_guard<std::mutex> lock(state_lock_);
    if (!running_) start();
}

void AudioRendererManager::unregister_system(AudioRenderSystem* system) {
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        // A system whose initialize failed was never put in slots, yet its id must still be
        // returned.
        if (slots[system->id] == system) slots[system->id] = nullptr;
        processor.discard_slot(system->id);
        --taken_;
        free_[taken_] = system->id;
        log_message(LOG_INFO, "AudioRenderer", "Unregistered renderer (%d)", system->id);
    }
    std::lock_guard<std::mutex> lock(state_lock_);
    bool empty;
    {
        // Read again under state_lock_, so a renderer registered in the meantime keeps the thread
        // running.
        std::lock_guard<std::mutex> registry(registry_lock);
        empty = !slots[0] && !slots[1];
    }
    if (running_ && empty) stop();
}

void AudioRendererManager::start() {
    running_ = true;
    processor.start(*driver_);
    if (render_thread_.joinable()) std::abort();
    render_thread_ = std::thread([this] { run_audio_renderer(*this); });
}

void AudioRendererManager::stop() {
    running_ = false;
    // The render thread must end before the processor is stopped.
    render_thread_.join();
    processor.stop();
    log_message(LOG_INFO, "AudioRenderer", "Stopped audio renderer");
}

void AudioRendererManager::dispose() {
    if (disposed_.exchange(true)) return;
    AudioRenderSystem* open[kMaxRenderers];
    {
        std::lock_guard<std::mutex> lock(registry_lock);
        for (int i = 0; i < kMaxRenderers; ++i)
            open[i] = slots[i];
    }
    // Finalized from a copy with registry_lock released, because unregister_system takes that
    // non-recursive mutex itself.
    for (AudioRenderSystem* s : open)
        if (s) s->finalize();
    std::lock_guard<std::mutex> lock(state_lock_);
    if (running_) stop();
}

} // namespace zelk::audren
