// The device bring-up on the real driver (lavapipe) with the validation layer, checked against
// vulkaninfo; the shut-down back to zero live objects; the GPU choice over fake GPU lists; the
// clients of the device (what the rooms above the base ask of it) and their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "app/gfx_clients.h"
#include "gfx/support/vk_test_support.h"
#include "gfx/vulkan/device_clients.h"
#include "gfx/vulkan/vk_device.h"
#include "gfx/vulkan/vk_device_extras.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/window_stage.h"

using namespace zelk::gfx;

namespace {

// vulkaninfo's "name = value" lines and its extension list, for the first GPU.
struct VulkanInfo {
    // Keyed by the trimmed name, with the value kept as the text after the equals sign, such as
    // "true". The first value seen for a name stays.
    std::map<std::string, std::string> values;
    // Bare extension names, cut free of the revision text that follows them on their lines.
    std::set<std::string> device_extensions;
    int queue_families = 0;
    // Text of the first queueCount line. It stays empty until that line is met, which is also how
    // the parser knows it is the first.
    std::string queue_count;
};

// Reads the tool's report line by line with two flags: one for being inside the extension list,
// one for having reached a GPU. If the pipe cannot be opened or the tool prints nothing, the
// result stays empty, and the caller has to test for that before it trusts any lookup.
VulkanInfo run_vulkaninfo() {
    VulkanInfo info;
    FILE* p = popen("vulkaninfo 2>/dev/null", "r");
    if (!p) return info;
    char line[1024];
    bool in_device_extensions = false;
    bool seen_gpu = false;
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        // The line end must go first, because values are later compared as whole strings: "true"
        // with a newline behind it would not equal "true".
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        // Lines before the first GPU marker describe the instance, so name and value pairs are not
        // taken until one of these two headings has passed.
        if (s.rfind("GPU id", 0) == 0 || s.find("Device Properties and Extensions") != std::string::npos)
            seen_gpu = true;
        // The heading itself carries no extension name, so it only switches the mode and the next
        // line is the first to be parsed as an entry.
        if (s.find("Device Extensions:") != std::string::npos) {
            in_device_extensions = true;
            continue;
        }
        const size_t first = s.find_first_not_of(" \t");
        // A blank line closes the extension list; without this reset, the sections after it would
        // still be read as extensions.
        if (first == std::string::npos) {
            in_device_extensions = false;
            continue;
        }
        std::string t = s.substr(first);
        if (in_device_extensions) {
            // An entry such as "VK_KHR_push_descriptor : extension revision 2" is cut at the first
            // space or colon, leaving "VK_KHR_push_descriptor". A dashed underline is stepped
            // over, and other text ends the list.
            if (t.rfind("VK_", 0) == 0)
                info.device_extensions.insert(t.substr(0, t.find_first_of(" :")));
            else if (t.find("------") == std::string::npos)
                in_device_extensions = false;
            continue;
        }
        // The name is padded before its equals sign, so the value is found from the sign itself:
        // two characters on from it, "queueCount   = 1" gives "1".
        if (t.rfind("queueCount", 0) == 0 && info.queue_count.empty()) {
            info.queue_count = t.substr(t.find('=') + 2);
            info.queue_families++;
        }
        // The match starts at the last space of the padding. For "logicOp   = true" the key is
        // first cut as "logicOp" with two trailing spaces, which the loop below removes, and the
        // value begins three characters after the match.
        const size_t eq = t.find(" = ");
        if (seen_gpu && eq != std::string::npos) {
            std::string key = t.substr(0, eq);
            while (!key.empty() && key.back() == ' ')
                key.pop_back();
            // Later repeats of a name, for instance from a second GPU, must not replace the value
            // of the first, since the device under test is compared with the first one.
            if (!info.values.count(key)) info.values[key] = t.substr(eq + 3);
        }
    }
    pclose(p);
    return info;
}

} // namespace

