// The Vulkan-call worker: its mode and batch rules, the ring's fillers and counts, the record
// sizes of the wrapped entries over a table of fakes, the calls it cannot carry, and on
// lavapipe with validation the order of deferred, direct and draining calls.
#include "gfx/support/gpu_support.h"

#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace zelk;
using namespace zelk::nvn;

// Tests the worker that moves Vulkan calls to another thread, from its plain rules up to a real
// device. The rule tests call pure functions, and the ring test feeds a CmdRing by hand and does
// the arithmetic of its positions. The record tests put fakes into the global entry point table
// before starting the worker, so that the wrappers call the fakes, and then compare ring bytes and
// call order. The device tests read back what the GPU wrote. Fakes and executors report through
// global pointers, which must be set before the worker runs and cleared after it has stopped.
TEST(CmdqRules, ModeAndBatchLimit) {
    struct Case {
        const char* text;
        int cores;
        int mode;
        bool auto_rule;
    };
    // Exactly "1" or "2" is taken as it stands, whatever the core count, and writes no line. Other
    // text, including "0", "3" and nothing at all, falls under the automatic rule, which picks 2
    // from six cores up and 1 below and explains itself in the line. The word auto matches in
    // either case.
    const Case cases[] = {
        {"1", 32, 1, false}, {"2", 2, 2, false}, {"AUTO", 6, 2, true}, {"auto", 5, 1, true},
        {"0", 8, 2, true},   {"3", 4, 1, true},  {"", 6, 2, true},
    };
    for (const Case& c : cases) {
        std::string line;
        EXPECT_EQ(replay_threads_choice(c.text, c.cores, &line), c.mode) << c.text;
        EXPECT_EQ(!line.empty(), c.auto_rule) << c.text;
    }
    std::string six, five;
    replay_threads_choice("auto", 6, &six);
    replay_threads_choice("auto", 5, &five);
    EXPECT_EQ(six, "[nvn] replay_threads = auto: 6 physical cores, so the recording worker is on");
    EXPECT_EQ(five, "[nvn] replay_threads = auto: 5 physical cores, so recording stays on the render thread "
                    "(set 2 to try the worker)");
    // The limit is clamped to the range 1 to 256, so a setting of 0 still gives batches of one
    // record.
    EXPECT_EQ(replay_batch_limit(0), 1u);
    EXPECT_EQ(replay_batch_limit(1), 1u);
    EXPECT_EQ(replay_batch_limit(16), 16u);
    EXPECT_EQ(replay_batch_limit(1000), 256u);
}

// Executors of the ring tests: each appends its record's value.
std::vector<uint32_t>* g_seen = nullptr;
// Runs on the worker thread without a lock. The test reads the vector after joining that thread,
// which makes all the appends visible.
void note_value(void* args) {
    g_seen->push_back(*static_cast<uint32_t*>(args));
}

