// The audio renderer through real IPC: work-buffer sizing against a Python transcription of
// the formula, opening and closing renderers, updates built by a Python generator from the
// format tables and decoded by it, the frame loop's event, and the audio device service.
#include "../ipc/session_client.h"
#include "../support/log_capture.h"
#include "../support/run_command.h"
#include "../support/scratch_dir.h"

#include "kernel/handle_table.h"
#include "kernel/kthread.h"
#include "services/audio/audio_service_state.h"
#include "services/service_families.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

// The script is run with "sizes" for expected work-buffer sizes, "gen" to write params and input
// files, and "check" to decode the saved outputs.
const std::string kLayout = std::string(AUDREN_TEST_DIR) + "/audren_layout.py";

// Pads with zeros and cuts at 8 bytes. "audren:u" fills the field exactly, so the result carries
// no terminator.
std::vector<uint8_t> name8(const std::string& name) {
    std::vector<uint8_t> out(8, 0);
    std::memcpy(out.data(), name.data(), std::min<size_t>(8, name.size()));
    return out;
}
// A file that cannot be opened gives an empty vector, so the tests check the generator's exit
// status before they read its files.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
std::string hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}
// Gives 0 when fewer than 8 bytes are left at the offset, so a reply without data reads as size 0
// instead of past its end.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
    return v;
}
// Fills the 52-byte parameter block: eight words at 0 to 31 and the revision word at 48, the rest
// zero. The fourth field, the sub-mix count, is fixed at 0, and the order of the fields is not
// that of the arguments.
std::vector<uint8_t> rev_params(uint32_t word, uint32_t voices = 1, uint32_t sinks = 1, uint32_t mixbuf = 24,
                                uint32_t effects = 0, uint32_t perf = 0) {
    std::vector<uint8_t> p(52, 0);
    const uint32_t fields[8] = {48000, 240, mixbuf, 0, voices, sinks, effects, perf};
    std::memcpy(p.data(), fields, sizeof fields);
    std::memcpy(p.data() + 48, &word, 4);
    return p;
}

