/*
 * Builds the tree of applet interfaces a guest walks: command 0 of a port gives an application
 * proxy, whose commands give the controllers, the applet creator and the application functions.
 * One setup function fills the command table of each main interface. The operation mode, the
 * messages and the shared events live behind ensure_applet_state(), so separate interface objects
 * see the same values. Launch data and created storages are handed over as AmStorage objects.
 */
#include "services/am/applet_service.h"

#include "guest/title_info.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/am/am_commands.h"
#include "services/am/am_registrar.h"
#include "services/am/am_storage.h"
#include "services/am/applet_state.h"
#include "services/am/swkbd_applet.h"

namespace zelk::services {

namespace {

// The index has to lie in 0 to kAppletEventCount - 1. The event pointer is copied under the lock,
// which is dropped before the handle is made, so this call doesn't enter the handle table with the
// applet mutex held.
uint32_t push_applet_event(int index, ipc::Response& out) {
    AppletSharedState& state = ensure_applet_state();
    std::shared_ptr<kernel::EventState> event;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        event = state.events[index];
    }
    const uint32_t handle = kernel::new_event_handle(event);
    // Handle 0 means none was made; failing here keeps it out of the response.
    if (!handle) return 0xD201;
    out.copy_handles.push_back(handle);
    return 0;
}

// Passes no setup, so the guest gets an object it can hold but for which no commands are
// registered here.
ipc::ServicePtr make_empty(const char* name) {
    return ipc::make_service(name, {});
}

void setup_common_state_getter(ipc::Service& s) {
    s.add(0, "GetEventHandle",
          [](ipc::Request&, ipc::Response& out) { return push_applet_event(kAppletMessageEvent, out); });
    // Turns an empty queue into a result code. A guest can wait on the event from command 0 and
    // then call this until it answers 0x680; by then the pop has cleared the event.
    s.add(1, "ReceiveMessage", [](ipc::Request&, ipc::Response& out) {
        uint32_t message = 0;
        if (!pop_applet_message(message)) return kAmResultNoMessages;
        out.push_u32(message);
        return 0u;
    });
    s.add(5, "GetOperationMode", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(operation_mode());
        return 0u;
    });
    // Answers from the operation mode, widened to a u32, so docked is 1 and handheld 0 in both
    // commands.
    s.add(6, "GetPerformanceMode", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(operation_mode());
        return 0u;
    });
    s.add(8, "GetBootMode", ipc::ignored("GetBootMode", 1));
    s.add(9, "GetCurrentFocusState", [](ipc::Request&, ipc::Response& out) {
        out.push_u8(1); // in focus
        return 0u;
    });
    s.add(60, "GetDefaultDisplayResolution", [](ipc::Request&, ipc::Response& out) {
        // The mode is read once, so width and height belong together even if it changes between
        // the two pushes.
        const bool docked = operation_mode() != 0;
        out.push_u32(docked ? 1920 : 1280);
        out.push_u32(docked ? 1080 : 720);
        return 0u;
    });
    s.add(61, "GetDefaultDisplayResolutionChangeEvent",
          [](ipc::Request&, ipc::Response& out) { return push_applet_event(1, out); });
}

void setup_self_controller(ipc::Service& s) {
    struct Ignored {
        uint32_t id;
        const char* name;
        size_t n;
    };
    // The last column goes straight to ipc::ignored and is 0 except in the Create and Get rows.
    // Command 9 stays out of the table because it has to return an event handle.
    static constexpr Ignored kIgnored[] = {
        {1, "LockExit", 0},
        {2, "UnlockExit", 0},
        {10, "SetScreenShotPermission", 0},
        {11, "SetOperationModeChangedNotification", 0},
        {12, "SetPerformanceModeChangedNotification", 0},
        {13, "SetFocusHandlingMode", 0},
        {14, "SetRestartMessageEnabled", 0},
        {16, "SetOutOfFocusSuspendingEnabled", 0},
        {19, "SetAlbumImageOrientation", 0},
        {40, "CreateManagedDisplayLayer", 8},
        {50, "SetHandlesRequestToDisplay", 0},
        {62, "SetIdleTimeDetectionExtension", 0},
        {63, "GetIdleTimeDetectionExtension", 4},
    };
    for (const Ignored& c : kIgnored)
        s.add(c.id, c.name, ipc::ignored(c.name, c.n));
    // Event 2 is created signalled, so a guest that waits on it before launching an applet isn't
    // held up.
    s.add(9, "GetLibraryAppletLaunchableEvent",
          [](ipc::Request&, ipc::Response& out) { return push_applet_event(2, out); });
}

void setup_window_controller(ipc::Service& s) {
    s.add(1, "GetAppletResourceUserId", [](ipc::Request&, ipc::Response& out) {
        out.push_u64(0x51); // the application's own process id
        return 0u;
    });
    s.add(10, "AcquireForegroundRights", ipc::ignored("AcquireForegroundRights", 0));
}