// Record sizes follow from the area asked for: 16 bytes of header are added and the sum is rounded
// up to 16, so 48 gives 64, 4000 gives 4016 and 100 gives 116, rounded to 128.
TEST(CmdqRing, FillersOnlyWhereARecordWouldCrossTheEnd) {
    CmdRing ring;
    ASSERT_TRUE(ring.init(4096));
    ring.set_batch_limit(1);
    std::vector<uint32_t> seen;
    g_seen = &seen;
    std::thread worker([&] { ring.worker_loop(); });
    // Writes just the first four bytes of the area; the rest serves to set the record's size. The
    // record counts as written once commit is called.
    auto put = [&](uint32_t value, uint64_t area) {
        *static_cast<uint32_t*>(ring.alloc(&note_value, area)) = value;
        ring.commit();
    };
    // 4096 = 63 records of 64 bytes plus one of 64 that ends exactly at the ring's end.
    for (uint32_t i = 0; i < 64; ++i)
        put(i, 48);
    EXPECT_EQ(ring.write_position(), 4096u) << "no filler before a record that ends at the end";
    put(100, 4000); // 4016 bytes: fits at offset 0 of the next lap once the worker is past
    put(101, 100);  // 128 bytes at 4016 would cross the end: a 80-byte filler first
    // The write position keeps growing and does not wrap: 4096 + 4016 = 8112 leaves 80 bytes of
    // the second lap, too few for 128, so the filler takes them and the record ends at 8320. That
    // reaches offset 128 of the third lap, space still held by record 100, so the producer has to
    // wait until that record has run.
    EXPECT_EQ(ring.write_position(), 4096u + 4016u + 80u + 128u);
    ring.drain();
    const CmdqCounters c = ring.counters();
    EXPECT_EQ(c.records, 66u) << "fillers are not counted";
    // Written out, 4096 + 4016 + 128 = 8240, which is the write position less the 80 bytes of
    // filler.
    EXPECT_EQ(c.bytes, 64u * 64 + 4016 + 128);
    const uint64_t waits = c.drain_waits;
    ring.drain();
    EXPECT_EQ(ring.counters().drain_waits, waits) << "a drain with nothing outstanding is not a wait";
    // The order matters: stop, join, read the values, and clear g_seen last, because the executor
    // dereferences it for as long as the worker lives.
    ring.request_stop();
    worker.join();
    ASSERT_EQ(seen.size(), 66u);
    for (uint32_t i = 0; i < 64; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(seen[64], 100u);
    EXPECT_EQ(seen[65], 101u);
    g_seen = nullptr;
}

// --- Record sizes over a table of fakes ---

struct FakeCalls {
    std::vector<std::string> names;
    std::vector<uint64_t> values;
    std::string label;
    bool depth_null = false, stencil_null = false;
};
FakeCalls* g_calls = nullptr;

void VKAPI_PTR fake_draw(VkCommandBuffer, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    g_calls->names.push_back("draw");
    // Packs the four arguments into 16-bit fields, so they stay distinguishable as long as each is
    // below 65536.
    g_calls->values.push_back(uint64_t(a) << 48 | uint64_t(b) << 32 | c << 16 | d);
}
VkResult VKAPI_PTR fake_end(VkCommandBuffer) {
    g_calls->names.push_back("end");
    return VK_SUCCESS;
}
void VKAPI_PTR fake_viewport(VkCommandBuffer, uint32_t first, uint32_t n, const VkViewport* v) {
    g_calls->names.push_back("viewport");
    for (uint32_t i = 0; i < n; ++i)
        g_calls->values.push_back(first * 1000 + uint64_t(v[i].width));
}
void VKAPI_PTR fake_update_buffer(VkCommandBuffer, VkBuffer, VkDeviceSize, VkDeviceSize size,
                                  const void* data) {
    g_calls->names.push_back("update");
    g_calls->values.push_back(size);
    // The last byte shows that the data arrived in full, which the size alone would not.
    g_calls->values.push_back(static_cast<const uint8_t*>(data)[size - 1]);
}
void VKAPI_PTR fake_begin_rendering(VkCommandBuffer, const VkRenderingInfo* info) {
    g_calls->names.push_back("rendering");
    // A null attachment has to arrive as null and not as a pointer to an empty copy, since Vulkan
    // gives the two different meanings.
    g_calls->depth_null = !info->pDepthAttachment;
    g_calls->stencil_null = !info->pStencilAttachment;
}
void VKAPI_PTR fake_push_descriptors(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t,
                                     uint32_t n, const VkWriteDescriptorSet* w) {
    g_calls->names.push_back("push");
    for (uint32_t i = 0; i < n; ++i)
        g_calls->values.push_back(w[i].pBufferInfo ? w[i].pBufferInfo->range : 0);
}
void VKAPI_PTR fake_update_sets(VkDevice, uint32_t n, const VkWriteDescriptorSet*, uint32_t cn,
                                const VkCopyDescriptorSet*) {
    g_calls->names.push_back("sets");
    g_calls->values.push_back(n * 100 + cn);
}
void VKAPI_PTR fake_label(VkCommandBuffer, const VkDebugUtilsLabelEXT* l) {
    g_calls->names.push_back("label");
    g_calls->label = l->pLabelName ? l->pLabelName : "(null)";
}
void VKAPI_PTR fake_cull(VkCommandBuffer, VkCullModeFlags m) {
    g_calls->names.push_back("cull-ext");
    g_calls->values.push_back(m);
}

// Runs the wrappers over fakes, so no device is needed and each call leaves a trace in calls.
class CmdqRecords : public ::testing::Test {
  protected:
    // The table is saved first because the fakes and then the wrappers overwrite it. The fakes
    // must be in place before start_cmdq, which wraps whatever the slots hold at that moment.
    void SetUp() override {
        saved = gfx::vk_entry_points;
        auto& vk = gfx::vk_entry_points;
        vk.vkCmdDraw = fake_draw;
        vk.vkEndCommandBuffer = fake_end;
        vk.vkCmdSetViewport = fake_viewport;
        vk.vkCmdUpdateBuffer = fake_update_buffer;
        vk.vkCmdBeginRendering = fake_begin_rendering;
        vk.vkCmdPushDescriptorSetKHR = fake_push_descriptors;
        vk.vkUpdateDescriptorSets = fake_update_sets;
        vk.vkCmdBeginDebugUtilsLabelEXT = fake_label;
        vk.vkCmdSetCullModeEXT = fake_cull; // not in the recorded list: drains
        gputest::set_setting("nvn", "replay_threads", "2");
        g_calls = &calls;
        start_cmdq();
        ASSERT_TRUE(cmdq_running());
    }
    // Stops the worker before the table is restored and g_calls is cleared, since a record still
    // in the ring would call a fake that writes through g_calls.
    void TearDown() override {
        stop_cmdq();
        gputest::set_setting("nvn", "replay_threads", nullptr);
        gfx::vk_entry_points = saved;
        g_calls = nullptr;
    }
    // Bytes one call adds to the ring, and whether it was made directly.
    template <class F> uint64_t bytes_of(F&& call, bool* direct = nullptr) {
        const CmdqCounters before = cmdq_counters();
        call();
        const CmdqCounters after = cmdq_counters();
        if (direct) *direct = after.direct_calls != before.direct_calls;
        return after.bytes - before.bytes;
    }
    gfx::VkEntryPoints saved;
    FakeCalls calls;
    // An invented handle: the fakes ignore it, so it need not name a real command buffer.
    VkCommandBuffer cb = reinterpret_cast<VkCommandBuffer>(uintptr_t(0x1000));
};

TEST_F(CmdqRecords, SizesCopiesAndDirectCalls) {
    auto& vk = gfx::vk_entry_points;
    EXPECT_TRUE(cmdq_wrapped("vkCmdDraw"));
    bool records = true;
    EXPECT_TRUE(cmdq_wrapped("vkCmdSetCullModeEXT", &records));
    EXPECT_FALSE(records) << "an entry outside the recorded list drains";
    EXPECT_FALSE(cmdq_wrapped("vkCmdSetColorWriteEnableEXT")) << "a null slot stays null";
    install_cmdq_wrappers(); // a restart wraps nothing twice: the calls below still arrive once

    // The two marked bytes are the last ones of a 65536-byte and a 65537-byte update. That is the
    // limit vkCmdUpdateBuffer sets in Vulkan: the first size is copied into the ring, the second
    // goes direct and adds no bytes.
    std::vector<uint8_t> big(65537, 7);
    big[65535] = 9;
    big[65536] = 11;
    {
        DeferralScope scope;
        ASSERT_TRUE(scope.deferring());
        const VkViewport v[2] = {{0, 0, 64, 32, 0, 1}, {0, 0, 16, 8, 0, 1}};
        // A VkViewport is 24 bytes and records are multiples of 16, so a second one adds 16 here
        // and not 24. A fixed part of 48 bytes fits both sizes: 48 + 24 = 72 is rounded up to 80,
        // and 48 + 48 = 96 stays.
        EXPECT_EQ(bytes_of([&] { vk.vkCmdSetViewport(cb, 1, 1, v); }), 80u);
        EXPECT_EQ(bytes_of([&] { vk.vkCmdSetViewport(cb, 0, 2, v); }), 96u);
        EXPECT_EQ(bytes_of([&] { vk.vkCmdDraw(cb, 3, 1, 0, 0); }), 48u);
        bool direct = false;
        EXPECT_EQ(bytes_of([&] { vk.vkCmdUpdateBuffer(cb, VK_NULL_HANDLE, 0, 65536, big.data()); }, &direct),
                  64u + 65536u);
        EXPECT_FALSE(direct);
        EXPECT_EQ(bytes_of([&] { vk.vkCmdUpdateBuffer(cb, VK_NULL_HANDLE, 0, 65537, big.data()); }, &direct),
                  0u);
        EXPECT_TRUE(direct);
        VkRenderingInfo ri = gfx::vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        EXPECT_EQ(bytes_of([&] { vk.vkCmdBeginRendering(cb, &ri); }), 256u);

        VkDescriptorBufferInfo bi{VK_NULL_HANDLE, 0, 256};
        VkWriteDescriptorSet w[2] = {
            gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET),
            gfx::vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET)};
        w[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        w[0].descriptorCount = 1;
        w[0].pBufferInfo = &bi;
        w[1] = w[0];
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT; // type 10: image infos, none given
        w[1].pBufferInfo = nullptr;
        EXPECT_GT(bytes_of(
                      [&] {
                          vk.vkCmdPushDescriptorSetKHR(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0,
                                                       2, w);
                      },
                      &direct),
                  0u);
        EXPECT_FALSE(direct);
        // An inline uniform block carries its data in the pNext chain and not in one of the info
        // arrays, so a copy of those arrays would lose it. One such write sends the whole call
        // direct, including the uniform buffer write beside it.
        w[1].descriptorType = VK_DESCRIPTOR_TYPE_INLINE_UNIFORM_BLOCK;
        EXPECT_EQ(bytes_of(
                      [&] {
                          vk.vkCmdPushDescriptorSetKHR(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, VK_NULL_HANDLE, 0,
                                                       2, w);
                      },
                      &direct),
                  0u);
        EXPECT_TRUE(direct) << "a type above 10 is not carried";
        VkCopyDescriptorSet copy = gfx::vk_struct<VkCopyDescriptorSet>(VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET);
        EXPECT_EQ(bytes_of([&] { vk.vkUpdateDescriptorSets(VK_NULL_HANDLE, 1, w, 1, &copy); }, &direct), 0u);
        EXPECT_TRUE(direct) << "a descriptor copy goes direct";
        // An update with nothing in it is dropped altogether: the order list below has a single
        // "sets", the one from the call above.
        EXPECT_EQ(bytes_of([&] { vk.vkUpdateDescriptorSets(VK_NULL_HANDLE, 0, nullptr, 0, nullptr); }), 0u);

        VkDebugUtilsLabelEXT label =
            gfx::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
        label.pLabelName = "pass 12"; // 8 bytes with its zero
        // The text is padded to 16 bytes behind a fixed 64, so 8 and 16 bytes both cost 16 and 17
        // bytes cost 32. The terminating zero counts.
        EXPECT_EQ(bytes_of([&] { vk.vkCmdBeginDebugUtilsLabelEXT(cb, &label); }), 64u + 16u);
        std::vector<char> name(16, 'x');
        name[15] = 0;
        label.pLabelName = name.data(); // 16 bytes with its zero
        EXPECT_EQ(bytes_of([&] { vk.vkCmdBeginDebugUtilsLabelEXT(cb, &label); }), 64u + 16u);
        name.assign(17, 'y');
        name[16] = 0;
        label.pLabelName = name.data();
        EXPECT_EQ(bytes_of([&] { vk.vkCmdBeginDebugUtilsLabelEXT(cb, &label); }), 64u + 32u);
        name[0] = 'z'; // the record holds its own copy
        vk.vkCmdSetCullModeEXT(cb, VK_CULL_MODE_BACK_BIT);
        vk.vkEndCommandBuffer(cb);
        scope.close();
    }
    // Direct and draining calls have to wait until the worker has run the records before them.
    // Otherwise the 65537-byte update could overtake the one recorded just before it.
    const std::vector<std::string> order = {"viewport",  "viewport", "draw",     "update", "update",
                                            "rendering", "push",     "push",     "sets",   "label",
                                            "label",     "label",    "cull-ext", "end"};
    EXPECT_EQ(calls.names, order) << "recorded, direct and draining calls keep their order";
    EXPECT_EQ(calls.label, std::string(16, 'y'));
    EXPECT_TRUE(calls.depth_null);
    EXPECT_TRUE(calls.stencil_null);
    // The viewport fake stores first * 1000 + width: 1 * 1000 + 64 for the first call, then 64 and
    // 16 for the two viewports of the second. The draw adds one value, so the updates follow as
    // size and last byte at indices 4 to 7.
    const std::vector<uint64_t> head = {1064, 64, 16};
    ASSERT_GE(calls.values.size(), 3u);
    EXPECT_EQ(std::vector<uint64_t>(calls.values.begin(), calls.values.begin() + 3), head);
    EXPECT_EQ(calls.values[4], 65536u);
    EXPECT_EQ(calls.values[5], 9u) << "the recorded data is the caller's";
    EXPECT_EQ(calls.values[7], 11u);

    // Outside a scope every wrapper passes straight through.
    calls.names.clear();
    vk.vkCmdDraw(cb, 1, 1, 0, 0);
    EXPECT_EQ(calls.names, std::vector<std::string>{"draw"});
}

