// The display services over real IPC from a guest context: the root services, the display
// service's tables, layers and their native-window parcels, the binder's buffer queue, the
// events, the vsync schedule, and the nn::vi replacements.
#include "../ipc/session_client.h"

#include "ipc/service_registry.h"
#include "kernel/handle_table.h"
#include "services/am/applet_state.h"
#include "services/vi/vi_nv_registrar.h"
#include "services/vi/vi_services.h"
#include "services/vi/vi_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

using namespace zelk::services::vi;

namespace {

// Both are service results, which travel apart from a binder reply's own status. The tests expect
// kBad for a refused input, such as an unknown display name, and kNoSlot for a binder id with no
// open slot.
constexpr uint32_t kBad = 0x272, kNoSlot = 0xE72;

// The applet state is shared by the whole process and outlives a test, so a test that docks the
// console sets it back to handheld before it ends.
void set_docked(bool docked) {
    auto& st = zelk::services::ensure_applet_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.operation_mode = docked ? 1 : 0;
}

// The name sits in a zero-filled field of 64 bytes and must be shorter than that to keep its
// terminator. The layer id follows at byte 64 and is sent only when with_layer is set; a nonzero
// layer alone adds nothing.
std::vector<uint8_t> name_payload(const char* name, uint64_t layer = 0, bool with_layer = false) {
    std::vector<uint8_t> p(with_layer ? 72 : 64);
    std::memcpy(p.data(), name, std::strlen(name));
    if (with_layer) std::memcpy(p.data() + 64, &layer, 8);
    return p;
}
// Lays each value out as eight bytes, lowest first, whatever the host's byte order: 77 becomes 4D
// followed by seven zeros.
std::vector<uint8_t> u64s(std::initializer_list<uint64_t> values) {
    std::vector<uint8_t> out;
    for (uint64_t v : values)
        for (int i = 0; i < 8; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
}
// Gives 0 when fewer than eight bytes remain at `at`, so an empty reply reads as 0 instead of
// running past the vector. Where the difference matters, the caller has to check the result too.
uint64_t read64(const std::vector<uint8_t>& d, size_t at) {
    uint64_t v = 0;
    if (d.size() >= at + 8) std::memcpy(&v, d.data() + at, 8);
    return v;
}

// One client session with an open display service and a guest buffer for outputs. `display` stays
// 0 when the root service can't be reached, which the tests that assert on it turn into a clear
// failure. Layer slots live in the shared ViState, not here, so they stay open after this object
// is gone.
struct Vi {
    ipctest::Client client;
    uint32_t display = 0;
    uint64_t buffer = ipctest::guest_alloc(0x10000);
    Vi() {
        zelk::services::register_vi_nv();
        const uint32_t root = client.connect("vi:u");
        ipctest::Reply r = client.call(root, 0);
        if (r.result == 0 && !r.message.move_handles.empty()) display = r.message.move_handles[0];
    }
    // Asks the display service for one of its sub-services and returns the moved handle, or 0 on
    // failure. The tests use 100 for the binder relay, 101 for the system service and 102 for the
    // manager service.
    uint32_t object(uint32_t cmd) {
        ipctest::Reply r = client.call(display, cmd);
        return r.result == 0 && !r.message.move_handles.empty() ? r.message.move_handles[0] : 0;
    }
    // Refills the first 0x100 bytes with 0xCD before every call, so a byte the service didn't
    // write can be told from one it did. This also wipes the previous call's output: copy what you
    // need with bytes() before calling out() again.
    ipctest::Extras out(uint64_t size) {
        ipctest::Extras e;
        std::memset(reinterpret_cast<void*>(buffer), 0xCD, 0x100);
        e.b.push_back({buffer, size, 0});
        return e;
    }
    std::vector<uint8_t> bytes(size_t n) const {
        auto* p = reinterpret_cast<const uint8_t*>(buffer);
        return {p, p + n};
    }
};

// The header gives a 40-byte payload at 16 and 4 bytes of objects at 56, which makes 60 bytes in
// all. The binder id is the seventh word, so it lands at byte 24, where the tests read it back.
// The name with its terminator fills bytes 40 to 47.
std::vector<uint8_t> expected_parcel(uint32_t binder) {
    std::vector<uint8_t> p = ipctest::u32s({0x28, 0x10, 4, 0x38, 2, 1, binder, 0, 0, 0});
    const char name[8] = "dispdrv";
    p.insert(p.end(), name, name + 8);
    p.resize(60, 0);
    return p;
}

} // namespace

TEST(Vi, RootServicesHandOutTheDisplayService) {
    zelk::services::register_vi_nv();
    ipctest::Client client;
    struct Port {
        const char* name;
        uint32_t commands[2];
    };
    // Each port is listed with the two commands it must accept; they differ from port to port.
    for (const Port& p : {Port{"vi:u", {0, 1}}, Port{"vi:s", {1, 3}}, Port{"vi:m", {2, 3}}}) {
        const uint32_t root = client.connect(p.name);
        ASSERT_NE(root, 0u) << p.name;
        for (uint32_t cmd : p.commands) {
            ipctest::Reply r = client.call(root, cmd);
            EXPECT_EQ(r.result, 0u) << p.name << " " << cmd;
            ASSERT_EQ(r.message.move_handles.size(), 1u);
            // The new object is a display service: OpenDefaultDisplay answers 0.
            EXPECT_EQ(read64(client.call(r.message.move_handles[0], 1011).data, 0), 0u);
        }
    }
}

TEST(Vi, DisplayNamesResolutionScalingAndMemoryInfo) {
    Vi vi;
    ASSERT_NE(vi.display, 0u);
    struct Name {
        const char* name;
        uint32_t result;
        uint64_t id;
    };
    // Matching is exact and case-sensitive: "default" and the empty name are refused. The id is
    // compared only for names that resolve, since a refused call has no id to read.
    for (const Name& n : {Name{"Default", 0, 0},
                          {"External", 0, 1},
                          {"Edid", 0, 2},
                          {"Internal", 0, 3},
                          {"Null", 0, 4},
                          {"default", kBad, 0},
                          {"", kBad, 0}}) {
        ipctest::Reply r = vi.client.call(vi.display, 1010, name_payload(n.name));
        EXPECT_EQ(r.result, n.result) << n.name;
        if (!n.result) {
            EXPECT_EQ(read64(r.data, 0), n.id) << n.name;
        }
    }
    // The same session is asked in both modes, so the resolution has to follow the operation mode
    // at the time of the call and can't be fixed when the service is opened.
    for (bool docked : {false, true}) {
        set_docked(docked);
        ipctest::Reply r = vi.client.call(vi.display, 1102);
        EXPECT_EQ(read64(r.data, 0), docked ? 1920u : 1280u);
        EXPECT_EQ(read64(r.data, 8), docked ? 1080u : 720u);
    }
    set_docked(false);
    // Indexed by the requested mode, holding the converted one: 0 becomes 3, 1 becomes 0, 2
    // becomes 1, 3 becomes 2, and 4 stays 4. The loop goes on to 5 to check the first value out of
    // range.
    const uint64_t modes[] = {3, 0, 1, 2, 4};
    for (uint32_t m = 0; m <= 5; ++m) {
        ipctest::Reply r = vi.client.call(vi.display, 2102, ipctest::u32s({m}));
        EXPECT_EQ(r.result, m > 4 ? kBad : 0u) << m;
        if (m <= 4) {
            EXPECT_EQ(read64(r.data, 0), modes[m]);
        }
    }
    // Aligned up to 0x20000: at least width x height x 4 (1280 x 720 x 4 = 3,686,400).
    ipctest::Reply r = vi.client.call(vi.display, 2460, u64s({1280, 720}));
    // 3,686,400 / 131,072 is 28.125, so the size takes 29 blocks: 29 x 131,072 = 3,801,088.
    EXPECT_EQ(read64(r.data, 0), 3801088u);
    EXPECT_EQ(read64(r.data, 8), 4096u);
    EXPECT_EQ(read64(vi.client.call(vi.display, 2460).data, 0), 0u);
}

TEST(Vi, ListDisplaysWritesTheRecordByteForByte) {
    Vi vi;
    // The name field takes bytes 0 to 63, the two flags are at 64 and 72, and the width and height
    // are 64-bit values at 80 and 88. All other bytes must be zero.
    std::vector<uint8_t> expected(96, 0);
    std::memcpy(expected.data(), "Default", 7);
    expected[64] = 1;
    expected[72] = 1;
    const uint64_t w = 1920, h = 1080;
    std::memcpy(expected.data() + 80, &w, 8);
    std::memcpy(expected.data() + 88, &h, 8);
    ipctest::Reply r = vi.client.call(vi.display, 1000, {}, vi.out(96));
    EXPECT_EQ(read64(r.data, 0), 1u);
    EXPECT_EQ(vi.bytes(96), expected);
    // With room for only 64 of the 96 bytes the record is cut at the buffer's end, and the count
    // is still 1.
    r = vi.client.call(vi.display, 1000, {}, vi.out(64));
    EXPECT_EQ(read64(r.data, 0), 1u);
    std::vector<uint8_t> got = vi.bytes(72);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 64, got.begin()));
    EXPECT_EQ(got[64], 0xCD); // past the buffer: untouched
}

