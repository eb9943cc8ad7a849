// NVN DLSS networks and their recorded evaluations: ids, refused sizes, finalized and resized
// networks, the EvaluateDlss record; then on lavapipe the replay of the command into the game's
// output texture (clipped region), the choice of upscaler with its status (DLSS without
// Streamline, auto with nothing installed, a back end's error text, a test back end that runs,
// live switches) and the evaluation dumps.
#include "gfx/support/replay_support.h"

#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/nvn/record/dlss_net.h"
#include "gfx/nvn/submit/gpu_context.h"
#include "gfx/nvn/submit/vk_call_worker.h"
#include "gfx/upscale/dlss_evaluate.h"
#include "gfx/upscale/temporal_backend.h"
#include "gfx/upscale/upscaler_availability.h"
#include "gfx/upscale/upscaler_settings.h"
#include "gfx/vulkan/vk_entry_points.h"

#include <filesystem>

namespace {

using namespace zelk;
using namespace zelk::nvn;
using namespace zelk::gfx::upscale;
using nvn_test::at;
using nvn_test::GameStruct;
using P = DlssParameterOffsets;
using vktest::count_of;

// Stands for the game's own memory for a network. The entry points receive its address and
// find_dlss_net looks the network up by that address, so a struct must stay where it is until its
// network is finalized.
struct alignas(16) NetStruct {
    uint8_t bytes[600] = {};
};
// Zeroed raw bytes that serve both as a network builder and as a DLSS parameter block. The entry
// points fill them in, and eval() below patches single fields by byte offset.
struct alignas(16) Block192 {
    uint8_t bytes[192] = {};
};

// A network made through the entry points.
uint64_t init_net(GuestContext& c, NetStruct& n, int32_t w, int32_t h, int32_t flags = 0,
                  int32_t method = 0) {
    // The builder is freed as soon as Initialize returns, so a network has to take what it needs
    // from the builder during that call.
    auto* b = new Block192;
    nvn_test::call(c, "nvnDlssNetworkBuilderSetDefaults", {at(b)});
    // The sizes go through uint32_t before they are widened, so a negative value is not
    // sign-extended: -1 is passed as 0xFFFFFFFF and not as 64 set bits.
    nvn_test::call(c, "nvnDlssNetworkBuilderSetOutputResolution",
                   {at(b), uint64_t(uint32_t(w)), uint64_t(uint32_t(h))});
    nvn_test::call(c, "nvnDlssNetworkBuilderSetFlags", {at(b), uint64_t(flags)});
    nvn_test::call(c, "nvnDlssNetworkBuilderSetMethod", {at(b), uint64_t(method)});
    const uint64_t r = nvn_test::call(c, "nvnDlssNetworkInitialize", {at(&n), at(b)});
    delete b;
    return r;
}

// Reads the id that a successful Initialize leaves at byte 12 of the struct. The copy goes through
// memcpy because the struct is only untyped bytes here.
uint32_t net_id(const NetStruct& n) {
    uint32_t id;
    std::memcpy(&id, n.bytes + 12, 4);
    return id;
}

TEST(DlssNetworks, IdsSizesFinalizeResizeAndTheRecordedCommand) {
    const auto log = vktest::open_test_log();
    nvn_test::install_procs();
    GuestContext c{};
    NetStruct a, b, big, bad;
    // These three must succeed for the ids below to hold, hence ASSERT. 16384 is accepted on both
    // sides, and one texel more is refused below.
    ASSERT_EQ(init_net(c, a, 1280, 720), 1u);
    ASSERT_EQ(init_net(c, b, 640, 360), 1u);
    ASSERT_EQ(init_net(c, big, 16384, 16384), 1u);
    EXPECT_EQ(net_id(a), 1u);
    EXPECT_EQ(net_id(b), 2u);
    EXPECT_EQ(net_id(big), 3u);
    EXPECT_EQ(init_net(c, bad, 16385, 100), 0u);
    EXPECT_EQ(init_net(c, bad, 100, 0), 0u);
    // A refused Initialize must leave no network registered under the struct's address.
    EXPECT_EQ(find_dlss_net(at(&bad)).get(), nullptr);
    const std::string text = vktest::log_text(log);
    EXPECT_EQ(count_of(text, "nvnDlssNetworkInitialize: output 16385x100 refused"), 1);
    EXPECT_EQ(count_of(text, "nvnDlssNetworkInitialize: output 100x0 refused"), 1);
    EXPECT_EQ(count_of(text, "network 1: output 1280x720, method 0 (up to 2x)"), 1);

    // Resizes: only within the initial size; later evaluations see the new size.
    EXPECT_EQ(nvn_test::call(c, "nvnDlssNetworkResize", {at(&a), 1281, 720}), 0u);
    // 1281 is one past the initial width of 1280 and 0 is no size at all. After both refusals the
    // stored width must still be 1280.
    EXPECT_EQ(nvn_test::call(c, "nvnDlssNetworkResize", {at(&a), 0, 720}), 0u);
    // This reference keeps the network object alive past Finalize, so its size and its reference
    // count can still be read further down.
    Ref<DlssNet> net = find_dlss_net(at(&a));
    ASSERT_TRUE(net);
    EXPECT_EQ(net->output_width.load(), 1280);

    // One recorded evaluation: the record and its references.
    GameStruct &cb = nvn_test::G(), &tex_pool = nvn_test::G(), &colour = nvn_test::G(),
               &output = nvn_test::G();
    EXPECT_EQ(nvn_test::call(c, "nvnCommandBufferInitialize", {at(&cb), 0}), 1u);
    nvn_test::call(c, "nvnCommandBufferAddCommandMemory", {at(&cb), 0, 0x100000, 1 << 20});
    nvn_test::call(c, "nvnCommandBufferAddControlMemory", {at(&cb), 0x200000, 4096});
    nvn_test::call(c, "nvnCommandBufferBeginRecording", {at(&cb)});
    nvn_test::Storage storage{1 << 20};
    ASSERT_EQ(nvn_test::make_pool(c, tex_pool, storage, nvn_test::kUncached), 1u);
    ASSERT_EQ(nvn_test::init_texture(c, colour, nvn_test::Builder(at(&tex_pool), 0, 64, 32)), 1u);
    ASSERT_EQ(nvn_test::init_texture(c, output, nvn_test::Builder(at(&tex_pool), 0x20000, 128, 64)), 1u);
    Block192 params;
    nvn_test::call(c, "nvnDlssParametersSetDefaults", {at(&params)});
    nvn_test::call(c, "nvnDlssParametersSetOutputColor", {at(&params), at(&output), 0});
    nvn_test::call(c, "nvnCommandBufferEvaluateDlss", {at(&cb), at(&a), at(&params)}); // no colour: nothing
    nvn_test::call(c, "nvnDlssParametersSetInputColor", {at(&params), at(&colour), 0});
    // 640 by 360 fits inside the initial 1280 by 720, so this resize is taken. It comes before the
    // evaluation that does get recorded.
    EXPECT_EQ(nvn_test::call(c, "nvnDlssNetworkResize", {at(&a), 640, 360}), 1u);
    nvn_test::call(c, "nvnCommandBufferEvaluateDlss", {at(&cb), at(&a), at(&params)});
    CmdList& list = *handle_obj<CommandBuffer>(at(&cb))->list;
    const std::string decoded = decode_cmd_list(list);
    EXPECT_EQ(count_of(decoded, "EvaluateDlss"), 1) << decoded;
    // At this point the count includes our reference, the one given up by Finalize and the
    // recorded evaluation's, so it is at least 3. Finalize takes away one, which leaves the 2 or
    // more checked below.
    const uint32_t refs_before = net->refs.load();
    // Finalizing the network leaves the recorded evaluation its own reference.
    nvn_test::call(c, "nvnDlssNetworkFinalize", {at(&a)});
    EXPECT_EQ(find_dlss_net(at(&a)).get(), nullptr);
    EXPECT_EQ(net->refs.load(), refs_before - 1);
    EXPECT_GE(net->refs.load(), 2u) << "ours and the recorded evaluation's";
    // Two attempts on the finalized network add nothing to the list, which still decodes to a
    // single EvaluateDlss, and they log one line between them, the one marked (first).
    nvn_test::call(c, "nvnCommandBufferEvaluateDlss", {at(&cb), at(&a), at(&params)});
    nvn_test::call(c, "nvnCommandBufferEvaluateDlss", {at(&cb), at(&a), at(&params)});
    EXPECT_EQ(count_of(decode_cmd_list(list), "EvaluateDlss"), 1);
    EXPECT_EQ(nvn_test::call(c, "nvnDlssNetworkResize", {at(&a), 640, 360}), 0u);
    const std::string after = vktest::log_text(log);
    EXPECT_EQ(count_of(after, "on a network that is not initialized: nothing recorded (first)"), 1);
    EXPECT_EQ(count_of(after, "without an input or output texture: nothing recorded (first)"), 1);
    // Initializing a struct again releases its network first.
    Ref<DlssNet> old_b = find_dlss_net(at(&b));
    ASSERT_EQ(init_net(c, b, 320, 200), 1u);
    // The next id is 4 although two more initializations were refused in between: a refusal uses
    // up no id, and a struct that is initialized again does not get its old id 2 back.
    EXPECT_EQ(net_id(b), 4u);
    EXPECT_EQ(old_b->refs.load(), 1u) << "only our reference is left";
    nvn_test::call(c, "nvnCommandBufferEndRecording", {at(&cb)});
}

// The scripted back end of the tests: keeps the inputs it was given and fills the output image.
struct TestBackend : TemporalBackend {
    const char* name() const override { return "test"; }
    // The inputs and the deferral state are stored before success is decided, so a refused
    // evaluation shows up in calls as well. On refusal no Vulkan command is recorded and the
    // caller has to fall back.
    bool evaluate(VkCommandBuffer cmd, const BackendInputs& in) override {
        calls.push_back(in);
        deferring.push_back(t_defer_vk_calls);
        // Snapshot of the deferred-call counter on entry. A higher value after the run proves that
        // calls following the back end went through the worker again.
        records_at_call = cmdq_counters().records;
        if (!succeed) return false;
        VkClearColorValue v{};
        std::memcpy(v.float32, fill, sizeof fill);
        // One mip level and one array layer of the colour aspect, which covers the whole of a
        // plain 2D image.
        VkImageSubresourceRange r{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        auto clear = gfx::vk_entry_points.vkCmdClearColorImage;
        if (own_calls) // as an outside library does: the driver's function, not our table's
            clear = reinterpret_cast<PFN_vkCmdClearColorImage>(
                gfx::vk_entry_points.vkGetDeviceProcAddr(gpu_device()->device, "vkCmdClearColorImage"));
        // Vulkan wants the layout named here to be the one the image is in, so the caller must
        // hand the output over in GENERAL.
        clear(cmd, in.output.image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &r);
        return true;
    }
    std::string last_error() const override { return error; }
    bool succeed = true;
    std::string error;
    // Opaque green. In an 8-bit RGBA texture the bytes are 00 FF 00 FF, which read back as the
    // little-endian word 0xFF00FF00 that the tests compare with.
    float fill[4] = {0, 1, 0, 1};
    bool own_calls = false;
    std::vector<BackendInputs> calls;
    std::vector<bool> deferring;
    uint64_t records_at_call = 0;
};
// Points at a back end that lives on a test's stack. The tests that set it put the maker and this
// pointer back to null as their last steps.
TestBackend* g_backend = nullptr;
// Hands out the test's own object whatever the device and the flag are, so the test can script it
// and inspect its calls. Ownership stays with the test.
TemporalBackend* make_test_backend(gfx::Device&, bool) {
    return g_backend;
}

class DlssReplay : public replaytest::ReplayTextures {
  protected:
    // May run more than once in a test, as in the loop over the built-in upscalers below. The
    // settings are written before the two resets and before the textures start, so that each start
    // begins from the choices passed in and not from the previous run's state.
    void start_dlss(std::initializer_list<std::tuple<const char*, const char*, const char*>> settings = {}) {
        for (auto& [s, k, v] : settings)
            gputest::set_setting(s, k, v);
        reset_upscaler_settings();
        reset_dlss_evaluation_state();
        start_textures();
    }
    // Order matters: a recorded evaluation holds a reference to its network, so evaluations go
    // first, then the networks, then the jobs still under way. Only after that can the closing
    // check expect no network's GPU side to be left.
    void TearDown() override {
        evals.clear();
        drop_nets();
        drain_render_jobs();
        finish();
        release_upscaler_gpu();
        ReplayTextures::TearDown();
        EXPECT_EQ(live_net_gpu_count(), 0u);
    }
    // A texture with its game struct.
    GameStruct& tex(int32_t w, int32_t h, int32_t format = 37) {
        // Each texture gets its own 64 KiB slot in the pool: the first sits at 0x10000, the second
        // at 0x20000. The widening to 64 bits comes before the multiplication, so the offset
        // cannot overflow an int.
        nvn_test::Builder b(nvn_test::at(&tex_pool), 0x10000 * int64_t(++made), w, h, format, 1);
        GameStruct& t = nvn_test::G();
        EXPECT_EQ(nvn_test::init_texture(c, t, b), 1u);
        textures.push_back(Ref<Texture>::share(nvn_test::texture_of(t)));
        // Its content comes from the copies below, not from its storage.
        textures.back()->dirty.store(0);
        return t;
    }
    // Fills a 4-byte-per-texel texture with one value.
    void fill(GameStruct& t, int32_t w, int32_t h, uint32_t value, uint64_t offset = 0x8000) {
        // The texels are first laid out in the host block and then copied by a recorded command.
        // 16 by 16 texels take 1024 bytes, 0x8000 to 0x83FF, well below 0xC000 where read() puts
        // its result.
        for (int32_t i = 0; i < w * h; ++i)
            std::memcpy(block + offset + 4 * i, &value, 4);
        run([&](CmdList& l) {
            write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + offset, {nvn_test::texture_of(t)},
                                      0, 0, 0);
        });
    }
    // The inverse of fill(): a recorded copy writes the texture into the block and the texels are
    // taken from there. It relies on run() having completed the copy when it returns.
    std::vector<uint32_t> read(GameStruct& t, int32_t w, int32_t h, uint64_t offset = 0xC000) {
        run([&](CmdList& l) {
            write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + offset, {nvn_test::texture_of(t)},
                                      0, 0, 0);
        });
        std::vector<uint32_t> v(size_t(w) * h);
        std::memcpy(v.data(), block + offset, v.size() * 4);
        return v;
    }
    // Builds an evaluation from default parameters, the two colour textures and the given pairs of
    // byte offset and 32-bit value. The result refers to an element of evals, so another eval()
    // call may move it and evals.clear() ends it. No depth or motion texture is set.
    const Ref<DlssEval>& eval(NetStruct& n, GameStruct& colour, GameStruct& output,
                              std::initializer_list<std::pair<uint64_t, int32_t>> ints = {}) {
        Block192 p;
        nvn_test::call(c, "nvnDlssParametersSetDefaults", {at(&p)});
        nvn_test::call(c, "nvnDlssParametersSetInputColor", {at(&p), at(&colour), 0});
        nvn_test::call(c, "nvnDlssParametersSetOutputColor", {at(&p), at(&output), 0});
        for (auto [off, v] : ints)
            std::memcpy(p.bytes + off, &v, 4);
        evals.push_back(make_dlss_eval(find_dlss_net(at(&n)), at(&p)));
        return evals.back();
    }
    // Writes the command several times into a single list, so evaluate(e, 2) is one run with two
    // evaluations, while two calls are two runs.
    void evaluate(const Ref<DlssEval>& e, int times = 1) {
        run([&](CmdList& l) {
            for (int i = 0; i < times; ++i)
                write_evaluate_dlss(l, e.get());
        });
    }
    // Every struct is allocated separately, because growing a vector of structs would move them
    // and the runtime knows a network by its struct's address.
    NetStruct& net(int32_t w, int32_t h, int32_t flags = 0) {
        nets.push_back(std::make_unique<NetStruct>());
        EXPECT_EQ(init_net(c, *nets.back(), w, h, flags), 1u);
        return *nets.back();
    }
    // Finalize needs the struct's address, so all networks are finalized before their memory is
    // freed.
    void drop_nets() {
        for (auto& n : nets)
            nvn_test::call(c, "nvnDlssNetworkFinalize", {at(n.get())});
        nets.clear();
    }
    std::string text() { return vktest::log_text(log); }
    int made = 0;
    std::vector<std::unique_ptr<NetStruct>> nets;
    std::vector<Ref<DlssEval>> evals;
};

