// The order file, the writer's start rule and the preload: workers, the pack reader and writer
// and game threads loading the same keys at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/nvn/shaders/shader_fixture.h"
#include "gfx/nvn/shaders/shader_pack.h"
#include "gfx/nvn/shaders/shader_preload.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

using namespace zelk::nvn;
using namespace shader_test;
using qorn_test::LogCapture;
namespace fs = std::filesystem;

namespace {
// A vertex shader with one input (no resources): glslangValidator output, kept as words.
const uint32_t kVertexSpirv[] = {
    0x07230203, 0x00010000, 0x0008000b, 0x0000000e, 0x00000000, 0x00020011, 0x00000001, 0x0006000b,
    0x00000001, 0x4c534c47, 0x6474732e, 0x3035342e, 0x00000000, 0x0003000e, 0x00000000, 0x00000001,
    0x0006000f, 0x00000000, 0x00000004, 0x6e69616d, 0x00000000, 0x00000009, 0x00050048, 0x00000007,
    0x00000000, 0x0000000b, 0x00000000, 0x00030047, 0x00000007, 0x00000002, 0x00020013, 0x00000002,
    0x00030021, 0x00000003, 0x00000002, 0x00030016, 0x00000005, 0x00000020, 0x00040017, 0x00000006,
    0x00000005, 0x00000004, 0x0003001e, 0x00000007, 0x00000006, 0x00040020, 0x00000008, 0x00000003,
    0x00000007, 0x0004003b, 0x00000008, 0x00000009, 0x00000003, 0x00040015, 0x0000000a, 0x00000020,
    0x00000001, 0x0004002b, 0x0000000a, 0x0000000b, 0x00000000, 0x0004002b, 0x00000005, 0x0000000c,
    0x00000000, 0x0007002c, 0x00000006, 0x00000001, 0x0000000c, 0x0000000c, 0x0000000c, 0x0000000c,
    0x00050036, 0x00000002, 0x00000004, 0x00000000, 0x00000003, 0x000200f8, 0x0000000d, 0x00050041,
    0x00000008, 0x00000000, 0x00000009, 0x0000000b, 0x000100fd, 0x00010038};
} // namespace

// The text splits at '\n', a '\r' before it is dropped, and blank lines are skipped. A repeated
// key keeps its first place, "A" and "a" are different keys, and the last line counts without a
// line end.
TEST(ShaderPreload, OrderFileKeysAndWriterStarts) {
    EXPECT_EQ(order_keys("a\r\n\r\nb\nA\na\n\nc"), (std::vector<std::string>{"a", "b", "A", "c"}));
    EXPECT_EQ(order_keys(""), std::vector<std::string>{});
    // The pairs sit on both sides of two limits. 20 of 1000 and 1 of 50 are 2 percent and start
    // the writer, while 19 of 1000 is just under. 32 starts it in a list of any size shown, though
    // it is only 0.32 percent of 10000, and 31 does not. With nothing missing it stays off.
    struct Case {
        size_t missing, list;
        bool starts;
    } cases[] = {{20, 1000, true},   {19, 1000, false}, {32, 10000, true},
                 {31, 10000, false}, {1, 50, true},     {0, 10, false}};
    for (const Case& c : cases)
        EXPECT_EQ(pack_writer_starts(c.missing, c.list), c.starts) << c.missing << "/" << c.list;
}

