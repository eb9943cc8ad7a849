/*
 * Gives services their command table, their buffer access and their answer for commands they lack.
 * A plain service looks the command up and runs its handler, while a stub answers every command
 * with the configured result. Both report misses through note_unimplemented, whose return value
 * limits the warning to the first one. Counts go to a statistics record found by service name and
 * guarded by the IPC lock.
 */
#include "ipc/service.h"

#include "core/config.h"
#include "core/log.h"
#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/fs/guest_path.h"

#include <algorithm>

namespace zelk::ipc {

namespace {

// What read_path answers when there is no input buffer: the file services' invalid-character
// result, as a missing path is.
constexpr uint32_t kPathMissing = 0x2EE202;
// The normaliser needs its NUL at a position of at most 768.
constexpr uint64_t kPathBytes = 769;

} // namespace

std::recursive_mutex& ipc_mutex() {
    static auto* mutex = new std::recursive_mutex; // outlives every static destructor
    return *mutex;
}

uint32_t stub_result() {
    // Read from the configuration once, at the first call; later changes have no effect.
    static const uint32_t result =
        static_cast<uint32_t>(get_int("ipc", "stub_result", static_cast<int64_t>(kDefaultStubResult)));
    return result;
}

// A descriptor with address 0 counts as absent, and the same index is then tried in the other
// list: with a[0] at address 0 and x[0] filled, in_buffer(0) gives x[0]. With neither, the result
// is an empty buffer.
IpcBuffer Request::in_buffer(size_t n) const {
    if (a.size() > n && a[n].address != 0) return a[n];
    if (x.size() > n) return x[n];
    return {};
}

IpcBuffer Request::out_buffer(size_t n) const {
    if (b.size() > n && b[n].address != 0) return b[n];
    if (c.size() > n) return c[n];
    return {};
}

bool Request::read_path(size_t n, std::string& path, uint32_t& result) const {
    IpcBuffer buffer = in_buffer(n);
    if (buffer.address == 0) {
        result = kPathMissing;
        return false;
    }
    size_t limit = static_cast<size_t>(std::min(buffer.size, kPathBytes));
    return services::fs::normalize_path(reinterpret_cast<const void*>(buffer.address), limit, path, result);
}

Service::Service(std::string name_) : name(std::move(name_)) {}
Service::~Service() = default;

void Service::add(uint32_t id, const char* command_name, CommandHandler handler) {
    // Adding an id twice replaces the earlier name and handler.
    ServiceCommand& entry = commands[id];
    entry.name = command_name ? command_name : "";
    entry.handler = std::move(handler);
}

uint64_t Service::note_unimplemented(uint32_t id) {
    std::lock_guard lock(ipc_mutex());
    unimplemented[id] += 1;
    ServiceStats& record = stats();
    record.is_stub = is_stub();
    // The count after this call, so 1 marks the first miss of that command in the record.
    return ++record.unhandled[id];
}

ServiceStats& Service::stats() {
    // The record is looked up once and its address kept. Callers hold the IPC lock, which guards
    // both this pointer and the counters.
    if (!stats_record) stats_record = &service_stats(name);
    return *stats_record;
}

uint32_t Service::dispatch(Request& request, Response& response) {
    auto it = commands.find(request.command);
    if (it != commands.end()) return it->second.handler(request, response); // empty: bad_function_call
    uint32_t result = stub_result();
    if (note_unimplemented(request.command) == 1)
        log_message(LOG_WARN, "ipc", "%s cmd %u not implemented (in %zu bytes) -> 0x%x", name.c_str(),
                    request.command, static_cast<size_t>(request.payload_size), result);
    return result;
}

uint32_t StubService::dispatch(Request& request, Response&) {
    uint32_t result = stub_result();
    if (note_unimplemented(request.command) != 1) return result;
    static constexpr char kDigits[] = "0123456789abcdef";
    // Room for 32 bytes at two digits each plus the NUL; the byte 0x4f becomes "4f".
    char hex[65] = {};
    size_t shown = request.payload ? static_cast<size_t>(std::min<uint64_t>(request.payload_size, 32)) : 0;
    for (size_t i = 0; i < shown; ++i) {
        hex[2 * i] = kDigits[request.payload[i] >> 4];
        hex[2 * i + 1] = kDigits[request.payload[i] & 15];
    }
    log_message(
        LOG_WARN, "ipc",
        "STUB SERVICE %s cmd %u (in %zu bytes [%s], %zu copy, %zu move handles, buffers a%zu b%zu x%zu "
        "c%zu w%zu) -> 0x%x",
        name.c_str(), request.command, static_cast<size_t>(request.payload_size), hex,
        request.copy_handles.size(), request.move_handles.size(), request.a.size(), request.b.size(),
        request.x.size(), request.c.size(), request.w.size(), result);
    return result;
}

ServicePtr make_service(std::string name, const std::function<void(Service&)>& setup) {
    auto service = std::make_shared<Service>(std::move(name));
    // Setup fills the command table before anyone else holds the service, which matters because
    // dispatch reads that table without a lock.
    if (setup) setup(*service);
    return service;
}

std::shared_ptr<ServiceEvent> make_service_event(bool signalled) {
    auto event = std::make_shared<ServiceEvent>();
    event->state = kernel::make_event_state(signalled);
    return event;
}

} // namespace zelk::ipc