// In memory order kGrey is C0 80 40 FF, that is 192, 128 and 64 with full alpha. kMarker differs
// from it in each byte, so an untouched texel cannot pass for a written one.
constexpr uint32_t kGrey = 0xFF4080C0u, kMarker = 0x11223344u;

TEST_F(DlssReplay, EvaluationLandsInTheClippedOutputRegionWithEveryBuiltInUpscaler) {
    for (const char* kind : {"taau", "bilinear"}) {
        textures.clear();
        start_dlss({{"dlss", "upscaler", kind}});
        GameStruct& colour = tex(8, 8);
        GameStruct& output = tex(16, 16);
        fill(colour, 8, 8, kGrey);
        fill(output, 16, 16, kMarker);
        NetStruct& n = net(16, 16);
        // The output region starts at (10, 12): 6 by 4 texels are left of the 16 by 16 asked for.
        const Ref<DlssEval>& e = eval(n, colour, output, {{P::output_base, 10}, {P::output_base + 4, 12}});
        ASSERT_TRUE(e);
        evaluate(e, 2);
        const std::vector<uint32_t> px = read(output, 16, 16);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Output columns 10 to 15 and rows 12 to 15 may change, 24 texels in all. The
                // other 232 must still hold the marker, which shows that the write was clipped and
                // not shifted.
                const bool inside = x >= 10 && y >= 12;
                const uint32_t v = px[size_t(y) * 16 + x];
                if (!inside) {
                    ASSERT_EQ(v, kMarker) << kind << " " << x << "," << y;
                    continue;
                }
                // A flat picture stays flat through any upscaler (8-bit rounding aside).
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_NEAR(int((v >> (8 * ch)) & 0xFF), int((kGrey >> (8 * ch)) & 0xFF), 1)
                        << kind << " " << x << "," << y;
            }
        const LiveUpscalerState s = live_upscaler_state();
        EXPECT_TRUE(s.seen);
        EXPECT_EQ(s.running, std::string(kind) == "taau" ? 2 : 3);
        EXPECT_EQ(s.output_width, 6);
        EXPECT_EQ(s.output_height, 4);
        // The log is not emptied between the two passes, so the second pass counts its own line
        // and the one from the first.
        EXPECT_EQ(count_of(text(), "first evaluation"), std::string(kind) == "taau" ? 1 : 2);
        // Released here in the same order as in TearDown, because the next pass starts the
        // textures again without a TearDown in between.
        evals.clear();
        drop_nets();
    }
}

