// Failure records, result names, the validation callback's counting and filters, and the
// device-lost report in child processes (exit code 5, report text and file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "gfx/vk_device.h"
#include "gfx/vk_device_extras.h"
#include "gfx/vk_entry_points.h"
#include "gfx/vk_failure.h"
#include "vk_test_support.h"

using namespace zelk::gfx;
using vktest::count_of;

// Out-of-date and surface-lost are negative codes too, yet they leave the record empty just as the
// positive suboptimal, compile-required and timeout codes do. A negative sign alone is therefore
// not enough for a result to be recorded.
TEST(VkFailure, OnlyNegativeResultsAreRecordedAndEachRecordOnce) {
    auto log = vktest::open_test_log();
    note_vk_failure(VK_ERROR_OUT_OF_DATE_KHR, "vkAcquireNextImageKHR", "x.cpp", 1);
    note_vk_failure(VK_ERROR_SURFACE_LOST_KHR, "vkAcquireNextImageKHR", "x.cpp", 2);
    note_vk_failure(VK_SUBOPTIMAL_KHR, "vkQueuePresentKHR", "x.cpp", 3);
    note_vk_failure(VK_PIPELINE_COMPILE_REQUIRED, "vkCreateGraphicsPipelines", "x.cpp", 4);
    note_vk_failure(VK_TIMEOUT, "vkWaitForFences", "x.cpp", 5);
    // State 0 means nothing has been recorded. The record is reached without a device or other
    // handle, so this check needs a process in which no earlier failure is still held.
    EXPECT_EQ(first_failure_record().state.load(), 0u);

    // Three real failures in a row: the first fills the general record, the second fills the
    // separate device-lost record, and the third finds the general one taken and is dropped.
    note_vk_failure(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory", "C:\\src\\gfx\\pool.cpp", 42);
    note_vk_failure(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2", "/src/gfx/replay.cpp", 77);
    note_vk_failure(VK_ERROR_INITIALIZATION_FAILED, "vkCreateImage", "a.cpp", 9);
    const FailureRecord& first = first_failure_record();
    EXPECT_EQ(first.state.load(), 2u);
    EXPECT_EQ(first.result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_STREQ(first.call, "vkAllocateMemory");
    // Only the part after the last separator is kept, for backslashes and forward slashes alike,
    // so the same source gives the same short name whichever path style the compiler passed in.
    EXPECT_STREQ(first.file, "pool.cpp");
    EXPECT_EQ(first.line, 42);
    const FailureRecord& lost = first_device_lost_record();
    EXPECT_EQ(lost.state.load(), 2u);
    EXPECT_STREQ(lost.file, "replay.cpp");

    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("first Vulkan failure: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) from vkAllocateMemory at pool.cpp:42 (frames 0)"),
              std::string::npos) << text;
    EXPECT_NE(text.find("first VK_ERROR_DEVICE_LOST (-4) from vkQueueSubmit2 at replay.cpp:77 (frames 0)"), std::string::npos);
    // A failure that fills no record also writes no log line, which keeps the log to the first
    // cause instead of its consequences.
    EXPECT_EQ(text.find("vkCreateImage"), std::string::npos);
    EXPECT_EQ(text.find("vkAcquireNextImageKHR"), std::string::npos);
    EXPECT_EQ(text.find("vkCreateGraphicsPipelines"), std::string::npos);
}

TEST(VkFailure, DeviceLostAsTheFirstFailureIsLoggedOnce) {
    auto log = vktest::open_test_log();
    // Here one call fills both records, since the lost device is also the first failure. The log
    // must still mention the call once, not once per record.
    note_vk_failure(VK_ERROR_DEVICE_LOST, "vkQueuePresentKHR", "present.cpp", 5);
    EXPECT_EQ(first_failure_record().state.load(), 2u);
    EXPECT_EQ(first_device_lost_record().state.load(), 2u);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(count_of(text, "vkQueuePresentKHR"), 1u) << text;
    EXPECT_NE(text.find("first Vulkan failure: VK_ERROR_DEVICE_LOST (-4)"), std::string::npos);
}

TEST(VkFailure, ResultNames) {
    struct Row {
        VkResult result;
        const char* name;
    };
    // The last three rows pin the fallback: a code without its own entry, VK_SUCCESS included,
    // gives the plain "VK_ERROR". The returned text therefore can't be used to tell success from
    // failure.
    const Row rows[] = {
        {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY"},
        {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST"},
        {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN"},
        {VK_ERROR_OUT_OF_DATE_KHR, "VK_ERROR_OUT_OF_DATE_KHR"},
        {VK_SUBOPTIMAL_KHR, "VK_SUBOPTIMAL_KHR"},
        {VK_ERROR_FRAGMENTATION, "VK_ERROR_FRAGMENTATION"},
        {static_cast<VkResult>(-1000255000), "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
        {VK_SUCCESS, "VK_ERROR"},
        {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR"},
        {static_cast<VkResult>(-14), "VK_ERROR"},
    };
    // The numeric result is printed on a mismatch because several rows share the same expected
    // name.
    for (const Row& r : rows) EXPECT_STREQ(vk_result_name(r.result), r.name) << r.result;
}

// The counters live in the DeviceExtras passed as the callback's user pointer, so a fresh local
// object starts from zero and no Vulkan device is needed.
TEST(VkFailure, ValidationCallbackCountsAndFilters) {
    DeviceExtras extras;
    auto send = [&](VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* id, const char* message) {
        VkDebugUtilsMessengerCallbackDataEXT data = vk_struct<VkDebugUtilsMessengerCallbackDataEXT>(
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT);
        data.pMessageIdName = id;
        data.pMessage = message;
        // VK_FALSE is required for every message: VK_TRUE would tell the validation layer to abort
        // the Vulkan call that triggered it.
        EXPECT_EQ(debug_messenger_callback(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data, &extras), VK_FALSE);
    };
    const auto error = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    send(error, "Loader Message", "an error-level loader line is only info");
    // The same id is sent again below with a different message and then counts as an error, so the
    // filter has to look at the message text and not at the id alone.
    send(error, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710", "stage VK_SHADER_STAGE_GEOMETRY_BIT uses 9");
    EXPECT_EQ(extras.validation_errors.load(), 0u);
    EXPECT_EQ(extras.validation_info.load(), 2u);
    send(error, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710", "vertex stage uses 9");
    send(error, "VUID-second", "later");
    send(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, "W", "w");
    // Both strings may be null, and the callback must still count the message without reading
    // them.
    send(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, nullptr, nullptr);
    EXPECT_EQ(extras.validation_errors.load(), 2u);
    EXPECT_EQ(extras.validation_warnings.load(), 1u);
    EXPECT_EQ(extras.validation_verbose.load(), 1u);
    // The later "VUID-second" raised the count to 2 but did not replace the stored text, which is
    // the id and the message joined by a colon.
    EXPECT_EQ(extras.first_validation_error, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710: vertex stage uses 9");
}

class VkDeviceLost : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for each child instead of only forking,
    // which matters with threads and a driver in the process. The child runs the test body again
    // from its top, so code ahead of EXPECT_EXIT runs there as well.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(VkDeviceLost, ReportEndsTheProcessWithFiveAndWritesTheFile) {
    const auto report = vktest::test_dir() / "_crash.txt";
    struct Case {
        uint64_t frames;
        const char* advice;
    };
    // The advice depends on the number of presented frames: 0 selects the text for a start that
    // never worked, 37 the general one.
    const Case cases[] = {{0, "the first frame never finished on the GPU"}, {37, "What to try: update the graphics driver; on a GPU"}};
    for (const Case& c : cases) {
        // Removing the old file makes sure the text read below was written by this case's child.
        std::filesystem::remove(report);
        EXPECT_EXIT(
            {
                vktest::open_test_log();
                set_crash_report_file(report.string());
                set_device_lost_describer([](std::string& out, int context) {
                    out = "  replay: draw 12 of list 3 (context " + std::to_string(context) + ")\n";
                });
                report_device_lost("vkQueuePresentKHR", c.frames);
            },
            ::testing::ExitedWithCode(5), "GPU DEVICE LOST \\(reason: VK_ERROR_DEVICE_LOST\\)");
        const std::string text = vktest::read_file(report);
        // rfind with position 0 can match only at the start, so this checks that the report begins
        // with these two lines.
        EXPECT_EQ(text.rfind("GPU DEVICE LOST (reason: VK_ERROR_DEVICE_LOST)\n  vkQueuePresentKHR returned -4 after " +
                                 std::to_string(c.frames) + " presented frames: the graphics driver reset or removed the device\n",
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("  replay: draw 12 of list 3 (context 5)\n"), std::string::npos);
        EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    }
}

// The report asks the current device for fault information; a device going away never removes
// a newer one.
TEST(VkDeviceLostFaults, TheCurrentDeviceAndItsFaultSection) {
    const std::string not_offered = "  Device fault info: not offered by this driver (VK_EXT_device_fault).\n";
    EXPECT_EQ(device_fault_section(nullptr), not_offered);
    Device older, newer;
    publish_device(&older);
    publish_device(&newer);
    unpublish_device(&older); // no longer the current one: nothing changes
    EXPECT_EQ(current_device(), &newer);
    EXPECT_EQ(device_fault_section(&newer), not_offered); // no Vulkan device behind it
    // The published pointer refers to a local object, so it has to be withdrawn before that object
    // goes out of scope.
    unpublish_device(&newer);
    EXPECT_EQ(current_device(), nullptr);

    // A real device is published while it lives; the report carries its section.
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(current_device(), device.get());
    const std::string text = device_lost_report_text("vkQueueSubmit2", 3);
    // Either text is valid, because fault information depends on what the driver under test
    // offers.
    if (!device->device_fault) EXPECT_NE(text.find(not_offered), std::string::npos) << text;
    else EXPECT_NE(text.find("  Device fault info: "), std::string::npos) << text;
    vktest::release(device);
    EXPECT_EQ(current_device(), nullptr);
}

TEST_F(VkDeviceLost, TwoThreadsReportingGiveOneReport) {
    const auto report = vktest::test_dir() / "_crash.txt";
    // Whichever thread reports first ends the whole process, so the joins need not return. The
    // other thread must neither add a second report nor change the exit code.
    EXPECT_EXIT(
        {
            auto log = vktest::open_test_log();
            set_crash_report_file(report.string());
            std::thread a([] { report_device_lost("vkAcquireNextImageKHR", 3); });
            std::thread b([] { report_device_lost("vkQueuePresentKHR", 3); });
            a.join();
            b.join();
        },
        ::testing::ExitedWithCode(5), "GPU DEVICE LOST");
    EXPECT_EQ(count_of(vktest::read_file(report), "GPU DEVICE LOST"), 1u);
    EXPECT_EQ(count_of(vktest::read_file(vktest::test_dir() / "zelk.log"), "GPU DEVICE LOST"), 1u);
}

// A GPU that never finishes (a wait on an event nobody sets) becomes a device-lost report
// once the bounded wait runs out, instead of a frozen process.
TEST_F(VkDeviceLost, AHungGpuBecomesADeviceLostReport) {
    EXPECT_EXIT(
        {
            setenv("ZELK_GFX_GPU_WAIT_TIMEOUT_MS", "300", 1);
            vktest::open_test_log();
            DeviceOptions options;
            options.validation = 0;
            options.headless = 1;
            auto device = create_device(options);
            if (!device) std::exit(1);
            VkEventCreateInfo ei = vk_struct<VkEventCreateInfo>(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO);
            VkEvent event = VK_NULL_HANDLE;
            vk_entry_points.vkCreateEvent(device->device, &ei, nullptr, &event);
            submit_once(*device, [&](VkCommandBuffer cb) {
                // The host stage as source means the event is expected from the CPU through
                // vkSetEvent. Nothing calls it, so the command buffer can't complete.
                vk_entry_points.vkCmdWaitEvents(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                                nullptr, 0, nullptr, 0, nullptr);
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(5), "vkWaitForFences \\(submit_once\\) returned -4");
}
