// The built-in temporal upscaler and the input conversion on lavapipe, against a numpy reference
// of their per-pixel rules on small random inputs: a reset frame, a frame over the history (with
// pixels whose previous position leaves the picture), the bilinear mode, NaN and overflowing
// colour, depth at half resolution. Validation (synchronization validation on) must stay silent.
#include "gfx/support/vk_test_support.h"

#include "gfx/output/picture/hdr_tools.h"
#include "gfx/output/vk_objects.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/upscale_pass.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using gfx::vk_entry_points;

// One image of a test, kept twice: as a GPU image the passes sample and as the floats reference()
// writes to disk, so both sides work from the same texels. An Input may also hold floats alone, as
// hist_in does in the temporal test.
struct Input {
    gfx::Image image;
    uint32_t w = 0, h = 0, channels = 4;
    // Row by row without padding, w * h * channels floats. It must stay unchanged after
    // make_input, because reference() reads it long after the upload.
    std::vector<float> data;
};

// Each test fills inputs with make_input, makes output images with img, records a pass through
// run, which returns the texels as floats, and hands the same inputs and push values to reference.
// expect_near then compares the two. What the helpers allocate is noted in inputs and imgs, so a
// test body frees nothing itself.
class UpscalePassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vktest::open_test_log();
        device = vktest::make_device();
        ASSERT_TRUE(device);
        pass = upscale_pass(*device);
        ASSERT_NE(pass, nullptr);
        // Room for 8 sets; the temporal test takes the most, three. Sets are not given back one by
        // one, they go with the pool.
        pool = gfx::output::make_pool(
            *device, 8,
            {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 40}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 24}});
        ASSERT_TRUE(pool);
    }
    // The order matters: the GPU must be idle before anything is destroyed, and the device goes
    // last because every other call here needs it.
    void TearDown() override {
        gfx::wait_idle(*device);
        for (Input* i : inputs)
            gfx::free_image(*device, i->image);
        for (Img* i : imgs)
            retire(*device, *i);
        // The pool is destroyed with a count of 0 sets; the array only supplies a pointer.
        VkDescriptorSet none[1] = {};
        gfx::output::destroy(*device, pool, none, 0);
        release_upscale_pass();
        // Read after the frees, so that messages they cause count too, and before the release,
        // because the counters are reached through the device.
        const gfx::ValidationStats v = gfx::validation_stats(*device);
        EXPECT_EQ(v.errors + v.warnings, 0u) << v.first_error;
        vktest::release(device);
    }
    // A float32 image with the given texels, left in SHADER_READ_ONLY_OPTIMAL.
    void make_input(Input& in, uint32_t w, uint32_t h, uint32_t channels, std::vector<float> data) {
        // Indexed by the channel count, so only 1, 2 and 4 give a usable format; 0 and 3 are there
        // to fill the gaps.
        static const VkFormat kFormats[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R32_SFLOAT,
                                            VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_UNDEFINED,
                                            VK_FORMAT_R32G32B32A32_SFLOAT};
        in.w = w;
        in.h = h;
        in.channels = channels;
        in.data = std::move(data);
        gfx::ImageDesc d;
        d.format = kFormats[channels];
        d.width = w;
        d.height = h;
        d.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        d.make_view = 1;
        ASSERT_EQ(gfx::alloc_image(*device, d, in.image), 0);
        // Noted only once the allocation has succeeded, since the ASSERT above leaves the function
        // on failure. TearDown therefore frees images that exist and no others.
        inputs.push_back(&in);
        gfx::Buffer staging;
        ASSERT_EQ(gfx::alloc_buffer(*device, in.data.size() * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                    gfx::BUFFER_UPLOAD, staging),
                  0);
        std::memcpy(staging.mapped, in.data.data(), in.data.size() * 4);
        // The mapped memory may not be coherent; without the flush the copy could read stale
        // bytes.
        gfx::flush_buffer(*device, staging);
        ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            // Starting from UNDEFINED throws away the old contents, which is fine as the copy
            // below writes every texel.
            gfx::image_barrier(cmd, in.image.image,
                               {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                               {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                                VK_ACCESS_2_TRANSFER_WRITE_BIT});
            // The zeroed row length and image height tell Vulkan the buffer is tightly packed,
            // which is how data is laid out.
            VkBufferImageCopy c{};
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageExtent = {w, h, 1};
            vk_entry_points.vkCmdCopyBufferToImage(cmd, staging.buffer, in.image.image,
                                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
            // Makes the copied texels visible to sampled reads in compute shaders, where the
            // passes recorded by a later run() read them.
            gfx::image_barrier(cmd, in.image.image,
                               {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                                VK_ACCESS_2_TRANSFER_WRITE_BIT},
                               {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT});
        }));
        // The staging buffer is freed as soon as submit_once returns, and run() reads its buffers
        // at the same point, so both count on that call coming back only when the GPU is done.
        gfx::free_buffer(*device, staging);
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The image
    // joins imgs, which makes run() bring it to GENERAL and TearDown retire it.
    Img& img(Img& i, uint32_t w, uint32_t h, uint32_t format, const char* name) {
        EXPECT_TRUE(ensure_upscale_image(*device, i, w, h, format, name));
        imgs.push_back(&i);
        return i;
    }
    VkDescriptorSet set(VkDescriptorSetLayout layout) {
        VkDescriptorSet s = VK_NULL_HANDLE;
        EXPECT_TRUE(gfx::output::allocate_sets(*device, pool, layout, 1, &s));
        return s;
    }
    // Records the work, then reads the images back as floats (half-float images converted).
    std::vector<std::vector<float>> run(const std::function<void(VkCommandBuffer)>& work,
                                        std::vector<Img*> out) {
        // One readback buffer for each image in out, in the same order as the result.
        std::vector<gfx::Buffer> buffers(out.size());
        // 16 bytes a pixel is the size of four 32-bit floats, more than any format read here
        // needs. The copy packs the texels at the front and the rest stays unused.
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(gfx::alloc_buffer(*device, uint64_t(out[i]->width) * out[i]->height * 16,
                                        VK_BUFFER_USAGE_TRANSFER_DST_BIT, gfx::BUFFER_READBACK, buffers[i]),
                      0);
        EXPECT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            // Done at the start of every run, on images an earlier run has already written. The
            // temporal test reads h0 as history in its second run, so this step must keep what is
            // in an image that has been through it before.
            for (Img* i : imgs)
                make_general_once(cmd, *i);
            work(cmd);
            // The work's shader writes must be finished and visible before the copies read the
            // images.
            full(cmd);
            for (size_t i = 0; i < out.size(); ++i) {
                VkBufferImageCopy c{};
                c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
                c.imageExtent = {out[i]->width, out[i]->height, 1};
                general_to_transfer(cmd, *out[i]);
                vk_entry_points.vkCmdCopyImageToBuffer(
                    cmd, out[i]->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffers[i].buffer, 1, &c);
                transfer_to_general(cmd, *out[i]);
            }
            // Orders the copies and the layout changes before whatever a later run records on the
            // same queue.
            full(cmd);
        }));
        std::vector<std::vector<float>> result;
        for (size_t i = 0; i < out.size(); ++i) {
            // The counterpart of the flush in make_input: without it the CPU could read old cache
            // contents where the memory is not coherent.
            gfx::invalidate_buffer(*device, buffers[i]);
            const size_t n = size_t(out[i]->width) * out[i]->height;
            std::vector<float> v;
            const auto* half = static_cast<const uint16_t*>(buffers[i].mapped);
            const auto* f32 = static_cast<const float*>(buffers[i].mapped);
            // Knows three formats: R32 float, R16G16 half and, for everything else, four half
            // floats. An image of another format would be read with the wrong layout. For the 6x5
            // conversion outputs this gives 30, 60 and 120 floats.
            const uint32_t channels = out[i]->format == VK_FORMAT_R32_SFLOAT      ? 1
                                      : out[i]->format == VK_FORMAT_R16G16_SFLOAT ? 2
                                                                                  : 4;
            for (size_t k = 0; k < n * channels; ++k)
                v.push_back(out[i]->format == VK_FORMAT_R32_SFLOAT ? f32[k] : gfx::half_to_float(half[k]));
            result.push_back(v);
            gfx::free_buffer(*device, buffers[i]);
        }
        return result;
    }
    // A global barrier from all commands to all commands. It is far wider than needed, but it
    // spares the helpers from knowing which stages the recorded work uses.
    static void full(VkCommandBuffer cmd) {
        VkMemoryBarrier2 b = gfx::vk_struct<VkMemoryBarrier2>(VK_STRUCTURE_TYPE_MEMORY_BARRIER_2);
        b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
        b.srcAccessMask = b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
        VkDependencyInfo d = gfx::vk_struct<VkDependencyInfo>(VK_STRUCTURE_TYPE_DEPENDENCY_INFO);
        d.memoryBarrierCount = 1;
        d.pMemoryBarriers = &b;
        vk_entry_points.vkCmdPipelineBarrier2(cmd, &d);
    }
    // Runs the reference with the push values and the images; returns its output files' floats.
    std::vector<std::vector<float>> reference(const std::string& mode, const std::string& push,
                                              const std::vector<std::pair<std::string, const Input*>>& images,
                                              const std::vector<size_t>& out_floats) {
        // The push text must be a run of JSON members without outer braces or a trailing comma, as
        // it is pasted between the mode and the images. Each image becomes a raw float file plus a
        // [path, width, height, channels] entry. File names repeat between calls, so each call
        // overwrites the last one's files.
        const auto dir = vktest::test_dir();
        std::string json = "{\"mode\": \"" + mode + "\", " + push + ", \"images\": {";
        for (size_t i = 0; i < images.size(); ++i) {
            const auto path = dir / (images[i].first + ".f32");
            // The stream is a temporary that closes at the end of the statement, so the file is
            // complete before the script starts. The same holds for params.json below.
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(images[i].second->data.data()),
                       std::streamsize(images[i].second->data.size() * 4));
            json += (i ? ", \"" : "\"") + images[i].first + "\": [\"" + path.string() + "\", " +
                    std::to_string(images[i].second->w) + ", " + std::to_string(images[i].second->h) + ", " +
                    std::to_string(images[i].second->channels) + "]";
        }
        json += "}, \"outputs\": [";
        for (size_t i = 0; i < out_floats.size(); ++i)
            json += (i ? ", \"" : "\"") + (dir / ("out" + std::to_string(i) + ".f32")).string() + "\"";
        json += "]}";
        std::ofstream(dir / "params.json") << json;
        // TAAU_REFERENCE_PY is a string literal that the compiler joins with its neighbours; the
        // parameter path is put in quotes for the shell.
        const std::string cmd =
            "/usr/bin/python3 " TAAU_REFERENCE_PY " '" + (dir / "params.json").string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::vector<std::vector<float>> out;
        // One vector is added for each expected output even when its size is wrong, so callers can
        // index the result; expect_near stops on a size mismatch.
        for (size_t i = 0; i < out_floats.size(); ++i) {
            const std::string bytes = vktest::read_file(dir / ("out" + std::to_string(i) + ".f32"));
            std::vector<float> v(bytes.size() / 4);
            std::memcpy(v.data(), bytes.data(), v.size() * 4);
            EXPECT_EQ(v.size(), out_floats[i]);
            out.push_back(v);
        }
        return out;
    }
    // Allows 0.001 plus rel times the wanted value: with rel 0.002 and a wanted value of 2 that is
    // 0.005. The comparison is written as "not within the limit" so that a NaN on either side
    // fails. Only the first five mismatches are printed.
    static void expect_near(const std::vector<float>& got, const std::vector<float>& want, float rel,
                            const char* what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        int bad = 0;
        for (size_t i = 0; i < got.size(); ++i)
            if (!(std::fabs(got[i] - want[i]) <= 1e-3f + rel * std::fabs(want[i])) && bad++ < 5)
                ADD_FAILURE() << what << " [" << i << "]: " << got[i] << " vs " << want[i];
    }
    // The seed is fixed, so a failure comes back with the same texels on the next run.
    static std::vector<float> random(size_t n, float lo, float hi, uint32_t seed) {
        std::mt19937 g(seed);
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float> v(n);
        for (float& f : v)
            f = d(g);
        return v;
    }
    // Nine significant digits are enough to bring a float back exactly, so the script gets the
    // same push values as the shader.
    static std::string vec(const char* name, float x, float y) {
        char b[96];
        std::snprintf(b, sizeof b, "\"%s\": [%.9g, %.9g]", name, double(x), double(y));
        return b;
    }

    std::unique_ptr<gfx::Device> device;
    // Borrowed from upscale_pass and given up through release_upscale_pass, not deleted here.
    UpscalePass* pass = nullptr;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Owned here: TearDown frees their images after the test body's locals are gone.
    Input& input() { return input_store.emplace_back(); }
    Img& out_img() { return img_store.emplace_back(); }
    // A deque because the tests hold references to earlier elements while adding new ones, and
    // inputs and imgs hold their addresses. A vector would move the elements when it grows.
    std::deque<Input> input_store;
    std::deque<Img> img_store;
    std::vector<Input*> inputs;
    std::vector<Img*> imgs;
};

