// The object model: headers in game structs, counted references, the spin lock, and the game's
// command-memory callback run at the end of an entry point (built with AddressSanitizer).
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/support/nvn_support.h"
#include "guest/catch_frames.h"
#include "guest/hle_thunks.h"
#include "guest/lifted_functions.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zelk::nvn;
using nvn_test::at;
using nvn_test::GameStruct;

namespace {

// Checks how game structs own objects and how a callback asked for during an entry point runs when
// that entry point ends. Small Obj types stand in for real resources: their destructor count shows
// when the last reference goes. For callbacks, asking_body files requests for g_buffer, the entry
// wrapper runs them afterwards through kOps, and game_callback records its registers in g_seen.
// These globals are shared by the cases, so each case resets what it reads before it starts.
int g_destroyed = 0;

// Borrows the sync type so that handle_obj has a real type number to match. The destructor counts,
// which lets a test tell a release from a mere drop of one reference.
struct Probe : Obj {
    static constexpr uint32_t kType = kTypeSync;
    Probe() : Obj(kType) {}
    ~Probe() override { ++g_destroyed; }
    int payload = 42;
};

// Gives handle_obj a type that differs from Probe's. It serves only as the type asked for, and no
// object of it is attached.
struct OtherProbe : Obj {
    static constexpr uint32_t kType = kTypeQueue;
    OtherProbe() : Obj(kType) {}
};

} // namespace

TEST(ObjectModel, AttachReinitialiseFinalizeAndForeignTypes) {
    g_destroyed = 0;
    GameStruct s;
    auto* first = new Probe();
    // The struct takes over the reference the object was born with, so the test does not release
    // first itself.
    attach_obj(at(&s), first);
    const NvnHandle* h = handle_at(at(&s));
    EXPECT_EQ(h->tag, kNvnTag);
    EXPECT_EQ(h->type, kTypeSync);
    // The header starts with the 8-byte object address, so the tag begins at byte 8. Stored low
    // byte first, these four characters are the value 0x4E585433.
    EXPECT_EQ(std::memcmp(s.bytes + 8, "3TXN", 4), 0) << "the tag's bytes in memory";
    EXPECT_EQ(handle_obj<Probe>(at(&s)), first);
    EXPECT_EQ(handle_obj<OtherProbe>(at(&s)), nullptr) << "a struct of another type names no object";
    EXPECT_EQ(handle_obj<Probe>(0), nullptr);

    // Initialising again without Finalize releases the earlier object.
    auto* second = new Probe();
    // The count goes to 1 because first had no other holder. A Ref taken earlier would have kept
    // it alive.
    attach_obj(at(&s), second);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(handle_obj<Probe>(at(&s)), second);

    detach_obj(at(&s));
    EXPECT_EQ(g_destroyed, 2);
    const GameStruct zero;
    EXPECT_EQ(std::memcmp(s.bytes, zero.bytes, 16), 0);
    s.bytes[20] = 7;    // beyond the header: never touched
    detach_obj(at(&s)); // Finalize twice: only zeroes
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(s.bytes[20], 7);

    // An untagged header with garbage in it is zeroed and nothing is released.
    std::memset(s.bytes, 0xAB, 16);
    // The first eight bytes are no valid address here. The tag must be checked before the pointer
    // is followed, or this call would crash.
    detach_obj(at(&s));
    EXPECT_EQ(std::memcmp(s.bytes, zero.bytes, 16), 0);
}

TEST(ObjectModel, RefKeepsTheObjectAlivePastFinalize) {
    g_destroyed = 0;
    GameStruct s;
    attach_obj(at(&s), new Probe());
    // share adds a reference to the one the struct holds, whereas adopt, used below, takes over an
    // existing one without adding.
    Ref<Probe> held = Ref<Probe>::share(handle_obj<Probe>(at(&s)));
    // The count is now four: the struct, held and two list entries. Detaching leaves three, and
    // moving held changes nothing.
    std::vector<Ref<Probe>> lists{held, held};
    detach_obj(at(&s));
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(held->payload, 42) << "read after Finalize: still alive";
    Ref<Probe> moved = std::move(held);
    EXPECT_FALSE(held);
    lists.clear();
    EXPECT_EQ(moved->refs.load(), 1u);
    Ref<Probe> other = Ref<Probe>::adopt(new Probe());
    // Probe number two loses its only holder and dies, while the first one moves into other with
    // its count still at 1.
    assign_ref(other, std::move(moved));
    EXPECT_EQ(g_destroyed, 1) << "the destination's previous object is released";
    other.reset();
    EXPECT_EQ(g_destroyed, 2);
}