// Walks a whole life of the device: bring-up from the environment, one submission, the log text,
// one deliberate validation error, then the release. The gauges are read on both sides of the
// release, so the order of these steps matters.
TEST(VkDevice, HeadlessBringUpOnLavapipeIsCleanAndShutsDownToZero) {
    // Validation and headless come from their [gfx] keys here (the start-up passes -1).
    setenv("ZELK_GFX_VALIDATION", "1", 1);
    setenv("ZELK_GFX_HEADLESS", "1", 1);
    // Opened before the device is created, because the lines checked below are written during the
    // bring-up.
    auto log = vktest::open_test_log();
    DeviceOptions options;
    auto device = vktest::create_device(options);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->validation);
    EXPECT_TRUE(device->debug_messenger_on);
    // A headless device has no window to present to, so no surface may exist, while the queue,
    // allocator and one-time pool and fence are needed all the same.
    EXPECT_EQ(device->surface, VK_NULL_HANDLE);
    EXPECT_NE(device->queue, VK_NULL_HANDLE);
    EXPECT_NE(device->allocator, nullptr);
    EXPECT_NE(device->extras->once_pool, VK_NULL_HANDLE);
    EXPECT_NE(device->extras->once_fence, VK_NULL_HANDLE);

    // A real submission through the one-time path, and an idle wait.
    EXPECT_TRUE(submit_once(*device, [](VkCommandBuffer) {}));
    wait_idle(*device);

    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("GPU 0: llvmpipe"), std::string::npos) << text;
    EXPECT_NE(text.find("using GPU 0: llvmpipe"), std::string::npos);
    EXPECT_NE(text.find(" (default rule)"), std::string::npos);
    EXPECT_NE(text.find("device ready: llvmpipe"), std::string::npos);
    EXPECT_NE(text.find("validation on, headless"), std::string::npos);
    EXPECT_NE(text.find("async compute: off (headless)"), std::string::npos);
    EXPECT_NE(text.find("video memory budget: estimated (no VK_EXT_memory_budget)"), std::string::npos);
    // The heap size and flags are matched literally, so a driver reporting other memory fails
    // here. Flags 0xf are 1 + 2 + 4 + 8: device-local, host-visible, host-coherent and
    // host-cached.
    EXPECT_NE(text.find("memory heap 0: 2.00 GiB device-local, types (index:flags) 0:0xf"),
              std::string::npos);
    // The text stops right after "ETC2 ", so either answer for that format passes; only BC and
    // ASTC are pinned here.
    EXPECT_NE(text.find("texture compression on this GPU: BC yes, ASTC-LDR no, ETC2 "), std::string::npos);
    EXPECT_NE(text.find("pipeline libraries: fast linking "), std::string::npos);

    // Taken before the deliberate mistake below, so that an error from the bring-up or the
    // submission is not mixed up with it.
    ValidationStats stats = validation_stats(*device);
    EXPECT_EQ(stats.errors, 0u) << stats.first_error;

    // The layer is really listening: a buffer of size 0 is a validation error.
    VkBufferCreateInfo bad = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    // A valid usage leaves the size as the one rule broken, which is what lets the count below be
    // exactly 1.
    bad.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The layer reports the mistake but the driver may still create the buffer. It is destroyed
    // then, so that no child object outlives the device.
    if (vk_entry_points.vkCreateBuffer(device->device, &bad, nullptr, &buffer) == VK_SUCCESS && buffer)
        vk_entry_points.vkDestroyBuffer(device->device, buffer, nullptr);
    // The earlier result is a copy and does not follow the counters, so it has to be fetched
    // again.
    stats = validation_stats(*device);
    EXPECT_EQ(stats.errors, 1u);
    EXPECT_NE(stats.first_error.find("VUID-VkBufferCreateInfo-size"), std::string::npos) << stats.first_error;
    device->extras->validation_errors = 0; // the deliberate one is not the device's fault
    // A count above zero while the device lives shows that the gauge really counts; otherwise the
    // zeros after the release would prove nothing.
    EXPECT_GT(vktest::gauge("vk.fences"), 0);
    vktest::release(device);
    // Goes by the "vk." prefix instead of a list of names, so a gauge added later for another kind
    // of object is covered without a change here.
    for (auto& [name, value] : zelk::snapshot_gauges()) {
        if (name.rfind("vk.", 0) == 0) {
            EXPECT_EQ(value, 0) << name;
        }
    }
    // These two must vanish from the snapshot, not merely read zero: they describe an allocator
    // that no longer exists.
    for (const char* gone : {"vma.alloc_count", "vma.device_budget_mb"})
        for (auto& [name, value] : zelk::snapshot_gauges())
            EXPECT_NE(name, gone);
}

