// "nn::audio::detail::IAudioDevice": a fixed model of the console's output devices, their
// volumes (kept, not applied) and device events nothing signals.
#include "services/audio/audio_registrar.h"
#include "services/audio/audio_service_state.h"

#include "core/config.h"
#include "guest/memory_regions.h"
#include "guest/title_info.h"
#include "kernel/handle_table.h"
#include "services/misc/guest_buffer.h"

#include <cstring>
#include <map>
#include <string>

namespace zelk::services {
namespace {

// Names travel as fixed records of this many bytes, both in the lists written and in the single
// name read.
constexpr size_t kNameField = 256;
// The order matters: a position here is also the device's slot in AudioServiceState::volumes, so
// the two arrays must keep the same length and order.
constexpr const char* kDeviceNames[] = {"AudioStereoJackOutput", "AudioBuiltInSpeakerOutput", "AudioTvOutput",
                                        "AudioUsbDeviceOutput"};
// Left out of the name lists, yet its volume can still be set and read by name.
constexpr int kUnlistedDevice = 3;

// Exact, case-sensitive match; -1 tells the volume commands that the name has no slot.
int device_name_index(const std::string& name) {
    for (int i = 0; i < 4; ++i)
        if (name == kDeviceNames[i]) return i;
    return -1;
}

// Reads at most one record from the guest's first input buffer. An absent, empty or unmapped
// buffer gives an empty string, which matches no device.
std::string name_from(const ipc::Request& q) {
    const ipc::IpcBuffer in = q.in_buffer(0);
    const uint64_t n = in.size < kNameField ? in.size : kNameField;
    if (!in.address || !n || !mem::guest_range_mapped(in.address, n)) return "";
    const char* text = reinterpret_cast<const char*>(in.address);
    // The guest's name may fill the field without a terminating zero, so the length search is
    // bounded by n.
    return std::string(text, strnlen(text, size_t(n)));
}

// Writes the whole record, so the bytes after the name are zero rather than leftovers; copying at
// most 255 characters keeps the last byte as terminator.
void write_name_field(const ipc::IpcBuffer& out, size_t entry, const char* name) {
    char field[kNameField] = {};
    std::strncpy(field, name, kNameField - 1);
    write_guest_buffer(out, field, kNameField, entry * kNameField);
}

uint32_t list_names(ipc::Request& q, ipc::Response& r) {
    const ipc::IpcBuffer out = q.out_buffer(0);
    // Whole records that fit: a 600-byte buffer gives 600 / 256 = 2, so the jack and the speaker
    // are listed and the TV is dropped. A buffer below 256 bytes gives 0.
    const uint64_t capacity = out.address && out.size >= kNameField ? out.size / kNameField : 0;
    uint32_t written = 0;
    if (capacity && mem::guest_range_mapped(out.address, capacity * kNameField))
        for (int i = 0; i < 4 && written < capacity; ++i) {
            // Skipped before written is advanced, so the records in the guest's buffer stay
            // contiguous.
            if (i == kUnlistedDevice) continue;
            write_name_field(out, written++, kDeviceNames[i]);
        }
    // The count of records really written, 0 when the buffer was unusable; the command succeeds
    // either way.
    r.push_u32(written);
    return 0;
}

uint32_t set_volume(ipc::Request& q, ipc::Response&) {
    const int index = device_name_index(name_from(q));
    // An unknown name is accepted and ignored, so the game sees success without any slot changing.
    if (index < 0) return 0;
    AudioServiceState& st = audio_service_state();
    std::lock_guard<std::mutex> lock(st.audio_service_lock);
    st.volumes[index] = q.read<float>(0, 0.0f);
    return 0;
}

uint32_t get_volume(ipc::Request& q, ipc::Response& r) {
    const int index = device_name_index(name_from(q));
    // Stays the answer for an unknown name; a known device starts at 1.0 until the game sets it.
    float v = 0.0f;
    if (index >= 0) {
        AudioServiceState& st = audio_service_state();
        std::lock_guard<std::mutex> lock(st.audio_service_lock);
        v = st.volumes[index];
    }
    r.push(v);
    return 0;
}

// Follows the docked setting alone, not the volumes or the host's device. Without room for one
// full record nothing is written and the command still succeeds.
uint32_t active_name(ipc::Request& q, ipc::Response&) {
    const ipc::IpcBuffer out = q.out_buffer(0);
    if (out.address && out.size >= kNameField && mem::guest_range_mapped(out.address, kNameField))
        write_name_field(out, 0, title_info().docked ? "AudioTvOutput" : "AudioBuiltInSpeakerOutput");
    return 0;
}

// Builds the handler for one slot of device_events: 0 system, 1 input, 2 output. The event is made
// on the first query and kept in the process-wide state, so later queries, from other IAudioDevice
// objects too, get a handle to the same event.
ipc::CommandHandler device_event(int kind) {
    return [kind](ipc::Request&, ipc::Response& r) {
        AudioServiceState& st = audio_service_state();
        std::lock_guard<std::mutex> lock(st.audio_service_lock);
        if (!st.device_events[kind]) st.device_events[kind] = ipc::make_service_event(false);
        r.copy_handles.push_back(kernel::new_event_handle(st.device_events[kind]->state));
        return 0u;
    };
}

// Events by device id, one map per IAudioDevice object. Input and output ids share the map, kept
// apart by the flip value; access goes under audio_service_lock.
struct Notifications {
    std::map<uint64_t, std::shared_ptr<ipc::ServiceEvent>> events;
};

ipc::CommandHandler acquire(std::shared_ptr<Notifications> n, uint64_t flip) {
    return [n, flip](ipc::Request& q, ipc::Response& r) {
        // For id 5 the input side uses key 0x8000000000000005 and the output side 5, so the two do
        // not collide while ids leave the top bit clear.
        const uint64_t key = q.read<uint64_t>(0, 0) ^ flip;
        std::lock_guard<std::mutex> lock(audio_service_state().audio_service_lock);
        auto& e = n->events[key];
        // Acquiring the same id again returns another handle to the existing event.
        if (!e) e = ipc::make_service_event(false);
        r.copy_handles.push_back(kernel::new_event_handle(e->state));
        return 0u;
    };
}

ipc::CommandHandler release(std::shared_ptr<Notifications> n, uint64_t flip) {
    return [n, flip](ipc::Request& q, ipc::Response&) {
        std::lock_guard<std::mutex> lock(audio_service_state().audio_service_lock);
        // Must use the same flip as the matching acquire, or it would miss the entry. Releasing an
        // id that was not acquired does nothing.
        n->events.erase(q.read<uint64_t>(0, 0) ^ flip);
        return 0u;
    };
}

} // namespace

ipc::ServicePtr make_audio_device(uint32_t) {
    return ipc::make_service("nn::audio::detail::IAudioDevice", [](ipc::Service& s) {
        auto notifications = std::make_shared<Notifications>();
        // Shared by the two auto-tune handlers below, so the getter returns what the setter
        // stored; it belongs to this object, not to the process.
        auto auto_tune = std::make_shared<uint8_t>(0);
        constexpr uint64_t kInputFlip = 0x8000000000000000ull;
        s.add(0, "ListAudioDeviceName", list_names);
        s.add(1, "SetAudioDeviceOutputVolume", set_volume);
        s.add(2, "GetAudioDeviceOutputVolume", get_volume);
        s.add(3, "GetActiveAudioDeviceName", active_name);
        s.add(4, "QueryAudioDeviceSystemEvent", device_event(0));
        s.add(5, "GetActiveChannelCount", [](ipc::Request&, ipc::Response& r) {
            // Any configured value other than 6 counts as stereo, the same rule
            // audio_renderer_manager uses for its driver, so both report one layout.
            r.push_u32(get_int("audio", "channels", 2) == 6 ? 6 : 2);
            return 0u;
        });
        s.add(6, "ListAudioDeviceNameAuto", list_names);
        s.add(7, "SetAudioDeviceOutputVolumeAuto", set_volume);
        s.add(8, "GetAudioDeviceOutputVolumeAuto", get_volume);
        s.add(10, "GetActiveAudioDeviceNameAuto", active_name);
        s.add(11, "QueryAudioDeviceInputEvent", device_event(1));
        s.add(12, "QueryAudioDeviceOutputEvent", device_event(2));
        s.add(13, "GetActiveAudioOutputDeviceName", active_name);
        s.add(14, "ListAudioOutputDeviceName", list_names);
        s.add(15, "AcquireAudioInputDeviceNotification", acquire(notifications, kInputFlip));
        s.add(16, "ReleaseAudioInputDeviceNotification", release(notifications, kInputFlip));
        s.add(17, "AcquireAudioOutputDeviceNotification", acquire(notifications, 0));
        s.add(18, "ReleaseAudioOutputDeviceNotification", release(notifications, 0));
        // Only the first payload byte counts, any non-zero value meaning on; an empty payload
        // turns it off.
        s.add(19, "SetAudioDeviceOutputVolumeAutoTuneEnabled", [auto_tune](ipc::Request& q, ipc::Response&) {
            *auto_tune = q.payload_size > 0 && q.payload && q.payload[0] != 0 ? 1 : 0;
            return 0u;
        });
        s.add(20, "IsAudioDeviceOutputVolumeAutoTuneEnabled", [auto_tune](ipc::Request&, ipc::Response& r) {
            r.push_u8(*auto_tune);
            return 0u;
        });
        s.add(21, "IsActiveOutputDeviceEstimatedLowLatency", [](ipc::Request&, ipc::Response& r) {
            r.push_u8(0);
            return 0u;
        });
    });
}

} // namespace zelk::services