// With the Vulkan-call worker, one list copies the picture in, evaluates through a back end that
// records with the driver's own functions, and copies the result out: nothing deferred is left
// behind the back end's commands (validation stays silent, the result lands) and the calls
// after it are deferred again.
TEST_F(DlssReplay, WithTheCallWorkerTheBackEndRecordsBetweenTheCallsAroundIt) {
    TestBackend backend;
    backend.own_calls = true;
    g_backend = &backend;
    // The maker is replaced before the start, so that the fsr3 choice leads to the test's object.
    set_backend_maker(kFsr3, make_test_backend);
    start_dlss({{"dlss", "upscaler", "fsr3"}, {"nvn", "replay_threads", "2"}, {"nvn", "trace_frame", "0"}});
    // Without a running worker nothing would be deferred and the checks below would say nothing
    // about the order of calls.
    ASSERT_TRUE(cmdq_running());
    GameStruct& colour = tex(8, 8);
    GameStruct& output = tex(16, 16);
    fill(output, 16, 16, kMarker);
    NetStruct& n = net(16, 16);
    const Ref<DlssEval>& e = eval(n, colour, output);
    ASSERT_TRUE(e);
    // Written by hand and not with fill(), which would run a list of its own. The copy into the
    // colour texture has to stand in the same list as the evaluation.
    for (int i = 0; i < 64; ++i)
        std::memcpy(block + 0x8000 + 4 * i, &kGrey, 4);
    run([&](CmdList& l) {
        write_copy_buffer_texture(l, kOpCopyBufferToTexture, base() + 0x8000, {nvn_test::texture_of(colour)},
                                  0, 0, 0);
        write_evaluate_dlss(l, e.get());
        write_copy_buffer_texture(l, kOpCopyTextureToBuffer, base() + 0xC000, {nvn_test::texture_of(output)},
                                  0, 0, 0);
    });
    // Compares the whole vector, so it proves two things at once: the back end ran exactly once,
    // and deferral was switched off while it did.
    ASSERT_EQ(backend.deferring, std::vector<bool>{false});
    std::vector<uint32_t> px(256);
    std::memcpy(px.data(), block + 0xC000, px.size() * 4);
    for (size_t i = 0; i < px.size(); ++i)
        ASSERT_EQ(px[i], 0xFF00FF00u) << i;
    EXPECT_GT(cmdq_counters().records, backend.records_at_call) << "the copy after it was deferred";
    EXPECT_EQ(count_of(text(), "dlss evaluation (the scene is upscaled here; frame generation's inputs)"), 1);
    set_backend_maker(kFsr3, nullptr);
    g_backend = nullptr;
}