TEST(ShaderPreload, WorkersGameThreadsReaderAndWriterOnTheSameKeys) {
    install_range_check();
    LogCapture log(zelk::LOG_DEBUG, qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    fs::path root = qorn_test::scratch_dir("preload");
    fs::path dir = root / "spirv";
    fs::create_directories(dir);
    constexpr int kShaders = 48;
    std::vector<std::unique_ptr<GameShader>> shaders;
    std::string tsv = "key\tspv_bytes\tresources\n", order;
    for (int i = 0; i < kShaders; ++i) {
        // A different number for each shader gives each its own key. The SPIR-V files are all the
        // same, so only the keys tell the shaders apart.
        shaders.push_back(std::make_unique<GameShader>(1000 + uint32_t(i)));
        const std::string& k = shaders.back()->key;
        tsv += k + "\t" + std::to_string(sizeof kVertexSpirv) + "\t\n";
        order += k + "\r\n" + k + "\n"; // repeats count once
        std::ofstream(dir / (k + ".spv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(kVertexSpirv), sizeof kVertexSpirv);
    }
    tsv += "00000000000000aa\t0\t\n00000000000000bb\t00\t\n"; // "0" is left out of the pack, "00" is not
    std::ofstream(dir / "results.tsv", std::ios::binary) << tsv;
    std::ofstream(root / "order.txt", std::ios::binary) << order;
    // A pack of the first half, so the reader runs and the writer copies part of it.
    {
        // With an empty order setting this first cache starts no threads of its own, so the pack
        // of 24 entries is made by the direct call below and by nothing else.
        zelk::set_setting("nvn", "shader_order", "");
        auto first = make_shader_cache();
        ASSERT_TRUE(open_shader_cache(*first, dir.string()));
        for (int i = 0; i < kShaders / 2; ++i)
            first->pack_list.push_back(shaders[size_t(i)]->key);
        ASSERT_TRUE(write_shader_pack(*first, kShaders / 2));
    }
    zelk::set_setting("nvn", "shader_order", (root / "order.txt").string());
    // Both values are outside their ranges on purpose: the checks below expect 40 threads to be
    // cut to 16 and 10 MiB to be raised to 64 MiB.
    zelk::set_setting("nvn", "shader_preload_threads", "40");
    zelk::set_setting("nvn", "shader_preload_mb", "10");
    {
        auto cache = make_shader_cache();
        ASSERT_TRUE(open_shader_cache(*cache, dir.string()));
        // The order file has 96 lines, each key once with "\r\n" and once with "\n", and gives 48
        // keys.
        EXPECT_EQ(cache->order_list.size(), size_t(kShaders));
        EXPECT_EQ(cache->preload_budget, 64ull << 20);
        EXPECT_EQ(cache->preload_threads.size(), 16u);
        // This key has a line in results.tsv but no .spv file. It is listed all the same, and it
        // is the one skipped entry in the writer's message at the end.
        EXPECT_TRUE(std::find(cache->pack_list.begin(), cache->pack_list.end(), "00000000000000bb") !=
                    cache->pack_list.end());
        EXPECT_TRUE(std::find(cache->pack_list.begin(), cache->pack_list.end(), "00000000000000aa") ==
                    cache->pack_list.end());
        std::vector<std::thread> game;
        // All rows have their full size before the threads start, and each thread writes only its
        // own row, so nothing here needs a lock.
        std::vector<std::vector<ShaderInfo*>> got(4, std::vector<ShaderInfo*>(kShaders));
        for (int t = 0; t < 4; ++t)
            game.emplace_back([&, t] {
                for (int i = 0; i < kShaders; ++i) {
                    // The threads start 12 shaders apart, at 0, 12, 24 and 36, and wrap round, so
                    // thread 3 reaches shader 0 at i = 12. Each shader is asked for by all four
                    // while the preload works on the same keys.
                    int k = (i + 12 * t) % kShaders;
                    got[size_t(t)][size_t(k)] = load_shader(*cache, shaders[size_t(k)]->code_address,
                                                            shaders[size_t(k)]->control_address);
                }
            });
        for (auto& th : game)
            th.join();
        for (int i = 0; i < kShaders; ++i) {
            ASSERT_NE(got[0][size_t(i)], nullptr) << i;
            // The pointers must be equal, not just the contents: a shader has one ShaderInfo,
            // whichever thread loaded it first.
            for (int t = 1; t < 4; ++t)
                EXPECT_EQ(got[size_t(t)][size_t(i)], got[0][size_t(i)]);
        }
        // The four threads made 192 calls for 48 shaders, and the preload wanted the same keys,
        // yet each shader counts once.
        EXPECT_EQ(cache->loaded_count, uint64_t(kShaders));
        // The writer starts once the workers are done; wait for it rather than stop it.
        ASSERT_TRUE(cache->pack_writer.joinable());
        cache->pack_writer.join();
        shutdown_shader_cache(*cache);
        // All the workers share one closing message, so whichever is last has to write it, and
        // only that one.
        EXPECT_EQ(log.count("shader preload: done after"), 1u);
        EXPECT_TRUE(log.has("shader preload: 48 shaders from"));
        EXPECT_TRUE(log.has("shader pack: read "));
    }
    // The writer left a pack of every shader for the next start.
    EXPECT_TRUE(log.has("(24 from preload.pack, 24 compressed, 1 skipped)"));
    // The order file kept its keys once: nothing new was appended (every key was in it).
    std::ifstream in(root / "order.txt", std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(after, order);
}

// The order writer "nvn-order-write": text the cache gathers reaches the file in order, and
// stopping the cache while text is pending loses none of it.
TEST(ShaderPreload, OrderTextPendingAtTheStopReachesTheFile) {
    fs::path root = qorn_test::scratch_dir("order_stop");
    fs::path dir = root / "spirv";
    fs::create_directories(dir);
    std::ofstream(dir / "results.tsv", std::ios::binary) << "key\tresources\n";
    zelk::set_setting("nvn", "shader_order", (root / "order.txt").string());
    // No preload workers, yet the order writer must still run, as the check on its thread below
    // shows.
    zelk::set_setting("nvn", "shader_preload_threads", "0");
    auto cache = make_shader_cache();
    ASSERT_TRUE(open_shader_cache(*cache, dir.string()));
    ASSERT_TRUE(cache->order_writer.joinable());
    std::string expect;
    for (int i = 0; i < 40; ++i) {
        // Fourteen zeros and a number from 10 to 49 make a 16-character key, and the rising
        // numbers show any change of order.
        const std::string line = "00000000000000" + std::to_string(10 + i) + "\n";
        expect += line;
        // The writer thread takes its text from this same string, so each append holds the cache's
        // lock. The lock is released between lines, which lets the writer take part of the text
        // before the stop.
        std::lock_guard<std::mutex> g(cache->lock);
        cache->order_text += line;
    }
    shutdown_shader_cache(*cache);
    std::ifstream in(root / "order.txt", std::ios::binary);
    // An exact comparison finds lost lines, lines written twice by the thread and by the shutdown,
    // and lines out of order.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), expect);
}

TEST(ShaderPreload, AnEmptyOrderSettingTurnsEverythingOff) {
    fs::path dir = qorn_test::scratch_dir("off") / "spirv";
    fs::create_directories(dir);
    // There is a shader in the folder, so the empty lists below come from the setting and not from
    // having nothing to load.
    std::ofstream(dir / "results.tsv", std::ios::binary) << "key\tresources\n0123456789abcdef\t\n";
    zelk::set_setting("nvn", "shader_order", "");
    auto cache = make_shader_cache();
    ASSERT_TRUE(open_shader_cache(*cache, dir.string()));
    EXPECT_TRUE(cache->pack_list.empty());
    EXPECT_FALSE(cache->order_writer.joinable());
    EXPECT_FALSE(cache->pack_writer.joinable());
    EXPECT_TRUE(cache->preload_threads.empty());
}

// From 500 missing shaders on, the writer waits until 30 seconds after the preload started. Below
// that it writes at once. The three calls test each side of the count and then the stop.
TEST(ShaderPreload, WriterWaitsFollowTheMissingCount) {
    fs::path dir = qorn_test::scratch_dir("wait") / "spirv";
    fs::create_directories(dir);
    std::ofstream(dir / "results.tsv", std::ios::binary) << "key\tresources\n0123456789abcdef\t\n";
    std::ofstream(dir / "0123456789abcdef.spv", std::ios::binary)
        .write(reinterpret_cast<const char*>(kVertexSpirv), sizeof kVertexSpirv);
    zelk::set_setting("nvn", "shader_order", "");
    auto cache = make_shader_cache();
    ASSERT_TRUE(open_shader_cache(*cache, dir.string()));
    // Filled by hand, because opening with an empty order setting leaves the list empty.
    cache->pack_list = {"0123456789abcdef"};
    // The preload has only just started, so a wait would still lie ahead. The call returns without
    // one because 499 is under the limit.
    cache->preload_start_ms = steady_ms();
    EXPECT_TRUE(write_shader_pack(*cache, 499)); // no workers: at once
    // Moves the start 31 seconds into the past, so the wait is already over and the test does not
    // spend that time.
    cache->preload_start_ms = steady_ms() - 31000;
    EXPECT_TRUE(write_shader_pack(*cache, 500)); // 30 s after the preload started
    cache->preload_start_ms = steady_ms();
    // Set before the call, so the writer finds it as soon as it would wait. The start is reset to
    // now above, since with the old value there would be no wait to stop. This comes last because
    // the flag stays set.
    cache->pack_stop.store(true);
    EXPECT_FALSE(write_shader_pack(*cache, 500)); // stopped while it would still wait
}

TEST(ShaderPreload, NewKeysAreAppendedToTheOrderFile) {
    install_range_check();
    fs::path root = qorn_test::scratch_dir("append");
    fs::path dir = root / "spirv";
    fs::create_directories(dir);
    GameShader a(1), b(2);
    std::ofstream(dir / "results.tsv", std::ios::binary) << "key\tresources\n"
                                                         << a.key << "\t\n"
                                                         << b.key << "\t\n";
    for (const GameShader* s : {&a, &b})
        std::ofstream(dir / (s->key + ".spv"), std::ios::binary)
            .write(reinterpret_cast<const char*>(kVertexSpirv), sizeof kVertexSpirv);
    // Only b is in the order file at the start, so only a is new.
    std::ofstream(root / "order.txt", std::ios::binary) << b.key << "\n";
    zelk::set_setting("nvn", "shader_order", (root / "order.txt").string());
    zelk::set_setting("nvn", "shader_preload_threads", "0");
    // No pack writer here, so what happens to the order file comes from the two loads alone.
    zelk::set_setting("nvn", "shader_pack", "false");
    {
        auto cache = make_shader_cache();
        ASSERT_TRUE(open_shader_cache(*cache, dir.string()));
        EXPECT_TRUE(cache->preload_threads.empty());
        // Loaded before b, although b is first in the file. The expected text still begins with b,
        // because existing lines stay where they are and new keys go to the end.
        ASSERT_NE(load_shader(*cache, a.code_address, a.control_address), nullptr);
        ASSERT_NE(load_shader(*cache, b.code_address, b.control_address), nullptr);
    } // the shutdown appends what the writer has not yet
    std::ifstream in(root / "order.txt", std::ios::binary);
    std::string after((std::istreambuf_iterator<char>(in)), {});
    // b appears once: loading a shader that is already listed adds no line.
    EXPECT_EQ(after, b.key + "\n" + a.key + "\n");
}
