// First-failure records, the device-lost report and the validation-message callback.
#include "gfx/vulkan/vk_failure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "core/build_info.h"
#include "core/log.h"
#include "core/metrics.h"
#include "diag/crash_report.h"
#include "diag/text_append.h"
#include "diag/thread_samples.h"
#include "diag/watchdog.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "platform/process.h"
#include "platform/thread_info.h"

namespace zelk::gfx {

namespace {
// Both records are written once. Their state goes from 0 (free) to 1 (being filled) to 2
// (complete), and other threads may read the fields only after seeing 2 with an acquire load.
FailureRecord first_failure;
FailureRecord first_lost;
std::atomic<FailureDescriber> failure_describer{nullptr};
std::atomic<FailureDescriber> lost_describer{nullptr};
std::atomic<FailureDescriber> lost_hook{nullptr};
std::atomic<uint64_t> last_frame_finished{0};
// Declared early because note_vk_failure registers it, while its body needs helpers defined
// further down.
void crash_gpu_section(ReportText& out);
std::atomic<uint64_t (*)()> frame_counter{nullptr};
// Goes to true once and stays there, as report_device_lost ends the process.
std::atomic<bool> reporting_lost{false};
std::atomic<Device*> published_device{nullptr};
std::mutex report_path_mutex;
std::string report_path;
// Taken during static initialisation, so the times in the records count from about the start of
// the process.
const uint64_t start_ns = now_ns();

// The pointer is loaded once, so a concurrent change cannot turn it null between the test and the
// call. Without a counter the result is 0.
uint64_t frames_now() {
    auto fn = frame_counter.load();
    return fn ? fn() : 0;
}

// Accepts both separators: "gfx\vulkan/a.cpp" gives "a.cpp". The result points into the argument,
// and the records keep that pointer, so the file text must live as long as they do; __FILE__ does.
const char* base_name(const char* file) {
    if (!file) return "";
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Offers cap - 1 bytes so that the terminator still fits at dst[n]. The cap must be at least 1,
// since 0 would wrap to a huge size.
void copy_cut(char* dst, size_t cap, const std::string& text) {
    size_t n = platform::utf8_cut(text.data(), text.size(), cap - 1);
    std::memcpy(dst, text.data(), n);
    dst[n] = 0;
}

// To be called only by the thread that won claim, before state becomes 2. The call text is kept as
// a pointer, so it must be a literal or live equally long.
void fill(FailureRecord& r, VkResult result, const char* call, const char* file, int line) {
    r.result = result;
    r.call = call ? call : "";
    r.file = base_name(file);
    r.line = line;
    r.thread_id = static_cast<uint32_t>(platform::current_thread_id());
    const char* tn = platform::current_thread_name();
    copy_cut(r.thread_name, sizeof r.thread_name, tn ? tn : "");
    // Nanoseconds to milliseconds: 2500000000 becomes 2500.
    r.ms = static_cast<int64_t>((now_ns() - start_ns) / 1000000);
    r.frames = frames_now();
    std::string extra;
    if (auto d = failure_describer.load()) d(extra, 2);
    // The printers add their own line end after extra, so trailing breaks would leave blank lines
    // in the report.
    while (!extra.empty() && (extra.back() == '\n' || extra.back() == '\r'))
        extra.pop_back();
    copy_cut(r.extra, sizeof r.extra, extra);
}

// The exchange from 0 to 1 succeeds for exactly one caller, however many threads fail together.
// Losers do not wait, so on their return the record may still be incomplete.
bool claim(FailureRecord& r) {
    uint32_t expected = 0;
    return r.state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}
} // namespace

// Check that state is 2 before reading the other fields; the record may be empty or half filled.
const FailureRecord& first_failure_record() {
    return first_failure;
}
const FailureRecord& first_device_lost_record() {
    return first_lost;
}
void set_failure_describer(FailureDescriber fn) {
    failure_describer.store(fn);
}
void set_device_lost_describer(FailureDescriber fn) {
    lost_describer.store(fn);
}
void set_device_lost_hook(FailureDescriber fn) {
    lost_hook.store(fn);
}
// Relaxed order is enough: the time stands alone and no other data is published through it.
void note_frame_finished(uint64_t steady_ns) {
    last_frame_finished.store(steady_ns, std::memory_order_relaxed);
}
void set_frame_counter(uint64_t (*fn)()) {
    frame_counter.store(fn);
}

void publish_device(Device* device) {
    published_device.exchange(device, std::memory_order_acq_rel);
}

// Clears the pointer only while it still names this device, so tearing down an older device cannot
// withdraw one published after it.
void unpublish_device(Device* device) {
    Device* expected = device;
    published_device.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

// Null before publishing and after unpublishing. The pointer confers no ownership, so it does not
// keep the device alive for the caller.
Device* current_device() {
    return published_device.load(std::memory_order_acquire);
}

uint64_t presented_frames() {
    return frames_now();
}
// An empty path means that a device loss goes to the log but to no file of its own.
void set_crash_report_file(const std::string& path) {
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
    // A value outside the table gets this general name, which is why the callers print the number
    // beside it.
    return "VK_ERROR";
}

// Keeps the first failure of any kind and, separately, the first device loss, since a loss often
// follows an earlier error that explains it. Out of memory followed by a loss fills both records
// with different calls; a loss that comes first fills both with the same one. Out-of-date and lost
// surfaces are left out because window changes cause them in normal running.
void note_vk_failure(VkResult result, const char* call, const char* file, int line) {
    // Positive results (VK_SUBOPTIMAL_KHR, VK_PIPELINE_COMPILE_REQUIRED, ...) are not failures.
    if (result >= 0 || result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_ERROR_SURFACE_LOST_KHR) return;
    const bool won_first = claim(first_failure);
    if (won_first) {
        fill(first_failure, result, call, file, line);
        // The release store comes after the last field is written, so a reader that sees 2 also
        // sees the complete record.
        first_failure.state.store(2, std::memory_order_release);
    }
    bool won_lost = false;
    // The result is tested first, so another kind of error cannot use up the claim on the loss
    // record.
    if (result == VK_ERROR_DEVICE_LOST && claim(first_lost)) {
        won_lost = true;
        fill(first_lost, result, call, file, line);
        first_lost.state.store(2, std::memory_order_release);
    }
    if (won_first) set_crash_gpu_section(crash_gpu_section); // a crash report names it from now on
    // One line per call, even when it won both records. Only a winner logs here, and it reads a
    // record it has just completed itself.
    if (won_first) {
        log_message(LOG_ERROR, "gfx", "first Vulkan failure: %s (%d) from %s at %s:%d (frames %llu)",
                    vk_result_name(result), result, first_failure.call, first_failure.file,
                    first_failure.line, static_cast<unsigned long long>(first_failure.frames));
    } else if (won_lost) {
        log_message(LOG_ERROR, "gfx", "first VK_ERROR_DEVICE_LOST (-4) from %s at %s:%d (frames %llu)",
                    first_lost.call, first_lost.file, first_lost.line,
                    static_cast<unsigned long long>(first_lost.frames));
    }
}

namespace {
void failure_line(std::string& text, const char* caption, const FailureRecord& r) {
    diag::append_piece(text, 1024,
                       "%s: %s (%d) from %s at %s:%d (thread %s tid=%lu, t=%.3f s, frames %llu)\n", caption,
                       vk_result_name(static_cast<VkResult>(r.result)), r.result, r.call, r.file, r.line,
                       r.thread_name[0] ? r.thread_name : "-", static_cast<unsigned long>(r.thread_id),
                       static_cast<double>(r.ms) / 1000.0, static_cast<unsigned long long>(r.frames));
    // Added on its own, so a long extra text does not count against the 1024 given for the main
    // line.
    if (r.extra[0]) text += std::string("  ") + r.extra + "\n";
}

// Indexed by the enum's value, which Vulkan numbers from 0 to 6 in this order; from 7 up the
// answer is "unknown". The unsigned cast sends a negative value there too.
const char* fault_address_type(VkDeviceFaultAddressTypeEXT type) {
    static constexpr const char* names[] = {"none",
                                            "invalid read",
                                            "invalid write",
                                            "invalid execute",
                                            "instruction pointer (unknown)",
                                            "instruction pointer (invalid)",
                                            "instruction pointer (fault)"};
    const auto i = static_cast<uint32_t>(type);
    return i < std::size(names) ? names[i] : "unknown";
}
} // namespace

namespace {
// The crash report's form of the summary: only fixed buffers, it runs in the crash handler.
void crash_failure_line(ReportText& out, const char* caption, const FailureRecord& r) {
    out.put(caption).put(": ").put(vk_result_name(static_cast<VkResult>(r.result))).put(" (");
    // dec takes an unsigned number, so the sign is written by hand: -4 becomes "-" and then "4".
    // Widening to 64 bits before negating keeps the lowest 32-bit value from overflowing.
    if (r.result < 0)
        out.put("-").dec(static_cast<uint64_t>(-static_cast<int64_t>(r.result)));
    else
        out.dec(static_cast<uint64_t>(r.result));
    out.put(") from ").put(r.call).put(" at ").put(r.file).put(":").dec(static_cast<uint64_t>(r.line));
    out.put(" (thread ")
        .put(r.thread_name[0] ? r.thread_name : "-")
        .put(" tid=")
        .dec(r.thread_id)
        .put(", t=");
    // A negative time would turn into a huge unsigned number, so it is shown as 0.
    const uint64_t ms = r.ms > 0 ? static_cast<uint64_t>(r.ms) : 0;
    out.dec(ms / 1000).put(".");
    // Pads the fraction to three digits: 12045 ms prints 12, a point, one zero and 45, giving
    // 12.045, and 7 ms gives 0.007.
    if (ms % 1000 < 100) out.put("0");
    if (ms % 1000 < 10) out.put("0");
    out.dec(ms % 1000).put(" s, frames ").dec(r.frames).put(")\n");
    if (r.extra[0]) out.put("  ").put(r.extra).nl();
}

// Takes no lock, because the crashed thread might be holding one. A record still being filled is
// skipped rather than waited for.
void crash_gpu_section(ReportText& out) {
    const bool first = first_failure.state.load(std::memory_order_acquire) == 2;
    const bool lost = first_lost.state.load(std::memory_order_acquire) == 2;
    if (first) crash_failure_line(out, "GPU first failure", first_failure);
    // When the first failure was itself a device loss, a second line would mostly repeat it.
    if (lost && !(first && first_failure.result == VK_ERROR_DEVICE_LOST))
        crash_failure_line(out, "GPU first device lost", first_lost);
}
} // namespace

// With always set, the text says outright that nothing was recorded; otherwise an empty record
// adds nothing.
void describe_gpu_failures(std::string& text, bool always) {
    const bool first = first_failure.state.load(std::memory_order_acquire) == 2;
    const bool lost = first_lost.state.load(std::memory_order_acquire) == 2;
    if (!first && !lost) {
        if (always) text += "GPU first failure: (none)\n";
        return;
    }
    if (first) failure_line(text, "GPU first failure", first_failure);
    if (lost && !(first && first_failure.result == VK_ERROR_DEVICE_LOST))
        failure_line(text, "GPU first device lost", first_lost);
}

// Appends how long before now the last frame finished, and nothing when none has. A now of 0
// stands for the current time.
void gpu_idle_text(std::string& text, uint64_t now) {
    const uint64_t last = last_frame_finished.load(std::memory_order_relaxed);
    if (last == 0) return;
    if (now == 0) now = now_ns();
    // A frame may be noted after now was taken, and the unsigned difference would then wrap; such
    // a case counts as 0 seconds.
    const double s = now > last ? static_cast<double>(now - last) / 1e9 : 0.0;
    // Set below the 2 s reset limit, as the last finished frame and the reset are not timed from
    // the same moment. A gap of 1.8 s still gets the longer explanation.
    if (s >= 1.5)
        diag::append_piece(
            text, 1024,
            "  The GPU last finished a frame %.1f s before this. Windows resets a GPU that has not finished "
            "its work "
            "within 2 s (TDR): the GPU\n  was most likely still busy rather than faulted. On an older or "
            "slower GPU, a "
            "lower render resolution and [gfx] astc_gpu = off in\n  Tervalis.ini take work off it.\n",
            s);
    else
        diag::append_piece(text, 1024, "  The GPU last finished a frame %.1f s before this.\n", s);
}

// Uses the usual two calls: the first asks how many records there are, the second fills arrays of
// that size. Each way out except a missing device leaves a line saying why there is no detail.
void describe_device_fault(std::string& text, const Device* d) {
    if (!d || !d->device) return;
    auto get = vk_entry_points.vkGetDeviceFaultInfoEXT;
    if (!d->device_fault || !get) {
        text += "  Device fault info: not offered by this driver (VK_EXT_device_fault).\n";
        return;
    }
    VkDeviceFaultCountsEXT counts =
        vk_struct<VkDeviceFaultCountsEXT>(VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT);
    VkResult r = get(d->device, &counts, nullptr);
    if (r != VK_SUCCESS) {
        diag::append_piece(text, 256, "  Device fault info: the query failed (%d).\n", r);
        return;
    }
    // Bounds both the memory taken and the length of the report. With 100 records available, 64
    // are requested and the driver may answer VK_INCOMPLETE, which is accepted below.
    counts.addressInfoCount = std::min<uint32_t>(counts.addressInfoCount, 64);
    counts.vendorInfoCount = std::min<uint32_t>(counts.vendorInfoCount, 64);
    counts.vendorBinarySize = 0; // the binary dump is not part of the report
    std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
    std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
    VkDeviceFaultInfoEXT info = vk_struct<VkDeviceFaultInfoEXT>(VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT);
    info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
    info.pVendorInfos = vendors.empty() ? nullptr : vendors.data();
    r = get(d->device, &counts, &info);
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
        diag::append_piece(text, 256, "  Device fault info: the query failed (%d).\n", r);
        return;
    }
    // The second call writes the counts again, so they are held to the sizes really allocated
    // before being used as loop limits.
    const uint32_t na = std::min<uint32_t>(counts.addressInfoCount, static_cast<uint32_t>(addresses.size()));
    const uint32_t nv = std::min<uint32_t>(counts.vendorInfoCount, static_cast<uint32_t>(vendors.size()));
    diag::append_piece(text, 1024,
                       "  Device fault info: \"%.*s\", %u address record(s), %u vendor record(s)\n",
                       static_cast<int>(strnlen(info.description, 256)), info.description,
                       counts.addressInfoCount, counts.vendorInfoCount);
    for (uint32_t i = 0; i < na; ++i) {
        const VkDeviceFaultAddressInfoEXT& a = addresses[i];
        // A precision of 0 would divide by zero, so it is taken as 1.
        const uint64_t precision = a.addressPrecision ? a.addressPrecision : 1;
        // Rounds down to a multiple of the precision: 0x12345 with precision 0x1000 gives the
        // range 0x12000 to 0x13000, somewhere in which the fault lies.
        const uint64_t low = a.reportedAddress - a.reportedAddress % precision;
        diag::append_piece(
            text, 512, "    address: %s at 0x%llx (range 0x%llx..0x%llx)\n",
            fault_address_type(a.addressType), static_cast<unsigned long long>(a.reportedAddress),
            static_cast<unsigned long long>(low), static_cast<unsigned long long>(low + precision));
    }
    for (uint32_t i = 0; i < nv; ++i) {
        const VkDeviceFaultVendorInfoEXT& v = vendors[i];
        diag::append_piece(text, 1024, "    vendor: \"%.*s\", code 0x%llx, data 0x%llx\n",
                           static_cast<int>(strnlen(v.description, 256)), v.description,
                           static_cast<unsigned long long>(v.vendorFaultCode),
                           static_cast<unsigned long long>(v.vendorFaultData));
    }
}

// Builds the whole text without logging or ending anything, so it can be used apart from
// report_device_lost. It goes from what failed, through the recorded failures and driver detail,
// to advice for the user.
std::string device_lost_report_text(const char* call, uint64_t frames) {
    char head[512];
    std::snprintf(
        head, sizeof head,
        "GPU DEVICE LOST (reason: VK_ERROR_DEVICE_LOST)\n  %s returned %d after %llu presented frames: the "
        "graphics driver reset or removed the device\n  (a driver crash or timeout, an out-of-video-memory "
        "condition, or a GPU hang). The game was stopped.\n",
        call ? call : "", -4, static_cast<unsigned long long>(frames));
    std::string text = head;
    const char* build = build_string();
    if (build && *build) text += std::string("  build: ") + build + "\n";
    describe_gpu_failures(text, true);
    gpu_idle_text(text);
    describe_device_fault(text, current_device());
    // The hook's text comes before the describer's, and either may be unset.
    for (FailureDescriber d : {lost_hook.load(), lost_describer.load()}) {
        if (!d) continue;
        std::string extra;
        d(extra, 5);
        text += extra;
        // Keeps the next section from starting on the tail of a text that lacks a line end.
        if (!extra.empty() && extra.back() != '\n') text += "\n";
    }
    // With no presented frame, load is an unlikely cause, so the advice turns to the window mode
    // and the choice of GPU.
    if (frames > 0)
        text +=
            "  What to try: update the graphics driver; on a GPU that shares system memory (laptop, "
            "handheld) "
            "lower the render scale or the texture quality. Please attach this file and Tervalis.log to an "
            "issue.\n";
    else
        text +=
            "  What to try: the first frame never finished on the GPU. Update the graphics driver; if it "
            "happens in one window mode only (windowed, say), use another (F1 > Display) and tell us which "
            "works; [gfx] gpu in Tervalis.ini picks another GPU.\n";
    diag::describe_recent_files(text);
    run_stats_reporters(text);
    text += "\n";
    return text;
}

// Does not return. The first caller writes the report and ends the process with exit code 5.
void report_device_lost(const char* call, uint64_t frames) {
    if (reporting_lost.exchange(true)) {
        // Later callers are held here until the process ends. Returning would let them go on using
        // a lost device or exit while the report is being written.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const std::string text = device_lost_report_text(call, frames);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last piece may lack a line end; stepping to nl + 1 then moves pos past the size and
        // ends the loop.
        if (nl == std::string::npos) nl = text.size();
        log_message(LOG_ERROR, "gfx", "%.*s", static_cast<int>(nl - pos), text.data() + pos);
        pos = nl + 1;
    }
    std::string path;
    {
        // The path is copied out so that the lock is not held during the file work.
        std::lock_guard<std::mutex> lock(report_path_mutex);
        path = report_path;
    }
    if (!path.empty()) {
        // Binary mode writes the line ends unchanged, and an earlier report at this path is
        // replaced. If the file cannot be opened, the log still has the full text.
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            log_message(LOG_ERROR, "gfx", "device lost report written to %s", path.c_str());
        }
    }
    // Both flushes come before the exit, so that the log lines just written are not left in a
    // buffer when the process ends.
    flush_log_now();
    std::fflush(nullptr);
    platform::exit_process_now(5);
}

// Counts and logs a message by severity. The answer is VK_FALSE on each path, because VK_TRUE
// would make the layer abort the Vulkan call that caused the message.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void* user_data) {
    auto* extras = static_cast<DeviceExtras*>(user_data);
    const char* id = data && data->pMessageIdName ? data->pMessageIdName : "";
    const char* msg = data && data->pMessage ? data->pMessage : "";
    if (!extras) return VK_FALSE;
    // Compares the 14 characters of the prefix. Messages from the loader count as information
    // whatever their severity, so a faulty layer installed on the machine does not show up as an
    // error of the program.
    if (std::strncmp(id, "Loader Message", 14) == 0) {
        extras->validation_info++;
        if (log_enabled(LOG_DEBUG)) log_message(LOG_DEBUG, "vulkan", "%s: %s", id, msg);
        return VK_FALSE;
    }
    // Both the ID and the stage must match, so the same rule broken in another stage is still
    // reported as an error.
    if (std::strcmp(id, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710") == 0 &&
        std::strstr(msg, "VK_SHADER_STAGE_GEOMETRY_BIT")) {
        extras->validation_info++;
        if (log_enabled(LOG_DEBUG))
            log_message(LOG_DEBUG, "vulkan", "filtered (validation layers #13414): %s", msg);
        return VK_FALSE;
    }
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) {
        // fetch_add returns the count before the addition, so one thread alone sees 0 and stores
        // its text. The mutex guards the string, which the atomic counter does not protect.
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
        // Verbose messages are counted but not logged, even at debug level.
        extras->validation_verbose++;
    }
    return VK_FALSE;
}

} // namespace zelk::gfx