TEST_F(DlssReplay, RequestedRunningAndReasonAcrossTheChoices) {
    TestBackend backend;
    g_backend = &backend;
    set_backend_maker(kFsr3, make_test_backend);
    start_dlss({{"dlss", "upscaler", "dlss"}});
    GameStruct& colour = tex(8, 8);
    GameStruct& output = tex(16, 16);
    fill(colour, 8, 8, kGrey);
    NetStruct& n = net(16, 16);
    const Ref<DlssEval>& e = eval(n, colour, output);

    // DLSS without Streamline: one warning, the reason, TAAU running.
    evaluate(e, 2);
    LiveUpscalerState s = live_upscaler_state();
    // The choices and the running upscaler share one numbering, as the checks here show: 1 auto, 2
    // taau, 3 bilinear, 4 FSR 3, 5 DLSS, 6 XeSS.
    EXPECT_EQ(s.requested, 5);
    EXPECT_EQ(s.running, 2);
    EXPECT_TRUE(s.fell_back);
    EXPECT_STREQ(s.reason, "DLSS (Streamline) could not run (its DLLs, or Streamline not started)");
    EXPECT_EQ(
        count_of(text(),
                 "DLSS (Streamline) is not available (its DLLs, or Streamline not started): the built-in "
                 "temporal upscaler is used"),
        1);

    // Auto with nothing installed: taau, requested auto, no reason.
    live_upscaler().store(kAuto);
    evaluate(e);
    s = live_upscaler_state();
    // Auto settles on taau even though the FSR 3 maker is replaced at this point, and that counts
    // as a choice, not as a fallback.
    EXPECT_EQ(s.requested, 1);
    EXPECT_EQ(s.running, 2);
    EXPECT_FALSE(s.fell_back);
    EXPECT_STREQ(s.reason, "");

    // A back end that fails with a text: the text is the reason, no "is not available" line.
    backend.succeed = false;
    backend.error = "the test back end refused";
    live_upscaler().store(kFsr3);
    evaluate(e);
    s = live_upscaler_state();
    EXPECT_EQ(s.requested, 4);
    EXPECT_EQ(s.running, 2);
    EXPECT_STREQ(s.reason, "the test back end refused");
    EXPECT_EQ(count_of(text(), "FSR 3 is not available"), 0);

    // A back end that runs: its output is copied into the texture, with a reset at first.
    backend.succeed = true;
    // The refused evaluation above was stored too, so the list is emptied before the calls are
    // counted.
    backend.calls.clear();
    evaluate(e, 2);
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_TRUE(backend.calls[0].reset);
    EXPECT_FALSE(backend.calls[1].reset);
    const BackendInputs& in = backend.calls[1];
    EXPECT_EQ(in.input_width, 8u);
    EXPECT_EQ(in.output_width, 16u);
    // The evaluation names neither depth nor motion, yet the back end receives all three inputs in
    // these fixed formats.
    EXPECT_EQ(in.colour.format, uint32_t(VK_FORMAT_R16G16B16A16_SFLOAT));
    EXPECT_EQ(in.depth.format, uint32_t(VK_FORMAT_R32_SFLOAT));
    EXPECT_EQ(in.motion.format, uint32_t(VK_FORMAT_R16G16_SFLOAT));
    EXPECT_EQ(in.mv_scale[0], 8.0f);
    EXPECT_FLOAT_EQ(in.camera_near, 0.1f);
    EXPECT_EQ(in.output.usage, 15u);
    s = live_upscaler_state();
    EXPECT_EQ(s.running, 4);
    EXPECT_FALSE(s.fell_back);
    for (uint32_t v : read(output, 16, 16))
        ASSERT_EQ(v, 0xFF00FF00u);

    // Live switch to taau and back: the built-in history and then the back end start again.
    live_upscaler().store(kTaau);
    evaluate(e);
    EXPECT_EQ(live_upscaler_state().running, 2);
    live_upscaler().store(kFsr3);
    // Emptied so that calls[0] is the first evaluation after the switch back, the one that must
    // carry the reset.
    backend.calls.clear();
    evaluate(e);
    ASSERT_EQ(backend.calls.size(), 1u);
    EXPECT_TRUE(backend.calls[0].reset) << "the path changed";
    set_backend_maker(kFsr3, nullptr);
    g_backend = nullptr;
}