// Compares what the device recorded about itself with an independent reading of the same GPU.
// Agreement alone could hide a mistake shared by both, so a few facts are also pinned to literal
// values.
TEST(VkDevice, RecordedFeaturesAgreeWithVulkaninfo) {
    VulkanInfo info = run_vulkaninfo();
    // Stops at the cause. With an empty report, the lookups below would each fail and bury the
    // reason.
    ASSERT_FALSE(info.values.empty()) << "vulkaninfo gave nothing";
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // A name missing from the report fails the test by itself instead of passing quietly as false,
    // which would look like agreement whenever our own flag is false too.
    auto yes = [&](const char* key) {
        auto it = info.values.find(key);
        EXPECT_NE(it, info.values.end()) << key;
        return it != info.values.end() && it->second == "true";
    };
    // Unlike the feature lookup, absence is a normal answer here and records no failure.
    auto ext = [&](const char* name) { return info.device_extensions.count(name) > 0; };
    struct Row {
        const char* what;
        bool ours;
        bool reference;
    };
    // In the rows that join an extension with a feature, the extension is asked first. The
    // feature's name may be missing from the report when the extension is, and the short-circuit
    // then keeps the lookup from failing the test.
    const Row rows[] = {
        {"textureCompressionBC", device->texture_compression_bc, yes("textureCompressionBC")},
        {"textureCompressionASTC_LDR", device->texture_compression_astc_ldr,
         yes("textureCompressionASTC_LDR")},
        {"textureCompressionETC2", device->texture_compression_etc2, yes("textureCompressionETC2")},
        {"geometryShader", device->geometry_shader, yes("geometryShader")},
        {"shaderFloat64", device->shader_float64, yes("shaderFloat64")},
        {"shaderInt64", device->shader_int64, yes("shaderInt64")},
        {"dualSrcBlend", device->dual_src_blend, yes("dualSrcBlend")},
        {"logicOp", device->logic_op, yes("logicOp")},
        {"multiViewport", device->multi_viewport, yes("multiViewport")},
        {"samplerAnisotropy", device->sampler_anisotropy, yes("samplerAnisotropy")},
        {"imageCubeArray", device->image_cube_array, yes("imageCubeArray")},
        {"timelineSemaphore", device->timeline_semaphore, yes("timelineSemaphore")},
        {"shaderDrawParameters", device->shader_draw_parameters, yes("shaderDrawParameters")},
        {"hostQueryReset", device->host_query_reset, yes("hostQueryReset")},
        {"VK_EXT_external_memory_host", device->external_memory_host, ext("VK_EXT_external_memory_host")},
        {"VK_KHR_push_descriptor", device->push_descriptor, ext("VK_KHR_push_descriptor")},
        {"VK_KHR_present_id (headless: never)", device->present_id, false},
        {"VK_EXT_device_fault", device->device_fault, ext("VK_EXT_device_fault") && yes("deviceFault")},
        {"VK_EXT_transform_feedback", device->transform_feedback,
         ext("VK_EXT_transform_feedback") && yes("transformFeedback")},
        {"VK_EXT_index_type_uint8", device->index_type_uint8,
         ext("VK_EXT_index_type_uint8") && yes("indexTypeUint8")},
        {"VK_EXT_depth_clip_control", device->depth_clip_control,
         ext("VK_EXT_depth_clip_control") && yes("depthClipControl")},
        {"VK_EXT_custom_border_color", device->custom_border_color,
         ext("VK_EXT_custom_border_color") && yes("customBorderColors") &&
             yes("customBorderColorWithoutFormat")},
        {"VK_EXT_extended_dynamic_state3", device->extended_dynamic_state3,
         ext("VK_EXT_extended_dynamic_state3")},
        {"VK_EXT_graphics_pipeline_library", device->graphics_pipeline_library,
         ext("VK_EXT_graphics_pipeline_library") &&
             yes("graphicsPipelineLibraryIndependentInterpolationDecoration")},
    };
    // Expectations instead of assertions, so one run names every row that disagrees.
    for (const Row& r : rows)
        EXPECT_EQ(r.ours, r.reference) << r.what;
    // The facts this machine is known for.
    EXPECT_TRUE(device->texture_compression_bc);
    EXPECT_FALSE(device->texture_compression_astc_ldr);
    EXPECT_TRUE(device->external_memory_host);
    EXPECT_TRUE(device->push_descriptor);
    EXPECT_TRUE(device->graphics_pipeline_library);
    EXPECT_FALSE(device->present_id);
    // Compared as text, as it was parsed. With a single queue in the family, none is left for
    // async compute, hence the null handle checked next.
    EXPECT_EQ(info.queue_count, "1");
    EXPECT_EQ(device->async_compute_queue, VK_NULL_HANDLE);
    // The numbers are turned into text to match the report. A missing name yields an empty string
    // from the map, which cannot equal a number and so fails.
    EXPECT_EQ(std::to_string(device->properties.limits.maxMemoryAllocationCount),
              info.values["maxMemoryAllocationCount"]);
    EXPECT_EQ(std::to_string(device->subgroup_size), info.values["subgroupSize"]);
    // Base 0 lets the conversion follow the prefix, so a hexadecimal value such as 0x1000 is read
    // as 4096 and a plain decimal one works as well.
    EXPECT_EQ(device->min_imported_host_pointer_alignment,
              std::stoull(info.values["minImportedHostPointerAlignment"], nullptr, 0));
    EXPECT_EQ(std::string(device->properties.deviceName), info.values["deviceName"]);
    EXPECT_EQ(validation_stats(*device).errors, 0u) << validation_stats(*device).first_error;
    vktest::release(device);
}