// Gives each test a fresh client and its own guest buffers. Guest addresses are kept as integers,
// and the tests also cast them to pointers, so guest memory has to be readable at the same address
// in the test process.
struct Renderer : ::testing::Test {
    void SetUp() override {
        zelk::services::register_all_services();
        input = ipctest::guest_alloc(0x40000);
        output = ipctest::guest_alloc(0x10000);
        perf = ipctest::guest_alloc(0x4000);
        pool = ipctest::guest_alloc(0x10000);
        names = ipctest::guest_alloc(0x1000);
    }
    // Asks the "sm:" port for a service by name through command 1. Gives 0 when the reply moves no
    // handle.
    uint32_t port(const char* name) {
        const uint32_t sm = client.connect("sm:");
        ipctest::Reply r = client.call(sm, 1, name8(name));
        return r.message.move_handles.empty() ? 0 : r.message.move_handles[0];
    }
    // GetWorkBufferSize: (result, size).
    std::pair<uint32_t, uint64_t> size_of(const std::vector<uint8_t>& params) {
        ipctest::Reply r = client.call(audren(), 1, params);
        return {r.result, u64_at(r.data, 0)};
    }
    // Opens the service on first use and keeps the handle for the rest of the test; 0 means not
    // opened yet.
    uint32_t audren() {
        if (!audren_) audren_ = port("audren:u");
        return audren_;
    }
    // OpenAudioRenderer with the given size claimed, lending transfer memory of that size (at most
    // the formula's, so a huge claim needs no huge guest memory): (result, session).
    std::pair<uint32_t, uint32_t> open(std::vector<uint8_t> params, uint64_t size) {
        // Asks the service for the formula's size first. A claim of 1 << 62 therefore lends just
        // the formula's size, size - 1 lends one byte less, and 0 lends nothing.
        const uint64_t lend = std::min(size, size_of(params).second);
        ipctest::Extras e;
        if (lend) {
            const uint64_t work = ipctest::guest_alloc(lend);
            // The new handle comes back in x[1]. If the call fails, the request still goes out,
            // without a handle.
            if (ipctest::svc(client.ctx, zelk::kernel::kSvcCreateTransferMemory, {0, work, lend, 0}) == 0)
                e.copy_handles.push_back(uint32_t(client.ctx.x[1]));
        }
        // Pads the 52 parameter bytes to 56 so that the two 64-bit values after them are aligned:
        // the claimed size and a zero, low byte first, 72 bytes together.
        params.resize(56, 0);
        for (uint64_t v : {size, uint64_t(0)})
            for (int i = 0; i < 8; ++i)
                params.push_back(uint8_t(v >> (8 * i)));
        ipctest::Reply r = client.call(audren(), 0, params, e);
        return {r.result, r.message.move_handles.empty() ? 0u : r.message.move_handles[0]};
    }
    // Drops the result code; a session of 0 is the sign that the open failed.
    uint32_t open_sized(const std::vector<uint8_t>& params) {
        return open(params, size_of(params).second).second;
    }
    void close(uint32_t session) { ipctest::svc(client.ctx, zelk::kernel::kSvcCloseHandle, {session}); }
    // Copies the request into guest memory, so it must fit the 0x40000 bytes of input. The reply
    // stays in output after the return, where tests read it until the next update overwrites it.
    uint32_t update(uint32_t renderer, const std::vector<uint8_t>& in) {
        std::memcpy(reinterpret_cast<void*>(input), in.data(), in.size());
        ipctest::Extras e;
        e.a.push_back({input, in.size(), 0});
        e.b.push_back({output, 0x10000, 0});
        e.b.push_back({perf, 0x4000, 0});
        return client.call(renderer, 4, {}, e).result;
    }
    // Sends a command without arguments and reads the first 32 bits of its reply. The result code
    // is not looked at.
    uint32_t word(uint32_t session, uint32_t command) {
        return ipctest::Client::read32(client.call(session, command).data, 0);
    }

    ipctest::Client client;
    uint32_t audren_ = 0;
    uint64_t input = 0, output = 0, perf = 0, pool = 0, names = 0;
};

} // namespace

TEST_F(Renderer, WorkBufferSizeFollowsTheFormulaOverAGrid) {
    // revision, mix buffers, sub-mixes, voices, sinks, effects, samples, splitters, destinations, frames
    std::ostringstream grid;
    // Makes 8 * 2 * 2 * 2 * 2 * 2 = 256 rows. The grid goes to Python as a whole, so one process
    // answers for all of them, and sizes are matched to rows by order alone.
    std::vector<std::vector<uint32_t>> rows;
    for (uint32_t rev : {1u, 2u, 4u, 5u, 9u, 11u, 12u, 15u})
        for (uint32_t m : {1u, 24u})
            for (uint32_t s : {0u, 3u})
                for (uint32_t v : {1u, 96u})
                    for (uint32_t pd : {0u, 4u})
                        for (uint32_t f : {0u, 2u})
                            rows.push_back({rev, m, s, v, 2, 3, 240, pd, pd * 2, f});
    for (const auto& r : rows) {
        for (uint32_t x : r)
            grid << x << ' ';
        grid << '\n';
    }
    auto dir = qorn_test::scratch_dir("audren_sizes_");
    // The temporary stream closes at the end of this statement, so the grid is on disk before
    // Python reads it.
    std::ofstream(dir / "grid.txt") << grid.str();
    std::istringstream expected(
        qorn_test::run("python3 " + kLayout + " sizes < " + (dir / "grid.txt").string()));
    for (const auto& r : rows) {
        std::vector<uint8_t> p(52, 0);
        // Puts the row's columns into the block's own order: the sample count is column 6 but the
        // second word, the frame count is column 9 but the eighth. Splitters and destinations go
        // to bytes 36 and 40.
        const uint32_t fields[8] = {48000, r[6], r[1], r[2], r[3], r[4], r[5], r[9]};
        std::memcpy(p.data(), fields, sizeof fields);
        std::memcpy(p.data() + 36, &r[7], 4);
        std::memcpy(p.data() + 40, &r[8], 4);
        const uint32_t word = 0x30564552u + (r[0] << 24);
        std::memcpy(p.data() + 48, &word, 4);
        uint64_t want = 0;
        // Stops at the first missing size, since the rows after it would have nothing to be
        // compared with.
        ASSERT_TRUE(expected >> want) << "python gave too few sizes";
        EXPECT_EQ(size_of(p), std::make_pair(0u, want)) << "rev " << r[0] << " m " << r[1] << " s " << r[2]
                                                        << " v " << r[3] << " P " << r[7] << " F " << r[9];
    }
}

