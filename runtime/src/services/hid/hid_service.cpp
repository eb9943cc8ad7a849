// The hid command table. Scalar arguments come from fixed offsets of the payload (missing bytes
// read as 0); guest buffers are read only when their whole range is mapped (else they count as
// empty). Every handler that touches the hid state holds the hid lock; vibration values are
// routed after it is released.
#include "services/hid/hid_service.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/memory_regions.h"
#include "hid/input_source.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/hid/hid_nmouse.h"
#include "services/hid/hid_shared_memory.h"
#include "services/hid/hid_state.h"
#include "services/hid/hid_vibration.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zelk::hid {
namespace {

using ipc::Request;
using ipc::Response;

// The counter is allocated once and never freed, so an AppletResource destroyed late in process
// exit can still use it.
GaugeCounter& applet_resource_gauge() {
    static auto* g = new GaugeCounter("hid.applet_resources");
    return *g;
}

// Runs f on the hid state with its lock held and returns f's result by value, so replies can be
// built after the lock is gone. The mutex is not recursive: f must not call locked or
// hid_shared_memory, which would lock it a second time.
template <typename F> auto locked(F&& f) {
    HidState& s = hid_state();
    std::lock_guard<std::mutex> lock(s.lock);
    return f(s);
}

bool byte0(const Request& r) {
    return r.read<uint8_t>(0) != 0;
}

// The bytes of input buffer n when its whole range is mapped; else empty.
std::vector<uint8_t> read_in_buffer(const Request& r, size_t n) {
    ipc::IpcBuffer b = r.in_buffer(n);
    if (b.address == 0 || b.size == 0 || !mem::guest_range_mapped(b.address, b.size)) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(b.address);
    // Guest addresses are used directly as host pointers. The bytes are copied out, so callers
    // parse a snapshot that the guest can no longer alter.
    return {p, p + b.size};
}

struct Sent {
    uint32_t handle;
    VibrationValue value;
};

// Handles from buffer 0, values from buffer 1: min(handles, values, 16) pairs.
std::vector<Sent> read_vibration_pairs(const Request& r) {
    std::vector<uint8_t> handles = read_in_buffer(r, 0), values = read_in_buffer(r, 1);
    // Leftover bytes are dropped: 14 bytes of handles and 64 of values give 3 and 4 whole items,
    // hence 3 pairs. An unmapped or empty buffer on either side gives none.
    const size_t n = std::min<size_t>({handles.size() / 4, values.size() / 16, 16});
    std::vector<Sent> out(n);
    for (size_t i = 0; i < n; ++i) {
        // The byte vectors hold no real uint32_t or VibrationValue objects to read through a cast
        // pointer, hence memcpy.
        std::memcpy(&out[i].handle, handles.data() + 4 * i, 4);
        std::memcpy(&out[i].value, values.data() + 16 * i, 16);
    }
    return out;
}

// Records the last value sent to each handle for GetActualVibrationValue. The batch goes in under
// one lock, and when a handle appears twice the later pair wins.
void store_pairs(const std::vector<Sent>& sent) {
    locked([&](HidState& s) {
        for (const Sent& v : sent)
            s.vibration_values[v.handle] = v.value;
        return 0;
    });
}

// A flag of the hid state: set from byte 0, or set to a fixed value.
ipc::CommandHandler set_flag(bool HidState::*flag) {
    return [flag](Request& r, Response&) {
        return locked([&](HidState& s) {
            s.*flag = byte0(r);
            return 0u;
        });
    };
}
ipc::CommandHandler set_flag_to(bool HidState::*flag, bool value) {
    return [flag, value](Request&, Response&) {
        return locked([&](HidState& s) {
            s.*flag = value;
            return 0u;
        });
    };
}
ipc::CommandHandler get_flag(bool HidState::*flag) {
    return [flag](Request&, Response& out) {
        out.push_u8(locked([&](HidState& s) { return s.*flag; }) ? 1 : 0);
        return 0u;
    };
}
// offset is where the value starts in the payload: 8 for the hold type and the handheld activation
// mode, 0 for the communication mode. get_u64 reads the same field back.
ipc::CommandHandler set_u64(uint64_t HidState::*field, size_t offset) {
    return [field, offset](Request& r, Response&) {
        return locked([&](HidState& s) {
            s.*field = r.read<uint64_t>(offset);
            return 0u;
        });
    };
}
ipc::CommandHandler get_u64(uint64_t HidState::*field) {
    return [field](Request&, Response& out) {
        out.push_u64(locked([&](HidState& s) { return s.*field; }));
        return 0u;
    };
}

// SetNpadJoyAssignmentMode*: one header word of the npad entry.
void write_assignment_mode(const Request& r, uint32_t mode) {
    const int p = npad_position(r.read<uint32_t>(0));
    if (p < 0) return;
    // The block is created here if needed; if that fails, the write is skipped. The guest may read
    // this word at the same moment, hence the atomic store. update_npad_header writes the same
    // word from the pad's style, so a later header write replaces this mode.
    locked([&](HidState& s) {
        if (ensure_hid_shared_memory(s))
            std::atomic_ref<uint32_t>(
                *reinterpret_cast<uint32_t*>(
                    npad_entry(reinterpret_cast<uint8_t*>(s.shared_memory->address), p) +
                    kNpadAssignmentMode))
                .store(mode, std::memory_order_relaxed);
        return 0;
    });
}

constexpr uint64_t kLedPatterns[8] = {0x1, 0x3, 0x7, 0xF, 0x9, 0x5, 0xD, 0x6};

// Answers from the handle alone, without the hid state. Its low byte is the device type, the next
// the npad id, the third the index: 0x00010203 is type 3, npad 2, index 1, which yields kind 1 and
// position 2.
uint32_t get_vibration_device_info(Request& r, Response& out) {
    const uint32_t h = r.read<uint32_t>(0);
    const uint32_t npad = h >> 8 & 0xFF, index = h >> 16 & 0xFF, type = h & 0xFF;
    // The mask keeps the top five bits of the npad byte, so it is nonzero exactly when npad is 8
    // or more. Ids 0 to 7 pass at once; above them just the two special ids do.
    if ((h & 0xF800) != 0 && npad != kNpadHandheld && npad != kNpadOther) return kResultUnknownNpad;
    if (index > 1) return kResultBadVibrationDevice;
    uint32_t kind = 0, position = 0;
    // Kind and position stay 0 for a type not listed here, and the command still succeeds.
    // Position tells the two devices of a pair apart: index 0 gives 1, index 1 gives 2. Type 8
    // reports position 0 for either index.
    if ((type >= 3 && type <= 7) || type == 0x20 || type == 0x21) {
        kind = 1;
        position = index + 1;
    } else if (type == 8) {
        kind = 2;
    }
    out.push_u32(kind);
    out.push_u32(position);
    return 0;
}

// One table row for a command without a handler of its own. size is passed to ipc::ignore_cmd, and
// in kIgnored it is nonzero just in the Get and Is rows; zero_handle_cmd takes only the id and
// name.
struct Placeholder {
    uint32_t id;
    const char* name;
    uint8_t size;
};
// No id here is also registered by the activation, npad or vibration functions below; a command
// that gains a real handler there should lose its row.
constexpr Placeholder kIgnored[] = {
    {55, "GetXpadIds", 8},
    {59, "GetJoyXpadIds", 8},
    {71, "GetSixAxisSensorFusionParameters", 8},
    {74, "GetAccelerometerParameters", 8},
    {208, "GetActualVibrationGcErmCommand", 8},
    {77, "GetAccelerometerPlayMode", 4},
    {80, "GetGyroscopeZeroDriftMode", 4},
    {309, "GetSevenSixAxisSensorFusionStrength", 4},
    {83, "IsFirmwareUpdateAvailableForSixAxisSensor", 1},
    {1003, "IsFirmwareUpdateNeededForNotification", 1},
    {400, "IsUsbFullKeyControllerEnabled", 1},
    {32, "SendKeyboardLockKeyEvent", 0},
    {51, "ActivateXpad", 0},
    {56, "ActivateJoyXpad", 0},
    {60, "ActivateSixAxisSensor", 0},
    {61, "DeactivateSixAxisSensor", 0},
    {63, "ActivateJoySixAxisSensor", 0},
    {64, "DeactivateJoySixAxisSensor", 0},
    {66, "StartSixAxisSensor", 0},
    {67, "StopSixAxisSensor", 0},
    {70, "SetSixAxisSensorFusionParameters", 0},
    {72, "ResetSixAxisSensorFusionParameters", 0},
    {73, "SetAccelerometerParameters", 0},
    {75, "ResetAccelerometerParameters", 0},
    {76, "SetAccelerometerPlayMode", 0},
    {78, "ResetAccelerometerPlayMode", 0},
    {79, "SetGyroscopeZeroDriftMode", 0},
    {81, "ResetGyroscopeZeroDriftMode", 0},
    {91, "ActivateGesture", 0},
    {107, "DisconnectNpad", 0},
    {125, "MergeSingleJoyAsDualJoy", 0},
    {126, "StartLrAssignmentMode", 0},
    {127, "StopLrAssignmentMode", 0},
    {130, "SwapNpadAssignment", 0},
    {134, "SetNpadAnalogStickUseCenterClamp", 0},
    {207, "SendVibrationGcErmCommand", 0},
    {209, "BeginPermitVibrationSession", 0},
    {210, "EndPermitVibrationSession", 0},
    {212, "SendVibrationValueInBool", 0},
    {300, "ActivateConsoleSixAxisSensor", 0},
    {301, "StartConsoleSixAxisSensor", 0},
    {302, "StopConsoleSixAxisSensor", 0},
    {303, "ActivateSevenSixAxisSensor", 0},
    {304, "StartSevenSixAxisSensor", 0},
    {305, "StopSevenSixAxisSensor", 0},
    {306, "InitializeSevenSixAxisSensor", 0},
    {307, "FinalizeSevenSixAxisSensor", 0},
    {308, "SetSevenSixAxisSensorFusionStrength", 0},
    {310, "ResetSevenSixAxisSensorTimestamp", 0},
    {1002, "SetTouchScreenConfiguration", 0},
    {1004, "SetTouchScreenResolution", 0},
};
constexpr Placeholder kZeroHandles[] = {
    {40, "AcquireXpadIdEventHandle", 0},
    {58, "GetJoyXpadLifoHandle", 0},
    {62, "GetSixAxisSensorLifoHandle", 0},
    {65, "GetJoySixAxisSensorLifoHandle", 0},
};

void zero_handle_cmd(ipc::Service& s, uint32_t id, const char* name) {
    // The lambda keeps the bare name pointer, so name must outlive the service; the string
    // literals of kZeroHandles do.
    s.add(id, name, [name](Request&, Response& out) {
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "hid", "%s: stubbed, returns handle 0", name);
        out.copy_handles.push_back(0);
        return 0u;
    });
}