// The GPU choice over fake GPU lists: (name, type, video memory) in enumeration order.
TEST(VkDevice, GpuChoiceTable) {
    // Plain integers, because the candidates carry the device type as a number and one case below
    // needs a value outside the Vulkan enumeration.
    const uint32_t discrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                   integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, cpu = VK_PHYSICAL_DEVICE_TYPE_CPU,
                   virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    const uint64_t GiB = 1ull << 30;
    // The discrete GPU has the smaller memory, 4 GiB against 16, so choosing it shows that type is
    // weighed before memory.
    const std::vector<GpuCandidate> two = {{"AMD Radeon RX 6600", discrete, 4 * GiB},
                                           {"Intel Iris Xe", integrated, 16 * GiB}};
    // Here the better GPU comes second, so a rule that simply took the first entry would be
    // caught.
    const std::vector<GpuCandidate> rtx = {{"Intel UHD 770", integrated, 8 * GiB},
                                           {"NVIDIA GeForce RTX 4070", discrete, 12 * GiB}};
    const std::vector<GpuCandidate> ties = {{"first", discrete, 8 * GiB}, {"second", discrete, 8 * GiB}};
    // Memory runs against rank: the virtual GPU has 1 GiB, the cpu 64, and the unknown type 99 has
    // the most. Only the type can make the virtual one win.
    const std::vector<GpuCandidate> ranks = {
        {"cpu", cpu, 64 * GiB}, {"virtual", virt, 1 * GiB}, {"weird", 99, 99 * GiB}};
    struct Case {
        const char* what;
        const std::vector<GpuCandidate>* gpus;
        // Indexed by enumeration index; the value is the position in the list of usable GPUs, or
        // -1 for one that cannot be used. With {-1, 0, 1}, enumeration index 2 is position 1.
        std::vector<int> enum_to_usable;
        std::string override_text;
        // A position in the usable list, not an enumeration index; the two differ as soon as an
        // unusable GPU comes earlier.
        size_t chosen;
        // False when an override was given and nothing fits it. An empty override counts as
        // matched, although the default rule decides.
        bool matched;
    };
    // A failed override falls back to the default rule, and the chosen position shows it: "radeon"
    // fits neither name in its list, so the discrete GPU at position 1 is taken. Likewise "0" maps
    // to -1 there and ends at position 1, with matched false.
    const Case cases[] = {
        {"discrete beats integrated with more memory", &two, {0, 1}, "", 0, true},
        {"'integrated' picks the integrated one", &two, {0, 1}, "integrated", 1, true},
        {"'Discrete' ignores case", &two, {0, 1}, "Discrete", 0, true},
        {"index 1 names enumeration index 1", &two, {0, 1}, "1", 1, true},
        {"index 7 on two GPUs: default rule", &two, {0, 1}, "7", 0, false},
        {"substring after lower-casing", &rtx, {0, 1}, "geforce", 1, true},
        {"no name matches", &rtx, {0, 1}, "radeon", 1, false},
        {"index of an unusable GPU never matches", &rtx, {-1, 0, 1}, "0", 1, false},
        {"enumeration index maps to its usable position", &rtx, {-1, 0, 1}, "2", 1, true},
        {"'discrete' without one: default rule", &ranks, {0, 1, 2}, "discrete", 1, false},
        {"equal rank and memory: the earlier stays", &ties, {0, 1}, "", 0, true},
        {"virtual beats cpu and unknown types", &ranks, {0, 1, 2}, "", 1, true},
    };
    for (const Case& c : cases) {
        // Starts as true, so the cases that expect false pass only if the call really writes the
        // flag.
        bool matched = true;
        EXPECT_EQ(choose_gpu(*c.gpus, c.enum_to_usable, c.override_text, matched), c.chosen) << c.what;
        EXPECT_EQ(matched, c.matched) << c.what;
    }
}

