// Eight threads record their own command buffers through the entry points (each call through its
// thunk, as a game's threads do) while four others copy finished lists into recordings of their
// own and one thread submits them on a queue; built under ThreadSanitizer too, with the
// recording sources instrumented. Every list decodes as the same recording does on one thread.
#include "gfx/nvn/api/command_handles.h"
#include "gfx/nvn/record/cmd_decode.h"
#include "gfx/support/nvn_support.h"
#include "gfx/support/texture_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;

namespace {

struct GameTexture : Obj {
    GameTexture() : Obj(kTypeTexture) {}
};

// A thread's command buffer, made and used through the thunks only.
struct Buffer {
    GameStruct s;
    GuestContext c{};
    explicit Buffer(uint64_t memory_offset) {
        call("nvnCommandBufferInitialize", {0});
        call("nvnCommandBufferAddCommandMemory", {0, memory_offset, 1 << 20});
        call("nvnCommandBufferAddControlMemory", {0x200000, 1 << 20});
    }
    ~Buffer() { call("nvnCommandBufferFinalize"); }
    uint64_t call(const char* name, std::initializer_list<uint64_t> args = {},
                  std::initializer_list<float> floats = {}) {
        std::vector<uint64_t> all{at(&s)};
        all.insert(all.end(), args.begin(), args.end());
        return nvn_test::call_with(c, name, all, std::vector<float>(floats));
    }
};

struct FrameData {
    uint64_t blend = 0x0807060504030201ull;
    float color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    // The uniform data in guest memory, where the entry point reads it.
    uint8_t* uniforms = nvn_test::GuestArena::get().take(64, 16);
    GameStruct texture;
    FrameData() {
        std::fill(uniforms, uniforms + 64, uint8_t(0));
        uniforms[0] = 1, uniforms[1] = 2, uniforms[2] = 3;
        attach_obj(at(&texture), new GameTexture());
    }
    ~FrameData() { detach_obj(at(&texture)); }
};

// One frame's mix of state, binds, a clear, draws and a uniform update; returns the handle.
uint64_t record_frame(Buffer& b, FrameData& d) {
    b.call("nvnCommandBufferBeginRecording");
    b.call("nvnCommandBufferSetViewport", {0, 0, 1280, 720});
    b.call("nvnCommandBufferBindBlendState", {at(&d.blend)});
    b.call("nvnCommandBufferBindVertexBuffer", {0, 0x10000, 0x400});
    b.call("nvnCommandBufferBindTexture", {4, 1, at(&d.texture)});
    b.call("nvnCommandBufferClearColor", {0, at(d.color), 0xF});
    for (int i = 0; i < 4; ++i)
        b.call("nvnCommandBufferDrawElements", {4, 2, uint64_t(6 * (i + 1)), 0x20000});
    b.call("nvnCommandBufferUpdateUniformBuffer", {0x30000, 0x1000, 0, 64, at(d.uniforms)});
    b.call("nvnCommandBufferDrawArrays", {4, 0, 3});
    return b.call("nvnCommandBufferEndRecording");
}

// The decode without offsets (copies start at other offsets), one record a line.
std::vector<std::string> records_of(uint64_t handle) {
    std::vector<std::string> out;
    Ref<CmdList> l = lookup_handle(handle);
    if (!l) return out;
    const std::string text = decode_cmd_list(*l);
    for (size_t p = 0; p < text.size();) {
        size_t nl = text.find('\n', p);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(p, nl - p);
        if (line.size() > 5) out.push_back(line.substr(line.find(' ') + 1));
        p = nl + 1;
    }
    return out;
}

// Whole frames only, each the same as the one-thread frame.
bool whole_frames(const std::vector<std::string>& got, const std::vector<std::string>& frame) {
    if (frame.empty() || got.size() % frame.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != frame[i % frame.size()]) return false;
    return true;
}

} // namespace