void add_activation_commands(ipc::Service& s) {
    s.add(1, "ActivateDebugPad", set_flag_to(&HidState::debug_pad_active, true));
    s.add(11, "ActivateTouchScreen", set_flag_to(&HidState::touch_active, true));
    s.add(21, "ActivateMouse", set_flag_to(&HidState::mouse_active, true));
    s.add(31, "ActivateKeyboard", set_flag_to(&HidState::keyboard_active, true));
    s.add(68, "IsSixAxisSensorFusionEnabled", get_flag(&HidState::sixaxis_fusion_enabled));
    s.add(69, "EnableSixAxisSensorFusion", set_flag(&HidState::sixaxis_fusion_enabled));
    s.add(82, "IsSixAxisSensorAtRest", [](Request& r, Response& out) {
        const int pad = pad_index_of_npad(r.read<uint32_t>(0) >> 8 & 0xFF);
        // An npad without a pad index counts as at rest. For the others the answer comes from a
        // fresh read_input, outside the hid lock.
        uint8_t at_rest = 1;
        if (pad >= 0) {
            InputState input;
            read_input(input);
            at_rest = input.pads[pad].at_rest;
        }
        out.push_u8(at_rest);
        return 0u;
    });
    s.add(103, "ActivateNpad", set_flag_to(&HidState::npad_active, true));
    s.add(104, "DeactivateNpad", set_flag_to(&HidState::npad_active, false));
    // Nothing in the request is read: this sets the same flag as ActivateNpad, and DeactivateNpad
    // clears it for both.
    s.add(109, "ActivateNpadWithRevision", set_flag_to(&HidState::npad_active, true));
    s.add(131, "IsUnintendedHomeButtonInputProtectionEnabled", get_flag(&HidState::home_protection_enabled));
    s.add(132, "EnableUnintendedHomeButtonInputProtection", set_flag(&HidState::home_protection_enabled));
    s.add(204, "PermitVibration", set_flag(&HidState::vibration_permitted));
    s.add(205, "IsVibrationPermitted", get_flag(&HidState::vibration_permitted));
}

