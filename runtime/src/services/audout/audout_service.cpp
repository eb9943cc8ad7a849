/*
 * Serves the two PCM ports and the stream objects they open. make_port registers the list and open
 * commands of one PortInfo; an open request settles the device name, rate and channel count,
 * builds a Stream and wraps it in a StreamService whose commands come from kStreamCommands. The
 * handlers turn requests into Stream calls and write the answers, leaving queueing and timing to
 * Stream. Output and input share the handlers and differ in ids, names, device and accepted
 * channel counts.
 */
#include "services/audout/audout_service.h"

#include "core/log.h"
#include "guest/memory_regions.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/audout/audio_stream.h"
#include "services/misc/guest_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zelk::services::audout {
namespace {

constexpr uint32_t kResultDeviceNotFound = 0x299;
constexpr size_t kNameBytes = 256;

struct PortInfo {
    StreamKind kind;
    const char* port;
    const char* device;
    const char* interface_name;
    const char* category;
};
constexpr PortInfo kOutPort{StreamKind::kOutput, "audout:u", "DeviceOut", "IAudioOut", "audout"};
constexpr PortInfo kInPort{StreamKind::kInput, "audin:u", "BuiltInHeadset", "IAudioIn", "audin"};

// Writes the device name zero-padded into output buffer 0; false when there is no room.
bool write_device_name(const ipc::Request& request, const char* device) {
    const ipc::IpcBuffer out = request.out_buffer(0);
    if (!out.address || !out.size) return false;
    char name[kNameBytes] = {};
    // Copying at most 255 characters into the zeroed array leaves a terminator at its end. An
    // output buffer under 256 bytes receives just as much of the array as it can hold.
    std::strncpy(name, device, kNameBytes - 1);
    return write_guest_buffer(out, name, std::min<uint64_t>(out.size, kNameBytes));
}

// An absent, empty or unmapped input buffer gives an empty name, which open_stream takes as the
// port's own device. The text needs no terminator, since strnlen stops at the size of the buffer
// or at 256 bytes.
std::string requested_name(const ipc::Request& request) {
    const ipc::IpcBuffer in = request.in_buffer(0);
    const uint64_t n = std::min<uint64_t>(in.size, kNameBytes);
    if (!in.address || !n || !mem::guest_range_mapped(in.address, n)) return "";
    const char* text = reinterpret_cast<const char*>(in.address);
    return std::string(text, strnlen(text, size_t(n)));
}

// GuestAudioBuffer: next, sample address, capacity, data size, data offset (u64 each).
struct GuestAudioBuffer {
    uint64_t next, address, capacity, size, offset;
};

// Turns the guest's record into a StreamBuffer and queues it. An unreadable record fails with
// kResultBadState, while unreadable sample memory is just logged and the buffer still goes to the
// stream with its tag and length.
uint32_t append_buffer(Stream& stream, const ipc::Request& request) {
    const ipc::IpcBuffer in = request.in_buffer(0);
    if (!in.address) return kResultBadState;
    GuestAudioBuffer record{};
    // A buffer shorter than the 40-byte record fills the leading fields and the others stay zero,
    // so a size of 0 appends an empty buffer of 0 frames.
    const uint64_t n = std::min<uint64_t>(in.size, sizeof record);
    if (n) {
        if (!mem::guest_range_mapped(in.address, n)) return kResultBadState;
        std::memcpy(&record, reinterpret_cast<const void*>(in.address), size_t(n));
    }
    StreamBuffer b;
    b.tag = request.read<uint64_t>(0, 0);
    b.size = record.size;
    // Samples are two bytes: 4096 bytes in stereo are 4096 / (2 * 2) = 1024 frames. The count does
    // not depend on the samples being readable, so a buffer replaced by silence keeps its
    // duration.
    b.frames = static_cast<uint32_t>(
        std::min<uint64_t>(record.size / (uint64_t(stream.channels()) * 2), 0xFFFFFFFFu));
    // The offset is compared with the capacity first, so that the subtraction after it cannot
    // wrap. With capacity 4096 and offset 1024, sizes up to 3072 pass.
    const bool readable = record.size >= 1 && record.offset <= record.capacity &&
                          record.size <= record.capacity - record.offset &&
                          record.address + record.offset != 0 &&
                          mem::guest_range_mapped(record.address + record.offset, record.size);
    if (readable)
        b.samples = record.address + record.offset;
    else if (record.size != 0)
        log_message(
            LOG_WARN, "audout",
            "sample buffer %#llx (%llu bytes at %llu of %llu) is not readable: played as silence",
            static_cast<unsigned long long>(record.address), static_cast<unsigned long long>(record.size),
            static_cast<unsigned long long>(record.offset), static_cast<unsigned long long>(record.capacity));
    return stream.append(b);
}

uint32_t collect_buffers(Stream& stream, const ipc::Request& request, ipc::Response& response) {
    const ipc::IpcBuffer out = request.out_buffer(0);
    // Whole 8-byte tags, at most 64 of them: a 20-byte buffer is cut to 16 bytes and takes 2 tags.
    const uint64_t n = std::min<uint64_t>(out.size, 512) & ~uint64_t(7);
    // Tested before collect, so a request without a usable buffer answers 0 and leaves the
    // released list untouched.
    if (!n || !out.address || !mem::guest_range_mapped(out.address, n)) {
        response.push_u32(0);
        return 0;
    }
    const std::vector<uint64_t> tags = stream.collect(size_t(n / 8));
    // Slots past the collected tags are written as zeros: with 3 tags and a 64-byte buffer, the
    // last 40 bytes are 0 and the count sent is 3.
    std::vector<uint64_t> words(size_t(n / 8), 0);
    std::copy(tags.begin(), tags.end(), words.begin());
    write_guest_buffer(out, words.data(), size_t(n));
    response.push_u32(static_cast<uint32_t>(tags.size()));
    return 0;
}

class StreamService final : public ipc::Service {
  public:
    StreamService(const char* name, std::shared_ptr<Stream> stream)
        : ipc::Service(name), stream_(std::move(stream)) {}
    // Uses close rather than stop, because buffers queued on a stream that was not started must be
    // flushed too.
    void on_close() override { stream_->close(); }
    Stream& stream() { return *stream_; }

