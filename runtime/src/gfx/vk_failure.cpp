// First-failure records, the device-lost report and the validation-message callback.
#include "gfx/vk_failure.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/build_info.h"
#include "core/log.h"
#include "core/metrics.h"
#include "gfx/vk_device.h"
#include "gfx/vk_device_extras.h"
#include "gfx/vk_entry_points.h"
#include "platform/process.h"
#include "platform/thread_info.h"

namespace zelk::gfx {

namespace {
// Records the first Vulkan failure and the first device loss, and turns a loss into a report
// before the process ends. note_vk_failure claims a record by moving its state from 0 to 1, fills
// it, then publishes it with state 2, so its fields are complete only once 2 is seen. The
// describers, frame counter and current device are atomics set from outside, and each may be null.
// report_device_lost builds the text, logs it, writes it to the report file if a path is set, and
// exits. The validation callback works apart from this, counting messages in the DeviceExtras
// passed as its user data.
FailureRecord first_failure;
FailureRecord first_lost;
std::atomic<FailureDescriber> failure_describer{nullptr};
std::atomic<FailureDescriber> lost_describer{nullptr};
std::atomic<uint64_t (*)()> frame_counter{nullptr};
std::atomic<bool> reporting_lost{false};
std::atomic<Device*> published_device{nullptr};
std::mutex report_path_mutex;
std::string report_path;
// Taken during static initialisation, so the times in the records count from about program start.
const uint64_t start_ns = now_ns();

uint64_t frames_now() {
    auto fn = frame_counter.load();
    return fn ? fn() : 0;
}

const char* base_name(const char* file) {
    if (!file) return "";
    // Both separators count, so "a/b\c.cpp" gives "c.cpp"; a path without one is returned whole.
    // The result points into the argument, which must outlive it.
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

void copy_cut(char* dst, size_t cap, const std::string& text) {
    // The limit is cap - 1 so that the closing zero still fits; cap must be at least 1, or the
    // subtraction wraps round.
    size_t n = platform::utf8_cut(text.data(), text.size(), cap - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
}

void fill(FailureRecord& r, VkResult result, const char* call, const char* file, int line) {
    r.result = result;
    r.call = call ? call : "";
    r.file = base_name(file);
    r.line = line;
    r.thread_id = static_cast<uint32_t>(platform::current_thread_id());
    const char* tn = platform::current_thread_name();
    copy_cut(r.thread_name, sizeof r.thread_name, tn ? tn : "");
    // Whole milliseconds, rounded down: 2,999,999 ns after start_ns gives 2.
    r.ms = static_cast<int64_t>((now_ns() - start_ns) / 1000000);
    r.frames = frames_now();
    std::string extra;
    // The pointer is loaded once, so a change of describer between the test and the call does no
    // harm. Trailing line breaks are then dropped before the cut, so they take no room in the
    // fixed buffer.
    if (auto d = failure_describer.load()) d(extra, 2);
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r')) extra.pop_back();
    copy_cut(r.extra, sizeof r.extra, extra);
}

bool claim(FailureRecord& r) {
    uint32_t expected = 0;
    // The exchange succeeds only while the state is 0, so one thread wins and later callers get
    // false and leave the fields alone.
    return r.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}
} // namespace

const FailureRecord& first_failure_record() { return first_failure; }
const FailureRecord& first_device_lost_record() { return first_lost; }
void set_failure_describer(FailureDescriber fn) { failure_describer.store(fn); }
void set_device_lost_describer(FailureDescriber fn) { lost_describer.store(fn); }
void set_frame_counter(uint64_t (*fn)()) { frame_counter.store(fn); }

void publish_device(Device* device) { published_device.exchange(device, std::memory_order_acq_rel); }

void unpublish_device(Device* device) {
    Device* expected = device;
    // Clears the pointer only if it still names this device, so the late teardown of an old device
    // does not unpublish a newer one.
    published_device.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

Device* current_device() { return published_device.load(std::memory_order_acquire); }

std::string device_fault_section(Device* d) {
    auto& vk = vk_entry_points;
    if (!d || !d->device || !d->device_fault || !vk.vkGetDeviceFaultInfoEXT)
        return "  Device fault info: not offered by this driver (VK_EXT_device_fault).\n";
    VkDeviceFaultCountsEXT counts = vk_struct<VkDeviceFaultCountsEXT>(VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT);
    // First of two calls: with a null info structure the driver only fills in the counts, which
    // size the arrays below.
    VkResult r = vk.vkGetDeviceFaultInfoEXT(d->device, &counts, nullptr);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        return std::string("  Device fault info: the driver gave none (") + vk_result_name(r) + ").\n";
    // The driver's own binary dump is not asked for: the report is for people.
    counts.vendorBinarySize = 0;
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendor(counts.vendorInfoCount);
    VkDeviceFaultInfoEXT info = vk_struct<VkDeviceFaultInfoEXT>(VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT);
    // The counts go back in as the capacity of these arrays, so a zero count goes with a null
    // pointer.
    info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
    info.pVendorInfos = vendor.empty() ? nullptr : vendor.data();
    r = vk.vkGetDeviceFaultInfoEXT(d->device, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        return std::string("  Device fault info: the driver gave none (") + vk_result_name(r) + ").\n";
    std::string out = "  Device fault info: " + std::string(info.description, strnlen(info.description, VK_MAX_DESCRIPTION_SIZE)) + "\n";
    // Indexed by VkDeviceFaultAddressTypeEXT, whose values run from 0 to 6: type 1 prints "read",
    // and a value of 7 or more prints "other". The order must stay that of the enum.
    static const char* const kAddressKinds[] = {"none", "read", "write", "execute", "instruction pointer unknown",
                                                "instruction pointer invalid", "instruction pointer fault"};
    char line[512];
    // The second call writes the counts again, so the loop is held to both the returned count and
    // the size of the array.
    for (uint32_t i = 0; i < counts.addressInfoCount && i < addresses.size(); ++i) {
        const VkDeviceFaultAddressInfoEXT& a = addresses[i];
        const uint32_t kind = uint32_t(a.addressType);
        std::snprintf(line, sizeof line, "    address 0x%llx (%s, precision 0x%llx)\n", (unsigned long long)a.reportedAddress,
                      kind < 7 ? kAddressKinds[kind] : "other", (unsigned long long)a.addressPrecision);
        out += line;
    }
    for (uint32_t i = 0; i < counts.vendorInfoCount && i < vendor.size(); ++i) {
        const VkDeviceFaultVendorInfoEXT& v = vendor[i];
        // strnlen bounds the read even if the driver left out the closing zero. At most 256
        // description bytes and two 16-digit numbers fit in the 512-byte line.
        std::snprintf(line, sizeof line, "    %.*s (code 0x%llx, data 0x%llx)\n", int(strnlen(v.description, VK_MAX_DESCRIPTION_SIZE)),
                      v.description, (unsigned long long)v.vendorFaultCode, (unsigned long long)v.vendorFaultData);
        out += line;
    }
    return out;
}
uint64_t presented_frames() { return frames_now(); }
void set_crash_report_file(const std::string& path) {
    // The path is a plain string, so setting it here and copying it in report_device_lost take the
    // same mutex.
    std::lock_guard<std::mutex> lock(report_path_mutex);
    report_path = path;
}

const char* vk_result_name(VkResult r) {
    struct Name {
        VkResult result;
        const char* name;
    };
    static constexpr Name names[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
        {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED"},
        {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
        {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED"},
        {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT"},
        {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT"},
        {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT"},
        {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER"},
        {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS"},
        {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
        {VK_ERROR_FRAGMENTED_POOL, "VK_ERROR_FRAGMENTED_POOL"},
        {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN"},
        {VK_ERROR_SURFACE_LOST_KHR, "VK_ERROR_SURFACE_LOST_KHR"},
        {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
        {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
        {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
        {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY"},
        {VK_ERROR_INVALID_EXTERNAL_HANDLE, "VK_ERROR_INVALID_EXTERNAL_HANDLE"},
        {VK_ERROR_FRAGMENTATION, "VK_ERROR_FRAGMENTATION"},
        {static_cast<VkResult>(-1000255000), "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
    };
    for (const Name& n : names)
        if (n.result == r) return n.name;
    // Results outside the table share this name, which is why note_vk_failure logs the number
    // beside it.
    return "VK_ERROR";
}

// Out-of-date and surface-lost results are negative too, but they can come from a resized or
// vanished window, without a GPU fault. Recording one would use up the first-failure record and
// hide a later real failure.
void note_vk_failure(VkResult result, const char* call, const char* file, int line) {
    // Positive results (VK_SUBOPTIMAL_KHR, VK_PIPELINE_COMPILE_REQUIRED, ...) are not failures.
    if (result >= 0 || result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_ERROR_SURFACE_LOST_KHR) return;
    const bool won_first = claim(first_failure);
    if (won_first) {
        fill(first_failure, result, call, file, line);
        // Stored last and with release order, so a thread that reads 2 with acquire order also
        // sees the filled fields.
        first_failure.state.store(2, std::memory_order_release);
    }
    bool won_lost = false;
    // A loss has its own record, so it is kept even when something else failed earlier: out of
    // device memory followed by device lost leaves one in each record. If the loss is the very
    // first failure, it fills both.
    if (result == VK_ERROR_DEVICE_LOST && claim(first_lost)) {
        won_lost = true;
        fill(first_lost, result, call, file, line);
        first_lost.state.store(2, std::memory_order_release);
    }
    // Only a thread that won a record logs, so a call that fails every frame does not flood the
    // log. A loss that won both gets the first line alone.
    if (won_first) {
        log_message(LOG_ERROR, "gfx", "first Vulkan failure: %s (%d) from %s at %s:%d (frames %llu)",
                    vk_result_name(result), result, first_failure.call, first_failure.file, first_failure.line,
                    static_cast<unsigned long long>(first_failure.frames));
    } else if (won_lost) {
        log_message(LOG_ERROR, "gfx", "first VK_ERROR_DEVICE_LOST (-4) from %s at %s:%d (frames %llu)", first_lost.call,
                    first_lost.file, first_lost.line, static_cast<unsigned long long>(first_lost.frames));
    }
}

std::string device_lost_report_text(const char* call, uint64_t frames) {
    char head[512];
    std::snprintf(head, sizeof head,
                  "GPU DEVICE LOST (reason: VK_ERROR_DEVICE_LOST)\n  %s returned %d after %llu presented frames: the "
                  "graphics driver reset or removed the device\n  (a driver crash or timeout, an out-of-video-memory "
                  "condition, or a GPU hang). The game was stopped.\n",
                  call ? call : "", -4, static_cast<unsigned long long>(frames));
    std::string text = head;
    const char* build = build_string();
    if (build && *build) text += std::string("  build: ") + build + "\n";
    // The device may be null here, when none is published; the section then gives its "not
    // offered" line.
    text += device_fault_section(current_device());
    if (auto d = lost_describer.load()) {
        std::string extra;
        d(extra, 5);
        text += extra;
        // Ends the describer's text with a line break if it has none, so the advice below starts
        // on its own line.
        if (!extra.empty() && extra.back() != '\n') text += "\n";
    }
    // The frame count picks the advice: with 0 nothing was ever presented, so it turns to the
    // window mode and the choice of GPU; from 1 on it turns to memory load.
    if (frames > 0)
        text += "  What to try: update the graphics driver; on a GPU that shares system memory (laptop, handheld) "
                "lower the render scale or the texture quality. Please attach this file and Tervalis.log to an "
                "issue.\n";
    else
        text += "  What to try: the first frame never finished on the GPU. Update the graphics driver; if it "
                "happens in one window mode only (windowed, say), use another (F1 > Display) and tell us which "
                "works; [gfx] gpu in Tervalis.ini picks another GPU.\n";
    text += "\n";
    return text;
}

void report_device_lost(const char* call, uint64_t frames) {
    // Only the first caller reports. Later ones sleep here until it ends the process, so they
    // never return to code that would go on using the lost device. A describer must not call this
    // function again on the same thread, as it would wait for itself.
    if (reporting_lost.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string text = device_lost_report_text(call, frames);
    size_t pos = 0;
    // Logs the text line by line: "a\nb\n" gives the lines a and b, and the loop stops because pos
    // then equals the size. Without a final line break, nl becomes the size and the rest is still
    // logged.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        log_message(LOG_ERROR, "gfx", "%.*s", static_cast<int>(nl - pos), text.data() + pos);
        pos = nl + 1;
    }
    std::string path;
    {
        // Copied under the lock, so the file is written without holding it.
        std::lock_guard<std::mutex> lock(report_path_mutex);
        path = report_path;
    }
    if (!path.empty()) {
        // "wb" replaces an earlier report and writes the line breaks unchanged. If the file cannot
        // be opened, the text is still in the log.
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            log_message(LOG_ERROR, "gfx", "device lost report written to %s", path.c_str());
        }
    }
    // The log and the open C output streams are flushed first, so buffered text does not depend on
    // what the exit does.
    flush_log_now();
    std::fflush(nullptr);
    platform::exit_process_now(5);
}

// Returns VK_FALSE on each path, since VK_TRUE asks the layers to abort the Vulkan call that
// raised the message. Vulkan may call it from several threads at once.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void* user_data) {
    auto* extras = static_cast<DeviceExtras*>(user_data);
    const char* id = data && data->pMessageIdName ? data->pMessageIdName : "";
    const char* msg = data && data->pMessage ? data->pMessage : "";
    if (!extras) return VK_FALSE;
    // Tested before the severity, so a loader message counts as information even when it is
    // flagged as a warning or an error.
    if (std::strncmp(id, "Loader Message", 14) == 0) {
        extras->validation_info++;
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "vulkan", "%s: %s", id, msg);
        return VK_FALSE;
    }
    // Both the id and the geometry stage must match; the same id for another stage still goes on
    // to the severity tests.
    if (std::strcmp(id, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710") == 0 &&
        std::strstr(msg, "VK_SHADER_STAGE_GEOMETRY_BIT")) {
        extras->validation_info++;
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "vulkan", "filtered (validation layers #13414): %s", msg);
        return VK_FALSE;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        // fetch_add gives the old value, so only the error that takes the count from 0 to 1 is
        // stored as the first; later ones are counted and logged.
        if (extras->validation_errors.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> lock(extras->validation_mutex);
            extras->first_validation_error = std::string(id) + ": " + msg;
        }
        log_message(LOG_ERROR, "vulkan", "%s: %s", id, msg);
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        extras->validation_warnings++;
        log_message(LOG_WARN, "vulkan", "%s: %s", id, msg);
    } else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT) {
        extras->validation_info++;
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "vulkan", "%s: %s", id, msg);
    } else {
        extras->validation_verbose++;
    }
    return VK_FALSE;
}

} // namespace zelk::gfx