void add_npad_commands(ipc::Service& s) {
    s.add(100, "SetSupportedNpadStyleSet", [](Request& r, Response&) {
        return locked([&](HidState& st) {
            st.supported_styles = r.read<uint32_t>(0);
            return 0u;
        });
    });
    s.add(101, "GetSupportedNpadStyleSet", [](Request&, Response& out) {
        out.push_u32(locked([](HidState& st) { return st.supported_styles; }));
        return 0u;
    });
    s.add(102, "SetSupportedNpadIdType", [](Request& r, Response&) {
        std::vector<uint8_t> list = read_in_buffer(r, 0);
        // One bit per npad position. The ids 0, 1 and kNpadHandheld sit at positions 0, 1 and 8,
        // so they give 0x103. Unknown ids add no bit, and an empty or unmapped list leaves 0.
        uint32_t allowed = 0;
        for (size_t i = 0; i < std::min<size_t>(list.size() / 4, 10); ++i) {
            uint32_t id;
            std::memcpy(&id, list.data() + 4 * i, 4);
            if (int p = npad_position(id); p >= 0) allowed |= 1u << p;
        }
        return locked([&](HidState& st) {
            st.supported_npads = allowed;
            return 0u;
        });
    });
    s.add(106, "AcquireNpadStyleSetUpdateEventHandle", [](Request& r, Response& out) {
        const int p = npad_position(r.read<uint32_t>(0));
        if (p < 0) return kResultUnknownNpad;
        auto event = locked([&](HidState& st) { return st.style_events[p]; });
        const uint32_t handle = kernel::new_event_handle(event);
        if (handle == 0) return kResultHandleTableFull;
        // Signalled on acquisition, so a guest that waits on the handle need not depend on a later
        // style change. A full handle table returns earlier and leaves the event as it was.
        kernel::signal_event_state(event);
        out.copy_handles.push_back(handle);
        return 0u;
    });
    s.add(108, "GetPlayerLedPattern", [](Request& r, Response& out) {
        const uint32_t id = r.read<uint32_t>(0);
        if (id < 8)
            out.push_u64(kLedPatterns[id]);
        else if (id == kNpadOther || id == kNpadHandheld)
            out.push_u64(0);
        else
            return kResultUnknownNpad;
        return 0u;
    });
    s.add(120, "SetNpadJoyHoldType", set_u64(&HidState::joy_hold_type, 8));
    s.add(121, "GetNpadJoyHoldType", get_u64(&HidState::joy_hold_type));
    // Builds a handler for a fixed mode: 1 is single, 0 is dual. Arguments other than the npad id
    // are ignored, and an unknown id changes nothing yet still reports success.
    const auto assignment = [](uint32_t mode) {
        return [mode](Request& r, Response&) {
            write_assignment_mode(r, mode);
            return 0u;
        };
    };
    s.add(122, "SetNpadJoyAssignmentModeSingleByDefault", assignment(1));
    s.add(123, "SetNpadJoyAssignmentModeSingle", assignment(1));
    s.add(124, "SetNpadJoyAssignmentModeDual", assignment(0));
    s.add(128, "SetNpadHandheldActivationMode", set_u64(&HidState::handheld_activation_mode, 8));
    s.add(129, "GetNpadHandheldActivationMode", get_u64(&HidState::handheld_activation_mode));
    s.add(133, "SetNpadJoyAssignmentModeSingleWithDestination", [](Request& r, Response& out) {
        write_assignment_mode(r, 1);
        out.push_zeros(8); // not reassigned, no destination
        return 0u;
    });
    s.add(1000, "SetNpadCommunicationMode", set_u64(&HidState::communication_mode, 0));
    s.add(1001, "GetNpadCommunicationMode", get_u64(&HidState::communication_mode));
}

