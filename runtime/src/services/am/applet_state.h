#pragma once
// The applet family's shared state: the queue of applet messages with its event, the events
// of the other applet interfaces, and the console's operation mode (docked or handheld).
#include "kernel/kobject.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace zelk::services {

// Applet messages the family queues.
inline constexpr uint32_t kMessageFocusStateChanged = 15;
inline constexpr uint32_t kMessageOperationModeChanged = 30;
inline constexpr uint32_t kMessagePerformanceModeChanged = 31;

// Indexes into AppletSharedState::events.
inline constexpr int kAppletMessageEvent = 0;
inline constexpr int kAppletEventCount = 5;

struct AppletSharedState {
    std::mutex mutex;
    std::deque<uint32_t> messages;
    // The message event first; then the events of the launch, the two accessor notifications
    // (signalled from the start) and the library applets.
    std::shared_ptr<kernel::EventState> events[kAppletEventCount];
    uint8_t operation_mode = 0;   // 1 docked, 0 handheld
    uint8_t performance_mode = 0; // follows the operation mode
    uint32_t focus_handling = 0;
    uint8_t out_of_focus_suspend = 0;
    uint32_t screenshot_permission = 0;
    uint64_t focus_state = 0;
    uint8_t exit_locked = 0;
};

// Empties the queue, makes the five event states (clear, clear, set, set, clear), sets both
// mode bytes to 1 and every later field to its start value.
void construct_applet_shared_state(AppletSharedState& state);
// construct_applet_shared_state, then the title's docked flag as the operation mode, then the
// message 15 queued with the message event signalled.
void init_applet_state(AppletSharedState& state);
// The process-wide state, made and initialised on first use (thread-safe, once).
AppletSharedState& ensure_applet_state();

// The event GetEventHandle hands out; signalled while messages wait.
std::shared_ptr<kernel::EventState> applet_message_event();
// 1 docked, 0 handheld, read under the state's mutex.
uint8_t operation_mode();

// Queues a message and signals the message event.
void push_applet_message(uint32_t message);
// Takes the oldest message; false when none waits. The event is cleared once the queue is
// empty, so a guest waiting on it does not wake again for nothing.
bool pop_applet_message(uint32_t& message);

} // namespace zelk::services
