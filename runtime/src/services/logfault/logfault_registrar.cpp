/*
 * Connects the guest's logging and fatal-error ports to the runtime. A log packet is copied out of
 * guest memory, decoded and written to the runtime's log, whereas a fatal command ends the
 * process. Registration hands over factory functions, which build the services.
 */
#include "services/logfault/logfault_registrar.h"

#include "services/misc/guest_buffer.h"

#include "core/log.h"
#include "ipc/service_helpers.h"
#include "ipc/service_registry.h"
#include "services/logfault/fatal_report.h"
#include "services/logfault/lm_service.h"

#include <algorithm>
#include <vector>

namespace zelk::services {

namespace {

void setup_logger(ipc::Service& s) {
    s.add(0, "Log", [](ipc::Request& in, ipc::Response&) {
        const ipc::IpcBuffer b = in.in_buffer(0);
        // Copies at most 64 KiB, whatever size the guest gives. A longer packet is cut, and the
        // decoder stops at the field that crosses the end.
        std::vector<uint8_t> packet(std::min<uint64_t>(b.size, 0x10000));
        // An unreadable buffer or an empty message is dropped, and the guest still gets result 0,
        // so logging trouble never reaches the game as an error.
        if (!read_guest_buffer(b, packet.data(), packet.size())) return 0u;
        const GuestLogLine line = decode_log_packet(packet.data(), packet.size());
        if (line.message.empty()) return 0u;
        // The guest's severities: 0 trace, 1 info, 2 warning, 3 error, 4 fatal.
        const int level = line.severity >= 3 ? LOG_ERROR : line.severity == 2 ? LOG_WARN : LOG_INFO;
        // The line number is printed only along with a file name.
        if (line.file.empty())
            log_message(level, "lm", "guest: %s", line.message.c_str());
        else
            log_message(level, "lm", "guest: %s (%s:%u)", line.message.c_str(), line.file.c_str(), line.line);
        return 0u;
    });
    s.add(1, "SetDestination", ipc::accept("lm", "SetDestination"));
}

ipc::ServicePtr make_logger() {
    return ipc::make_service("nn::lm::ILogger", setup_logger);
}

// Makes one handler per command, differing only in the name reported. The lambda keeps the bare
// pointer, so `command` must outlive the service, as string literals do. It needs no return
// because report_guest_fatal never comes back.
ipc::CommandHandler throw_fatal(const char* command) {
    return [command](ipc::Request& in, ipc::Response&) -> uint32_t {
        report_guest_fatal(in.read<uint32_t>(0), command, in.read<uint32_t>(4));
    };
}

} // namespace

ipc::ServicePtr make_lm() {
    return ipc::make_service(
        "lm", [](ipc::Service& s) { s.add(0, "OpenLogger", ipc::returns_object(make_logger)); });
}

ipc::ServicePtr make_fatal_u() {
    return ipc::make_service("fatal:u", [](ipc::Service& s) {
        s.add(0, "ThrowFatal", throw_fatal("ThrowFatal"));
        s.add(1, "ThrowFatalWithPolicy", throw_fatal("ThrowFatalWithPolicy"));
        s.add(2, "ThrowFatalWithCpuContext", throw_fatal("ThrowFatalWithCpuContext"));
    });
}

ipc::ServicePtr make_fatal_p() {
    // The empty setup adds no commands: the port exists by name only.
    return ipc::make_service("fatal:p", {});
}

// Each name here must match the port name the guest asks for.
void register_logfault() {
    ipc::register_service("lm", make_lm);
    ipc::register_service("fatal:u", make_fatal_u);
    ipc::register_service("fatal:p", make_fatal_p);
}

} // namespace zelk::services
