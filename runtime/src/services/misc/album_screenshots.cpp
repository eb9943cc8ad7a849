#include "services/misc/album_screenshots.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/png_file.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "services/misc/guest_buffer.h"

namespace zelk::services {

namespace {
namespace fs = std::filesystem;

constexpr uint64_t kFullHdBytes = 1920ull * 1080 * 4;

std::mutex g_album_mutex;
int64_t (*g_album_clock)() = platform::wall_clock_ns;
void (*g_album_claim_hook)() = nullptr;

// The largest non-empty buffer of the first four input slots (the first wins ties).
ipc::IpcBuffer image_buffer(const ipc::Request& r) {
    ipc::IpcBuffer best;
    for (size_t n = 0; n < 4; ++n) {
        const ipc::IpcBuffer b = r.in_buffer(n);
        if (b.address && b.size > best.size) best = b;
    }
    return best;
}
} // namespace

void set_album_clock(int64_t (*clock)()) {
    g_album_clock = clock ? clock : platform::wall_clock_ns;
}

void set_album_claim_hook(void (*hook)()) {
    g_album_claim_hook = hook;
}

std::string album_folder() {
    std::string dir = get_string("album", "dir", "album");
    if (dir.empty()) dir = "album";
    fs::path p = fs::u8path(dir);
    if (p.is_absolute()) return p.string();
    const std::string exe = platform::executable_path();
    fs::path base = exe.empty() ? fs::current_path() : fs::u8path(exe).parent_path();
    return (base / p).string();
}

uint32_t save_album_screenshot(ipc::Request& r, ipc::Response& out) {
    const size_t reply_at = out.raw.size();
    out.push_zeros(32);
    const uint32_t code = r.read<uint32_t>(0, 0);
    const uint32_t option = r.payload_size >= 68 ? r.read<uint32_t>(64, 0) : 0;
    const ipc::IpcBuffer buf = image_buffer(r);
    bool full = code == 1 || (code != 0 && buf.size >= kFullHdBytes);
    if (r.payload_size < 4) full = false;
    const uint32_t w = full ? 1920 : 1280, h = full ? 1080 : 720;
    const uint64_t need = uint64_t(w) * h * 4;
    if (!buf.address || buf.size < need || !guest_bytes_mapped(buf.address, need)) {
        log_message(
            LOG_WARN, "caps",
            "SaveScreenShot (cmd %u): image buffer of %llu bytes is too small for %ux%u RGBA8: not saved",
            r.command, static_cast<unsigned long long>(buf.size), w, h);
        return 0;
    }
    const int64_t now = g_album_clock();
    const int64_t seconds = now / 1000000000, millis = (now / 1000000) % 1000;
    platform::LocalTime t;
    platform::local_time(seconds, &t);
    std::lock_guard<std::mutex> lock(g_album_mutex);
    const fs::path folder = fs::u8path(album_folder());
    std::error_code ec;
    fs::create_directories(folder, ec);
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d_%02d-%02d-%02d-%03d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, int(millis));
    // The album mutex keeps this process's photos apart; another process may share the folder
    // (every instance of a title, the same [album] dir for several games). So the photo is
    // written whole under a name of this process's own, and a free name is taken by a rename
    // that refuses an existing file: choosing a free name first and writing it after left a
    // moment in which another process could choose the same one, and then the two writes met
    // in one temporary file (one photo lost, a size read from a file still being written).
    const fs::path first = folder / (std::string(name) + ".png");
    fs::path staged_path = first;
    staged_path += "." + std::to_string(platform::process_id());
    const std::string staged = staged_path.string();
    std::string error;
    if (!gfx::save_png_rgb(staged, reinterpret_cast<const uint8_t*>(buf.address), w, h, &error)) {
        log_message(LOG_ERROR, "caps", "SaveScreenShot (cmd %u): writing %s failed: %s", r.command,
                    first.string().c_str(), error.c_str());
        return 0;
    }
    const uintmax_t size_or = fs::file_size(staged_path, ec);
    const uint64_t size = ec ? 0 : uint64_t(size_or);
    if (g_album_claim_hook) g_album_claim_hook();
    fs::path path;
    platform::NewNameResult put = platform::NewNameResult::Taken;
    for (int i = 1; i <= 99 && put == platform::NewNameResult::Taken; ++i) {
        path = i == 1 ? first : folder / (std::string(name) + "_" + std::to_string(i) + ".png");
        put = platform::rename_to_new_name(staged, path.string());
    }
    if (put == platform::NewNameResult::Taken) // "_99" is taken too: it is overwritten
        put = platform::rename_file(staged, path.string()) ? platform::NewNameResult::Moved
                                                           : platform::NewNameResult::Failed;
    if (put != platform::NewNameResult::Moved) {
        platform::remove_file(staged);
        log_message(LOG_ERROR, "caps", "SaveScreenShot (cmd %u): writing %s failed: %s", r.command,
                    path.string().c_str(), "rename failed");
        return 0;
    }
    log_message(LOG_INFO, "caps",
                "SaveScreenShot (cmd %u): %ux%u photo saved to %s (%llu bytes, report option 0x%x)",
                r.command, w, h, path.string().c_str(), static_cast<unsigned long long>(size), option);
    uint8_t* p = out.raw.data() + reply_at;
    std::memcpy(p, &size, 8);
    const uint16_t year = uint16_t(t.year);
    std::memcpy(p + 16, &year, 2);
    p[18] = uint8_t(t.month), p[19] = uint8_t(t.day), p[20] = uint8_t(t.hour), p[21] = uint8_t(t.minute),
    p[22] = uint8_t(t.second);
    p[24] = 1;
    p[31] = 1;
    return 0;
}

ipc::ServicePtr make_screenshot_service() {
    return ipc::make_service("IScreenShotApplicationService", [](ipc::Service& s) {
        s.add(32, "SetShimLibraryVersion", [](ipc::Request&, ipc::Response&) -> uint32_t {
            log_message(LOG_DEBUG, "caps", "SetShimLibraryVersion (caps:su): accepted");
            return 0;
        });
        for (auto [id, name] :
             {std::pair{203u, "SaveScreenShotEx0"}, {205u, "SaveScreenShotEx1"}, {210u, "SaveScreenShotEx2"}})
            s.add(id, name, save_album_screenshot);
    });
}

} // namespace zelk::services
