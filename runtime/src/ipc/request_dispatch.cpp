/*
 * Takes a message from a guest buffer to a service handler and writes the answer over the same
 * buffer. SendSyncRequest finds the session, parses the message into storage of its own and
 * branches on the type; the plain, domain and TIPC branches each build a Request and meet again in
 * run_request, which dispatches, drops moved handles and encodes the reply. Sessions' domain
 * state, domain tables and statistics are touched under ipc_mutex, which is released before a
 * handler runs. Errors found before a reply can be formed come back as the system-call result,
 * while later ones travel inside the reply.
 */
#include "ipc/request_dispatch.h"

#include "core/log.h"
#include "core/metrics.h"
#include "ipc/cmif_message.h"
#include "ipc/service_registry.h"
#include "ipc/tipc_message.h"
#include "kernel/handle_table.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <span>

namespace zelk::ipc {

namespace {

// Ties the gauge to a scope, so that every early return of SendSyncRequest lowers it again.
struct PendingRequest {
    PendingRequest() { requests_pending_gauge().add(1); }
    ~PendingRequest() { requests_pending_gauge().sub(1); }
};

const char* service_name_of(const KSession& session) {
    return session.service ? session.service->name.c_str() : "?";
}

std::span<const uint8_t> raw_of(const HipcMessage& message) {
    return {message.raw.data(), message.raw.size()};
}

// Handles a response carries are fresh entries made for the guest: when they do not go out,
// they must not stay in the table.
void discard_response_handles(Response& response) {
    for (uint32_t h : response.copy_handles)
        kernel::remove_handle(h);
    for (uint32_t h : response.move_handles)
        kernel::remove_handle(h);
    // Emptying the lists makes a second call harmless: write_reply discards once for a failed
    // result and again if even that reply cannot be encoded.
    response.copy_handles.clear();
    response.move_handles.clear();
}

// Moved session handles become the request's input objects; other handles empty entries.
void objects_from_move_handles(Request& request) {
    // A handle that is no session still takes a null place, so objects[i] belongs to
    // move_handles[i]. The stored pointer also keeps the service alive after the handle itself is
    // removed.
    request.objects.clear();
    for (uint32_t h : request.move_handles) {
        std::shared_ptr<KSession> session = lookup_session(h);
        request.objects.push_back(session ? session->service : nullptr);
    }
}

void remove_move_handles(const Request& request) {
    for (uint32_t h : request.move_handles)
        kernel::remove_handle(h);
}

void set_payload(Request& request, const HipcMessage& message, size_t offset, size_t size) {
    // The payload is a view into message.raw, not a copy, so the message must stay unchanged until
    // the handler has returned.
    request.payload = message.raw.data() + offset;
    request.payload_size = size;
}

// The raw section of a padded message type runs 16 bytes beyond its data: the alignment
// padding before the data and the rest of those 16 bytes after it. Keeps only the data.
void trim_raw_padding(HipcMessage& message) {
    if (!hipc_type_is_aligned(message.type)) return;
    // With raw_padding 4 there are 12 trailing bytes, so a raw section of 44 bytes shrinks to 32.
    // One no longer than its trailing part becomes empty rather than wrapping below zero.
    size_t trailing = 16 - message.raw_padding;
    message.raw.resize(message.raw.size() > trailing ? message.raw.size() - trailing : 0);
}

// A request with a command and a payload inside the message, dispatched and answered.
void run_request(const ServicePtr& service, Request& request, void* area, size_t capacity, ReplyKind kind,
                 const std::shared_ptr<DomainState>& domain) {
    Response response;
    uint32_t result = dispatch_request(service, request, response);
    // Moved handles leave the table whether or not the handler succeeded, and before write_reply
    // adds entries for returned objects.
    remove_move_handles(request);
    write_reply(area, capacity, kind, result, &response, domain);
}

void plain_request(GuestContext* context, KSession& session, const HipcMessage& message, void* area,
                   size_t capacity) {
    uint32_t magic = read_u32_le(raw_of(message), 0);
    if (magic != kSfciMagic) {
        log_message(LOG_ERROR, "ipc", "service '%s': bad SFCI magic 0x%08x", service_name_of(session), magic);
        write_reply(area, capacity, ReplyKind::plain, kResultBadCmif, nullptr, nullptr);
        return;
    }
    Request request;
    request.context = context;
    request.command = read_u32_le(raw_of(message), 8);
    request.message_type = message.type;
    // The subtraction cannot wrap, because SendSyncRequest has already refused a raw section
    // shorter than the CMIF header.
    set_payload(request, message, kCmifHeaderBytes, message.raw.size() - kCmifHeaderBytes);
    fill_request(message, request);
    objects_from_move_handles(request);
    run_request(session.service, request, area, capacity, ReplyKind::plain, nullptr);
}

// Returns the system-call result: a send whose data and ids do not fit the message is refused.
uint32_t domain_request(GuestContext* context, KSession& session, const std::shared_ptr<DomainState>& domain,
                        const HipcMessage& message, void* area, size_t capacity) {
    DomainInHeader header;
    read_domain_in_header(raw_of(message), header);
    if (!domain) return kResultMalformed; // a domain session always has its table
    if (header.kind == static_cast<uint8_t>(DomainKind::send_message)) {
        if (!domain_request_fits(header, message.raw.size())) return kResultMalformed;
        Request request;
        request.context = context;
        request.message_type = message.type;
        fill_request(message, request);
        ServicePtr target;
        uint32_t magic = read_u32_le(raw_of(message), kDomainHeaderBytes);
        {
            // One lock covers the input objects and the target, so all come from the same state of
            // the table. The shared pointers then keep them alive when another thread closes an id
            // during the handler. An unknown input id becomes a null entry, which keeps the
            // positions of the others.
            std::lock_guard lock(ipc_mutex());
            for (size_t i = 0; i < header.object_count; ++i) {
                auto it = domain->objects.find(domain_input_object(raw_of(message), header, i));
                request.objects.push_back(it != domain->objects.end() ? it->second : nullptr);
            }
            if (magic == kSfciMagic) {
                auto it = domain->objects.find(header.object_id);
                if (it != domain->objects.end()) target = it->second;
            }
        }
        if (magic != kSfciMagic) {
            log_message(LOG_ERROR, "ipc", "domain request to object %u: bad SFCI magic 0x%08x",
                        header.object_id, magic);
            write_reply(area, capacity, ReplyKind::domain, kResultBadCmif, nullptr, domain);
            // Zero means the send itself worked; the guest finds the error in the reply.
            return 0;
        }
        if (!target) {
            log_message(LOG_WARN, "ipc", "service '%s': domain object %u not found", service_name_of(session),
                        header.object_id);
            write_reply(area, capacity, ReplyKind::domain, kResultBadCmif, nullptr, domain);
            return 0;
        }
        request.command = read_u32_le(raw_of(message), kDomainHeaderBytes + 8);
        // The length comes from the header's data_size and not from the raw size, since the input
        // object ids are in the raw section too and are no part of the payload.
        set_payload(request, message, kDomainHeaderBytes + kCmifHeaderBytes,
                    header.data_size - kCmifHeaderBytes);
        run_request(target, request, area, capacity, ReplyKind::domain, domain);
        return 0;
    }
    if (header.kind == static_cast<uint8_t>(DomainKind::close_object)) {
        ServicePtr kept;
        {
            std::lock_guard lock(ipc_mutex());
            auto it = domain->objects.find(header.object_id);
            if (it != domain->objects.end()) {
                // The reference is moved out so that on_close and the destructor run after the
                // lock is released. on_close is called just when this was the last reference; a
                // service still held by a session, another domain entry or a running request is
                // not told. An unknown id changes nothing and is answered with success as well.
                kept = std::move(it->second);
                domain->objects.erase(it);
                domain_objects_gauge().sub(1);
            }
        }
        if (kept && kept.use_count() == 1) kept->on_close();
        kept.reset();
        Response empty;
        write_reply(area, capacity, ReplyKind::domain, 0, &empty, domain);
        return 0;
    }
    log_message(LOG_ERROR, "ipc", "domain request kind %u not supported", header.kind);
    write_reply(area, capacity, ReplyKind::domain, kResultBadCmif, nullptr, domain);
    return 0;
}

void tipc_request(GuestContext* context, KSession& session, const HipcMessage& message, void* area,
                  size_t capacity) {
    Request request;
    request.context = context;
    // TIPC has no magic or command word in its data: the command is derived from the message type,
    // and the whole raw section is payload, which may be empty.
    request.command = tipc_command_id(message.type);
    request.message_type = message.type;
    request.tipc = true;
    set_payload(request, message, 0, message.raw.size());
    fill_request(message, request);
    objects_from_move_handles(request);
    run_request(session.service, request, area, capacity, ReplyKind::tipc, nullptr);
}

// A new session on the same service and domain, entered in the handle table.
uint32_t clone_session(KSession& session) {
    std::shared_ptr<KSession> clone;
    {
        // The flag and the table are read together, so a conversion on another thread is seen
        // entirely or not at all. A clone of a domain session shares the table, so an id made
        // through one works through the other; a clone of a plain session stays plain when the
        // original is converted later.
        std::lock_guard lock(ipc_mutex());
        clone = std::make_shared<KSession>(session.service, session.is_domain, session.domain);
    }
    return kernel::add_handle(std::move(clone));
}

} // namespace

// Every list is replaced, not appended to, and the pid is 0 when the message sent none. The
// objects list is left to the caller, because its source differs: moved handles for plain and TIPC
// requests, table ids for domain ones.
void fill_request(const HipcMessage& message, Request& request) {
    auto buffers = [](const std::vector<BufferDescriptor>& in, std::vector<IpcBuffer>& out) {
        out.clear();
        out.reserve(in.size());
        for (const BufferDescriptor& d : in)
            out.push_back({d.address, d.size});
    };
    buffers(message.a, request.a);
    buffers(message.b, request.b);
    buffers(message.w, request.w);
    request.x.clear();
    for (const XDescriptor& d : message.x)
        request.x.push_back({d.address, d.size});
    request.c.clear();
    for (const ReceiveEntry& e : message.receive_list)
        request.c.push_back({e.address, e.size});
    request.copy_handles = message.copy_handles;
    request.move_handles = message.move_handles;
    request.pid = message.send_pid ? message.pid : 0;
}

uint32_t dispatch_request(const ServicePtr& service, Request& request, Response& response) {
    // A session without a service is answered before any statistics are touched.
    if (!service) return kResultInvalidState;
    {
        // The lock covers the counters alone. Held across the handler, it would make services on
        // different threads wait for each other.
        std::lock_guard lock(ipc_mutex());
        service->requests += 1;
        ServiceStats& stats = service->stats();
        stats.requests += 1;
        stats.is_stub = service->is_stub();
    }
    uint32_t result = 0;
    bool threw = false;
    try {
        result = service->dispatch(request, response);
    } catch (const std::exception& e) {
        threw = true;
        log_message(LOG_ERROR, "ipc", "service '%s' cmd %u threw: %s", service->name.c_str(), request.command,
                    e.what());
    } catch (...) {
        threw = true;
        log_message(LOG_ERROR, "ipc", "service '%s' cmd %u threw a non-standard exception",
                    service->name.c_str(), request.command);
    }
    if (threw) {
        // The handles must be discarded before the response is replaced, since its lists are the
        // record of what the handler had put in the table.
        discard_response_handles(response);
        response = Response{};
        result = kResultInvalidState;
    }
    if (log_enabled(LOG_TRACE))
        log_message(
            LOG_TRACE, "ipc",
            "%s cmd %u (in %zu bytes, %zu copy, %zu move) -> 0x%x (out %zu bytes, %zu copy, %zu objects)",
            service->name.c_str(), request.command, static_cast<size_t>(request.payload_size),
            request.copy_handles.size(), request.move_handles.size(), result, response.raw.size(),
            response.copy_handles.size(), response.objects.size());
    return result;
}

bool write_reply(void* area, size_t capacity_words, ReplyKind kind, uint32_t result, Response* response,
                 const std::shared_ptr<DomainState>& domain) {
    auto* words = static_cast<uint32_t*>(area);
    const bool as_domain = kind == ReplyKind::domain && domain;
    // Objects and data go out with a zero result only; any other code is sent alone.
    const bool send = result == 0 && response;
    if (response && !send) discard_response_handles(*response); // a failure sends no handles

    std::vector<uint32_t> new_handles;
    std::vector<uint32_t> new_ids;
    std::string failure;
    if (send) {
        for (const ServicePtr& object : response->objects) {
            // Null objects get no place in the reply, so later ones move up.
            if (!object) continue;
            if (as_domain) {
                std::lock_guard lock(ipc_mutex());
                // Ids count upwards, and closing an object does not lower next_id. On a freshly
                // converted domain, where id 1 is the session's own service, two returned objects
                // get 2 and 3.
                uint32_t id = domain->next_id++;
                domain->objects[id] = object;
                domain_objects_gauge().add(1);
                new_ids.push_back(id);
                continue;
            }
            uint32_t handle = open_session(object);
            if (handle == 0) {
                failure = "no free handle for a returned object";
                // Sessions opened so far stay in new_handles, from which the failure path below
                // removes them.
                break;
            }
            new_handles.push_back(handle);
        }
    }

    // The thread's reply scratch keeps its storage from request to request (this function
    // calls no service, so it is never entered twice on one thread at a time).
    static thread_local HipcMessage t_reply;
    HipcMessage& reply = t_reply;
    // Without the reset, handles and data of the thread's previous reply would go out with this
    // one.
    reset_hipc_message(reply);
    if (failure.empty()) {
        std::span<const uint8_t> payload;
        if (send) payload = {response->raw.data(), response->raw.size()};
        if (kind == ReplyKind::tipc)
            tipc_reply_raw_into(reply.raw, result, payload);
        else
            cmif_reply_raw_into(reply.raw, result, payload, kind == ReplyKind::domain,
                                std::span<const uint32_t>(new_ids.data(), new_ids.size()));
        if (send) {
            reply.copy_handles = response->copy_handles;
            reply.move_handles = response->move_handles;
            // Handles of new sessions follow those the handler moved itself: one moved handle and
            // two objects give three move handles, in that order.
            reply.move_handles.insert(reply.move_handles.end(), new_handles.begin(), new_handles.end());
        }
        std::string error;
        size_t written = kind == ReplyKind::tipc ? encode_tipc_reply(reply, words, capacity_words, &error)
                                                 : encode_hipc_message(reply, words, capacity_words, &error);
        // The encoders return the size written, and 0 means that nothing usable fitted.
        if (written != 0) return true;
        failure = error.empty() ? "message buffer too small" : error;
    }

    log_message(LOG_ERROR, "ipc", "reply does not fit the message buffer (%s): answering 0x%x",
                failure.c_str(), kResultBadCmif);
    // The guest never learns these handles and ids, so it could not close them; all are taken back
    // before the error goes out.
    for (uint32_t h : new_handles)
        kernel::remove_handle(h);
    if (response) discard_response_handles(*response);
    if (!new_ids.empty()) {
        std::lock_guard lock(ipc_mutex());
        for (uint32_t id : new_ids) {
            // The gauge falls just for an entry that was still there, which keeps it equal to the
            // number of table entries if a close came first.
            if (domain->objects.erase(id)) domain_objects_gauge().sub(1);
        }
    }
    // The error reply starts from a fresh message, free of the handles and data that did not fit,
    // yet keeps the framing the caller expects for this kind.
    HipcMessage error_reply;
    if (kind == ReplyKind::tipc)
        error_reply.raw = tipc_reply_raw(kResultBadCmif, {});
    else
        error_reply.raw = cmif_reply_raw(kResultBadCmif, {}, kind == ReplyKind::domain);
    size_t written = kind == ReplyKind::tipc ? encode_tipc_reply(error_reply, words, capacity_words)
                                             : encode_hipc_message(error_reply, words, capacity_words);
    if (written == 0) log_message(LOG_ERROR, "ipc", "reply header does not fit the message buffer");
    return false;
}

// Fills the response and returns the result but writes nothing to the guest; SendSyncRequest
// encodes both as a plain reply, even for a session that is already a domain.
uint32_t handle_control(KSession& session, const HipcMessage& message, Response& response) {
    std::span<const uint8_t> raw = raw_of(message);
    uint32_t magic = read_u32_le(raw, 0);
    if (magic != kSfciMagic) {
        log_message(LOG_ERROR, "ipc", "control message without an SFCI header (magic 0x%08x)", magic);
        return kResultBadCmif;
    }
    uint32_t command = read_u32_le(raw, 8);
    switch (command) {
    case 0: { // convert to domain
        std::lock_guard lock(ipc_mutex());
        // The session's own service becomes object 1. Converting again keeps the existing table,
        // so ids already handed out stay valid, and answers 1 once more.
        if (!session.is_domain) {
            auto domain = std::make_shared<DomainState>();
            domain->objects[1] = session.service;
            domain->next_id = 2;
            domain_objects_gauge().add(1);
            session.domain = std::move(domain);
            session.is_domain = true;
        }
        response.push_u32(1);
        return 0;
    }
    case 1: { // copy from current domain
        ServicePtr object;
        {
            std::lock_guard lock(ipc_mutex());
            if (!session.is_domain || !session.domain) return kResultInvalidState;
            // The id follows the 16 bytes before it, so 20 bytes are needed. A shorter message
            // asks for id 0, which a conversion never enters, and so ends in kResultBadCmif.
            uint32_t id = raw.size() >= 20 ? read_u32_le(raw, 16) : 0;
            auto it = session.domain->objects.find(id);
            if (it == session.domain->objects.end()) return kResultBadCmif;
            object = it->second;
        }
        // The object was copied out under the lock, so a close on another thread cannot destroy it
        // before the new session holds it.
        uint32_t handle = open_session(std::move(object));
        if (handle == 0) return kResultNoHandle;
        response.move_handles.push_back(handle);
        return 0;
    }
    case 2:   // clone current object
    case 4: { // clone current object (extended)
        // Both forms are answered alike; further input of the extended one is not read.
        uint32_t handle = clone_session(session);
        if (handle == 0) return kResultNoHandle;
        response.move_handles.push_back(handle);
        return 0;
    }
    case 3: // query pointer buffer size
        response.push_u32(kPointerBufferSize);
        return 0;
    default:
        log_message(LOG_WARN, "ipc", "control command %u not implemented", command);
        return kResultNotImplemented;
    }
}

uint32_t SendSyncRequest(GuestContext* context, uint32_t handle, void* area, uint64_t size) {
    PendingRequest pending;
    // The shared pointer keeps the session alive for the whole request, even if another thread
    // closes the handle meanwhile.
    std::shared_ptr<KSession> session = lookup_session(handle);
    if (!session) return kResultBadHandle;
    if (!area) return kResultBadAddress;

    const size_t capacity = hipc_word_count(static_cast<size_t>(size < kHipcMaxBytes ? size : kHipcMaxBytes));
    // The thread's message scratch keeps its storage between requests; a request a service
    // sends while it handles one gets a message of its own.
    static thread_local HipcMessage t_message;
    // The outermost request on a thread has depth 1 and uses the shared scratch. A nested one has
    // depth 2 or more and must not, because the outer request's payload still points into that
    // scratch.
    static thread_local int t_depth = 0;
    struct Depth {
        Depth() { ++t_depth; }
        ~Depth() { --t_depth; }
    } depth;
    HipcMessage own;
    HipcMessage& message = t_depth == 1 ? t_message : own;
    std::string error;
    if (!parse_hipc_message(static_cast<const uint32_t*>(area), capacity, message, &error)) {
        log_message(LOG_ERROR, "ipc", "SendSyncRequest(0x%x): malformed message (%zu bytes): %s", handle,
                    capacity * 4, error.c_str());
        return kResultMalformed;
    }

    trim_raw_padding(message);
    const uint32_t type = message.type;
    if (type == 2 || type == 15) { // close: the handle stays until CloseHandle
        std::memset(area, 0, 8);
        return 0;
    }
    if (type == 5 || type == 7) {
        if (message.raw.size() < kCmifHeaderBytes) return kResultMalformed;
        Response response;
        uint32_t result = handle_control(*session, message, response);
        write_reply(area, capacity, ReplyKind::plain, result, &response, nullptr);
        return 0;
    }
    if (is_tipc_type(type)) {
        tipc_request(context, *session, message, area, capacity);
        return 0;
    }
    if (type == 1 || type == 3 || type == 4 || type == 6) {
        // The readers below rely on this check: they take magic and command at fixed offsets and
        // subtract the header size.
        if (message.raw.size() < kCmifHeaderBytes) return kResultMalformed;
        bool is_domain = false;
        std::shared_ptr<DomainState> domain;
        {
            // Flag and table are copied as a pair, and the copied pointer keeps the table alive
            // without the lock while the request runs.
            std::lock_guard lock(ipc_mutex());
            is_domain = session->is_domain;
            domain = session->domain;
        }
        if (!is_domain) {
            plain_request(context, *session, message, area, capacity);
            return 0;
        }
        return domain_request(context, *session, domain, message, area, capacity);
    }
    log_message(LOG_ERROR, "ipc", "SendSyncRequest(0x%x): unknown message type %u", handle, type);
    return kResultMalformed;
}

std::string describe_ipc_stats() {
    // A snapshot, so the text is built without holding up running requests.
    std::vector<ServiceStats> all = snapshot_service_stats();
    if (all.empty()) return "ipc: no service requests";
    std::string text;
    for (const ServiceStats& s : all) {
        uint64_t unhandled = 0;
        // Sums the calls over all unhandled commands: command 3 called twice and command 7 five
        // times count as 7.
        for (const auto& [id, n] : s.unhandled)
            unhandled += n;
        char line[256];
        // A long service name is cut at the end of the buffer; the stub mark is appended
        // afterwards and so is not lost.
        std::snprintf(line, sizeof line, "%s%s: %llu requests, %llu unhandled commands",
                      text.empty() ? "" : "\n", s.name.c_str(), static_cast<unsigned long long>(s.requests),
                      static_cast<unsigned long long>(unhandled));
        text += line;
        if (s.is_stub) text += " (stub)";
    }
    return text;
}

} // namespace zelk::ipc
