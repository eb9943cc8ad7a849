/*
 * Keeps the one applet state of the process and the message queue that guests poll. First use
 * builds the state, takes the operation mode from the title and queues a focus message, so the
 * first poll has something to find. Later access goes through ensure_applet_state() and then the
 * mutex, under which push and pop change the queue and its event together.
 */
#include "services/am/applet_state.h"

#include "guest/title_info.h"
#include "kernel/handle_table.h"

namespace zelk::services {

// Takes no lock and replaces the event pointers, so handles made earlier would keep the old
// events. Run it before other threads can reach the state.
void construct_applet_shared_state(AppletSharedState& state) {
    state.messages.clear();
    constexpr bool kSignalled[kAppletEventCount] = {false, false, true, true, false};
    for (int i = 0; i < kAppletEventCount; ++i)
        state.events[i] = kernel::make_event_state(kSignalled[i]);
    state.operation_mode = 1;
    state.performance_mode = 1;
    state.focus_handling = 0;
    state.out_of_focus_suspend = 0;
    state.screenshot_permission = 0;
    state.focus_state = 1;
    state.exit_locked = 0;
}

void init_applet_state(AppletSharedState& state) {
    construct_applet_shared_state(state);
    // Has to follow the construct call, which sets the mode to 1.
    state.operation_mode = title_info().docked ? 1 : 0;
    // Queued by hand because push_applet_message calls ensure_applet_state, whose static is still
    // being initialised on first use; entering it again from here would be undefined behaviour.
    state.messages.push_back(kMessageFocusStateChanged);
    kernel::signal_event_state(state.events[kAppletMessageEvent]);
}

AppletSharedState& ensure_applet_state() {
    static AppletSharedState* state = [] {
        auto* s = new AppletSharedState(); // outlives every guest thread
        init_applet_state(*s);
        return s;
    }();
    return *state;
}

std::shared_ptr<kernel::EventState> applet_message_event() {
    AppletSharedState& state = ensure_applet_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.events[kAppletMessageEvent];
}

uint8_t operation_mode() {
    AppletSharedState& state = ensure_applet_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.operation_mode;
}

void push_applet_message(uint32_t message) {
    AppletSharedState& state = ensure_applet_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.messages.push_back(message);
    // Signalled inside the lock: if it came after, a pop could empty the queue and clear the event
    // first, and the late signal would leave it set with nothing queued.
    kernel::signal_event_state(state.events[kAppletMessageEvent]);
}

bool pop_applet_message(uint32_t& message) {
    AppletSharedState& state = ensure_applet_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.messages.empty()) {
        state.events[kAppletMessageEvent]->signalled.store(0, std::memory_order_release);
        return false;
    }
    message = state.messages.front();
    state.messages.pop_front();
    // With two messages queued, the first pop leaves the event set and the second clears it.
    if (state.messages.empty())
        state.events[kAppletMessageEvent]->signalled.store(0, std::memory_order_release);
    return true;
}

} // namespace zelk::services
