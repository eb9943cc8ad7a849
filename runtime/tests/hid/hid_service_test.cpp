// The hid commands through real IPC dispatch: a guest-side client in guest memory, the port
// registered as at start-up, the update thread writing the block the client maps.
#include "../ipc/session_client.h"
#include "guest/shared_memory_svc.h"
#include "kernel/handle_table.h"
#include "services/hid/hid_lifo.h"
#include "services/hid/hid_registrar.h"
#include "services/hid/hid_service.h"
#include "services/hid/hid_shared_memory.h"
#include "services/hid/hid_state.h"
#include "services/hid/hid_vibration.h"
#include "support/gauges.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace zelk::hid;

namespace {

// Sends hid commands as a guest client would and checks both the replies and their effects on the
// service. Each test registers the port and connects, and its calls go through the handle this
// gives; input lists travel in guest memory and are passed as descriptors. Results show up in the
// reply, in the shared hid state, in the mapped block filled by the update thread, or in the
// vibration callback, which appends to one list under a mutex.
struct Delivered {
    int pad, device;
    VibrationValue value;
};
std::mutex g_delivered_mutex;
std::vector<Delivered> g_delivered;

void on_vibration(int pad, int device, const VibrationValue* value, void*) {
    std::lock_guard<std::mutex> lock(g_delivered_mutex);
    g_delivered.push_back({pad, device, *value});
}

std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
    return ipctest::u32s(v);
}

// Data too short for eight bytes at this offset reads as 0 instead of running past the end.
uint64_t u64_at(const std::vector<uint8_t>& d, size_t at) {
    uint64_t v = 0;
    if (at + 8 <= d.size()) std::memcpy(&v, d.data() + at, 8);
    return v;
}

// A guest buffer holding the bytes, sent as input buffer `n` (A descriptors).
ipctest::Extras in_buffers(std::initializer_list<std::vector<uint8_t>> buffers) {
    ipctest::Extras e;
    for (const auto& b : buffers) {
        // An empty buffer becomes a descriptor with address 0 and size 0, without an allocation.
        // Others get 0x1000 bytes each, so a list must not be longer than that.
        const uint64_t at = b.empty() ? 0 : ipctest::guest_alloc(0x1000);
        if (at) std::memcpy(reinterpret_cast<void*>(at), b.data(), b.size());
        e.a.push_back(zelk::ipc::BufferDescriptor{at, b.size(), 0});
    }
    return e;
}

class HidPort : public ::testing::Test {
  protected:
    // Registration comes first, as connect looks the port up by name.
    void SetUp() override {
        zelk::services::register_hid();
        hid = client.connect("hid");
        ASSERT_NE(hid, 0u);
    }
    ipctest::Client client;
    uint32_t hid = 0;
};

} // namespace