  private:
    std::shared_ptr<Stream> stream_;
};

using StreamHandler = uint32_t (*)(Stream&, ipc::Request&, ipc::Response&);
struct StreamCommand {
    int32_t out_id, in_id; // -1: the kind has no such command
    const char* out_name;
    const char* in_name;
    StreamHandler handler;
};

// 0 means started and 1 stopped, the same coding open_stream sends for a new stream.
uint32_t cmd_state(Stream& s, ipc::Request&, ipc::Response& r) {
    r.push_u32(s.started() ? 0 : 1);
    return 0;
}
uint32_t cmd_start(Stream& s, ipc::Request&, ipc::Response&) {
    const uint32_t result = s.start();
    if (result == 0) log_message(LOG_INFO, s.category(), "Start");
    return result;
}
uint32_t cmd_stop(Stream& s, ipc::Request&, ipc::Response&) {
    s.stop();
    return 0;
}
uint32_t cmd_append(Stream& s, ipc::Request& q, ipc::Response&) {
    return append_buffer(s, q);
}
// Repeated calls make new handles over the stream's one event state, so they all refer to the same
// event.
uint32_t cmd_event(Stream& s, ipc::Request&, ipc::Response& r) {
    r.copy_handles.push_back(kernel::new_event_handle(s.buffer_event()));
    return 0;
}
uint32_t cmd_collect(Stream& s, ipc::Request& q, ipc::Response& r) {
    return collect_buffers(s, q, r);
}
uint32_t cmd_contains(Stream& s, ipc::Request& q, ipc::Response& r) {
    r.push_u8(s.contains(q.read<uint64_t>(0, 0)) ? 1 : 0);
    return 0;
}
uint32_t cmd_count(Stream& s, ipc::Request&, ipc::Response& r) {
    r.push_u32(s.buffer_count());
    return 0;
}
uint32_t cmd_played(Stream& s, ipc::Request&, ipc::Response& r) {
    r.push_u64(s.played_frames());
    return 0;
}
// The answer is the started flag, not whether any buffer was dropped: a stopped stream is not
// flushed and answers 0.
uint32_t cmd_flush(Stream& s, ipc::Request&, ipc::Response& r) {
    r.push_u8(s.flush_if_started() ? 1 : 0);
    return 0;
}
uint32_t cmd_set_volume(Stream& s, ipc::Request& q, ipc::Response&) {
    s.set_volume(q.read<float>(0, 0.0f));
    return 0;
}
uint32_t cmd_get_volume(Stream& s, ipc::Request&, ipc::Response& r) {
    r.push(s.volume());
    return 0;
}

// The ids agree up to 6 and then part: the Auto append is 7 for output and 8 for input. Plain and
// Auto forms share a handler, so a change to one changes both.
constexpr StreamCommand kStreamCommands[] = {
    {0, 0, "GetAudioOutState", "GetAudioInState", cmd_state},
    {1, 1, "Start", "Start", cmd_start},
    {2, 2, "Stop", "Stop", cmd_stop},
    {3, 3, "AppendAudioOutBuffer", "AppendAudioInBuffer", cmd_append},
    {4, 4, "RegisterBufferEvent", "RegisterBufferEvent", cmd_event},
    {5, 5, "GetReleasedAudioOutBuffers", "GetReleasedAudioInBuffers", cmd_collect},
    {6, 6, "ContainsAudioOutBuffer", "ContainsAudioInBuffer", cmd_contains},
    {7, 8, "AppendAudioOutBufferAuto", "AppendAudioInBufferAuto", cmd_append},
    {8, 9, "GetReleasedAudioOutBuffersAuto", "GetReleasedAudioInBuffersAuto", cmd_collect},
    {9, 11, "GetAudioOutBufferCount", "GetAudioInBufferCount", cmd_count},
    {10, -1, "GetAudioOutPlayedSampleCount", "", cmd_played},
    {11, 14, "FlushAudioOutBuffers", "FlushAudioInBuffers", cmd_flush},
    {12, -1, "SetAudioOutVolume", "", cmd_set_volume},
    {13, -1, "GetAudioOutVolume", "", cmd_get_volume},
};

ipc::ServicePtr make_stream_service(const PortInfo& port, uint32_t rate, uint32_t channels) {
    auto service = std::make_shared<StreamService>(port.interface_name,
                                                   std::make_shared<Stream>(port.kind, rate, channels));
    // The handlers are stored in the service itself, so they hold a plain pointer; a shared_ptr
    // here would form a cycle that keeps the service and its stream alive.
    StreamService* self = service.get();
    const bool output = port.kind == StreamKind::kOutput;
    for (const StreamCommand& c : kStreamCommands) {
        const int32_t id = output ? c.out_id : c.in_id;
        if (id < 0) continue;
        service->add(
            static_cast<uint32_t>(id), output ? c.out_name : c.in_name,
            [self, h = c.handler](ipc::Request& q, ipc::Response& r) { return h(self->stream(), q, r); });
    }
    return service;
}

// A port has a single device, so the count is 1 when its name was written and 0 otherwise.
uint32_t list_devices(const PortInfo& port, ipc::Request& request, ipc::Response& response) {
    response.push_u32(write_device_name(request, port.device) ? 1 : 0);
    return 0;
}

// Unsupported rates and channel counts are replaced rather than refused, so the caller has to work
// with the values sent back. The response order is rate, channels, sample format, state, then the
// stream object.
uint32_t open_stream(const PortInfo& port, ipc::Request& request, ipc::Response& response) {
    const std::string name = requested_name(request);
    if (!name.empty() && name != port.device) return kResultDeviceNotFound;
    const uint32_t asked_rate = request.read<uint32_t>(0, 0);
    // Outside 8000..192000 the rate becomes 48000: a request for 0 opens at 48000 Hz, one for
    // 32000 is kept.
    const uint32_t rate = asked_rate >= 8000 && asked_rate <= 192000 ? asked_rate : 48000;
    // The 16-bit channel count follows the 32-bit rate, hence the six bytes; a shorter payload
    // leaves 0, which selects stereo below.
    const uint16_t asked_channels = request.payload_size >= 6 ? request.read<uint16_t>(4, 0) : 0;
    uint32_t channels = 2;
    // Asking for 1 channel opens stereo on output but mono on input.
    if (port.kind == StreamKind::kOutput)
        channels = asked_channels == 6 ? 6 : 2;
    else if (asked_channels == 1 || asked_channels == 4 || asked_channels == 6)
        channels = asked_channels;
    log_message(LOG_INFO, port.category,
                port.kind == StreamKind::kOutput ? "OpenAudioOut: %s, %u Hz, %u channels"
                                                 : "OpenAudioIn: %s, %u Hz, %u channels",
                port.device, rate, channels);
    write_device_name(request, port.device);
    response.push_u32(rate);
    response.push_u32(channels);
    response.push_u32(2); // 16-bit PCM
    response.push_u32(1); // stopped
    response.push_object(make_stream_service(port, rate, channels));
    return 0;
}

// The command lambdas outlive this call and keep a reference to port, so it must have static
// lifetime, as kOutPort and kInPort do.
ipc::ServicePtr make_port(const PortInfo& port, std::initializer_list<std::pair<uint32_t, const char*>> lists,
                          std::initializer_list<std::pair<uint32_t, const char*>> opens) {
    return ipc::make_service(port.port, [&](ipc::Service& s) {
        for (const auto& [id, name] : lists)
            s.add(id, name, [&port](ipc::Request& q, ipc::Response& r) { return list_devices(port, q, r); });
        for (const auto& [id, name] : opens)
            s.add(id, name, [&port](ipc::Request& q, ipc::Response& r) { return open_stream(port, q, r); });
    });
}

} // namespace

ipc::ServicePtr make_audout() {
    return make_port(kOutPort, {{0, "ListAudioOuts"}, {2, "ListAudioOutsAuto"}},
                     {{1, "OpenAudioOut"}, {3, "OpenAudioOutAuto"}});
}

// The three listings all lead to list_devices and give the same answer.
ipc::ServicePtr make_audin() {
    return make_port(kInPort, {{0, "ListAudioIns"}, {2, "ListAudioInsAuto"}, {4, "ListAudioInsAutoFiltered"}},
                     {{1, "OpenAudioIn"}, {3, "OpenAudioInAuto"}});
}

} // namespace zelk::services::audout
