/*
 * Fills the command tables of csrng, aoc:u and hwopus. Random bytes are drawn into host memory and
 * then copied to the game's buffer, add-on content is reported as absent, and the Opus manager
 * answers with one fixed work buffer size or a decoder object that has no commands. The setup
 * functions share no state; each adds its handlers to the service it is given.
 */
#include "services/misc/misc_services.h"

#include "services/misc/guest_buffer.h"

#include "core/log.h"
#include "guest/title_info.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"
#include "services/misc/host_random.h"

#include <algorithm>
#include <vector>

namespace zelk::services {

namespace {

// Add-on content ids follow the title's program id.
constexpr uint64_t kAddOnContentBaseOffset = 0x1000;

// The flag picks which of the two handlers setup_hwopus installs, so a further command of either
// kind needs just a row in the table.
struct OpusCommand {
    uint32_t id;
    const char* name;
    bool work_buffer; // else an open command
};
constexpr OpusCommand kOpusCommands[] = {
    {0, "OpenHardwareOpusDecoder", false},
    {1, "GetWorkBufferSize", true},
    {2, "OpenHardwareOpusDecoderForMultiStream", false},
    {3, "GetWorkBufferSizeForMultiStream", true},
    {4, "OpenHardwareOpusDecoderEx", false},
    {5, "GetWorkBufferSizeEx", true},
    {6, "OpenHardwareOpusDecoderForMultiStreamEx", false},
    {7, "GetWorkBufferSizeForMultiStreamEx", true},
    {8, "GetWorkBufferSizeExEx", true},
    {9, "GetWorkBufferSizeForMultiStreamExEx", true},
};

// The decoder itself decodes nothing: its commands answer the stub result.
ipc::ServicePtr make_opus_decoder() {
    return ipc::make_service("nn::codec::detail::IHardwareOpusDecoder", {});
}

// Each call makes a new event and passes its handle on without keeping it, so nothing here signals
// a change of the list.
uint32_t push_list_changed_event(ipc::Request&, ipc::Response& out) {
    out.copy_handles.push_back(kernel::new_event_handle(kernel::make_event_state(false)));
    return 0;
}

} // namespace

uint32_t answer_opus_work_buffer_size(uint32_t command, ipc::Response& response) {
    log_message(LOG_INFO, "hwopus", "game asked for the Opus work buffer size (cmd %u); reporting %u",
                command, kOpusWorkBufferSize);
    // The same size goes out for every work-buffer command, whatever stream parameters the request
    // carries; the command id serves the log line alone.
    response.push_u32(kOpusWorkBufferSize);
    return 0;
}

void setup_csrng(ipc::Service& s) {
    s.add(0, "GetRandomBytes", [](ipc::Request& in, ipc::Response&) {
        const ipc::IpcBuffer b = in.out_buffer(0);
        // The size comes from the guest, so the cap of 0x100000 bytes (1 MiB) bounds the host
        // memory one request can take.
        std::vector<uint8_t> bytes(std::min<uint64_t>(b.size, 0x100000));
        host_random_bytes(bytes.data(), bytes.size());
        write_guest_buffer(b, bytes.data(), bytes.size());
        return 0u;
    });
}

void setup_aoc(ipc::Service& s) {
    auto zero_count = [](ipc::Request&, ipc::Response& out) {
        out.push_u32(0);
        return 0u;
    };
    s.add(2, "CountAddOnContent", zero_count);
    s.add(3, "ListAddOnContent", zero_count);
    s.add(5, "GetAddOnContentBaseId", [](ipc::Request&, ipc::Response& out) {
        // A program id of 0x50000 gives a base id of 0x51000.
        out.push_u64(title_info().program_id + kAddOnContentBaseOffset);
        return 0u;
    });
    s.add(7, "PrepareAddOnContent", ipc::accept("aoc", "PrepareAddOnContent"));
    s.add(8, "GetAddOnContentListChangedEvent", push_list_changed_event);
    s.add(10, "GetAddOnContentListChangedEventWithProcessId", push_list_changed_event);
}

void setup_hwopus(ipc::Service& s) {
    for (const OpusCommand& c : kOpusCommands) {
        if (c.work_buffer) {
            // The handler outlives the loop, so it captures the number by value and not the loop's
            // reference.
            const uint32_t id = c.id;
            s.add(c.id, c.name,
                  [id](ipc::Request&, ipc::Response& out) { return answer_opus_work_buffer_size(id, out); });
        } else {
            s.add(c.id, c.name, ipc::returns_object(make_opus_decoder));
        }
    }
}

} // namespace zelk::services