TEST_F(HidPort, AppletResourceMapsTheBlockTheThreadWrites) {
    ipctest::Reply created = client.call(hid, 0);
    ASSERT_EQ(created.result, 0u);
    // The resource is handed over as a moved handle, while the shared memory below comes as a
    // copied one.
    ASSERT_EQ(created.message.move_handles.size(), 1u);
    const uint32_t resource = created.message.move_handles[0];
    EXPECT_EQ(hid_state().applet_resources.load(), 1);
    EXPECT_EQ(qorn_test::gauge("hid.applet_resources"), 1);

    ipctest::Reply shm = client.call(resource, 0);
    ASSERT_EQ(shm.result, 0u);
    ASSERT_EQ(shm.message.copy_handles.size(), 1u);
    auto memory = zelk::mem::lookup_shared_memory(shm.message.copy_handles[0]);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->size, kHidSharedMemorySize);
    auto* block = reinterpret_cast<uint8_t*>(memory->address);

    ASSERT_EQ(client.call(hid, 100, u32s({0x1F})).result, 0u);
    ipctest::Reply styles = client.call(hid, 101);
    EXPECT_EQ(ipctest::Client::read32(styles.data, 0), 0x1Fu);
    // Identifier 0 sets bit 0 and 0x20, the handheld, sets bit 8, which gives 0x101.
    ASSERT_EQ(client.call(hid, 102, {}, in_buffers({u32s({0, 0x20})})).result, 0u);
    EXPECT_EQ(hid_state().supported_npads, 0x101u);
    ASSERT_EQ(client.call(hid, 103).result, 0u);

    ipctest::Reply style_event = client.call(hid, 106, u32s({0}));
    ASSERT_EQ(style_event.result, 0u);
    ASSERT_EQ(style_event.message.copy_handles.size(), 1u);
    // The event is signalled already when it is first fetched, so a client that waits on it at
    // once does not block.
    EXPECT_TRUE(zelk::kernel::lookup_event(style_event.message.copy_handles[0])->is_signaled());
    EXPECT_EQ(client.call(hid, 106, u32s({9})).result, kResultUnknownNpad);

    // The thread's passes reach the mapped block: player 1 (no source installed) appears.
    uint8_t* ring = npad_entry(block, 0) + kNpadStateRings + 6 * kNpadStateRingStride;
    uint64_t e[kNpadStateEntry / 8] = {};
    // The read can fail while the thread is writing, so e is looked at only after a successful
    // one. The loop then goes on until the entry's second word has reached 3.
    while (!lifo_read_newest(ring, kNpadStateEntry, e) || e[1] < 3)
        std::this_thread::yield();
    EXPECT_EQ(*reinterpret_cast<uint32_t*>(npad_entry(block, 0)), 1u);
    EXPECT_EQ(client.call(hid, 211, u32s({0x00000003})).data.at(0), 1u); // player 1 mounted
    // The second byte of the handle is the player: 1 means player 2, which is not mounted.
    EXPECT_EQ(client.call(hid, 211, u32s({0x00000103})).data.at(0), 0u);

    // A list the client cannot read counts as empty: no position is allowed any more.
    ipctest::Extras unmapped;
    unmapped.a.push_back(zelk::ipc::BufferDescriptor{0x1000, 8, 0});
    ASSERT_EQ(client.call(hid, 102, {}, unmapped).result, 0u);
    EXPECT_EQ(hid_state().supported_npads, 0u);

    // Closing the resource stops the writing.
    ipctest::svc(client.ctx, zelk::kernel::kSvcCloseHandle, {resource});
    EXPECT_EQ(hid_state().applet_resources.load(), 0);
    EXPECT_EQ(qorn_test::gauge("hid.applet_resources"), 0);
}

TEST_F(HidPort, PadQueriesAndTheirRefusals) {
    struct Case {
        uint32_t command, argument, result;
        uint64_t answer; // first u64 of the data, or the u32 pair type | position << 32
    };
    // Handles pack the type in the low byte, the player identifier in the second and the position
    // in the third. 0x00010003 is thus type 3, identifier 0, position 1, answered as position 2,
    // while position 0 of that type is answered as 1. Position 2 and identifier 9 are refused, yet
    // 0x20 is a valid identifier.
    const Case cases[] = {
        {108, 0, 0, 0x1},
        {108, 3, 0, 0xF},
        {108, 4, 0, 0x9},
        {108, 7, 0, 0x6},
        {108, 0x20, 0, 0},
        {108, 0x10, 0, 0},
        {108, 9, kResultUnknownNpad, 0},
        {200, 0x00010003, 0, 1 | 2ull << 32}, // left-right motor 1 of a Joy-Con type: type 1, position 2
        {200, 0x00000008, 0, 2},              // type 8: type 2, position 0
        {200, 0x00020003, kResultBadVibrationDevice, 0},
        {200, 0x00000903, kResultUnknownNpad, 0}, // identifier 9
        {200, 0x00002003, 0, 1 | 1ull << 32},     // handheld
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        SCOPED_TRACE(c.argument);
        ipctest::Reply r = client.call(hid, c.command, u32s({c.argument}));
        EXPECT_EQ(r.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(u64_at(r.data, 0), c.answer);
        }
    }
    // Short payloads read as 0; stored values come back.
    ASSERT_EQ(client.call(hid, 120, u32s({0, 0, 2, 0})).result, 0u);
    EXPECT_EQ(u64_at(client.call(hid, 121).data, 0), 2u);
    // The payload ends after four bytes, before the value at offset 8, so the stored 2 is replaced
    // by 0.
    ASSERT_EQ(client.call(hid, 120, u32s({7})).result, 0u);
    EXPECT_EQ(u64_at(client.call(hid, 121).data, 0), 0u);
    EXPECT_EQ(client.call(hid, 82, u32s({0x00000003})).data.at(0), 1u); // at rest
    ASSERT_EQ(client.call(hid, 204, {0}).result, 0u);
    EXPECT_EQ(client.call(hid, 205).data.at(0), 0u);
    ipctest::Reply zero = client.call(hid, 62);
    // The reply still carries one copy handle, only its value is 0.
    ASSERT_EQ(zero.message.copy_handles.size(), 1u);
    EXPECT_EQ(zero.message.copy_handles[0], 0u);
    EXPECT_EQ(client.call(hid, 133, u32s({0})).data.size(), 8u);
    EXPECT_EQ(client.call(hid, 55).data.size(), 8u);
    EXPECT_EQ(client.call(hid, 3110).result, 0u); // without transfer memory: accepted, no block
    EXPECT_EQ(client.call(hid, 3144).result, zelk::ipc::kDefaultStubResult); // not added
}

