// The lavapipe harness: every run makes its own objects, records one command buffer, waits for
// it and frees everything. Barriers are complete so synchronization validation stays silent.
#include "support/gpu_harness.h"

#include <cstring>
#include <map>

#include "app/gfx_clients.h"
#include "gfx/vulkan/vk_api.h"
#include "gfx/vulkan/vk_memory.h"

namespace qorn_test {

using namespace zelk::gfx;

namespace {
// Stands in for the global table of Vulkan entry points, so calls read vk.vkCreateSampler and so
// on. The preprocessor replaces just the whole token vk, which leaves vk_struct and
// vk_entry_points alone. It ignores namespaces and stays in force to the end of the file, so no
// variable below may be called vk.
#define vk vk_entry_points

// Holds what one dispatch or draw creates, as plain handles that the destructor releases. The
// entry points build a Run on the stack, fill it inside the recording callback and read results
// from it after submit. Since cleanup is tied to scope, a recording step may give up with a bare
// return at any point. The device is held by reference and must outlive the Run.
struct Run {
    Device& d;
    std::vector<Buffer> buffers;
    std::vector<Image> images;
    std::vector<VkSampler> samplers;
    std::vector<VkDescriptorSetLayout> set_layouts;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<VkShaderModule> modules;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Allocated from pool and released with it, which is why the destructor has no loop for them.
    std::vector<VkDescriptorSet> sets;
    // Per binding (in the job's order): the buffer or image it got.
    std::vector<int> buffer_of, image_of;
    // The first failure of the run, empty while all goes well. The recording callback returns
    // void, so this string is how a failure inside it reaches submit and the caller.
    std::string error;

    explicit Run(Device& device) : d(device) {}
    // Runs after submit has waited, so the GPU no longer uses these objects. Handles that were
    // never created are still null or their vectors empty, so a run that stopped halfway is
    // released by the same code. Users go before what they refer to: the pipeline before its
    // layout, the descriptor pool before the samplers, images and buffers its sets point at.
    ~Run() {
        VkDevice dev = d.device;
        if (pipeline) vk.vkDestroyPipeline(dev, pipeline, nullptr);
        for (auto m : modules)
            vk.vkDestroyShaderModule(dev, m, nullptr);
        if (layout) vk.vkDestroyPipelineLayout(dev, layout, nullptr);
        if (pool) vk.vkDestroyDescriptorPool(dev, pool, nullptr);
        for (auto l : set_layouts)
            vk.vkDestroyDescriptorSetLayout(dev, l, nullptr);
        for (auto s : samplers)
            vk.vkDestroySampler(dev, s, nullptr);
        for (auto& i : images)
            free_image(d, i);
        for (auto& b : buffers)
            free_buffer(d, b);
    }

    // Keeps the earliest message, because later failures tend to be consequences of it. Returning
    // false lets callers write `return fail(...)` in bool functions and `check || run.fail(...)`
    // in conditions.
    bool fail(const std::string& what) {
        if (error.empty()) error = what;
        return false;
    }

    // Makes a mapped buffer, fills it from `data` or with zeros when `data` is null, and returns
    // its index in buffers, or -1 after recording an error. An index is returned instead of a
    // pointer because a later push_back may move the elements. Transfer usage is added to whatever
    // the caller asks for, so the same helper serves staging, descriptor, vertex and read-back
    // buffers.
    int buffer(uint64_t size, VkBufferUsageFlags usage, const void* data) {
        Buffer b;
        // Vulkan does not allow a buffer of size zero, so an empty request becomes 4 bytes. A
        // binding with no data therefore still gets a valid descriptor.
        if (alloc_buffer(d, size ? size : 4,
                         usage | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                         BUFFER_READBACK, b, "harness") != 0 ||
            !b.mapped) {
            fail("no buffer");
            return -1;
        }
        // Zeroing first gives bytes the shader never writes a known value, so a read-back does not
        // depend on what the memory held before.
        std::memset(b.mapped, 0, size ? size : 4);
        if (data && size) std::memcpy(b.mapped, data, size);
        // Mapped memory need not be coherent; the flush makes the host's writes available to the
        // device before the command buffer is submitted.
        flush_buffer(d, b);
        buffers.push_back(b);
        return static_cast<int>(buffers.size() - 1);
    }

    // Turns SPIR-V words into a module that lives as long as the Run. Returns a null handle after
    // recording the error, so callers test the handle and leave the recording.
    VkShaderModule module(const std::vector<uint32_t>& words) {
        VkShaderModuleCreateInfo ci =
            vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        // codeSize counts bytes while the vector counts 32-bit words: 100 words give 400.
        ci.codeSize = words.size() * 4;
        ci.pCode = words.data();
        VkShaderModule m = VK_NULL_HANDLE;
        if (vk.vkCreateShaderModule(d.device, &ci, nullptr, &m) != VK_SUCCESS) {
            fail("vkCreateShaderModule failed");
            return VK_NULL_HANDLE;
        }
        modules.push_back(m);
        return m;
    }

