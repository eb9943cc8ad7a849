#pragma once
// The service model: a service is a named table of commands, each a command id with a name and
// a handler that reads a Request and fills a Response. Every console service the runtime
// answers is one of these; sessions and domains (ipc/session.h) hold them, the registry
// (ipc/service_registry.h) makes them by port name.
#include "kernel/kobject.h"

#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::ipc {

class Service;
using ServicePtr = std::shared_ptr<Service>;

// The result of stub services and of commands a service does not implement.
inline constexpr uint32_t kDefaultStubResult = 0xBCBD5;

// A guest buffer of a request. The address is a guest address, usable as a host pointer.
struct IpcBuffer {
    uint64_t address = 0;
    uint64_t size = 0;
    bool operator==(const IpcBuffer&) const = default;
};

struct Request {
    GuestContext* context = nullptr;
    uint32_t command = 0;
    uint16_t message_type = 0;
    bool tipc = false;
    const uint8_t* payload = nullptr; // input data after the SFCI header (CMIF)
    uint64_t payload_size = 0;
    uint64_t pid = 0; // 0 when the sender did not send it
    std::vector<uint32_t> copy_handles;
    std::vector<uint32_t> move_handles; // removed from the handle table after the handler returns
    std::vector<IpcBuffer> a, b, w, x, c;
    // Services of moved session handles or domain objects; empty entries for unknown ones.
    std::vector<ServicePtr> objects;

    // a[n] when present with a non-zero address, else x[n], else {0, 0}.
    IpcBuffer in_buffer(size_t n) const;
    // b[n] when present with a non-zero address, else c[n], else {0, 0}.
    IpcBuffer out_buffer(size_t n) const;
    // The normalised file path of input buffer n; false with the file services' result code.
    bool read_path(size_t n, std::string& path, uint32_t& result) const;

    // Little-endian payload fields; `fallback` when they do not lie wholly inside the payload.
    template <typename T> T read(size_t offset, T fallback = T{}) const {
        if (!payload || offset > payload_size || payload_size - offset < sizeof(T)) return fallback;
        T value;
        std::memcpy(&value, payload + offset, sizeof(T));
        return value;
    }
};

struct Response {
    std::vector<uint8_t> raw; // output data after the SFCO header
    std::vector<uint32_t> copy_handles;
    std::vector<uint32_t> move_handles;
    std::vector<ServicePtr> objects; // new sub-services: new sessions or domain ids, in order

    void push_bytes(const void* data, size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        raw.insert(raw.end(), p, p + size);
    }
    void push_zeros(size_t size) { raw.insert(raw.end(), size, 0); }
    template <typename T> void push(T value) { push_bytes(&value, sizeof(T)); }
    void push_u8(uint8_t value) { push(value); }
    void push_u32(uint32_t value) { push(value); }
    void push_u64(uint64_t value) { push(value); }
    void push_object(ServicePtr service) { objects.push_back(std::move(service)); }
};

using CommandHandler = std::function<uint32_t(Request&, Response&)>;

struct ServiceCommand {
    const char* name = ""; // static text
    CommandHandler handler;
};

struct ServiceStats;

class Service : public std::enable_shared_from_this<Service> {
  public:
    explicit Service(std::string name_);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    virtual bool is_stub() const { return false; }
    virtual uint32_t dispatch(Request& request, Response& response);
    // Called once the last session or domain entry that holds the service goes away.
    virtual void on_close() {}

    // Inserts the command, or replaces the name and handler of an existing id.
    void add(uint32_t id, const char* command_name, CommandHandler handler);
    // Counts a call of a command this service does not have; returns how many calls of it
    // services of this name have met (1 the first time).
    uint64_t note_unimplemented(uint32_t id);

    // The statistics record of this service's name, found once (records are never removed).
    // Call under the IPC mutex.
    ServiceStats& stats();

    // Guarded by the IPC mutex.
    std::map<uint32_t, uint64_t> unimplemented;
    uint64_t requests = 0;
    ServiceStats* stats_record = nullptr;
    std::map<uint32_t, ServiceCommand> commands;
    std::string name;
};

// Answers every command with the stub result; logs each command once per service name.
class StubService final : public Service {
  public:
    using Service::Service;
    bool is_stub() const override { return true; }
    uint32_t dispatch(Request& request, Response& response) override;
};

// A new service with the commands the set-up function adds.
ServicePtr make_service(std::string name, const std::function<void(Service&)>& setup);

// One event a service signals and hands to the guest as event handles.
struct ServiceEvent {
    std::shared_ptr<kernel::EventState> state;
};
std::shared_ptr<ServiceEvent> make_service_event(bool signalled);

// `[ipc] stub_result`, read once per process.
uint32_t stub_result();

// Guards every domain table, the registry and the statistics; never held while a handler runs.
std::recursive_mutex& ipc_mutex();

} // namespace zelk::ipc