TEST_F(DlssReplay, MissingOutsideLibrariesFallBackToTheBuiltInPass) {
    // The real makers: no FidelityFX library anywhere, XeSS not chosen when the device was made.
    start_dlss({{"dlss", "upscaler", "fsr3"}});
    GameStruct& colour = tex(8, 8);
    GameStruct& output = tex(16, 16);
    fill(colour, 8, 8, kGrey);
    NetStruct& n = net(16, 16);
    const Ref<DlssEval>& e = eval(n, colour, output);
    evaluate(e, 2);
    LiveUpscalerState s = live_upscaler_state();
    EXPECT_EQ(s.requested, 4);
    EXPECT_EQ(s.running, 2);
    EXPECT_TRUE(s.fell_back);
    EXPECT_STREQ(s.reason, "FSR 3 could not run (its DLLs, or Streamline not started)");
    EXPECT_EQ(count_of(text(), "fsr3: FSR 3 upscaling is not available: amd_fidelityfx_upscaler_vk.dll"), 1)
        << "tried once";
    EXPECT_EQ(count_of(text(), "FSR 3 is not available (its DLLs, or Streamline not started)"), 1);
    // XeSS is chosen live here, after the start was made with fsr3, which is the case the expected
    // message describes.
    live_upscaler().store(kXess);
    evaluate(e, 2);
    s = live_upscaler_state();
    EXPECT_EQ(s.requested, 6);
    EXPECT_EQ(s.running, 2);
    EXPECT_STREQ(s.reason, "XeSS could not run (its DLLs, or Streamline not started)");
    EXPECT_EQ(
        count_of(
            text(),
            "xess: XeSS cannot run: it was not chosen when the game started (applies at the next start)"),
        1);
    // The fallback must still deliver a picture: after four evaluations under two unavailable
    // choices the flat grey is there, within one step per channel.
    for (uint32_t v : read(output, 16, 16))
        for (int ch = 0; ch < 3; ++ch)
            ASSERT_NEAR(int((v >> (8 * ch)) & 0xFF), int((kGrey >> (8 * ch)) & 0xFF), 1);
}