TEST_F(UpscalePassTest, ConversionCleansColourAndMapsDepthAndMotion) {
    // The colour image is 8x7 around a 6x5 region, so a pass that ignored in_base would read the
    // wrong texels.
    Input &colour = input(), &depth = input(), &motion = input();
    std::vector<float> c = random(8 * 7 * 4, 0.0f, 4.0f, 1);
    // The region starts at (1, 1): image texel (3, 2) is region pixel (2, 1), and so on.
    c[4 * (2 * 8 + 3) + 1] = std::nanf(""); // region (2, 1): NaN green
    c[4 * (3 * 8 + 4) + 0] = 70000.0f;      // region (3, 2): red above the range
    c[4 * (4 * 8 + 2) + 2] = -5.0f;         // region (1, 3): negative blue
    make_input(colour, 8, 7, 4, c);
    // Three by three texels cover the 6x5 region at a ratio of 0.5: the last pixel (5, 4) falls on
    // texel (2, 2).
    make_input(depth, 3, 3, 1, random(9, 0.0f, 1.0f, 2));
    // One column wider than the region, because mv_base skips column 0: region pixel x reads
    // column x + 1.
    make_input(motion, 7, 5, 2, random(7 * 5 * 2, -3.0f, 3.0f, 3));
    Img &oc = out_img(), &od = out_img(), &om = out_img();
    img(oc, 6, 5, VK_FORMAT_R16G16B16A16_SFLOAT, "c");
    img(od, 6, 5, VK_FORMAT_R32_SFLOAT, "d");
    img(om, 6, 5, VK_FORMAT_R16G16_SFLOAT, "m");
    ConvertInputs ci;
    ci.colour_view = colour.image.view;
    ci.depth_view = depth.image.view;
    ci.motion_view = motion.image.view;
    // The value of VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, the layout make_input leaves the
    // image in.
    ci.depth_layout = 5;
    ci.out_colour = oc.image.view;
    ci.out_depth = od.image.view;
    ci.out_motion = om.image.view;
    ci.in_size = {6, 5};
    ci.in_base = {1, 1};
    ci.mv_scale = {0.5f, -0.25f};
    ci.mv_offset = {0.01f, 0.02f};
    ci.depth_ratio = {0.5f, 0.5f};
    ci.mv_base = {1, 0};
    const VkDescriptorSet s = set(pass->convert_set_layout);
    const auto got = run([&](VkCommandBuffer cmd) { run_convert_pass(*pass, cmd, s, ci); }, {&oc, &od, &om});
    // Must say the same as ci, including depth_base and mv_ratio, which ci leaves at their
    // defaults. A change to one side alone shows up as a mismatch.
    const std::string push = vec("in_size", 6, 5) + ", \"in_base\": [1, 1], " +
                             vec("mv_scale", 0.5f, -0.25f) + ", " + vec("mv_offset", 0.01f, 0.02f) +
                             ", \"depth_base\": [0, 0], \"depth_ratio\": [0.5, 0.5], " +
                             "\"mv_base\": [1, 0], \"mv_ratio\": [1, 1]";
    const auto want = reference("convert", push,
                                {{"colour", &colour}, {"depth", &depth}, {"motion", &motion}}, {120, 30, 60});
    ASSERT_EQ(want.size(), 3u);
    expect_near(got[0], want[0], 2e-3f, "colour");
    // A relative tolerance of 0 leaves just the fixed 0.001: depth is written as a full float and
    // needs no allowance for half-float rounding.
    expect_near(got[1], want[1], 0, "depth");
    expect_near(got[2], want[2], 2e-3f, "motion");
    // The rules the reference encodes, checked plainly too.
    EXPECT_EQ(got[0][4 * (1 * 6 + 2) + 1], 0.0f) << "NaN becomes 0";
    // Half floats between 32768 and 65536 are 32 apart; 65000 / 32 is 2031.25, and 2031 * 32 =
    // 64992.
    EXPECT_EQ(got[0][4 * (2 * 6 + 3) + 0], 64992.0f) << "clamped to 65000 (stored as its nearest half float)";
    EXPECT_EQ(got[0][4 * (3 * 6 + 1) + 2], 0.0f) << "negative clamped to 0";
    EXPECT_EQ(got[0][3], 1.0f) << "alpha 1";
    EXPECT_EQ(got[1][3 * 6 + 3], depth.data[1 * 3 + 1]) << "pixel (3, 3) reads depth texel (1, 1)";
}