    // Decides which branch of bind serves a descriptor. Types other than these two go to the image
    // and sampler branch, so supporting another kind of buffer means extending this test and the
    // usage flags chosen there.
    static bool is_buffer(VkDescriptorType t) {
        return t == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER || t == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    }
    // A combined image sampler answers true here and in has_sampler, so bind gives it both a view
    // and a sampler. A plain sampled or storage image gets just the view, a plain sampler just the
    // sampler.
    static bool has_image(VkDescriptorType t) {
        return t == VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE || t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ||
               t == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    }
    static bool has_sampler(VkDescriptorType t) {
        return t == VK_DESCRIPTOR_TYPE_SAMPLER || t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    }

    // Layouts, pool, sets and the resources behind them; uploads recorded into `cmd`.
    bool bind(std::vector<GpuBinding>& bindings, VkShaderStageFlags stages, uint32_t push_bytes,
              VkCommandBuffer cmd) {
        // One more than the highest set number, not the number of sets in use. Bindings in sets 0
        // and 2 give 3, and 0 means the job has no bindings.
        uint32_t max_set = 0;
        for (auto& b : bindings)
            max_set = std::max(max_set, b.set + 1);
        // Groups the bindings by set, because Vulkan creates one layout per set, and adds up
        // descriptors by type, because the pool is sized per type. Two storage buffer bindings
        // with counts 1 and 3 reserve 4 storage buffer descriptors.
        std::map<uint32_t, std::vector<VkDescriptorSetLayoutBinding>> per_set;
        std::map<VkDescriptorType, uint32_t> pool_sizes;
        for (auto& b : bindings) {
            per_set[b.set].push_back({b.binding, b.type, b.count, stages, nullptr});
            pool_sizes[b.type] += b.count;
        }
        // Walks the set numbers without gaps, since the position in set_layouts is the set number
        // the shader sees. For an unused number operator[] creates an empty list, which becomes a
        // layout with no bindings and keeps the later sets in place.
        for (uint32_t s = 0; s < max_set; ++s) {
            VkDescriptorSetLayoutCreateInfo ci = vk_struct<VkDescriptorSetLayoutCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
            auto& list = per_set[s];
            ci.bindingCount = static_cast<uint32_t>(list.size());
            ci.pBindings = list.data();
            VkDescriptorSetLayout l;
            if (vk.vkCreateDescriptorSetLayout(d.device, &ci, nullptr, &l) != VK_SUCCESS)
                return fail("set layout");
            set_layouts.push_back(l);
        }
        // One range from offset 0, visible to the same stages as the descriptors. A range of size
        // zero is not valid, so with push_bytes of 0 the count below is 0 and this struct is not
        // read.
        VkPushConstantRange push{stages, 0, push_bytes};
        VkPipelineLayoutCreateInfo pl =
            vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
        pl.setLayoutCount = max_set;
        pl.pSetLayouts = set_layouts.data();
        pl.pushConstantRangeCount = push_bytes ? 1 : 0;
        pl.pPushConstantRanges = &push;
        if (vk.vkCreatePipelineLayout(d.device, &pl, nullptr, &layout) != VK_SUCCESS)
            return fail("pipeline layout");
        // The pipeline layout is needed even by a shader without resources, so it is made before
        // this exit. The sets vector stays empty, and the callers skip binding descriptor sets
        // when they see that.
        if (!max_set) return true;
        std::vector<VkDescriptorPoolSize> sizes;
        for (auto& [t, n] : pool_sizes)
            sizes.push_back({t, n});
        VkDescriptorPoolCreateInfo pc =
            vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
        pc.maxSets = max_set;
        pc.poolSizeCount = static_cast<uint32_t>(sizes.size());
        pc.pPoolSizes = sizes.data();
        if (sizes.empty()) {
            static VkDescriptorPoolSize one{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
            pc.poolSizeCount = 1;
            pc.pPoolSizes = &one;
        }
        if (vk.vkCreateDescriptorPool(d.device, &pc, nullptr, &pool) != VK_SUCCESS)
            return fail("descriptor pool");
        sets.resize(max_set);
        VkDescriptorSetAllocateInfo ai =
            vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = pool;
        ai.descriptorSetCount = max_set;
        ai.pSetLayouts = set_layouts.data();
        if (vk.vkAllocateDescriptorSets(d.device, &ai, sets.data()) != VK_SUCCESS)
            return fail("descriptor sets");

        // Both lists run parallel to `bindings`, with -1 meaning that the binding has no such
        // resource. read_back relies on this to find the buffers whose contents go back into the
        // job.
        buffer_of.assign(bindings.size(), -1);
        image_of.assign(bindings.size(), -1);
        for (size_t i = 0; i < bindings.size(); ++i) {
            auto& b = bindings[i];
            // These hold the structures that the write below points to, so they must stay alive
            // until vkUpdateDescriptorSets returns. One of them is filled, and the empty one is
            // passed as null.
            std::vector<VkDescriptorBufferInfo> bi;
            std::vector<VkDescriptorImageInfo> ii;
            if (is_buffer(b.type)) {
                const VkBufferUsageFlags usage = b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                     ? VK_BUFFER_USAGE_STORAGE_BUFFER_BIT
                                                     : VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
                const int k = buffer(b.data.size(), usage, b.data.data());
                if (k < 0) return false;
                buffer_of[i] = k;
                // An arrayed binding shares one resource: with a count of 4, the four descriptors
                // refer to the same whole buffer. The write reads `count` entries, so the vector
                // needs that many copies.
                bi.assign(b.count, {buffers[k].buffer, 0, VK_WHOLE_SIZE});
            } else {
                VkDescriptorImageInfo info{};
                if (has_sampler(b.type)) {
                    VkSamplerCreateInfo sc =
                        vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
                    sc.magFilter = sc.minFilter = VK_FILTER_NEAREST;
                    sc.addressModeU = sc.addressModeV = sc.addressModeW =
                        VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
                    VkSampler s;
                    if (vk.vkCreateSampler(d.device, &sc, nullptr, &s) != VK_SUCCESS) return fail("sampler");
                    samplers.push_back(s);
                    info.sampler = s;
                }
                if (has_image(b.type)) {
                    // Besides creating the image this records its upload into cmd, which is why
                    // bind runs inside the recording callback and before any rendering begins;
                    // copies are not allowed inside a render pass instance.
                    const int k = image(b.image, b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, cmd);
                    if (k < 0) return false;
                    image_of[i] = k;
                    info.imageView = images[k].view;
                    // Must match the layout in which image() leaves the image, since the
                    // descriptor promises the shader that layout. Change the two together.
                    info.imageLayout = b.type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                                           ? VK_IMAGE_LAYOUT_GENERAL
                                           : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
                }
                ii.assign(b.count, info);
            }
            VkWriteDescriptorSet w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            w.dstSet = sets[b.set];
            w.dstBinding = b.binding;
            w.descriptorCount = b.count;
            w.descriptorType = b.type;
            w.pBufferInfo = bi.empty() ? nullptr : bi.data();
            w.pImageInfo = ii.empty() ? nullptr : ii.data();
            vk.vkUpdateDescriptorSets(d.device, 1, &w, 0, nullptr);
        }
        return true;
    }

    // Creates an image with one mip level and one layer in use, stages its texels and records the
    // copy, ending in the layout the shader expects. Returns its index in images, or -1 after
    // recording an error. The texels must be tightly packed and cover width * height * depth,
    // because the copy reads that many whatever the size of the vector: a 4x4x1 image of 4-byte
    // texels needs 64 bytes.
    int image(const GpuImage& spec, bool storage, VkCommandBuffer cmd) {
        ImageDesc desc;
        desc.type = spec.type;
        desc.format = spec.format;
        desc.width = spec.width, desc.height = spec.height, desc.depth = spec.depth;
        desc.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     (storage ? VK_IMAGE_USAGE_STORAGE_BIT : 0);
        desc.make_view = 1;
        desc.name = "harness image";
        Image img;
        std::string why;
        if (alloc_image(d, desc, img, &why) != 0) {
            fail("image: " + why);
            return -1;
        }
        // Stored before the staging buffer is made, so the image is still released if that
        // allocation fails.
        images.push_back(img);
        // No extra usage is needed here, as buffer() adds the transfer source bit. The staging
        // buffer stays in the Run because the copy executes only after recording has ended.
        const int staging = buffer(spec.texels.size(), 0, spec.texels.data());
        if (staging < 0) return -1;
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageMemoryBarrier2 to_dst =
            vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        to_dst.srcStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
        to_dst.srcAccessMask = VK_ACCESS_2_HOST_WRITE_BIT;
        to_dst.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_dst.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        // UNDEFINED lets the driver drop the old contents, which is fine for a new image that the
        // copy fills completely.
        to_dst.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        to_dst.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_dst.srcQueueFamilyIndex = to_dst.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        to_dst.image = img.image;
        to_dst.subresourceRange = range;
        barrier(cmd, nullptr, &to_dst);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {spec.width, spec.height, spec.depth};
        vk.vkCmdCopyBufferToImage(cmd, buffers[staging].buffer, img.image,
                                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        // Starts from the first barrier to keep its image, range and queue family fields; the
        // stages, accesses and layouts are all replaced. It makes the copied texels visible to
        // shaders at any stage, so the same upload serves dispatch and draw.
        VkImageMemoryBarrier2 to_read = to_dst;
        to_read.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        to_read.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
        to_read.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        to_read.dstAccessMask = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
        to_read.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        to_read.newLayout = storage ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier(cmd, nullptr, &to_read);
        return static_cast<int>(images.size() - 1);
    }

    // Records one dependency made of a global memory barrier, an image barrier or both; a null
    // pointer leaves that kind out. It must be called outside rendering, as the callers here do.
    static void barrier(VkCommandBuffer cmd, const VkMemoryBarrier2* mem, const VkImageMemoryBarrier2* img) {
        VkDependencyInfo dep = vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        dep.memoryBarrierCount = mem ? 1 : 0;
        dep.pMemoryBarriers = mem;
        dep.imageMemoryBarrierCount = img ? 1 : 0;
        dep.pImageMemoryBarriers = img;
        vk.vkCmdPipelineBarrier2(cmd, &dep);
    }

    // A global barrier, used where buffers are written on one side and read on the other, so the
    // callers need not list the buffers one by one.
    static void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src, VkAccessFlags2 src_access,
                               VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
        VkMemoryBarrier2 m = vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        m.srcStageMask = src, m.srcAccessMask = src_access, m.dstStageMask = dst,
        m.dstAccessMask = dst_access;
        barrier(cmd, &m, nullptr);
    }

    // A colour attachment's pixels copied into a buffer (the attachment is written, not read after).
    static void copy_attachment(VkCommandBuffer cmd, VkImage image, VkBuffer buffer, uint32_t width,
                                uint32_t height) {
        // Expects the image in COLOR_ATTACHMENT_OPTIMAL and leaves it in TRANSFER_SRC_OPTIMAL, so
        // it must follow vkCmdEndRendering. Waiting on colour attachment output also covers a
        // multisample resolve, which Vulkan performs in that stage.
        VkImageMemoryBarrier2 ib = vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = image;
        ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ib.srcStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
        ib.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
        ib.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
        ib.dstAccessMask = VK_ACCESS_2_TRANSFER_READ_BIT;
        ib.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier(cmd, nullptr, &ib);
        // Row length and image height stay 0, which means tightly packed rows. The texel at (x, y)
        // therefore starts at (y * width + x) * texel size, and the buffer needs width * height
        // texels.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vk_entry_points.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1,
                                               &copy);
    }