TEST(Vi, LayersTheirParcelsAndTheNinthLayer) {
    ipctest::LogCapture log;
    Vi vi;
    ipctest::Reply r = vi.client.call(vi.display, 2030, {}, vi.out(60));
    ASSERT_EQ(r.result, 0u);
    const uint64_t stray = read64(r.data, 0);
    EXPECT_GE(stray, kFirstLayerId);
    EXPECT_EQ(read64(r.data, 8), 60u);
    // The id isn't known beforehand, so it is taken from the parcel and put into the expected one;
    // the comparison then covers all the other bytes. Reading a single byte works as long as ids
    // stay below 256.
    const uint32_t stray_binder = vi.bytes(60)[24];
    EXPECT_EQ(vi.bytes(60), expected_parcel(stray_binder));
    // OpenLayer twice with one id: the same binder id.
    r = vi.client.call(vi.display, 2020, name_payload("Default", 77, true), vi.out(60));
    ASSERT_EQ(r.result, 0u);
    const uint32_t b77 = vi.bytes(60)[24];
    vi.client.call(vi.display, 2020, name_payload("Default", 77, true), vi.out(60));
    EXPECT_EQ(vi.bytes(60)[24], b77);
    EXPECT_EQ(vi.client.call(vi.display, 2020, name_payload("Nope", 78, true), vi.out(60)).result, kBad);
    // A short buffer: warned, nothing written, still success.
    r = vi.client.call(vi.display, 2020, name_payload("Default", 79, true), vi.out(32));
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(vi.bytes(1)[0], 0xCD);
    EXPECT_TRUE(log.has("native window buffer of 0x20 bytes, 0x3c are needed"));
    // Fill the eight slots: the ninth layer gets 0x272 and no parcel.
    uint32_t opened = 0;
    // The stray layer and layer 77 already hold slots, so an open fails before `opened` reaches 8,
    // and r keeps that failing reply for the checks below. The cap on ids ends the loop if no open
    // ever fails.
    for (uint64_t id = 100; opened < 8 && id < 120; ++id) {
        r = vi.client.call(vi.display, 2020, name_payload("Default", id, true), vi.out(60));
        if (r.result) break;
        ++opened;
    }
    EXPECT_EQ(r.result, kBad);
    EXPECT_EQ(vi.bytes(1)[0], 0xCD);
    // Closing frees a slot; closing one that isn't open only warns.
    EXPECT_EQ(vi.client.call(vi.display, 2021, u64s({77})).result, 0u);
    // The second close of the same id still succeeds; the log line is the only sign of it, with
    // the id in hex (77 is 4d).
    EXPECT_EQ(vi.client.call(vi.display, 2021, u64s({77})).result, 0u);
    EXPECT_TRUE(log.has("closing layer 4d, which isn't open"));
    EXPECT_EQ(vi.client.call(vi.display, 2020, name_payload("Default", 200, true), vi.out(60)).result, 0u);
    // Free every slot for the other cases.
    zelk::services::vi::ViState& st = ensure_vsync_state();
    // Slots are cleared directly because closing by id would need the id of every layer opened
    // above. Left open, they would make a later test's CreateStrayLayer call fail with kBad. The
    // lock is the one that guards the slots in the shared state.
    std::lock_guard<std::mutex> lock(st.mutex);
    for (LayerSlot& s : st.slots)
        s.open = false;
}

