// Failure records, result names, the validation callback's counting and filters, and the
// device-lost report in child processes (exit code 5, report text and file).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "platform/process.h"

using namespace zelk::gfx;
using vktest::count_of;

// The first failure and the first device loss have separate records, and each keeps its first
// entry. A negative code alone is not enough: the out-of-date and surface-lost swapchain results
// are negative too and must leave neither record nor log line.
TEST(VkFailure, OnlyNegativeResultsAreRecordedAndEachRecordOnce) {
    auto log = vktest::open_test_log();
    note_vk_failure(VK_ERROR_OUT_OF_DATE_KHR, "vkAcquireNextImageKHR", "x.cpp", 1);
    note_vk_failure(VK_ERROR_SURFACE_LOST_KHR, "vkAcquireNextImageKHR", "x.cpp", 2);
    note_vk_failure(VK_SUBOPTIMAL_KHR, "vkQueuePresentKHR", "x.cpp", 3);
    note_vk_failure(VK_PIPELINE_COMPILE_REQUIRED, "vkCreateGraphicsPipelines", "x.cpp", 4);
    note_vk_failure(VK_TIMEOUT, "vkWaitForFences", "x.cpp", 5);
    // State 0 means nothing was recorded. Of the five calls above, two carry negative swapchain
    // codes, and the other three carry positive status codes such as VK_TIMEOUT (2).
    EXPECT_EQ(first_failure_record().state.load(), 0u);

    // The order of these three calls matters. The memory failure takes the first record, the
    // device loss finds it taken but fills its own record, and the third is neither first nor a
    // device loss, so it leaves nothing behind.
    note_vk_failure(VK_ERROR_OUT_OF_DEVICE_MEMORY, "vkAllocateMemory", "C:\\src\\gfx\\pool.cpp", 42);
    note_vk_failure(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2", "/src/gfx/replay.cpp", 77);
    note_vk_failure(VK_ERROR_INITIALIZATION_FAILED, "vkCreateImage", "a.cpp", 9);
    const FailureRecord& first = first_failure_record();
    EXPECT_EQ(first.state.load(), 2u);
    EXPECT_EQ(first.result, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    EXPECT_STREQ(first.call, "vkAllocateMemory");
    // Only the last path component is kept. This path uses backslashes and the device-lost one
    // below uses slashes, so both separators have to be understood.
    EXPECT_STREQ(first.file, "pool.cpp");
    EXPECT_EQ(first.line, 42);
    const FailureRecord& lost = first_device_lost_record();
    EXPECT_EQ(lost.state.load(), 2u);
    EXPECT_STREQ(lost.file, "replay.cpp");

    const std::string text = vktest::log_text(log);
    // The number in brackets is the raw result code, and the frame count is 0 because this test
    // presents nothing.
    EXPECT_NE(text.find("first Vulkan failure: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) from vkAllocateMemory at "
                        "pool.cpp:42 (frames 0)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("first VK_ERROR_DEVICE_LOST (-4) from vkQueueSubmit2 at replay.cpp:77 (frames 0)"),
              std::string::npos);
    EXPECT_EQ(text.find("vkCreateImage"), std::string::npos);
    EXPECT_EQ(text.find("vkAcquireNextImageKHR"), std::string::npos);
    EXPECT_EQ(text.find("vkCreateGraphicsPipelines"), std::string::npos);

    std::string summary;
    describe_gpu_failures(summary, false);
    // Thread id, thread name and time differ from run to run, so the summary is compared in two
    // pieces around the time value: up to "t=" here, and from " s, frames 0)" below. An unnamed
    // thread is printed as "-".
    const std::string tid = std::to_string(first.thread_id);
    EXPECT_EQ(summary.substr(0, summary.find("t=")),
              "GPU first failure: VK_ERROR_OUT_OF_DEVICE_MEMORY (-2) from vkAllocateMemory at pool.cpp:42 "
              "(thread " +
                  std::string(first.thread_name[0] ? first.thread_name : "-") + " tid=" + tid + ", ");
    EXPECT_NE(summary.find(" s, frames 0)\nGPU first device lost: VK_ERROR_DEVICE_LOST (-4) from "
                           "vkQueueSubmit2 at replay.cpp:77 (thread "),
              std::string::npos)
        << summary;
}

// The flag decides what an empty first record gives: a "(none)" line with true, no text with
// false. An empty device-lost record gives no line in either case.
TEST(VkFailure, FailureSummaryWithoutRecords) {
    std::string always, quiet;
    describe_gpu_failures(always, true);
    describe_gpu_failures(quiet, false);
    EXPECT_EQ(always, "GPU first failure: (none)\n");
    EXPECT_EQ(quiet, "");
}

// Needs a process in which no frame has been noted yet, because the first check expects an empty
// text. Times are in nanoseconds: with a frame finished at 1.0 s, asking at 2.4 s gives 1.4 s and
// the short line, and asking at 2.5 s gives 1.5 s and the long one, so the limit itself counts as
// long.
TEST(VkFailure, GpuIdleLineTurnsLongAtOneAndAHalfSeconds) {
    std::string none;
    gpu_idle_text(none, 5'000'000'000ull);
    EXPECT_EQ(none, "") << "no frame finished yet";
    note_frame_finished(1'000'000'000ull);
    std::string short_text, long_text;
    gpu_idle_text(short_text, 2'400'000'000ull);
    gpu_idle_text(long_text, 2'500'000'000ull);
    EXPECT_EQ(short_text, "  The GPU last finished a frame 1.4 s before this.\n");
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // text begins with this.
    EXPECT_EQ(long_text.rfind("  The GPU last finished a frame 1.5 s before this. Windows resets a GPU that "
                              "has not finished its work "
                              "within 2 s (TDR): the GPU\n  was most likely still busy",
                              0),
              0u)
        << long_text;
    EXPECT_NE(long_text.find("[gfx] astc_gpu = off in\n  Tervalis.ini take work off it.\n"),
              std::string::npos);
}

// The driver's fault query, answered by a fake: counts first, then the records.
VkResult g_fault_result = VK_SUCCESS;
// A null info marks the counting call. g_fault_result acts on that call only, so a test can fail
// the query at its first step, while the call that fills the records succeeds.
VKAPI_ATTR VkResult VKAPI_CALL fake_fault_info(VkDevice, VkDeviceFaultCountsEXT* counts,
                                               VkDeviceFaultInfoEXT* info) {
    if (!info) {
        counts->addressInfoCount = 3;
        counts->vendorInfoCount = 1;
        return g_fault_result;
    }
    std::snprintf(info->description, sizeof info->description, "page fault in shader");
    // One row for each way of printing: a type with a precision, an instruction pointer with
    // precision 0, and a type number without a name.
    const VkDeviceFaultAddressInfoEXT rows[] = {
        {VK_DEVICE_FAULT_ADDRESS_TYPE_READ_INVALID_EXT, 0x12345, 0x100},
        {VK_DEVICE_FAULT_ADDRESS_TYPE_INSTRUCTION_POINTER_FAULT_EXT, 0x777, 0},
        {static_cast<VkDeviceFaultAddressTypeEXT>(9), 0x10, 0x10}};
    // The copy is bounded by the caller's count as well as by the three rows, so a caller with
    // less room gets fewer records.
    for (uint32_t i = 0; i < counts->addressInfoCount && i < 3; ++i)
        info->pAddressInfos[i] = rows[i];
    // Relies on the caller having room for at least the one vendor record that the counting call
    // announced.
    std::snprintf(info->pVendorInfos[0].description, VK_MAX_DESCRIPTION_SIZE, "ring hang");
    info->pVendorInfos[0].vendorFaultCode = 0xab;
    info->pVendorInfos[0].vendorFaultData = 0xcd;
    return VK_SUCCESS;
}

// Goes through the cases in order: no device writes nothing, a device without the extension says
// so in one line, a working query prints its records, and a failing query prints its code.
TEST(VkFailure, DeviceFaultInfoLines) {
    std::string nothing;
    describe_device_fault(nothing, nullptr);
    EXPECT_EQ(nothing, "");
    Device d;
    // The fake never looks at the handle, so any non-null value will do.
    d.device = reinterpret_cast<VkDevice>(uintptr_t(1));
    std::string absent;
    describe_device_fault(absent, &d);
    EXPECT_EQ(absent, "  Device fault info: not offered by this driver (VK_EXT_device_fault).\n");
    d.device_fault = true;
    vk_entry_points.vkGetDeviceFaultInfoEXT = fake_fault_info;
    std::string text;
    describe_device_fault(text, &d);
    // Each range is the address rounded down to the precision, then one precision long: 0x12345
    // with 0x100 gives 0x12300..0x12400. Precision 0 is taken as 1, so 0x777 gives 0x777..0x778.
    EXPECT_EQ(text, "  Device fault info: \"page fault in shader\", 3 address record(s), 1 vendor record(s)\n"
                    "    address: invalid read at 0x12345 (range 0x12300..0x12400)\n"
                    "    address: instruction pointer (fault) at 0x777 (range 0x777..0x778)\n"
                    "    address: unknown at 0x10 (range 0x10..0x20)\n"
                    "    vendor: \"ring hang\", code 0xab, data 0xcd\n");
    // From here the counting call fails, so the result must be the single failure line with no
    // records after it.
    g_fault_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    std::string failed;
    describe_device_fault(failed, &d);
    EXPECT_EQ(failed, "  Device fault info: the query failed (-1).\n");
    // The entry point table is global, so the fake is taken out again before another test can
    // reach it.
    vk_entry_points.vkGetDeviceFaultInfoEXT = nullptr;
}

// A device loss that is also the first failure fills both records, but the log and the summary
// mention it once. Printing each record without comparing them would show the same event twice.
TEST(VkFailure, DeviceLostAsTheFirstFailureIsLoggedOnce) {
    auto log = vktest::open_test_log();
    note_vk_failure(VK_ERROR_DEVICE_LOST, "vkQueuePresentKHR", "present.cpp", 5);
    EXPECT_EQ(first_failure_record().state.load(), 2u);
    EXPECT_EQ(first_device_lost_record().state.load(), 2u);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(count_of(text, "vkQueuePresentKHR"), 1u) << text;
    EXPECT_NE(text.find("first Vulkan failure: VK_ERROR_DEVICE_LOST (-4)"), std::string::npos);
    std::string summary;
    describe_gpu_failures(summary, true);
    EXPECT_EQ(count_of(summary, "\n"), 1u) << "no separate device-lost line: " << summary;
    EXPECT_EQ(
        summary.rfind(
            "GPU first failure: VK_ERROR_DEVICE_LOST (-4) from vkQueuePresentKHR at present.cpp:5 (thread ",
            0),
        0u);
}

TEST(VkFailure, ResultNames) {
    struct Row {
        VkResult result;
        const char* name;
    };
    // A code the function does not name gives plain "VK_ERROR". That covers VK_SUCCESS and the
    // validation result as well as the number -14, so callers always have a string to print.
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
    for (const Row& r : rows)
        EXPECT_STREQ(vk_result_name(r.result), r.name) << r.result;
}

// The callback finds its counters through the user data pointer, here a bare DeviceExtras with no
// device behind it. Each message raises one counter, and two kinds of error-level message are
// counted as info instead.
TEST(VkFailure, ValidationCallbackCountsAndFilters) {
    DeviceExtras extras;
    // Every message must get VK_FALSE back, because VK_TRUE would tell the layer to abort the
    // Vulkan call that caused the message.
    auto send = [&](VkDebugUtilsMessageSeverityFlagBitsEXT severity, const char* id, const char* message) {
        VkDebugUtilsMessengerCallbackDataEXT data = vk_struct<VkDebugUtilsMessengerCallbackDataEXT>(
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT);
        data.pMessageIdName = id;
        data.pMessage = message;
        EXPECT_EQ(debug_messenger_callback(severity, VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT, &data,
                                           &extras),
                  VK_FALSE);
    };
    const auto error = VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Both messages arrive with error severity and must still count as info: the first for its id,
    // the second for its id together with the geometry stage in its text.
    send(error, "Loader Message", "an error-level loader line is only info");
    send(error, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710",
         "stage VK_SHADER_STAGE_GEOMETRY_BIT uses 9");
    EXPECT_EQ(extras.validation_errors.load(), 0u);
    EXPECT_EQ(extras.validation_info.load(), 2u);
    // The same id without the geometry stage is a real error, so the filter has to look at the
    // text and not at the id alone.
    send(error, "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710", "vertex stage uses 9");
    // This error raises the count to 2 but must not replace the stored text of the first one.
    send(error, "VUID-second", "later");
    send(VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT, "W", "w");
    // Both strings may be null, and the message is still counted.
    send(VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT, nullptr, nullptr);
    EXPECT_EQ(extras.validation_errors.load(), 2u);
    EXPECT_EQ(extras.validation_warnings.load(), 1u);
    EXPECT_EQ(extras.validation_verbose.load(), 1u);
    EXPECT_EQ(extras.first_validation_error,
              "VUID-RuntimeSpirv-maxCombinedClipAndCullDistances-00710: vertex stage uses 9");
}

// The threadsafe style starts the test binary again for each child instead of only forking. A
// forked copy would keep just the calling thread, while drivers and the loader may have left locks
// held by others.
class VkDeviceLost : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The two cases differ in the number of presented frames, which picks the advice: 0 frames gives
// the text about a first frame that never finished, 37 gives the general list.
TEST_F(VkDeviceLost, ReportEndsTheProcessWithFiveAndWritesTheFile) {
    const auto report = vktest::test_dir() / "_crash.txt";
    struct Case {
        uint64_t frames;
        const char* advice;
    };
    const Case cases[] = {{0, "the first frame never finished on the GPU"},
                          {37, "What to try: update the graphics driver; on a GPU"}};
    for (const Case& c : cases) {
        // Removes the report of the previous round, so the text read below can only come from this
        // child.
        std::filesystem::remove(report);
        // The pattern is matched against the child's stderr, and its brackets are escaped because
        // it is a regular expression. The parent then reads the file the child left behind.
        EXPECT_EXIT(
            {
                vktest::open_test_log();
                set_crash_report_file(report.string());
                set_device_lost_describer([](std::string& out, int context) {
                    // The describer supplies one section of the report. The parent expects
                    // "(context 5)", so this also pins the context value that the report passes
                    // in.
                    out = "  replay: draw 12 of list 3 (context " + std::to_string(context) + ")\n";
                });
                report_device_lost("vkQueuePresentKHR", c.frames);
            },
            ::testing::ExitedWithCode(5), "GPU DEVICE LOST \\(reason: VK_ERROR_DEVICE_LOST\\)");
        const std::string text = vktest::read_file(report);
        EXPECT_EQ(
            text.rfind(
                "GPU DEVICE LOST (reason: VK_ERROR_DEVICE_LOST)\n  vkQueuePresentKHR returned -4 after " +
                    std::to_string(c.frames) +
                    " presented frames: the graphics driver reset or removed the device\n",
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
    const std::string not_offered =
        "  Device fault info: not offered by this driver (VK_EXT_device_fault).\n";
    // These two are never created on a GPU. Publishing only needs their addresses.
    Device older, newer;
    publish_device(&older);
    publish_device(&newer);
    unpublish_device(&older); // no longer the current one: nothing changes
    EXPECT_EQ(current_device(), &newer);
    unpublish_device(&newer);
    EXPECT_EQ(current_device(), nullptr);

    // A real device is published while it lives; the report carries its section.
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    EXPECT_EQ(current_device(), device.get());
    const std::string text = device_lost_report_text("vkQueueSubmit2", 3);
    // Either answer is right, depending on the driver, but the section must be there in both
    // cases.
    if (!device->device_fault)
        EXPECT_NE(text.find(not_offered), std::string::npos) << text;
    else
        EXPECT_NE(text.find("  Device fault info: "), std::string::npos) << text;
    // Releasing the device must also withdraw it, or a later report would read a destroyed device.
    vktest::release(device);
    EXPECT_EQ(current_device(), nullptr);
}

// Both threads race to report a loss. One of them has to write the report and end the process with
// 5, and the other must not add a second report to the crash file or the log. If both calls came
// back, the child would survive its block and the test would fail.
TEST_F(VkDeviceLost, TwoThreadsReportingGiveOneReport) {
    const auto report = vktest::test_dir() / "_crash.txt";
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
    // The wait limit is 300 ms. Exit code 1 means there was no device, and 0 means that
    // submit_once returned although the work could not finish, so only the device-lost path gives
    // 5. The message shows -4 because the expired wait is treated as a device loss.
    EXPECT_EXIT(
        {
            setenv("ZELK_GFX_GPU_WAIT_TIMEOUT_MS", "300", 1);
            vktest::open_test_log();
            DeviceOptions options;
            options.validation = 0;
            options.headless = 1;
            auto device = vktest::create_device(options);
            if (!device) std::exit(1);
            VkEventCreateInfo ei = vk_struct<VkEventCreateInfo>(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO);
            VkEvent event = VK_NULL_HANDLE;
            vk_entry_points.vkCreateEvent(device->device, &ei, nullptr, &event);
            submit_once(*device, [&](VkCommandBuffer cb) {
                // The event stays unset, so the command buffer blocks here for good. The host
                // stage is the source because only vkSetEvent on the CPU could release it.
                vk_entry_points.vkCmdWaitEvents(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT,
                                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr, 0,
                                                nullptr);
            });
            std::exit(0);
        },
        ::testing::ExitedWithCode(5), "vkWaitForFences \\(submit_once\\) returned -4");
}

// The whole process stopped (SIGSTOP) for more than twice the wait limit while a bounded wait
// runs, then continued: the wait goes on and succeeds once the work completes. The stop used to
// end the game as "GPU DEVICE LOST" (exit 5) though nothing was wrong.
TEST_F(VkDeviceLost, AStoppedAndContinuedProcessIsNoLostDevice) {
    // The limit is 2 s and the stop lasts about 5 s, so a wait that simply compared clock times
    // would find its limit passed on waking. Exit code 0 needs submit_once to keep waiting after
    // the stop until the event is set.
    EXPECT_EXIT(
        {
            setenv("ZELK_GFX_GPU_WAIT_TIMEOUT_MS", "2000", 1);
            vktest::open_test_log();
            DeviceOptions options;
            options.validation = 0;
            options.headless = 1;
            auto device = create_device(options);
            if (!device) std::exit(1);
            VkEventCreateInfo ei = vk_struct<VkEventCreateInfo>(VK_STRUCTURE_TYPE_EVENT_CREATE_INFO);
            VkEvent event = VK_NULL_HANDLE;
            vk_entry_points.vkCreateEvent(device->device, &ei, nullptr, &event);
            std::thread pauser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the wait is running
                const pid_t self = getpid();
                // A stopped process cannot wake itself, so a forked child sends the signal. It
                // leaves through _exit to skip the exit handlers and buffered output it inherited.
                if (fork() == 0) { // continues the stopped process 5 s later
                    const timespec five{5, 0};
                    nanosleep(&five, nullptr);
                    kill(self, SIGCONT);
                    _exit(0);
                }
                // SIGSTOP halts every thread of the process, including the main thread inside its
                // wait, and it cannot be caught or ignored.
                raise(SIGSTOP);
                vk_entry_points.vkSetEvent(device->device, event); // the work completes after the pause
            });
            submit_once(*device, [&](VkCommandBuffer cb) {
                // Holds the submission open until the pauser thread sets the event, so the fence
                // wait spans the whole stop.
                vk_entry_points.vkCmdWaitEvents(cb, 1, &event, VK_PIPELINE_STAGE_HOST_BIT,
                                                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, nullptr, 0, nullptr, 0,
                                                nullptr);
            });
            pauser.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The setting is read on each call: the answer changes as soon as the variable is gone. The log is
// read after both calls, so a count of 1 also shows that the second call wrote no line.
TEST(VkFailure, StatCountersOnceIsLoggedWhenOn) {
    auto log = vktest::open_test_log();
    zelk::platform::set_env("ZELK_NVN_STAT_COUNTERS", "once");
    EXPECT_TRUE(stat_counters_once());
    zelk::platform::unset_env("ZELK_NVN_STAT_COUNTERS");
    EXPECT_FALSE(stat_counters_once()) << "any other value: every time";
    EXPECT_EQ(count_of(vktest::log_text(log),
                       "statistics counters the runtime does not implement are written once per address "
                       "([nvn] stat_counters = once)"),
              1u);
}