TEST_F(Renderer, WorkBufferSizeKnownValuesAndRevisionWords) {
    const uint32_t rev11 = 0x30564552u + (11u << 24);
    EXPECT_EQ(size_of(rev_params(rev11, 32, 1, 24, 1, 0)), std::make_pair(0u, uint64_t(0x19000)));
    // Differs from the line above by one performance frame, which adds 0x2000 bytes.
    EXPECT_EQ(size_of(rev_params(rev11, 32, 1, 24, 1, 1)), std::make_pair(0u, uint64_t(0x1B000)));
    EXPECT_EQ(size_of(std::vector<uint8_t>(52, 0)), std::make_pair(0u, uint64_t(0x1000)));
    EXPECT_EQ(size_of(std::vector<uint8_t>(20, 7)), std::make_pair(0u, uint64_t(0x1000)))
        << "short: all zero";
    // The last byte less 0x30 is the revision: 0x3F is 15 and accepted, 0x40 is 16 and refused.
    // The third word has the same 0x40 but a small v and passes, so the limit applies only after
    // an exact "REV".
    struct Word {
        const char* bytes;
        uint32_t result;
    } words[] = {{"REV\x3F", 0}, {"REV\x40", 0x499}, {"REv\x40", 0}};
    for (const Word& w : words) {
        uint32_t word;
        std::memcpy(&word, w.bytes, 4);
        EXPECT_EQ(size_of(rev_params(word)).first, w.result) << w.bytes;
    }
}

// Builds the request by hand, because open() would lend the formula's full size for a claim this
// large.
TEST_F(Renderer, AClaimedSizeBeyondTheLentMemoryIsTooSmall) {
    const std::vector<uint8_t> p = rev_params(0x30564552u + (11u << 24));
    const uint64_t size = size_of(p).second;
    const uint64_t work = ipctest::guest_alloc(size);
    ASSERT_EQ(ipctest::svc(client.ctx, zelk::kernel::kSvcCreateTransferMemory, {0, work, size / 2, 0}), 0u);
    const uint32_t lent = uint32_t(client.ctx.x[1]);
    std::vector<uint8_t> params = p;
    params.resize(56, 0);
    for (uint64_t v : {uint64_t(1) << 62, uint64_t(0)})
        for (int i = 0; i < 8; ++i)
            params.push_back(uint8_t(v >> (8 * i)));
    ipctest::Extras e;
    e.copy_handles.push_back(lent);
    // The claim is huge, the lent memory half the formula's size: no host buffer is made for it.
    EXPECT_EQ(client.call(audren(), 0, params, e).result, 0x899u);
    close(lent);
}