TEST_F(CmdqRecords, LabelWithoutNameAndBatchOfOne) {
    auto& vk = gfx::vk_entry_points;
    stop_cmdq();
    // The setting is read when the worker starts, so it is set between stop and start and can be
    // cleared straight after. The value 0 becomes a batch of one.
    gputest::set_setting("nvn", "replay_batch", "0");
    start_cmdq();
    gputest::set_setting("nvn", "replay_batch", nullptr);
    {
        DeferralScope scope;
        VkDebugUtilsLabelEXT label =
            gfx::vk_struct<VkDebugUtilsLabelEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT);
        // Without a name there is no text to copy, so just the fixed 64 bytes remain, and the null
        // pointer has to reach the callee as null.
        EXPECT_EQ(bytes_of([&] { vk.vkCmdBeginDebugUtilsLabelEXT(cb, &label); }), 64u);
        // With a batch of one the worker sees every record at once: wait for it without a drain.
        vk.vkCmdDraw(cb, 1, 2, 3, 4);
        while (calls.names.size() < 2)
            std::this_thread::yield();
    }
    EXPECT_EQ(calls.label, "(null)");
    EXPECT_EQ(calls.names.back(), "draw");
}

// --- On lavapipe: the worker's calls in order with direct sections ---

class CmdqGpu : public gputest::GpuTest {};