void add_vibration_commands(ipc::Service& s) {
    s.add(200, "GetVibrationDeviceInfo", get_vibration_device_info);
    s.add(201, "SendVibrationValue", [](Request& r, Response&) {
        Sent v{r.read<uint32_t>(0), {}};
        // The handle sits at 0 and the value's four 32-bit words at 4, 8, 12 and 16. They are
        // copied as bit patterns, so no number conversion touches them.
        const uint32_t words[4] = {r.read<uint32_t>(4), r.read<uint32_t>(8), r.read<uint32_t>(12),
                                   r.read<uint32_t>(16)};
        std::memcpy(&v.value, words, 16);
        store_pairs({v});
        route_vibration_value(v.handle, v.value);
        return 0u;
    });
    s.add(202, "GetActualVibrationValue", [](Request& r, Response& out) {
        const uint32_t h = r.read<uint32_t>(0);
        // A handle that was never sent a value is not added to the map; the reply then holds a
        // value-initialized VibrationValue.
        VibrationValue v = locked([&](HidState& st) {
            auto it = st.vibration_values.find(h);
            return it == st.vibration_values.end() ? VibrationValue{} : it->second;
        });
        out.push_bytes(&v, sizeof v);
        return 0u;
    });
    s.add(203, "CreateActiveVibrationDeviceList", ipc::returns_object(make_vibration_list));
    s.add(206, "SendVibrationValues", [](Request& r, Response&) {
        std::vector<Sent> sent = read_vibration_pairs(r);
        store_pairs(sent);
        for (const Sent& v : sent)
            route_vibration_value(v.handle, v.value);
        return 0u;
    });
    s.add(211, "IsVibrationDeviceMounted", [](Request& r, Response& out) {
        const int p = npad_position(r.read<uint32_t>(0) >> 8 & 0xFF);
        // An unknown npad answers 0 without taking the lock, since the && stops first; this also
        // keeps -1 from indexing present.
        out.push_u8(p >= 0 && locked([&](HidState& st) { return st.present[p]; }) ? 1 : 0);
        return 0u;
    });
    s.add(214, "SendVibrationValues2", [](Request& r, Response&) {
        std::vector<Sent> sent = read_vibration_pairs(r);
        // Storing the values and testing the log flag share one lock hold, so of two simultaneous
        // callers just one logs. An empty batch does not use up the message, which also guarantees
        // that sent[0] exists when it is written.
        const bool first = locked([&](HidState& st) {
            for (const Sent& v : sent)
                st.vibration_values[v.handle] = v.value;
            const bool log = !sent.empty() && !st.values2_logged;
            if (log) st.values2_logged = true;
            return log;
        });
        if (first)
            log_message(LOG_INFO, "hid",
                        "SendVibrationValues2 (214): %u values, first handle %x, routed to the pad rumble",
                        static_cast<unsigned>(sent.size()), sent[0].handle);
        for (const Sent& v : sent)
            route_vibration_value(v.handle, v.value);
        return 0u;
    });
}

} // namespace