// Without transfer memory the game lends nothing: the payload's claim used to be allocated and
// zero-filled on the host as asked (17 GB from one fuzzed request).
TEST_F(Renderer, AClaimWithoutTransferMemoryIsTooSmall) {
    const std::vector<uint8_t> p = rev_params(0x30564552u + (11u << 24), 32, 1, 24, 1, 0);
    // The first claim is the exact size that open() succeeds with, so the refusal here comes from
    // the absent transfer memory and not from the number. The other two are 16 GiB and the largest
    // 64-bit value.
    for (uint64_t claim : {size_of(p).second, uint64_t(1) << 34, ~uint64_t(0)}) {
        std::vector<uint8_t> params = p;
        params.resize(56, 0);
        for (uint64_t v : {claim, uint64_t(0)})
            for (int i = 0; i < 8; ++i)
                params.push_back(uint8_t(v >> (8 * i)));
        EXPECT_EQ(client.call(audren(), 0, params).result, 0x899u) << claim;
    }
}

// Expects that no other renderer is open in the process: two may be open at once, and the ids 0
// and 1 are looked up in the log.
TEST_F(Renderer, OpenNeedsTheExactSizeAndGivesIdsFromTheStack) {
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const std::vector<uint8_t> p = rev_params(0x30564552u + (11u << 24));
    const uint64_t size = size_of(p).second;
    // One byte below the formula is refused; the next call shows that a claim above it is accepted
    // when enough memory is lent.
    EXPECT_EQ(open(p, size - 1).first, 0x899u);
    // A huge size is not allocated: only the formula's size is.
    auto [result, first] = open(p, uint64_t(1) << 62);
    ASSERT_EQ(result, 0u);
    close(first);
    auto [r0, a] = open(p, size);
    auto [r1, b] = open(p, size);
    ASSERT_EQ(r0, 0u);
    ASSERT_EQ(r1, 0u);
    // A third renderer is refused before an id is taken; closing one makes room again.
    EXPECT_EQ(open(p, size).first, 0xA99u);
    close(a);
    // Takes the place that closing a made free, while b stays open.
    auto [r2, c] = open(p, size);
    EXPECT_EQ(r2, 0u);
    close(b);
    close(c);
    const std::string text = log.text();
    EXPECT_NE(text.find("Registered new renderer (0)"), std::string::npos);
    EXPECT_NE(text.find("Registered new renderer (1)"), std::string::npos);
    // The renderers opened here share ids 0 and 1: c was given a returned id, and the refused open
    // used none up.
    EXPECT_EQ(text.find("Registered new renderer (2)"), std::string::npos);
    EXPECT_NE(text.find("OpenAudioRenderer failed: 0xa99"), std::string::npos);
    EXPECT_NE(text.find("Stopped audio renderer"), std::string::npos);
    EXPECT_NE(text.find("Starting audio processor"), std::string::npos);
}