// Three layers of overlapping fills show the order: 1 over the buffer through the worker, 2 over
// the first 2048 bytes directly, then 3 over the first 1024 through the worker again.
TEST_F(CmdqGpu, DirectSectionLeavesNoDeferredCallBehindIt) {
    up({{"nvn", "replay_threads", "2"}});
    ASSERT_TRUE(cmdq_running());
    gfx::Buffer rb;
    ASSERT_EQ(gfx::alloc_buffer(*device, 4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, rb,
                                "cmdq test"),
              0);
    VkBuffer b = rb.buffer;
    bool deferred = false, direct_seen = false;
    const uint64_t serial = queue_submit(
        [&](Frame& f) {
            deferred = t_defer_vk_calls;
            for (int i = 0; i < 50; ++i)
                fill(f.cmd, b, 1); // enough that the worker is still busy
            {
                // What an upscaler does: it records into the command buffer by itself.
                DirectSection direct;
                // While the section is open, calls go straight to the driver, so it must first
                // wait for the fills already handed to the worker. Deferral comes back when the
                // section closes, as the check after the block confirms.
                direct_seen = !t_defer_vk_calls;
                // The fills overlap, and without a barrier between them Vulkan does not guarantee
                // which transfer write lands last.
                gputest::host_memory_barrier(f.cmd);
                gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, b, 0, 2048, 2);
                gputest::host_memory_barrier(f.cmd);
            }
            EXPECT_TRUE(t_defer_vk_calls);
            gfx::vk_entry_points.vkCmdFillBuffer(f.cmd, b, 0, 1024, 3);
            gputest::host_memory_barrier(f.cmd);
        },
        false, false);
    ASSERT_TRUE(wait_serial(serial));
    EXPECT_TRUE(deferred);
    EXPECT_TRUE(direct_seen);
    // The mapping may be non-coherent, so it is invalidated before the CPU reads what the GPU
    // wrote.
    gfx::invalidate_buffer(*device, rb);
    const auto* words = static_cast<const uint32_t*>(rb.mapped);
    // Word 0 lies in all three fills and holds the last value. Word 300 is byte 1200, beyond the
    // third fill but inside the second; a deferred fill that slipped behind the direct one would
    // leave 1 there. Word 700 is byte 2800, which just the first fills reach.
    EXPECT_EQ(words[0], 3u);
    EXPECT_EQ(words[300], 2u);
    EXPECT_EQ(words[700], 1u);
    gfx::free_buffer(*device, rb);
}

