#pragma once
// Every console service the runtime answers, reached the way a game reaches them: the
// registered ports, and the sub-services their commands hand out when called with sound
// buffers (a real file behind the file systems, a save folder, a RomFS). Shared by the
// guest-buffer table test and the service fuzzer.
#include "guest/address_space.h"
#include "guest/memory_regions.h"
#include "ipc/service.h"
#include "ipc/service_registry.h"
#include "services/fs/fsp_service.h"
#include "services/fs/volume.h"
#include "services/service_families.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sweep {

using zelk::ipc::IpcBuffer;
using zelk::ipc::ServicePtr;

// Guest memory for requests: a sound buffer holding a file path, a range with no memory
// behind it, and one that starts in memory and runs past its end.
struct GuestBuffers {
    IpcBuffer good, unmapped, crossing;
};

// The sound buffer's contents again: commands write into it too.
inline void refill(const GuestBuffers& g) {
    std::memset(reinterpret_cast<void*>(g.good.address), 0, g.good.size);
    std::strcpy(reinterpret_cast<char*>(g.good.address), "/sweep.bin");
}

inline GuestBuffers make_guest_buffers() {
    GuestBuffers g;
    const uint64_t base = zelk::mem::alloc_kernel(0x4000, 0x1000);
    std::memset(reinterpret_cast<void*>(base), 0, 0x3000);
    std::strcpy(reinterpret_cast<char*>(base), "/sweep.bin");
    // The last page is taken from the guest: the mapping ends where it begins.
    zelk::mem::protect_guest_range(base + 0x3000, 0x1000, zelk::mem::kProtNone);
    g.good = {base, 0x1000};
    g.crossing = {base + 0x3000 - 0x10, 0x1000};
    g.unmapped = {base + 0x3000, 0x1000};
    return g;
}

// A request for one command: every buffer list holds `buffer` three times (services read
// buffers 0 to 2), the payload is the given bytes.
inline zelk::ipc::Request request(uint32_t command, const IpcBuffer& buffer,
                                  const std::vector<uint8_t>& payload) {
    zelk::ipc::Request r;
    r.command = command;
    r.message_type = 4;
    r.payload = payload.data();
    r.payload_size = payload.size();
    for (auto* list : {&r.a, &r.b, &r.w, &r.x, &r.c})
        list->assign(3, buffer);
    return r;
}

// The payload of the sound calls: a first word that opens files for reading and writing, then
// 0x40 at bytes 8 and 16 (the offsets and sizes of the storage and file reads and writes, and
// a new file's size), zeros after.
inline std::vector<uint8_t> sound_payload() {
    std::vector<uint8_t> p(0x100, 0);
    p[0] = 0x03;
    p[8] = 0x40;
    p[16] = 0x40;
    return p;
}

// Commands a sweep leaves alone: they end the process on purpose.
inline bool ends_the_process(const std::string& service, uint32_t command) {
    static const std::set<std::pair<std::string, uint32_t>> kEnds = {
        {"fatal:u", 0}, {"fatal:u", 1}, {"fatal:u", 2}, // a guest's fatal error ends the run
    };
    return kEnds.count({service, command}) != 0;
}

// Folders the file services of a sweep work in (made here), set through the environment so the
// services read them as a player's settings. The root is QORN_SWEEP_FOLDER when that is set,
// else a new temporary folder that QORN_SWEEP_FOLDER then names: the death-test children of a
// sweep (new runs of the test program that end with _Exit) work in their parent's folder, which
// the parent removes, instead of each leaving a folder of its own behind.
inline std::filesystem::path prepare_folders() {
    std::filesystem::path root;
    if (const char* given = std::getenv("QORN_SWEEP_FOLDER"); given && *given) {
        root = given;
    } else {
        char tmpl[] = "/tmp/qorn_sweep_XXXXXX";
        root = mkdtemp(tmpl);
        setenv("QORN_SWEEP_FOLDER", root.c_str(), 1);
    }
    std::filesystem::create_directories(root / "romfs" / "data");
    std::ofstream(root / "romfs" / "data" / "a.bin") << std::string(0x200, 'r');
    std::filesystem::create_directories(root / "host");
    std::ofstream(root / "host" / "sweep.bin") << std::string(0x200, 'h');
    setenv("ZELK_FS_ROMFS", (root / "romfs").c_str(), 1);
    setenv("ZELK_FS_MODS", (root / "mods").c_str(), 1);
    setenv("ZELK_FS_SAVE_DIR", (root / "save").c_str(), 1);
    return root;
}

// Every service reachable from the ports and the host file system over `folder`/host, with
// the sub-services that sound calls hand out (to three levels), one of each name.
inline std::vector<ServicePtr> reachable_services(const GuestBuffers& g,
                                                  const std::filesystem::path& folder) {
    zelk::services::register_all_services();
    // The host file system first: one service of each name is kept.
    std::vector<ServicePtr> roots{
        zelk::services::fs::make_host_fs("", std::make_shared<zelk::services::fs::Volume>(folder / "host"))};
    for (const auto& [port, factory] : zelk::ipc::reg().ports)
        if (auto s = factory()) roots.push_back(s);
    std::vector<ServicePtr> out;
    std::set<std::string> seen;
    std::vector<std::pair<ServicePtr, int>> todo;
    for (auto& s : roots)
        todo.push_back({s, 0});
    const std::vector<uint8_t> payload = sound_payload();
    while (!todo.empty()) {
        auto [service, depth] = todo.front();
        todo.erase(todo.begin());
        if (service->is_stub() || !seen.insert(service->name).second) continue;
        out.push_back(service);
        if (depth >= 3) continue;
        // Two rounds; the first leaves out the commands that remove, move or stand in the way
        // of entries, so the file it makes can be opened; the second calls every command.
        for (int round = 0; round < 2; ++round)
            for (const auto& [id, command] : service->commands) {
                const std::string name = command.name;
                if (ends_the_process(service->name, id)) continue;
                if (round == 0 && (name.rfind("Delete", 0) == 0 || name.rfind("Clean", 0) == 0 ||
                                   name.rfind("Rename", 0) == 0 || name == "CreateDirectory"))
                    continue;
                refill(g);
                zelk::ipc::Request rq = request(id, g.good, payload);
                zelk::ipc::Response rs;
                service->dispatch(rq, rs);
                for (auto& child : rs.objects)
                    if (child) todo.push_back({child, depth + 1});
            }
    }
    return out;
}

} // namespace sweep