// For each case the generator writes a .params and an .input file; the test opens a renderer with
// the first, sends the second and saves the reply as .output. The decoder then gets the whole
// directory together with the result codes.
TEST_F(Renderer, UpdatesFromThePythonGeneratorAreCheckedByItsDecoder) {
    // The names serve as script arguments, file names and expected output lines, so each must be a
    // case the generator knows.
    const char* cases[] = {"attach",
                           "total_plus_one",
                           "pool_0x800",
                           "eleven_errors",
                           "rev4",
                           "in_use_2",
                           "pcm16_end",
                           "adpcm",
                           "buffers_13_12",
                           "buffers_12_12",
                           "splitter_cycle",
                           "bad_splitter_destination",
                           "bad_voice_channels_0",
                           "bad_voice_channels_7",
                           "bad_voice_resource_id",
                           "bad_voice_resource_negative",
                           "bad_mix_mix_id",
                           "bad_mix_dest_count",
                           "bad_mix_dest_negative",
                           "bad_mix_splitter",
                           "bad_mix_buffers_25"};
    auto dir = qorn_test::scratch_dir("audren_update_");
    // The generator places its memory pools at this address, so it has to be mapped guest memory.
    // The decoder is given the same base.
    const std::string base = hex(pool);
    // This names hides the fixture's guest address of the same name within this test.
    std::string names, results, want;
    for (const char* c : cases)
        names += std::string(" ") + c;
    int status = 0;
    qorn_test::run("python3 " + kLayout + " gen " + dir.string() + " " + base + names, &status);
    ASSERT_EQ(status, 0);
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        const std::vector<uint8_t> params = read_file(dir / (std::string(c) + ".params"));
        const std::vector<uint8_t> in = read_file(dir / (std::string(c) + ".input"));
        const uint32_t renderer = open_sized(params);
        ASSERT_NE(renderer, 0u);
        // Wraps just the update, so err holds no lines from opening or closing. A capture has to
        // be ended before the next one can start, which the call below does in each round.
        testing::internal::CaptureStderr();
        const uint32_t result = update(renderer, in);
        const std::string err = testing::internal::GetCapturedStderr();
        // Saves the full buffer and leaves it to the decoder to find where the reply ends. The
        // stream closes with the statement, before the decoder runs.
        std::ofstream(dir / (std::string(c) + ".output"), std::ios::binary)
            .write(reinterpret_cast<const char*>(output), 0x10000);
        // Refused updates are wanted in some cases, so the result is not checked here but handed
        // on as name=result for the decoder to judge.
        results += " " + std::string(c) + "=" + std::to_string(result);
        want += std::string(c) + ": ok\n";
        // The header of this case claims one byte more than is sent: with 1000 bytes the line
        // would read "got 1000 expected 1001".
        if (std::string(c) == "total_plus_one") {
            char line[96];
            std::snprintf(line, sizeof line, "Consumed input size mismatch (got %zu expected %zu)", in.size(),
                          in.size() + 1);
            EXPECT_NE(err.find(line), std::string::npos) << err;
        }
        close(renderer);
    }
    // The decoder has to print one "name: ok" line per case in the order of the list; comparing
    // the whole text shows which case differs.
    EXPECT_EQ(qorn_test::run("python3 " + kLayout + " check " + dir.string() + " " + base + results), want);
}

// An output buffer at an address without guest memory and a request with no buffers at all must
// give the same result.
TEST_F(Renderer, UnmappedUpdateBuffersCountAsAbsent) {
    const uint32_t renderer = open_sized(rev_params(0x30564552u + (11u << 24)));
    ipctest::Extras e;
    e.a.push_back({input, 64, 0});
    e.b.push_back({0x10, 0x1000, 0}); // no guest memory there
    EXPECT_EQ(client.call(renderer, 4, {}, e).result, 0x40299u);
    ipctest::Extras none;
    EXPECT_EQ(client.call(renderer, 4, {}, none).result, 0x40299u);
    close(renderer);
}

// A pool attach names the game's memory the voices read: aligned numbers that are not mapped
// guest memory (a hole, the runtime's own heap) are refused like misaligned ones.
TEST_F(Renderer, APoolAttachOutsideGuestMemoryIsRefused) {
    auto host = std::make_unique<uint8_t[]>(0x20000);
    // Rounds up to a 4 KiB boundary, for example 0x1234 to 0x2000, so that the address cannot be
    // refused as misaligned. At most 0xFFF of the 0x20000 bytes are lost.
    const uint64_t host_page = (reinterpret_cast<uint64_t>(host.get()) + 0xFFF) & ~0xFFFull;
    // The first row is mapped guest memory and must pass, which shows that the same request fails
    // in the other rows because of its address.
    struct Row {
        uint64_t base;
        uint32_t result;
    } rows[] = {{pool, 0u}, {0x6F00000000ull, 0x5299u}, {host_page, 0x5299u}};
    for (const Row& row : rows) {
        SCOPED_TRACE(hex(row.base));
        auto dir = qorn_test::scratch_dir("audren_attach_");
        int status = 0;
        // The address is written into the input file, so each row needs its own generated request.
        qorn_test::run("python3 " + kLayout + " gen " + dir.string() + " " + hex(row.base) + " attach",
                       &status);
        ASSERT_EQ(status, 0);
        const uint32_t renderer = open_sized(read_file(dir / "attach.params"));
        EXPECT_EQ(update(renderer, read_file(dir / "attach.input")), row.result);
        close(renderer);
    }
}