AppletResource::AppletResource() : ipc::Service("nn::hid::IAppletResource") {
    hid_state().applet_resources.fetch_add(1);
    applet_resource_gauge().add(1);
    add(0, "GetSharedMemoryHandle", [](Request&, Response& out) {
        // The shared_ptr copy keeps the block alive after the lock is released, even if the state
        // replaces its own block before the handle is made.
        std::shared_ptr<kernel::KSharedMemory> memory =
            locked([](HidState& st) { return ensure_hid_shared_memory(st) ? st.shared_memory : nullptr; });
        if (!memory) return kResultNoSharedMemory;
        const uint32_t handle = ipc::make_handle(memory);
        if (handle == 0) return kResultHandleTableFull;
        out.copy_handles.push_back(handle);
        return 0u;
    });
}

// Only the counts change: the update thread is not stopped here and the shared memory is not
// freed.
AppletResource::~AppletResource() {
    hid_state().applet_resources.fetch_sub(1);
    applet_resource_gauge().sub(1);
}

ipc::ServicePtr make_vibration_list() {
    return ipc::make_service("nn::hid::IActiveVibrationDeviceList", [](ipc::Service& s) {
        s.add(0, "ActivateVibrationDevice", ipc::ignore_cmd("ActivateVibrationDevice", 0));
    });
}

void setup_hid(ipc::Service& s) {
    s.add(0, "CreateAppletResource", [](Request&, Response& out) {
        // The update thread is requested on each CreateAppletResource call, with the hid lock held
        // and before the object exists. The lock is released before AppletResource is built.
        locked([](HidState& st) {
            start_hid_update_thread(st);
            return 0;
        });
        out.push_object(std::make_shared<AppletResource>());
        log_message(LOG_INFO, "hid", "CreateAppletResource");
        return 0u;
    });
    add_activation_commands(s);
    add_npad_commands(s);
    add_vibration_commands(s);
    add_nmouse_commands(s);
    for (const Placeholder& p : kIgnored)
        s.add(p.id, p.name, ipc::ignore_cmd(p.name, p.size));
    for (const Placeholder& p : kZeroHandles)
        zero_handle_cmd(s, p.id, p.name);
}

} // namespace zelk::hid