namespace {

// A request parcel with the buffer-producer token and an optional u32 payload.
std::vector<uint8_t> request_parcel(std::initializer_list<uint32_t> payload) {
    const char16_t token[] = u"android.gui.IGraphicBufferProducer";
    const uint32_t len = static_cast<uint32_t>(std::char_traits<char16_t>::length(token));
    std::vector<uint8_t> data = ipctest::u32s({0x100, len});
    const auto* t = reinterpret_cast<const uint8_t*>(token);
    data.insert(data.end(), t, t + 2 * len);
    // Leaves room for the 16-bit terminator and pads to four bytes. The token has 34 units, so 68
    // bytes become 72, and the payload starts 80 bytes into the data, or 96 into the parcel.
    data.resize(8 + ((2 * len + 4) & ~3u), 0);
    for (uint32_t v : payload) {
        auto w = ipctest::u32s({v});
        data.insert(data.end(), w.begin(), w.end());
    }
    // Header words: data size, data offset (right after these 16 bytes), then zeros because a
    // request carries no objects.
    std::vector<uint8_t> p = ipctest::u32s({static_cast<uint32_t>(data.size()), 16, 0, 0});
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// A decoded reply. `result` is the IPC result; `status` is the last word of the binder payload and
// `words` is everything before it. When `result` is nonzero the other two keep their empty
// defaults.
struct Transact {
    uint32_t result;
    std::vector<int32_t> words;
    int32_t status;
};

} // namespace

TEST(Vi, BinderTransactionsAnswerTheQueueWithoutBuffers) {
    ipctest::LogCapture log;
    Vi vi;
    // Docked mode makes the queue's default size 1920 x 1080, which the query and connect cases
    // below expect.
    set_docked(true);
    ipctest::Reply r = vi.client.call(vi.display, 2030, {}, vi.out(60));
    ASSERT_EQ(r.result, 0u);
    const int32_t binder = vi.bytes(60)[24];
    const uint32_t relay = vi.object(100);
    ASSERT_NE(relay, 0u);
    const uint64_t in = ipctest::guest_alloc(0x1000);
    // Sends one parcel through the relay and decodes the reply parcel. With an out_size smaller
    // than the reply, the words past the cut are 0xCD filler, so such a caller must ignore them;
    // the header checks still hold as long as 16 bytes fit.
    auto transact = [&](int32_t id, uint32_t code, std::vector<uint8_t> parcel, uint64_t out_size = 0x100) {
        std::memcpy(reinterpret_cast<void*>(in), parcel.data(), parcel.size());
        ipctest::Extras e = vi.out(out_size);
        e.a.push_back({in, parcel.size(), 0});
        ipctest::Reply rr = vi.client.call(relay, 0, ipctest::u32s({static_cast<uint32_t>(id), code}), e);
        Transact t{rr.result, {}, 0};
        if (rr.result) return t;
        std::vector<uint8_t> b = vi.bytes(0x100);
        uint32_t n = 0, off = 0, osz = 0, ooff = 0;
        std::memcpy(&n, b.data(), 4);
        std::memcpy(&off, b.data() + 4, 4);
        std::memcpy(&osz, b.data() + 8, 4);
        std::memcpy(&ooff, b.data() + 12, 4);
        EXPECT_EQ(off, 16u);
        EXPECT_EQ(osz, 0u);
        EXPECT_EQ(ooff, 16 + n);
        // Stops one word early because the last is the status. For connect n is 20: four words are
        // collected from 16 to 31 and the status is read at 12 + 20 = 32.
        for (uint32_t i = 0; i + 1 < n / 4; ++i) {
            int32_t w;
            std::memcpy(&w, b.data() + 16 + 4 * i, 4);
            t.words.push_back(w);
        }
        std::memcpy(&t.status, b.data() + 12 + n, 4);
        return t;
    };
    struct Case {
        const char* name;
        uint32_t code;
        std::vector<uint8_t> parcel;
        std::vector<int32_t> words;
        int32_t status;
    };
    // The rows run in order against one queue and depend on each other: the buffer count reads 2
    // until the set makes it 3, and disconnect succeeds only once after connect. Moving a row can
    // change what the others should expect. The negative statuses are errno values: -22 EINVAL,
    // -19 ENODEV, -16 EBUSY.
    const Case cases[] = {
        {"query height", 9, request_parcel({1}), {1080}, 0},
        {"query width, no payload", 9, request_parcel({}), {1920}, 0},
        {"query 2", 9, request_parcel({2}), {1}, 0},
        {"query 12: buffer count", 9, request_parcel({12}), {2}, 0},
        {"query 5", 9, request_parcel({5}), {0}, -22},
        {"query 13", 9, request_parcel({13}), {0}, -22},
        {"set buffer count 3", 2, request_parcel({3}), {}, 0},
        {"query 12 after the set", 9, request_parcel({12}), {3}, 0},
        {"set buffer count 0", 2, request_parcel({0}), {}, -22},
        {"request buffer", 1, request_parcel({0}), {0}, -19},
        {"dequeue", 3, request_parcel({}), {-1}, -16},
        {"dequeue again", 3, request_parcel({}), {-1}, -16},
        {"queue", 7, request_parcel({}), {}, -19},
        {"cancel", 4, request_parcel({}), {}, 0},
        {"disconnect before connect", 11, request_parcel({}), {}, -19},
        {"connect", 10, request_parcel({}), {1920, 1080, 16, 0}, 0},
        {"disconnect", 11, request_parcel({}), {}, 0},
        {"second disconnect", 11, request_parcel({}), {}, -19},
        {"buffer history", 17, request_parcel({}), {0}, 0},
        {"unknown code", 40, request_parcel({}), {}, 0},
    };
    for (const Case& c : cases) {
        Transact t = transact(binder, c.code, c.parcel);
        EXPECT_EQ(t.result, 0u) << c.name;
        EXPECT_EQ(t.words, c.words) << c.name;
        EXPECT_EQ(t.status, c.status) << c.name;
    }
    // Two dequeues ran above, yet the line appears once: the warning isn't repeated.
    EXPECT_EQ(log.count("binder transaction 3 DequeueBuffer: no free buffer, -EBUSY"), 1u);
    EXPECT_EQ(log.count("binder transaction 40 is not implemented: answered with success"), 1u);
    // The next id must have no open layer, which relies on other tests having freed their slots.
    EXPECT_EQ(transact(binder + 1, 9, request_parcel({1})).result, kNoSlot);
    EXPECT_EQ(transact(0, 9, request_parcel({1})).result, kNoSlot);
    EXPECT_EQ(transact(binder, 9, ipctest::u32s({1, 2})).result, kBad); // shorter than 16 bytes
    // A reply that does not fit: cut, with a warning.
    transact(binder, 10, request_parcel({}), 20);
    // 36 is the 16-byte header, connect's four words and the status. Only the first 20 bytes may
    // reach the guest, so byte 20 must still hold the filler.
    EXPECT_TRUE(log.has("binder reply of 36 bytes doesn't fit the game's 20"));
    EXPECT_EQ(vi.bytes(21)[20], 0xCD);
    // GetNativeHandle: the slot's event for an open slot.
    ipctest::Reply h = vi.client.call(relay, 2, ipctest::u32s({static_cast<uint32_t>(binder)}));
    EXPECT_EQ(h.result, 0u);
    EXPECT_EQ(h.message.copy_handles.size(), 1u);
    EXPECT_EQ(vi.client.call(relay, 2, ipctest::u32s({9})).result, kNoSlot);
    EXPECT_EQ(vi.client.call(relay, 2).result, kNoSlot);
    EXPECT_EQ(vi.client.call(relay, 1).result, 0u);
    set_docked(false);
}

TEST(Vi, PayloadOffsetsStayInsideTheParcel) {
    struct Case {
        const char* name;
        std::vector<uint8_t> parcel;
        size_t at;
    };
    // A skipped token gives 16 for the header, 8 for the two leading words and 72 for the padded
    // token. A token that can't be skipped leaves the offset at 16 + 8 = 24, and a data offset
    // beyond the parcel falls back to 16. In the last two rows the answer equals the parcel's
    // size, so no payload is left to read.
    const Case cases[] = {
        {"token of 34 units", request_parcel({}), 16 + 8 + 72},
        {"token too long: not skipped", ipctest::u32s({0, 16, 0, 0, 0, 300, 0, 0}), 24},
        {"data offset past the parcel", ipctest::u32s({0, 0x1000, 0, 0}), 16},
        {"token running past the end", ipctest::u32s({0, 16, 0, 0, 0, 200}), 24},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parcel_payload_offset(c.parcel.data(), c.parcel.size()), c.at) << c.name;
}

TEST(Vi, SystemAndManagerDisplayServices) {
    Vi vi;
    set_docked(false);
    const uint32_t sys = vi.object(101), mgr = vi.object(102);
    ASSERT_NE(sys, 0u);
    ASSERT_NE(mgr, 0u);
    EXPECT_EQ(read64(vi.client.call(sys, 1200).data, 0), 1u);
    EXPECT_EQ(read64(vi.client.call(sys, 1202).data, 0), 255u);
    std::vector<uint8_t> lr = vi.client.call(sys, 1203).data;
    EXPECT_EQ(ipctest::Client::read32(lr, 0), 1280u);
    EXPECT_EQ(ipctest::Client::read32(lr, 4), 720u);
    std::vector<uint8_t> mode = vi.client.call(sys, 3200).data;
    // The mode record holds the refresh rate as a float at byte 8, after two 32-bit words, so its
    // bits are copied rather than converted.
    float hz = 0;
    std::memcpy(&hz, mode.data() + 8, 4);
    EXPECT_EQ(ipctest::Client::read32(mode, 4), 720u);
    EXPECT_EQ(hz, 60.0f);
    // The initialisers run in order, so b is the later call, and consecutive calls must hand out
    // consecutive ids.
    const uint64_t a = read64(vi.client.call(mgr, 2010).data, 0),
                   b = read64(vi.client.call(mgr, 2010).data, 0);
    EXPECT_EQ(b, a + 1);
    for (uint32_t cmd : {2300u, 2302u, 2303u}) {
        ipctest::Reply r = vi.client.call(mgr, cmd);
        EXPECT_EQ(r.result, 0u);
        ASSERT_EQ(r.message.copy_handles.size(), 1u);
        EXPECT_FALSE(zelk::kernel::lookup_event(r.message.copy_handles[0])->is_signaled());
    }
}

TEST(Vi, TheVsyncEventStartsItsThreadOnceAndTicks) {
    ipctest::LogCapture log;
    Vi vi;
    ipctest::Reply a = vi.client.call(vi.display, 5202), b = vi.client.call(vi.display, 5203);
    ASSERT_EQ(a.message.copy_handles.size(), 1u);
    ASSERT_EQ(b.message.copy_handles.size(), 1u);
    EXPECT_NE(a.message.copy_handles[0], b.message.copy_handles[0]);
    // The capture covers only this test, so a thread started earlier in the process would leave no
    // line here and the count would be 0.
    EXPECT_EQ(log.count("display vsync: 60 Hz event started"), 1u);
    // Both handles share the one event; it becomes signalled once the thread ticks.
    auto ea = zelk::kernel::lookup_event(a.message.copy_handles[0]);
    auto eb = zelk::kernel::lookup_event(b.message.copy_handles[0]);
    ASSERT_TRUE(ea && eb);
    EXPECT_EQ(ea->state, eb->state);
    // There is no timeout: if the thread never ticks, the test hangs instead of failing.
    while (!ea->is_signaled())
        std::this_thread::yield();
}

TEST(Vi, VsyncScheduleDropsTheTicksOfAStallAndStaysOnTheGrid) {
    struct Case {
        const char* name;
        uint64_t wake_after_deadline;
        uint64_t late, skipped;
    };
    // Times are in nanoseconds and a 60 Hz period is about 16.67 ms. A 100 ms stall spans 5.99
    // periods, so five ticks are dropped. Waking exactly one period late drops one, because the
    // next deadline must lie strictly after the wake.
    for (const Case& c :
         {Case{"on time", 100000, 0, 0}, Case{"3 ms late", 3000000, 1, 0},
          Case{"100 ms stall", 100000000, 1, 5}, Case{"one period late", kVsyncPeriod, 1, 1}}) {
        SCOPED_TRACE(c.name);
        // Starting at 1000 rather than 0 shows that the grid is anchored to the start time.
        VsyncSchedule s(1000);
        const uint64_t d = s.deadline();
        EXPECT_EQ(d, 1000 + kVsyncPeriod);
        s.woke(d + c.wake_after_deadline);
        EXPECT_EQ(s.late, c.late);
        EXPECT_EQ(s.skipped, c.skipped);
        // A wake counts as one tick however many were dropped.
        EXPECT_EQ(s.ticks, 1u);
        // The next deadline is on the grid and after the wake.
        EXPECT_EQ((s.deadline() - 1000) % kVsyncPeriod, 0u);
        EXPECT_GT(s.deadline(), d + c.wake_after_deadline);
        EXPECT_LE(s.deadline() - (d + c.wake_after_deadline), kVsyncPeriod);
    }
    VsyncSchedule s(0);
    bool report = false;
    // At 60 Hz, 3600 ticks are one minute. The loop stops at the first report, so the tick count
    // below also proves that none came earlier.
    for (int i = 0; i < 3600 && !report; ++i)
        report = s.woke(s.deadline());
    EXPECT_TRUE(report);
    EXPECT_EQ(s.ticks, 3600u);
}

TEST(Vi, SdkReplacementsWriteTheirOutputs) {
    ipctest::LogCapture log;
    set_docked(false);
    const uint64_t out = ipctest::guest_alloc(0x100);
    GuestContext c{};
    // Arguments go into x[0] upwards, and the result comes back in x[0]. The context is shared by
    // all the runs, so a register that isn't passed keeps its earlier value. A failed assertion
    // here leaves only the lambda, not the test.
    auto run = [&](const char* symbol, std::initializer_list<uint64_t> args) {
        int i = 0;
        for (uint64_t a : args)
            c.x[i++] = a;
        GuestFn fn = vi_sdk_body(symbol);
        ASSERT_NE(fn, nullptr) << symbol;
        fn(&c);
    };
    uint64_t tokens[3] = {};
    const char* const makers[] = {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE",
                                  "_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE",
                                  "_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE"};
    for (int i = 0; i < 3; ++i) {
        run(makers[i], {out + 8 * static_cast<uint64_t>(i)});
        EXPECT_EQ(c.x[0], 0u);
        std::memcpy(&tokens[i], reinterpret_cast<const void*>(out + 8 * i), 8);
        EXPECT_NE(tokens[i], 0u);
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_TRUE(log.has("nn::vi::CreateLayer -> host layer"));
    // The three outputs are placed apart at 32, 36 and 40, so each can be checked by itself: the
    // flag must be 0 while the 16-bit value is still filled in with 400.
    run("_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE",
        {out + 32, out + 36, out + 40, 0});
    uint16_t nits = 0;
    std::memcpy(&nits, reinterpret_cast<const void*>(out + 40), 2);
    EXPECT_EQ(nits, 400u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(out)[32], 0u);
    run("_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE", {out + 48});
    EXPECT_EQ(
        ipctest::Client::read32(
            {reinterpret_cast<const uint8_t*>(out + 48), reinterpret_cast<const uint8_t*>(out + 52)}, 0),
        1u); // handheld without a setting: 1080p's index
    EXPECT_TRUE(log.has("nn::vi::QueryDisplayBufferMaxResolution -> 1 (1080p)"));
    // Without the guest's attach function the vsync replacement fails with 0x272.
    run("_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE", {out + 64, 0});
    EXPECT_EQ(c.x[0], kBad);
    EXPECT_TRUE(log.has("nn::vi::GetDisplayVsyncEvent: no event"));
    // An unknown symbol gives a null function, so callers have to check before they call it.
    EXPECT_EQ(vi_sdk_body("nope"), nullptr);
}
