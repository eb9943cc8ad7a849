// Eight threads record their own command buffers while four others copy finished lists into
// recordings of their own (built under ThreadSanitizer too): every list decodes as the same
// recording does on one thread, and the gauges come back once everything is finalized.
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/nvn/record/cmd_writers.h"
#include "gfx/nvn/record/command_buffer.h"
#include "gfx/support/nvn_support.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;
using qorn_test::gauge;

namespace {

struct Shared : Obj {
    Shared() : Obj(kTypeProgram) {}
};
Shared g_program, g_sync;

// One frame's mix: binds, draws, a 256-byte uniform update, a fence.
void record_frame(CmdList& l) {
    static const uint8_t data[256] = {1, 2, 3};
    const uint64_t textures[2] = {0x100001, 0x100002};
    const BufferRange vertex{0x10000, 0x400};
    write_bind_program(l, &g_program, 0x11);
    write_bind_textures(l, kOpBindTextures, 4, 0, 2, textures);
    write_bind_buffers(l, 0, 0, 0, 1, &vertex);
    for (int i = 0; i < 4; ++i)
        write_draw_elements(l, 4, 2, 6 * (i + 1), 1, 0, 0, 0x20000);
    write_update_uniform_buffer(l, 0x30000, 0x1000, 0, sizeof data, data);
    write_dispatch(l, 8, 8, 1);
    write_fence_sync(l, &g_sync, 0, 0);
}

// The decode of k frames back to back: offsets move by the frame's size.
std::string expected_of(size_t frames) {
    auto l = Ref<CmdList>::adopt(new CmdList());
    for (size_t i = 0; i < frames; ++i)
        record_frame(*l);
    return decode_cmd_list(*l);
}

} // namespace

TEST(CmdListStress, RecordersAndCopiersShareFinishedLists) {
    constexpr int kRecorders = 8, kCopiers = 4, kFrames = 150;
    const int64_t buffers0 = gauge("nvn.command_buffers", 0),
                  capacity0 = gauge("nvn.cmdlist.capacity_bytes", 0), handles0 = gauge("nvn.handles", 0),
                  memory0 = gauge("nvn.command_memory.bytes", 0);
    const std::string one = expected_of(1);
    uint32_t frame_commands;
    {
        auto l = Ref<CmdList>::adopt(new CmdList());
        record_frame(*l);
        frame_commands = l->command_count;
    }

    std::mutex published_mutex;
    std::vector<uint64_t> published;
    std::atomic<int> recorders_left{kRecorders};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> copied{0};
    std::vector<uint64_t> backed_handles[kRecorders];

    std::vector<std::thread> threads;
    for (int t = 0; t < kRecorders; ++t) {
        threads.emplace_back([&, t] {
            GameStruct s;
            initialize_command_buffer(at(&s), 0);
            CommandBuffer& cb = *handle_obj<CommandBuffer>(at(&s));
            const bool backed = t % 2 == 0;
            for (int f = 0; f < kFrames; ++f) {
                // Backed recorders use chunks of their own, new every frame; recorder 0 rewrites
                // one chunk, so each of its lists displaces the one before.
                const uint64_t offset = t == 0 ? 0 : uint64_t(f) << 12;
                if (backed) add_command_memory(cb, 0x40000000ull + (uint64_t(t) << 24), offset, 4096);
                begin_recording(cb);
                {
                    SpinGuard g(cb.lock);
                    record_frame(*recording_list(cb));
                }
                const uint64_t h = end_recording(cb);
                Ref<CmdList> l = lookup_handle(h);
                if (!l || decode_cmd_list(*l) != one) failures.fetch_add(1);
                if (backed) backed_handles[t].push_back(h);
                std::lock_guard<std::mutex> lock(published_mutex);
                published.push_back(h);
            }
            finalize_command_buffer(at(&s));
            recorders_left.fetch_sub(1);
        });
    }
    for (int t = 0; t < kCopiers; ++t) {
        threads.emplace_back([&] {
            GameStruct s;
            initialize_command_buffer(at(&s), 0);
            CommandBuffer& cb = *handle_obj<CommandBuffer>(at(&s));
            size_t next = 0;
            // Rounds while the recorders run, then one over the last lists of the backed
            // recorders, which stay registered after their buffers are finalized.
            for (bool last = false; !last;) {
                last = recorders_left.load() == 0;
                std::vector<uint64_t> take;
                {
                    std::lock_guard<std::mutex> lock(published_mutex);
                    for (; !last && next < published.size() && take.size() < 4; ++next)
                        take.push_back(published[next]);
                }
                if (last)
                    for (int b = 2; b < kRecorders; b += 2)
                        take.push_back(backed_handles[b].back());
                // Nothing new yet: no empty recording. A copier spinning through empty rounds
                // could make more than the 4096 handles a buffer keeps, and the dropped ones stay
                // registered by design, so the gauges would not come back.
                if (take.empty() && !last) {
                    std::this_thread::yield();
                    continue;
                }
                begin_recording(cb);
                copy_commands(cb, static_cast<int32_t>(take.size()), take.data());
                const uint64_t h = end_recording(cb);
                Ref<CmdList> l = lookup_handle(h);
                if (!l || l->command_count % frame_commands ||
                    decode_cmd_list(*l) != expected_of(l->command_count / frame_commands))
                    failures.fetch_add(1);
                if (l) copied.fetch_add(l->command_count / frame_commands);
            }
            finalize_command_buffer(at(&s));
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(published.size(), size_t(kRecorders) * kFrames);
    EXPECT_GT(copied.load(), 0u) << "the copiers found finished lists";

    // Lists of game memory outlive their buffers until the game finalizes their handles.
    for (auto& hs : backed_handles)
        for (uint64_t h : hs) {
            std::lock_guard<std::mutex> lock(handle_registry_mutex());
            forget_command_handle(h);
        }
    EXPECT_EQ(gauge("nvn.command_buffers", 0), buffers0);
    EXPECT_EQ(gauge("nvn.handles", 0), handles0);
    EXPECT_EQ(gauge("nvn.cmdlist.capacity_bytes", 0), capacity0);
    EXPECT_EQ(gauge("nvn.command_memory.bytes", 0), memory0);
}