// The worker wraps vkFreeMemory and the memory hooks sit in the same slot: a second device
// made after the wrappers were installed must still reach the driver below both (the hook
// once took the wrapper as the driver's entry and the two called each other for ever).
TEST_F(CmdqGpu, ASecondDeviceFreesMemoryThroughTheDriver) {
    up({{"nvn", "replay_threads", "2"}});
    ASSERT_TRUE(cmdq_running());
    tear_down_gpu_context();
    vktest::release(device);
    up({{"nvn", "replay_threads", "2"}});
    ASSERT_TRUE(cmdq_running());
    ASSERT_TRUE(cmdq_wrapped("vkFreeMemory"));
    // Asks the device itself for the entry, past the global table, whose slot holds the wrapper at
    // this point. The saved real entry must be that same pointer.
    const auto driver = reinterpret_cast<PFN_vkFreeMemory>(
        gfx::vk_entry_points.vkGetDeviceProcAddr(device->device, "vkFreeMemory"));
    ASSERT_EQ(gfx::real_vk_free_memory, driver);
    gfx::Buffer b;
    // Frees a real allocation to run the whole chain once; if the hook and the wrapper pointed at
    // each other, this would not return.
    ASSERT_EQ(gfx::alloc_buffer(*device, 1 << 20, VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_DEVICE_LOCAL,
                                b, "second device"),
              0);
    gfx::free_buffer(*device, b);
}

} // namespace
