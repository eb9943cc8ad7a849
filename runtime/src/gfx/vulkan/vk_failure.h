#pragma once
// Vulkan failures: the first failure and the first device loss of the process, the device-lost
// report that ends the process with exit code 5, and the validation-message callback.
#include <atomic>
#include <cstdint>
#include <string>

#include "gfx/vulkan/vk_api.h"

namespace zelk::gfx {

struct FailureRecord {
    std::atomic<uint32_t> state{0}; // 0 empty, 1 being written, 2 complete
    int32_t result = 0;
    const char* call = "";
    const char* file = "";
    int32_t line = 0;
    uint32_t thread_id = 0;
    char thread_name[48] = {};
    int64_t ms = 0;
    uint64_t frames = 0;
    char extra[400] = {};
};

// The two process-wide records (read by the diagnostics reports once state is 2).
const FailureRecord& first_failure_record();
const FailureRecord& first_device_lost_record();

// Only negative results are failures; VK_ERROR_OUT_OF_DATE_KHR and VK_ERROR_SURFACE_LOST_KHR are
// expected during window changes and are passed over too.
void note_vk_failure(VkResult result, const char* call, const char* file, int line);
#define ZELK_VK_FAILED(result, call) ::zelk::gfx::note_vk_failure((result), (call), __FILE__, __LINE__)

const char* vk_result_name(VkResult result);

using FailureDescriber = void (*)(std::string& out, int context);
void set_failure_describer(FailureDescriber fn);     // context 2, while a record is written
void set_device_lost_describer(FailureDescriber fn); // context 5, by the report
// The device-lost hook: the checkpoint section, installed when checkpoints turn on.
void set_device_lost_hook(FailureDescriber fn);
// Presented frames so far, for the records (the present path installs it).
void set_frame_counter(uint64_t (*fn)());
uint64_t presented_frames();
// Where the device-lost report file goes (empty: no file).
void set_crash_report_file(const std::string& path);

struct Device;
// The process's current device, which the device-lost report asks for fault information: a new
// device replaces the old (an exchange); a device going away takes itself out only while it is
// still the current one, so it never removes a newer device.
void publish_device(Device* device);
void unpublish_device(Device* device);
Device* current_device();

// The GPU failure summary: the first failure and the first device loss ("GPU first failure:
// (none)" with always set and nothing recorded).
void describe_gpu_failures(std::string& text, bool always);
// When the renderer last saw a frame's fence complete (steady clock, now_ns).
void note_frame_finished(uint64_t steady_ns);
// How long ago that was, with the GPU-timeout hint from 1.5 s on; empty before any frame.
// now_ns 0 reads the clock.
void gpu_idle_text(std::string& text, uint64_t now_ns = 0);
// The driver's own fault description (VK_EXT_device_fault); nothing without a device.
void describe_device_fault(std::string& text, const Device* device);

// Writes the device-lost report to the log and the report file, flushes and ends the process
// with exit code 5. Never returns; concurrent callers wait for the first.
[[noreturn]] void report_device_lost(const char* call, uint64_t frames);
// The report text (without ending anything), for tests and the report above.
std::string device_lost_report_text(const char* call, uint64_t frames);

VKAPI_ATTR VkBool32 VKAPI_CALL debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void* user_data);

} // namespace zelk::gfx
