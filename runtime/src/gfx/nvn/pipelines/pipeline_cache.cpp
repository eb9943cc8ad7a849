/*
 * Keeps one Vulkan pipeline cache for the process and carries it between runs in a file. The first
 * caller that needs the handle loads the file, checks its header against the current device and
 * creates the cache from it, or an empty one when the data cannot be used. A save reads the cache
 * out of the driver, writes a temporary file and renames it over the old one. Release resets the
 * state for a later load but does not save, so a wanted save must come first.
 */
#include "gfx/nvn/pipelines/pipeline_cache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/bounded_file.h"
#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/vulkan/vk_device.h"
#include "platform/process.h"

namespace zelk::nvn {

using gfx::vk_entry_points;

namespace {

// load_mutex guards loading, release and the peek; save_mutex keeps two saves off the same
// temporary file. loaded is read under load_mutex, while once is its lock-free twin, set last.
struct CacheState {
    std::mutex load_mutex, save_mutex;
    std::atomic<bool> once{false};
    bool loaded = false;
    VkPipelineCache handle = VK_NULL_HANDLE;
    std::string path;
    uint32_t load_state = kCacheNone;
    bool large_at_load = false;
    std::atomic<uint8_t> dirty{0};
    std::atomic<uint32_t> new_pipelines{0};
    std::shared_mutex lock;
};

CacheState& state() {
    // Never destroyed: the back end's tear-down may run from a static destructor after
    // this state's own would have run.
    static CacheState* s = new CacheState;
    return *s;
}

// The cache file grows with the pipelines a game builds; no driver's cache comes near this.
constexpr uint64_t kCacheFileLimit = 4ull << 30;

// Reads the whole file (its first limit bytes when limit is smaller); empty when it is missing or empty. What
// is not a regular file (a folder, a device) or is past the file limit is refused once with its name, and
// reads as no cache: pipelines build again and the save replaces it where it can.
std::vector<uint8_t> read_cache_file(const std::string& path, size_t limit) {
    std::vector<uint8_t> bytes;
    std::string why;
    if (read_bounded_file(path, std::min<uint64_t>(limit, kCacheFileLimit), &bytes, &why, true) ==
        BoundedRead::refused) {
        log_message(LOG_WARN, "nvn.pipe", "pipeline cache %s %s: not used, pipelines build from scratch",
                    path.c_str(), why.c_str());
        return {};
    }
    return bytes;
}

} // namespace

// Compares the 32-byte Vulkan header, little-endian: length at byte 0, version at 4, vendor at 8,
// device at 12, cache UUID at 16 to 31. Only the header is judged, so damage further in goes
// unnoticed here. With no device set nothing passes, and reason is written only on a failed check.
int check_pipeline_cache(const void* data, size_t size, std::string& reason) {
    const auto* p = static_cast<const uint8_t*>(data);
    if (size < 32) {
        reason = "shorter than its header";
        return kCacheUnreadable;
    }
    if (load_le32(p) < 32 || load_le32(p + 4) != 1) {
        reason = "not a pipeline cache header";
        return kCacheUnreadable;
    }
    const gfx::Device* d = pipe_device();
    const uint32_t vendor = d ? d->properties.vendorID : 0, device = d ? d->properties.deviceID : 0;
    if (load_le32(p + 8) != vendor || load_le32(p + 12) != device) {
        reason = "made on another GPU";
        return kCacheOutOfDate;
    }
    if (!d || std::memcmp(p + 16, d->properties.pipelineCacheUUID, 16) != 0) {
        reason = "made by another driver build (a driver update)";
        return kCacheOutOfDate;
    }
    return kCacheValid;
}

// Runs once until release, whatever the outcome. The device must be set before the first call:
// without one the state still counts as loaded and the handle stays null.
void load_pipeline_cache() {
    CacheState& s = state();
    // Pairs with the release store at the end: a thread that sees true here also sees the finished
    // handle and load state, without the mutex.
    if (s.once.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> g(s.load_mutex);
    if (s.loaded) return;
    s.loaded = true;
    s.path = get_string("nvn", "pipeline_cache", "pipeline_cache.bin");
    std::vector<uint8_t> data;
    if (!s.path.empty()) data = read_cache_file(s.path, SIZE_MAX);
    if (!data.empty()) {
        std::string reason;
        s.load_state = uint32_t(check_pipeline_cache(data.data(), data.size(), reason));
        if (s.load_state != kCacheValid) {
            log_message(LOG_WARN, "nvn.pipe",
                        "pipeline cache %s (%zu bytes) is %s: not used, pipelines build again from scratch "
                        "this time (%s)",
                        s.path.c_str(), data.size(),
                        s.load_state == kCacheOutOfDate ? "out of date" : "unreadable", reason.c_str());
            std::vector<uint8_t>().swap(data);
        }
    }
    if (data.empty() && !s.path.empty())
        log_message(LOG_INFO, "nvn.pipe",
                    "pipeline cache: no file yet (%s): every pipeline builds from scratch once",
                    s.path.c_str());
    // A rejected file was emptied above and counts as size 0, so its replacement is saved under
    // the small-cache rule.
    s.large_at_load = data.size() >= kLargeCacheBytes;
    gfx::Device* d = pipe_device();
    if (d && d->device) {
        auto info = gfx::vk_struct<VkPipelineCacheCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO);
        info.initialDataSize = data.size();
        info.pInitialData = data.empty() ? nullptr : data.data();
        VkResult r = vk_entry_points.vkCreatePipelineCache(d->device, &info, nullptr, &s.handle);
        // The driver can still refuse data whose header matched; an empty cache is tried then.
        if (r != VK_SUCCESS && !data.empty()) {
            info.initialDataSize = 0;
            info.pInitialData = nullptr;
            r = vk_entry_points.vkCreatePipelineCache(d->device, &info, nullptr, &s.handle);
        } else if (r == VK_SUCCESS && !data.empty()) {
            log_message(LOG_INFO, "nvn.pipe", "pipeline cache loaded: %zu bytes from %s", data.size(),
                        s.path.c_str());
        }
        if (r != VK_SUCCESS) s.handle = VK_NULL_HANDLE;
    }
    s.once.store(true, std::memory_order_release);
}

uint32_t pipeline_cache_state() {
    load_pipeline_cache();
    return state().load_state;
}

// Answers without creating the cache: if no load has happened, the first 32 bytes of the file are
// enough for the header check. The mutex is dropped before the file is read.
int peek_pipeline_cache_state() {
    CacheState& s = state();
    {
        std::lock_guard<std::mutex> g(s.load_mutex);
        if (s.loaded) return int(s.load_state);
    }
    const std::string path = get_string("nvn", "pipeline_cache", "pipeline_cache.bin");
    if (path.empty()) return kCacheNone;
    std::vector<uint8_t> head = read_cache_file(path, 32);
    if (head.empty()) return kCacheNone;
    std::string reason;
    return check_pipeline_cache(head.data(), head.size(), reason);
}

std::string device_identity() {
    const gfx::Device* d = pipe_device();
    if (!d) return {};
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04x:%04x:", d->properties.vendorID, d->properties.deviceID);
    for (int i = 0; i < 16; ++i)
        n += std::snprintf(text + n, sizeof text - size_t(n), "%02x", d->properties.pipelineCacheUUID[i]);
    return text;
}

// Decided on the first call and fixed for the process: auto means on for Intel only, other text is
// read as a boolean with off as the default.
bool cache_lock_on() {
    static const bool on = [] {
        const std::string text = get_string("nvn", "pipeline_cache_lock", "auto");
        const bool value =
            text == "auto" ? gfx::gpu_quirks().is_intel : get_bool("nvn", "pipeline_cache_lock", false);
        log_message(LOG_INFO, "nvn.pipe",
                    "pipeline cache: compiles and the cache save %s ([nvn] pipeline_cache_lock = %s)",
                    value ? "take turns" : "run together", text.c_str());
        return value;
    }();
    return on;
}

std::shared_mutex& cache_lock() {
    return state().lock;
}

VkPipelineCache pipeline_cache_handle() {
    load_pipeline_cache();
    return state().handle;
}

void mark_cache_changed(bool new_content) {
    state().dirty.store(1, std::memory_order_release);
    if (new_content) state().new_pipelines.fetch_add(1, std::memory_order_relaxed);
}
bool cache_dirty() {
    return state().dirty.load() != 0;
}
uint32_t cache_new_pipelines() {
    return state().new_pipelines.load();
}
bool cache_large_at_load() {
    return state().large_at_load;
}

// A cache that was large at load also needs enough new pipelines: with 450 it is due at exit (300)
// but not before (3000). A small one is due on any change.
bool save_due(bool at_exit) {
    const CacheState& s = state();
    return s.dirty.load() != 0 && (!s.large_at_load || s.new_pipelines.load() >= (at_exit ? 300u : 3000u));
}

bool save_pipeline_cache() {
    CacheState& s = state();
    gfx::Device* d = pipe_device();
    if (!s.handle || s.path.empty() || !d) return false;
    std::lock_guard<std::mutex> g(s.save_mutex);
    // Taken to zero before the read-out, so a change marked while the save runs stays marked for
    // the next one.
    const uint8_t was_dirty = s.dirty.exchange(0);
    const uint32_t taken = s.new_pipelines.exchange(0);
    // Adds the count back rather than storing it, since new pipelines may have been counted
    // meanwhile.
    auto fail = [&] {
        if (was_dirty) s.dirty.store(1);
        s.new_pipelines.fetch_add(taken);
        return false;
    };
    std::vector<uint8_t> bytes;
    {
        // Held only for the read-out, and only when cache_lock_on says so; the file write runs
        // after it is released.
        std::unique_lock<std::shared_mutex> held(s.lock, std::defer_lock);
        if (cache_lock_on()) held.lock();
        size_t size = 0;
        if (vk_entry_points.vkGetPipelineCacheData(d->device, s.handle, &size, nullptr) != VK_SUCCESS ||
            size == 0)
            return fail();
        VkResult r = VK_INCOMPLETE;
        for (int attempt = 0; attempt < 4 && r == VK_INCOMPLETE; ++attempt) {
            // The cache can grow between asking its size and reading it, so the buffer gets a
            // quarter plus 4096 bytes spare: 1000000 becomes 1254096. VK_INCOMPLETE means it was
            // still too small, and up to four rounds are tried.
            size = size + size / 4 + 4096;
            bytes.resize(size);
            r = vk_entry_points.vkGetPipelineCacheData(d->device, s.handle, &size, bytes.data());
        }
        if (r != VK_SUCCESS) {
            log_message(LOG_WARN, "nvn.pipe",
                        "pipeline cache: reading it out for the save failed (%d); the next save tries again",
                        int(r));
            return fail();
        }
        // The last call set size to the bytes written; cutting the spare room keeps it out of the
        // file.
        bytes.resize(size);
    }
    const std::string tmp = s.path + ".tmp";
    // A full disk fails every save alike: said once, with the old file kept in place.
    auto write_failed = [&](const char* step) {
        // Saved first, as removing the temporary file may change errno.
        const int error = errno;
        platform::remove_file(tmp);
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            log_message(LOG_WARN, "nvn.pipe", "pipeline cache: cannot %s %s (%s): the old file is kept", step,
                        tmp.c_str(), std::strerror(error));
        return fail();
    };
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return write_failed("make");
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        // Closing flushes the stream before the test, so a write error that shows only then is
        // caught, and the file is closed before the rename.
        out.close();
        if (!out) return write_failed("write");
    }
    // rename_file replaces the target in one step, so the old file stays until the new one is
    // whole; deleting the target first would lose it to a crash in between.
    if (!platform::rename_file(tmp, s.path)) return write_failed("rename");
    return true;
}