// One reset frame, then a frame over its history; then the bilinear mode.
TEST_F(UpscalePassTest, TemporalPassMatchesTheReferenceOverResetHistoryAndBilinear) {
    // The output is twice the input in each direction.
    constexpr uint32_t iw = 6, ih = 5, ow = 12, oh = 10;
    Input &colour = input(), &colour2 = input(), &depth = input(), &motion = input();
    std::vector<float> c = random((iw + 1) * (ih + 1) * 4, 0.0f, 3.0f, 7);
    // The region starts at (1, 0) in an image 7 wide, so texel (3, 2) is region pixel (2, 2); the
    // overflowing green below lands on region pixel (1, 1).
    c[4 * (2 * (iw + 1) + 3) + 0] = std::nanf("");
    c[4 * (1 * (iw + 1) + 2) + 1] = 70000.0f;
    make_input(colour, iw + 1, ih + 1, 4, c);
    make_input(colour2, iw + 1, ih + 1, 4, random((iw + 1) * (ih + 1) * 4, 0.0f, 3.0f, 8));
    make_input(depth, 3, 3, 1, random(9, 0.0f, 1.0f, 9));
    // Half the motion texels stay put, the others throw the previous position out of the picture.
    std::vector<float> m((iw) * (ih)*2, 0.0f);
    // There are two floats a texel, so a step of 4 sets the x motion of every second one. With six
    // texels in a row these are columns 0, 2 and 4.
    for (size_t i = 0; i < m.size(); i += 4)
        m[i] = 5.0f;
    make_input(motion, iw, ih, 2, m);
    Img &h0 = out_img(), &h1 = out_img();
    img(h0, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, "h0");
    img(h1, ow, oh, VK_FORMAT_R16G16B16A16_SFLOAT, "h1");

    PassInputs in;
    in.colour_view = colour.image.view;
    in.depth_view = depth.image.view;
    in.motion_view = motion.image.view;
    in.depth_layout = 5;
    // Nothing has written h1 yet; the reset frame has to ignore it. The two images swap roles
    // after each run, so a frame never reads the image it writes.
    in.history_read_view = h1.image.view;
    in.history_write_view = h0.image.view;
    in.out_width = ow;
    in.out_height = oh;
    in.in_size = {float(iw), float(ih)};
    in.in_base = {1, 0};
    in.jitter = {0.13f, -0.21f};
    in.mv_scale = {1.0f, 1.0f};
    in.depth_ratio = {0.5f, 0.5f};
    in.depth_inverted = true;
    in.reset = true;
    in.max_weight = 12;
    const VkDescriptorSet s0 = set(pass->temporal_set_layout), s1 = set(pass->temporal_set_layout),
                          s2 = set(pass->temporal_set_layout);
    // The push values that stay the same over the three runs; they must match what in holds. The
    // flags are added for each run: 3, then 2 once reset is off, then 18 with bilinear on, so 1
    // follows reset and 16 follows bilinear.
    const std::string common =
        vec("in_size", iw, ih) + ", \"in_base\": [1, 0], " + vec("out_size", ow, oh) + ", " +
        vec("jitter", 0.13f, -0.21f) + ", \"mv_scale\": [1, 1], \"mv_offset\": [0, 0], " +
        "\"depth_base\": [0, 0], \"depth_ratio\": [0.5, 0.5], \"mv_base\": [0, 0], \"mv_ratio\": [1, 1], " +
        "\"mask_base\": [0, 0], \"mask_ratio\": [1, 1], \"max_weight\": 12";
    const auto first = run([&](VkCommandBuffer cmd) { run_temporal_pass(*pass, cmd, s0, in); }, {&h0});
    // Holds floats only and has no GPU image, so it is not entered in inputs. The reference gets
    // the history the pass itself wrote, which keeps rounding differences of the first frame from
    // adding to those of the second.
    Input hist_in;
    hist_in.w = ow;
    hist_in.h = oh;
    hist_in.data = first[0];
    const auto want1 = reference(
        "taau", common + ", \"flags\": 3",
        {{"colour", &colour}, {"depth", &depth}, {"motion", &motion}, {"history", &hist_in}}, {ow * oh * 4});
    expect_near(first[0], want1[0], 3e-3f, "reset frame");
    // A reset frame is the Gaussian-filtered current frame with alpha the largest weight.
    for (size_t i = 0; i < ow * oh; ++i) {
        EXPECT_GT(first[0][4 * i + 3], 0.0f);
        EXPECT_LE(first[0][4 * i + 3], 1.0f);
    }

    in.colour_view = colour2.image.view;
    in.reset = false;
    in.history_read_view = h0.image.view;
    in.history_write_view = h1.image.view;
    const auto second = run([&](VkCommandBuffer cmd) { run_temporal_pass(*pass, cmd, s1, in); }, {&h1});
    const auto want2 = reference(
        "taau", common + ", \"flags\": 2",
        {{"colour", &colour2}, {"depth", &depth}, {"motion", &motion}, {"history", &hist_in}}, {ow * oh * 4});
    expect_near(second[0], want2[0], 3e-3f, "history frame");
    int kept = 0, restarted = 0;
    // A pixel counts as kept when its weight in alpha grew past that of the reset frame. The
    // motion pattern above has to produce both kinds, or one of the two checks below would fail.
    for (size_t i = 0; i < ow * oh; ++i)
        (second[0][4 * i + 3] > first[0][4 * i + 3] + 1e-3f ? kept : restarted)++;
    EXPECT_GT(kept, 0) << "pixels that stay put accumulate weight";
    EXPECT_GT(restarted, 0) << "pixels whose previous position leaves the picture start again";

    in.bilinear = true;
    // The pass now reads the second frame's output, while the reference still gets the first
    // frame's. The results can agree only because this mode does not use the history.
    in.history_read_view = h1.image.view;
    in.history_write_view = h0.image.view;
    const auto bil = run([&](VkCommandBuffer cmd) { run_temporal_pass(*pass, cmd, s2, in); }, {&h0});
    const auto want3 = reference(
        "taau", common + ", \"flags\": 18",
        {{"colour", &colour2}, {"depth", &depth}, {"motion", &motion}, {"history", &hist_in}}, {ow * oh * 4});
    expect_near(bil[0], want3[0], 3e-3f, "bilinear");
    for (size_t i = 0; i < ow * oh; ++i)
        ASSERT_EQ(bil[0][4 * i + 3], 0.0f) << "bilinear writes alpha 0";
}

} // namespace