TEST(ObjectModel, SpinLockExcludesEightThreads) {
    std::atomic<uint8_t> lock{0};
    // A plain integer on purpose: without mutual exclusion, increments from the eight threads
    // would be lost and the sum would fall short of 8 * 20000 = 160000.
    uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                SpinGuard g(lock);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 160000u);
    EXPECT_EQ(lock.load(), 0);
}

// --- The game's command-memory callback -------------------------------------------------------

namespace {

// Arrays are indexed by memory kind, 0 for command and 1 for control memory. A nonzero deficit
// makes fake_prepare ask for a call, and settled keeps the minimum handed back afterwards.
struct FakeBuffer : Obj {
    static constexpr uint32_t kType = kTypeCommandBuffer;
    FakeBuffer() : Obj(kType) {}
    uint64_t callback = 0;
    uint64_t deficit[2] = {};
    uint64_t settled[2] = {};
};

constexpr uint64_t kGuestStruct = 0x7777000;
constexpr uint64_t kCallbackData = 0xDA7A;

// Returning false means there is nothing to call for this kind, and the outputs are then left
// untouched. The cast holds because the tests here file requests only for FakeBuffer objects.
bool fake_prepare(Obj* o, int kind, uint64_t* callback, uint64_t* data, uint64_t* guest_struct) {
    auto* b = static_cast<FakeBuffer*>(o);
    if (!b->callback || !b->deficit[kind]) return false;
    *callback = b->callback;
    *data = kCallbackData;
    *guest_struct = kGuestStruct;
    return true;
}
// Leaves the deficit as it is, so a later request for the same kind calls the game again.
void fake_settle(Obj* o, int kind, uint64_t minimum) {
    static_cast<FakeBuffer*>(o)->settled[kind] = minimum;
}
constexpr MemoryCallbackOps kOps{fake_prepare, fake_settle, nullptr};

// Reaches asking_body through a global, since an entry point receives nothing but the context. It
// owns nothing: the Ref in each test keeps the buffer alive.
FakeBuffer* g_buffer = nullptr;
struct Seen {
    uint64_t x[4];
    bool in_callback;
};
std::vector<Seen> g_seen;

// The game's callback: records what it got and clobbers what the convention lets it.
void game_callback(GuestContext* c) {
    // The registers are recorded before the loop below overwrites them.
    g_seen.push_back({{c->x[0], c->x[1], c->x[2], c->x[3]}, in_memory_callback()});
    for (int i = 0; i <= 8; ++i)
        c->x[i] = 0xBAD0 + i;
    // The return address and the current function are spoiled too, so the test can tell whether
    // the runner restores more than x0 to x8.
    c->x[30] = 0xBADBAD;
    c->current_function = 0xBAD;
}
void throwing_callback(GuestContext* c) {
    game_callback(c);
    zelk::deliver_guest_exception(0x5EED);
}

// An entry point whose buffer runs out of both kinds of memory.
void asking_body(GuestContext* c) {
    // Both requests are only noted at this point. The callbacks run after the body returns, so
    // they must not disturb the result set on the last line.
    request_memory_callback(g_buffer, 0, 0x200);
    request_memory_callback(g_buffer, 1, 0x40);
    c->x[0] = 0x600D;
}

uint64_t lifted(GuestFn fn) {
    static uint64_t next = 0x7175000000ull;
    // The address steps before use, so the first one is 0x7175000010 and no two registered
    // functions share an address.
    uint64_t a = next += 0x10;
    zelk::register_lifted_function(a, fn);
    return a;
}

} // namespace