void setup_library_applet_creator(ipc::Service& s) {
    s.add(0, "CreateLibraryApplet", [](ipc::Request& in, ipc::Response& out) {
        out.push_object(make_library_applet_accessor(in.read<uint32_t>(0)));
        return 0u;
    });
    s.add(10, "CreateStorage", [](ipc::Request& in, ipc::Response& out) {
        const uint64_t size = in.read<uint64_t>(0);
        // The size comes from the guest, so it is capped before the allocation: exactly 64 MiB
        // passes, one byte more is refused.
        if (size > (64u << 20)) return kAmResultOutOfBounds;
        out.push_object(make_am_storage(make_am_buffer(std::vector<uint8_t>(size_t(size), 0))));
        return 0u;
    });
}

void setup_application_functions(ipc::Service& s) {
    // Answers only kind 2, the preselected user. Nothing is consumed, whatever the name suggests:
    // each call builds a new storage with the launch parameter, so a second call succeeds too.
    s.add(1, "PopLaunchParameter", [](ipc::Request& in, ipc::Response& out) {
        if (in.read<uint32_t>(0) != kLaunchParameterKindPreselectedUser) return kAmResultNoLaunchParameter;
        out.push_object(make_am_storage(make_am_buffer(user_launch_parameter(title_info()))));
        return 0u;
    });
    s.add(20, "EnsureSaveData", ipc::ignored("EnsureSaveData", 8));
    s.add(21, "GetDesiredLanguage", get_desired_language);
    s.add(22, "SetTerminateResult", ipc::ignored("SetTerminateResult", 0));
    s.add(23, "GetDisplayVersion", get_display_version);
    s.add(40, "NotifyRunning", ipc::ignored("NotifyRunning", 1));
    s.add(50, "GetPseudoDeviceId", ipc::ignored("GetPseudoDeviceId", 16));
    s.add(66, "InitializeGamePlayRecording", ipc::ignored("InitializeGamePlayRecording", 0));
    s.add(67, "SetGamePlayRecordingState", ipc::ignored("SetGamePlayRecordingState", 0));
    // Makes a new, clear event on each call, apart from the shared applet events. No reference is
    // kept here, so the event is reachable only through what the handle refers to.
    s.add(130, "GetGpuErrorDetectedSystemEvent", [](ipc::Request&, ipc::Response& out) {
        out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
        return 0u;
    });
}

void setup_application_proxy(ipc::Service& s) {
    s.add(0, "GetCommonStateGetter", ipc::returns_object(make_common_state_getter));
    s.add(1, "GetSelfController", ipc::returns_object(make_self_controller));
    s.add(2, "GetWindowController", ipc::returns_object(make_window_controller));
    s.add(3, "GetAudioController",
          ipc::returns_object([] { return make_empty("nn::am::service::IAudioController"); }));
    s.add(4, "GetDisplayController",
          ipc::returns_object([] { return make_empty("nn::am::service::IDisplayController"); }));
    s.add(11, "GetLibraryAppletCreator", ipc::returns_object(make_library_applet_creator));
    s.add(20, "GetApplicationFunctions", ipc::returns_object(make_application_functions));
    // Games ask for it and only keep it: every command answers with the stub result.
    s.add(40, "GetPerformanceFunctions", ipc::returns_object([]() -> ipc::ServicePtr {
              return std::make_shared<ipc::StubService>("nn::am::service::IPerformanceFunctions");
          }));
    s.add(1000, "GetDebugFunctions",
          ipc::returns_object([] { return make_empty("nn::am::service::IDebugFunctions"); }));
}

} // namespace

ipc::ServicePtr make_application_proxy() {
    return ipc::make_service("nn::am::service::IApplicationProxy", setup_application_proxy);
}
ipc::ServicePtr make_common_state_getter() {
    return ipc::make_service("nn::am::service::ICommonStateGetter", setup_common_state_getter);
}
ipc::ServicePtr make_self_controller() {
    return ipc::make_service("nn::am::service::ISelfController", setup_self_controller);
}
ipc::ServicePtr make_window_controller() {
    return ipc::make_service("nn::am::service::IWindowController", setup_window_controller);
}
ipc::ServicePtr make_library_applet_creator() {
    return ipc::make_service("nn::am::service::ILibraryAppletCreator", setup_library_applet_creator);
}
ipc::ServicePtr make_application_functions() {
    return ipc::make_service("nn::am::service::IApplicationFunctions", setup_application_functions);
}

// The flag changes just the name of command 0; both ports lead to the same kind of application
// proxy. Capturing it by value keeps the setup independent of this call's parameters.
ipc::ServicePtr make_applet_service(const std::string& port, bool library_applets) {
    return ipc::make_service(port, [library_applets](ipc::Service& s) {
        s.add(0, library_applets ? "OpenSystemApplicationProxy" : "OpenApplicationProxy",
              ipc::returns_object(make_application_proxy));
    });
}

} // namespace zelk::services
