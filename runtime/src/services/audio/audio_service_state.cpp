/*
 * Builds and holds the process-wide audio state. The first renderer opened brings up the driver,
 * the events and the manager together, and shut_down_audio_renderers disposes of the manager under
 * the same lock.
 */
#include "services/audio/audio_service_state.h"

#include "core/config.h"
#include "core/log.h"
#include "kernel/handle_table.h"
#include "kernel/kthread.h"

namespace zelk::services {

SessionEvent::SessionEvent() : state_(kernel::make_event_state(false)) {}
void SessionEvent::signal() {
    kernel::signal_event_state(state_);
}
void SessionEvent::clear() {
    kernel::clear_event_state(state_);
}

AudioServiceState& audio_service_state() {
    static AudioServiceState* state = new AudioServiceState;
    return *state;
}

std::shared_ptr<audren::AudioRendererManager> audio_renderer_manager() {
    AudioServiceState& st = audio_service_state();
    // This check and the building below are not atomic by themselves, which is why the caller must
    // hold the lock.
    if (st.manager) return st.manager;
    const uint32_t channels = get_int("audio", "channels", 2) == 6 ? 6 : 2;
    st.driver = std::make_unique<audren::HostAudioDeviceDriver>(channels);
    // The manager gets bare pointers; st.events owns the objects and must outlive it.
    std::array<audren::IWritableEvent*, 4> events{};
    for (size_t i = 0; i < st.events.size(); ++i) {
        st.events[i] = std::make_unique<SessionEvent>();
        events[i] = st.events[i].get();
    }
    // Set before the manager is made, so that its threads find the hooks in place.
    audren::set_host_thread_hooks({[](const char* name) { kernel::register_host_thread(name, nullptr, 0); },
                                   [] { kernel::unregister_host_thread(); }});
    st.manager = std::make_shared<audren::AudioRendererManager>(st.driver.get(), events);
    log_message(LOG_INFO, "audren", "audio renderer manager up (host sink, %u channels)", channels);
    return st.manager;
}

} // namespace zelk::services

namespace zelk::services {

void shut_down_audio_renderers() {
    AudioServiceState& st = audio_service_state();
    std::lock_guard<std::mutex> lock(st.audio_service_lock);
    if (st.manager) st.manager->dispose();
}

} // namespace zelk::services
