// GPU checkpoints are decided once per process. lavapipe offers neither driver mechanism, so
// turning them on gives the warning, once, and they stay off. The two mechanisms are shown
// through replaced entries in child processes: the AMD marker write becomes a real
// vkCmdFillBuffer into the marker buffer, and the NV checkpoint data is answered by a fake.
#include "gfx/support/gpu_support.h"

#include "gfx/vulkan/gpu_checkpoints.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_failure.h"
#include "support/child_case.h"

#include <fstream>
#include <functional>

using namespace gputest;

namespace {

class NvnGpuCheckpoints : public GpuTest {};

// Brings the device up twice, with two spellings of the setting, before the log is read. The
// choice is made once per process, so the second start must add no second warning.
TEST_F(NvnGpuCheckpoints, NeitherExtensionMeansOffWithOneWarning) {
    up({{"gfx", "gpu_checkpoints", "TRUE"}});
    tear_down_gpu_context();
    up({{"gfx", "gpu_checkpoints", "all"}});
    EXPECT_FALSE(gfx::gpu_checkpoints_enabled());
    const std::string text = log_text();
    const std::string warning = "[gfx] gpu_checkpoints is on, but this driver offers neither "
                                "VK_NV_device_diagnostic_checkpoints nor VK_AMD_buffer_marker: off";
    const size_t at = text.find(warning);
    ASSERT_NE(at, std::string::npos);
    // The search goes on one character past the first hit, so that hit cannot match itself. The
    // assert above has to come first, since npos + 1 wraps to 0 and would search from the start
    // again.
    EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << "logged once";
    // A null command buffer can be passed only because the call does nothing while checkpoints are
    // off. The count of 0 shows that no marker number was used up either.
    gfx::gpu_checkpoint(VK_NULL_HANDLE, 100, "x", nullptr, nullptr); // off: records nothing
    EXPECT_EQ(gfx::checkpoint_count(), 0u);
}

// The driver's own commands, taken before the wrappers go on top.
PFN_vkCmdFillBuffer real_fill = nullptr;
// run_mechanism fills both pointers before wrap_vulkan_commands. fill_marker has to use them and
// not the entry table: a wrapped barrier or fill would count as a command of its own, and the
// report expects exactly 10 markers for 10 copies.
PFN_vkCmdPipelineBarrier2 real_barrier2 = nullptr;

// Makes transfer writes recorded earlier finish before later ones begin. Vulkan gives no such
// order between transfer commands by itself, so without it one marker fill could overtake a copy
// or an earlier fill of the same word.
void transfer_barrier(VkCommandBuffer cmd) {
    VkMemoryBarrier2 mb = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
    mb.srcStageMask = mb.dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT;
    mb.srcAccessMask = mb.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    VkDependencyInfo di = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
    di.memoryBarrierCount = 1;
    di.pMemoryBarriers = &mb;
    real_barrier2(cmd, &di);
}

// The marker write as the GPU would do it: the word lands in the buffer when the GPU gets there.
void VKAPI_CALL fill_marker(VkCommandBuffer cmd, VkPipelineStageFlagBits, VkBuffer buffer,
                            VkDeviceSize offset, uint32_t marker) {
    // The stage argument is ignored: both the top and the bottom of pipe marker wait here for the
    // transfers recorded before them. That is enough for a command buffer that holds nothing but
    // copies.
    transfer_barrier(cmd);
    // Four bytes is one marker word. vkCmdFillBuffer takes only offsets and sizes that are
    // multiples of 4.
    real_fill(cmd, buffer, offset, 4, marker);
}

// Written by note_checkpoint and read by checkpoint_data. After the ten copies it holds {9, 10}.
uint64_t g_nv_markers[2] = {}; // the last two checkpoint markers set
void VKAPI_CALL note_checkpoint(VkCommandBuffer, const void* marker) {
    g_nv_markers[0] = g_nv_markers[1];
    // The pointer is never followed, its value is the marker number itself: marker 10 arrives as
    // the address 10.
    g_nv_markers[1] = reinterpret_cast<uintptr_t>(marker);
}
// The GPU started the last checkpoint and finished the one two before it.
void VKAPI_CALL checkpoint_data(VkQueue, uint32_t* count, VkCheckpointDataNV* data) {
    // The usual Vulkan pair of calls: the first, with null data, asks for the count, the second
    // fills the array. The second writes two entries without reading the incoming count, so the
    // caller must bring room for two.
    if (!data) {
        *count = 2;
        return;
    }
    *count = 2;
    // With 10 as the last marker, the started entry says 10 and the finished entry says 10 - 2 =
    // 8. That leaves 9 and 10 as the commands in flight that the report has to name.
    data[0].stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
    data[0].pCheckpointMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(g_nv_markers[1]));
    data[1].stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
    data[1].pCheckpointMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(g_nv_markers[1] - 2));
}