TEST_F(Renderer, StartedRendererSignalsEachFrameAndAnUpdateClearsIt) {
    auto dir = qorn_test::scratch_dir("audren_frames_");
    int status = 0;
    qorn_test::run("python3 " + kLayout + " gen " + dir.string() + " " + hex(pool) + " attach", &status);
    ASSERT_EQ(status, 0);
    const uint32_t renderer = open_sized(read_file(dir / "attach.params"));
    const std::vector<uint8_t> in = read_file(dir / "attach.input");
    ASSERT_EQ(update(renderer, in), 0u);
    EXPECT_EQ(word(renderer, 3), 1u) << "born stopped";
    ipctest::Reply ev = client.call(renderer, 7);
    ASSERT_EQ(ev.message.copy_handles.size(), 1u);
    // Looks up the event object behind the handle, so the loop can poll it directly instead of
    // waiting through a system call.
    auto event = zelk::kernel::lookup_event(ev.message.copy_handles[0]);
    ASSERT_TRUE(event);
    EXPECT_EQ(client.call(renderer, 5).result, 0u);
    EXPECT_EQ(word(renderer, 3), 0u);
    uint64_t frames = 0;
    // Each round waits for a frame's signal and then sends an update, which has to clear it again.
    // If the signal stayed set, the rounds would run through without waiting and the frame count
    // would fall short of 20.
    for (int round = 0; round < 20; ++round) {
        while (!event->is_signaled())
            std::this_thread::yield();
        ASSERT_EQ(update(renderer, in), 0u);
        // The render info record is the last 16 bytes of the output.
        const uint32_t total = *reinterpret_cast<uint32_t*>(output + 60);
        // The total size in the output header, at byte 60, leads to the last record, whose first 8
        // bytes are the number of frames rendered.
        frames = *reinterpret_cast<uint64_t*>(output + total - 16);
    }
    // A lower bound, because the renderer may finish more than one frame between two rounds.
    EXPECT_GE(frames, 20u);
    EXPECT_EQ(client.call(renderer, 6).result, 0u);
    EXPECT_EQ(word(renderer, 3), 1u);
    close(renderer);
}

TEST_F(Renderer, RendererCommandsKeepTheirValues) {
    const uint32_t renderer = open_sized(rev_params(0x30564552u + (11u << 24)));
    EXPECT_EQ(word(renderer, 0), 48000u);
    EXPECT_EQ(word(renderer, 1), 240u);
    EXPECT_EQ(word(renderer, 2), 24u);
    client.call(renderer, 8, ipctest::u32s({250}));
    EXPECT_EQ(word(renderer, 9), 250u);
    // The raw words are float bits: -1.5 is stored as 0, 9.0 as 4.0 and 0.5 unchanged, so the
    // value is held between 0 and 4. The empty payload follows the 4.0 and must store 0 instead of
    // keeping the earlier value.
    struct Drop {
        std::vector<uint8_t> raw;
        float stored;
    } drops[] = {{ipctest::u32s({0xBFC00000}), 0.0f},
                 {ipctest::u32s({0x41100000}), 4.0f},
                 {{}, 0.0f},
                 {ipctest::u32s({0x3F000000}), 0.5f}};
    for (const Drop& d : drops) {
        client.call(renderer, 12, d.raw);
        const uint32_t bits = word(renderer, 13);
        float v;
        std::memcpy(&v, &bits, 4);
        EXPECT_EQ(v, d.stored);
    }
    // This renderer was not opened for manual execution; one that was answers command 11 with
    // 0x40499 instead.
    EXPECT_EQ(client.call(renderer, 11).result, 0x40299u);
    close(renderer);
}

