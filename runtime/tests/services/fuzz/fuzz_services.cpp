// libFuzzer over the console services: each input picks a service and a command, and sends it
// random payload bytes with random buffers (sound, without memory, running past a mapping, at
// random guest addresses), either straight to a service reachable from the ports (sub-services
// such as files included) or through a real session of a port, plain or converted to a domain.
// Any crash, abort or hang is a finding.
#include "../../ipc/session_client.h"
#include "../service_sweep.h"

#include <map>

namespace {

struct World {
    std::filesystem::path folder;
    sweep::GuestBuffers buffers;
    std::vector<zelk::ipc::ServicePtr> services;
    std::vector<std::string> ports;
    ipctest::Client client;
    uint32_t sm = 0;
    std::map<std::pair<std::string, bool>, uint32_t> sessions; // (port, domain) -> handle
};

World& world() {
    static World* w = [] {
        setenv("ZELK_LOG", "", 1); // no log file; errors still reach standard error
        setenv("QORN_NO_MSGBOX", "1", 1);
        auto* made = new World;
        // The run's folder (given by the test, else a temporary one) starts empty: a run that
        // ended in a finding (no exit handlers) left its files there.
        if (const char* given = std::getenv("QORN_SWEEP_FOLDER"); given && *given) {
            std::error_code ec;
            std::filesystem::remove_all(given, ec);
        }
        made->folder = sweep::prepare_folders();
        static std::filesystem::path* folder = &made->folder;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        made->buffers = sweep::make_guest_buffers();
        made->services = sweep::reachable_services(made->buffers, made->folder);
        for (const auto& [port, factory] : zelk::ipc::reg().ports)
            if (port != "fatal:u" && port != "sm:") made->ports.push_back(port);
        made->sm = made->client.connect("sm:");
        return made;
    }();
    return *w;
}

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t u8() { return n ? (--n, *p++) : 0; }
    uint32_t u32() {
        return uint32_t(u8()) | uint32_t(u8()) << 8 | uint32_t(u8()) << 16 | uint32_t(u8()) << 24;
    }
};

zelk::ipc::IpcBuffer pick_buffer(World& w, Input& in) {
    const uint8_t kind = in.u8();
    switch (kind % 6) {
    case 0:
        sweep::refill(w.buffers);
        return w.buffers.good;
    case 1:
        return w.buffers.unmapped;
    case 2:
        return w.buffers.crossing;
    case 3:
        return {};
    case 4:
        return {w.buffers.good.address + (in.u32() & 0x3FFF), in.u32() & 0x1FFF};
    default:
        return {uint64_t(in.u32()) << 12 | (kind & 0xF), in.u32() & 0xFFFF};
    }
}

uint32_t pick_command(const zelk::ipc::Service& s, Input& in) {
    const uint32_t r = in.u32();
    if (s.commands.empty() || (r & 0x80000000u)) return r & 0xFFFF;
    auto it = s.commands.begin();
    std::advance(it, (r & 0xFFFF) % s.commands.size());
    return it->first;
}

void direct(World& w, Input& in) {
    auto& service = w.services[in.u32() % w.services.size()];
    const uint32_t command = pick_command(*service, in);
    if (sweep::ends_the_process(service->name, command)) return;
    zelk::ipc::Request rq;
    rq.command = command;
    rq.message_type = 4;
    for (auto* list : {&rq.a, &rq.b, &rq.w, &rq.x, &rq.c})
        for (int i = in.u8() % 4; i > 0; --i)
            list->push_back(pick_buffer(w, in));
    const std::vector<uint8_t> payload(in.p, in.p + std::min<size_t>(in.n, 0x200));
    rq.payload = payload.data();
    rq.payload_size = payload.size();
    zelk::ipc::Response rs;
    service->dispatch(rq, rs);
}

void through_session(World& w, Input& in, bool domain) {
    const std::string& port = w.ports[in.u32() % w.ports.size()];
    uint32_t& handle = w.sessions[{port, domain}];
    if (!handle) {
        std::vector<uint8_t> name(8, 0);
        std::memcpy(name.data(), port.data(), std::min<size_t>(8, port.size()));
        const ipctest::Reply r = w.client.call(w.sm, 1, name);
        if (r.message.move_handles.empty()) return;
        handle = r.message.move_handles[0];
        if (domain && !w.client.convert_to_domain(handle)) return;
    }
    const uint32_t command = in.u32() & 0x3FF;
    if (port == "fatal:u") return;
    ipctest::Extras e;
    for (int i = in.u8() % 3; i > 0; --i) {
        const auto b = pick_buffer(w, in);
        e.a.push_back({b.address & ((1ull << 39) - 1), b.size & 0xFFFFFFFF, 0});
    }
    for (int i = in.u8() % 3; i > 0; --i) {
        const auto b = pick_buffer(w, in);
        e.b.push_back({b.address & ((1ull << 39) - 1), b.size & 0xFFFFFFFF, 0});
    }
    for (int i = in.u8() % 2; i > 0; --i) {
        const auto b = pick_buffer(w, in);
        e.x.push_back({b.address & ((1ull << 39) - 1), uint32_t(b.size & 0xFFFF), uint32_t(i - 1)});
    }
    const std::vector<uint8_t> payload(in.p, in.p + std::min<size_t>(in.n, 0x60));
    const ipctest::Reply r = domain ? w.client.call_object(handle, 1, command, payload, {}, e)
                                    : w.client.call(handle, command, payload, e);
    // Sessions handed out are closed again, so the handle table does not fill.
    for (uint32_t h : r.message.move_handles)
        ipctest::svc(w.client.ctx, 0x16, {h});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    Input in{data, size};
    switch (in.u8() % 3) {
    case 0:
        direct(w, in);
        break;
    case 1:
        through_session(w, in, false);
        break;
    default:
        through_session(w, in, true);
        break;
    }
    return 0;
}
