#pragma once
// A guest-side client for the IPC tests: message areas in guest memory, requests written with
// the message encoder and sent through the real SVC table, replies parsed back; and a captured
// log.
#include "core/log.h"
#include "guest/address_space.h"
#include "ipc/cmif_message.h"
#include "ipc/hipc_message.h"
#include "ipc/ipc_svcs.h"
#include "ipc/tipc_message.h"
#include "kernel/svc_table.h"
#include "support/log_capture.h"

#include <velorecomp/ctx>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace ipctest {

using zelk::ipc::HipcMessage;

// Zeroed guest memory in the kernel region.
inline uint64_t guest_alloc(uint64_t size) {
    uint64_t a = zelk::mem::alloc_kernel(size, 0x1000);
    if (a) std::memset(reinterpret_cast<void*>(a), 0, size);
    return a;
}

inline uint32_t svc(GuestContext& ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    zelk::kernel::register_svc_handlers();
    int i = 0;
    for (uint64_t a : args)
        ctx.x[i++] = a;
    guest_svc(&ctx, number);
    return static_cast<uint32_t>(ctx.x[0]);
}

struct Reply {
    uint32_t svc = 0;          // the system call's result
    HipcMessage message;       // the parsed reply
    uint32_t result = 0;       // the service's result (SFCO, or TIPC's first word)
    uint32_t domain_count = 0; // output objects of a domain reply
    // The reply's payload after the headers (a domain reply's ids follow the handler's data);
    // the raw section may run on with padding.
    std::vector<uint8_t> data;
};

// What a request carries besides its command and payload.
struct Extras {
    uint16_t type = 4;
    std::vector<uint32_t> copy_handles, move_handles;
    bool send_pid = false;
    std::vector<zelk::ipc::BufferDescriptor> a, b, w;
    std::vector<zelk::ipc::XDescriptor> x;
    uint32_t receive_flags = 0;
    std::vector<zelk::ipc::ReceiveEntry> receive_list;
};

inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::vector<uint8_t> bytes_of(const zelk::ipc::CmifHeaderBytes& h) {
    return {h.begin(), h.end()};
}
inline std::vector<uint8_t> u32s(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}

class Client {
  public:
    Client() {
        area = guest_alloc(0x1000);
        ctx.tpidrro = area;
    }

    // ConnectToNamedPort on a name written into guest memory; 0 on failure (result in last_svc).
    uint32_t connect(const std::string& name) {
        uint64_t text = guest_alloc(0x1000);
        std::memcpy(reinterpret_cast<void*>(text), name.c_str(), name.size() + 1);
        last_svc = svc(ctx, zelk::ipc::kSvcConnectToNamedPort, {0, text});
        return last_svc == 0 ? static_cast<uint32_t>(ctx.x[1]) : 0;
    }

    // Writes any message into the area and sends it on the handle (SendSyncRequest).
    Reply send_message(uint32_t handle, HipcMessage message, bool domain_reply = false,
                       bool tipc_reply = false) {
        std::memset(reinterpret_cast<void*>(area), 0, 0x100);
        size_t n = zelk::ipc::encode_hipc_message(message, words(), 64);
        if (n == 0) std::abort(); // the test wrote a message that does not fit
        return send(handle, domain_reply, tipc_reply);
    }

    Reply send(uint32_t handle, bool domain_reply = false, bool tipc_reply = false) {
        Reply r;
        r.svc = svc(ctx, zelk::ipc::kSvcSendSyncRequest, {handle});
        if (r.svc == 0) read_reply(r, domain_reply, tipc_reply);
        return r;
    }

    // A CMIF request: "SFCI", the command, the payload.
    Reply call(uint32_t handle, uint32_t command, const std::vector<uint8_t>& payload = {},
               const Extras& e = {}) {
        return send_message(handle, message(e, cat({bytes_of(zelk::ipc::cmif_in_header(command)), payload})));
    }

    // A domain send to an object, with input object ids after the data.
    Reply call_object(uint32_t handle, uint32_t object, uint32_t command,
                      const std::vector<uint8_t>& payload = {}, const std::vector<uint32_t>& inputs = {},
                      const Extras& e = {}) {
        std::vector<uint8_t> data = cat({bytes_of(zelk::ipc::cmif_in_header(command)), payload});
        zelk::ipc::DomainInHeader h;
        h.kind = 1;
        h.object_count = static_cast<uint8_t>(inputs.size());
        h.data_size = static_cast<uint16_t>(data.size());
        h.object_id = object;
        std::vector<uint8_t> raw = cat({bytes_of(zelk::ipc::domain_in_header(h)), data});
        for (uint32_t id : inputs)
            raw = cat({raw, u32s({id})});
        return send_message(handle, message(e, raw), true);
    }

    Reply close_object(uint32_t handle, uint32_t object) {
        zelk::ipc::DomainInHeader h;
        h.kind = 2;
        h.object_id = object;
        return send_message(handle, message({}, bytes_of(zelk::ipc::domain_in_header(h))), true);
    }

    Reply control(uint32_t handle, uint32_t command, const std::vector<uint8_t>& payload = {}) {
        Extras e;
        e.type = 5;
        return send_message(handle, message(e, cat({bytes_of(zelk::ipc::cmif_in_header(command)), payload})));
    }

    // Control command 0.
    uint32_t convert_to_domain(uint32_t handle) {
        Reply r = control(handle, 0);
        return r.svc == 0 && r.result == 0 && r.data.size() >= 4 ? read32(r.data, 0) : 0;
    }

    static HipcMessage message(const Extras& e, std::vector<uint8_t> raw) {
        HipcMessage m;
        m.type = e.type;
        m.copy_handles = e.copy_handles;
        m.move_handles = e.move_handles;
        m.send_pid = e.send_pid;
        m.a = e.a;
        m.b = e.b;
        m.w = e.w;
        m.x = e.x;
        m.receive_flags = e.receive_flags;
        m.receive_list = e.receive_list;
        m.raw = std::move(raw);
        return m;
    }

    static uint32_t read32(const std::vector<uint8_t>& bytes, size_t offset) {
        uint32_t v = 0;
        if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }

    uint32_t* words() { return reinterpret_cast<uint32_t*>(area); }

    GuestContext ctx{};
    uint64_t area = 0;
    uint32_t last_svc = 0;

  private:
    void read_reply(Reply& r, bool domain_reply, bool tipc_reply) {
        // A TIPC reply carries type 0 but is laid out unpadded, as a TIPC type is.
        std::vector<uint32_t> copy(words(), words() + 64);
        if (tipc_reply) copy[0] = (copy[0] & ~0xFFFFu) | 16u;
        if (!zelk::ipc::parse_hipc_message(copy.data(), 64, r.message)) std::abort();
        std::vector<uint8_t>& raw = r.message.raw;
        if (zelk::ipc::hipc_type_is_aligned(r.message.type)) // drop the padding after the data
            raw.resize(raw.size() - std::min<size_t>(raw.size(), 16 - r.message.raw_padding));
        if (tipc_reply) {
            r.result = read32(raw, 0);
            r.data.assign(raw.begin() + std::min<size_t>(4, raw.size()), raw.end());
            return;
        }
        size_t at = 0;
        if (domain_reply) {
            r.domain_count = read32(raw, 0);
            at = 16;
        }
        r.result = read32(raw, at + 8);
        if (raw.size() > at + 16) r.data.assign(raw.begin() + at + 16, raw.end());
    }
};

// The log, written to a temporary file (at debug level unless told otherwise).
using LogCapture = qorn_test::LogCapture;

} // namespace ipctest
