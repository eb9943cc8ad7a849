// FSR 3 frame-generation dumps over real images on lavapipe: every 100th frame a real, the
// generated and the next real frame are written (B8G8R8A8 turned into RGB order, alpha 255), at
// most four dumps; a picture that grows after arming drops that dump and the next one is armed.
#include "gfx/support/vk_test_support.h"

#include "core/config.h"
#include "gfx/present/vk_renderer.h"
#include "gfx/upscale/frame_gen_dumps.h"
#include "gfx/vulkan/vk_entry_points.h"
#include "gfx/vulkan/vk_memory.h"
#include "platform/process.h"

#include <filesystem>

namespace {

using namespace zelk;
using namespace zelk::gfx::upscale;
using vktest::count_of;
namespace fs = std::filesystem;

// The first two are 8x4 and the last two 16x8, so big serves as the grown picture while output
// stays the same target in every present.
struct Pictures {
    gfx::Image real, generated, big, output;
};

// An image cleared to one colour and left in TRANSFER_SRC_OPTIMAL (FidelityFX state 16).
void make(gfx::Device& d, gfx::Image& img, uint32_t w, uint32_t h, float r, float g, float b) {
    gfx::ImageDesc desc;
    desc.format = VK_FORMAT_B8G8R8A8_UNORM;
    desc.width = w;
    desc.height = h;
    // TRANSFER_DST is needed for the clear below, and TRANSFER_SRC for the copy that later reads
    // the picture into a dump.
    desc.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ASSERT_EQ(gfx::alloc_image(d, desc, img), 0);
    ASSERT_TRUE(gfx::submit_once(d, [&](VkCommandBuffer cmd) {
        gfx::image_barrier(cmd, img.image,
                           {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE},
                           {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT});
        VkClearColorValue v{};
        v.float32[0] = r;
        v.float32[1] = g;
        v.float32[2] = b;
        // An alpha of 0.25 is stored as 64 of 255. The pixel checks below expect 255, so they fail
        // if a dump passes the image's own alpha through.
        v.float32[3] = 0.25f;
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        gfx::vk_entry_points.vkCmdClearColorImage(cmd, img.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1,
                                                  &range);
        gfx::image_barrier(cmd, img.image,
                           {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_2_CLEAR_BIT,
                            VK_ACCESS_2_TRANSFER_WRITE_BIT},
                           {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                            VK_ACCESS_2_MEMORY_READ_BIT});
    }));
}

// Decodes the PNG with Pillow in a separate process, so the dump is judged by a reader that shares
// no code with its writer. The conversion to RGBA gives four numbers even for a file without
// alpha. A function that returns a value cannot use ASSERT, hence the EXPECT; a failed command
// then shows up again as a wrong string.
std::string pixel(const fs::path& png) {
    const std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; print(Image.open('" + png.string() +
                            "').convert('RGBA').getpixel((1, 1)))\" > '" + png.string() + ".txt'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string s = vktest::read_file(png.string() + ".txt");
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

TEST(FrameGenDumps, RealGeneratedRealEveryHundredFramesAndAGrownPicture) {
    const auto log = vktest::open_test_log();
    // The interval goes in through the environment, and the cached settings are dropped before the
    // first query so that a value read by an earlier test is not used.
    platform::set_env(env_name_for("dlss", "frame_gen_dump_every").c_str(), "100");
    invalidate_setting_cache();
    const fs::path dir = vktest::test_dir() / "fg";
    // The file list is compared as a whole further down, so PNGs left by a previous run would make
    // it fail.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path cwd = fs::current_path();
    // No call below is given a directory, so the process moves into the one that is searched for
    // PNGs. The old one is restored before the test ends.
    fs::current_path(dir);
    auto device = vktest::make_device();
    ASSERT_TRUE(device);
    ASSERT_TRUE(frame_gen_dumps_enabled());
    Pictures p;
    make(*device, p.real, 8, 4, 1, 0, 0);
    make(*device, p.generated, 8, 4, 0, 0, 1);
    make(*device, p.big, 16, 8, 0, 1, 0);
    make(*device, p.output, 16, 8, 0, 0, 0);
    const VkExtent2D small{8, 4}, big{16, 8}, out{16, 8};
    // Records one frame as the presenter would: the generated picture first (flag true), then the
    // real one (flag false), both in one submission. With grown set, only the real picture changes
    // size.
    auto present = [&](uint64_t frame, bool grown) {
        ASSERT_TRUE(gfx::submit_once(*device, [&](VkCommandBuffer cmd) {
            frame_gen_present_copy(cmd, p.generated.image, 16, p.output.image, 16, small, out, true, frame);
            frame_gen_present_copy(cmd, grown ? p.big.image : p.real.image, 16, p.output.image, 16,
                                   grown ? big : small, out, false, frame);
        }));
    };
    // The range passes 100, 200, 300 and 400, and stops before 500. The 60 frames after 400 leave
    // time for the last dump to be written.
    for (uint64_t f = 95; f <= 460; ++f) {
        // The step comes before the frame's copies because it arms the dump with the size given
        // here. At 200 it arms for 8x4 and the present then brings 16x8, which drops the dump;
        // from 210 on the picture is 8x4 again.
        frame_gen_dump_step(*device, f, double(f) / 60.0, small, VK_FORMAT_B8G8R8A8_UNORM);
        present(f, f >= 200 && f < 210);
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") files.push_back(e.path().filename().string());
    // Directory iteration has no defined order. The zero-padded frame numbers make the sorted
    // names follow the frames.
    std::sort(files.begin(), files.end());
    // Equality of the whole list also shows that the dropped dump of frame 200 left no partial set
    // behind.
    EXPECT_EQ(files, (std::vector<std::string>{
                         "fg_000100_0_real.png", "fg_000100_1_generated.png", "fg_000100_2_real.png",
                         "fg_000300_0_real.png", "fg_000300_1_generated.png", "fg_000300_2_real.png",
                         "fg_000400_0_real.png", "fg_000400_1_generated.png", "fg_000400_2_real.png"}));
    // Red lies in memory as 00 00 FF in B8G8R8A8, so a dump written without swapping the channels
    // would read as blue here, and the generated one as red.
    EXPECT_EQ(pixel(dir / "fg_000100_0_real.png"), "(255, 0, 0, 255)");
    EXPECT_EQ(pixel(dir / "fg_000100_1_generated.png"), "(0, 0, 255, 255)");
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(count_of(text, "dump of frame 200 dropped: the picture grew to 16x8 after it was armed (8x4)"),
              1);
    EXPECT_EQ(count_of(text, "FSR 3 frame generation: dump 1 at"), 1);
    // The file carries the number of the frame that armed the dump, while its generated picture
    // comes from the frame after it, 101.
    EXPECT_EQ(count_of(text, "FSR 3 frame generation: wrote fg_000100_1_generated.png (frame 101)"), 1);
    fs::current_path(cwd);
    // The device must be idle before the dump resources and images go. The validation counts are
    // read after the frees, so that messages about them count too, and before the device is
    // released.
    gfx::wait_idle(*device);
    release_frame_gen_dumps();
    for (gfx::Image* i : {&p.real, &p.generated, &p.big, &p.output})
        gfx::free_image(*device, *i);
    const gfx::ValidationStats vs = gfx::validation_stats(*device);
    EXPECT_EQ(vs.errors + vs.warnings, 0u) << vs.first_error;
    vktest::release(device);
}

} // namespace