TEST_F(HidPort, VibrationValuesAreStoredAndRouted) {
    ipctest::LogCapture log(zelk::LOG_INFO);
    set_vibration_callback(on_vibration, nullptr);
    const std::vector<uint8_t> value =
        u32s({0x3F000000, 0x42A00000, 0x3E800000, 0x43480000}); // .5 80 .25 200
    // Handle 0x00010103 is type 3, identifier 1, position 1, and so arrives as pad 1, device 1.
    // The four floats follow directly: low amplitude and frequency, then high amplitude and
    // frequency.
    std::vector<uint8_t> one = u32s({0x00010103});
    one.insert(one.end(), value.begin(), value.end());
    ASSERT_EQ(client.call(hid, 201, one).result, 0u);
    ipctest::Reply actual = client.call(hid, 202, u32s({0x00010103}));
    ASSERT_EQ(actual.data.size(), 16u);
    EXPECT_TRUE(std::equal(value.begin(), value.end(), actual.data.begin()));
    ipctest::Reply never = client.call(hid, 202, u32s({0x00000703}));
    EXPECT_EQ(never.data, std::vector<uint8_t>(16, 0));

    std::vector<uint8_t> two_values = value;
    two_values.insert(two_values.end(), value.begin(), value.end());
    // Three handles against two values: the shorter list sets the number of pairs, so the handle
    // with identifier 2 gets nothing. 0x00012003 is the handheld, delivered as pad 9.
    ipctest::Extras three_handles = in_buffers({u32s({0x00000003, 0x00012003, 0x00000203}), two_values});
    ASSERT_EQ(client.call(hid, 206, {}, three_handles).result, 0u);
    ASSERT_EQ(client.call(hid, 214, {}, three_handles).result, 0u);
    ASSERT_EQ(client.call(hid, 214, {}, three_handles).result, 0u);
    // Unreadable lists send nothing.
    ipctest::Extras unmapped;
    unmapped.a.push_back(zelk::ipc::BufferDescriptor{0x1000, 12, 0});
    unmapped.a.push_back(zelk::ipc::BufferDescriptor{0x2000, 32, 0});
    EXPECT_EQ(client.call(hid, 206, {}, unmapped).result, 0u);
    set_vibration_callback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_delivered_mutex);
    // 201 once, then the first two pairs of each of the three list calls.
    ASSERT_EQ(g_delivered.size(), 7u);
    EXPECT_EQ(g_delivered[0].pad, 1);
    EXPECT_EQ(g_delivered[0].device, 1);
    EXPECT_EQ(g_delivered[0].value.high_frequency, 200.0f);
    EXPECT_EQ(g_delivered[1].pad, 0);
    EXPECT_EQ(g_delivered[2].pad, 9);
    EXPECT_EQ(g_delivered[2].device, 1);
    // Two calls of 214 with the same lists give a single line, although both deliver their values.
    EXPECT_EQ(log.count("SendVibrationValues2 (214): 2 values, first handle 3, routed to the pad rumble"),
              1u);
}