// A wrong override is no reason to fail: the device still comes up on the default GPU, and both
// the flag and the log tell that the request was not met.
TEST(VkDevice, GpuOverrideThatMatchesNothingIsLoggedAndTheDefaultDecides) {
    auto log = vktest::open_test_log();
    DeviceOptions options;
    options.validation = 1;
    options.headless = 1;
    options.gpu = "7";
    auto device = vktest::create_device(options);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->override_matched);
    const std::string text = vktest::log_text(log);
    EXPECT_NE(text.find("gpu override '7' matches no usable GPU: using the default"), std::string::npos);
    // The name is matched only up to "(LLVM" and the ending separately below, which leaves the
    // version between them free to change.
    EXPECT_NE(text.find("using GPU 0: llvmpipe (LLVM"), std::string::npos);
    EXPECT_NE(text.find(") (default rule)"), std::string::npos);
    vktest::release(device);
}

// Asks for a windowed device though this test sets no window stage. The reason must reach the
// caller through the error text and also appear in the log.
TEST(VkDevice, WindowedWithoutAWindowFailsWithTheReasonAndLeavesNothing) {
    auto log = vktest::open_test_log();
    DeviceOptions options;
    options.validation = 0;
    options.headless = 0;
    std::string error;
    auto device = vktest::create_device(options, &error);
    EXPECT_FALSE(device);
    EXPECT_EQ(error, "no platform window: create one (platform::create_window) or run headless");
    EXPECT_NE(vktest::log_text(log).find("device creation failed: no platform window"), std::string::npos);
    // A failed creation hands back no device to release, so whatever it had made must already be
    // gone from the gauges.
    for (auto& [name, value] : zelk::snapshot_gauges()) {
        if (name.rfind("vk.", 0) == 0) {
            EXPECT_EQ(value, 0) << name;
        }
    }
}

// A driver that reports Vulkan 1.2 is listed but never chosen; the bring-up stops with the
// reason and tears down only what it made (messenger and instance).
namespace {
// Lets the loaded entry point fill in the real properties and then changes the version alone.
// Name, type and driver version stay genuine, which is why the log line checked below still says
// "cpu".
VKAPI_ATTR void VKAPI_CALL properties_of_a_1_2_gpu(VkPhysicalDevice pd, VkPhysicalDeviceProperties* p) {
    reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(loaded_vk_entry("vkGetPhysicalDeviceProperties"))(pd,
                                                                                                          p);
    p->apiVersion = VK_MAKE_API_VERSION(0, 1, 2, 199);
}
} // namespace

TEST(VkDevice, AVulkan12GpuIsNotUsable) {
    // Has to be in place before the creation, since the GPUs are examined during it.
    override_vk_entry("vkGetPhysicalDeviceProperties",
                      reinterpret_cast<PFN_vkVoidFunction>(properties_of_a_1_2_gpu));
    auto log = vktest::open_test_log();
    std::string error;
    DeviceOptions options;
    options.validation = 1;
    options.headless = 1;
    EXPECT_FALSE(vktest::create_device(options, &error));
    EXPECT_EQ(error, "no usable Vulkan 1.3 GPU");
    const std::string text = vktest::log_text(log);
    // The version is packed as 1, 2, 199 in the replacement and must come out of the log in the
    // same parts, which shows that the rejected GPU is listed with what it reported.
    EXPECT_NE(text.find("(cpu, Vulkan 1.2.199, driver 0x"), std::string::npos) << text;
    EXPECT_NE(text.find(" NOT USABLE: Vulkan 1.3 not supported"), std::string::npos);
    EXPECT_NE(text.find("device creation failed: no usable Vulkan 1.3 GPU"), std::string::npos);
    // Validation messages carry an identifier that begins with "VUID", so its absence from the log
    // stands for a teardown without complaints.
    EXPECT_EQ(text.find("VUID"), std::string::npos) << "the partial teardown is clean under validation";
}