void exit_save() {
    if (save_due(true)) save_pipeline_cache();
}

// Call while the device is still set, since the handle is destroyed through it, and after the last
// use of the handle. Unsaved changes are forgotten: the dirty flag and count go back to zero.
void release_pipeline_cache() {
    CacheState& s = state();
    std::lock_guard<std::mutex> g(s.load_mutex);
    gfx::Device* d = pipe_device();
    if (s.handle && d) vk_entry_points.vkDestroyPipelineCache(d->device, s.handle, nullptr);
    s.handle = VK_NULL_HANDLE;
    s.loaded = false;
    s.load_state = kCacheNone;
    s.large_at_load = false;
    s.once.store(false, std::memory_order_release);
    s.dirty.store(0);
    s.new_pipelines.store(0);
}

// The variables must be in place before the NVIDIA driver reads them, so this runs as the
// before_loader hook. A value set outside wins, and a setting of 0 or less leaves both alone. The
// default 10 becomes 10 << 30 = 10737418240 bytes.
void setup_nvidia_shader_cache() {
    static std::once_flag once;
    std::call_once(once, [] {
        const int64_t gb = get_int("gfx", "nv_shader_cache_gb", 10);
        if (gb <= 0) return;
        const bool size_set = !platform::has_env("__GL_SHADER_DISK_CACHE_SIZE");
        if (size_set)
            platform::set_env("__GL_SHADER_DISK_CACHE_SIZE", std::to_string(uint64_t(gb) << 30).c_str());
        const bool cleanup_set = !platform::has_env("__GL_SHADER_DISK_CACHE_SKIP_CLEANUP");
        if (cleanup_set) platform::set_env("__GL_SHADER_DISK_CACHE_SKIP_CLEANUP", "1");
        log_message(
            LOG_INFO, "gfx",
            "NVIDIA shader disk cache: %s, %s ([gfx] nv_shader_cache_gb = %lld; other drivers ignore it)",
            size_set ? "size set for this process" : "size left as set outside the game",
            cleanup_set ? "old entries kept" : "cleanup left as set outside", (long long)gb);
    });
}

gfx::DeviceClient pipeline_cache_device_client() {
    gfx::DeviceClient c;
    c.name = "pipeline cache";
    c.before_loader = setup_nvidia_shader_cache;
    return c;
}

} // namespace zelk::nvn