TEST_F(Renderer, DeviceServiceListsNamesAndKeepsVolumes) {
    ipctest::Reply dev = client.call(audren(), 2);
    ASSERT_EQ(dev.message.move_handles.size(), 1u);
    const uint32_t device = dev.message.move_handles[0];
    const uint64_t list = ipctest::guest_alloc(0x1000);
    // A name takes 256 bytes and just whole slots are filled: 1024 bytes have room for four but
    // there are three names, 512 hold two, and 255 hold none.
    for (auto [bytes, count] : {std::pair<uint64_t, uint32_t>{1024, 3}, {512, 2}, {255, 0}}) {
        // Clears the names of the round before, which would otherwise pass the comparisons below.
        std::memset(reinterpret_cast<void*>(list), 0, 0x1000);
        ipctest::Extras e;
        e.b.push_back({list, bytes, 0});
        EXPECT_EQ(ipctest::Client::read32(client.call(device, 0, {}, e).data, 0), count) << bytes;
        if (count >= 2) {
            EXPECT_STREQ(reinterpret_cast<const char*>(list), "AudioStereoJackOutput");
            EXPECT_STREQ(reinterpret_cast<const char*>(list + 256), "AudioBuiltInSpeakerOutput");
        }
    }
    // Writes the name into the one shared guest buffer, so the returned Extras must be used before
    // the next call replaces the name.
    auto with_name = [&](const char* name) {
        std::memset(reinterpret_cast<void*>(names), 0, 256);
        std::strcpy(reinterpret_cast<char*>(names), name);
        ipctest::Extras e;
        e.a.push_back({names, 256, 0});
        return e;
    };
    // The volume comes back as raw 32 bits and is copied into a float, not converted.
    auto get = [&](const char* name) {
        float v;
        const uint32_t bits = ipctest::Client::read32(client.call(device, 2, {}, with_name(name)).data, 0);
        std::memcpy(&v, &bits, 4);
        return v;
    };
    EXPECT_EQ(get("AudioTvOutput"), 1.0f);
    client.call(device, 1, ipctest::u32s({0x3E800000}), with_name("AudioUsbDeviceOutput")); // 0.25
    EXPECT_EQ(get("AudioUsbDeviceOutput"), 0.25f);
    client.call(device, 1, ipctest::u32s({0x40600000}), with_name("AudioStereoJackOutput")); // 3.5
    EXPECT_EQ(get("AudioStereoJackOutput"), 3.5f);
    // Setting the volume of an unknown device reports success but stores nothing that can be read
    // back: the answer is 0, not the 1.0 just sent.
    EXPECT_EQ(client.call(device, 1, ipctest::u32s({0x3F800000}), with_name("Speaker")).result, 0u);
    EXPECT_EQ(get("Speaker"), 0.0f);
    // The buffer still holds "Speaker" from the last query, so finding another name in it shows
    // that the command wrote it.
    ipctest::Extras out;
    out.b.push_back({names, 256, 0});
    client.call(device, 3, {}, out);
    EXPECT_STREQ(reinterpret_cast<const char*>(names), "AudioTvOutput");
    // Notifications: the input key has its top bit flipped, so the same value gives two events.
    const std::vector<uint8_t> key = {7, 0, 0, 0, 0, 0, 0, 0};
    // Uses the same key for each command, so differences between the events come from the command.
    // A reply without a handle gives null, which the assertion below catches.
    auto event_of = [&](uint32_t cmd) {
        ipctest::Reply r = client.call(device, cmd, key);
        return r.message.copy_handles.empty() ? nullptr
                                              : zelk::kernel::lookup_event(r.message.copy_handles[0]);
    };
    // Command 15 gives the input event and 17 the output one. Equal wait keys mean the same event,
    // so asking twice must not create a second one.
    auto in1 = event_of(15), out1 = event_of(17), out2 = event_of(17);
    ASSERT_TRUE(in1 && out1 && out2);
    EXPECT_NE(in1->wait_key(), out1->wait_key());
    EXPECT_EQ(out1->wait_key(), out2->wait_key());
    // Id 9 was never added: the IPC layer's rule for missing commands answers it.
    EXPECT_NE(client.call(device, 9).result, 0u);
}