TEST(VkDevice, NoDriverAtAllFailsAtTheInstance) {
    // The Vulkan loader knows both variables, the second being the older name. Both point to a
    // file that does not exist, so neither spelling leads it to a driver.
    setenv("VK_DRIVER_FILES", "/nonexistent/none.json", 1);
    setenv("VK_ICD_FILENAMES", "/nonexistent/none.json", 1);
    std::string error;
    DeviceOptions options;
    options.validation = 0;
    options.headless = 1;
    EXPECT_FALSE(vktest::create_device(options, &error));
    // Two outcomes are accepted: the loader may refuse the instance with -9, which is
    // VK_ERROR_INCOMPATIBLE_DRIVER, or create it and then list no devices.
    EXPECT_TRUE(error == "vkCreateInstance failed (-9)" || error == "no Vulkan physical device") << error;
}

namespace {
VKAPI_ATTR VkResult VKAPI_CALL loader_of_1_2(uint32_t* version) {
    *version = VK_MAKE_API_VERSION(0, 1, 2, 0);
    // Success is returned so that the refusal can come only from the version number, not from a
    // failed query.
    return VK_SUCCESS;
}
} // namespace

TEST(VkDevice, ALoaderBelow13IsRefused) {
    override_vk_entry("vkEnumerateInstanceVersion", reinterpret_cast<PFN_vkVoidFunction>(loader_of_1_2));
    std::string error;
    DeviceOptions options;
    options.headless = 1;
    EXPECT_FALSE(vktest::create_device(options, &error));
    EXPECT_EQ(error, "Vulkan 1.3 is required; the loader offers less");
}

// Gets past the window check and fails one step later, when an instance exists but no surface
// does. Validation is on so that the teardown of this half-built state is watched too.
TEST(VkDevice, AWindowWhoseSurfaceFailsStopsTheBringUp) {
    WindowStage stage;
    stage.has_window = [] { return true; };
    // Returns false without writing the surface handle, so the bring-up has to go by the returned
    // value.
    stage.create_surface = [](VkInstance, PFN_vkGetInstanceProcAddr, VkSurfaceKHR*) { return false; };
    set_window_stage(stage);
    auto log = vktest::open_test_log();
    std::string error;
    DeviceOptions options;
    options.validation = 1;
    options.headless = 0;
    EXPECT_FALSE(vktest::create_device(options, &error));
    EXPECT_EQ(error, "could not create the Vulkan surface for the window");
    EXPECT_EQ(vktest::log_text(log).find("VUID"), std::string::npos);
    set_window_stage(WindowStage{});
}

namespace {

// What a client saw of one bring-up and teardown, in order.
std::vector<std::string> client_calls;
// The hooks capture nothing and leave what they saw in these variables, which the test reads after
// the release.
uint32_t family_queues_seen = 0;
VkPhysicalDevice physical_seen = VK_NULL_HANDLE;
bool device_alive_at_release = false;

// Each hook appends its own name, and where its arguments can be judged it appends a different
// text if they are incomplete. One comparison of the whole list then checks order, number of calls
// and arguments together.
DeviceClient recording_client() {
    DeviceClient c;
    c.name = "recording";
    c.before_loader = [] { client_calls.push_back("before_loader"); };
    c.wrap_loader = []() -> PFN_vkGetInstanceProcAddr {
        client_calls.push_back("wrap_loader");
        return nullptr; // the loader's own entry points stay
    };
    // Nothing is added to the wanted list, so this client watches the bring-up without changing
    // which extensions are enabled.
    c.instance_extensions = [](const std::vector<VkExtensionProperties>& offered, std::vector<const char*>&) {
        client_calls.push_back(offered.empty() ? "instance_extensions (none offered)"
                                               : "instance_extensions");
    };
    c.device_extensions = [](VkInstance instance, VkPhysicalDevice physical,
                             const std::vector<VkExtensionProperties>& offered, std::vector<const char*>&,
                             void*&) {
        client_calls.push_back(instance && physical && !offered.empty() ? "device_extensions"
                                                                        : "device_extensions (incomplete)");
    };
    // Asks for no additional queue; the same 0 is expected back as the extra count when the queues
    // are ready.
    c.extra_queues = [](uint32_t family_queues) -> uint32_t {
        client_calls.push_back("extra_queues");
        family_queues_seen = family_queues;
        return 0;
    };
    c.device_made = [](VkPhysicalDevice physical) {
        client_calls.push_back("device_made");
        physical_seen = physical;
    };
    // The queue must already be fetched when this runs, or the entry is marked wrong and the list
    // comparison fails.
    c.queues_ready = [](Device& d, uint32_t extra) {
        client_calls.push_back(d.queue && extra == 0 ? "queues_ready" : "queues_ready (wrong)");
    };
    c.release = [](Device& d) {
        client_calls.push_back("release");
        // Released first: the device and its allocator are still there.
        device_alive_at_release = d.device != VK_NULL_HANDLE && d.allocator != nullptr;
    };
    return c;
}

} // namespace