TEST(RecordingStress, EightRecordersCopiersAndASubmitterThroughTheEntryPoints) {
    constexpr int kRecorders = 8, kCopiers = 4, kFrames = 100;
    nvn_test::install_procs();
    FrameData data;
    std::vector<std::string> one;
    {
        Buffer b(0);
        one = records_of(record_frame(b, data));
    }
    ASSERT_GE(one.size(), 10u);

    std::mutex published_mutex;
    std::vector<uint64_t> published;
    std::atomic<int> recorders_left{kRecorders};
    // The recorders keep their buffers (and so their last lists) until every copier has copied
    // frames and the submitter has submitted: each side meets the others for certain.
    std::atomic<int> helpers_ready{0};
    std::atomic<int> failures{0};
    std::atomic<uint64_t> copied{0}, submissions{0};
    std::vector<std::thread> threads;
    auto snapshot = [&](size_t from, size_t most) {
        std::lock_guard<std::mutex> lock(published_mutex);
        std::vector<uint64_t> take;
        // Past the end: the newest lists again, which the waiting recorders keep registered.
        if (from >= published.size()) from = published.size() > most ? published.size() - most : 0;
        for (size_t i = from; i < published.size() && take.size() < most; ++i)
            take.push_back(published[i]);
        return take;
    };
    for (int t = 0; t < kRecorders; ++t)
        threads.emplace_back([&, t] {
            Buffer b(uint64_t(t + 1) << 24);
            for (int f = 0; f < kFrames; ++f) {
                const uint64_t h = record_frame(b, data);
                if (records_of(h) != one) failures.fetch_add(1);
                std::lock_guard<std::mutex> lock(published_mutex);
                published.push_back(h);
            }
            while (helpers_ready.load() < kCopiers + 1)
                std::this_thread::yield();
            recorders_left.fetch_sub(1);
        });
    for (int t = 0; t < kCopiers; ++t)
        threads.emplace_back([&, t] {
            Buffer b(uint64_t(kRecorders + 1 + t) << 24);
            auto* list = reinterpret_cast<uint64_t*>(nvn_test::GuestArena::get().take(4 * 8, 8));
            bool ready = false;
            for (size_t next = 0; recorders_left.load() > 0;) {
                std::vector<uint64_t> take = snapshot(next, 4);
                next += take.size();
                std::copy(take.begin(), take.end(), list); // the handle list in guest memory
                b.call("nvnCommandBufferBeginRecording");
                b.call("nvnCommandBufferCopyCommands", {take.size(), at(list)});
                const uint64_t h = b.call("nvnCommandBufferEndRecording");
                // Handles displaced meanwhile are skipped: whole frames remain.
                const std::vector<std::string> got = records_of(h);
                if (!got.empty() && !whole_frames(got, one)) failures.fetch_add(1);
                copied.fetch_add(got.size() / one.size());
                if (!got.empty() && !ready) {
                    ready = true;
                    helpers_ready.fetch_add(1);
                }
            }
        });
    threads.emplace_back([&] {
        GameStruct builder, queue;
        GuestContext c{};
        nvn_test::call(c, "nvnQueueBuilderSetDefaults", {at(&builder)});
        if (nvn_test::call(c, "nvnQueueInitialize", {at(&queue), at(&builder)}) != 1) {
            failures.fetch_add(1);
            helpers_ready.fetch_add(1); // the recorders must not wait for it
            return;
        }
        for (size_t next = 0; recorders_left.load() > 0;) {
            std::vector<uint64_t> take = snapshot(next, 8);
            next += take.size();
            if (take.empty()) continue;
            nvn_test::call(c, "nvnQueueSubmitCommands", {at(&queue), take.size(), at(take.data())});
            if (submissions.fetch_add(1) == 0) helpers_ready.fetch_add(1);
        }
        nvn_test::call(c, "nvnQueueFinalize", {at(&queue)});
    });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(published.size(), size_t(kRecorders) * kFrames);
    EXPECT_GE(copied.load(), uint64_t(kCopiers)) << "each copier copied finished lists";
    EXPECT_GT(submissions.load(), 0u);
}