// Starts a renderer and leaves it open, then ends the run. The handle stays usable for queries,
// and closing it later must add no further stop line.
TEST_F(Renderer, TheRunsEndStopsARendererTheGameLeftOpen) {
    qorn_test::LogCapture log(zelk::LOG_INFO,
                              qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
    const uint32_t renderer = open_sized(rev_params(0x30564552u + (11u << 24)));
    ASSERT_NE(renderer, 0u);
    EXPECT_EQ(client.call(renderer, 5).result, 0u);
    zelk::services::shut_down_audio_renderers();
    EXPECT_EQ(log.count("Stopped audio renderer"), 1u);
    // Id 0 is expected because no other renderer is open when this one is made.
    EXPECT_EQ(log.count("Stopped renderer id 0"), 1u);
    EXPECT_EQ(word(renderer, 3), 1u) << "ended renderers answer as stopped";
    close(renderer); // its system was finalized already: nothing is stopped twice
    EXPECT_EQ(log.count("Stopped audio renderer"), 1u);
}

// Opens through command 3, which takes the work buffer as an address in the payload and not as
// transfer memory. The fixture's pool serves as that buffer.
TEST_F(Renderer, ManualExecutionRendererHasNoEventAndRendersNothing) {
    std::vector<uint8_t> p = rev_params(0x30564552u + (11u << 24));
    p[34] = 1; // rendering device
    p[35] = 1; // manual execution
    // Asked after the two flags are set, so that the size belongs to the same block that is sent.
    const uint64_t size = size_of(p).second;
    p.resize(56, 0);
    for (uint64_t v : {pool, size, uint64_t(0)}) // work buffer by address, its size, the user id
        for (int i = 0; i < 8; ++i)
            p.push_back(uint8_t(v >> (8 * i)));
    ipctest::Reply r = client.call(audren(), 3, p);
    ASSERT_EQ(r.result, 0u);
    const uint32_t renderer = r.message.move_handles[0];
    EXPECT_EQ(client.call(renderer, 7).result, 0x40299u);
    EXPECT_EQ(client.call(renderer, 11).result, 0x40499u);
    close(renderer);
    // The 64 bytes are 8 short of the 72 that open() sends, so the last value is cut off.
    EXPECT_EQ(client.call(audren(), 0, std::vector<uint8_t>(64, 0)).result, 0x40299u) << "short request data";
}

// Runs the same steps at two log levels. The sink's line must come once per renderer although two
// updates are sent, and the close line must show at the debug level alone.
TEST_F(Renderer, DeviceSinkLogsItsLineOnceAndTheCloseLineIsDebugOnly) {
    auto dir = qorn_test::scratch_dir("audren_sink_");
    int status = 0;
    qorn_test::run("python3 " + kLayout + " gen " + dir.string() + " " + hex(pool) + " attach", &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> in = read_file(dir / "attach.input");
    for (int level : {zelk::LOG_INFO, zelk::LOG_DEBUG}) {
        // A new capture for each level starts the counts from zero.
        qorn_test::LogCapture log(level,
                                  qorn_test::LOG_CAPTURE_SYNC | qorn_test::LOG_CAPTURE_NO_REPEAT_LIMIT);
        const uint32_t renderer = open_sized(read_file(dir / "attach.params"));
        ASSERT_EQ(update(renderer, in), 0u);
        ASSERT_EQ(update(renderer, in), 0u);
        EXPECT_EQ(log.count("device sink: 2 inputs, downmix parameter off"), 1u);
        // Has to come before the count below, since the close is what writes that line.
        close(renderer);
        EXPECT_EQ(log.count("audio renderer closed"), level == zelk::LOG_DEBUG ? 1u : 0u);
    }
}