// Ten copies of 64 bytes each into their own place, submitted with vkQueueSubmit2 through the
// entry table and waited for.
void ten_copies(gfx::Device& d, VkBuffer buffer) {
    // A reference to the table, not a copy, so the calls below reach whatever is installed when
    // they run. run_mechanism has wrapped the commands by then, which is how the copies get
    // markers and the submission gets counted.
    auto& vk = gfx::vk_entry_points;
    VkCommandPoolCreateInfo pi =
        gfx::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = d.queue_family;
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateCommandPool(d.device, &pi, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo ai =
        gfx::vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkAllocateCommandBuffers(d.device, &ai, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo bi =
        gfx::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk.vkBeginCommandBuffer(cmd, &bi);
    for (uint32_t i = 0; i < 10; ++i) {
        // Reads bytes 0..63 and writes 64 * (i + 1) onwards: i = 0 fills 64..127, i = 9 fills
        // 640..703. No destination overlaps another or the source, so the copies need no barriers
        // among themselves, and 704 bytes fit the caller's 4096.
        const VkBufferCopy region{0, 64 * (i + 1), 64};
        vk.vkCmdCopyBuffer(cmd, buffer, buffer, 1, &region);
    }
    vk.vkEndCommandBuffer(cmd);
    VkFenceCreateInfo fi = gfx::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    VkFence fence = VK_NULL_HANDLE;
    ASSERT_EQ(vk.vkCreateFence(d.device, &fi, nullptr, &fence), VK_SUCCESS);
    VkCommandBufferSubmitInfo ci =
        gfx::vk_struct<VkCommandBufferSubmitInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO);
    ci.commandBuffer = cmd;
    VkSubmitInfo2 si = gfx::vk_struct<VkSubmitInfo2>(VK_STRUCTURE_TYPE_SUBMIT_INFO_2);
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &ci;
    // One submission holds all ten copies, hence \"1 in all\" and \"#1: markers 1..10\" in both
    // expected reports.
    ASSERT_EQ(vk.vkQueueSubmit2(d.queue, 1, &si, fence), VK_SUCCESS);
    // The limit is 10 seconds in nanoseconds. Once the fence is signalled every marker fill has
    // landed, so the AMD report reads final numbers and not a half-finished state.
    ASSERT_EQ(vk.vkWaitForFences(d.device, 1, &fence, VK_TRUE, 10'000'000'000ull), VK_SUCCESS);
    vk.vkDestroyFence(d.device, fence, nullptr);
    // Destroying the pool also frees its command buffer, which is allowed only because the wait
    // above has seen it finish.
    vk.vkDestroyCommandPool(d.device, pool, nullptr);
}

// Runs the mechanism in a child: the device, the ten copies, then the device-lost report of a
// faked loss (and whatever `more` adds) written to a file the parent reads. The child's exit
// code is the number of validation messages.
std::string run_mechanism(const char* id, bool nv, const std::function<void(std::string&)>& more = {}) {
    const auto out = vktest::test_dir() / (std::string(id) + ".txt");
    // A child that dies early writes no file. Removing the old one keeps the parent from reading
    // the text of an earlier run.
    std::filesystem::remove(out);
    const qorn_test::ChildExit e = qorn_test::run_child_case(id, [&] {
        auto log = vktest::open_test_log();
        ScopedSettings s{{"gfx", "gpu_checkpoints", "all"}};
        auto device = vktest::make_device();
        // The codes 100 to 102 name a failed step. They lie above 99, the highest value the
        // message count can take at the end.
        if (!device) _exit(100);
        // Taken after the device exists and before the wrappers go on, so these are the driver's
        // own commands.
        real_fill = gfx::vk_entry_points.vkCmdFillBuffer;
        real_barrier2 = gfx::vk_entry_points.vkCmdPipelineBarrier2;
        // Entries are replaced and the device flag is set before gpu_checkpoints_enabled is asked,
        // because the answer then holds for the rest of the process. This is also why each
        // mechanism needs its own child.
        if (nv) {
            gfx::override_vk_entry("vkCmdSetCheckpointNV",
                                   reinterpret_cast<PFN_vkVoidFunction>(&note_checkpoint));
            gfx::override_vk_entry("vkGetQueueCheckpointDataNV",
                                   reinterpret_cast<PFN_vkVoidFunction>(&checkpoint_data));
            device->nv_checkpoints = true;
        } else {
            gfx::override_vk_entry("vkCmdWriteBufferMarkerAMD",
                                   reinterpret_cast<PFN_vkVoidFunction>(&fill_marker));
            device->amd_buffer_markers = true;
        }
        if (!gfx::gpu_checkpoints_enabled(device.get())) _exit(101);
        // Wrapping comes after the overrides, so that the wrappers sit on top of the replaced
        // entries and call them.
        gfx::wrap_vulkan_commands();
        gfx::publish_device(device.get());
        gfx::Buffer buffer;
        if (gfx::alloc_buffer(*device, 4096,
                              VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                              gfx::BUFFER_DEVICE_LOCAL, buffer, "test copies") != 0)
            _exit(102);
        ten_copies(*device, buffer.buffer);
        // No device is really lost. The failure is noted first so that the report can open with
        // it, including this file's name from __FILE__.
        gfx::note_vk_failure(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2 (test)", __FILE__, __LINE__);
        std::string text = gfx::device_lost_report_text("vkQueueSubmit2 (test)", 0);
        // Runs after the report text is made, so checkpoints added here cannot shift the markers
        // 1..10 that the report names.
        if (more) more(text);
        text += vktest::log_text(log);
        // The temporary stream is closed at the end of this statement. The file must be complete
        // by then, because _exit runs no destructors.
        std::ofstream(out) << text;
        gfx::free_buffer(*device, buffer);
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        // _exit does not flush stdio either, so buffered test output would be lost without this.
        std::fflush(nullptr);
        // The cap keeps the count apart from the step codes. An exit status also has only 8 bits
        // on POSIX, where 256 messages would otherwise read as 0, a pass.
        _exit(static_cast<int>(std::min<uint64_t>(v.errors + v.warnings, 99)));
    });
    EXPECT_EQ(e.code, 0) << "validation messages or a failed step";
    return vktest::read_file(out);
}

TEST_F(NvnGpuCheckpoints, MarkerBufferNamesTheLastCopyTheGpuReached) {
    const std::string text = run_mechanism("amd", false);
    EXPECT_NE(
        text.find(
            "GPU markers on (VK_AMD_buffer_marker): the GPU writes a number before every draw and dispatch "
            "and every "
            "copy, clear, barrier and query reset, named in the device-lost report ([gfx] gpu_checkpoints)"),
        std::string::npos);
    // All work is done when the report is made, so both numbers are 10. Marker 10 is still listed
    // as in flight: its bottom of pipe write only proves that the work before it finished, not the
    // copy that follows it.
    const std::string section = "  GPU markers ([gfx] gpu_checkpoints, VK_AMD_buffer_marker):\n"
                                "    markers recorded 10; last reached (top of pipe) 10; all work before "
                                "marker 10 finished (bottom of pipe)\n"
                                "    last reached: marker 10: CopyBuffer (present 0)\n"
                                "    in flight (reached, not known finished), oldest first:\n"
                                "      marker 10: CopyBuffer (present 0)\n"
                                "    submissions (vkQueueSubmit2, 1 in all), the last ones, oldest first:\n"
                                "      #1: markers 1..10\n";
    EXPECT_NE(text.find(section), std::string::npos) << text;
    // The sections come in their order: failures, the driver's fault text, the markers.
    const size_t first = text.find("GPU first failure: VK_ERROR_DEVICE_LOST (-4) from vkQueueSubmit2 (test) "
                                   "at gpu_checkpoint_test.cpp:");
    const size_t fault =
        text.find("  Device fault info: not offered by this driver (VK_EXT_device_fault).\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("GPU first device lost"), std::string::npos)
        << "the first failure is the loss itself";
    // If the fault line is missing, fault is npos: this check passes but the next one fails, so
    // the gap is still caught.
    EXPECT_LT(first, fault);
    EXPECT_LT(fault, text.find(section));
}

TEST_F(NvnGpuCheckpoints, CheckpointDataNamesStartedAndFinishedCommands) {
    std::string markers;
    const std::string text = run_mechanism("nv", true, [&](std::string& out) {
        // A draw with a geometry shader and a detail, a dispatch, one without geometry shader,
        // then the draw again once the ring went round.
        gfx::gpu_checkpoint(VK_NULL_HANDLE, gfx::kCheckpointDraw, "vs_0123456789abcdefghij", "fs_b", "gs_c");
        const uint32_t numbers[5] = {1, 2, 3, 4, 5}, words[7] = {7, 8, 9, 10, 11, 12, 13};
        // Attaches to the latest checkpoint, marker 11. The label comes back cut to 15 characters,
        // and of the seven words given only the first five, 7 to 11, are printed.
        gfx::describe_checkpoint("idx-conv-too-long-name", numbers, 0x1000, words, 7);
        gfx::gpu_checkpoint(VK_NULL_HANDLE, gfx::kCheckpointDispatch, "cs_d", nullptr, nullptr);
        // The two ways to leave a shader out differ: the null fragment shader is printed as \"fs
        // -\", while the geometry shader \"-\" drops the gs part altogether.
        gfx::gpu_checkpoint(VK_NULL_HANDLE, gfx::kCheckpointDraw, "vs_e", nullptr, "-");
        // Numbering starts at 1, so 0 stands for a marker that was never recorded.
        for (uint64_t n : {11, 12, 13, 0}) {
            out += "[";
            gfx::describe_marker(out, n);
            out += "]\n";
        }
        // As many new checkpoints as the ring has places, so marker 11 is overwritten and must be
        // reported as gone and not with another command's text.
        for (size_t i = 0; i < gfx::kCheckpointRing; ++i)
            gfx::gpu_checkpoint(VK_NULL_HANDLE, gfx::kCheckpointDispatch, "cs_x", nullptr, nullptr);
        out += "[";
        gfx::describe_marker(out, 11);
        out += "]\n";
    });
    const std::string section = "  GPU checkpoints ([gfx] gpu_checkpoints):\n"
                                "    top of pipe (started): marker 10: CopyBuffer (present 0)\n"
                                "    bottom of pipe (finished): marker 8: CopyBuffer (present 0)\n"
                                "    in flight (started, not finished):\n"
                                "      marker 9: CopyBuffer (present 0)\n"
                                "      marker 10: CopyBuffer (present 0)\n"
                                "    submissions (vkQueueSubmit2, 1 in all), the last ones, oldest first:\n"
                                "      #1: markers 1..10\n";
    EXPECT_NE(text.find(section), std::string::npos) << text;
    for (const char* line : {
             "[marker 11: draw, vs vs_0123456789abcdef fs fs_b gs gs_c (present 0); idx-conv-too-lo 1 2 3 4 "
             "5 at 0x1000, CPU copy: 7 8 9 10 11]\n",
             "[marker 12: dispatch, cs cs_d (present 0)]\n",
             "[marker 13: draw, vs vs_e fs - (present 0)]\n",
             "[marker 0 (no longer recorded)]\n",
             "[marker 11 (no longer recorded)]\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
}

} // namespace