TEST_F(DlssReplay, DumpsEveryHundredthEvaluationAndTheNextAtMostEight) {
    const auto dir = vktest::test_dir() / "dumps";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The dumps land in the current directory, which belongs to the whole process, so the old one
    // is kept and restored at the end.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The count of dumps outlives a test, and dumps made earlier would use up part of the limit of
    // eight.
    reset_dump_count();
    start_dlss({{"dlss", "dump_every", "100"}});
    GameStruct& colour = tex(8, 8);
    GameStruct& output = tex(16, 16);
    fill(colour, 8, 8, kGrey);
    NetStruct& n = net(16, 16);
    const Ref<DlssEval>& e = eval(n, colour, output);
    // 12 runs of 50 make 600 evaluations. Without the limit 500, 501 and 600 would be dumped as
    // well, eleven in all. Evaluation 100 ends the second list and 101 opens the third, so each
    // pair spans two lists.
    for (int i = 0; i < 12; ++i)
        evaluate(e, 50);
    // Comes before the directory is listed, so that dumps still under way are written. TearDown
    // calls finish() again.
    finish();
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        if (f.path().extension() == ".txt") names.push_back(f.path().filename().string());
    // A directory is listed in no particular order. All the names have the same length, so sorting
    // them as text also sorts them by number.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> want = {
        "dlss_1_100_frame.txt", "dlss_1_101_frame.txt", "dlss_1_200_frame.txt", "dlss_1_201_frame.txt",
        "dlss_1_300_frame.txt", "dlss_1_301_frame.txt", "dlss_1_400_frame.txt", "dlss_1_401_frame.txt"};
    EXPECT_EQ(names, want);
    EXPECT_EQ(vktest::read_file(dir / "dlss_1_100_frame.txt"),
              "in 8 8\njitter 0 0\nmv_scale 1 1\nmv 0 0\nmv_low_res 0\nreset 0\n");
    // 8 by 8 texels of 8 bytes, 512 bytes in all. No motion file is expected, as the evaluation
    // has no motion texture.
    EXPECT_EQ(std::filesystem::file_size(dir / "dlss_1_100_in.bin"), 8u * 8 * 8);
    EXPECT_FALSE(std::filesystem::exists(dir / "dlss_1_100_mv.bin"));
    for (const char* png : {"dlss_1_100_in.png", "dlss_1_401_out.png"}) {
        // Needs the pngcheck tool on the machine: if it is missing, the shell returns a non-zero
        // status and the expectation fails.
        const std::string cmd = "pngcheck -q '" + (dir / png).string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << png;
    }
    EXPECT_EQ(count_of(text(), "dumped dlss_1_"), 8);
    EXPECT_EQ(count_of(text(), "input 8x8 written, result 16x16 written"), 8);
    std::filesystem::current_path(cwd);
}

} // namespace