TEST(MemoryCallbacks, RunAtTheEndOfTheEntryPointAndRestoreTheCallersRegisters) {
    set_memory_callback_ops(&kOps);
    g_buffer = new FakeBuffer();
    // adopt takes over the reference from new, so the count is 1 here and must be 1 again once the
    // requests are consumed.
    Ref<FakeBuffer> keep = Ref<FakeBuffer>::adopt(g_buffer);
    g_buffer->callback = lifted(game_callback);
    g_buffer->deficit[0] = g_buffer->deficit[1] = 1;
    const uint64_t thunk = zelk::register_hle_function("test_asking_entry", entry<asking_body>);

    GuestContext c{};
    for (int i = 1; i <= 8; ++i)
        c.x[i] = 0x1000 + i;
    c.x[30] = 0x7100001234;
    c.current_function = 0x7100001000;
    g_seen.clear();
    call_indirect(&c, thunk);

    ASSERT_EQ(g_seen.size(), 2u) << "command memory, then control memory";
    // The callback receives the struct in x0, the memory kind in x1, the minimum size in x2 and
    // the game's own data in x3.
    EXPECT_EQ(g_seen[0].x[0], kGuestStruct);
    EXPECT_EQ(g_seen[0].x[1], 0u);
    EXPECT_EQ(g_seen[0].x[2], 0x200u);
    EXPECT_EQ(g_seen[0].x[3], kCallbackData);
    EXPECT_EQ(g_seen[1].x[1], 1u);
    EXPECT_EQ(g_seen[1].x[2], 0x40u);
    EXPECT_TRUE(g_seen[0].in_callback);
    EXPECT_FALSE(in_memory_callback());
    // The callback left 0xBAD0 in x0, so this value survives only if it is saved around the calls.
    EXPECT_EQ(c.x[0], 0x600Du) << "the entry point's own result";
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(c.x[i], 0x1000u + i);
    EXPECT_EQ(c.x[30], 0x7100001234u);
    EXPECT_EQ(c.current_function, 0x7100001000u);
    EXPECT_EQ(g_buffer->settled[0], 0x200u);
    EXPECT_EQ(g_buffer->settled[1], 0x40u);
    EXPECT_FALSE(callback_due());
    EXPECT_EQ(g_buffer->refs.load(), 1u) << "the request's reference was dropped";

    // Without a callback or a deficit nothing is called; the request is still consumed.
    g_buffer->deficit[1] = 0;
    g_seen.clear();
    // Kind 0 still has its deficit, because settling did not clear it, so exactly one of the two
    // requests leads to a call.
    call_indirect(&c, thunk);
    EXPECT_EQ(g_seen.size(), 1u);

    // Another buffer cannot ask while one is pending on this thread.
    Ref<FakeBuffer> other = Ref<FakeBuffer>::adopt(new FakeBuffer());
    EXPECT_TRUE(request_memory_callback(g_buffer, 0, 1));
    EXPECT_FALSE(request_memory_callback(other.get(), 0, 1));
    // Consumes the pending request before keep lets go of the buffer. Otherwise this thread would
    // carry it into the next case.
    run_memory_callbacks(&c);
    keep.reset();
}

TEST(MemoryCallbacks, AGuestExceptionOutOfTheCallbackLeavesTheFlagClear) {
    set_memory_callback_ops(&kOps);
    auto* buffer = new FakeBuffer();
    Ref<FakeBuffer> keep = Ref<FakeBuffer>::adopt(buffer);
    g_buffer = buffer;
    buffer->callback = lifted(throwing_callback);
    buffer->deficit[0] = 1;
    const uint64_t thunk = zelk::register_hle_function("test_asking_entry", entry<asking_body>);
    // The lambda below captures nothing, so the thunk and the payload travel through statics. They
    // are assigned separately because a static initialiser runs only once.
    static uint64_t s_thunk;
    s_thunk = thunk;
    static uint64_t payload_seen;
    payload_seen = 0;
    GuestContext c{};
    g_seen.clear();
    // The same function serves as body and handler. It first runs with payload 0 and makes the
    // call, then runs again with 0x5EED once the exception is caught.
    nx_catch_call(&c, [](GuestContext* ctx, uint64_t payload) {
        if (payload) {
            payload_seen = payload;
            return;
        }
        call_indirect(ctx, s_thunk);
    });
    EXPECT_EQ(payload_seen, 0x5EEDu);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_TRUE(g_seen[0].in_callback);
    EXPECT_FALSE(in_memory_callback()) << "bit 0 of the guest-call state word is clear again";
    EXPECT_FALSE(callback_due());
    // The unwound run could not drop the request's reference; the thread's next run does.
    EXPECT_EQ(buffer->refs.load(), 2u);
    // The count of 2 was keep plus the interrupted request. This run finds that leftover and
    // releases it.
    run_memory_callbacks(&c);
    EXPECT_EQ(buffer->refs.load(), 1u);
}