TEST(VkDeviceClients, EveryHookRunsInBringUpOrderAndReleaseComesFirstAtShutDown) {
    auto log = vktest::open_test_log();
    // Registration has to come before the creation, because the first hook already runs ahead of
    // the loader.
    ASSERT_TRUE(register_device_client(recording_client()).ok());
    DeviceOptions options;
    options.validation = 1;
    options.headless = 1;
    std::string error;
    auto device = create_device(options, &error); // the recording client alone: no start-up clients
    ASSERT_TRUE(device) << error;
    EXPECT_EQ(physical_seen, device->physical_device);
    EXPECT_GE(family_queues_seen, 1u);
    vktest::release(device);
    // The vectors must be equal in full, so a hook that is skipped, repeated or moved fails the
    // test. "release" is last here because it is the only hook of the shut-down.
    const std::vector<std::string> expected = {"before_loader",     "wrap_loader",  "instance_extensions",
                                               "device_extensions", "extra_queues", "device_made",
                                               "queues_ready",      "release"};
    EXPECT_EQ(client_calls, expected);
    EXPECT_TRUE(device_alive_at_release);
}

// Checks the three refusals and that they leave no trace: after two accepted and three refused
// clients, the list holds exactly two.
TEST(VkDeviceClients, TheListRefusesNamelessTakenAndSecondQueueClients) {
    DeviceClient queues;
    queues.name = "queues";
    queues.extra_queues = [](uint32_t) -> uint32_t { return 0; };
    ASSERT_TRUE(register_device_client(queues).ok());
    // A copy under a new name, so the name check passes and the second request for queues is the
    // sole ground for refusal.
    DeviceClient more = queues;
    more.name = "more queues";
    DeviceClient nameless;
    DeviceClient plain;
    plain.name = "plain";
    struct Case {
        DeviceClient client;
        const char* error;
    };
    // The second case breaks two rules, a taken name and a second queue request. The expected text
    // names the first of them, so the name must be checked before the queues.
    for (const Case& c : {Case{nameless, "a device client needs a name"},
                          Case{queues, "device client 'queues' is registered already"},
                          Case{more, "device client 'more queues' asks for queues, as 'queues' does"}}) {
        const zelk::Status s = register_device_client(c.client);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), c.error);
    }
    EXPECT_TRUE(register_device_client(plain).ok());
    // The plain client sits at index 1, right behind the first one accepted, so the list keeps the
    // order of registration.
    ASSERT_EQ(device_clients().size(), 2u);
    EXPECT_STREQ(device_clients()[1].name, "plain");
}

// Registers the real start-up clients twice, then brings up a device with them. The exact list of
// names proves that the second call added nothing and fixes their order.
TEST(VkDeviceClients, TheStartUpsClientsAreRegisteredOnceAndSeeTheDevice) {
    auto log = vktest::open_test_log();
    ASSERT_TRUE(zelk::register_gfx_clients().ok());
    ASSERT_TRUE(zelk::register_gfx_clients().ok()) << "a second call answers as the first";
    std::vector<std::string> names;
    for (const DeviceClient& c : device_clients())
        names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"pipeline cache", "upscalers"}));
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    // The pipeline cache's client ran before the loader loaded.
    EXPECT_NE(vktest::log_text(log).find("NVIDIA shader disk cache: "), std::string::npos);
    vktest::release(device);
}