    // Copies buffer bindings back over the job's own data, so a test reads the shader's output
    // where it placed the input. The amount copied is the size the data had going in, so an output
    // must be given its full size beforehand. Images are not read back.
    void read_back(std::vector<GpuBinding>& bindings) {
        for (size_t i = 0; i < bindings.size(); ++i) {
            if (buffer_of.size() <= i || buffer_of[i] < 0) continue;
            const Buffer& b = buffers[buffer_of[i]];
            // The counterpart of the flush in buffer(): on memory that is not coherent the host
            // could otherwise read stale bytes after the GPU has written.
            invalidate_buffer(d, b);
            std::memcpy(bindings[i].data.data(), b.mapped, bindings[i].data.size());
        }
    }

    // Records through `record` in one command buffer and waits for it.
    bool submit(const std::function<void(VkCommandBuffer)>& record) {
        if (!submit_once(d, record)) return fail("submit failed");
        // A callback that gives up just returns, which submit_once cannot tell from success.
        // Checking the error here turns such a recording into a failure.
        return error.empty();
    }
};

// A SPIR-V module begins with a header of five words, so anything shorter cannot be a shader.
// Catching it here gives a clear message before any Vulkan object is made.
bool has_words(const std::vector<uint32_t>& w) {
    return w.size() >= 5;
}
} // namespace

// Registers the graphics clients, then creates a headless device with validation on, and returns
// null if either step fails. The cause goes to `reason` when the caller passes one, so a test can
// report why it has no harness.
std::unique_ptr<GpuHarness> GpuHarness::open(std::string* reason) {
    DeviceOptions options;
    options.validation = 1;
    options.headless = 1;
    std::string why;
    if (const zelk::Status clients = zelk::register_gfx_clients(); !clients) {
        if (reason) *reason = clients.error();
        return nullptr;
    }
    auto device = create_device(options, &why);
    if (!device) {
        if (reason) *reason = why;
        return nullptr;
    }
    std::unique_ptr<GpuHarness> h(new GpuHarness());
    h->device_ = std::move(device);
    return h;
}

// Shuts the device down while device_ still owns it; the member itself is destroyed after this
// body has run.
GpuHarness::~GpuHarness() {
    if (device_) shut_down_device(*device_);
}

// Adds warnings to errors, so a test that expects 0 also fails on a warning. The numbers belong to
// the device and not to one run, so messages from several jobs on the same harness are not told
// apart here.
uint64_t GpuHarness::messages() const {
    const auto s = validation_stats(*device_);
    return s.errors + s.warnings;
}

std::string GpuHarness::first_message() const {
    return validation_stats(*device_).first_error;
}

// Runs one compute job and writes its storage back into job.bindings. Resources, pipeline and
// commands are all made inside the callback, because binding images records their uploads into the
// same command buffer. On failure the bindings keep their input, and `error`, if given, receives
// the first message; on success it is set to an empty string.
bool GpuHarness::dispatch(GpuDispatch& job, std::string* error) {
    Run run(*device_);
    // fail() returns false, so this both clears ok and records the message. The && on the next
    // statement then skips the submission.
    bool ok = has_words(job.shader) || run.fail("no shader words");
    ok = ok && run.submit([&](VkCommandBuffer cmd) {
        if (!run.bind(job.bindings, VK_SHADER_STAGE_COMPUTE_BIT, 0, cmd)) return;
        VkShaderModule m = run.module(job.shader);
        if (!m) return;
        VkComputePipelineCreateInfo ci =
            vk_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
        ci.stage =
            vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        ci.stage.module = m;
        ci.stage.pName = "main";
        ci.layout = run.layout;
        if (vk.vkCreateComputePipelines(device_->device, VK_NULL_HANDLE, 1, &ci, nullptr, &run.pipeline) !=
            VK_SUCCESS) {
            run.fail("compute pipeline");
            return;
        }
        // Covers both ways in which inputs arrive: buffers written by the host and images filled
        // by a copy. The dispatch may read or write them only after this point.
        Run::memory_barrier(cmd, VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_HOST_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT);
        vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
        if (!run.sets.empty())
            vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0,
                                       static_cast<uint32_t>(run.sets.size()), run.sets.data(), 0, nullptr);
        vk.vkCmdDispatch(cmd, job.groups[0], job.groups[1], job.groups[2]);
        // Makes the shader's writes available to host reads. Waiting for the command buffer to
        // finish does not do that by itself, and read_back reads the mapped memory straight
        // afterwards.
        Run::memory_barrier(cmd, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    if (ok) run.read_back(job.bindings);
    if (error) *error = run.error;
    return ok && run.error.empty();
}

namespace {
// Bytes per texel, used to size the read-back buffer and the pixels handed to the test. Formats
// not listed count as 4, so a colour target of another size needs its own case. A 64x64
// R16G16B16A16_SFLOAT target takes 64 * 64 * 8 = 32768 bytes.
uint32_t texel_bytes(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return 16;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
        return 8;
    default:
        return 4;
    }
}
} // namespace

// Builds a graphics pipeline from the job's shaders, draws once and returns pixels, transform
// feedback bytes and buffer bindings in the job. Without a fragment shader it rasterizes nothing
// and makes no colour target, which suits jobs that look at vertex shader output; the pixels are
// then all zero. On failure the outputs in the job are left as they were.
bool GpuHarness::draw(GpuDraw& job, std::string* error) {
    Run run(*device_);
    const bool discard = job.fragment.empty();
    const uint32_t pixel = texel_bytes(job.color_format);
    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // Declared outside the callback because the indices are set while recording and used again
    // after submit. -1 means there is no such buffer.
    int readback = -1, xbuf = -1;
    bool ok = has_words(job.vertex) || run.fail("no vertex words");
    // Feedback is an optional device feature, so a job that asks for it is refused before its
    // commands are recorded. If the vertex words were missing too, that earlier message is kept.
    if (job.xfb_bytes && !device_->transform_feedback) ok = run.fail("no transform feedback on this device");
    ok = ok && run.submit([&](VkCommandBuffer cmd) {
        if (!run.bind(job.bindings, stages, job.push_constant_bytes, cmd)) return;
        VkShaderModule vs = run.module(job.vertex);
        VkShaderModule fs = discard ? VK_NULL_HANDLE : run.module(job.fragment);
        if (!vs || (!discard && !fs)) return;
        // Colour target and its read-back buffer.
        Image target;
        if (!discard) {
            ImageDesc desc;
            desc.format = job.color_format;
            desc.width = job.width, desc.height = job.height;
            desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            desc.make_view = 1;
            desc.name = "harness target";
            std::string why;
            if (alloc_image(run.d, desc, target, &why) != 0) {
                run.fail("target: " + why);
                return;
            }
            run.images.push_back(target);
        }
        // Widened to 64 bits before multiplying, since a 32-bit product could wrap: 65536 * 65536
        // would come out as 0. The buffer is made in discard mode as well, which lets the code
        // after submit treat both modes alike.
        readback = run.buffer(uint64_t{job.width} * job.height * pixel, 0, nullptr);
        const int vbuf = job.vertex_data.empty()
                             ? -1
                             : run.buffer(job.vertex_data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                                          job.vertex_data.data());
        xbuf = job.xfb_bytes
                   ? run.buffer(job.xfb_bytes, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT, nullptr)
                   : -1;
        if (readback < 0) return;

        VkPipelineShaderStageCreateInfo st[2];
        for (auto& s : st)
            s = vk_struct<VkPipelineShaderStageCreateInfo>(
                VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        st[0].stage = VK_SHADER_STAGE_VERTEX_BIT, st[0].module = vs, st[0].pName = "main";
        st[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT, st[1].module = fs, st[1].pName = "main";
        // Vertex data comes from one interleaved buffer at binding 0, and the attributes differ by
        // offset alone. With no attributes the binding count is 0, so a shader that derives its
        // positions from the vertex index needs no vertex data.
        VkVertexInputBindingDescription vb{0, job.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
        std::vector<VkVertexInputAttributeDescription> attrs;
        for (auto& a : job.attributes)
            attrs.push_back({a.location, 0, a.format, a.offset});
        VkPipelineVertexInputStateCreateInfo vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
        vi.vertexBindingDescriptionCount = attrs.empty() ? 0 : 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attrs.size());
        vi.pVertexAttributeDescriptions = attrs.data();
        VkPipelineInputAssemblyStateCreateInfo ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
        ia.topology = job.topology;
        VkViewport viewport{0, 0, float(job.width), float(job.height), 0, 1};
        VkRect2D scissor{{0, 0}, {job.width, job.height}};
        VkPipelineViewportStateCreateInfo vp = vk_struct<VkPipelineViewportStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
        vp.viewportCount = 1, vp.pViewports = &viewport, vp.scissorCount = 1, vp.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
        rs.rasterizerDiscardEnable = discard ? VK_TRUE : VK_FALSE;
        // Without culling the winding of a test's triangles does not matter.
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(
            VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
        cb.attachmentCount = discard ? 0 : 1;
        cb.pAttachments = &blend;
        // There is no render pass object, so the attachment format reaches the pipeline through
        // this chained struct. It has to agree with the image used in vkCmdBeginRendering, and
        // both take job.color_format.
        VkPipelineRenderingCreateInfo ri =
            vk_struct<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
        ri.colorAttachmentCount = discard ? 0 : 1;
        ri.pColorAttachmentFormats = &job.color_format;
        VkGraphicsPipelineCreateInfo gp =
            vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO, &ri);
        // The vertex stage comes first in st, so a count of 1 leaves out the fragment entry, whose
        // module is null in discard mode.
        gp.stageCount = discard ? 1 : 2;
        gp.pStages = st;
        gp.pVertexInputState = &vi;
        gp.pInputAssemblyState = &ia;
        gp.pViewportState = &vp;
        gp.pRasterizationState = &rs;
        gp.pMultisampleState = &ms;
        gp.pColorBlendState = &cb;
        gp.layout = run.layout;
        if (vk.vkCreateGraphicsPipelines(run.d.device, VK_NULL_HANDLE, 1, &gp, nullptr, &run.pipeline) !=
            VK_SUCCESS) {
            run.fail("graphics pipeline");
            return;
        }
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageMemoryBarrier2 ib = vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
        ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        ib.image = target.image;
        ib.subresourceRange = range;
        // The new target has no contents worth keeping, so it moves from UNDEFINED straight to the
        // attachment layout; the clear at the start of rendering then sets its pixels.
        if (!discard) {
            ib.srcStageMask = VK_PIPELINE_STAGE_2_NONE;
            ib.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            ib.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT;
            ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            Run::barrier(cmd, nullptr, &ib);
        }
        // Recorded before vkCmdBeginRendering, so the uploads from bind and the host's writes are
        // visible to vertex fetch and to the shaders of the draw.
        Run::memory_barrier(cmd, VK_PIPELINE_STAGE_2_HOST_BIT | VK_PIPELINE_STAGE_2_COPY_BIT,
                            VK_ACCESS_2_HOST_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT |
                                VK_PIPELINE_STAGE_2_TRANSFORM_FEEDBACK_BIT_EXT,
                            VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                                VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT |
                                VK_ACCESS_2_TRANSFORM_FEEDBACK_WRITE_BIT_EXT);
        VkRenderingAttachmentInfo color =
            vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        color.imageView = target.view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        VkRenderingInfo rinfo = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rinfo.renderArea = scissor;
        rinfo.layerCount = 1;
        rinfo.colorAttachmentCount = discard ? 0 : 1;
        rinfo.pColorAttachments = &color;
        vk.vkCmdBeginRendering(cmd, &rinfo);
        vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, run.pipeline);
        if (!run.sets.empty())
            vk.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, run.layout, 0,
                                       static_cast<uint32_t>(run.sets.size()), run.sets.data(), 0, nullptr);
        // The stage flags must include those of the layout's range, so the same `stages` value
        // goes to bind and to this call. push_constants must hold at least push_constant_bytes.
        if (job.push_constant_bytes)
            vk.vkCmdPushConstants(cmd, run.layout, stages, 0, job.push_constant_bytes,
                                  job.push_constants.data());
        if (vbuf >= 0) {
            VkDeviceSize zero = 0;
            vk.vkCmdBindVertexBuffers(cmd, 0, 1, &run.buffers[vbuf].buffer, &zero);
        }
        // Feedback has to begin and end within the same rendering instance, with its buffer bound
        // beforehand. No counter buffers are passed, so capture starts at the beginning of the
        // buffer, and the bound size limits it to xfb_bytes.
        if (xbuf >= 0) {
            VkDeviceSize zero = 0, size = job.xfb_bytes;
            vk.vkCmdBindTransformFeedbackBuffersEXT(cmd, 0, 1, &run.buffers[xbuf].buffer, &zero, &size);
            vk.vkCmdBeginTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
        }
        vk.vkCmdDraw(cmd, job.vertex_count, 1, 0, 0);
        if (xbuf >= 0) vk.vkCmdEndTransformFeedbackEXT(cmd, 0, 0, nullptr, nullptr);
        vk.vkCmdEndRendering(cmd);
        // Recorded after rendering has ended, since image copies are not allowed within it.
        if (!discard)
            Run::copy_attachment(cmd, target.image, run.buffers[readback].buffer, job.width, job.height);
        // Three kinds of result are read by the host after this: the copied pixels, storage
        // written by shaders and the captured feedback. The source side names the stage and access
        // of each.
        Run::memory_barrier(cmd,
                            VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT |
                                VK_PIPELINE_STAGE_2_TRANSFORM_FEEDBACK_BIT_EXT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_WRITE_BIT |
                                VK_ACCESS_2_TRANSFORM_FEEDBACK_WRITE_BIT_EXT,
                            VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    if (ok && run.error.empty()) {
        run.read_back(job.bindings);
        // Sized even in discard mode, so a test always finds width * height texels after a
        // successful draw, zero where nothing was rasterized.
        job.pixels.assign(uint64_t{job.width} * job.height * pixel, 0);
        job.xfb.assign(job.xfb_bytes, 0);
        invalidate_buffer(run.d, run.buffers[readback]);
        if (!discard) std::memcpy(job.pixels.data(), run.buffers[readback].mapped, job.pixels.size());
        if (xbuf >= 0) {
            invalidate_buffer(run.d, run.buffers[xbuf]);
            std::memcpy(job.xfb.data(), run.buffers[xbuf].mapped, job.xfb.size());
        }
    }
    if (error) *error = run.error;
    return ok && run.error.empty();
}

} // namespace qorn_test

namespace qorn_test {

using namespace zelk::gfx;

// Draws with a pipeline and layout that the caller made and still owns. They are never stored in
// the Run, whose own pipeline stays null, so its destructor leaves them alone. No descriptor sets
// are bound here; inputs reach the shaders through vertex buffers and push constants. The pixels
// are replaced only on success.
bool GpuHarness::draw_pipeline(GpuPipelineDraw& job, std::string* error) {
    Run run(*device_);
    const uint32_t pixel = texel_bytes(job.color_format);
    const bool msaa = job.samples != VK_SAMPLE_COUNT_1_BIT;
    int readback = -1;
    bool ok = job.pipeline != VK_NULL_HANDLE || run.fail("no pipeline");
    ok = ok && run.submit([&](VkCommandBuffer cmd) {
        Image target, resolved;
        // The first pass makes the image that is drawn into, with the job's sample count. With
        // multisampling a second, single-sample image is made, because Vulkan cannot copy a
        // multisampled image to a buffer.
        for (int which = 0; which < (msaa ? 2 : 1); ++which) {
            ImageDesc desc;
            desc.format = job.color_format;
            desc.width = job.width, desc.height = job.height;
            desc.samples = which == 0 ? job.samples : VK_SAMPLE_COUNT_1_BIT;
            desc.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
            desc.make_view = 1;
            desc.name = "harness target";
            Image img;
            std::string why;
            if (alloc_image(run.d, desc, img, &why) != 0) {
                run.fail("target: " + why);
                return;
            }
            run.images.push_back(img);
            (which == 0 ? target : resolved) = img;
        }
        readback = run.buffer(uint64_t{job.width} * job.height * pixel, 0, nullptr);
        std::vector<VkBuffer> vbufs;
        std::vector<VkDeviceSize> offsets, sizes, strides;
        // Runs at least once, so binding 0 is filled even for a job without vertex buffers. An
        // empty entry becomes 64 zero bytes, which leaves something to fetch if the pipeline
        // declares an attribute there.
        for (size_t b = 0; b < job.vertex_buffers.size() || b < 1; ++b) {
            std::vector<uint8_t> data =
                b < job.vertex_buffers.size() ? job.vertex_buffers[b] : std::vector<uint8_t>{};
            if (data.empty()) data.assign(64, 0);
            const int vb = run.buffer(data.size(), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, data.data());
            if (vb < 0) return;
            // Stores the handle itself, not a pointer into run.buffers, which may move its
            // elements as more buffers are added.
            vbufs.push_back(run.buffers[vb].buffer);
            offsets.push_back(0);
            sizes.push_back(data.size());
            // A missing stride counts as 0, which makes each vertex read the same element. Two
            // buffers with strides {16} are bound with 16 and 0.
            strides.push_back(b < job.strides.size() ? job.strides[b] : 0);
        }
        if (readback < 0) return;
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        auto to_attachment = [&](const Image& img) {
            VkImageMemoryBarrier2 ib =
                vk_struct<VkImageMemoryBarrier2>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2);
            ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            ib.image = img.image;
            ib.subresourceRange = range;
            ib.dstStageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
            // Read access is included because blending reads the colour already in the attachment.
            ib.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT;
            ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            Run::barrier(cmd, nullptr, &ib);
        };
        to_attachment(target);
        if (msaa) to_attachment(resolved);
        Run::memory_barrier(cmd, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT, VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT);
        VkRenderingAttachmentInfo color =
            vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        color.imageView = target.view;
        color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        color.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        std::memcpy(color.clearValue.color.float32, job.clear, sizeof job.clear);
        // Averages the samples of a pixel into the single-sample image when rendering ends: four
        // samples of 1, 1, 0 and 0 give 0.5. The resolve target must be in its attachment layout
        // by then, hence the second transition above.
        if (msaa) {
            color.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
            color.resolveImageView = resolved.view;
            color.resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        }
        VkRect2D scissor{{0, 0}, {job.width, job.height}};
        VkViewport viewport{0, 0, float(job.width), float(job.height), 0, 1};
        VkRenderingInfo rinfo = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rinfo.renderArea = scissor;
        rinfo.layerCount = 1;
        rinfo.colorAttachmentCount = 1;
        rinfo.pColorAttachments = &color;
        vk.vkCmdBeginRendering(cmd, &rinfo);
        vk.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, job.pipeline);
        // A state that the pipeline declares dynamic must be set in the command buffer before the
        // draw. The pipeline comes from outside, so a fixed neutral value is recorded for a broad
        // set of states: no culling, no depth or stencil test, no bias and a full-size viewport.
        // Topology and blend constants come from the job. A pipeline that uses further dynamic
        // states needs them added here.
        vk.vkCmdSetViewportWithCount(cmd, 1, &viewport);
        vk.vkCmdSetScissorWithCount(cmd, 1, &scissor);
        vk.vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
        vk.vkCmdSetFrontFace(cmd, VK_FRONT_FACE_COUNTER_CLOCKWISE);
        vk.vkCmdSetPrimitiveTopology(cmd, job.topology);
        vk.vkCmdSetDepthTestEnable(cmd, VK_FALSE);
        vk.vkCmdSetDepthWriteEnable(cmd, VK_FALSE);
        vk.vkCmdSetDepthCompareOp(cmd, VK_COMPARE_OP_ALWAYS);
        vk.vkCmdSetDepthBoundsTestEnable(cmd, VK_FALSE);
        vk.vkCmdSetStencilTestEnable(cmd, VK_FALSE);
        vk.vkCmdSetStencilOp(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_KEEP,
                             VK_STENCIL_OP_KEEP, VK_COMPARE_OP_ALWAYS);
        vk.vkCmdSetDepthBiasEnable(cmd, VK_FALSE);
        vk.vkCmdSetRasterizerDiscardEnable(cmd, VK_FALSE);
        vk.vkCmdSetPrimitiveRestartEnable(cmd, VK_FALSE);
        vk.vkCmdSetDepthBias(cmd, 0, 0, 0);
        vk.vkCmdSetBlendConstants(cmd, job.blend_constants);
        vk.vkCmdSetDepthBounds(cmd, 0, 1);
        vk.vkCmdSetStencilCompareMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vk.vkCmdSetStencilWriteMask(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
        vk.vkCmdSetStencilReference(cmd, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
        vk.vkCmdSetLineWidth(cmd, 1.0f);
        // This variant also passes sizes and strides, which a pipeline with dynamic vertex strides
        // needs. The four vectors were filled together, so entry b describes binding b in each.
        vk.vkCmdBindVertexBuffers2(cmd, 0, uint32_t(vbufs.size()), vbufs.data(), offsets.data(), sizes.data(),
                                   strides.data());
        // The layout and stage flags are the caller's and must match the push constant range of
        // that layout. An empty push is skipped because a size of zero is not valid.
        if (!job.push.empty())
            vk.vkCmdPushConstants(cmd, job.layout, job.push_stages, 0, uint32_t(job.push.size()),
                                  job.push.data());
        vk.vkCmdDraw(cmd, job.vertex_count, job.instance_count, 0, 0);
        vk.vkCmdEndRendering(cmd);
        // Copies the image that has one sample per pixel: the resolved one with multisampling,
        // otherwise the target itself. Both are in the attachment layout that copy_attachment
        // expects.
        Run::copy_attachment(cmd, msaa ? resolved.image : target.image, run.buffers[readback].buffer,
                             job.width, job.height);
        Run::memory_barrier(cmd, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    });
    if (ok && run.error.empty()) {
        job.pixels.assign(uint64_t{job.width} * job.height * pixel, 0);
        invalidate_buffer(run.d, run.buffers[readback]);
        std::memcpy(job.pixels.data(), run.buffers[readback].mapped, job.pixels.size());
    }
    if (error) *error = run.error;
    return ok && run.error.empty();
}

} // namespace qorn_test
